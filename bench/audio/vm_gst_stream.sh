#!/bin/sh
# Runs inside the test VM, as vm_stream.sh does for audsend and audrecv:
# GStreamer's rtpbin with retransmission (gst-rtx) carries L16 in 20 ms
# packets from host la1 to host la2 (netns-lab), the sender recording the
# loop that odo-loopcheck plays the signal feed.raw into, the receiver
# playing into the loop that odo-loopcheck records into out.raw.
#
#   vm_gst_stream.sh GST_RTX WORK_DIR SECONDS LATENCY_MS [DEVICE_MS]
#
# LATENCY_MS is rtpbin's jitter buffer latency; DEVICE_MS, if given, the
# sound source's and sink's buffer (their buffer-time, with 10 ms periods),
# else GStreamer's defaults (200 ms). The sender runs for SECONDS,
# then gets SIGINT, then the receiver. Leaves in WORK_DIR: out.raw, the
# programs' output (send.out/.err, recv.out/.err), check.err and events.log.
# The sound devices are those that vm_stream.sh gives audsend (capture of
# substream 1 of the loop's device 0) and audrecv (playback on substream 0).
set -u
gst_rtx=$1 work=$2 seconds=$3 latency=$4 device=
[ -z "${5:-}" ] || device="latency-time=10000 buffer-time=$(($5 * 1000))"
loopcheck=${LOOPCHECK:?the path of odo-loopcheck}
cd "$work" || exit 1
rm -f out.raw send.* recv.* check.err events.log
log() { echo "$(date +%s.%N) $*" >>events.log; }
pids=
# shellcheck disable=SC2086 # the pids are split at blanks on purpose
stop_all() { kill $pids 2>/dev/null; wait; }
wait_for() {  # TEST PID SECONDS: fails early when the process PID is gone
  n=0
  until eval "$1"; do
    kill -0 "$2" 2>/dev/null || { echo "vm_gst_stream: process $2 ended while waiting for: $1" >&2; return 1; }
    n=$((n + 1))
    [ $n -lt $(($3 * 5)) ] || { echo "vm_gst_stream: gave up waiting for: $1" >&2; return 1; }
    sleep 0.2
  done
}

log start
"$loopcheck" run plughw:Loopback,1,1 feed.raw plughw:Loopback,1,0 out.raw 2>check.err &
pids=$!
wait_for 'grep -q running check.err' "$pids" 60 || { stop_all; exit 1; }
log loopcheck running

caps='application/x-rtp,media=audio,clock-rate=16000,encoding-name=L16,channels=1,payload=96'
raw='audio/x-raw,rate=16000,channels=1'
ip netns exec la2 "$gst_rtx" receive --port 5006 --latency "$latency" --caps "$caps" -- \
  "rtpL16depay ! audioconvert dithering=none noise-shaping=none ! $raw,format=U8 !
   alsasink device=plughw:Loopback,0,0 $device" \
  >recv.out 2>recv.err &
recv=$!
pids="$pids $recv"
wait_for "ip netns exec la2 grep -q ':138E ' /proc/net/udp" $recv 60 || { stop_all; exit 1; }
log receiver bound

ip netns exec la1 "$gst_rtx" send --to 10.1.2.38 --port 5006 -- \
  "alsasrc device=plughw:Loopback,0,1 $device ! $raw,format=U8 !
   audioconvert ! $raw,format=S16BE ! rtpL16pay pt=96 min-ptime=20000000 max-ptime=20000000" \
  >send.out 2>send.err &
send=$!
pids="$pids $send"
log sender started
sleep "$seconds"
kill -INT $send
wait $send
log sender stopped
sleep 2
kill -INT $recv
wait $recv
log receiver stopped
sleep 1
stop_all
log stopped
exit 0
