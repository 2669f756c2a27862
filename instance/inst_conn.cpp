// Connection pools of the hosted databases. Start and stop flows open and
// close pools under the registry's read lock (list records) or without it
// (the static record); lending and taking back on any thread, each lookup
// under the read lock, each list change under the pool's own mutex.
#include "instance/inst_conn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>

#include "instance/cfg_db.h"
#include "instance/inst_handoff.h"
#include "instance/inst_list.h"
#include "instance/inst_path.h"
#include "instance/inst_storage.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/queue/cluster_queue.h"

namespace {

// These numbers index connPool, connReady and writeQueue, and are also the mode passed to the
// storage operations, so they cannot be renumbered here alone.
constexpr uint32_t MODE_DISK = 0;
constexpr uint32_t MODE_CACHE = 1;
constexpr uint32_t MODE_MEMORY = 2;

// The path kind pool index of inst opens.
uint32_t pathKindOf(const DbInstance *inst, uint32_t index) {
  if (index == MODE_DISK) return KEMO_DB_PATH_STORE;
  if (index == MODE_MEMORY) return KEMO_DB_PATH_CACHE;
  // Pool 1 is either a read-cache copy or an NVRAM copy, and the record's mediaType decides the
  // directory. For a read-cache database it must name the cache directory, because
  // prepareCacheFileOfInst puts the copy there.
  return static_cast<uint32_t>(inst->mediaType);
}

// The metadata database is left out because its own start flow opens it through the static record
// g_cfgDbInst.
bool isDiskRecordOfPrio(const DbInstance *inst, uint8_t priority) {
  return inst->dbId != KEMO_CFG_DB_ID && inst->storeType == KEMO_DB_STORE_DISK &&
         inst->startPriority == priority;
}

bool isReadCacheDb(const DbInstance *inst) {
  // A database that supports both caches counts as a write-cache one: its pool 1 belongs to the
  // NVRAM copy, which must not be replaced by a copy of the store file.
  return inst->isSupportCache == 1 && inst->isSupportWriteCache == 0;
}

bool isMasterOrSlaveRole(void) { return isMasterOrSlave(getKemoServRole()); }

// Opens pool index of inst on file; false (pool destroyed) on failure.
bool openPool(DbInstance *inst, uint8_t capacity, uint32_t index, const char *file) {
  // connReady is left alone here; the callers set it after success, so a set flag means that the
  // pool can lend.
  DbConnPool *pool = &inst->connPool[index];
  if (initConnPoolHead(pool) != 0) return false;
  return initConnPool(pool, capacity, file) == 0;
}

void closePool(DbInstance *inst, uint32_t index) {
  if (inst->connReady[index] != 0) {
    // The flag is cleared before the pool is destroyed, so whoever checks it from then on finds
    // the pool closed. A second close finds 0 and does nothing, which keeps the pool from being
    // destroyed twice.
    inst->connReady[index] = 0;
    (void)destoryConnPool(&inst->connPool[index]);
  }
}

// Frees, unanswered, every request queued for the disk copy of inst.
void clearDiskWriteQueue(DbInstance *inst) {
  CLUSTER_QUEUE *queue = inst->writeQueue[MODE_DISK];
  if (queue == nullptr) return;
  void *element = nullptr;
  // Fetching without waiting ends the loop once the queue is empty. The pointer is reset after
  // each round so that a request already freed cannot be taken for a new one.
  while (CLUSTER_QUEUE_FetchNoWait(queue, &element) == CLUSTER_QUEUE_OK && element != nullptr) {
    freeDbDiskReq(static_cast<DbDiskReq *>(element));
    element = nullptr;
  }
}

bool isRegularFile(const char *path) {
  struct stat st;
  // stat follows links, so a link to a regular file counts; a directory or a missing path does
  // not.
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Removes the read-cache directory of name.
void clearCacheFileOfInst(const char *name) {
  char dir[KEMO_DB_PATH_SIZE];
  // The result is ignored: the callers use this as a clean-up and have their own result to report.
  if (getDbDirPath(KEMO_DB_PATH_CACHE, name, dir) == 0) (void)DRUK_CmdRm(dir, 0);
}

// A fresh copy of the store file of inst (and its "-wal" and "-shm" when
// present) in its cache directory; false when the directory cannot be made
// or a copy fails, so that no empty or partial copy is ever served.
bool prepareCacheFileOfInst(const DbInstance *inst) {
  char storeDir[KEMO_DB_PATH_SIZE];
  char storeFile[KEMO_DB_PATH_SIZE];
  char cacheDir[KEMO_DB_PATH_SIZE];
  char cacheFile[KEMO_DB_PATH_SIZE];
  if (getDbDirPath(KEMO_DB_PATH_STORE, inst->dbName, storeDir) != 0 ||
      getDbFilePath(KEMO_DB_PATH_STORE, inst->dbName, storeFile) != 0 ||
      getDbDirPath(KEMO_DB_PATH_CACHE, inst->dbName, cacheDir) != 0 ||
      getDbFilePath(KEMO_DB_PATH_CACHE, inst->dbName, cacheFile) != 0) {
    return false;
  }
  // The old directory goes first, with its "-wal" and "-shm": a log left from an earlier copy does
  // not belong to the new main file.
  clearCacheFileOfInst(inst->dbName);
  if (kemoMkdir(cacheDir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "mkdir (%s) failed.", cacheDir);
    return false;
  }
  // A missing store file is a failure, not an empty copy.
  if (!isRegularFile(storeFile) || DRUK_CmdCp(storeFile, cacheFile, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "copy db file (%s) to cache failed.", storeFile);
    return false;
  }
  // In WAL mode, committed pages can still be in the "-wal" file and not yet in the main one, so
  // copying the main file alone could lose the latest commits.
  for (const char *suffix : {"-wal", "-shm"}) {
    // Twice the path size leaves room for the directory, the slash, the name and the suffix
    // together.
    char from[2 * KEMO_DB_PATH_SIZE];
    char to[2 * KEMO_DB_PATH_SIZE];
    (void)snprintf(from, sizeof(from), "%s/%s%s", storeDir, inst->dbName, suffix);
    (void)snprintf(to, sizeof(to), "%s%s", cacheFile, suffix);
    // An absent side file is normal, as SQLite removes both when the last connection closes
    // cleanly; just a failed copy of an existing one counts.
    if (isRegularFile(from) && DRUK_CmdCp(from, to, 0) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "copy db file (%s) to cache failed.", from);
      return false;
    }
  }
  return true;
}

// Opens pool 0 of a record of the walks below on its store file.
int32_t openDiskPoolOfRecord(DbInstance *inst, uint8_t capacity, bool logPath) {
  char file[KEMO_DB_PATH_SIZE];
  char dir[KEMO_DB_PATH_SIZE];
  if (getDbFilePath(KEMO_DB_PATH_STORE, inst->dbName, file) != 0 ||
      getDbDirPath(KEMO_DB_PATH_STORE, inst->dbName, dir) != 0 || kemoMkdir(dir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create kemo instance fail, mkdir (%s) failed.", dir);
    return -1;
  }
  if (inst->connReady[MODE_DISK] != 0) return 0;  // already open: nothing to do
  if (!openPool(inst, capacity, MODE_DISK, file)) {
    if (logPath) {
      KEMO_LOG(LOG_LEVEL_WARN, "create kemo instance fail, init conn pool fail, dbpath(%s).", file);
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "create kemo instance fail, init conn pool fail.");
    }
    return -1;
  }
  inst->connReady[MODE_DISK] = 1;
  return 0;
}

}  // namespace

