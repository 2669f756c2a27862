#!/bin/bash
# os_put_file.sh ADDRESS LOCAL_FILE REMOTE_DIRECTORY TIMEOUT_SECONDS: copies a local file into a directory of the peer node (stand-in; node_file_copy.sh).
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
NODE_COPY_DIR=${0%/*}
NODE_COPY_NAME=${0##*/}
[ $# -eq 4 ] || { echo "usage: $NODE_COPY_NAME ADDRESS FROM TO TIMEOUT" >&2; exit 1; }
. "$NODE_COPY_DIR/node_file_copy.sh"
node_copy put "$@"
