#!/usr/bin/env bash
# Installs every Debian package that building, running and testing kemo needs.
# Idempotent: packages already present are left alone; the package index is
# refreshed once, and only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest
  libsqlite3-dev sqlite3
  libsodium-dev
  liblz4-dev
  libgoogle-perftools-dev
  iproute2 util-linux procps psmisc
  nftables
  clang libclang-rt-14-dev
  # kernel live patches: kbuild against Debian's 6.1 headers, the relocation tool, the emulated boot
  linux-headers-amd64 linux-image-amd64 libelf-dev qemu-system-x86 busybox-static cpio kmod
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
