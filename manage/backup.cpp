// Daily local backup: backup directories, the two retained-file lists and
// the backup thread. Init-flow row "init kemo backup" and the start row
// "proc kemo backup", which lets the backup thread run. The configuration
// backup is in cfg_backup.cpp.
// Threads: the init thread (init, fini), the start-work flows (run flags),
// the backup thread, the monitor thread (kemoBackupDb) and the request
// threads (listing). Locks: s_runLock makes backup runs one at a time (held
// while a run copies and packs); each list has its own shared mutex, taken
// only to read or change the names; s_threadLock guards the thread's exit
// flag and wakes its sleeps. The run flags are atomics.
#include "manage/backup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "instance/inst_file_check.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/paxos_binding.h"
#include "manage/device_partition.h"
#include "messaging/name_check.h"
#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/file_copy.h"
#include "syslib/boundstr/boundstr.h"

namespace {
constexpr uint32_t kBackupKeep = 3;
constexpr uint32_t kBackupNameSize = 256;
constexpr uint32_t kBackupLineSize = 276;
constexpr uint32_t kIdleNapMs = 10000;
constexpr uint32_t kFirstRunMs = 3600000;
constexpr uint32_t kDailyRunMs = 86400000;
constexpr uint64_t kProtectAfterMs = 86399999;
constexpr uint32_t kServStateRecover = 2;

std::atomic<bool> s_backupRunFlag{false};
std::atomic<bool> s_backupFirstRunFlag{false};

// The retained archives of one directory, oldest first (file names only).
struct BackupFileList {
  std::shared_mutex lock;
  std::deque<std::string> names;
};
BackupFileList s_kemoDbBackupFileList;
BackupFileList s_kemoDbBackupProtectFileList;

std::mutex s_runLock;
std::string s_lastRunName;  // under s_runLock: the name of the latest run

std::mutex s_threadLock;
std::condition_variable s_threadWake;
bool s_backupExitFlag = false;  // under s_threadLock
std::thread s_backupThread;

bool (*s_sleepFn)(uint32_t ms) = nullptr;  // test seam; null: the real sleep
}  // namespace

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.getAllBackupFiles, getAllBackupFiles, on);
  setServHandOff(g_servHandOffs.backupCfgDb, kemoServerBackupCfgDb, on);
  setServHandOff(g_servHandOffs.getCfgdbBackupInfo, getCfgdbBackupInfo, on);
}

// A backup directory as this process sees it.
bool backupDir(const char *base, char out[KEMO_DB_PATH_SIZE]) { return getRootedPath(base, out) == 0; }

// "<dir>/<name>" into out; false when it does not fit.
bool joinPath(const char *dir, const char *name, char *out, size_t size) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Sleeps ms unless fini wakes it first; false once the thread must end.
bool backupSleep(uint32_t ms) {
  if (s_sleepFn != nullptr) {
    if (!s_sleepFn(ms)) return false;
    std::lock_guard<std::mutex> lock(s_threadLock);
    return !s_backupExitFlag;
  }
  std::unique_lock<std::mutex> lock(s_threadLock);
  (void)s_threadWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return s_backupExitFlag; });
  return !s_backupExitFlag;
}

bool backupExiting() {
  std::lock_guard<std::mutex> lock(s_threadLock);
  return s_backupExitFlag;
}

// Appends name to list; when it already holds three, the oldest is removed
// from the list and its file from dir first.
void addToBackupFileList(const std::string &name, BackupFileList &list, const char *dir) {
  std::unique_lock<std::shared_mutex> lock(list.lock);
  while (list.names.size() >= kBackupKeep) {
    char path[KEMO_DB_PATH_SIZE];
    if (joinPath(dir, list.names.front().c_str(), path, sizeof(path))) {
      (void)DRUK_CmdRm(path, 0);
    }
    list.names.pop_front();
  }
  list.names.push_back(name);
}

void clearBackupFileList(BackupFileList &list) {
  std::unique_lock<std::shared_mutex> lock(list.lock);
  list.names.clear();
}

// Loads list from dir at start: regular files in name (that is age) order,
// the three newest kept and the others deleted; every other entry removed.
int32_t uploadDbBackupFileList(const char *dir, BackupFileList &list) {
  struct dirent **entries = nullptr;
  int n = scandir(dir, &entries, nullptr, alphasort);
  if (n < 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server scan dir %s fail.", dir);
    return -1;
  }
  if (n == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "no backup file now.");
  }
  for (int i = 0; i < n; ++i) {
    const char *name = entries[i]->d_name;
    char path[KEMO_DB_PATH_SIZE];
    struct stat st {};
    bool special = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    if (!special && joinPath(dir, name, path, sizeof(path)) && lstat(path, &st) == 0) {
      if (S_ISREG(st.st_mode) && strlen(name) < kBackupNameSize) {
        addToBackupFileList(name, list, dir);
      } else {
        (void)DRUK_CmdRm(path, 0);
      }
    }
    free(entries[i]);
  }
  free(entries);
  return 0;
}

