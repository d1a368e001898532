#!/bin/sh
# Runs inside the test VM (snd-aloop with snd-pcm-oss): audrecv plays into
# one end of the sound loop, audsend records from the other, for a while;
# odo-loopcheck plays the known signal feed.raw (in the working folder) into
# the loop that audsend hears and records what audrecv plays into out.raw.
#
#   vm_stream.sh BUILD_DIR WORK_DIR oss|alsa SECONDS [OPTION...]
#
# The OPTIONs go to both programs (e.g. --buffer 20). oss: both programs use
# /dev/dsp. alsa: /dev/dsp is out of the way, and each program's ALSA default
# device is a loop substream of its own. Once audrecv has played SECONDS of
# sound, audsend gets SIGINT, then (when audrecv has played what was sent)
# audrecv. Leaves in WORK_DIR: out.raw, the programs' output (send.out/.err,
# recv.out/.err), their exit statuses (send.rc, recv.rc), check.err and
# events.log (guest clock at each step).
#
# The environment may put the programs on hosts in network namespaces
# (RECV_NS, SEND_NS) and give audsend more options (SEND_ARGS, split at
# blanks), e.g. RECV_NS=h2 SEND_NS=h1 SEND_ARGS="--to h2".
#
# RATE_SHIFT runs the loop that audrecv plays into, and odo-loopcheck
# records from, at another rate: a sound card whose clock is not the
# sender's. It is snd-aloop's 'PCM Rate Shift 100000' control of device 1,
# substream 0 (80000 to 120000), which sets both ends of the cable from
# playback device 0, substream 0; a higher value runs it slower: 100020 is
# 200 parts per million slow, 99980 as much fast. Left in WORK_DIR:
# cable.txt, the loop's state while the programs run.
#
# Which loop each program gets: on /dev/dsp the first open (audrecv) takes
# substream 0 of device 0, whose playback hw:Loopback,1,0 captures; the
# second (audsend) takes substream 1, whose capture hears what is played on
# hw:Loopback,1,1. The ALSA configurations name the same substreams.
set -u
build=$1 work=$2 path=$3 seconds=$4
shift 4
cd "$work" || exit 1
rm -f out.raw out2.raw send.* recv.* recv2.* check.err events.log
log() { echo "$(date +%s.%N) $*" >>events.log; }
# become NAMESPACE COMMAND...: the shell becomes COMMAND on that host ("" for
# this one); `on` runs it as a child.
become() {
  ns=$1
  shift
  if [ -n "$ns" ]; then exec ip netns exec "$ns" "$@"; else exec "$@"; fi
}
on() { (become "$@"); }
recv_ns=${RECV_NS:-} send_ns=${SEND_NS:-} recv2_ns=${RECV2_NS:-}

# wait_for TEST PID LIMIT: polls the shell test until it holds, for at most
# LIMIT seconds, failing early when the process PID is gone.
wait_for() {
  n=0
  until eval "$1"; do
    kill -0 "$2" 2>/dev/null || { echo "vm_stream: process $2 ended while waiting for: $1" >&2; return 1; }
    n=$((n + 1))
    [ $n -lt $(($3 * 5)) ] || { echo "vm_stream: gave up waiting for: $1" >&2; return 1; }
    sleep 0.2
  done
}
played() { awk '/^Play size is/ { n += $4 } END { print n + 0 }' recv.out; }
pids=
stop_all() { kill $pids 2>/dev/null; wait; [ -e /dev/dsp.away ] && mv /dev/dsp.away /dev/dsp; }

# Room in the receive buffer for two of the largest messages, as audrecv
# asks for.
sysctl -qw net.core.rmem_max=4194304  # one setting for all namespaces
renv= senv=
if [ "$path" = alsa ]; then
  mv /dev/dsp /dev/dsp.away || exit 1
  conf() {  # playback subdevice, capture subdevice
    echo "pcm.!default { type asym
      playback.pcm { type plug slave.pcm { type hw card Loopback device 0 subdevice $1 } }
      capture.pcm { type plug slave.pcm { type hw card Loopback device 0 subdevice $2 } } }"
  }
  conf 0 2 >recv.conf
  conf 3 1 >send.conf
  renv="ALSA_CONFIG_PATH=$work/recv.conf" senv="ALSA_CONFIG_PATH=$work/send.conf"
fi

shift_control="iface=PCM,name=PCM Rate Shift 100000,device=1,subdevice=0"
if [ -n "${RATE_SHIFT:-}" ]; then
  amixer -q -c Loopback cset "$shift_control" "$RATE_SHIFT" || exit 1
fi

log start
"$build/tests/audio/odo-loopcheck" run plughw:Loopback,1,1 feed.raw plughw:Loopback,1,0 out.raw \
  2>check.err &
check=$!
pids=$check
wait_for 'grep -q running check.err' $check 60 || { stop_all; exit 1; }
log loopcheck running

# shellcheck disable=SC2086 # RECV_ARGS is split at blanks on purpose
become "$recv_ns" env $renv "$build/audio/audrecv" "$@" ${RECV_ARGS:-} >recv.out 2>recv.err &
recv=$!
pids="$pids $recv"
wait_for "on '$recv_ns' grep -q ':0EA9 ' /proc/net/udp" $recv 60 || { stop_all; exit 1; }
log audrecv bound
recv2=
if [ -n "$recv2_ns" ]; then
  file() { echo "{ type file slave.pcm { type null } format raw file \"$1\" }"; }
  echo "pcm.!default { type asym playback.pcm $(file "$work/out2.raw")
    capture.pcm $(file /dev/null) }" >recv2.conf
  # shellcheck disable=SC2086
  become "$recv2_ns" env ALSA_CONFIG_PATH="$work/recv2.conf" "$build/audio/audrecv" "$@" \
    ${RECV_ARGS:-} >recv2.out 2>recv2.err &
  recv2=$!
  pids="$pids $recv2"
  wait_for "on '$recv2_ns' grep -q ':0EA9 ' /proc/net/udp" $recv2 60 || { stop_all; exit 1; }
  log second audrecv bound
fi

# shellcheck disable=SC2086 # SEND_ARGS is split at blanks on purpose
become "$send_ns" env $senv "$build/audio/audsend" "$@" ${SEND_ARGS:-} >send.out 2>send.err &
send=$!
pids="$pids $send"
log audsend started
if [ -n "${RATE_SHIFT:-}" ]; then
  sleep 3
  cat /proc/asound/Loopback/cable#0 >cable.txt 2>&1
fi

wait_for "[ \$(played) -ge $((seconds * 16000)) ]" $recv $((seconds * 3 + 60)) || { stop_all; exit 1; }
log played
kill -INT $send
wait $send
echo $? >send.rc
log audsend stopped
# audrecv plays what is on its way, notices the end and drains.
case " $* " in
  *" --buffer "*) sleep 2 ;;
  *) sleep 8 ;;
esac
kill -INT $recv $recv2
wait $recv
echo $? >recv.rc
if [ -n "$recv2" ]; then
  wait $recv2
  echo $? >recv2.rc
fi
log audrecv stopped
# snd-aloop hands the played sound to the recording end on its timer ticks.
sleep 1
stop_all
[ -z "${RATE_SHIFT:-}" ] || amixer -q -c Loopback cset "$shift_control" 100000
log stopped
exit 0
