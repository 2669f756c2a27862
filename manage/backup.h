// Daily local backup: backup directories, the retained-file lists and the
// backup thread; the metadata-database backup. Init-flow row "init kemo
// backup" and the start row "proc kemo backup", which lets the backup thread
// run. Init thread, the start-work flows, the backup thread, the monitor
// thread and the request and DB management threads; backup runs are one at a
// time, each list has its own lock, the run flags are atomics.
#pragma once

#include <cstdint>

// Daily archives ("backup-YYYY-MM-DD-hh-mm-ss.tar", three newest kept) and
// the protected copies of the daily runs after the first (three kept).
constexpr const char *KEMO_BACKUP_DIR = "/QIR/brisel_data/kemo/kemo_backup";
constexpr const char *KEMO_BACKUP_PROTECT_DIR = "/QIR/brisel_data/kemo/kemo_backup_protect";
constexpr const char *KEMO_CFGDB_BACKUP_DIR = "/QIR/brisel_data/kemo/cfgdb_backup";
// Run by the master after every daily run: "backup" and "2" (done) or "1".
constexpr const char *KEMO_BACKUP_ALARM_SCRIPT = "/QIR/script/kemo_alarm.sh";

// Registers the backup queries of the manage queues, creates the backup
// directories, loads both lists from them (older archives and every entry
// that is not a regular file removed) and starts the backup thread. A
// directory that cannot be made leaves the node without backups: 0. -1 when
// a list cannot be loaded or the thread not started.
int32_t initDbBackup(void);
// Wakes and joins the backup thread, withdraws the queries, empties the
// lists; 0.
int32_t finiDbBackup(void);

// One backup run: every disk database copied into a run directory, packed
// into an archive of the daily directory and listed there; a protected run
// also copies it into the protected directory. A malformed database takes
// the node out of service instead (epoch 0, state 2). Runs one at a time;
// 0 or -1.
int32_t startHandleKemoBackup(bool isProtected);
// The cluster monitor's backup operation: 0 on a standby (nothing done), -1
// when a database's snapshot and Paxos versions differ, else the result of
// one unprotected run.
int32_t kemoBackupDb(void *data, uint32_t length);

// The retained daily backups, one "fileId:%d, fileName:%s\n" line each, oldest
// first, in a text from allocKemoMem that the caller frees with
// freeKemoMemSub (empty when there is none). 0 or -1.
int32_t getAllBackupFiles(char **text);
// Packs the configuration databases into a new backup file of the
// configuration backup directory and removes the previous one (cfg_backup.h);
// 0, 2 when no configuration database exists, or -1.
int32_t kemoServerBackupCfgDb(void);
// The newest configuration backup's product name (into char[256]), schema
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

#ifdef KEMO_TEST_HOOKS
// The backup thread's sleeps go to sleep (ms asked) instead of the clock;
// it returns false to end the thread. Null restores the clock. Set before
// initDbBackup.
using BackupSleepFn = bool (*)(uint32_t ms);
void dbBackupTestSetSleep(BackupSleepFn sleep);
#endif
