#!/usr/bin/env bash
# The live patches' CI step (called by scripts/test.sh): builds the modules against Debian's kernel
# headers, checks their module information and live-patch relocations, fuzzes the routines and the
# scaffold for a fixed time each, and boots Debian's kernel under qemu to load, use, disable and unload
# both patches. The harness's unit tests run with the other unit tests (CTest label unit).
#
#   livepatch/ci.sh [OUT]     (default: build-livepatch at the top of the tree)
# KLP_FUZZ_SECONDS (default 20) bounds each routine fuzzer; the scaffold's gets half.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build-livepatch}
fuzz_seconds=${KLP_FUZZ_SECONDS:-20}
start=$(date +%s)

echo "-- modules"
bash "$here/build-modules.sh" "$out"
out=$(cd "$out" && pwd)
kdir=$("$here/kernel-paths.sh" headers)
release=$("$here/kernel-paths.sh" release)

echo "-- module information and live-patch relocations"
failed=0
fail() {
  echo "livepatch ci: $*" >&2
  failed=1
}
headers_release=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$kdir/include/generated/utsrelease.h")
[ "$headers_release" = "$release" ] || fail "headers are for $headers_release, the image is $release"
image_module=$(dpkg -L "linux-image-$release" | grep -m1 '\.ko$' || true)
image_vermagic=$(modinfo -F vermagic "$image_module")
# module, its dependencies (sorted, comma-separated), its target object, its relocated symbols
check_module() {
  local ko=$1 depends=$2 object=$3 symbols=$4 got
  [ "$(modinfo -F livepatch "$ko")" = Y ] || fail "$ko: livepatch is not Y"
  [ "$(modinfo -F license "$ko")" = GPL ] || fail "$ko: licence is not GPL"
  [ "$(modinfo -F retpoline "$ko")" = Y ] || fail "$ko: retpoline is not Y"
  [ "$(modinfo -F vermagic "$ko")" = "$image_vermagic" ] || fail "$ko: vermagic differs from the kernel's"
  case "$(modinfo -F vermagic "$ko")" in "$headers_release "*) ;; *) fail "$ko: vermagic is not $headers_release" ;; esac
  got=$(modinfo -F depends "$ko" | tr ',' '\n' | sed '/^$/d' | sort | paste -sd, -)
  [ "$got" = "$depends" ] || fail "$ko: depends '$got', wanted '$depends'"
  got=$(readelf -sW "$ko" | awk '$7 == "[0xff20]" || $7 == "OS" { print $NF }' |
    sed -n "s/^\.klp\.sym\.$object\.\(.*\),0$/\1/p" | sort | paste -sd, -)
  [ "$got" = "$(tr ',' '\n' <<<"$symbols" | sort | paste -sd, -)" ] || fail "$ko: relocated symbols '$got'"
  [ "$(readelf -sW "$ko" | grep -c '\.klp\.sym\.')" -eq "$(tr ',' '\n' <<<"$symbols" | wc -l)" ] ||
    fail "$ko: live-patch symbols of another object"
  readelf -SW "$ko" | grep -q "\.klp\.rela\.$object\.\.text .* AIo " || fail "$ko: no .klp.rela.$object..text section"
}
# shellcheck disable=SC1090
source <(grep -E '^(SETINFO|READDIRPLUS)_KLP_SYMS' "$here/build-modules.sh")
check_module "$out/setinfo/klp_setinfo_patch.ko" nasfs,naslog,nasmem smb2 "$SETINFO_KLP_SYMS"
check_module "$out/readdirplus/klp_readdirplus_patch.ko" "" pyx "$READDIRPLUS_KLP_SYMS"
[ "$failed" -eq 0 ] || exit 1
echo "module information and relocations as expected"

echo "-- fuzzing (${fuzz_seconds} s per routine)"
fuzz="$out/fuzz"
CC=clang CXX=clang++ cmake -S "$here/fuzz" -B "$fuzz" -G Ninja >/dev/null
cmake --build "$fuzz" >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in setinfo_fuzz readdirplus_fuzz scaffold_fuzz; do
  seconds=$fuzz_seconds
  [ "$target" = scaffold_fuzz ] && seconds=$(((fuzz_seconds + 1) / 2))
  rm -rf "$fuzz/work-$target"
  mkdir -p "$fuzz/work-$target/corpus" "$fuzz/work-$target/artifacts"
  if ! "$fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$fuzz/work-$target/artifacts/" "$fuzz/work-$target/corpus" >"$fuzz/$target.log" 2>&1; then
    tail -n 60 "$fuzz/$target.log" >&2
    echo "livepatch ci: $target found a fault; input in $fuzz/work-$target/artifacts" >&2
    exit 1
  fi
  echo "$target: $(grep -o 'Done [0-9]* runs' "$fuzz/$target.log"), no finding"
done

echo "-- emulated boot"
bash "$here/boot-test.sh" "$out"
echo "livepatch ci: passed in $(($(date +%s) - start)) s"
