# Node file-copy stand-in, sourced by os_put_file.sh and os_get_file.sh (in
# the node's /QIR/script, installed by kemo-cluster). When the node's platform
# configuration says bus_transport = tcp, the copy goes over the bus's
# authenticated transport to the node that owns ADDRESS: kemo-filecopy (beside
# the scripts, else on PATH) makes it, with the same arguments and statuses
# (tools/filecopy/README.md). Otherwise both nodes are node
# trees of one run directory, named by node_copy.conf beside the scripts
# (run_dir=PATH, the host's path). A peer is named by one of its addresses,
# 192.168.10.(N+1) or 192.168.20.(N+1); its paths below /QIR, /tmp and
# /startup_disk are those of its tree; any other path, or one with a ".."
# component, is refused. Each run logs its arguments, one per field, to the
# node's log. A control file ctl/NAME beside the script (lines "STATUS" or
# "ADDRESS STATUS") makes a run with that address end with STATUS instead,
# so that tests can make any run fail.

node_copy_fail() {
  logger -t "$NODE_COPY_NAME" -- "refused: $*" 2>/dev/null || :
  exit 1
}

# The status the control file gives address $1, or nothing.
node_copy_forced() {
  local ctl=$NODE_COPY_DIR/ctl/$NODE_COPY_NAME first second
  [ -f "$ctl" ] || return 0
  while read -r first second || [ -n "$first" ]; do
    if [ -z "$second" ] && [[ $first =~ ^[0-9]+$ ]]; then
      printf '%s\n' "$first"
      return 0
    fi
    if [ "$first" = "$1" ] && [[ $second =~ ^[0-9]+$ ]]; then
      printf '%s\n' "$second"
      return 0
    fi
  done <"$ctl"
}

# The peer's tree in the run directory, for address $1.
node_copy_peer_dir() {
  local run="" line node
  [[ $1 =~ ^192\.168\.(10|20)\.([1-8])$ ]] || node_copy_fail "bad address $1"
  node=$((BASH_REMATCH[2] - 1))
  while read -r line || [ -n "$line" ]; do
    case $line in run_dir=/*) run=${line#run_dir=} ;; esac
  done <"$NODE_COPY_DIR/node_copy.conf"
  [ -n "$run" ] || node_copy_fail "no run directory"
  # A run directory under a path the node has its own of (/tmp) is reached
  # through the root of a process of the host's mount namespace (the cluster
  # monitor, a launcher).
  if [ ! -d "$run/node$node" ]; then
    local entry
    for entry in /proc/[0-9]*; do
      if [ -d "$entry/root$run/node$node" ]; then
        run=$entry/root$run
        break
      fi
    done
  fi
  [ -d "$run/node$node" ] || node_copy_fail "no tree of node $node"
  printf '%s/node%s\n' "$run" "$node"
}

# The root of the peer's running program (tree $1) as this node sees it:
# through it the peer's own mounts (a partition bound over /QIR/kemo/store)
# are seen as the peer sees them. Nothing when no program of it runs (the
# pid file's start time must match, so a recycled pid is not taken).
node_copy_peer_root() {
  local pid="" started="" stat
  [ -f "$1/program.pid" ] || return 0
  read -r pid started <"$1/program.pid" || :
  [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/stat ]] || return 0
  stat=$(</proc/$pid/stat) || return 0
  stat=${stat##*) }
  set -- $stat
  [ "${20:-}" = "$started" ] && [ -d "/proc/$pid/root/QIR" ] && printf '/proc/%s/root\n' "$pid"
  return 0
}
# Path $2 of the peer whose tree is $1, as this node sees it.
node_copy_peer_path() {
  local tree=$1 path=$2 root
  [[ $path == /* && /$path/ != */../* ]] || node_copy_fail "bad path $path"
  root=$(node_copy_peer_root "$tree")
  case $path in
    /QIR/* | /QIR | /tmp/* | /tmp | /startup_disk/* | /startup_disk)
      if [ -n "$root" ]; then
        printf '%s%s\n' "$root" "$path"
        return 0
      fi
      ;;
  esac
  case $path in
    /QIR/* | /QIR) printf '%s/QIR%s\n' "$tree" "${path#/QIR}" ;;
    /tmp/* | /tmp) printf '%s/tmp%s\n' "$tree" "${path#/tmp}" ;;
    /startup_disk/* | /startup_disk) printf '%s/startup_disk%s\n' "$tree" "${path#/startup_disk}" ;;
    *) node_copy_fail "path outside the node's tree $path" ;;
  esac
}

# True when the node's platform configuration chooses the TCP transport.
node_copy_over_tcp() {
  local conf=${KEMO_PLATFORM_CONF:-/QIR/conf/kemo_platform.conf} line
  [ -f "$conf" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line =~ ^[[:space:]]*bus_transport[[:space:]]*=[[:space:]]*tcp[[:space:]]*$'\r'?$ ]] && return 0
  done <"$conf"
  return 1
}

# node_copy put|get ADDRESS FROM TO TIMEOUT
node_copy() {
  local kind=$1 address=$2 from=$3 to=$4 seconds=$5 forced tree
  local arg
  for arg in "$address" "$from" "$to" "$seconds"; do
    logger -t "$NODE_COPY_NAME" -- "$arg" 2>/dev/null || :
  done
  forced=$(node_copy_forced "$address")
  [ -z "$forced" ] || exit "$forced"
  [[ $seconds =~ ^[1-9][0-9]{0,5}$ ]] || node_copy_fail "bad time-out $seconds"
  [[ $from == /* && $to == /* ]] || node_copy_fail "relative path"
  if node_copy_over_tcp; then
    local program=$NODE_COPY_DIR/kemo-filecopy
    [ -x "$program" ] || program=$(command -v kemo-filecopy) || node_copy_fail "no kemo-filecopy"
    exec "$program" "$kind" "$address" "$from" "$to" "$seconds"
  fi
  tree=$(node_copy_peer_dir "$address") || exit 1
  if [ "$kind" = put ]; then
    to=$(node_copy_peer_path "$tree" "$to") || exit 1
  else
    from=$(node_copy_peer_path "$tree" "$from") || exit 1
  fi
  [ -f "$from" ] || node_copy_fail "no file $from"
  [ -d "$to" ] || node_copy_fail "no directory $to"
  exec timeout -- "$seconds" /bin/cp -f -- "$from" "$to/"
}
