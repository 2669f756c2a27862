#!/usr/bin/env bash
# Paxos benchmark over the message bus between node sandboxes: decided
# proposals per second and mean commit latency on the master, for 1, 3 and 5
# members, with one proposal in flight and with 16. Every log record is synced
# (fdatasync) before it counts, on the file system that holds the run directory.
# Needs a build (build/ or $KEMO_BUILD) and root.
# Usage: scripts/bench-paxos.sh [PROPOSALS per configuration, default 2000]
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-2000}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
cmake --build "$build" --target paxos_node kemo-logd >/dev/null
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
trap stop_nodes EXIT

# Waits until FILE has a line starting with WORD (at most 60 s).
wait_line() {
  local file=$1 word=$2
  for _ in $(seq 600); do
    grep -q "^$word" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench-paxos: no '$word' in $file" >&2
  cat "$file" >&2
  return 1
}

printf '%-8s %-7s %12s %14s\n' members window "decided/s" "latency (ms)"
for members in 1 3 5; do
  for window in 1 16; do
    run=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-paxos-XXXXXX")
    list=$(seq -s, 0 $((members - 1)))
    for ((n = 1; n < members; n++)); do
      tools/kemo-cluster --run "$run" node "$n" -- "$node_prog" "$list" 0 0 v >"$run/out$n" 2>&1 &
      pids+=($!)
      wait_line "$run/out$n" ready
    done
    tools/kemo-cluster --run "$run" node 0 -- "$node_prog" "$list" 0 "$count" v "$window" >"$run/out0" 2>&1 &
    pids+=($!)
    wait_line "$run/out0" done
    ms=$(awk '/^done/ {print $3}' "$run/out0")
    [ "$ms" -gt 0 ] || ms=1
    awk -v c="$count" -v ms="$ms" -v m="$members" -v w="$window" \
      'BEGIN { printf "%-8d %-7d %12.0f %14.2f\n", m, w, c * 1000 / ms, ms * w / c }'
    stop_nodes
    run=""
  done
done
