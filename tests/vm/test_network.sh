#!/usr/bin/env bash
# Test hosts in network namespaces inside the VM: tests/net/netns-lab builds
# two hosts on a bridge; UDP datagrams go from one to the other and back,
# all of them on a clean link; with netem dropping half of what one host
# sends, about half arrive, each of them is answered and netem counts its
# drops. One boot.
. "$(dirname "$0")/testlib.sh"
here=$(cd "$(dirname "$0")" && pwd)
fresh_dir "$1"
lab=$(cd "$here/../net" && pwd)/netns-lab
py=/usr/bin/python3

run_vm out err -- "
  set -e
  $lab up vn 2
  # exchange RUN: echo server on vn2, 400 datagrams from vn1.
  exchange() {
    rm -f ready
    ip netns exec vn2 $py $here/udp_echo.py serve 10.1.2.38 4000 ready >\$1.served &
    while [ ! -e ready ]; do sleep 0.05; done
    ip netns exec vn1 $py $here/udp_echo.py send vn2 4000 400 >\$1.sent
    wait
  }
  exchange clean
  ip netns exec vn1 tc qdisc add dev eth0 root netem loss 50%
  exchange lossy
  ip netns exec vn1 tc -s qdisc show dev eth0 >lossy.qdisc
  $lab down vn
  ip netns list | wc -l"
check "status" 0 "$status"
check "namespaces removed" 0 "$(tail -n 1 out)"
check "clean link: all received" "received 400" "$(cat clean.served 2>&1)"
check "clean link: all answered" "answered 400" "$(cat clean.sent 2>&1)"
received=$(awk '/^received/ { print $2 }' lossy.served 2>/dev/null)
answered=$(awk '/^answered/ { print $2 }' lossy.sent 2>/dev/null)
dropped=$(sed -n 's/.*dropped \([0-9]*\).*/\1/p' lossy.qdisc 2>/dev/null | head -n 1)
# 400 tries at 50 %: outside 120..280 once in about 10^16 runs.
if [ "${received:-0}" -ge 120 ] && [ "${received:-0}" -le 280 ]; then
  pass "netem loss: $received of 400 received"
else
  fail "netem loss: ${received:-no} datagrams of 400 received, expected about 200"
fi
# The way back is clean: every datagram that arrived is answered.
check "netem loss: answers" "${received:-no}" "${answered:-none}"
[ "${dropped:-0}" -ge $((400 - ${received:-400})) ] && pass "netem counted $dropped drops" ||
  fail "netem counted ${dropped:-no} drops for $((400 - ${received:-0})) lost datagrams"
[ $failures -eq 0 ] || show out err lossy.qdisc
finish
