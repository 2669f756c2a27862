#!/usr/bin/env bash
# Load benchmark of the whole system as clients see it, next to the peer
# store and to direct SQLite, in one run. On clusters of 1 and 3 nodes, at 1,
# 16 and 64 clients, kemo-bench runs beside the master (kemo-cluster exec) for
# SECONDS per line with each workload: single-row writes, 30-row write
# packages, point reads, 100-row scans, and single-row writes timed to their
# publication at a subscribed client. Every Paxos log record is synced
# (fdatasync) before it counts; the databases run in WAL mode with
# synchronous NORMAL (the log holds the durability). In the same run:
# - the peer (../shared/bench/peer-etcd.sh, same members and clients, fsync on
#   every commit) gives its puts/s; the write lines show ours / the peer's;
# - kemo-storage-bench gives direct SQLite's rows/s for 30-row packages (one
#   transaction of 30 inserts, WAL, FULL, on the file system of the run
#   directories); the package lines show ours / direct.
# Each line ends with the machine's one-minute load when it ended. The
# whole run is pinned to the processors CPUS (default 2-7 where the machine
# has 8 or more, so that processors 0-1 stay free; "" leaves it unpinned),
# ours and the peer's alike. The Markdown table goes to OUT (default
# build/bench-table.md); the script prints its name at the end.
# Needs a build (build/ or $KEMO_BUILD) and root.
# Usage: scripts/bench.sh [SECONDS per line, default 5]
#   PEER=0 leaves the peer out; PEER_SCRIPT names its script; PEER_SECONDS
#   (default SECONDS) per peer line; NODES (default "1 3"), CLIENTS (default
#   "1 16 64") and WORKLOADS (default "write package read scan subscribe")
#   narrow the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/cluster.sh

if [ -z "${KEMO_BENCH_PINNED:-}" ]; then
  cpus=${CPUS-$([ "$(nproc)" -ge 8 ] && echo 2-7 || echo "")}
  if [ -n "$cpus" ]; then
    export KEMO_BENCH_PINNED=$cpus
    exec taskset -c "$cpus" "$0" "$@"
  fi
fi

seconds=${1:-5}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
out_file=${OUT:-$build/bench-table.md}
# The peer's script beside the repository (../shared), or beside the folder of
# worktrees that holds it (../../shared).
peer_script=${PEER_SCRIPT:-$(cd .. && pwd)/shared/bench/peer-etcd.sh}
[ -n "${PEER_SCRIPT:-}" ] || [ -x "$peer_script" ] || peer_script=$(cd ../.. && pwd)/shared/bench/peer-etcd.sh
peer=${PEER:-1}
peer_seconds=${PEER_SECONDS:-$seconds}
node_counts=${NODES:-1 3}
client_counts=${CLIENTS:-1 16 64}
workloads=${WORKLOADS:-write package read scan subscribe}
if [ "$peer" = 1 ] && [ ! -x "$peer_script" ]; then
  echo "bench: no peer script at $peer_script (set PEER_SCRIPT, or PEER=0)" >&2
  exit 1
fi
cmake --build "$build" --target kemo kemo-client kemo-bench kemo-storage-bench kemo-logd kemo-clustermon \
  kemo-nodefs >/dev/null
client=$build/tools/kemo-client
bench=$build/tools/kemo-bench

run=""
work=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-XXXXXX")
cleanup() {
  if [ -n "$run" ]; then
    tools/kemo-cluster --run "$run" down >/dev/null 2>&1 || true
    rm -rf -- "$run"
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1 /proc/loadavg; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }

# Direct SQLite's rows/s for 30-row packages of 64-byte values.
direct_line=$("$build/tests/kemo-storage-bench" --packages 300 --reads 200 --scans 20 --dir "$work" 2>&1 |
  grep -m1 'write packages, value 64 bytes' || true)
direct=$(sed -n 's/.*| direct *\([0-9]*\) rows\/s.*/\1/p' <<<"$direct_line")
[ -n "$direct" ] || { echo "bench: kemo-storage-bench gave no direct figure: $direct_line" >&2; exit 1; }

