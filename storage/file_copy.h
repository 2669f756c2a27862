// Database file copies: a consistent copy of one SQLite database file into
// another through SQLite's online backup. Any thread; every copy opens its own
// two connections and closes them before it returns; no shared state.
#pragma once

#include <cstdint>

constexpr int32_t KEMO_SQLITE_NOT_A_DB = 26;  // SQLITE_NOTADB: the source is not a database

// Copies every page of the database at sourcePath into the database at
// destinationPath (created when missing) in one backup step. The source is
// opened read-only, so a missing source is an error, never an empty copy.
// 0 once the backup has finished and the destination is closed; 26 when the
// source is not a database; -1 on any other failure (a partly written
// destination stays for the caller to remove).
int32_t backupSqliteFile(const char *sourcePath, const char *destinationPath);
