#!/usr/bin/env bash
# Replicated write benchmark: acknowledged write transactions per second and
# their latency as clients see them, on clusters of 1 and 3 nodes, with 1 and
# 16 writers and transactions of 1 and 30 row inserts. The writers run beside
# the master (kemo-write-bench through kemo-cluster exec), one transaction in
# flight each; every Paxos log record is synced (fdatasync) before it counts,
# on the file system that holds the run directory. Needs a build (build/ or
# $KEMO_BUILD) and root.
# --net bridge runs the clusters on the bridged network (nodes sharing
# nothing but TCP with the cluster key; tools/README.md); --nodes, --writers
# and --ops pick a subset of the table ("3", "16", "1 30").
# Usage: scripts/bench-write.sh [--net dir|bridge] [--nodes LIST] [--writers LIST] [--ops LIST]
#                               [TRANSACTIONS per writer, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/cluster.sh

net=dir node_counts="1 3" writer_counts="1 16" op_counts="1 30"
while [ $# -gt 1 ]; do
  case $1 in
    --net) net=$2 ;;
    --nodes) node_counts=$2 ;;
    --writers) writer_counts=$2 ;;
    --ops) op_counts=$2 ;;
    *) break ;;
  esac
  shift 2
done
count=${1:-200}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
cmake --build "$build" --target kemo kemo-client kemo-write-bench kemo-logd kemo-clustermon kemo-nodefs >/dev/null
client=$build/tools/kemo-client
bench=$build/tools/kemo-write-bench

run=""
cleanup() {
  if [ -n "$run" ]; then
    tools/kemo-cluster --run "$run" down >/dev/null 2>&1 || true
    rm -rf -- "$run"
  fi
}
trap cleanup EXIT

echo "network: $net; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-8s %-4s %10s %10s %10s %10s %10s\n' nodes writers ops "tx/s" "rows/s" "mean ms" "p50 ms" "p99 ms"
for nodes in $node_counts; do
  run=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-write-XXXXXX")
  k() { tools/kemo-cluster --run "$run" "$@"; }
  k up "$nodes" --net "$net" >/dev/null
  k ctl set schema_version 20170937 >/dev/null
  k ctl op 0 configure >/dev/null
  db=$(kemo_open_new_db 0 wbench test_p2) || exit 1
  for writers in $writer_counts; do
    for ops in $op_counts; do
      per=$count
      [ "$writers" -eq 1 ] || per=$(((count + 3) / 4))
      line=$(k exec 0 -- "$bench" --node 0 --db "$db" --writers "$writers" --ops "$ops" --count "$per" \
        --prefix "w$writers-o$ops")
      awk -v n="$nodes" -v line="$line" 'BEGIN {
        split(line, f, " "); for (i in f) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
        printf "%-6d %-8d %-4d %10.0f %10.0f %10.2f %10.2f %10.2f\n", n, v["writers"], v["ops"], v["tx/s"],
          v["rows/s"], v["mean_us"] / 1000, v["p50_us"] / 1000, v["p99_us"] / 1000 }'
    done
  done
  cleanup
  run=""
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
