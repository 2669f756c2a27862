// Run-time start and stop of one database and the lookups (inst_runtime.h).
// Any thread that applies a create or delete result, or the DB-management
// thread: the registry lock is held for each lookup or change and released
// before pools are closed, Paxos instances started or stopped or files
// removed.
#include "instance/inst_runtime.h"

#include <cstring>

#include "instance/inst_conn.h"
#include "instance/inst_handoff.h"
#include "instance/inst_list.h"
#include "instance/inst_path.h"
#include "instance/inst_storage.h"
#include "instance/paxos_binding.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"

namespace {

constexpr uint32_t MODE_DISK = 0;
constexpr uint32_t MODE_CACHE = 1;
constexpr uint16_t MODE_MEMORY = 2;

int32_t noPaxosOp(int32_t) { return -1; }
int32_t noByName(const char *) { return -1; }

void copyDbName(char (&out)[KEMO_DB_INST_NAME_SIZE], const char *name) {
  memset(out, 0, sizeof(out));
  if (name != nullptr) (void)memcpy(out, name, strnlen(name, sizeof(out) - 1));
}

// Removes the directory of kind of name recursively, logged.
void removeDbDir(uint32_t kind, const char *name) {
  char dir[KEMO_DB_PATH_SIZE];
  if (getDbDirPath(kind, name, dir) != 0) return;
  (void)DRUK_CmdRm(dir, 0);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete db dir name=%s.", dir);
}

// The in-memory database's directory "<cache>/<name>".
void removeMemDir(const char *name) { removeDbDir(KEMO_DB_PATH_CACHE, name); }

// Runs fn on the registered record named name under the read lock; -1 when
// it is not registered.
template <typename Fn>
int32_t withInstByName(const char *name, Fn fn) {
  InstReadGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst == nullptr) return -1;
  return fn(inst);
}

void setPaxosIdByName(const char *name, int32_t paxosId) {
  InstWriteGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst != nullptr) inst->paxosId = paxosId;
}

// Creates the Paxos instance of the named record (from a copy) and binds
// it; the library runs with no registry lock held. 0 / -1.
int32_t createPaxosOfName(const char *name, uint8_t callerFlag, bool logAsInit) {
  DbInstance copy = {};
  if (dumpKemoInstByDbName(name, &copy) != 0) return -1;
  int32_t paxosId = -1;
  if (createDbPaxosInst(&copy, getConsistentType(), callerFlag, &paxosId) != 0) {
    if (paxosId != -1) (void)callServHandOff(g_instHandOffs.finiPaxos, noPaxosOp, paxosId);
    KEMO_LOG(LOG_LEVEL_WARN, logAsInit ? "init db instance fail, init paxos instance fail."
                                       : "create db paxos instance fail.");
    return -1;
  }
  setPaxosIdByName(name, paxosId);
  if (callServHandOff(g_instHandOffs.startPaxos, noPaxosOp, paxosId) != 0) {
    (void)callServHandOff(g_instHandOffs.finiPaxos, noPaxosOp, paxosId);
    setPaxosIdByName(name, -1);
    KEMO_LOG(LOG_LEVEL_WARN, logAsInit ? "init db instance fail, start paxos instance fail."
                                       : "start db paxos instance fail.");
    return -1;
  }
  return 0;
}

// Stops and finalises the named record's Paxos instance (no lock held while
// the library runs); its Paxos id becomes -1.
void stopPaxosOfName(const char *name) {
  int32_t paxosId = -1;
  {
    InstReadGuard guard;
    const DbInstance *inst = findInstByName(name);
    if (inst != nullptr) paxosId = inst->paxosId;
  }
  if (paxosId == -1) return;
  (void)callServHandOff(g_instHandOffs.stopPaxos, noPaxosOp, paxosId);
  (void)callServHandOff(g_instHandOffs.finiPaxos, noPaxosOp, paxosId);
  setPaxosIdByName(name, -1);
}