// ---- opening ------------------------------------------------------------------------

int32_t initConnOfInst(DbInstance *inst, uint8_t capacity, uint32_t index) {
  if (inst == nullptr || index >= KEMO_DB_POOL_NUM) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  uint32_t kind = pathKindOf(inst, index);
  char file[KEMO_DB_PATH_SIZE] = {};
  char dir[KEMO_DB_PATH_SIZE] = {};
  if (getDbFilePath(kind, inst->dbName, file) != 0 || getDbDirPath(kind, inst->dbName, dir) != 0 ||
      kemoMkdir(dir) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create kemo instance fail, mkdir (%s) failed.", dir);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "create kemo instance mkdir (%s) success.", dir);
  // Opening again would run initConnPoolHead on a pool in use, so this is refused with -1. A
  // caller that wants a fresh pool has to close the old one first.
  if (inst->connReady[index] != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "db(%d) conn pool(%u) is already open.", inst->dbId, index);
    return -1;
  }
  if (!openPool(inst, capacity, index, file)) {
    KEMO_LOG(LOG_LEVEL_WARN, "init instance conn pool fail, init conn pool fail.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "create kemo instance name(%s) mode(%u) conn success.", inst->dbName, index);
  inst->connReady[index] = 1;
  return 0;
}

int32_t initConnDiskOfInst(DbInstance *inst, uint8_t capacity) {
  return initConnOfInst(inst, capacity, MODE_DISK);
}

// The walk ends at the first record that fails, and the pools opened before it stay open; closing
// them is left to the caller, for example with finiConnDiskOfAllInst for the same priority.
// Records that isDbInstIsStart reports are skipped and do not count as failures. With no matching
// record the result is 0.
int32_t initConnDiskOfAllInst(uint8_t capacity, uint8_t priority) {
  InstReadGuard guard;
  int32_t ret = 0;
  walkInsts([&](DbInstance *inst) {
    if (!isDiskRecordOfPrio(inst, priority)) return true;
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      return true;
    }
    ret = openDiskPoolOfRecord(inst, capacity, true);
    return ret == 0;
  });
  return ret;
}

int32_t initConnDiskOfInstByName(const char *name, uint8_t capacity) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  InstReadGuard guard;
  DbInstance *found = nullptr;
  walkInsts([&](DbInstance *inst) {
    if (inst->storeType == KEMO_DB_STORE_DISK && isSameDbName(inst->dbName, name)) found = inst;
    // Returning false ends the walk at the first match.
    return found == nullptr;
  });
  if (found == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
    return -1;
  }
  // Runs before the pool opens; the walk over all records and the form by id do not make this
  // call.
  cleanLastImportDbFile(found);
  return openDiskPoolOfRecord(found, capacity, false);
}

