// NVRAM and disk copy reconciliation at start: the four start rows and the
// two copy routines behind them. Start-flow thread only; no state. A copy
// is written under a temporary name and renamed over the file after the old
// copy's journal files are gone; removals take a database's own file names
// only ("<name>", "-wal", "-shm", "-journal").
#include "transaction/nvram_sync.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_storage.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_list.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "storage/file_copy.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/paxos/paxos.h"

namespace {

constexpr const char *kDbIdKey = "dbId";
constexpr const char *kBackupPrefix = "backup_";
constexpr uint8_t kNvramCopyValid = 1;

// The two copies of database name: directories and files.
struct CopyPaths {
  std::string nvramDir;
  std::string storeDir;
  std::string nvramFile;
  std::string storeFile;
};

std::string rootedBase(const char *base) {
  char out[KEMO_DB_PATH_SIZE];
  return getRootedPath(base, out) == 0 ? std::string(out) : std::string();
}

bool pathsOf(const char *name, CopyPaths *out) {
  char nvram[KEMO_DB_PATH_SIZE];
  char store[KEMO_DB_PATH_SIZE];
  std::string nvramBase = rootedBase(KEMO_NVRAM_PATH);
  std::string storeBase = rootedBase(KEMO_STORE_PATH);
  if (nvramBase.empty() || storeBase.empty() ||
      buildDbFilePath(nvramBase.c_str(), name, nvram, sizeof(nvram)) != 0 ||
      buildDbFilePath(storeBase.c_str(), name, store, sizeof(store)) != 0) {
    return false;
  }
  out->nvramDir = nvram;
  out->storeDir = store;
  out->nvramFile = out->nvramDir + "/" + name;
  out->storeFile = out->storeDir + "/" + name;
  return true;
}

// The version stored in the file at path; 0 (logged) when unreadable.
uint64_t versionOf(const std::string &path, const char *side, const char *name) {
  uint64_t version = 0;
  if (querySnapshotByDBName(path.c_str(), &version) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "query %s db (%s) snapshot failed", side, name);
    return 0;
  }
  return version;
}

// The file's identity ("dbId" of its db_info_tbl); false (logged) when unreadable.
bool identityOf(const std::string &path, const char *side, const char *name, int64_t *id) {
  char value[KEMO_DB_INFO_SIZE] = "";
  bool read = queryDbInfo(path.c_str(), kDbIdKey, value) == 0;
  char *end = value;
  if (read) {
    errno = 0;
    *id = strtoll(value, &end, 10);
  }
  if (!read || end == value || *end != '\0' || errno != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "query %s db (%s) info failed", side, name);
    return false;
  }
  return true;
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Removes the database's own files in dir (its file and journal files).
void removeDbFiles(const std::string &dir, const char *name) {
  if (removeEntriesOfDb(dir.c_str(), name, isFileOfDb) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "remove files of db(%s) in %s failed.", name, dir.c_str());
  }
}

// Copies source into file with the online backup through "<dir>/backup_<name>",
// renamed over file after file's journal files are gone. The backup's result
// (26: source is not a database); the old file stays on any failure.
int32_t replaceByBackup(const std::string &source, const std::string &dir, const std::string &file,
                        const char *name) {
  std::string temporary = dir + "/" + kBackupPrefix + name;
  (void)unlink(temporary.c_str());
  int32_t ret = backupSqliteFile(source.c_str(), temporary.c_str());
  if (ret != 0) {
    (void)unlink(temporary.c_str());
    return ret;
  }
  for (const char *suffix : {"-wal", "-shm", "-journal"}) (void)unlink((file + suffix).c_str());
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "rename %s to %s failed(errno %d).", temporary.c_str(), file.c_str(), errno);
    (void)unlink(temporary.c_str());
    return -1;
  }
  return 0;
}

int32_t makeDir(const std::string &dir) { return kemoMkdir(dir.c_str()) == 0 ? 0 : -1; }

// Runs routine on every database of start priority 1; 0, or -1 when they cannot be listed.
int32_t forEachMirrorDb(int32_t (*routine)(const char *name)) {
  list_head list;
  if (dumpDbInstByPrio(1, &list) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get mirror db instance failed.");
    return -1;
  }
  list_head *pos = nullptr;
  list_for_each(pos, &list) {
    DbInstElement *element = list_entry(pos, DbInstElement, list);
    (void)routine(element->inst.dbName);
  }
  freeInstElementList(&list);
  return 0;
}

}  // namespace