// Disk pool, version row, tables and "dbId" row of a new disk database.
int32_t initDiskDbFile(const char *name, int32_t dbId, const char *dbType) {
  if (withInstByName(
          name, [](DbInstance *inst) { return initConnDiskOfInst(inst, KEMO_CONN_POOL_CAPACITY); }) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db instance fail, init instance connect pool fail.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init db instance fail.");
    return -1;
  }
  if (initSnapshotVersionOfInst(dbId, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, add db instance to list fail.");
    return -1;
  }
  if (initDbTable(dbId, dbType, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init table on disk fail.");
    return -1;
  }
  if (initDbIdInfoOfInst(dbId, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init dbid info fail.");
    return -1;
  }
  return 0;
}

int32_t notFound(const char *name) {
  KEMO_LOG(LOG_LEVEL_WARN, "not find db(%s) info in mem.", name != nullptr ? name : "");
  return -1;
}

}  // namespace

// ---- run-time start and stop --------------------------------------------------------------

int32_t startDiskDbInst(const DbInstance *record) {
  if (record == nullptr) return -1;
  const uint16_t writeMode = getKemoClsFruStatus();  // read once
  const uint16_t role = getKemoServRole();
  char name[KEMO_DB_INST_NAME_SIZE];
  copyDbName(name, record->dbName);
  if (isMasterOrSlave(role)) {
    if (initDiskDbFile(name, record->dbId, record->dbType) != 0) return -1;
    // Written on its NVRAM copy only.
    if (writeMode == KEMO_WRITE_MODE_BACK && record->isSupportWriteCache != 0) {
      (void)finiConnDiskOfInstByName(name);
    }
  } else if (role == KEMO_SERV_STANDBY_ROLE) {
    if (record->isSupportWriteCache == 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server standby node only create write cache instance.");
      (void)destoryDbInst(name);
      return 0;
    }
  } else {
    // No role yet: the database stays registered and starts with the
    // start-work flow that gives the node its role.
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO server role(%u) is not set, db(%s) starts with the start work.",
             static_cast<unsigned>(role), name);
    return 0;
  }
  if (initConnCacheOfInstByName(name, KEMO_CONN_POOL_CAPACITY) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init cache conn fail.");
    return -1;
  }
  if (isStartFeatureIncludeNvram() && withInstByName(name, [](DbInstance *inst) {
                                        return initConnWriteCacheOfInst(inst, KEMO_CONN_POOL_CAPACITY);
                                      }) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init cache conn fail.");
    return -1;
  }
  if (getSnapshotVersionByName(name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "query db(%s) snapshot version failed %d.", name, -1);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance snapshotversion failed.");
    return -1;
  }
  uint16_t state = getKemoServState();
  if ((state == KEMO_NORMAL_STATE || state == KEMO_UPGRADE_STATE) && createPaxosOfName(name, 0, true) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update DB instance fail, init table fail.");
    return -1;
  }
  return 0;
}

int32_t startDdDbInst(const DbInstance *record) {
  if (record == nullptr) return -1;
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO serv master role is not master, return KEMO_OK.");
    return 0;
  }
  if (record->storeType != KEMO_DB_STORE_MEM) {
    KEMO_LOG(LOG_LEVEL_DBG, "db(%s) is not dd, return ok.", record->dbName);
    return 0;
  }
  char name[KEMO_DB_INST_NAME_SIZE];
  copyDbName(name, record->dbName);
  const char *failure = nullptr;
  if (makeDbDirectory(KEMO_DB_PATH_CACHE, name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "mkdir (%s) failed.", name);
    failure = "KEMO server start dd DB instance fail, make db mem dir fail.";
  } else if (withInstByName(name, [](DbInstance *inst) {
               return initConnMemOfInst(inst, KEMO_CONN_POOL_CAPACITY);
             }) != 0) {
    failure = "KEMO server start dd DB instance fail, init db conn mem fail.";
  } else if (initDbTable(record->dbId, record->dbType, MODE_MEMORY) != 0) {
    failure = "KEMO server start dd DB instance fail, init table on mem fail.";
  }
  if (failure == nullptr) return 0;
  DbInstElement key = {};
  copyDbName(key.inst.dbName, name);
  (void)delInstToDbList(&key);
  KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
  return -1;
}

int32_t stopDiskDbInst(const char *name) {
  if (name == nullptr) return 0;
  char key[KEMO_DB_INST_NAME_SIZE];
  copyDbName(key, name);
  const bool writeCache = isDbSupportWriteCacheByName(key) != 0;
  const bool paxosLogInNvram = isPaxosLogSupportWriteCacheByName(key);
  (void)finiConnDiskOfInstByName(key);
  (void)finiConnCacheOfInstByName(key);
  (void)finiConnMemOfInstByName(key);
  int32_t dbId = getDbInstByDbName(key);
  if (dbId != -1) instDelDbSqlInfo(dbId);
  // The directories go only once the Paxos instance no longer writes its log
  // there; the paths need the record's import sequence, so they are built
  // before the record goes.
  char nvramDir[KEMO_DB_PATH_SIZE] = {};
  char storeDir[KEMO_DB_PATH_SIZE] = {};
  char cacheDir[KEMO_DB_PATH_SIZE] = {};
  const bool keepsNvram = writeCache || paxosLogInNvram;
  const bool onDisk = isMasterOrSlave(getKemoServRole());
  if (keepsNvram && getDbDirPath(KEMO_DB_PATH_NVRAM, key, nvramDir) != 0) nvramDir[0] = '\0';
  if (onDisk && (getDbDirPath(KEMO_DB_PATH_STORE, key, storeDir) != 0 ||
                 getDbDirPath(KEMO_DB_PATH_CACHE, key, cacheDir) != 0)) {
    storeDir[0] = '\0';
    cacheDir[0] = '\0';
  }
  if (destoryDbInst(key) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, destory db instance fail.");
  }
  for (const char *dir : {nvramDir, storeDir, cacheDir}) {
    if (dir[0] == '\0') continue;
    (void)DRUK_CmdRm(dir, 0);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete db dir name=%s.", dir);
  }
  return 0;
}

