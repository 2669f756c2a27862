#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds kemo into build/
# (or $KEMO_BUILD), and starts the kemo server as node 0 in its node sandbox
# in the background, through the cluster launcher. Shows node 0's log until
# the server has initialised (or failed to), then leaves it running: it waits
# for the cluster monitor's configure, which comes in a later issue.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly WAIT_SECONDS=60
readonly READY_LINE='KEMO server init success, wait for start work.'
readonly FAIL_LINE='KEMO server init fail.'
readonly RUNNING_LINE='KEMO server is runing, not need to start again.'

bash scripts/install-deps.sh

export KEMO_BUILD="${KEMO_BUILD:-$PWD/build}"
cmake -S . -B "$KEMO_BUILD" -G Ninja -DKEMO_TEST_HOOKS=ON >/dev/null
cmake --build "$KEMO_BUILD" -j"$(nproc)"

run=${KEMO_RUN:-$PWD/run/default}
log=$run/node0/log/syslog.log
pidfile=$run/node0/launcher.pid
out=$run/node0/launcher.out

if [ -f "$pidfile" ] && kill -0 "$(cat -- "$pidfile")" 2>/dev/null; then
  pid=$(cat -- "$pidfile")
  echo "== node 0 already runs in $run (launcher pid $pid)."
  echo "   Its log: tools/kemo-cluster --run $run logs 0"
  echo "   Stop it: kill $pid"
  exit 0
fi

mkdir -p -- "$run/node0/log"
# The log keeps earlier runs; show only what this run adds.
offset=0
if [ -f "$log" ]; then
  offset=$(stat -c %s -- "$log")
fi

echo "== node 0 (run directory $run): starting the kemo server"
setsid tools/kemo-cluster --run "$run" node 0 -- "$KEMO_BUILD/control/kemo" </dev/null >"$out" 2>&1 &
pid=$!
echo "$pid" >"$pidfile"

# Shows what the log gains until the server is ready, has failed or ended.
shown=$offset
outcome=timeout
deadline=$((SECONDS + WAIT_SECONDS))
while [ "$SECONDS" -lt "$deadline" ]; do
  # Whether the launcher lived before the log is read: it ends only after every
  # line of the server is in the log, so nothing is missed when it has ended.
  alive=yes
  kill -0 "$pid" 2>/dev/null || alive=no
  if [ -f "$log" ]; then
    size=$(stat -c %s -- "$log")
    if [ "$size" -gt "$shown" ]; then
      tail -c +"$((shown + 1))" -- "$log" | head -c "$((size - shown))"
      shown=$size
    fi
    news=$(tail -c +"$((offset + 1))" -- "$log" | head -c "$((shown - offset))")
    case $news in
      *"$READY_LINE"*) outcome=ready ;;
      *"$RUNNING_LINE"* | *"$FAIL_LINE"*) outcome=failed ;;
    esac
  fi
  [ "$outcome" = timeout ] || break
  if [ "$alive" = no ]; then
    outcome=ended
    break
  fi
  sleep 0.2
done

case $outcome in
  ready)
    echo "== The kemo server runs as node 0 in the background (launcher pid $pid)."
    echo "   It is initialised and waits for the cluster monitor's configure, which comes in a"
    echo "   later issue; until then it serves nothing."
    echo "   Its log: tools/kemo-cluster --run $run logs 0"
    echo "   Stop it: kill $pid"
    ;;
  *)
    echo "== The kemo server did not start ($outcome); launcher output ($out):"
    cat -- "$out"
    kill "$pid" 2>/dev/null || true
    rm -f -- "$pidfile"
    exit 1
    ;;
esac
