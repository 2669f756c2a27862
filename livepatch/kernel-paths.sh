#!/usr/bin/env bash
# Prints a path of the Debian kernel the live patches are built for, found through the packages
# linux-headers-amd64 and linux-image-amd64 (never the running kernel):
#   kernel-paths.sh headers   the kbuild tree (/usr/src/linux-headers-RELEASE)
#   kernel-paths.sh image     the kernel image (/boot/vmlinuz-RELEASE)
#   kernel-paths.sh release   RELEASE
set -euo pipefail

# The versioned package a meta package depends on ("linux-headers-6.1.0-58-amd64 (= ...)").
versioned() {
  dpkg-query -W -f='${Depends}' "$1" | tr ',' '\n' | sed -n 's/^ *\([^ ]*\).*/\1/p' | first "^$2"
}

# The first line matching a pattern; reads all its input (no early close under pipefail).
first() {
  awk -v re="$1" '!found && $0 ~ re { print; found = 1 } END { exit !found }'
}

case "${1:-}" in
  headers)
    pkg=$(versioned linux-headers-amd64 linux-headers-)
    dpkg-query -L "$pkg" | first '^/usr/src/linux-headers-[^/]*$'
    ;;
  image)
    pkg=$(versioned linux-image-amd64 linux-image-)
    dpkg-query -L "$pkg" | first '^/boot/vmlinuz-[^/]*$'
    ;;
  release)
    pkg=$(versioned linux-image-amd64 linux-image-)
    dpkg-query -L "$pkg" | first '^/boot/vmlinuz-[^/]*$' | sed 's|^/boot/vmlinuz-||'
    ;;
  *)
    echo "usage: $0 headers|image|release" >&2
    exit 2
    ;;
esac
