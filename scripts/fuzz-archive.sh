#!/usr/bin/env bash
# Fuzzes the archive reader (syslib/archive) with libFuzzer for a bounded
# time, starting from the committed seed corpus. Exits non-zero when the
# fuzzer finds a crash, a sanitizer report or a broken property; the input
# that shows it is left in the work directory.
#
#   scripts/fuzz-archive.sh [SECONDS]      fuzz for SECONDS (default 60)
#   scripts/fuzz-archive.sh --write-seeds  rewrite the seed corpus (after a
#                                          format version change)
#   scripts/fuzz-archive.sh --build        only build the fuzz target
# BUILD_DIR (default build-fuzz-archive) and WORK_DIR (default
# BUILD_DIR/work) may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-fuzz-archive}
work=${WORK_DIR:-$build/work}
seeds=syslib/archive/fuzz/corpus

CXX=clang++ cmake -S syslib/archive/fuzz -B "$build" -G Ninja >/dev/null
cmake --build "$build" >/dev/null

if [ "${1:-}" = "--build" ]; then
  exit 0
fi

if [ "${1:-}" = "--write-seeds" ]; then
  mkdir -p "$seeds"
  "$build/archive_seeds" "$seeds"
  echo "fuzz-archive: seeds written to $seeds"
  exit 0
fi

seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS | --write-seeds | --build]" >&2; exit 2 ;;
esac

# The fuzzer adds what it finds to the corpus it runs on: use a copy.
mkdir -p "$work/corpus" "$work/artifacts"
cp -- "$seeds"/* "$work/corpus/"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/archive_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
echo "fuzz-archive: no finding in $seconds s"
