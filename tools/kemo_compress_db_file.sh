#!/bin/bash
# Platform stand-in: kemo_compress_db_file.sh STAGING_DIR PACKAGE_FILE
# Packs the regular files at the top of STAGING_DIR into the gzip tar
# PACKAGE_FILE, members named without a directory part (the export package).
# Logs its arguments and takes its exit status from the control file
# ctl/kemo_compress_db_file.sh like the other script stand-ins.
set -euo pipefail
PATH=/usr/sbin:/usr/bin:/sbin:/bin
. "${BASH_SOURCE[0]%/*}/kemo_view_script_lib.sh"
kemo_script_begin "$@"
[ $# -eq 2 ] || exit 2
dir=$1 package=$2
[[ $dir == /* && $package == /* && /$dir/ != */../* && /$package/ != */../* ]] || exit 2
[ -d "$dir" ] && [ ! -L "$dir" ] || exit 3
[ -d "${package%/*}" ] || exit 3
members=()
shopt -s nullglob dotglob
for path in "$dir"/*; do
  [ -f "$path" ] && [ ! -L "$path" ] || continue
  members+=("${path##*/}")
done
[ ${#members[@]} -gt 0 ] || exit 3
/bin/tar -czf "$package" -C "$dir" --no-recursion -- "${members[@]}"
