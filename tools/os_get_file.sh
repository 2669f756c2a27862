#!/bin/bash
# os_get_file.sh ADDRESS REMOTE_FILE LOCAL_DIRECTORY TIMEOUT_SECONDS: copies a file of the peer node into a local directory (stand-in; node_file_copy.sh).
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
NODE_COPY_DIR=${0%/*}
NODE_COPY_NAME=${0##*/}
[ $# -eq 4 ] || { echo "usage: $NODE_COPY_NAME ADDRESS FROM TO TIMEOUT" >&2; exit 1; }
. "$NODE_COPY_DIR/node_file_copy.sh"
node_copy get "$@"
