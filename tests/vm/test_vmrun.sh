#!/usr/bin/env bash
# vmrun itself: status, stdout and stderr come back separately; arguments
# keep their words; the caller's folder is the command's; only the shared
# folders are written back; --mem, --vivid reach the VM; a single argument is
# a shell line. One boot.
. "$(dirname "$0")/testlib.sh"
fresh_dir "$1"
mkdir -p a "b c" private
work=$PWD
cd "$work/a"

# The command line: several arguments, with a space and a quote in them.
run_vm "$work/out" "$work/err" --share "$work/a" --share "$work/b c" --mem 300 \
  --vivid 'n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0' -- \
  /bin/sh -c '
    echo "one:$1"
    echo "two:$2" >&2
    echo "cwd:$(pwd)"
    echo "uid:$(id -u)"
    echo written >"$3/in-b"
    echo written >in-a
    echo written >/etc/lanav-vm-probe && echo "etc:writable"
    echo written 2>/dev/null >"$4/not-shared"
    echo "mem:$(awk "/^MemTotal/ { print (\$2 < 400 * 1024) ? \"small\" : \"big\" }" /proc/meminfo)"
    echo "input0:$(v4l2-ctl -d /dev/video0 --list-inputs | sed -n "s/.*Name *: //p" | head -n 1)"
    exit 7' sh "it's a b" 'x  y' "$work/b c" "$work/private"

check "exit status" 7 "$status"
check "stdout" "one:it's a b
cwd:$work/a
uid:0
etc:writable
mem:small
input0:Webcam 0" "$(cat "$work/out")"
check "stderr" "two:x  y" "$(cat "$work/err")"
check "write to the current folder" written "$(cat "$work/a/in-a" 2>&1)"
check "write to a second shared folder" written "$(cat "$work/b c/in-b" 2>&1)"
check "no write to an unshared folder" "" "$(ls "$work/private")"
[ ! -e /etc/lanav-vm-probe ] && pass "no write to the host's /etc" || fail "the VM wrote /etc/lanav-vm-probe on the host"

# One argument is a shell line; an error of the command keeps its status.
run_vm "$work/out" "$work/err" -- 'echo a-b | tr - " "; ls /nonexistent-lanav'
check "shell line: stdout" "a b" "$(cat "$work/out")"
check "shell line: status of the last command" 2 "$status"
check_has "shell line: stderr" "$work/err" "nonexistent-lanav"
finish