int32_t stopDdDbInst(const char *name) {
  if (name == nullptr) return 0;
  char key[KEMO_DB_INST_NAME_SIZE];
  copyDbName(key, name);
  (void)finiConnDiskOfInstByName(key);
  (void)finiConnCacheOfInstByName(key);
  (void)finiConnMemOfInstByName(key);
  if (destoryDbInst(key) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server delete DB instance fail, destory db instance fail.");
  }
  removeMemDir(key);
  return 0;
}

// ---- by name (DB management) ----------------------------------------------------------------

int32_t stopDbInstanceByName(const char *name) {
  if (name == nullptr || getDbInstByDbName(name) == -1) return notFound(name);
  char key[KEMO_DB_INST_NAME_SIZE];
  copyDbName(key, name);
  {
    InstWriteGuard guard;
    DbInstance *inst = findInstByName(key);
    if (inst != nullptr) inst->instState = KEMO_DB_INST_CREATED;
  }
  // A finalised instance's id names nothing any more: the record answers -1
  // until a start by name creates a new instance.
  stopPaxosOfName(key);
  (void)finiConnCacheOfInstByName(key);
  (void)finiConnDiskOfInstByName(key);
  return 0;
}

int32_t startDbInstanceByName(const char *name) {
  if (name == nullptr || getDbInstByDbName(name) == -1) return notFound(name);
  char key[KEMO_DB_INST_NAME_SIZE];
  copyDbName(key, name);
  DbInstance before = {};
  if (dumpKemoInstByDbName(key, &before) != 0) return notFound(name);
  if (initConnDiskOfInstByName(key, KEMO_CONN_POOL_CAPACITY) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init conn pool instance fail.");
    return -1;
  }
  // A failure closes the disk pool only when this start opened it: a start
  // of a running database that fails leaves its pool to it.
  auto undoDiskPool = [&]() {
    if (before.connReady[MODE_DISK] == 0) (void)finiConnDiskOfInstByName(key);
  };
  if (getSnapshotVersionByName(key) != 0) {
    undoDiskPool();
    return -1;  // logged by the version read
  }
  if (createPaxosOfName(key, 0, false) != 0) {
    undoDiskPool();
    return -1;
  }
  if (initConnCacheOfInstByName(key, KEMO_CONN_POOL_CAPACITY) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init conn cache fail.");
    stopPaxosOfName(key);
    undoDiskPool();
    return -1;
  }
  return 0;
}

int32_t startSingleInstanceByName(const char *name) {
  DbInstance record = {};
  if (name == nullptr || dumpKemoInstByDbName(name, &record) != 0) return notFound(name);
  char key[KEMO_DB_INST_NAME_SIZE];
  copyDbName(key, name);
  if (startDiskDbInst(&record) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start db(%s) inst failed.", key);
    return -1;
  }
  // A standby drops a database without write cache: nothing left to restart.
  if (getDbInstByDbName(key) == -1) return 0;
  if (callServHandOff(g_instHandOffs.upgradeDbFile, noByName, static_cast<const char *>(key)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "upgrade db(%s) failed.", key);
    return -1;
  }
  if (callServHandOff(g_instHandOffs.loadSingleDbInfo, noByName, static_cast<const char *>(key)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "load db(%s) info failed.", key);
    return -1;
  }
  setDbInstState(record.dbId, KEMO_DB_INST_READY);
  cleanLastImportDbFile(&record);
  return 0;
}

int32_t startDbCacheConnectByName(const char *name) {
  return initConnCacheOfInstByName(name, KEMO_CONN_POOL_CAPACITY);
}

int32_t stopDbCacheConnectByName(const char *name) { return finiConnCacheOfInstByName(name); }

int32_t finiConnCacheOfInstByName(const char *name) { return updateInstByName(name, finiConnCacheOfInst); }

// ---- lookups ------------------------------------------------------------------------------

int32_t getDbStoreTypeByName(const char *name) {
  if (isCfgDbName(name)) return g_cfgDbInst.storeType;
  InstReadGuard guard;
  const DbInstance *inst = findInstByName(name);
  return inst != nullptr ? inst->storeType : KEMO_DB_STORE_NONE;
}

int32_t getDbStoreTypeByDbId(int32_t dbId) {
  if (dbId == KEMO_CFG_DB_ID) return g_cfgDbInst.storeType;
  InstReadGuard guard;
  const DbInstance *inst = findInstById(dbId);
  return inst != nullptr ? inst->storeType : KEMO_DB_STORE_NONE;
}

sqlite3 *getDbConnCacheOfDbInst(int32_t dbId) {
  if (isCfgDbId(dbId)) return nullptr;
  {
    InstReadGuard guard;
    const DbInstance *inst = findInstById(dbId);
    if (inst == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo instance(dbId=%d) in kemo server, get db connect fail.",
               dbId);
      return nullptr;
    }
    if (inst->connReady[MODE_CACHE] != 1) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo instance(dbId=%d) not support cache, get db connect fail.", dbId);
      return nullptr;
    }
  }
  return getDbConnOfDbInstance(dbId, MODE_CACHE);
}
