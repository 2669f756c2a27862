#!/bin/bash
# Platform stand-in: kemo_import_db.sh DB_FILE EXPORT_FILE
# Runs the SQL text of EXPORT_FILE (an export of kemo_export_view_file.sh)
# against DB_FILE.
set -euo pipefail
. "${BASH_SOURCE[0]%/*}/kemo_view_script_lib.sh"
kemo_script_begin "$@"
[ $# -eq 2 ] || exit 2
db=$1 in=$2
db=$(kemo_file_arg "$db")
[ -f "$in" ] && [ ! -L "$in" ] || exit 3
"$SQLITE3" -batch -bail -cmd ".timeout 5000" "$db" ".read '${in//\'/\'\'}'"
