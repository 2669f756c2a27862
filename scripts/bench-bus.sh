#!/usr/bin/env bash
# Message-bus benchmark between two node sandboxes: an echo peer serves node 1's
# server endpoint, and rpm_bench on node 0 measures round trips per second and
# p50/p99 with 1 and 16 senders, next to a raw Unix-socket echo between the
# same two nodes. Needs a build (build/ or $KEMO_BUILD) and root.
# Usage: scripts/bench-bus.sh [SECONDS per configuration, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
cmake --build "$build" --target rpm_bench rpm_peer kemo-logd kemo-nodefs >/dev/null

run=$(mktemp -d /tmp/kemo-bench-XXXXXX)
out=$run/echo.out
tools/kemo-cluster --run "$run" node 1 -- "$build/tests/rpm_peer" echo >"$out" 2>&1 &
echo_pid=$!
cleanup() {
  kill "$echo_pid" 2>/dev/null || true
  wait "$echo_pid" 2>/dev/null || true
  # The nodes' mounts lived in their own namespaces; remove the run only when
  # nothing is mounted below it here.
  if ! grep -qF " $run" /proc/self/mountinfo; then
    rm -rf -- "$run"
  fi
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q '^ready' "$out" 2>/dev/null && break
  kill -0 "$echo_pid" 2>/dev/null || { cat "$out"; exit 1; }
  sleep 0.1
done
grep -q '^ready' "$out" || { echo "bench-bus: the echo peer did not start" >&2; exit 1; }

# Each bus line is followed by the raw socket's line for the same load, then
# the ratios (bus over raw: latency; raw over bus: throughput).
tools/kemo-cluster --run "$run" node 0 -- "$build/syslib/rpm/rpm_bench" "$seconds" --to 1 |
  awk '{ print }
       $1 == "bus" { rate = $7; p50 = $11; p99 = $14 }
       $1 == "raw" { printf "     ratio bus/raw: p50 %.2fx  p99 %.2fx  round trips/s %.2fx\n", p50 / $11, p99 / $14, rate / $7 }'
exit "${PIPESTATUS[0]}"
