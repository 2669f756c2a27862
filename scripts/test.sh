#!/usr/bin/env bash
# Installs what is missing, builds kemo and runs the whole test suite: the
# unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# archive and request-entry fuzzing, the bus tests under ThreadSanitizer, the kernel live
# patches' step (livepatch/ci.sh), and the multi-process tests and the Paxos
# simulation of the normal build. Each test program is compiled once. Run as root (the system tests
# start node sandboxes in their own namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Two more jobs than processors (ninja's own default): the processors stay
# busy while some compilers wait on the disk and some tests on their peers.
jobs=$(($(nproc) + 2))
export KEMO_JOBS=$jobs
# build/ keeps line tables only (-g1, as the sanitizer builds): a failing
# test's backtrace still names every line, and its objects compile about a
# quarter faster than with full debug information.
cmake -S . -B build -G Ninja -DKEMO_TEST_HOOKS=ON -DKEMO_UNIT_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"

# The shipped configuration (what scripts/run.sh starts): no test seams, no
# test programs.
cmake -S . -B build-prod -G Ninja -DKEMO_TEST_HOOKS=OFF -DCMAKE_BUILD_TYPE=Release -DKEMO_UNITY_LIBS=ON >/dev/null
cmake --build build-prod -j"$jobs"

cmake -S . -B build-asan -G Ninja -DKEMO_TEST_HOOKS=ON -DKEMO_UNIT_ONLY=ON \
  -DKEMO_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"

echo "== unit tests, AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

# Both fuzz targets are built first; the two fuzzers, one process each, then
# run side by side for their 60 s, each on a processor of its own where there
# are two.
echo "== archive reader and request entry fuzzing (60 s each over the seed corpus)"
bash scripts/fuzz-archive.sh --build
bash scripts/fuzz-request.sh --build
fuzz_logs=$(mktemp -d)
fuzz_status=0
if [ "$(nproc)" -ge 2 ]; then
  bash scripts/fuzz-archive.sh 60 >"$fuzz_logs/archive" 2>&1 &
  archive_pid=$!
  bash scripts/fuzz-request.sh 60 >"$fuzz_logs/request" 2>&1 || fuzz_status=1
  wait "$archive_pid" || fuzz_status=1
else
  bash scripts/fuzz-archive.sh 60 >"$fuzz_logs/archive" 2>&1 || fuzz_status=1
  bash scripts/fuzz-request.sh 60 >"$fuzz_logs/request" 2>&1 || fuzz_status=1
fi
echo "-- archive reader"
cat "$fuzz_logs/archive"
echo "-- request entry"
cat "$fuzz_logs/request"
rm -rf "$fuzz_logs"
[ "$fuzz_status" -eq 0 ]

echo "== message bus between node sandboxes, ThreadSanitizer"
bash scripts/tsan-bus.sh

echo "== kernel live patches: modules, module information, fuzzing, emulated boot"
bash livepatch/ci.sh

echo "== multi-process tests and the Paxos simulation"
ctest --test-dir build --output-on-failure -j"$jobs"