int32_t flushNvramDbSnap(const char *name) {
  CopyPaths p;
  if (name == nullptr || !pathsOf(name, &p)) return -1;
  uint64_t nvramVersion = versionOf(p.nvramFile, "nvram", name);
  uint64_t diskVersion = versionOf(p.storeFile, "disk", name);
  uint8_t valid = 0;
  if (checkKemoLocalNvramValid(&valid) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "check nvram valid fail.");
    return -1;
  }
  if (valid == kNvramCopyValid) {
    // A copy that is not there has nothing to compare or to drop.
    if (!fileExists(p.nvramFile) || !fileExists(p.storeFile)) return 0;
    int64_t nvramId = 0;
    int64_t diskId = 0;
    // An identity that cannot be read proves nothing: nothing is removed.
    if (!identityOf(p.nvramFile, "nvram", name, &nvramId) ||
        !identityOf(p.storeFile, "disk", name, &diskId)) {
      return -1;
    }
    if (nvramId == diskId) return 0;
    KEMO_LOG(LOG_LEVEL_WARN, "nvramDbId(%d) diskDbId(%d) is not same, maybe disk db is old",
             static_cast<int>(nvramId), static_cast<int>(diskId));
    (void)DRUK_CmdRm(p.storeDir.c_str(), 0);
    return 0;
  }
  bool emptyStore = nvramVersion == 0 && diskVersion == 0 && fileExists(p.storeFile);
  if (nvramVersion >= diskVersion && !emptyStore) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "copy disk snap(path=%s,version=%llu) to nvram(path=%s,version=%llu)",
           p.storeFile.c_str(), static_cast<unsigned long long>(diskVersion), p.nvramFile.c_str(),
           static_cast<unsigned long long>(nvramVersion));
  if (makeDir(rootedBase(KEMO_NVRAM_PATH)) != 0 || makeDir(p.nvramDir) != 0) return -1;
  int32_t ret = replaceByBackup(p.storeFile, p.nvramDir, p.nvramFile, name);
  if (ret == 0) return 0;
  if (ret == KEMO_SQLITE_NOT_A_DB && emptyStore) {
    removeDbFiles(p.storeDir, name);
    return 0;
  }
  return -1;
}

int32_t flushDiskDbSnap(const char *name) {
  CopyPaths p;
  if (name == nullptr || !pathsOf(name, &p)) return -1;
  uint64_t nvramVersion = versionOf(p.nvramFile, "nvram", name);
  uint64_t diskVersion = versionOf(p.storeFile, "disk", name);
  if (diskVersion >= nvramVersion) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "copy nvram snap(path=%s,version=%llu) to disk(path=%s,version=%llu)",
           p.nvramFile.c_str(), static_cast<unsigned long long>(nvramVersion), p.storeFile.c_str(),
           static_cast<unsigned long long>(diskVersion));
  if (makeDir(rootedBase(KEMO_STORE_PATH)) != 0 || makeDir(p.storeDir) != 0) return -1;
  if (replaceByBackup(p.nvramFile, p.storeDir, p.storeFile, name) != 0) return -1;
  DirtyFlagMatrix matrix{};
  uint16_t local = getLocalNodeId();
  if (getDirtyFlag(&matrix) == 0 && local < KEMO_CLS_MAX_NODE &&
      matrix.flag[KEMO_DIRTY_TYPE_NVRAM][local] == kNvramCopyValid) {
    std::string from = p.nvramDir + "/" + KEMO_PAXOS_LOG_PREFIX + "*.db";
    std::string to = p.storeDir + "/" + KEMO_PAXOS_LOG_PREFIX + "*.db";
    if (paxosCpNvramDBToDisk(from.c_str(), to.c_str()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "copy paxos from %s to %s failed ", p.nvramDir.c_str(), p.storeDir.c_str());
      return -1;
    }
  }
  return 0;
}

int32_t startKemoSyncMetaDbSnap(void) { return flushNvramDbSnap(KEMO_CFG_DB_NAME); }

int32_t loadMetaDbFromNvramToDisk(void) { return flushDiskDbSnap(KEMO_CFG_DB_NAME); }

int32_t startKemoSyncMirrDbSnap(void) { return forEachMirrorDb(flushNvramDbSnap); }

int32_t loadMirrDbFromNvramToDisk(void) { return forEachMirrorDb(flushDiskDbSnap); }
