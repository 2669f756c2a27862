#!/usr/bin/env bash
# Builds the two live-patch modules and the stand-in modules they are tried against, out of tree with kbuild
# against Debian's linux-headers-amd64, then turns the patches' references to their targets' non-exported
# symbols into live-patch relocations (klpconv/klp-convert). Sources stay untouched: each module set is
# built in its own directory under OUT.
#
#   livepatch/build-modules.sh [OUT]     (default: build-livepatch at the top of the tree)
#
# OUT/standin/{nasfs,naslog,nasmem,smb2,pyx}.ko, OUT/setinfo/klp_setinfo_patch.ko,
# OUT/readdirplus/klp_readdirplus_patch.ko; kbuild's output goes to OUT/*.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "${1:-$here/../build-livepatch}" && cd "${1:-$here/../build-livepatch}" && pwd)
kdir=$("$here/kernel-paths.sh" headers)
jobs=${KLP_JOBS:-2}

# The non-exported symbols of each target that the replacement uses.
SETINFO_KLP_SYMS=set_info_func,smb2_get_valid_open_and_update_cred,smb2_check_valid_fh,smb2_error_code_get
SETINFO_KLP_SYMS+=,smb_print_name_convert,smb2_set_info_log_rl
READDIRPLUS_KLP_SYMS=getDataSafe,getMsg,mallocContextDataWithLoc,allocPyxMemory,freePyxMemory,allocCred
READDIRPLUS_KLP_SYMS+=,decodeCred,copySgl2BufferByEntryStart,getCredInfoFromBuffer,showCredInfoInner
READDIRPLUS_KLP_SYMS+=,allocSglChain,buffer2Sgl,freeRemoteReaddirPlusExRes,fillDirPlusExRemote,g_pyxFlowPrint
READDIRPLUS_KLP_SYMS+=,pyx_readdirplus_flow_sites
export SETINFO_KLP_SYMS READDIRPLUS_KLP_SYMS

# dir, Kbuild text, sources: a fresh kbuild directory of links to the sources.
setup() {
  local dir=$1 kbuild=$2
  shift 2
  rm -rf "${out:?}/$dir"
  mkdir -p "$out/$dir"
  printf '%s\n' "ccflags-y := -I$here/include -I$here" "$kbuild" >"$out/$dir/Kbuild"
  for src in "$@"; do
    ln -s "$here/$src" "$out/$dir/$(basename "$src")"
  done
}

kbuild() {
  local dir=$1
  shift
  if ! make -C "$kdir" M="$out/$dir" -j"$jobs" "$@" modules >"$out/$dir.log" 2>&1; then
    cat "$out/$dir.log" >&2
    echo "build-modules: kbuild of $dir failed" >&2
    exit 1
  fi
  if grep -E 'warning:|error:' "$out/$dir.log" | grep -v 'modpost: ".*" \[.*\.ko\] undefined!' >&2; then
    echo "build-modules: kbuild of $dir warned" >&2
    exit 1
  fi
}

gcc -Wall -Wextra -Werror -O2 -o "$out/klp-convert" "$here/klpconv/klp_convert.c" -lelf

setup standin "obj-m := nasfs.o naslog.o nasmem.o smb2.o pyx.o" \
  standin/nasfs.c standin/naslog.c standin/nasmem.c standin/smb2.c standin/pyx.c
kbuild standin

setup setinfo "obj-m := klp_setinfo_patch.o
klp_setinfo_patch-y := klp_setinfo_main.o klp_scaffold.o setinfo_patch.o" \
  klp_setinfo_main.c klp_scaffold.c setinfo_patch.c
# The stand-ins' exports resolve (and become the dependencies); the target's symbols are left to klp-convert.
kbuild setinfo KBUILD_EXTRA_SYMBOLS="$out/standin/Module.symvers" KBUILD_MODPOST_WARN=1

setup readdirplus "obj-m := klp_readdirplus_patch.o
klp_readdirplus_patch-y := klp_readdirplus_main.o klp_scaffold.o readdirplus_patch.o" \
  klp_readdirplus_main.c klp_scaffold.c readdirplus_patch.c
# No dependency is declared: the logging module's writer resolves at load from the loaded module.
kbuild readdirplus KBUILD_MODPOST_WARN=1

"$out/klp-convert" -o smb2 -s "$SETINFO_KLP_SYMS" -e "$kdir/Module.symvers" -e "$out/standin/Module.symvers" \
  "$out/setinfo/klp_setinfo_patch.ko"
"$out/klp-convert" -o pyx -s "$READDIRPLUS_KLP_SYMS" -e "$kdir/Module.symvers" -e "$out/standin/Module.symvers" \
  "$out/readdirplus/klp_readdirplus_patch.ko"
echo "build-modules: modules in $out"
