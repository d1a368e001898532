#!/usr/bin/env bash
# Measures the live mode over RTP on a lossy link: inside the test VM,
# audsend and audrecv on two hosts in network namespaces (netns-lab), netem
# dropping packets on the sender's link, the sound through the VM's loops
# as in vm_loop.sh (vm_stream.sh, odo-loopcheck).
#
#   bench/audio/vm_loss.sh [BUILD_DIR [SECONDS]]      (defaults: build, 45)
#
# Cases: audsend --buffer 20 --rtp (L16) and --rtp=opus, each at 1 % and
# 3 % loss, SECONDS of sound each, on /dev/dsp. Per case, in 20 ms blocks
# (one RTP packet each): blocks sent (audsend's count), played as sent,
# repaired, concealed and lost (neither played as sent nor concealed), the
# latency's median and 99th percentile (signal entering the loop to its
# coming out of audrecv), the bytes per second of sound on the sender's link
# (its eth0's tx_bytes: Ethernet, IP, UDP and RTP headers, the sound, RTCP,
# retransmissions) and the programs' summary lines.
# L16 plays bit for bit what was sent: its blocks are found in the recording
# (odo-loopcheck stream), each with its own latency. Opus is not: its blocks
# played as sent are audrecv's played packets less the concealed ones, and
# its latency is found per quarter second by correlating the recording with
# the signal (odo-loopcheck lag). The last line is
#   audio loss 3%: played P of N blocks, latency L ms
# for audsend's L16 at 3 % loss, with L the 99th percentile.
#
# Against it, where GStreamer's rtpbin with retransmission can be run
# (tools/gst-rtx: $GST_RTX, else the build's), the same
# L16 in 20 ms packets at the same losses (vm_gst_stream.sh), with rtpbin's
# jitter buffer at its default 200 ms (and the sound devices' defaults) and
# at 40 ms (devices buffering 40 ms), close to audrecv's margin. Its blocks
# sent are gst-rtx's packets sent (else those the recording spans), repaired
# and concealed its retransmitted packets received and packets lost.
# Takes about 4 * (2 * SECONDS + 30) s, twice that with GStreamer.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-45}
work=$(mktemp -d /tmp/lanav-audio-loss.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
lab=$root/tests/net/netns-lab
loopcheck=$build/tests/audio/odo-loopcheck

# A case: who (ours, gst), coding (l16, opus), loss in %, rtpbin's latency.
cases=("ours l16 1" "ours l16 3" "ours opus 1" "ours opus 3")
gst_rtx=${GST_RTX:-}
[ -n "$gst_rtx" ] || [ ! -x "$build/tools/gst-rtx" ] || gst_rtx=$build/tools/gst-rtx
if [ -n "$gst_rtx" ]; then
  cases+=("gst l16 1 200" "gst l16 3 200" "gst l16 1 40" "gst l16 3 40")
else
  echo "vm_loss: no gst-rtx here, so GStreamer's side is left out"
fi
guest=
for i in "${!cases[@]}"; do
  read -r who coding loss latency <<<"${cases[$i]}"
  dir=$work/$i
  mkdir -p "$dir"
  # Random bytes without the silence value 0x80, longer than the run.
  head -c $(((seconds + 30) * 16000)) /dev/urandom | tr '\200' '\201' >"$dir/feed.raw"
  tx="ip netns exec la1 cat /sys/class/net/eth0/statistics/tx_bytes"
  guest+="$lab up la 2 && ip netns exec la1 tc qdisc add dev eth0 root netem loss $loss% && "
  guest+="$tx >$dir/tx.before && "
  if [ "$who" = ours ]; then
    guest+="RECV_NS=la2 SEND_NS=la1 SEND_ARGS=\"--to la2 --rtp=$coding\" "
    guest+="sh $root/tests/audio/vm_stream.sh $build $dir oss $seconds --buffer 20 "
  else
    device=$([ "$latency" = 200 ] || echo 40)
    guest+="LOOPCHECK=$loopcheck sh $root/bench/audio/vm_gst_stream.sh $gst_rtx $dir $seconds "
    guest+="$latency $device "
  fi
  guest+=">$dir/guest.log 2>&1; $tx >$dir/tx.after; "
  guest+="ip netns exec la1 tc -s qdisc show dev eth0 >$dir/qdisc; $lab down la; "
done

set +e
"$root/tests/vm/vmrun" --timeout $((${#cases[@]} * (2 * seconds + 60) + 300)) --share "$work" -- \
  "$guest" >"$work/vm.out" 2>"$work/vm.err"
rc=$?
set -e
if [ $rc -eq 77 ]; then
  echo "vm_loss: SKIP: the test VM cannot start here: $(cat "$work/vm.err")"
  exit 0
fi
if [ $rc -ne 0 ]; then
  echo "vm_loss: the VM run failed (status $rc):" >&2
  cat "$work/vm.err" >&2
  exit 1
fi

# number NAME LINE: the count before NAME in a summary line ("12 concealed").
number() { sed -n "s/.*[^0-9]\([0-9][0-9]*\) $1.*/\1/p" <<<"$2" | head -n 1; }
# percentile P: the P-th percentile of the numbers on standard input.
percentile() {
  sort -g | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    k = int(p / 100 * NR + 0.999999); if (k < 1) k = 1; if (k > NR) k = NR
    printf "%.0f\n", v[k] }'
}

pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? 100 * a / b : 0 }'; }
# exact_blocks DIR: the 320-byte blocks of the signal inside runs found in
# the recording, on the packets' grid (where most runs start), each once:
# their latencies into DIR/latencies; prints the first and last block's
# number.
exact_blocks() {
  "$loopcheck" stream "$1/feed.raw" "$1/out.raw" 0 -v | awk -v list="$1/latencies" '
    $1 == "run" { n++; out[n] = $4; feed[n] = $6; len[n] = $8; grid[$6 % 320]++ }
    END {
      best = 0; for (g in grid) if (grid[g] > grid[best]) best = g
      first = -1; last = -1
      printf "" >list
      for (k = 1; k <= n; k++) {
        b = int((feed[k] - best + 319) / 320)
        for (; best + (b + 1) * 320 <= feed[k] + len[k]; b++) {
          if (b in seen) continue
          seen[b] = 1; print (out[k] - feed[k]) / 16 >list
          if (first < 0 || b < first) first = b
          if (b > last) last = b
        }
      }
      print first, last
    }'
}

summary_line=
for i in "${!cases[@]}"; do
  read -r who coding loss latency <<<"${cases[$i]}"
  dir=$work/$i
  if [ "$who" = ours ]; then
    name="$coding $loss%:"
    send=$(grep '^audsend:' "$dir/send.out" 2>/dev/null || true)
    recv=$(grep '^audrecv:' "$dir/recv.out" 2>/dev/null || true)
  else
    name="gst $latency ms $loss%:"
    send=$(grep '^gst-rtx:' "$dir/send.out" 2>/dev/null || true)
    recv=$(grep '^gst-rtx:' "$dir/recv.out" 2>/dev/null || true)
  fi
  if [ ! -s "$dir/out.raw" ] || [ -z "$recv" ]; then
    printf '%-17s no result: %s\n' "$name" "$(cat "$dir/guest.log" 2>/dev/null)"
    continue
  fi
  if [ "$coding" = l16 ]; then
    read -r first last < <(exact_blocks "$dir")
    as_sent=$(wc -l <"$dir/latencies")
  else
    "$loopcheck" lag "$dir/feed.raw" "$dir/out.raw" 250 |
      awk '$1 == "window" { print $6 }' >"$dir/latencies"
  fi
  if [ "$who" = ours ]; then
    sent=$(number 'messages sent' "$send")
    repaired=$(number repaired "$recv")
    concealed=$(number concealed "$recv")
    # Opus is not bit for bit: what played decoded from its own packet.
    [ "$coding" = l16 ] || as_sent=$(($(number 'messages played' "$recv") - concealed))
  else
    sent=$(number 'packets sent' "$send")
    [ -n "$sent" ] || sent=$((first < 0 ? 0 : last - first + 1))
    repaired=$(number 'retransmitted packets received' "$recv")
    concealed=$(number lost "$recv")
  fi
  lost=$((sent - as_sent - concealed))
  [ "$lost" -ge 0 ] || lost=0
  median=$(percentile 50 <"$dir/latencies")
  p99=$(percentile 99 <"$dir/latencies")
  # Bytes on the sender's link per second of sound sent (20 ms a block).
  rate=$(awk -v a="$(cat "$dir/tx.before")" -v b="$(cat "$dir/tx.after")" -v n="$sent" \
    'BEGIN { printf "%.0f", n ? (b - a) / (n * 0.02) : 0 }')
  # RTP's own headers and the sound: 50 packets a second of 20 + 8 + 12
  # header bytes and 640 bytes of L16 or 80 bytes of Opus at 32 kbit/s.
  bare=$([ "$coding" = l16 ] && echo 34000 || echo 6000)
  dropped=$(sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' "$dir/qdisc" | head -n 1)
  printf '%-17s %s blocks sent: as sent %s (%s %%), repaired %s, concealed %s (%s %%), lost %s (%s %%); latency median %s ms, p99 %s ms; sender'"'"'s link %s B/s = %s kbit/s (%sx headers and sound); netem dropped %s packets\n' \
    "$name" "$sent" "$as_sent" "$(pct "$as_sent" "$sent")" "$repaired" "$concealed" \
    "$(pct "$concealed" "$sent")" "$lost" "$(pct "$lost" "$sent")" "$median" "$p99" "$rate" \
    "$(awk -v r="$rate" 'BEGIN { printf "%.1f", r * 8 / 1000 }')" \
    "$(awk -v r="$rate" -v b="$bare" 'BEGIN { printf "%.2f", r / b }')" "${dropped:-?}"
  printf '%-17s %s; %s\n' "" "${send:-no summary from the sender}" "$recv"
  if [ "$who" = ours ] && [ "$coding" = l16 ] && [ "$loss" = 3 ]; then
    summary_line="audio loss 3%: played $as_sent of $sent blocks, latency $p99 ms"
  fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "${summary_line:-audio loss 3%: no result}"
