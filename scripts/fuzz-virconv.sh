#!/usr/bin/env bash
# Fuzzes the virtual DB manager's archive conversion (both directions, random
# registries and archives) with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time. Exits non-zero on a crash, a
# sanitizer report or a broken property; the input that shows it is left in
# the work directory.
#
#   scripts/fuzz-virconv.sh [SECONDS]      fuzz for SECONDS (default 60)
# BUILD_DIR (default build-fuzz-virconv) and WORK_DIR (default BUILD_DIR/work)
# may be set in the environment; KEMO_JOBS bounds the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-fuzz-virconv}
work=${WORK_DIR:-$build/work}
seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKEMO_TEST_HOOKS=ON -DKEMO_UNIT_ONLY=ON \
  -DKEMO_UNIT_TESTS=OFF -DKEMO_FUZZ=ON -DKEMO_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"${KEMO_JOBS:-3}" --target vir_conv_fuzz >/dev/null

mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/virtualdb/vir_conv_fuzz" -max_total_time="$seconds" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
echo "fuzz-virconv: no finding in $seconds s"
