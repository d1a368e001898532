#!/bin/sh
# Runs inside the test VM: audsend records the known signal FEED from
# /dev/dsp (played into its loop by odo-loopcheck) and a catcher on the audio
# port keeps what it sends, each buffer once, in frame order, in sent.raw.
#
#   vm_sent.sh BUILD_DIR WORK_DIR BUFFERS
#
# audsend is the only program on /dev/dsp here, so it gets substream 0 of
# device 0, which hears what is played on hw:Loopback,1,0.
set -u
build=$1 work=$2 buffers=$3
cd "$work" || exit 1
"$build/tests/audio/odo-loopcheck" run plughw:Loopback,1,0 feed.raw plughw:Loopback,1,1 \
  unused.raw 2>sent-check.err &
check=$!
/usr/bin/python3 -c '
import socket, struct, sys
want = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("", 3753))
open("catcher.ready", "w").close()
parts = {}
done = []
while len(done) < want:
    d = s.recv(65536)
    frame, size, flags = struct.unpack("<IIH", d[4:14])
    if frame in done:
        continue
    parts.setdefault(frame, {})[flags] = d[20:20 + size]
    got = parts[frame]
    if all(f in got for f in (0xFFFE, 0xFFFD, 0x0003)):
        done.append(frame)
with open("sent.raw", "wb") as f:
    for frame in sorted(done):
        f.write(b"".join(parts[frame][k] for k in (0xFFFE, 0xFFFD, 0x0003)))
' "$buffers" &
catcher=$!
n=0
until [ -e catcher.ready ] && grep -q running sent-check.err; do
  n=$((n + 1))
  [ $n -lt 600 ] || { echo "vm_sent: catcher or loopcheck did not start" >&2; kill $check $catcher; exit 1; }
  sleep 0.2
done
"$build/audio/audsend" >sent-send.out 2>sent-send.err &
send=$!
wait $catcher
kill $send $check
wait
exit 0
