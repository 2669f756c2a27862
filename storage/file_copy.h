// Database file copies: a consistent copy of one SQLite database file into
// another through SQLite's online backup, an export copy of a live database
// without its identity table, sending and fetching files to and from another
// node through the node file-copy scripts (a plain copy for this node), and
// the database type of an entry of an imported metadata database. Any
// thread: every copy opens its own connections (an export borrows one of the
// live database's pool) and closes or returns them before it returns; the
// scripts block the caller up to the time-out per address. No shared state
// but the test seam.
#pragma once

#include <sqlite3.h>

#include <cstdint>

constexpr int32_t KEMO_SQLITE_NOT_A_DB = 26;  // SQLITE_NOTADB: the source is not a database

// Copies every page of the database at sourcePath into the database at
// destinationPath (created when missing) in one backup step. The source is
// opened read-only, so a missing source is an error, never an empty copy.
// 0 once the backup has finished and the destination is closed; 26 when the
// source is not a database; -1 on any other failure (a partly written
// destination stays for the caller to remove).
int32_t backupSqliteFile(const char *sourcePath, const char *destinationPath);

constexpr uint32_t KEMO_DB_TYPE_TEXT_SIZE = 32;

// Writes the file named after database dbName into destinationDirectory from
// the live database (its NVRAM copy for media type 2, else its disk copy),
// then drops db_info_tbl from the copy; 0 or -1 (also for a name that is not
// a safe file name or not registered).
int32_t exportSqliteFile(const char *dbName, const char *destinationDirectory);
// Drops the table tableName (a name of the server's own) on connection; 0 / -1.
int32_t delTaleFormDb(sqlite3 *connection, const char *tableName);
// Copies localFilePath into remoteDirectory of node nodeId: this node with a
// plain copy, another through "os_put_file.sh" with each of its two
// addresses in turn until one succeeds; 0 or -1.
int32_t putSqliteFileToDir(const char *localFilePath, uint16_t nodeId, const char *remoteDirectory,
                           uint32_t timeoutSeconds);
// Copies node nodeId's remoteFilePath into localDirectory ("os_get_file.sh"
// for another node); 0 or -1.
int32_t getSqliteFileFormDir(uint16_t nodeId, const char *remoteFilePath, const char *localDirectory,
                             uint32_t timeoutSeconds);
// The db_type of the db_instance_record rows of the metadata database at
// metadataDbPath (opened read-only) whose db_file_name is dbFileName (bound);
// the last row's text, at most 31 characters, goes into dbTypeOut; no row
// leaves it unchanged. 0 or -1.
int32_t getDbTypeFromImportMetaDb(const char *metadataDbPath, const char *dbFileName,
                                  char dbTypeOut[KEMO_DB_TYPE_TEXT_SIZE]);

#ifdef KEMO_TEST_HOOKS
// The directory of the node file-copy scripts (null: "/QIR/script").
void fileCopyTestSetScriptDir(const char *directory);
#endif
