#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds the shipped kemo
# (no test seams) into build-prod/ (or $KEMO_BUILD), and starts a one-node cluster through the cluster
# launcher: the cluster monitor and the kemo server as node 0, both in the
# background. Returns once the monitor has configured the node (it serves),
# then shows the cluster's status and the server's log so far.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

export KEMO_BUILD="${KEMO_BUILD:-$PWD/build-prod}"
cmake -S . -B "$KEMO_BUILD" -G Ninja -DKEMO_TEST_HOOKS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$KEMO_BUILD" -j"$(nproc)"

run=${KEMO_RUN:-$PWD/run/default}
cluster=(tools/kemo-cluster --run "$run")

if "${cluster[@]}" status >/dev/null 2>&1; then
  echo "== A cluster already runs in $run:"
  "${cluster[@]}" status || true
  echo "   Stop it: tools/kemo-cluster --run $run down"
  exit 0
fi

echo "== Starting a one-node cluster in $run (cluster monitor and node 0)"
if ! "${cluster[@]}" up 1; then
  echo "== The cluster did not come up; its state and node 0's log:"
  "${cluster[@]}" status || true
  "${cluster[@]}" logs 0 | tail -n 40 || true
  echo "   Stop it: tools/kemo-cluster --run $run down"
  exit 1
fi

echo "== The cluster serves. Status:"
"${cluster[@]}" status
echo "== Node 0's log so far:"
"${cluster[@]}" logs 0 | tail -n 40
echo "== It keeps running in the background."
echo "   Status:    tools/kemo-cluster --run $run status"
echo "   Node log:  tools/kemo-cluster --run $run logs 0"
echo "   Stop it:   tools/kemo-cluster --run $run down"