int32_t initConnDiskOfInstByDbId(uint8_t capacity, int32_t dbId) {
  // The metadata database is served from its static record, without the registry lock.
  if (isCfgDbId(dbId)) {
    if (initConnDiskOfInst(&g_cfgDbInst, capacity) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init disk conn fail.");
      return -1;
    }
    return 0;
  }
  InstReadGuard guard;
  DbInstance *inst = findInstById(dbId);
  // An unknown id is an error here, while finiConnDiskOfInstByDbId answers 0 for it: there is
  // nothing to open, but also nothing left to close.
  if (inst == nullptr) return -1;
  return initConnDiskOfInst(inst, capacity);
}

// Opens the pool and no more; the tables and rows of the disk copy are not made here, whereas
// createWriteCacheCfgDbConn makes them for the NVRAM copy.
int32_t createDiskCfgDbConn(void) {
  if (initConnDiskOfInst(&g_cfgDbInst, KEMO_CONN_POOL_CAPACITY) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init disk conn fail.");
    return -1;
  }
  return 0;
}

// ---- closing ------------------------------------------------------------------------

int32_t finiConnDiskOfInst(DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // A closed pool is success, so an undo can call this without knowing how far the start got.
  if (inst->connReady[MODE_DISK] == 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d)conn disk is not ready, return ok.", inst->dbId);
    return 0;
  }
  closePool(inst, MODE_DISK);
  KEMO_LOG(LOG_LEVEL_INFO, "fini conn disk of db(%d) succ.", inst->dbId);
  return 0;
}

int32_t finiConnDiskOfInstByName(const char *name) {
  // Under the write lock no other thread is inside a registry lookup, so none is borrowing from
  // this pool while it closes.
  InstWriteGuard guard;
  DbInstance *inst = name != nullptr ? findInstByName(name) : nullptr;
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name != nullptr ? name : "");
    return -1;
  }
  return finiConnDiskOfInst(inst);
}

int32_t finiConnDiskOfInstByDbId(int32_t dbId) {
  if (isCfgDbId(dbId)) return finiConnDiskOfInst(&g_cfgDbInst);
  InstReadGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst != nullptr) (void)finiConnDiskOfInst(inst);
  return 0;
}

int32_t finiConnDiskOfAllInst(uint8_t priority) {
  InstReadGuard guard;
  walkInsts([&](DbInstance *inst) {
    // Wider than the opening walk: everything but views is closed, whatever isDbInstIsStart
    // reports, so that a stop also reaches databases opened one by one.
    if (inst->dbId == KEMO_CFG_DB_ID || inst->storeType == KEMO_DB_STORE_VIEW ||
        inst->startPriority != priority) {
      return true;
    }
    (void)finiConnDiskOfInst(inst);
    // Done even when the pool was already closed, since requests for the disk copy may still be
    // queued.
    clearDiskWriteQueue(inst);
    return true;
  });
  return 0;
}

// ---- read-cache copies --------------------------------------------------------------