started=$(date -u '+%Y-%m-%d %H:%M UTC')
header="bench: $started, $(nproc) processors (pinned to ${KEMO_BENCH_PINNED:-none}), load $(cut -d' ' -f1-3 /proc/loadavg), $seconds s per line; direct SQLite 30-row packages: $direct rows/s"
echo "$header"
printf '%-5s %-7s %-9s | %8s %9s %8s %8s %6s | %8s %8s %8s | %7s %5s\n' nodes clients workload "ops/s" "rows/s" \
  p50_ms p99_ms failed "peer/s" p50_ms p99_ms ratio load
{
  echo "<!-- $header -->"
  echo "| nodes | clients | workload | ops/s | rows/s | p50 (ms) | p99 (ms) | peer puts/s | peer p50 / p99 (ms) | ratio | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
} >"$work/table.md"

failures=0
for nodes in $node_counts; do
  declare -A peer_line=()
  if [ "$peer" = 1 ]; then
    while read -r line; do
      c=$(field clients "$line")
      peer_line[$c]="$(field ops_per_s "$line") $(field p50_ms "$line") $(field p99_ms "$line")"
    done < <("$peer_script" -m "$nodes" -c "$client_counts" -s "$peer_seconds" 2>"$work/peer.err" | grep '^peer=')
    [ ${#peer_line[@]} -gt 0 ] || { echo "bench: the peer gave no figures:" >&2; cat "$work/peer.err" >&2; }
  fi

  run=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-run-XXXXXX")
  k() { tools/kemo-cluster --run "$run" "$@"; }
  k up "$nodes" >/dev/null
  k ctl set schema_version 20170937 >/dev/null
  k ctl op 0 configure >/dev/null
  master=$(k ctl status | sed -n 's/^cluster .*master=\([0-9]*\).*/\1/p')
  [ -n "$master" ] || { echo "bench: no master" >&2; exit 1; }
  db=$(kemo_open_new_db "$master" lbench test_p2) || exit 1

  for clients in $client_counts; do
    for workload in $workloads; do
      line=$(k exec "$master" -- "$bench" --node "$master" --db "$db" --workload "$workload" --clients "$clients" \
        --seconds "$seconds" --prefix "n$nodes-c$clients-$workload" --sid 40 || true)
      [ -n "$line" ] || echo "bench: kemo-bench gave no summary (its messages are above)" >&2
      ops=$(field 'ops\/s' "$line") rows=$(field 'rows\/s' "$line") failed=$(field failed "$line")
      codes=$(field codes "$line")
      p50=$(ms "$(field p50_us "$line")") p99=$(ms "$(field p99_us "$line")")
      [ "${failed:-1}" = 0 ] || failures=$((failures + 1))
      fcol=${failed:-?}
      [ "${codes:--}" = - ] || fcol="$fcol($codes)"
      read -r pops pp50 pp99 <<<"- - -"
      r=-
      case $workload in
        write)
          read -r pops pp50 pp99 <<<"${peer_line[$clients]:-- - -}"
          [ "$pops" = - ] || r=$(ratio "$ops" "$pops")
          ;;
        package) r="$(ratio "$rows" "$direct") of direct" ;;
      esac
      l=$(load)
      printf '%-5s %-7s %-9s | %8s %9s %8s %8s %6s | %8s %8s %8s | %7s %5s\n' "$nodes" "$clients" "$workload" \
        "$ops" "$rows" "$p50" "$p99" "$fcol" "$pops" "$pp50" "$pp99" "$r" "$l"
      echo "| $nodes | $clients | $workload | $ops | $rows | $p50 | $p99 | $pops | $pp50 / $pp99 | $r | $l |" \
        >>"$work/table.md"
    done
  done
  unset peer_line
  cleanup_run=$run
  run=""
  tools/kemo-cluster --run "$cleanup_run" down >/dev/null 2>&1 || true
  rm -rf -- "$cleanup_run"
done
mkdir -p "$(dirname "$out_file")"
cp "$work/table.md" "$out_file"
echo "bench: load at the end $(cut -d' ' -f1-3 /proc/loadavg); table in $out_file"
[ "$failures" = 0 ] || { echo "bench: $failures lines had failures" >&2; exit 1; }
