#!/usr/bin/env bash
# Session and failover benchmarks on a three-node cluster, as clients see them:
# 1. the round trip of session keeps with 100 clients (kemo-session-bench on
#    node 2, sids 60-159) keeping every second against the master;
# 2. the catch-up after a failover of a subscriber 900 versions behind: a
#    listener on node 2 (sid 45) subscribed to a table, unsubscribed, 900
#    writes go by, the master is killed (SIGKILL); once the new master serves,
#    the listener resubscribes there with the version it held, and the time
#    from that request to the arrival of the 900th version gives versions per
#    second.
# Needs a build (build/ or $KEMO_BUILD) and root.
# Usage: scripts/bench-session.sh [KEEP SECONDS, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/cluster.sh

seconds=${1:-20}
behind=900
build=${KEMO_BUILD:-$PWD/build}
export KEMO_BUILD=$build
cmake --build "$build" --target kemo kemo-client kemo-write-bench kemo-session-bench kemo-logd \
  kemo-clustermon kemo-nodefs >/dev/null
client=$build/tools/kemo-client

run=$(mktemp -d "${TMPDIR:-/tmp}/kemo-bench-session-XXXXXX")
listener=""
cleanup() {
  [ -z "$listener" ] || { kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; }
  tools/kemo-cluster --run "$run" down >/dev/null 2>&1 || true
  rm -rf -- "$run"
}
trap cleanup EXIT
k() { tools/kemo-cluster --run "$run" "$@"; }
now() { date +%s.%N; }
# The node ctl status names master once the cluster serves; empty until then.
master() { k ctl status | sed -n 's/^cluster .*serving=1.*$/&/p' | sed -n 's/.* master=\([0-9]*\).*/\1/p'; }

k up 3 >/dev/null
k ctl set schema_version 20170937 >/dev/null
k ctl op 0 configure >/dev/null
db=$(kemo_open_new_db 0 sbench test_p2) || exit 1

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
line=$(k exec 2 -- "$build/tools/kemo-session-bench" --node 0 --clients 100 --seconds "$seconds")
echo "keep round trip, 100 clients keeping every second: $line"

out=$run/listen.out
k exec 2 -- "$client" --sid 45 listen >"$out" 2>&1 &
listener=$!
for _ in $(seq 100); do grep -q '^listening' "$out" && break; sleep 0.1; done
sub=$(k exec 2 -- "$client" --node 0 --sid 45 subscribe "$db" test_p2_kv)
held=$(sed -n 's/.* version=\([0-9]*\).*/\1/p' <<<"$sub")
[ -n "$held" ] || { echo "bench-session: subscribe: $sub" >&2; exit 1; }
k exec 2 -- "$client" --node 0 --sid 45 unsubscribe "$db" test_p2_kv >/dev/null
k exec 0 -- "$build/tools/kemo-write-bench" --node 0 --db "$db" --count "$behind" --prefix fo >/dev/null
k kill 0 >/dev/null
new=""
for _ in $(seq 600); do new=$(master); [ -n "$new" ] && [ "$new" != 0 ] && break; sleep 0.1; done
[ -n "$new" ] && [ "$new" != 0 ] || { echo "bench-session: no new master" >&2; exit 1; }
last=$((held + behind))
start=$(now)
answer=""
for _ in $(seq 100); do
  answer=$(k exec 2 -- "$client" --node "$new" --sid 45 resubscribe "$db:test_p2_kv:$held:$held" 2>&1 || true)
  [[ $answer == *"result=0"* ]] && break
  sleep 0.1
done
[[ $answer == *"result=0"* ]] || { echo "bench-session: resubscribe: $answer" >&2; exit 1; }
for _ in $(seq 6000); do grep -q "version=$last\$" "$out" && break; sleep 0.01; done
grep -q "version=$last\$" "$out" || { echo "bench-session: version $last never arrived" >&2; exit 1; }
end=$(now)
heard=$(grep -c '^publication ' "$out" || true)
awk -v s="$start" -v e="$end" -v n="$behind" -v h="$heard" -v m="$new" 'BEGIN {
  printf "catch-up after failover to node %d: %d versions in %.2f s, %.0f versions/s (%d publications heard)\n",
    m, n, e - s, n / (e - s), h }'
