#!/usr/bin/env bash
# Publication benchmark: the time from a write's reply to the arrival of its
# publication at a subscriber, as clients see it, on a three-node cluster.
# kemo-write-bench runs beside the master as client sid 40 subscribed to the
# table (--subscribe-sid), with 1 and 16 writers (one transaction in flight
# each); for 100 subscribers, 99 more `kemo-client listen` processes (sids
# 41-139, on node 2) subscribe to the same table and acknowledge everything.
# Needs a build (build/ or $KEMO_BUILD) and root.
# Usage: scripts/bench-publish.sh [TRANSACTIONS per run, default 400]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/cluster.sh

count=${1:-400}
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
cmake --build "$build" --target kemo kemo-client kemo-write-bench kemo-logd kemo-clustermon kemo-nodefs >/dev/null
client=$build/tools/kemo-client
bench=$build/tools/kemo-write-bench

run=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-publish-XXXXXX")
listeners=()
cleanup() {
  for pid in "${listeners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${listeners[@]}"; do wait "$pid" 2>/dev/null || true; done
  tools/kemo-cluster --run "$run" down >/dev/null 2>&1 || true
  rm -rf -- "$run"
}
trap cleanup EXIT
k() { tools/kemo-cluster --run "$run" "$@"; }

k up 3 >/dev/null
k ctl set schema_version 20170937 >/dev/null
k ctl op 0 configure >/dev/null
db=$(kemo_open_new_db 0 pbench test_p2) || exit 1

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %-8s %10s %12s %12s %12s\n' subscribers writers "tx/s" "reply p50" "pub p50 ms" "pub p99 ms"
for subscribers in 1 100; do
  if [ "$subscribers" -eq 100 ]; then
    for sid in $(seq 41 139); do
      k exec 2 -- "$client" --sid "$sid" listen >/dev/null 2>&1 &
      listeners+=("$!")
    done
    for sid in $(seq 41 139); do
      out=""
      for _ in $(seq 50); do
        out=$(k exec 2 -- "$client" --node 0 --sid "$sid" subscribe "$db" test_p2_kv 2>&1 || true)
        [[ $out == subscribed* ]] && break
        sleep 0.1
      done
      [[ $out == subscribed* ]] || { echo "bench-publish: subscribe sid $sid: $out" >&2; exit 1; }
    done
  fi
  for writers in 1 16; do
    per=$count
    [ "$writers" -eq 1 ] || per=$(((count + 15) / 16))
    line=$(k exec 0 -- "$bench" --node 0 --db "$db" --writers "$writers" --count "$per" \
      --prefix "s$subscribers-w$writers" --subscribe-sid 40)
    awk -v s="$subscribers" -v line="$line" 'BEGIN {
      split(line, f, " "); for (i in f) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
      printf "%-12d %-8d %10.0f %12.2f %12.2f %12.2f\n", s, v["writers"], v["tx/s"], v["p50_us"] / 1000,
        v["pub_p50_us"] / 1000, v["pub_p99_us"] / 1000 }'
  done
done