int32_t initConnCacheOfInst(DbInstance *inst, uint8_t capacity) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  if (!isReadCacheDb(inst)) {
    KEMO_LOG(LOG_LEVEL_INFO, "db(%d) don't support cache, return ok.", inst->dbId);
    return 0;
  }
  if (!isMasterOrSlaveRole()) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO serv master role is not master or slave, return KEMO_OK.");
    return 0;
  }
  // The copy has to be complete before the pool opens on it. If either step fails, the whole cache
  // directory is removed again.
  if (!prepareCacheFileOfInst(inst) || initConnOfInst(inst, capacity, MODE_CACHE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init instance conn pool fail, init conn cache fail.");
    clearCacheFileOfInst(inst->dbName);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "init conn cache of db(%d) succ.", inst->dbId);
  return 0;
}

int32_t initConnCacheOfInstByName(const char *name, uint8_t capacity) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // The role is checked before the name, so on other roles even an unknown name gives 0.
  if (!isMasterOrSlaveRole()) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO serv master role is not master or slave, return ok.");
    return 0;
  }
  InstReadGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
    return -1;
  }
  if (initConnCacheOfInst(inst, capacity) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init conn cache fail.");
    return -1;
  }
  return 0;
}

// Like the disk walk, this stops at the first failure and leaves the copies opened before it in
// place for the caller to close.
int32_t initConnCacheOfAllInst(uint8_t capacity, uint8_t priority) {
  if (!isMasterOrSlaveRole()) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO serv master role is not master or slave, return ok.");
    return 0;
  }
  InstReadGuard guard;
  int32_t ret = 0;
  walkInsts([&](DbInstance *inst) {
    if (!isDiskRecordOfPrio(inst, priority)) return true;
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      return true;
    }
    if (initConnCacheOfInst(inst, capacity) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "init conn cache of db(%d) fail.", inst->dbId);
      ret = -1;
      return false;
    }
    return true;
  });
  return ret;
}

int32_t finiConnCacheOfInst(DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  if (inst->connReady[MODE_CACHE] == 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d) cache is not ready, return ok.", inst->dbId);
    return 0;
  }
  // Just the connections go; the copied file stays on disk until the next prepareCacheFileOfInst
  // clears it.
  closePool(inst, MODE_CACHE);
  KEMO_LOG(LOG_LEVEL_INFO, "fini conn cache of db(%d) succ.", inst->dbId);
  return 0;
}

// Pool 1 is closed whether it holds a read-cache or an NVRAM copy, as nothing here looks at the
// support flags.
int32_t finiConnCacheOfAllInst(void) {
  InstReadGuard guard;
  walkInsts([](DbInstance *inst) {
    (void)finiConnCacheOfInst(inst);
    return true;
  });
  return 0;
}

// The same walk as finiConnCacheOfAllInst but under the write lock, so it waits until running
// lookups have ended and holds off new ones until all the pools are closed.
int32_t closeDbCacheConnect(void) {
  InstWriteGuard guard;
  walkInsts([](DbInstance *inst) {
    (void)finiConnCacheOfInst(inst);
    return true;
  });
  return 0;
}

int32_t closeDbViewConnect(void) {
  InstWriteGuard guard;
  walkInsts([](DbInstance *inst) {
    closePool(inst, MODE_MEMORY);
    return true;
  });
  return 0;
}

// ---- NVRAM copies -------------------------------------------------------------------

