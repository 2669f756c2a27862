#!/usr/bin/env bash
# Message-bus benchmark between two node sandboxes: an echo peer serves node 1's
# server endpoint, and rpm_bench on node 0 measures round trips per second and
# p50/p99 with 1 and 16 senders, next to a raw Unix-socket echo between the
# same two nodes. Needs a build (build/ or $KEMO_BUILD) and root.
# With --tcp: the same two programs as plain processes of this host, first
# over one shared bus directory, then over TCP between 127.77.0.x addresses
# with a cluster key (each node its own bus directory), and the ratio of the
# two for each load.
# Usage: scripts/bench-bus.sh [--tcp] [SECONDS per configuration, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."

tcp=0
if [ "${1:-}" = "--tcp" ]; then
  tcp=1
  shift
fi
seconds=${1:-3}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build

# One run of rpm_bench (node 0) against an echo peer (node 1) on this host;
# $1: dir (shared bus directory) or tcp. Prints rpm_bench's lines.
host_pair() {
  local mode=$1 dir
  dir=$(mktemp -d /tmp/kemo-bench-tcp-XXXXXX)
  mkdir -m 0700 "$dir/bus0" "$dir/bus1"
  head -c 32 /dev/urandom >"$dir/cluster.key"
  chmod 0600 "$dir/cluster.key"
  for n in 0 1; do
    {
      echo "node_id = $n"
      if [ "$mode" = tcp ]; then
        echo "bus_dir = $dir/bus$n"
        echo "bus_transport = tcp"
        echo "bus_port_base = 43000"
        echo "bus_key_file = $dir/cluster.key"
        echo "node_addr_0 = 127.77.0.1,127.77.1.1"
        echo "node_addr_1 = 127.77.0.2,127.77.1.2"
      else
        echo "bus_dir = $dir/bus0"
      fi
    } >"$dir/node$n.conf"
  done
  KEMO_PLATFORM_CONF=$dir/node1.conf "$build/tests/rpm_peer" echo >"$dir/echo.out" 2>&1 &
  local echo_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$dir/echo.out" 2>/dev/null && break
    sleep 0.1
  done
  local rc=0
  if grep -q '^ready' "$dir/echo.out"; then
    KEMO_PLATFORM_CONF=$dir/node0.conf "$build/syslib/rpm/rpm_bench" "$seconds" --to 1 --no-raw || rc=$?
  else
    echo "bench-bus: the echo peer did not start" >&2
    cat "$dir/echo.out" >&2
    rc=1
  fi
  kill "$echo_pid" 2>/dev/null || true
  wait "$echo_pid" 2>/dev/null || true
  rm -rf -- "$dir"
  return "$rc"
}

if [ "$tcp" = 1 ]; then
  cmake --build "$build" --target rpm_bench rpm_peer >/dev/null
  dir_out=$(host_pair dir)
  tcp_out=$(host_pair tcp)
  # Each TCP line follows the shared-directory line of the same load, then
  # the ratios (TCP over directory: latency; directory over TCP: throughput).
  paste -d '\n' <(grep '^bus' <<<"$dir_out" | sed 's/^bus/dir/') <(grep '^bus' <<<"$tcp_out" | sed 's/^bus/tcp/') |
    awk '{ print }
         $1 == "dir" { rate = $7; p50 = $11; p99 = $14 }
         $1 == "tcp" { printf "     ratio tcp/dir: p50 %.2fx  p99 %.2fx  round trips/s %.2fx\n", $11 / p50, $14 / p99, rate / $7 }'
  exit 0
fi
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
