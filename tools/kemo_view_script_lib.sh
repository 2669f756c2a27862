# Shared by the view scripts (sourced, not run): the per-node exit-status
# control and the table-name check. Platform stand-in.

# The per-node control file (the same as every platform script stand-in
# reads): "<dir>/<script name>" holding an exit status
# makes the script log its arguments and exit with it, doing nothing else.
KEMO_SCRIPT_STATUS_DIR=${KEMO_SCRIPT_STATUS_DIR:-/QIR/script/ctl}

kemo_script_begin() {
  local name=${0##*/} status
  # One field per argument, as the platform's scripts log them.
  if command -v logger >/dev/null 2>&1; then
    logger -t kemo-script -- "$name" "$(printf '[%s]' "$@")" 2>/dev/null || true
  fi
  if [ -f "$KEMO_SCRIPT_STATUS_DIR/$name" ]; then
    status=$(head -n 1 -- "$KEMO_SCRIPT_STATUS_DIR/$name")
    [[ $status =~ ^[0-9]+$ ]] || status=1
    [ "$status" -eq 0 ] || exit "$status"
  fi
}

# Splits the comma-separated table list $1 into the array TABLES; only plain
# identifiers ([A-Za-z0-9_], not starting with a digit) are taken: exit 2
# otherwise.
kemo_split_tables() {
  local list=$1 t
  TABLES=()
  IFS=, read -r -a TABLES <<<"$list"
  [ "${#TABLES[@]}" -gt 0 ] || exit 2
  for t in "${TABLES[@]}"; do
    [[ $t =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || exit 2
  done
}

SQLITE3=/usr/bin/sqlite3

# PATH as an operand the sqlite3 program cannot read as an option.
kemo_file_arg() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf './%s\n' "$1" ;;
  esac
}
