#!/usr/bin/env bash
# The UVC camera inside the VM: it comes up as a uvcvideo device with
# streaming I/O only and the formats, sizes and intervals it offers; each
# format and size streams (v4l2-ctl, mmap): YUYV frames byte for byte the
# camera's picture, MJPEG frames decodable with the right bars, counters
# without gaps, about 10 frames/s at 1/10 s; stopped in the middle of a
# stream it vanishes and the capture ends; it starts again. One boot.
#
#   test_uvc.sh WORKDIR UVC-GADGET UVC-CHECK
. "$(dirname "$0")/testlib.sh"
here=$(cd "$(dirname "$0")" && pwd)
gadget=$2
checker=$3
fresh_dir "$1"

# Captures: name, pixel format, width, height, frames/s asked, frames.
captures=(
  "y176 YUYV 176 144 30 30"
  "y352 YUYV 352 288 15 20"
  "y640 YUYV 640 480 10 30"
  "mjpg MJPG 640 480 30 30"
  "y720 YUYV 1280 720 5 10"
  "m720 MJPG 1280 720 30 30"
)

# Frames and logs go to the VM's own memory while it captures (writes to the
# shared folder are slow enough to make the capture miss frames), and are
# checked inside; the results and logs come back to the shared folder.
run_vm out err --uvc --timeout 240 -- "
  shared=\$PWD
  mkdir /tmp/uvc && cd /tmp/uvc || exit 1
  trap 'cp *.log *.check *.result info \$shared/ 2>/dev/null' EXIT
  up() { node=\$($here/uvc-camera start $gadget) || exit 1; echo \"camera \$node\"; }
  # capture NAME FOURCC W H FPS COUNT: captures and checks.
  capture() {
    timeout 60 v4l2-ctl -d \$node --set-fmt-video=width=\$3,height=\$4,pixelformat=\$2 \
      --set-parm=\$5 --stream-mmap=8 --stream-count=\$6 --stream-to=\$1.raw --verbose \
      >\$1.out 2>\$1.log
    coding=yuyv
    [ \$2 = MJPG ] && coding=mjpeg
    $checker \$coding \$3 \$4 \$1.raw >\$1.result 2>\$1.check
  }
  up
  v4l2-ctl -d \$node --info --list-formats-ext >info
  $(for c in "${captures[@]}"; do echo "capture $c"; done)

  # Stopped while a capture runs: wait for 5 frames first (by the clock
  # that emulation does not slow down).
  timeout 60 v4l2-ctl -d \$node --set-fmt-video=width=176,height=144,pixelformat=YUYV \
    --set-parm=10 --stream-mmap --stream-count=1000 --verbose >cut.out 2>cut.log &
  end=\$(( \$(cut -d. -f1 /proc/uptime) + 60 ))
  until [ \$(grep -c dqbuf cut.log) -ge 5 ] || [ \$(cut -d. -f1 /proc/uptime) -ge \$end ]; do sleep 0.1; done
  $here/uvc-camera stop
  echo \"stop \$?\"
  wait \$!
  echo \"cut capture status \$?\"
  echo \"nodes after stop: \$(cd /sys/class/video4linux && ls)\"

  up
  capture again YUYV 176 144 30 5
  $here/uvc-camera stop"
check "status" 0 "$status"
check_has "camera node" out '^camera /dev/video[0-9]+$'
check_has "driver" info 'Driver name +: uvcvideo'
check "capture node caps: streaming, no read()" "$(printf '\t\tVideo Capture\n\t\tStreaming\n\t\tExtended Pix Format')" \
  "$(sed -n '/Device Caps/,/^[^\t]/p' info 2>/dev/null | sed -n '/^\t\t/p')"
check "formats, sizes and intervals" "YUYV 176x144 30.000 15.000 10.000
YUYV 352x288 30.000 15.000 10.000
YUYV 640x480 30.000 15.000 10.000
YUYV 1280x720 10.000 5.000
MJPG 640x480 30.000 15.000 10.000
MJPG 1280x720 30.000 15.000 10.000" "$(awk -F"'" '/\[[0-9]+\]:/ { f = $2 }
  /Size: Discrete/ { if (line) print line; line = f " " $0; sub(/\t*Size: Discrete /, "", line) }
  /Interval:/ { match($0, /[0-9.]+ fps/); line = line " " substr($0, RSTART, RLENGTH - 4) }
  END { if (line) print line }' info 2>/dev/null)"

# rate LOG: frames per second by the median time between two buffers' time
# stamps (a host busy with other work stalls the emulated machine now and
# then, which moves a mean but not the camera's pace).
rate() {
  awk '/dqbuf/ { for (i = 1; i < NF; i++) if ($i == "ts:") { if (n++) print $(i + 1) - t; t = $(i + 1) } }' "$1" |
    sort -n | awk '{ d[NR] = $1 } END { m = d[int((NR + 1) / 2)]; if (m > 0) printf "%.2f", 1 / m; else print 0 }'
}
for c in "${captures[@]}" "again YUYV 176 144 30 5"; do
  read -r name fourcc w h fps count <<<"$c"
  result=$(cat "$name.result" 2>/dev/null)
  if [[ $result =~ ^frames\ $count\ first\ [0-9]+\ last\ [0-9]+\ gaps\ 0\ bad\ 0$ ]]; then
    pass "$name: $fourcc ${w}x$h: $count whole frames, counters without gaps ($(rate "$name.log") frames/s at $fps asked)"
  else
    fail "$name: $fourcc ${w}x$h: $result"
    show "$name.check" "$name.log"
  fi
done
r=$(rate y640.log)
awk -v r="$r" 'BEGIN { exit !(r >= 9 && r <= 11) }' && pass "1/10 s: $r frames/s" ||
  fail "1/10 s: $r frames/s, not about 10"
r=$(rate y176.log)
awk -v r="$r" 'BEGIN { exit !(r >= 20) }' && pass "1/30 s: $r frames/s" ||
  fail "1/30 s: $r frames/s, not faster than 1/15 s could give"

check "stop" "stop 0" "$(grep '^stop ' out)"
n=$(grep -c dqbuf cut.log 2>/dev/null)
[ "${n:-0}" -ge 5 ] && pass "cut: $n frames before the stop" || fail "cut: ${n:-no} frames before the stop"
# v4l2-ctl reports the failed dequeue but exits 0.
[ "${n:-0}" -lt 1000 ] && grep -q '^cut capture status ' out && ! grep -q '^cut capture status 124' out &&
  pass "cut: the capture ended" || fail "cut: $(grep '^cut capture' out || echo 'no status') after ${n:-no} frames"
check "cut: the camera's nodes are gone" "nodes after stop: video0" "$(grep '^nodes after stop' out)"
check "started again" 2 "$(grep -c '^camera /dev/video' out)"
[ $failures -eq 0 ] || show out err
finish
