#!/usr/bin/env bash
# The virtual capture device: one node, /dev/video0, with the default vivid
# parameters (input 0 is S-Video with the analogue standards), read() I/O,
# and one real read() of a 176x144 RGB565 frame of colour bars. One boot.
. "$(dirname "$0")/testlib.sh"
fresh_dir "$1"

run_vm out err -- '
  ls /dev/video*
  v4l2-ctl -d /dev/video0 --info
  v4l2-ctl -d /dev/video0 --list-inputs
  v4l2-ctl -d /dev/video0 --set-fmt-video=width=176,height=144,pixelformat=RGBP
  v4l2-ctl -d /dev/video0 --get-fmt-video
  dd if=/dev/video0 of=frame bs=1M count=1'
check "status" 0 "$status"
check "capture nodes" /dev/video0 "$(grep '^/dev/video' out)"
check_has "driver" out 'Driver name +: vivid'
check_has "read() is offered" out '^[[:space:]]+Read/Write$'
check_has "input 0 is S-Video" out 'Name +: S-Video 0'
check_has "input 0 has PAL, NTSC and SECAM" out 'Standard +: .*PAL.*NTSC.*SECAM'
check_has "176x144 granted" out 'Width/Height +: 176/144'
check_has "RGB565" out "Pixel Format +: 'RGBP'"
check_has "frame size" out 'Size Image +: 50688'
check "one read() returns one frame" 50688 "$(stat -c %s frame 2>/dev/null)"
# vivid's default picture is 75% colour bars: all eight colours must be in
# the frame (RGB565, little-endian 16-bit words as od prints them).
od -An -v -tx2 frame 2>/dev/null | tr -s ' ' '\n' | sort | uniq -c >pixels
for colour in white:bdf7 yellow:bde0 cyan:05f7 green:05e0 magenta:b817 red:b800 blue:0017 black:0000; do
  n=$(awk -v v="${colour#*:}" '$2 == v { print $1 }' pixels)
  [ "${n:-0}" -ge 100 ] && pass "frame has ${colour%:*} ($n pixels)" ||
    fail "frame has no ${colour%:*} bar (${n:-0} pixels of ${colour#*:})"
done
[ $failures -eq 0 ] || show out err
finish
