#!/bin/sh
# Runs inside the test VM: takes every substream of /dev/dsp (snd-aloop has
# eight), then starts audsend, which must report the busy device and end
# with status 1 instead of waiting for the device to come free.
#
#   vm_busy.sh BUILD_DIR WORK_DIR
#
# Leaves in WORK_DIR: held (how many opens succeeded), busy.out, busy.err,
# busy.rc (audsend's exit status; 124 if it was still waiting after 60 s).
set -u
build=$1 work=$2
cd "$work" || exit 1
/usr/bin/python3 -c '
import os, time
fds = []
while True:
    try:
        fds.append(os.open("/dev/dsp", os.O_RDWR | os.O_NONBLOCK))
    except OSError:
        break
with open("held.tmp", "w") as f:
    f.write("%d\n" % len(fds))
os.rename("held.tmp", "held")
time.sleep(600)
' &
holder=$!
n=0
until [ -e held ]; do
  n=$((n + 1))
  [ $n -lt 600 ] && kill -0 $holder 2>/dev/null || { echo "vm_busy: holder failed" >&2; exit 1; }
  sleep 0.2
done
timeout 60 "$build/audio/audsend" >busy.out 2>busy.err
echo $? >busy.rc
kill $holder
wait
exit 0
