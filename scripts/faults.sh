#!/usr/bin/env bash
# Fault campaign: a 3-node cluster under clients that write unique values and
# read them back (kemo-faults client, one beside each node) and a subscriber
# of the written table (kemo-client follow on node 2), while a schedule drawn
# from SEED kills nodes (the master often) with SIGKILL and starts them again,
# pauses them (SIGSTOP, then SIGCONT) and cuts the message bus between two of
# them (then heals). One fault at a time, and the cluster serves again before
# the next, so a majority always lives. After SECONDS it heals, resumes and
# starts every node, waits until all serve, stops the clients and the
# subscriber and checks the history (kemo-faults check): every acknowledged
# write once on every node, unacknowledged ones at most once, the files of all
# nodes alike, reads consistent with the order of the writes, the
# subscriber's stream gapless. Prints the figures; on a violation the seed and
# what broke, exit 1 (2: the campaign could not run).
#
# The same SEED gives the same schedule (the timing around it differs from run
# to run): replay a failing seed with `scripts/faults.sh SEED SECONDS`.
# Needs root and a build with test seams (build/ or $KEMO_BUILD): only there
# does the bus act on cuts. The run directory is $KEMO_FAULTS_RUN, else a new
# /tmp/kemo-faults-XXXXXX; it is kept when the campaign fails, removed when it
# holds.
# KEMO_FAULTS_COUNT=N ends the schedule after N faults even before SECONDS
# (the short campaign of the system test).
# Usage: scripts/faults.sh SEED SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/cluster.sh

[[ $# -eq 2 && $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]] || {
  echo "usage: scripts/faults.sh SEED SECONDS" >&2
  exit 2
}
seed=$1
duration=$2
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
launcher=$build/tools/kemo-cluster
client=$build/tools/kemo-client
faults=$build/tools/kemo-faults
for p in "$launcher" "$client" "$faults" "$build/tools/kemo-clustermon" "$build/control/kemo"; do
  [ -x "$p" ] || {
    echo "faults: $p is missing (build the tree first)" >&2
    exit 2
  }
done
own_run=0
run=${KEMO_FAULTS_RUN:-}
if [ -z "$run" ]; then
  run=$(mktemp -d /tmp/kemo-faults-XXXXXX)
  own_run=1
fi
out=$run/faults
mkdir -p -- "$out"

k() { "$launcher" --run "$run" "$@"; }
log() { printf 'faults: [%4ds] %s\n' "$SECONDS" "$*"; }

pids=()
follow_pid=""
finish() {
  local p
  for p in "${pids[@]}" $follow_pid; do
    kill -TERM "$p" 2>/dev/null || true
  done
  k down >/dev/null 2>&1 || true
}
trap finish EXIT

master() {
  local line
  line=$(k ctl status 2>/dev/null | grep '^cluster ' || true)
  [[ $line == *" serving=1"* && $line =~ " master="([0-9]+) ]] && echo "${BASH_REMATCH[1]}" || echo -1
}

# Waits until every node serves (at most 180 s); 1 when they do not.
wait_serving() {
  k ctl wait serving timeout=180 >"$out/wait.out" 2>&1 && return 0
  log "the cluster does not serve again:"
  sed 's/^/    /' "$out/wait.out"
  return 1
}

k up 3 --hb-ms 100 --loss-ms 1500 >"$out/up.out" 2>&1 || {
  cat "$out/up.out"
  echo "faults: the cluster did not start; run directory $run" >&2
  exit 2
}
k ctl set schema_version 20170937 >/dev/null
k ctl op 0 configure >/dev/null
db=$(kemo_open_new_db 0 fdb test_view_src) || exit 2

# Started as the launcher itself, which becomes the program (exec, nsenter),
# so that $! is the program and SIGTERM reaches it.
for c in 0 1 2; do
  "$launcher" --run "$run" exec "$c" -- "$faults" client --db "$db" --id "$c" --monitor "$build/tools/kemo-clustermon" \
    >"$out/client$c.log" 2>"$out/client$c.err" &
  pids+=($!)
done
"$launcher" --run "$run" exec 2 -- "$client" --node 0 --sid 31 --timeout 2 follow nodes=0,1,2 "$db:t1" >"$out/follow.out" 2>&1 &
follow_pid=$!
log "seed=$seed seconds=$duration run=$run database=$db"

RANDOM=$seed
kills=0
pauses=0
cuts=0
stuck=0
end=$((SECONDS + duration))
max_faults=${KEMO_FAULTS_COUNT:-0}
while [ "$SECONDS" -lt "$end" ] && { [ "$max_faults" -eq 0 ] || [ $((kills + pauses + cuts)) -lt "$max_faults" ]; }; do
  sleep "$((1 + RANDOM % 3))"  # calm between faults
  action=$((RANDOM % 3))
  node=$((RANDOM % 3))
  hold=$((1 + RANDOM % 4))
  if [ $((RANDOM % 2)) -eq 0 ]; then
    m=$(master)
    [ "$m" -lt 0 ] || node=$m
  fi
  case $action in
    0)
      log "kill $node (master $(master)), start it again after ${hold}s"
      k kill "$node" >/dev/null 2>&1 || log "kill $node failed"
      sleep "$hold"
      k start "$node" >"$out/start.out" 2>&1 || log "start $node failed: $(tr '\n' ' ' <"$out/start.out")"
      kills=$((kills + 1))
      ;;
    1)
      log "pause $node (master $(master)) for ${hold}s"
      k pause "$node" >/dev/null 2>&1 || log "pause $node failed"
      sleep "$hold"
      k resume "$node" >/dev/null 2>&1 || log "resume $node failed"
      pauses=$((pauses + 1))
      ;;
    2)
      other=$(((node + 1 + RANDOM % 2) % 3))
      log "cut $node $other (master $(master)) for $((hold + 1))s"
      k cut "$node" "$other"
      sleep "$((hold + 1))"
      k heal
      cuts=$((cuts + 1))
      ;;
  esac
  wait_serving || stuck=$((stuck + 1))
done

log "healing; every node runs again"
k heal
for n in 0 1 2; do
  k resume "$n" >/dev/null 2>&1 || k start "$n" >/dev/null 2>&1 || true
done
wait_serving || stuck=$((stuck + 1))
for p in "${pids[@]}"; do
  kill -TERM "$p" 2>/dev/null || true
done
for p in "${pids[@]}"; do
  wait "$p" || true
done
pids=()
kill -TERM "$follow_pid" 2>/dev/null || true
wait "$follow_pid" || true
follow_pid=""

status=0
"$faults" check --run "$run" --db fdb --nodes 3 --follow "$out/follow.out" \
  "$out/client0.log" "$out/client1.log" "$out/client2.log" | tee "$out/check.out" || status=1
echo "faults: seed=$seed seconds=$duration kills=$kills pauses=$pauses cuts=$cuts not_serving_again=$stuck"
if [ "$stuck" -gt 0 ]; then
  echo "faults: violation: the cluster did not serve again after $stuck faults"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "faults: FAILED seed=$seed; replay: scripts/faults.sh $seed $duration; run directory $run (kept)"
  exit 1
fi
echo "faults: held seed=$seed"
trap - EXIT
finish
if [ "$own_run" -eq 1 ] && ! grep -qF -- " $run/" /proc/self/mountinfo; then
  rm -rf -- "$run"
fi
