#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds kemo into build/,
# and runs node 0 through the cluster launcher. The server itself does not
# start yet, so node 0 runs the log probe: it logs a few lines through the
# logging core, and what reached node 0's log is printed. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DKEMO_TEST_HOOKS=ON >/dev/null
cmake --build build -j"$(nproc)"

export KEMO_BUILD="$PWD/build"
run=${KEMO_RUN:-$PWD/run/default}
log=$run/node0/log/syslog.log
# The log keeps earlier runs; show only what this run adds.
offset=0
if [ -f "$log" ]; then
  offset=$(stat -c %s -- "$log")
fi

echo "== node 0 (run directory $run): log probe"
tools/kemo-cluster --run "$run" node 0 -- "$KEMO_BUILD/tests/log_probe" "node 0 is up"

echo "== node 0's log, this run ($log)"
tail -c +"$((offset + 1))" -- "$log"
echo "== The kemo server itself is not there yet; node 0 ran the log probe in its sandbox."
echo "   All of node 0's log: tools/kemo-cluster --run $run logs 0"
