#!/bin/bash
# Stand-in of the platform's RAID and NVRAM partition scripts. kemo-cluster
# installs this file under every script name (kemo_check_device.sh,
# kemo_mdadm_admin.sh, kemo_mdadm_mount.sh, kemo_nvram_mount.sh, ...) into
# the node's /QIR/script; the name it runs under says what it does. Every run
# logs its arguments, one line each, to the node's log (tag: the name), then
# ends with the status a control file ctl/NAME beside it gives (first line, a
# number), else does its work:
# - kemo_check_device*.sh M E G L N LIST: writes LIST, one logical device id
#   per line, from the ld_name_N keys of the node's platform configuration;
# - kemo_mdadm_mount.sh DEV DIR MOUNT NODELAY FORCE|SAFE, DEV DIR UMOUNT and
#   kemo_nvram_mount.sh DEV DIR MOUNT FORCE|SAFE, DEV DIR UNMOUNT SAFE: bind
#   the node's /QIR/devices/NAME (NAME = DEV without /dev/) over DIR, or undo
#   it; mounting a mounted DIR and unmounting one not mounted succeed;
# - every other name (kemo_alarm.sh "backup" "1"|"2" among them): nothing
#   more (status 0).
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
SCRIPT_DIR=${0%/*}
SCRIPT_NAME=${0##*/}
PLATFORM_CONF=/QIR/conf/kemo_platform.conf
DEVICE_ROOT=/QIR/devices

refuse() {
  logger -t "$SCRIPT_NAME" -- "refused: $*" 2>/dev/null || :
  exit 1
}

# The status ctl/NAME forces, or nothing.
forced_status() {
  local ctl=$SCRIPT_DIR/ctl/$SCRIPT_NAME first=""
  [ -f "$ctl" ] || return 0
  { read -r first || :; } <"$ctl"
  [[ $first =~ ^[0-9]{1,3}$ ]] && printf '%s\n' "$first"
  return 0
}

check_device() {
  [ $# -eq 6 ] || refuse "expected M E G L N LIST"
  local list=$6 line ids=()
  [[ $list == /QIR/* && /$list/ != */../* ]] || refuse "bad list path $list"
  if [ -f "$PLATFORM_CONF" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      [[ $line =~ ^[[:space:]]*ld_name_([0-9]+)[[:space:]]*= ]] && ids+=("${BASH_REMATCH[1]}")
    done <"$PLATFORM_CONF"
  fi
  mkdir -p -- "${list%/*}" || exit 1
  { [ ${#ids[@]} -eq 0 ] || printf '%s\n' "${ids[@]}"; } >"$list.new" || exit 1
  mv -f -- "$list.new" "$list"
}

# mount_partition DEV DIR MOUNT|UMOUNT|UNMOUNT
mount_partition() {
  local dev=$1 dir=$2 mode=$3 name source
  name=${dev#/dev/}
  [[ $dev == /dev/* && $name =~ ^[A-Za-z0-9_][A-Za-z0-9_-]{0,30}$ ]] || refuse "bad device $dev"
  [[ $dir == /QIR/* && /$dir/ != */../* ]] || refuse "bad mount point $dir"
  source=$DEVICE_ROOT/$name
  case $mode in
    MOUNT)
      mkdir -p -- "$source" "$dir" || exit 1
      mountpoint -q -- "$dir" && exit 0
      mount --bind -- "$source" "$dir" || exit 1
      ;;
    UMOUNT | UNMOUNT)
      mountpoint -q -- "$dir" || exit 0
      # Lazy: files the server still holds open keep their partition.
      umount -l -- "$dir" || exit 1
      ;;
    *) refuse "bad mode $mode" ;;
  esac
}

[ $# -eq 0 ] || printf '%s\n' "$@" | logger -t "$SCRIPT_NAME" 2>/dev/null || :
status=$(forced_status)
[ -z "$status" ] || exit "$status"
case $SCRIPT_NAME in
  kemo_check_device.sh | kemo_check_device_share.sh) check_device "$@" ;;
  kemo_mdadm_mount.sh | kemo_nvram_mount.sh)
    [ $# -ge 3 ] || refuse "expected DEV DIR MODE"
    mount_partition "$1" "$2" "$3"
    ;;
esac
exit 0
