#!/bin/bash
# Platform stand-in: kemo_clean_view_file.sh VIEW_FILE TABLES
# Empties the listed tables of VIEW_FILE (comma-separated, one argument) by
# dropping them; the import that follows creates them afresh.
set -euo pipefail
. "${BASH_SOURCE[0]%/*}/kemo_view_script_lib.sh"
kemo_script_begin "$@"
[ $# -eq 2 ] || exit 2
view=$1
view=$(kemo_file_arg "$view")
kemo_split_tables "$2"
[ -f "$view" ] || exit 0
sql="BEGIN;"
for t in "${TABLES[@]}"; do sql+="DROP TABLE IF EXISTS \"$t\";"; done
sql+="COMMIT;"
"$SQLITE3" -batch -cmd ".timeout 5000" "$view" "$sql"