int32_t initConnWriteCacheOfInst(DbInstance *inst, uint8_t capacity) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  if (inst->isSupportWriteCache == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "db(%d) don't support write cache, return ok.", inst->dbId);
    return 0;
  }
  if (initConnOfInst(inst, capacity, MODE_CACHE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init instance conn pool fail, init conn write cache fail.");
    return -1;
  }
  if (initDbTable(inst->dbId, inst->dbType, MODE_CACHE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init nvram db(%s) table failed.", inst->dbName);
    return -1;
  }
  if (initSnapshotVersionOfInst(inst->dbId, MODE_CACHE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init nvram db(%s) snapshot failed.", inst->dbName);
    return -1;
  }
  if (initDbIdInfoOfInst(inst->dbId, MODE_CACHE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init nvram db(%s) dbId info failed.", inst->dbName);
    return -1;
  }
  return 0;
}

int32_t createWriteCacheCfgDbConn(void) {
  if (initConnWriteCacheOfInst(&g_cfgDbInst, KEMO_CONN_POOL_CAPACITY) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init cache conn fail.");
    return -1;
  }
  return 0;
}

namespace {
// The fallback for the initDbTable hand-off: it fails, so that a database whose tables nobody can
// create does not pass for a ready one.
int32_t noTableCreation(int32_t dbId, const char *dbType, uint16_t mode) {
  (void)mode;
  KEMO_LOG(LOG_LEVEL_WARN, "get table info fail.(db %d type %s)", dbId, dbType != nullptr ? dbType : "");
  return -1;
}
}  // namespace

int32_t initDbTable(int32_t dbId, const char *dbType, uint16_t mode) {
  // The metadata tables are made by this library itself; those of other databases depend on dbType
  // and go through the hand-off.
  if (dbId == KEMO_CFG_DB_ID) {
    if (createCfgDbTable(mode) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "create nvram cfg table fail.");
      return -1;
    }
    return 0;
  }
  return callServHandOff(g_instHandOffs.initDbTable, noTableCreation, dbId, dbType, mode);
}

int32_t initAllDbTable(uint8_t priority) {
  list_head copies;
  // Works on copies of the records, so the registry lock is not held here while tables are
  // created. That matters because getDbConnOfDbInstance takes the lock itself.
  if (dumpDbInstByPrio(priority, &copies) != 0) return -1;
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    // The copies are chosen by priority alone, so the metadata database and records without a disk
    // store are filtered out here.
    if (!isDiskRecordOfPrio(inst, priority)) continue;
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      continue;
    }
    if (initDbTable(inst->dbId, inst->dbType, MODE_DISK) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "init db(%d) type(%s)table failed", inst->dbId, inst->dbType);
      ret = -1;
      break;
    }
  }
  // Reached after a break as well, so the copies are freed on success and on failure.
  freeInstElementList(&copies);
  return ret;
}

// ---- lending --------------------------------------------------------------------------

sqlite3 *getDbConnOfDbInstance(int32_t dbId, uint16_t mode) {
  if (mode >= KEMO_DB_POOL_NUM) return nullptr;
  if (isCfgDbId(dbId)) {
    return g_cfgDbInst.connReady[mode] != 0 ? getConnFromPool(&g_cfgDbInst.connPool[mode]) : nullptr;
  }
  InstReadGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(dbId=%d) in kemo server, get db connect fail.", dbId);
    return nullptr;
  }
  return inst->connReady[mode] != 0 ? getConnFromPool(&inst->connPool[mode]) : nullptr;
}

// Takes over conn in each case: it either joins the pool or is destroyed, so the caller must not
// use it afterwards.
void addDbConnToDbInst(int32_t dbId, sqlite3 *conn, uint16_t mode) {
  if (conn == nullptr) return;
  if (mode >= KEMO_DB_POOL_NUM) {
    (void)destorySqliteConn(conn);
    return;
  }
  if (isCfgDbId(dbId)) {
    // The pool may have been closed while the connection was out, or may refuse it; then the
    // connection is destroyed, since nobody else would close it.
    if (g_cfgDbInst.connReady[mode] == 0 || addConnToPool(&g_cfgDbInst.connPool[mode], conn) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "add db conn to pool fail(db id is:%d), destory this conn.", dbId);
      (void)destorySqliteConn(conn);
    }
    return;
  }
  InstReadGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(db id is:%d) in kemo server, destory this conn.",
             dbId);
    (void)destorySqliteConn(conn);
    return;
  }
  if (inst->connReady[mode] == 0 || addConnToPool(&inst->connPool[mode], conn) != 0)
    (void)destorySqliteConn(conn);
}

bool getDbIsSupportCacheOfDbInst(int32_t dbId) {
  if (dbId == -1) {
    KEMO_LOG(LOG_LEVEL_DBG, "invalid db id not support cache.");
    return false;
  }
  if (isCfgDbId(dbId)) {
    KEMO_LOG(LOG_LEVEL_DBG, "cfg db isSupportCache:%d isCacheReady:%d.", g_cfgDbInst.isSupportCache,
             g_cfgDbInst.connReady[MODE_CACHE]);
    // Support alone is not enough: before the copy is opened, and again after it is closed, the
    // answer is false and requests have to use the disk copy.
    return g_cfgDbInst.isSupportCache != 0 && g_cfgDbInst.connReady[MODE_CACHE] != 0;
  }
  InstReadGuard guard;
  const DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(dbId=%d) in kemo server, get db connect fail.", dbId);
    return false;
  }
  return inst->isSupportCache != 0 && inst->connReady[MODE_CACHE] != 0;
}

