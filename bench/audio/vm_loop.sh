#!/usr/bin/env bash
# Measures audsend -> audrecv through the test VM's sound loops (snd-aloop,
# UDP over the VM's loopback), per mode and sound path: a random signal is
# played into the loop that audsend records from, what audrecv plays is
# recorded, and the signal is found again in it (odo-loopcheck stream).
#
#   bench/audio/vm_loop.sh [BUILD_DIR [DEFAULT_SECONDS [LIVE_SECONDS [DRIFT_SECONDS]]]]
#                                      (defaults: build, 600, 60, 600)
#
# Modes: the default (five-second buffers) for DEFAULT_SECONDS and the live
# mode at --buffer 20 for LIVE_SECONDS, each on /dev/dsp (OSS) and on ALSA; a
# mode given 0 seconds is left out. Per mode it prints the longest gap at the
# sender (signal that never came out) and at the receiver (something else
# played in its place) while the stream runs, the longest at its end (its
# last buffer, where the devices stop), the latency (signal entering the
# loop to its coming out of audrecv) at the start and the end, and both
# programs' summary lines. The last line is
#   audio/live latency ms: L
# with L the larger of the two paths' latency at the end of the live mode.
# Two sound clocks: for DRIFT_SECONDS the live mode over RTP (L16) on ALSA
# with the loop that audrecv plays into running 200 ppm fast (vm_stream.sh's
# RATE_SHIFT); it prints the drift audrecv measured, its underruns and
# dropped sound, and the latency at the start and near the end. Takes about
# 2 * (DEFAULT_SECONDS + LIVE_SECONDS) + DRIFT_SECONDS + 120 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
default_seconds=${2:-600}
live_seconds=${3:-60}
drift_seconds=${4:-600}
work=$(mktemp -d /tmp/lanav-audio-bench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

modes=() names=() tails=() envs=()
if [ "$default_seconds" -gt 0 ]; then
  modes+=("oss $default_seconds" "alsa $default_seconds")
  names+=(default/oss default/alsa) tails+=(80000 80000)
fi
if [ "$live_seconds" -gt 0 ]; then
  modes+=("oss $live_seconds --buffer 20" "alsa $live_seconds --buffer 20")
  names+=(live/oss live/alsa) tails+=(320 320)
fi
if [ "$drift_seconds" -gt 0 ]; then
  modes+=("alsa $drift_seconds --buffer 20 -v")
  names+=(drift/alsa) tails+=(320)
  envs[$((${#modes[@]} - 1))]="RATE_SHIFT=99980 SEND_ARGS=--rtp"
fi
guest=
for i in "${!modes[@]}"; do
  dir=$work/$i
  mkdir -p "$dir"
  seconds=$(set -- ${modes[$i]}; echo "$2")
  # Random bytes without the silence value 0x80, longer than the run.
  head -c $(((seconds + 30) * 16000)) /dev/urandom | tr '\200' '\201' >"$dir/feed.raw"
  guest+="${envs[$i]:-} sh $root/tests/audio/vm_stream.sh $build $dir ${modes[$i]} >$dir/guest.log 2>&1; "
done

set +e
"$root/tests/vm/vmrun" --timeout $((4 * (default_seconds + live_seconds) + 2 * drift_seconds + 600)) --share "$work" -- \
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
  if [[ ${names[$i]} == drift/* ]]; then
    drift=$(grep 'clock drift' "$dir/recv.err" | tail -1 | sed 's/.*clock drift \([^ ]*\) ppm.*/\1/')
    read -r _ first _ last < <("$build/tests/audio/odo-loopcheck" drift "$dir/feed.raw" "$dir/out.raw" 200 ||
      echo "latency_first_ms ? latency_last_ms ?")
    printf '%-12s 200 ppm fast, measured %s ppm; latency %s ms at the start, %s ms near the end\n' \
      "${names[$i]}:" "${drift:-?}" "$first" "$last"
    printf '%-12s %s\n' "" "$(grep '^audrecv:' "$dir/recv.out" || echo 'audrecv: no summary')"
    continue
  fi
  read -r _ runs _ exact _ span _ sgap _ rgap _ egap _ repeats _ first _ last _ max < <(
    "$build/tests/audio/odo-loopcheck" stream "$dir/feed.raw" "$dir/out.raw" "${tails[$i]}")
  printf '%-12s longest gap: sender %s ms, receiver %s ms (at the end %s ms); latency %s ms at the start, %s ms at the end (max %s); %s runs of the signal over %s ms\n' \
    "${names[$i]}:" "$sgap" "$rgap" "$egap" "$first" "$last" "$max" "$runs" "$span"
  printf '%-12s %s; %s\n' "" "$(grep '^audsend:' "$dir/send.out" || echo 'audsend: no summary')" \
    "$(grep '^audrecv:' "$dir/recv.out" || echo 'audrecv: no summary')"
  if [[ ${names[$i]} == live/* ]]; then
    live_latency=$(awk -v a="$live_latency" -v b="$last" 'BEGIN { print (b > a) ? b : a }')
  fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "audio/live latency ms: $live_latency"
