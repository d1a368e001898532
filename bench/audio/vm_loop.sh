#!/usr/bin/env bash
# Measures audsend -> audrecv through the test VM's sound loops (snd-aloop,
# UDP over the VM's loopback), per mode and sound path: a random signal is
# played into the loop that audsend records from, what audrecv plays is
# recorded, and the signal is found again in it (odo-loopcheck stream).
#
#   bench/audio/vm_loop.sh [BUILD_DIR [DEFAULT_SECONDS [LIVE_SECONDS]]]
#                                      (defaults: build, 600, 60)
#
# Modes: the default (five-second buffers) for DEFAULT_SECONDS and the live
# mode at --buffer 20 for LIVE_SECONDS, each on /dev/dsp (OSS) and on ALSA.
# Per mode it prints the longest gap at the sender (signal that never came
# out) and at the receiver (something else played in its place), the latency
# (signal entering the loop to its coming out of audrecv) at the start and
# the end, and audrecv's summary line. The last line is
#   audio/live latency ms: L
# with L the larger of the two paths' latency at the end of the live mode.
# Takes about 2 * (DEFAULT_SECONDS + LIVE_SECONDS) + 90 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
default_seconds=${2:-600}
live_seconds=${3:-60}
work=$(mktemp -d /tmp/lanav-audio-bench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

modes=("oss $default_seconds" "alsa $default_seconds"
  "oss $live_seconds --buffer 20" "alsa $live_seconds --buffer 20")
names=(default/oss default/alsa live/oss live/alsa)
guest=
for i in "${!modes[@]}"; do
  dir=$work/$i
  mkdir -p "$dir"
  seconds=$(set -- ${modes[$i]}; echo "$2")
  # Random bytes without the silence value 0x80, longer than the run.
  head -c $(((seconds + 30) * 16000)) /dev/urandom | tr '\200' '\201' >"$dir/feed.raw"
  guest+="sh $root/tests/audio/vm_stream.sh $build $dir ${modes[$i]} >$dir/guest.log 2>&1; "
done

set +e
"$root/tests/vm/vmrun" --timeout $((4 * (default_seconds + live_seconds) + 600)) --share "$work" -- \
  "$guest" >"$work/vm.out" 2>"$work/vm.err"
rc=$?
set -e
if [ $rc -eq 77 ]; then
  echo "vm_loop: SKIP: the test VM cannot start here: $(cat "$work/vm.err")"
  exit 0
fi
if [ $rc -ne 0 ]; then
  echo "vm_loop: the VM run failed (status $rc):" >&2
  cat "$work/vm.err" >&2
  exit 1
fi

live_latency=0
for i in "${!modes[@]}"; do
  dir=$work/$i
  if [ ! -s "$dir/out.raw" ]; then
    echo "${names[$i]}: no recording: $(cat "$dir/guest.log")"
    continue
  fi
  read -r _ runs _ exact _ span _ sgap _ rgap _ repeats _ first _ last _ max < <(
    "$build/tests/audio/odo-loopcheck" stream "$dir/feed.raw" "$dir/out.raw")
  printf '%-12s longest gap: sender %s ms, receiver %s ms; latency %s ms at the start, %s ms at the end (max %s); %s runs of the signal over %s ms\n' \
    "${names[$i]}:" "$sgap" "$rgap" "$first" "$last" "$max" "$runs" "$span"
  printf '%-12s %s; %s\n' "" "$(grep '^audsend:' "$dir/send.out" || echo 'audsend: no summary')" \
    "$(grep '^audrecv:' "$dir/recv.out" || echo 'audrecv: no summary')"
  if [[ ${names[$i]} == live/* ]]; then
    live_latency=$(awk -v a="$live_latency" -v b="$last" 'BEGIN { print (b > a) ? b : a }')
  fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "audio/live latency ms: $live_latency"
