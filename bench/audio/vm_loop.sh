#!/usr/bin/env bash
# Measures audsend -> audrecv through the test VM's sound loops (snd-aloop
# with snd-pcm-oss, /dev/dsp on both sides, UDP over the VM's loopback):
# a random signal is played into the loop that audsend records from, what
# audrecv plays is recorded, and each buffer is found again in the signal.
#
#   bench/audio/vm_loop.sh [BUILD_DIR [BUFFERS]]     (defaults: build, 10)
#
# Prints, per buffer: bytes equal to the signal, the gap at the sender (sound
# between this buffer and the one before that was not recorded), and the
# latency (first sound of the buffer entering the loop to it coming out of
# audrecv; includes the five seconds of recording and both loops' own delay).
# Then the totals. A second run in the same VM catches what audsend sends
# (no audrecv, no second loop) and compares that with the signal as well.
# Takes about BUFFERS * 10 s + 30 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
buffers=${2:-10}
work=$(mktemp -d /tmp/lanav-audio-bench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# (buffers + 6) * 5 seconds of random bytes without the silence value 0x80.
head -c $(((buffers + 6) * 80000)) /dev/urandom | tr '\200' '\201' >"$work/feed.raw"

set +e
"$root/tests/vm/vmrun" --timeout $((buffers * 10 + 200)) --share "$work" -- \
  "sh $root/tests/audio/vm_link.sh $build $work $buffers &&
   sh $root/tests/audio/vm_sent.sh $build $work $buffers" >"$work/vm.out" 2>"$work/vm.err"
rc=$?
set -e
if [ $rc -eq 77 ]; then
  echo "vm_loop: SKIP: the test VM cannot start here: $(cat "$work/vm.err")"
  exit 0
fi
if [ $rc -ne 0 ]; then
  echo "vm_loop: the VM run failed (status $rc):" >&2
  cat "$work/vm.err" "$work/events.log" >&2
  exit 1
fi

summary() {  # what was compared
  awk -v want="$buffers" -v what="$1" '
    $1 == "block" && $2 < want {
      n++; exact += $8
      printf "buffer %2d: %6d of 80000 bytes bit-exact, sender gap %6.1f ms", $2, $8, $10
      if (what == "out of audrecv") printf ", latency %7.1f ms", $12
      printf "\n"
      if ($2 > 0) { gaps += $10; if ($10 > maxgap) maxgap = $10 }
      lat += $12; if ($12 > maxlat) maxlat = $12
    }
    END {
      printf "%s: buffers found: %d of %d\n", what, n, want
      printf "bytes bit-exact: %d of %d (%.3f%%)\n", exact, want * 80000, 100 * exact / (want * 80000)
      if (n > 1) printf "sender gap: mean %.1f ms, max %.1f ms\n", gaps / (n - 1), maxgap
      if (n > 0 && what == "out of audrecv")
        printf "latency: mean %.1f ms, max %.1f ms (one buffer is 5000 ms)\n", lat / n, maxlat
    }'
}
echo "== through both loops: signal -> audsend -> UDP -> audrecv -> recording"
"$build/tests/audio/odo-loopcheck" compare "$work/feed.raw" "$work/out.raw" | summary "out of audrecv"
echo "sender: $(grep -c 'Recorded audio size is 80000' "$work/send.out") buffers recorded;" \
  "receiver: $(grep -c 'Play size is 80000' "$work/recv.out") buffers played"
echo "== as sent: signal -> audsend -> UDP, caught in the VM"
"$build/tests/audio/odo-loopcheck" compare "$work/feed.raw" "$work/sent.raw" | summary "as sent"
