#!/usr/bin/env bash
# Paxos benchmark over the message bus between node sandboxes: decided
# proposals per second and the p50/p99 of one proposal (propose to result on
# the master), for 1, 3 and 5 members, 1, 16 and 64 proposals in flight, with
# 64-byte and 4 KiB values. Every log record is synced (fdatasync) before it
# counts, on the file system that holds the run directory. In the same run the
# peer store (../shared/bench/peer-etcd.sh, same members, clients and value
# size, fsync on every commit) gives its puts/s; each line shows ours, the
# peer's and the ratio. The peer is installed from Debian's packages by its
# own script; nothing here links or depends on it.
# Needs a build (build/ or $KEMO_BUILD) and root.
# Usage: scripts/bench-paxos.sh [PROPOSALS per configuration, default 3000]
#   PEER=0 leaves the peer out; PEER_SECONDS (default 5) per peer line;
#   PEER_SCRIPT names the peer's script (default ../shared/bench/peer-etcd.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-3000}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
peer_script=${PEER_SCRIPT:-$(cd .. && pwd)/shared/bench/peer-etcd.sh}
peer=${PEER:-1}
if [ "$peer" = 1 ] && [ ! -x "$peer_script" ]; then
  echo "bench-paxos: no peer script at $peer_script (set PEER_SCRIPT, or PEER=0)" >&2
  exit 1
fi
peer_seconds=${PEER_SECONDS:-5}
cmake --build "$build" --target paxos_node kemo-logd kemo-nodefs >/dev/null
node_prog=$build/tests/paxos_node

pids=()
run=""
stop_nodes() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -n "$run" ] && ! grep -qF " $run" /proc/self/mountinfo; then
    rm -rf -- "$run"
  fi
}
trap 'stop_nodes; rm -f -- "${peer_log:-}"' EXIT

# Waits until FILE has a line starting with WORD (at most 120 s).
wait_line() {
  local file=$1 word=$2
  for _ in $(seq 1200); do
    grep -q "^$word" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench-paxos: no '$word' in $file" >&2
  cat "$file" >&2
  return 1
}

# Prints "RATE P50_MS P99_MS" of one configuration of ours.
ours() {
  local members=$1 window=$2 size=$3
  run=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-paxos-XXXXXX")
  local list
  list=$(seq -s, 0 $((members - 1)))
  for ((n = 1; n < members; n++)); do
    tools/kemo-cluster --run "$run" node "$n" -- "$node_prog" "$list" 0 0 v >"$run/out$n" 2>&1 &
    pids+=($!)
    wait_line "$run/out$n" ready
  done
  tools/kemo-cluster --run "$run" node 0 -- "$node_prog" "$list" 0 "$count" v "$window" "$size" \
    >"$run/out0" 2>&1 &
  pids+=($!)
  wait_line "$run/out0" done
  awk -v c="$count" '/^done/ { ms = $3 > 0 ? $3 : 1; printf "%.0f %.2f %.2f\n", c * 1000 / ms, $6 / 1000, $8 / 1000 }' \
    "$run/out0"
  stop_nodes
  run=""
}

peer_log=$(mktemp "${TMPDIR:-/tmp}/kemo-bench-peer-XXXXXX")
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench-paxos: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load $load, $count proposals each"
printf '%-7s %-6s %-6s | %9s %7s %7s | %9s %7s %7s | %6s\n' members flight value "ours/s" p50_ms p99_ms \
  "peer/s" p50_ms p99_ms ratio
for members in 1 3 5; do
  for size in 64 4096; do
    declare -A peer_line=()
    if [ "$peer" = 1 ]; then
      while read -r line; do
        c=$(sed -n 's/.*clients=\([0-9]*\).*/\1/p' <<<"$line")
        peer_line[$c]=$(sed -n 's/.*ops_per_s=\([0-9]*\) p50_ms=\([0-9.]*\) p99_ms=\([0-9.]*\).*/\1 \2 \3/p' <<<"$line")
      done < <("$peer_script" -m "$members" -c "1 16 64" -v "$size" -s "$peer_seconds" 2>"$peer_log" | grep '^peer=')
      [ ${#peer_line[@]} -eq 3 ] || { echo "bench-paxos: the peer gave no figures:" >&2; cat "$peer_log" >&2; }
    fi
    for window in 1 16 64; do
      read -r rate p50 p99 < <(ours "$members" "$window" "$size")
      read -r prate pp50 pp99 <<<"${peer_line[$window]:-- - -}"
      ratio=-
      [ "$prate" != - ] && [ "$prate" -gt 0 ] && ratio=$(awk -v a="$rate" -v b="$prate" 'BEGIN { printf "%.2fx", a / b }')
      printf '%-7s %-6s %-6s | %9s %7s %7s | %9s %7s %7s | %6s\n' "$members" "$window" "$size" "$rate" "$p50" \
        "$p99" "$prate" "$pp50" "$pp99" "$ratio"
    done
    unset peer_line
  done
done
