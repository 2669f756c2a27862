#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds the shipped kemo
# (no test seams) into build-prod/ (or $KEMO_BUILD), and starts a three-node
# cluster through the cluster launcher: the cluster monitor and the kemo
# servers of nodes 0-2, in the background. Once every node serves it creates
# a database on the master, subscribes a listener on node 2 to its table,
# writes and reads rows on the master and shows what the listener heard,
# then prints the next commands to try.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export KEMO_BUILD="${KEMO_BUILD:-$PWD/build-prod}"
cmake -S . -B "$KEMO_BUILD" -G Ninja -DKEMO_TEST_HOOKS=OFF -DCMAKE_BUILD_TYPE=Release -DKEMO_UNITY_LIBS=ON >/dev/null
cmake --build "$KEMO_BUILD" -j"$(nproc)"

run=${KEMO_RUN:-$PWD/run/default}
cluster=(tools/kemo-cluster --run "$run")

if "${cluster[@]}" status >/dev/null 2>&1; then
  echo "== A cluster already runs in $run:"
  "${cluster[@]}" status || true
  echo "   Stop it: tools/kemo-cluster --run $run down"
  exit 0
fi

echo "== Starting a three-node cluster in $run (cluster monitor, nodes 0-2)"
if ! "${cluster[@]}" up 3; then
  echo "== The cluster did not come up; its state and node 0's log:"
  "${cluster[@]}" status || true
  "${cluster[@]}" logs 0 | tail -n 40 || true
  echo "   Stop it: tools/kemo-cluster --run $run down"
  exit 1
fi
"${cluster[@]}" status

# kemo-client beside node N: client N ARGS...
client() {
  local node=$1
  shift
  "${cluster[@]}" exec "$node" -- "$KEMO_BUILD/tools/kemo-client" "$@"
}

# The monitor hands the service's schema version to the cluster, as on a
# real cluster; databases can be created from then on.
"${cluster[@]}" ctl set schema_version 20170937 >/dev/null
"${cluster[@]}" ctl op 0 configure >/dev/null
echo "== Creating database demo (catalogue type test_p2, table test_p2_kv) on the master, node 0"
created=""
for _ in $(seq 60); do
  created=$(client 0 create-db demo test_p2 2>&1 || true)
  case $created in *result=0*) break ;; esac
  sleep 1
done
echo "   $created"
opened=$(client 0 open-db demo)
echo "   $opened"
db=${opened#opened id=}
case $db in '' | *[!0-9-]*)
  echo "== The database did not open; node 0's log:"
  "${cluster[@]}" logs 0 | tail -n 40
  exit 1
  ;;
esac

echo "== A subscriber on node 2 (sid 12) listens to table test_p2_kv"
listen_out=$run/demo-listener.out
"${cluster[@]}" exec 2 -- "$KEMO_BUILD/tools/kemo-client" --sid 12 listen >"$listen_out" 2>&1 &
listener=$!
for _ in $(seq 100); do
  grep -q '^listening' "$listen_out" 2>/dev/null && break
  sleep 0.1
done
echo "   $(client 2 --node 0 --sid 12 subscribe "$db" test_p2_kv)"

echo "== Writes on the master: two inserts and an update, each replicated to every node"
echo "   $(client 0 set "$db" table=test_p2_kv key=a insert:v:i64=1)"
echo "   $(client 0 set "$db" table=test_p2_kv key=b insert:v:i64=2)"
echo "   $(client 0 set "$db" table=test_p2_kv key=a update:v:i64=10)"
echo "== Read back on the master"
client 0 scan "$db" test_p2_kv col=k col=v | sed 's/^/   /'
echo "== What the subscriber on node 2 heard"
for _ in $(seq 100); do
  [ "$(grep -c '^publication' "$listen_out" 2>/dev/null)" -ge 3 ] && break
  sleep 0.1
done
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
grep -E '^(insert|update|delete|publication) ' "$listen_out" | sed 's/^/   /' ||
  echo "   (nothing: see $listen_out)"

B=$KEMO_BUILD
echo "== It keeps running in the background. Next, for example:"
echo "   K=\"tools/kemo-cluster --run $run\"; B=$B"
echo "   \$K status                                        # the monitor's view and every node"
echo "   \$K exec 0 -- \$B/tools/kemo-client scan $db test_p2_kv col=k col=v   # the rows"
echo "   \$K exec 0 -- \$B/tools/kemo-client set $db table=test_p2_kv key=c insert:v:i64=3"
echo "   \$K exec 2 -- \$B/tools/kemo-client --sid 12 listen  # then subscribe from another shell:"
echo "   \$K exec 2 -- \$B/tools/kemo-client --node 0 --sid 12 subscribe $db test_p2_kv"
echo "   \$K kill 0; \$K status                             # a new master takes over"
echo "   \$K logs 0                                        # node 0's log"
echo "   \$K down                                          # stop it"
