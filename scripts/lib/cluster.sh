# Shell functions shared by the scripts that drive a cluster through the
# launcher. Sourced, not run.

# kemo_open_new_db NODE NAME TEMPLATE: creates database NAME of TEMPLATE
# through NODE, asking again while a new cluster's master still starts its
# metadata database (up to 20 s), opens it and prints its id. Uses the
# caller's `k` (the launcher on its run) and $client (the kemo-client path).
kemo_open_new_db() {
  local node=$1 name=$2 template=$3 made="" opened
  for _ in $(seq 100); do
    made=$(k exec "$node" -- "$client" create-db "$name" "$template" 2>&1 || true)
    [[ $made == *"result=0"* ]] && break
    sleep 0.2
  done
  opened=$(k exec "$node" -- "$client" open-db "$name" 2>&1 || true)
  if [[ ! $opened =~ opened\ id=([0-9]+) ]]; then
    echo "cannot create database $name: $made $opened" >&2
    return 1
  fi
  echo "${BASH_REMATCH[1]}"
}
