# Helpers for the tests of the throw-away VM (sourced by the test scripts).
# Each test runs in its own folder, which vmrun shares by default.
set -uo pipefail

vmrun=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/vmrun
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# check DESCRIPTION EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

# check_has DESCRIPTION FILE REGEX
check_has() {
  if grep -Eq -- "$3" "$2"; then pass "$1"; else
    fail "$1: no line matching /$3/ in $2:"
    sed 's/^/  | /' "$2" >&2
  fi
}

# run_vm OUT ERR VMRUN-ARGS...: runs vmrun, keeps its output in OUT and ERR,
# sets $status; a VM that cannot start here ends the test as skipped.
run_vm() {
  local out=$1 err=$2
  shift 2
  # A stuck VM ends well within CTest's limit, with vmrun's message; a
  # --timeout in the arguments wins.
  "$vmrun" --timeout 150 "$@" >"$out" 2>"$err"
  status=$?
  if [ $status -eq 77 ]; then
    cat "$err" >&2
    echo "SKIPPED: the VM cannot start here" >&2
    exit 77
  fi
  return 0
}

# show FILE...: prints files for the log of a failing test.
show() { local f; for f; do echo "--- $f" >&2; sed 's/^/  | /' "$f" >&2; done; }

finish() {
  if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
}

# Starts each test in a fresh work folder.
fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit 1
}
