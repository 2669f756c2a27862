#!/usr/bin/env bash
# Boots Debian's kernel image (linux-image-amd64, the release the modules were built for) under
# qemu-system-x86_64 without KVM, with a small busybox initramfs holding the modules of OUT (see
# build-modules.sh), and checks the console: the stand-in targets load, each patch loads and enables, the
# triggered routine logs and answers as the replacement does, and disabling and unloading bring the old
# routine back. Bounded by KLP_BOOT_TIMEOUT seconds (default 240).
#
#   livepatch/boot-test.sh [OUT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "${1:-$here/../build-livepatch}" && pwd)
image=$("$here/kernel-paths.sh" image)
root="$out/initramfs"

rm -rf "$root"
mkdir -p "$root"/{bin,m,proc,sys,dev}
cp /bin/busybox "$root/bin/busybox"
cp "$here/boot-init.sh" "$root/init"
chmod +x "$root/init"
cp "$out"/standin/{nasfs,naslog,nasmem,smb2,pyx}.ko "$out/setinfo/klp_setinfo_patch.ko" \
  "$out/readdirplus/klp_readdirplus_patch.ko" "$root/m/"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$out/initramfs.cpio"

log="$out/boot.log"
set +e
timeout "${KLP_BOOT_TIMEOUT:-240}" qemu-system-x86_64 -machine q35 -accel tcg -m 512 -smp 1 \
  -kernel "$image" -initrd "$out/initramfs.cpio" -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
  -display none -serial "file:$log" -monitor none -no-reboot </dev/null
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  tail -n 40 "$log" >&2
  echo "boot-test: qemu ended with $rc (124: time-out)" >&2
  exit 1
fi

failed=0
expect() {
  if ! grep -qF -- "$1" "$log"; then
    echo "boot-test: missing: $1" >&2
    failed=1
  fi
}
refuse() {
  if grep -qF -- "$1" "$log"; then
    echo "boot-test: unexpected: $1" >&2
    failed=1
  fi
}
for m in nasfs naslog nasmem smb2 pyx; do expect "KLP-STEP: loaded $m"; done
# SET_INFO: old routine, then the replacement's answers and log lines, then the old routine again.
expect "KLP-STEP: loaded klp_setinfo_patch"
expect "KLP-STEP: klp_setinfo_patch enabled=1 transition=0"
expect "set_info case file returned 1 status 0xc00000bb"
expect "set_info case file returned 0 status 0x0"
expect "set_info case fs returned 7 status 0x0"
expect "set_info case security returned 1 status 0xc0000105"
expect "set_info case quota returned 0 status 0x0"
expect "set_info case zero-length returned 1 status 0xc000000d"
expect "set_info case info-type-5 returned 1 status 0xc000000d"
expect "[NAS_PROTO][DEBUG] smb2_set_info_process:"
expect "set info result: 7"
expect "Io:42, cmd:11, tenant_id:1, Size 65536,len 0."
expect "Io:42, cid:1, neg:0, flags:0, rip:10.0.0.2, lip:10.0.0.1."
expect "path:dir/file.txt."
expect "Io:42, cmd:11, tenant_id:1, Result 5,err -1073741811,ret NAS_ERROR."
expect "KLP-STEP: unloaded klp_setinfo_patch"
expect "set_info case quota returned 1 status 0xc00000bb"
# READDIRPLUS-ex.
expect "KLP-STEP: loaded klp_readdirplus_patch"
expect "KLP-STEP: klp_readdirplus_patch enabled=1 transition=0"
expect "readdirplus case plain returned -2147438964 fill 0 pages 0 free 0 cred -1"
expect "readdirplus case plain returned 0 fill 1 pages 2 free 4065 cred -1"
expect "readdirplus case pool-inline-cred returned 0 fill 1 pages 1 free 4064 cred 100"
expect "readdirplus case copied-cred returned 0 fill 1 pages 2 free 8160 cred 100"
expect "cred len 8 uid 100 gid 200"
expect "readdirplus case reply-too-small returned -2147438964"
expect "Invalid reply size(-2147438964)."
expect "KLP-STEP: unloaded klp_readdirplus_patch"
refuse "still registered"
refuse "Unknown symbol"
refuse "no symbol version"
[ "$(grep -c 'readdirplus case plain returned -2147438964' "$log")" -eq 2 ] ||
  { echo "boot-test: the old unpacking did not come back after unload" >&2; failed=1; }
if [ "$failed" -ne 0 ]; then
  echo "boot-test: see $log" >&2
  exit 1
fi
echo "boot-test: both live patches loaded, enabled, answered, disabled and unloaded under $(basename "$image")"
