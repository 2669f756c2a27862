// Backup and restore of the configuration databases (type "cfg_database").
// The master packs them into one file of the configuration backup directory,
// "backup-P<product>-V<schema>-T<seconds>.tgz" (blanks of the product name
// as "_"), and keeps the newest only; the record of that file lives in
// memory. A restore is a task of the master over every node of the node map:
// each node fetches the file (81), then stops its configuration databases, saves
// their live files, moves the backup copies in, starts them again and
// upgrades them from the backup's schema (82); the client gets opcode 56
// with the last non-zero node result. The backup and the node steps run on
// the DB management thread; the task's acknowledgements arrive on bus
// threads. The record has its own shared mutex, the task its own mutex.
// kemoServerBackupCfgDb and getCfgdbBackupInfo are declared in backup.h.
#pragma once

#include <cstdint>

constexpr const char *KEMO_CFGDB_DB_TYPE = "cfg_database";
// Staging directory of the backup copies (packed with its absolute path),
// and the working directory of a restore.
constexpr const char *KEMO_CFGDB_STAGING_DIR = "/QIR/brisel_data/kemo/cfgdb_backup_tar";
constexpr const char *KEMO_CFGDB_WORK_DIR = "/QIR/brisel_data/kemo/cfgdb_backup_temp";
constexpr uint32_t KEMO_CFGDB_NAME_SIZE = 256;
// Results: no configuration database (backup), no backup to restore (79).
constexpr int32_t KEMO_CFGDB_NONE = 2;
constexpr int32_t KEMO_CFGDB_NO_BACKUP = 3;
// Time-out of a node's fetch and of each node's answer to the task.
constexpr uint32_t KEMO_CFGDB_FETCH_TIMEOUT_S = 60;
constexpr uint32_t KEMO_CFGDB_TASK_TIMEOUT_S = 300;

// The newest backup's full path (char[256]); 0, or -1 when none was made
// since the process started or path is null.
int32_t getCfgdbBackupFilename(char *path);
// Reads product name (blanks back from "_"; char[256]), schema version and
// time from a backup file name (a path is allowed): tokens end at "-" and
// "."; every token has 2 characters or more; "P", "V" and "T" tokens must be
// found exactly three times in all; the text after the last separator is no
// token. 0 or -1.
int32_t getCfgdbBackupInfoFromFilename(const char *name, char *productName, uint32_t *version,
                                       uint64_t *time);

// Opcode 79 on the master: refuses (error reply -1) outside state 3 and while
// a restore runs, answers 3 without a backup, else starts the task.
int32_t procKemoRestoreCfgdbReq(void *message, uint32_t length);
// Opcodes 81 and 82 on a node: fetch and unpack the master's file, then
// restore from it; each answers the master with its opcode and result (a
// node without configuration databases has nothing to restore: 0).
int32_t procKemoFetchCfgdbServer(void *message, uint32_t length);
int32_t procKemoRestoreCfgdb(void *message, uint32_t length);

// The node steps. Fetch: node's path copied into the working directory, its
// members checked (regular files and directories, only the staging
// directory's database files), unpacked there, and only those files moved
// into a fresh staging directory; 0 or -1. Restore: stop, save, move in,
// start, upgrade; 0, 2 (no configuration database) or -1. A failure while
// stopping starts again what was stopped; while saving or moving, the live
// files stay (moved back) and the databases are started again; a failed
// start or upgrade fails the result.
int32_t prepareCfgDbBackupFile(const char *path, uint16_t nodeId);
int32_t kemoServerRestoreCfgDb(const char *path);

// The schema upgrade of one database from a backup's version (server control
// registers processUpgradeFileOfDbtype at "init upgrade"; without it an
// upgrade fails).
using CfgdbUpgradeFn = int32_t (*)(int32_t dbId, uint32_t fromVersion, const char *dbType);
void setCfgdbUpgradeFn(CfgdbUpgradeFn fn);

#ifdef KEMO_TEST_HOOKS
// What the restore calls on the databases; a null member keeps the built-in
// call (stopDbInstanceByName, startDbInstanceByName, loadSingleDBInfo).
struct CfgRestoreTestCalls {
  int32_t (*stopDb)(const char *name);
  int32_t (*startDb)(const char *name);
  int32_t (*loadCheck)(const char *name);
};
void cfgRestoreTestSetCalls(const CfgRestoreTestCalls *calls);
// The record back to its process-start form (no backup).
void cfgBackupTestReset(void);
#endif
