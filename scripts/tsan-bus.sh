#!/usr/bin/env bash
# Runs the multi-process message-bus tests and the Paxos library's threaded
# tests under ThreadSanitizer: builds the bus library, its echo peer, the
# client library and kemo-client, the log receiver, the sandbox builder, the
# two bus system tests and the Paxos unit tests with
# -fsanitize=thread (only those targets of the configured tree, so nothing
# that links tcmalloc), then runs the tests. Every process of a test, inside
# the node sandboxes too, stops at its first race with exit status 66; any
# ThreadSanitizer report in the output fails the run. Run as root (the tests
# start node sandboxes).
#
#   scripts/tsan-bus.sh [BUILD_DIR]      BUILD_DIR defaults to build-tsan
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-tsan}
targets=(rpm_peer kemo-client kemo-logd kemo-nodefs rpm_bus_system_test kemo_client_system_test kemo_paxos_test)
tests=(tests/rpm_bus_system_test tools/client/kemo_client_system_test syslib/paxos/kemo_paxos_test)

cmake -S . -B "$build" -G Ninja -DKEMO_TEST_HOOKS=ON -DKEMO_UNIT_ONLY=OFF \
  -DKEMO_SANITIZE=thread >/dev/null
cmake --build "$build" -j"${KEMO_JOBS:-$(nproc)}" --target "${targets[@]}"

# The launcher passes the environment on to the node's program.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
log=$build/tsan-bus.log
: >"$log"
status=0
for test in "${tests[@]}"; do
  echo "== $test, ThreadSanitizer"
  if ! "$build/$test" 2>&1 | tee -a "$log"; then
    status=1
  fi
done
if grep -q "ThreadSanitizer" "$log"; then
  echo "tsan-bus: ThreadSanitizer reported a problem (see $log)" >&2
  status=1
fi
exit "$status"
