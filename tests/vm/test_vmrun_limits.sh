#!/usr/bin/env bash
# vmrun's limits: the time limit kills the VM by its pid and exits 124 with
# what the command had written so far; qemu dies with a killed vmrun; a VM
# that cannot be prepared exits 77 (skipped, with the reason); bad options
# exit 2. Two boots.
. "$(dirname "$0")/testlib.sh"
fresh_dir "$1"

run_vm out err --timeout 12 -- 'echo started; sleep 1000; echo never'
check "timed out: status" 124 "$status"
# What the command wrote before the limit comes back (if the VM got that far:
# how long it takes to boot depends on the machine's load).
[ ! -s out ] || check "timed out: output so far" started "$(cat out)"
check_has "timed out: message" err '^vmrun: timed out after 12 s; killed the VM \(qemu pid [0-9]+\)$'
pid=$(sed -n 's/.*qemu pid \([0-9]*\)).*/\1/p' err)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then fail "qemu (pid $pid) still runs"; else pass "qemu is gone"; fi

# vmrun killed outright (as a test runner's own limit does) takes qemu with
# it.
"$vmrun" -- 'sleep 1000' >/dev/null 2>&1 &
runner=$!
qemu=
for _ in $(seq 100); do
  qemu=$(pgrep -P $runner -x qemu-system-x86) && break
  sleep 0.1
done
kill -KILL $runner
wait $runner 2>/dev/null
if [ -z "$qemu" ]; then
  fail "vmrun (pid $runner) started no qemu"
else
  for _ in $(seq 100); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$qemu" 2>/dev/null; then fail "qemu (pid $qemu) outlived its killed vmrun"; else pass "qemu died with vmrun"; fi
fi

LANAV_VM_CACHE=/proc/lanav-vm-none "$vmrun" -- true >out 2>err
check "unpreparable: status" 77 "$?"
check_has "unpreparable: reason" err '^vmrun: the VM cannot start here: cannot create the cache /proc/lanav-vm-none'

for args in "--bogus -- true" "--timeout" "--timeout 0 -- true" "--mem 12 -- true" "--share /nonexistent-lanav -- true" "--"; do
  # shellcheck disable=SC2086 # the words of each case are meant to split
  "$vmrun" $args >out 2>err
  check "usage error: vmrun $args" 2 "$?"
  [ -s err ] || fail "usage error: vmrun $args printed no message"
done
finish
