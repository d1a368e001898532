#!/usr/bin/env bash
# The sound loop: a known byte pattern played into one end of snd-aloop is
# recorded back at the other, through ALSA's hw:Loopback devices and through
# the OSS nodes /dev/dsp -> /dev/adsp (unsigned 8-bit, mono, 16000 Hz, set
# with the OSS ioctls). One boot.
#
# Under emulation the OSS path of the loop now and then fills a few hundred
# bytes with silence (seen: 192 and 512 bytes in a second), so the recording
# must hold the pattern in order, block by block, with at most 4 of 32
# blocks missing; a wrong device, a dead loop or changed bytes find none.
. "$(dirname "$0")/testlib.sh"
here=$(cd "$(dirname "$0")" && pwd)
fresh_dir "$1"
py=/usr/bin/python3

# 1 s of sound each: 32000 bytes of S16_LE, 16000 bytes of U8.
"$py" -c '
import random
r = random.Random(3)
open("alsa.pat", "wb").write(bytes(r.randrange(256) for _ in range(32000)))
open("oss.pat", "wb").write(bytes(r.randrange(256) for _ in range(16000)))'

run_vm out err -- "
  ls -l /dev/dsp /dev/adsp
  arecord -q -D hw:Loopback,1,0 -t raw -f S16_LE -c 1 -r 16000 -d 2 alsa.rec &
  sleep 0.3
  aplay -q -D hw:Loopback,0,0 -t raw -f S16_LE -c 1 -r 16000 alsa.pat
  wait
  $py $here/oss_loop.py oss.pat oss.rec"
check "status" 0 "$status"
check_has "/dev/dsp" out '^c.* /dev/dsp$'
check_has "/dev/adsp" out '^c.* /dev/adsp$'

# blocks_in_order PATTERN RECORDING: how many of the pattern's 32 blocks
# appear in the recording, in order.
blocks_in_order() {
  "$py" - "$1" "$2" <<'PY'
import sys
pat = open(sys.argv[1], "rb").read()
try:
    rec = open(sys.argv[2], "rb").read()
except OSError:
    rec = b""
n, size, pos, found = 32, len(pat) // 32, 0, 0
for i in range(n):
    at = rec.find(pat[i * size:(i + 1) * size], pos)
    if at >= 0:
        found += 1
        pos = at + size
print(found)
PY
}
for path in alsa oss; do
  found=$(blocks_in_order $path.pat $path.rec)
  [ "$found" -ge 28 ] && pass "$path: pattern recorded back ($found of 32 blocks)" ||
    fail "$path: pattern not recorded back ($found of 32 blocks in $(stat -c %s $path.rec 2>/dev/null || echo no) bytes)"
done
[ $failures -eq 0 ] || show out err
finish