void logBackupFail(const char *text) {
  KEMO_LOG(LOG_LEVEL_WARN, "%s", text);
  kemoLogInfo(__func__, __LINE__, "KEMO_BACKUP:%s", text);
}

// The read-only check of a copy leaves an empty write-ahead log and its
// index beside it, which it cannot remove: the archive holds the copy only.
// A log that holds pages stays, with its index.
void dropEmptyWal(const char *copy) {
  char wal[KEMO_DB_PATH_SIZE];
  char shm[KEMO_DB_PATH_SIZE];
  struct stat st {};
  if (snprintf(wal, sizeof(wal), "%s-wal", copy) >= static_cast<int>(sizeof(wal)) ||
      snprintf(shm, sizeof(shm), "%s-shm", copy) >= static_cast<int>(sizeof(shm))) {
    return;
  }
  if (lstat(wal, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size != 0)) return;
  (void)unlink(wal);
  (void)unlink(shm);
}

// Copies every disk database into "<runDir>/<name>_<seq>/<name>"; 0 or -1.
int32_t kemoServerBackupAllDb(const char *runDir) {
  list_head copies;
  if (getAllDBInsts(&copies) != 0) {
    logBackupFail("get all instance info fail.");
    return -1;
  }
  int32_t result = 0;
  char text[KEMO_DB_PATH_SIZE + 64];
  DbInstElement *e = nullptr;
  list_for_each_entry(e, &copies, list) {
    const DbInstance &inst = e->inst;
    if (inst.storeType != 0) continue;
    if (!isKemoNameSafe(inst.dbName, sizeof(inst.dbName))) {
      (void)snprintf(text, sizeof(text), "back up db:%d fail, ret(%d).", inst.dbId, -1);
      logBackupFail(text);
      result = -1;
      break;
    }
    uint64_t seq = inst.importSeq;
    (void)getDbImportSeqByName(inst.dbName, &seq);
    char dir[KEMO_DB_PATH_SIZE];
    int n = snprintf(dir, sizeof(dir), "%s/%s_%lu", runDir, inst.dbName, static_cast<unsigned long>(seq));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(dir) || kemoMkdir(dir) != 0) {
      (void)snprintf(text, sizeof(text), "mkdir %s fail.", dir);
      logBackupFail(text);
      result = -1;
      break;
    }
    int32_t ret = exportSqliteFile(inst.dbName, dir);
    if (ret != 0) {
      (void)snprintf(text, sizeof(text), "back up db:%d fail, ret(%d).", inst.dbId, ret);
      logBackupFail(text);
      result = -1;
      break;
    }
    char copy[KEMO_DB_PATH_SIZE];
    if (!joinPath(dir, inst.dbName, copy, sizeof(copy)) || isDbMalformedByPath(copy)) {
      KEMO_LOG(LOG_LEVEL_ERR, "Check db(%s) is malformed.", inst.dbName);
      (void)snprintf(text, sizeof(text), "back up db:%d malformed check fail.", inst.dbId);
      logBackupFail(text);
      result = -1;
      break;
    }
    dropEmptyWal(copy);
  }
  freeInstElementList(&copies);
  return result;
}

// The run's name from the local time. Names grow with every run, so that
// name order stays age order: a second run within the same second gets
// "_NNN" behind the time, which sorts after the name without it. s_runLock
// held.
bool makeRunName(const char *dailyDir, char *name, size_t size) {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) {
    logBackupFail("kemo server get localtime failed.");
    return false;
  }
  char base[64];
  (void)snprintf(base, sizeof(base), "backup-%04d-%02d-%02d-%02d-%02d-%02d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  bool sameSecond = s_lastRunName.compare(0, strlen(base), base) == 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    int n = i == 0 ? snprintf(name, size, "%s", base) : snprintf(name, size, "%s_%03u", base, i);
    if (n <= 0 || static_cast<size_t>(n) >= size) return false;
    char dir[KEMO_DB_PATH_SIZE];
    char tar[KEMO_DB_PATH_SIZE];
    if (!joinPath(dailyDir, name, dir, sizeof(dir)) || snprintf(tar, sizeof(tar), "%s.tar", dir) <= 0) {
      return false;
    }
    if ((!sameSecond || s_lastRunName < name) && access(dir, F_OK) != 0 && access(tar, F_OK) != 0) {
      s_lastRunName = name;
      return true;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "kemo server no free backup name for %s.", base);
  return false;
}

