#!/bin/bash
# Platform stand-in: kemo_export_view_file.sh PARENT_FILE EXPORT_FILE TABLES
# Writes the listed tables of PARENT_FILE (comma-separated, one argument)
# into EXPORT_FILE as SQL text: each table dropped, created and filled, in
# one transaction. The server created EXPORT_FILE (a new regular file);
# anything else there is refused.
set -euo pipefail
. "${BASH_SOURCE[0]%/*}/kemo_view_script_lib.sh"
kemo_script_begin "$@"
[ $# -eq 3 ] || exit 2
parent=$1 out=$2
parent=$(kemo_file_arg "$parent")
kemo_split_tables "$3"
[ -f "$out" ] && [ ! -L "$out" ] || exit 3
{
  printf 'BEGIN;\n'
  for t in "${TABLES[@]}"; do
    printf 'DROP TABLE IF EXISTS "%s";\n' "$t"
  done
  if [ -f "$parent" ]; then
    for t in "${TABLES[@]}"; do
      # The table's own statements (names checked above), then its rows.
      "$SQLITE3" -readonly -batch -noheader "$parent" \
        "SELECT sql || ';' FROM sqlite_master WHERE tbl_name = '$t' AND sql IS NOT NULL ORDER BY type DESC;"
      "$SQLITE3" -readonly -batch -noheader -cmd ".mode insert \"$t\"" "$parent" "SELECT * FROM \"$t\";"
    done
  fi
  printf 'COMMIT;\n'
} >>"$out"
