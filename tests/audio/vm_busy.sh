#!/bin/sh
# Runs inside the test VM: takes every substream of /dev/dsp (snd-aloop has
# eight), then starts audsend, which must report the busy device and end
# with status 1 instead of waiting for the device to come free.
#
#   vm_busy.sh BUILD_DIR WORK_DIR
#
# Leaves in WORK_DIR: held (playback substreams of /dev/dsp in use), busy.out, busy.err,
# busy.rc (audsend's exit status; 124 if it was still waiting after 60 s).
set -u
build=$1 work=$2
cd "$work" || exit 1
# Two holders of four read-write opens each.
sleep 600 3<>/dev/dsp 4<>/dev/dsp 5<>/dev/dsp 6<>/dev/dsp &
h1=$!
sleep 600 3<>/dev/dsp 4<>/dev/dsp 5<>/dev/dsp 6<>/dev/dsp &
h2=$!
n=0
until [ "$(grep -L closed /proc/asound/card0/pcm0p/sub*/status | wc -l)" -ge 8 ]; do
  n=$((n + 1))
  [ $n -lt 600 ] || { echo "vm_busy: the holders did not open /dev/dsp" >&2; kill $h1 $h2; exit 1; }
  sleep 0.2
done
grep -L closed /proc/asound/card0/pcm0p/sub*/status | wc -l >held
timeout 60 "$build/audio/audsend" >busy.out 2>busy.err
echo $? >busy.rc
kill $h1 $h2
wait
exit 0