// Copies the archive into the protected directory and lists it there.
int32_t backupProtectFile(const char *fileName, const char *archive) {
  char dir[KEMO_DB_PATH_SIZE];
  char target[KEMO_DB_PATH_SIZE];
  if (!backupDir(KEMO_BACKUP_PROTECT_DIR, dir) || kemoMkdir(dir) != 0 ||
      !joinPath(dir, fileName, target, sizeof(target))) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server mkdir %s failed.", KEMO_BACKUP_PROTECT_DIR);
    return -1;
  }
  if (DRUK_CmdCp(archive, target, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server cp file from %s to %s faild.", archive, target);
    return -1;
  }
  addToBackupFileList(fileName, s_kemoDbBackupProtectFileList, dir);
  return 0;
}

// One backup run (see backup.h); s_runLock held by the caller.
int32_t startHandleKemoBackupLocked(bool isProtected) {
  if (allDbConnMalformedCheck()) {
    logBackupFail("kemo server db is malformed, need recover.");
    kemoServMonRestEpoch();
    (void)setKemoServState(kServStateRecover);
    return -1;
  }
  char daily[KEMO_DB_PATH_SIZE];
  if (!backupDir(KEMO_BACKUP_DIR, daily) || kemoMkdir(daily) != 0) {
    char text[KEMO_DB_PATH_SIZE + 32];
    (void)snprintf(text, sizeof(text), "kemo server mkdir %s failed.", KEMO_BACKUP_DIR);
    logBackupFail(text);
    return -1;
  }
  char runName[kBackupNameSize];
  char runDir[KEMO_DB_PATH_SIZE];
  char archive[KEMO_DB_PATH_SIZE];
  if (!makeRunName(daily, runName, sizeof(runName)) || !joinPath(daily, runName, runDir, sizeof(runDir)) ||
      snprintf(archive, sizeof(archive), "%s.tar", runDir) >= static_cast<int>(sizeof(archive))) {
    return -1;
  }
  if (kemoMkdir(runDir) != 0) {
    char text[KEMO_DB_PATH_SIZE + 32];
    (void)snprintf(text, sizeof(text), "kemo server mkdir %s failed.", runDir);
    logBackupFail(text);
    (void)DRUK_CmdRm(runDir, 0);
    return -1;
  }
  if (kemoServerBackupAllDb(runDir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server back up all db failed.");
    (void)DRUK_CmdRm(runDir, 0);
    return -1;
  }
  int32_t packed = DRUK_CmdTar(archive, runDir, 0);
  (void)DRUK_CmdRm(runDir, 0);
  if (packed != 0) {
    logBackupFail("kemo server tar back up file failed.");
    (void)DRUK_CmdRm(archive, 0);
    return -1;
  }
  if (kemoChmod(archive) != 0) {
    char text[KEMO_DB_PATH_SIZE + 48];
    (void)snprintf(text, sizeof(text), "KEMO server execut chmod file(%s) fail.", archive);
    logBackupFail(text);
    (void)DRUK_CmdRm(archive, 0);
    return -1;
  }
  std::string fileName = std::string(runName) + ".tar";
  if (isProtected) {
    (void)backupProtectFile(fileName.c_str(), archive);
  }
  addToBackupFileList(fileName, s_kemoDbBackupFileList, daily);
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server back up to %s succ.", fileName.c_str());
  return 0;
}

// The master reports every daily run's result through the alarm script.
void checkAndReportBackupAlarm(int32_t result) {
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv master role is not master, no need report alarm.");
    return;
  }
  const char *const argv[] = {KEMO_BACKUP_ALARM_SCRIPT, "backup", result == 0 ? "2" : "1", nullptr};
  int32_t ret = runKemoScript(argv);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "report backup alarm info:(%s %s %s) failed, ret:%d.", argv[0], argv[1], argv[2],
             ret);
  }
}

void kemoBackupProcThread() {
  uint64_t elapsed = 0;
  for (;;) {
    if (backupExiting()) break;
    if (!s_backupRunFlag.load()) {
      if (!backupSleep(kIdleNapMs)) break;
      elapsed += kIdleNapMs;
      continue;
    }
    uint32_t nap = s_backupFirstRunFlag.exchange(false) ? kFirstRunMs : kDailyRunMs;
    if (!backupSleep(nap)) break;
    elapsed += nap;
    if (!s_backupRunFlag.load()) continue;
    bool isProtected = elapsed > kProtectAfterMs;
    if (isProtected) elapsed = 0;
    checkAndReportBackupAlarm(startHandleKemoBackup(isProtected));
  }
  KEMO_LOG(LOG_LEVEL_ERR, "kemo backup process thread has been exited !");
}

