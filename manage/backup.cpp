// Daily local backup: backup directories, file lists and the backup thread;
// the metadata-database backup. Init-flow row "init kemo backup". For now the
// row only succeeds and no backup exists. Init thread, the start-work flows
// and the request and DB management threads; the run flags are atomics.
#include "manage/backup.h"

#include <atomic>

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/boundstr/boundstr.h"

namespace {
constexpr uint32_t CFGDB_NAME_SIZE = 256;
constexpr int32_t BACKUP_NO_CFGDB = 2;
std::atomic<bool> s_backupRunFlag{false};
std::atomic<bool> s_backupFirstRunFlag{false};
}  // namespace

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.getAllBackupFiles, getAllBackupFiles, on);
  setServHandOff(g_servHandOffs.backupCfgDb, kemoServerBackupCfgDb, on);
  setServHandOff(g_servHandOffs.getCfgdbBackupInfo, getCfgdbBackupInfo, on);
}
}  // namespace

int32_t initDbBackup(void) {
  setHandOffs(true);
  return 0;
}

int32_t finiDbBackup(void) {
  setHandOffs(false);
  return 0;
}

int32_t getAllBackupFiles(char **text) {
  if (text == nullptr) {
    return -1;
  }
  // No daily backup is retained yet: an empty list.
  char *list = static_cast<char *>(allocKemoMem(1));
  if (list == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "alloc mem fail.");
    return -1;
  }
  *text = list;
  return 0;
}

int32_t kemoServerBackupCfgDb(void) {
  KEMO_LOG(LOG_LEVEL_ERR, "no cfgdb inst.");
  return BACKUP_NO_CFGDB;
}

int32_t getCfgdbBackupInfo(char *name, uint32_t *schemaVersion, uint64_t *time) {
  if (name == nullptr || schemaVersion == nullptr || time == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "input null.");
    return -1;
  }
  memset_s(name, CFGDB_NAME_SIZE, 0, CFGDB_NAME_SIZE);
  *schemaVersion = 0;
  *time = 0;
  return 0;
}

int32_t startDbBackup(void) {
  s_backupRunFlag.store(true);
  s_backupFirstRunFlag.store(true);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv start db backup.");
  return 0;
}

int32_t stopDbBackup(void) {
  s_backupRunFlag.store(false);
  s_backupFirstRunFlag.store(false);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv stop db backup.");
  return 0;
}

bool isDbBackupRunning(void) { return s_backupRunFlag.load(); }

bool isDbBackupFirstRun(void) { return s_backupFirstRunFlag.load(); }
