#!/bin/sh
# Runs inside the test VM (snd-aloop with snd-pcm-oss): audrecv plays into one
# end of the loop, audsend records from the other; odo-loopcheck plays the
# known signal FEED (in the working folder) into the loop that audsend hears
# and records what audrecv plays.
#
#   vm_link.sh BUILD_DIR WORK_DIR BUFFERS
#
# Leaves in WORK_DIR: out.raw (what came out of audrecv), the programs'
# output (send.out/.err, recv.out/.err, check.err) and events.log (guest
# clock at each step). Stops once audrecv has played BUFFERS buffers whole
# (and a second more, for snd-aloop to hand the last of it on).
#
# Which loop each program gets follows from the order of opening: the first
# open of /dev/dsp (audrecv) takes substream 0 of device 0, whose playback
# hw:Loopback,1,0 captures; the second (audsend) takes substream 1, whose
# capture hears what is played on hw:Loopback,1,1.
set -u
build=$1 work=$2 buffers=$3
cd "$work" || exit 1
log() { echo "$(date +%s.%N) $*" >>events.log; }

# wait_for TEST PID: polls the shell test until it holds, for at most 240 s,
# failing early when the process PID is gone.
wait_for() {
  n=0
  until eval "$1"; do
    kill -0 "$2" 2>/dev/null || { echo "vm_link: process $2 ended while waiting for: $1" >&2; return 1; }
    n=$((n + 1))
    [ $n -lt 1200 ] || { echo "vm_link: gave up waiting for: $1" >&2; return 1; }
    sleep 0.2
  done
}

stop() { kill $pids 2>/dev/null; wait; log stopped; }
pids=
log start
"$build/tests/audio/odo-loopcheck" run plughw:Loopback,1,1 feed.raw plughw:Loopback,1,0 out.raw \
  2>check.err &
pids="$!"
wait_for 'grep -q running check.err' $! || { stop; exit 1; }
log loopcheck running

"$build/audio/audrecv" >recv.out 2>recv.err &
recv=$!
pids="$pids $recv"
wait_for "grep -q ':0EA9 ' /proc/net/udp" $recv || { stop; exit 1; }
log audrecv bound

"$build/audio/audsend" >send.out 2>send.err &
send=$!
pids="$pids $send"
log audsend started

# The buffer before the (BUFFERS+1)-th play has been played out once the
# next one is being played.
wait_for "[ \$(grep -c 'Play size is' recv.out) -gt $buffers ]" $recv || { stop; exit 1; }
log played
# snd-aloop hands the played sound to the recording end on its timer ticks.
sleep 1
grep -l RUNNING /proc/asound/card0/pcm*/sub*/status >>events.log 2>&1
stop
exit 0