// Tells whether a write run on copy mode must also go to the disk copy. A 1 needs mode 1, a role
// other than standby and an open disk pool; a write-cache database needs write through as well.
uint8_t isNeedWriteDisk(int32_t dbId, uint16_t mode) {
  if (dbId == -1) {
    KEMO_LOG(LOG_LEVEL_DBG, "db id is invalid.");
    return 0;
  }
  if (getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_DBG, "standby node  do not  need write disk.");
    return 0;
  }
  if (mode != MODE_CACHE) {
    KEMO_LOG(LOG_LEVEL_DBG, "view or disk req  do not  need write disk.");
    return 0;
  }
  if (isCfgDbId(dbId)) {
    // For the metadata database the open disk pool decides alone, because its write-cache form
    // opens that pool just in write through off a standby.
    uint8_t ready = g_cfgDbInst.connReady[MODE_DISK];
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d) isDiskReady:%d.", dbId, ready);
    return ready != 0 ? 1 : 0;
  }
  uint8_t writeCache = 0;
  uint8_t diskReady = 0;
  {
    // The lock covers just the reading of the two flags; the decision below works on the copied
    // values.
    InstReadGuard guard;
    const DbInstance *inst = findInstById(dbId);
    if (inst == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(dbId=%d) in kemo server, get db connect fail.",
               dbId);
      return 0;
    }
    writeCache = inst->isSupportWriteCache;
    diskReady = inst->connReady[MODE_DISK];
  }
  KEMO_LOG(LOG_LEVEL_DBG, "db(%d) isSupportWriteCache:%d isDiskReady:%d.", dbId, writeCache, diskReady);
  // Example: with writeCache 1 in write back the answer is 0 even if the disk pool is open. With
  // writeCache 0, a read-cache database, the write mode is not asked: its copy is rebuilt from the
  // store file, so a write missing there would be lost.
  if (writeCache != 0 && getKemoClsFruStatus() != KEMO_WRITE_MODE_THROUGH) return 0;
  return diskReady != 0 ? 1 : 0;
}

// ---- durability -------------------------------------------------------------------------

namespace {

#ifdef KEMO_TEST_HOOKS
// Atomic because a test may set it while another thread is syncing.
std::atomic<void (*)(const char *)> s_onFileSync{nullptr};
#endif

// 0 when path is synced or not there, else -1.
int32_t syncPath(const char *path) {
  // A read-only descriptor is enough for fdatasync on Linux. With O_NOFOLLOW a symbolic link as
  // the last path component makes the open fail, which is reported as -1.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file has nothing to sync; this is common for the "-wal" file, which does not exist
    // after a clean close.
    if (errno == ENOENT) return 0;
    KEMO_LOG(LOG_LEVEL_WARN, "open (%s) to sync fail, errno(%d).", path, errno);
    return -1;
  }
  int32_t ret = fdatasync(fd) == 0 ? 0 : -1;
  // Logged before close, which could overwrite errno.
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "sync (%s) fail, errno(%d).", path, errno);
  (void)close(fd);
#ifdef KEMO_TEST_HOOKS
  void (*seen)(const char *) = s_onFileSync.load();
  // Reports just the files really synced, in that order, so a test can check that the log comes
  // before the main file.
  if (ret == 0 && seen != nullptr) seen(path);
#endif
  return ret;
}

}  // namespace

uint32_t dbPoolPathKind(const DbInstance *inst, uint32_t index) { return pathKindOf(inst, index); }

// Either file may be absent and still count as synced. If the log's sync fails, the main file is
// not tried and the result is -1.
int32_t syncDbFileOfKind(uint32_t kind, const char *name) {
  char file[KEMO_DB_PATH_SIZE] = {};
  // No pool opens a file without a path: nothing of it waits for a sync.
  if (name == nullptr || getDbFilePath(kind, name, file) != 0) return 0;
  // The 8 extra bytes hold the "-wal" suffix even after a path that fills its own buffer, so the
  // name is not cut short.
  char wal[KEMO_DB_PATH_SIZE + 8] = {};
  (void)snprintf(wal, sizeof(wal), "%s-wal", file);
  // Frames reach the file only through a checkpoint, which syncs the log
  // first; the log reset that follows one waits for the file's sync.
  return syncPath(wal) == 0 && syncPath(file) == 0 ? 0 : -1;
}

#ifdef KEMO_TEST_HOOKS
// Passing null turns the report off; the function set here runs on whichever thread does the sync.
void instTestOnFileSync(void (*seen)(const char *path)) { s_onFileSync.store(seen); }
#endif
