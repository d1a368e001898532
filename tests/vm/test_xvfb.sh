#!/usr/bin/env bash
# A virtual display inside the VM: Xvfb starts (ready when it writes its
# display number to -displayfd), accepts a client, and a screenshot of the
# root window taken inside comes back as a picture of the screen's size.
# One boot.
. "$(dirname "$0")/testlib.sh"
fresh_dir "$1"

run_vm out err -- '
  Xvfb :7 -screen 0 320x240x24 -nolisten tcp -displayfd 3 3>display 2>xvfb.log &
  while [ ! -s display ]; do sleep 0.2; done
  echo "display :$(cat display)"
  xdpyinfo -display :7 | grep -E "dimensions|depth of root"
  xwd -display :7 -root -silent >screen.xwd
  kill %1'
check "status" 0 "$status"
check_has "display number" out '^display :7$'
check_has "screen size" out 'dimensions: +320x240 pixels'
check_has "depth" out 'depth of root window: +24 planes'
check "screenshot" "320x240" "$(convert xwd:screen.xwd -format %wx%h info: 2>&1)"
[ $failures -eq 0 ] || show out err xvfb.log
finish