// Wakes the thread's sleep and waits for it to end.
void stopBackupThread() {
  {
    std::lock_guard<std::mutex> lock(s_threadLock);
    s_backupExitFlag = true;
  }
  s_threadWake.notify_all();
  if (s_backupThread.joinable()) s_backupThread.join();
}

bool makeBackupDir(const char *base, const char *privateLine) {
  char dir[KEMO_DB_PATH_SIZE];
  if (backupDir(base, dir) && kemoMkdir(dir) == 0) return true;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mkdir %s fail.", base);
  if (privateLine != nullptr) kemoLogInfo(__func__, __LINE__, privateLine, base);
  return false;
}
}  // namespace

int32_t initDbBackup(void) {
  setHandOffs(true);
  clearBackupFileList(s_kemoDbBackupFileList);
  clearBackupFileList(s_kemoDbBackupProtectFileList);
  if (!makeBackupDir(KEMO_BACKUP_DIR, "KEMO_BUCKUP:KEMO server mkdir %s fail.") ||
      !makeBackupDir(KEMO_BACKUP_PROTECT_DIR, nullptr) ||
      !makeBackupDir(KEMO_CFGDB_BACKUP_DIR, "KEMO_BACKUP:KEMO server mkdir %s fail.")) {
    return 0;  // no backups on this node; the lists stay empty
  }
  char daily[KEMO_DB_PATH_SIZE];
  char protect[KEMO_DB_PATH_SIZE];
  if (!backupDir(KEMO_BACKUP_DIR, daily) || !backupDir(KEMO_BACKUP_PROTECT_DIR, protect) ||
      uploadDbBackupFileList(daily, s_kemoDbBackupFileList) != 0 ||
      uploadDbBackupFileList(protect, s_kemoDbBackupProtectFileList) != 0) {
    logBackupFail("KEMO server init back up file queue fail.");
    clearBackupFileList(s_kemoDbBackupFileList);
    clearBackupFileList(s_kemoDbBackupProtectFileList);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(s_threadLock);
    s_backupExitFlag = false;
  }
  try {
    s_backupThread = std::thread(kemoBackupProcThread);
  } catch (...) {
    logBackupFail("fail to create thread for process db write req on server.");
    clearBackupFileList(s_kemoDbBackupFileList);
    clearBackupFileList(s_kemoDbBackupProtectFileList);
    return -1;
  }
  return 0;
}

int32_t finiDbBackup(void) {
  stopBackupThread();
  setHandOffs(false);
  clearBackupFileList(s_kemoDbBackupFileList);
  clearBackupFileList(s_kemoDbBackupProtectFileList);
  return 0;
}

int32_t startHandleKemoBackup(bool isProtected) {
  std::lock_guard<std::mutex> lock(s_runLock);
  return startHandleKemoBackupLocked(isProtected);
}

int32_t kemoBackupDb(void *data, uint32_t length) {
  (void)data;
  (void)length;
  if (getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: standby not backup db.");
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: kemo server has receive backup db.");
  if (!isSnapShotAndPaxosVersionEqual()) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: paxos version is not equal snapshot.");
    return -1;
  }
  return startHandleKemoBackup(false);
}

int32_t getAllBackupFiles(char **text) {
  if (text == nullptr) {
    return -1;
  }
  std::deque<std::string> names;
  {
    std::shared_lock<std::shared_mutex> lock(s_kemoDbBackupFileList.lock);
    names = s_kemoDbBackupFileList.names;
  }
  size_t size = names.size() * kBackupLineSize + 1;
  char *list = static_cast<char *>(allocKemoMem(static_cast<uint32_t>(size)));
  if (list == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "alloc mem fail.");
    return -1;
  }
  list[0] = '\0';
  size_t used = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    char line[kBackupLineSize];
    int n = snprintf(line, sizeof(line), "fileId:%zu, fileName:%s\n", i, names[i].c_str());
    if (n <= 0) continue;
    size_t len = std::min(static_cast<size_t>(n), sizeof(line) - 1);
    memcpy(list + used, line, len);
    used += len;
    list[used] = '\0';
  }
  *text = list;
  return 0;
}

int32_t startDbBackup(void) {
  s_backupRunFlag.store(true);
  s_backupFirstRunFlag.store(true);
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

#ifdef KEMO_TEST_HOOKS
void dbBackupTestSetSleep(BackupSleepFn sleep) { s_sleepFn = sleep; }
#endif
