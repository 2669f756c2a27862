// Daily local backup: backup directories, file lists and the backup thread;
// the metadata-database backup. Init-flow row "init kemo backup" and the
// start row "proc kemo backup", which lets the backup thread run. For now the
// init row only succeeds and no backup exists. Init thread, the start-work
// flows and the request and DB management threads; the run flags are atomics.
#pragma once

#include <cstdint>

// Registers the backup queries of the manage queues; will create the backup
// directories, read the backup file lists and start the backup thread; 0 or -1.
int32_t initDbBackup(void);
// Withdraws the queries; will free the lists and end the backup thread; 0.
int32_t finiDbBackup(void);

// The retained daily backups, one "fileId:%d, fileName:%s\n" line each, oldest
// first, in a text from allocKemoMem that the caller frees with
// freeKemoMemSub (empty when there is none). 0 or -1.
int32_t getAllBackupFiles(char **text);
// Packs the metadata database into a new backup package; 0, 2 when no
// configuration database exists, or -1.
int32_t kemoServerBackupCfgDb(void);
// The newest metadata-database backup's product name (into char[256]), schema
// version and time; empty and 0 when none was taken. 0, or -1 for a null
// argument.
int32_t getCfgdbBackupInfo(char *name, uint32_t *schemaVersion, uint64_t *time);

// Start row "proc kemo backup": sets the backup run flag and the first-run
// flag; 0. Its stop clears both; 0.
int32_t startDbBackup(void);
int32_t stopDbBackup(void);
// Whether the backup thread may run, and whether its next run is the first
// since the start.
bool isDbBackupRunning(void);
bool isDbBackupFirstRun(void);
