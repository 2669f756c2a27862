#!/usr/bin/env bash
# Fuzzes the server's request entry with libFuzzer for a bounded time: bus
# messages with random header fields and payloads, as raw frames from any
# sender, into the request side of a server in the fuzzer's own process
# (control/fuzz/), under AddressSanitizer and UndefinedBehaviorSanitizer,
# starting from the committed seed corpus (a valid request for every opcode).
# Exits non-zero on a crash, a sanitizer report, a leak or a message not
# answered or freed exactly once; the input that shows it is left in the
# work directory.
#
#   scripts/fuzz-request.sh [SECONDS]      fuzz for SECONDS (default 60)
#   scripts/fuzz-request.sh --write-seeds  rewrite the seed corpus (after a
#                                          change of a request's payload)
#   scripts/fuzz-request.sh --build        only build the fuzz target
# BUILD_DIR (default build-fuzz-request) and WORK_DIR (default BUILD_DIR/work)
# may be set in the environment; KEMO_JOBS bounds the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-fuzz-request}
work=${WORK_DIR:-$build/work}
seeds=control/fuzz/corpus

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKEMO_TEST_HOOKS=ON -DKEMO_UNIT_ONLY=ON \
  -DKEMO_UNIT_TESTS=OFF -DKEMO_FUZZ=ON -DKEMO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"${KEMO_JOBS:-3}" --target request_fuzz request_seeds >/dev/null

if [ "${1:-}" = "--build" ]; then
  exit 0
fi

if [ "${1:-}" = "--write-seeds" ]; then
  mkdir -p "$seeds"
  "$build/control/request_seeds" "$seeds"
  echo "fuzz-request: seeds written to $seeds"
  exit 0
fi

seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS | --write-seeds | --build]" >&2; exit 2 ;;
esac

# The fuzzer adds what it finds to the corpus it runs on: use a copy. The
# server's files (bus, databases) go to a private directory below tmp.
rm -rf "$work/tmp"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
cp -- "$seeds"/* "$work/corpus/"

TMPDIR=$(cd "$work/tmp" && pwd)  # BUILD_DIR and WORK_DIR may be relative or absolute
export TMPDIR
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/control/request_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=300 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
echo "fuzz-request: no finding in $seconds s"
