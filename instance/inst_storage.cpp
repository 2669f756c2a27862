// The registry's loaders over the storage layer's operations. Start-flow and
// snapshot-sync threads; each call runs on its own context (one borrowed or
// own connection) and holds the registry lock only to read a record's modes
// or to store the versions it read.
#include "instance/inst_storage.h"

#include <cstdio>
#include <cstring>

#include "instance/inst_list.h"
#include "instance/inst_manager.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/start_print.h"
#include "syslib/boundstr/boundstr.h"

namespace {

// Each public call here becomes one storage-layer operation, run by runStorageOp on a context that
// is created, used and destroyed within the call. Reads of a registered database pick their copy
// through readModeOf. The functions that take a file path open a connection of their own and pass
// it with KEMO_ALL_DB_ID. Callers then turn the outcome into 0 or -1, logging a failed context and
// a failed operation separately, and free the result. Versions read from a file go back into the
// registry through storeVersions, which looks the record up again under the write lock.
constexpr uint16_t MODE_DISK = 0;
constexpr uint16_t MODE_CACHE = 1;
constexpr uint16_t MODE_MEMORY = 2;

// Fallback that runStorageOp gives callServHandOff for context creation. Its null makes the run
// end as contextFailed, so no operation is attempted.
DbProcReqContext *noContext(int32_t dbId, uint16_t mode, sqlite3 *conn) {
  (void)mode;
  (void)conn;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO storage operations are not registered, no context for db(%d).", dbId);
  return nullptr;
}

// Fallback for the operation itself; it leaves *result alone, so the null set by runStorageOp
// stays and there is nothing to free.
int32_t noExec(uint64_t opcode, const void *input, DbProcReqContext *context, void **result) {
  (void)input;
  (void)context;
  (void)result;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO storage operations are not registered, operation(%llu) not run.",
           static_cast<unsigned long long>(opcode));
  return -1;
}

int32_t noDestroy(DbProcReqContext *context) {
  (void)context;
  return -1;
}

// Outcome of one operation. When contextFailed is set the operation never ran and ret is only its
// initial -1. A result can be present only when ret is 0, and it may be null even then, so readers
// test it separately.
struct OpRun {
  bool contextFailed;
  int32_t ret;
  void *result;  // the caller frees it with freeKemoMemSub
};

// Runs opcode with input on a context of dbId and mode (dbId -1: on conn).
OpRun runStorageOp(int32_t dbId, uint16_t mode, sqlite3 *conn, uint64_t opcode, const void *input) {
  OpRun run = {false, -1, nullptr};
  // conn is null for a registered database; the path-based callers pass the connection they opened
  // and still own it afterwards.
  DbProcReqContext *context = callServHandOff(g_instHandOffs.createContext, noContext, dbId, mode, conn);
  if (context == nullptr) {
    run.contextFailed = true;
    return run;
  }
  // Any non-zero ret is a failure, not just -1. The context is destroyed right after this call
  // whatever the outcome, and callers read the result only later, so the result must not depend on
  // the context.
  run.ret = callServHandOff(g_instHandOffs.execOp, noExec, opcode, input, context, &run.result);
  (void)callServHandOff(g_instHandOffs.destroyContext, noDestroy, context);
  // A failed operation may still have left a result. Freeing it here lets callers return on ret !=
  // 0 without leaking.
  if (run.ret != 0 && run.result != nullptr) {
    freeKemoMemSub(run.result);
    run.result = nullptr;
  }
  return run;
}

// The copy a read of database dbId goes to: memory for views and in-memory
// databases, else the cache copy when it is kept and open, else the disk.
uint16_t readModeOf(int32_t dbId) {
  // The guard ends with this function, so the file read that follows runs without the registry
  // lock.
  InstReadGuard guard;
  const DbInstance *inst = isCfgDbId(dbId) ? &g_cfgDbInst : findInstById(dbId);
  // An unregistered id is not refused here; it gets the disk mode and the operation decides the
  // outcome.
  if (inst == nullptr) return MODE_DISK;
  if (inst->storeType != KEMO_DB_STORE_DISK) return MODE_MEMORY;
  // Both conditions are needed: a database that supports a cache copy but whose cache pool is not
  // open is read from disk.
  return inst->connReady[MODE_CACHE] != 0 && inst->isSupportCache != 0 ? MODE_CACHE : MODE_DISK;
}

// A read of the metadata database's records with input.
int32_t queryCfgDbRecords(uint64_t opcode, const void *input) {
  // Success means only that the operation ran. The rows reach the registry through the storage
  // layer's row handler, so a returned result carries nothing for the caller and is freed unread.
  int32_t cfgId = getCfgDbId();
  OpRun run = runStorageOp(cfgId, readModeOf(cfgId), nullptr, opcode, input);
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  if (run.result != nullptr) freeKemoMemSub(run.result);
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, exec read cfg cmd fail.");
    return -1;
  }
  return 0;
}

// Opens the file at path for reading only; null when it is not there or not
// a database the server may open.
sqlite3 *openProbeConn(const char *path) {
  sqlite3 *conn = nullptr;
  // SQLite can hand back a handle even when opening fails, so the failure branch closes it;
  // closing a null handle does nothing, which covers a null path. Without the create flag a
  // missing file is an error and no empty database appears.
  if (path == nullptr || sqlite3_open_v2(path, &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      !hardenConnection(conn)) {
    (void)sqlite3_close(conn);
    return nullptr;
  }
  return conn;
}

// A file holds one version and one schema number; storeVersions spreads the version over four
// counters of the record.
struct StoredVersions {
  uint64_t version;
  uint32_t schema;
};

// Stores the versions read from a file into the record of dbId.
bool storeVersions(int32_t dbId, const StoredVersions &v, char (&name)[KEMO_DB_INST_NAME_SIZE]) {
  // The file was read without the lock, so the record may have gone in the meantime. It is
  // searched again by id, and a missing one gives false instead of a write through an old pointer.
  InstWriteGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) return false;
  // All four counters start equal: a stored version of 41 makes each of them 41.
  inst->snapshotVersion = v.version;
  inst->diskQueueSnapshotVersion = v.version;
  inst->realSnapshotVersion = v.version;
  inst->realDiskSnapshotVersion = v.version;
  inst->schemaVersion = v.schema;
  (void)strncpy_s(name, sizeof(name), inst->dbName, sizeof(name) - 1);
  return true;
}

// Reads the version row of dbId into its record.
int32_t loadVersionsInto(int32_t dbId) {
  StoredVersions v = {};
  // Receives the three versions not needed here. The query refuses null outputs, and they come
  // from the same row as v.version, so nothing is lost.
  uint64_t unused = 0;
  if (querySnapshotVersion(dbId, &v.version, &unused, &unused, &unused, &v.schema) != 0) return -1;
  // storeVersions copies the name out under its lock, so the log line below does not touch the
  // record after the lock is released.
  char name[KEMO_DB_INST_NAME_SIZE] = {};
  if (!storeVersions(dbId, v, name)) return -1;
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "db id = %d name = %s realSnapshotversion = %lu ", dbId, name,
             static_cast<unsigned long>(v.version));
  }
  return 0;
}

// Ids of the disk databases (id not 0) of priority, in registry order.
template <typename Each>
int32_t forDiskDbsOfPrio(uint8_t priority, Each each) {
  // The walk runs over copies, not live records, because the callback reads or writes files and
  // loadVersionsInto takes the registry's write lock for each database.
  list_head copies;
  if (dumpDbInstByPrio(priority, &copies) != 0) return -1;
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->dbId == KEMO_CFG_DB_ID || inst->storeType != KEMO_DB_STORE_DISK) continue;
    // The first failure ends the walk; databases handled before it keep their changes. Leaving by
    // break rather than return lets the copies be freed below.
    if (each(inst->dbId) != 0) {
      ret = -1;
      break;
    }
  }
  freeInstElementList(&copies);
  return ret;
}

}  // namespace

int32_t getAllInstFromCfgDb(uint32_t mediaFilter) {
  return queryCfgDbRecords(KEMO_DISK_OP_QUERY_DB_INST, &mediaFilter);
}

int32_t getAllViewRowsFromCfgDb(void) { return queryCfgDbRecords(KEMO_DISK_OP_LOAD_VIEWS, nullptr); }

int32_t getSingleDbinstFromCfgDb(const char *name) {
  if (name == nullptr) return -1;
  return queryCfgDbRecords(KEMO_DISK_OP_QUERY_ONE_DB_INST, name);
}

// The outputs are written only after every check has passed, so a failure leaves the caller's
// values as they were.
int32_t queryCfgVersion(int32_t dbId, uint64_t *snapshot, uint64_t *realCache, uint64_t *realDisk,
                        uint32_t *schema) {
  if (snapshot == nullptr || realCache == nullptr || realDisk == nullptr || schema == nullptr) return -1;
  OpRun run = runStorageOp(dbId, readModeOf(dbId), nullptr, KEMO_DISK_OP_READ_SNAPSHOT, nullptr);
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, exec read cfg cmd fail.");
    return -1;
  }
  // An operation can succeed without returning a row; that counts as a failure here, since there
  // is no version to report.
  if (run.result == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, result is NULL.");
    return -1;
  }
  const auto *row = static_cast<const DbSnapshotVersionRow *>(run.result);
  *snapshot = row->version;
  *realCache = row->version;
  *realDisk = row->version;
  *schema = row->schemaVersion;
  freeKemoMemSub(run.result);
  return 0;
}

int32_t querySnapshotVersion(int32_t dbId, uint64_t *snapshot, uint64_t *diskQueue, uint64_t *realCache,
                             uint64_t *realDisk, uint32_t *schema) {
  // Only diskQueue needs a check here, as queryCfgVersion checks the other pointers. It is then
  // filled from realDisk, which holds the same stored version.
  if (diskQueue == nullptr || queryCfgVersion(dbId, snapshot, realCache, realDisk, schema) != 0) return -1;
  *diskQueue = *realDisk;
  return 0;
}

int32_t getSnapshotVersionOfAllInst(uint8_t priority) { return forDiskDbsOfPrio(priority, loadVersionsInto); }

int32_t getSnapshotVersionByName(const char *name) {
  // Stays -1 when the name is not registered. The inner block drops the read guard before
  // loadVersionsInto, which needs the write guard to store what it read.
  int32_t dbId = -1;
  {
    InstReadGuard guard;
    const DbInstance *inst = findInstByName(name);
    if (inst != nullptr) dbId = inst->dbId;
  }
  if (dbId == -1) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name != nullptr ? name : "");
    return -1;
  }
  if (loadVersionsInto(dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server query db snapshot version failed(dbName=%s).", name);
    return -1;
  }
  return 0;
}

int32_t initDbInfoOfAllInst(uint8_t priority) {
  // Unlike forDiskDbsOfPrio, this walks the live records and keeps the read guard during the
  // writes. initDbIdInfoOfInst is given its mode and takes no registry guard itself; a callee that
  // needed the write guard would not fit here.
  InstReadGuard guard;
  int32_t ret = 0;
  // The callback returns true to go on to the next record and false to stop the walk.
  walkInsts([&](DbInstance *inst) {
    if (inst->dbId == KEMO_CFG_DB_ID || inst->storeType != KEMO_DB_STORE_DISK ||
        inst->startPriority != priority) {
      return true;
    }
    // A record still starting is passed over with a warning and does not turn the result into -1.
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      return true;
    }
    if (initDbIdInfoOfInst(inst->dbId, 0) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "init db(%d) dbInfo failed.", inst->dbId);
      ret = -1;
      return false;
    }
    return true;
  });
  return ret;
}

int32_t initSnapshotVersionOfInst(int32_t dbId, uint16_t mode) {
  OpRun run = runStorageOp(dbId, mode, nullptr, KEMO_DISK_OP_INIT_SNAPSHOT, nullptr);
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "init snapshot version of instance fail, create read req context fail.");
    return -1;
  }
  if (run.result != nullptr) freeKemoMemSub(run.result);
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init snapshot version of instance fail, exec init snapshot version cmd fail.");
    return -1;
  }
  return 0;
}

int32_t runInstOp(int32_t dbId, uint16_t mode, uint64_t opcode, const char *contextFailure,
                  const char *execFailure) {
  OpRun run = runStorageOp(dbId, mode, nullptr, opcode, nullptr);
  if (run.contextFailed) {
    // The caller's text goes through "%s", so a percent sign in it is not taken as a format.
    KEMO_LOG(LOG_LEVEL_WARN, "%s", contextFailure);
    return -1;
  }
  if (run.result != nullptr) freeKemoMemSub(run.result);
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", execFailure);
    return -1;
  }
  return 0;
}

int32_t initDbIdInfoOfInst(int32_t dbId, uint16_t mode) {
  DbInfoRow row = {};
  (void)strncpy_s(row.key, sizeof(row.key), "dbId", 4);
  // The id is stored as decimal text: for database 21 the row is key "dbId", value "21".
  int n = snprintf(row.value, sizeof(row.value), "%d", dbId);
  if (n <= 0) return -1;
  OpRun run = runStorageOp(dbId, mode, nullptr, KEMO_DISK_OP_SET_DB_INFO, &row);
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db info fail, create db req context fail.");
    return -1;
  }
  if (run.result != nullptr) freeKemoMemSub(run.result);
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db info fail, exec set db info cmd fail.");
    return -1;
  }
  return 0;
}

int32_t initSnapshotVersionOfAllInst(uint8_t priority) {
  // The walk passes only an id, so the lambda fixes the mode to the disk copy.
  if (forDiskDbsOfPrio(priority, [](int32_t dbId) { return initSnapshotVersionOfInst(dbId, MODE_DISK); }) !=
      0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init snapshot version failed.");
    return -1;
  }
  return 0;
}

int32_t querySnapshotByDBName(const char *path, uint64_t *version) {
  if (version == nullptr) return -1;
  sqlite3 *conn = openProbeConn(path);
  if (conn == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:open db(%s) fail.", path != nullptr ? path : "");
    return -1;
  }
  // KEMO_ALL_DB_ID together with conn makes the context work on this connection instead of a
  // registered database's pool. The connection is closed before the outcome is examined, so every
  // return below is already clear of it.
  OpRun run = runStorageOp(KEMO_ALL_DB_ID, MODE_DISK, conn, KEMO_DISK_OP_READ_SNAPSHOT, nullptr);
  (void)destorySqliteConn(conn);
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_SNAPSHOT_SYNC:get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:read db(%s) snapshot fail, ret(%d).", path, run.ret);
    return -1;
  }
  if (run.result == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:get db snapshot info from db(%s), the result is empty.",
             path);
    return -1;
  }
  *version = static_cast<const DbSnapshotVersionRow *>(run.result)->version;
  freeKemoMemSub(run.result);
  return 0;
}

int32_t createCfgProSNTable(const char *path) {
  // This call writes, so it uses createSqliteConn rather than the read-only probe.
  sqlite3 *conn = path != nullptr ? createSqliteConn(path) : nullptr;
  // Starts as a context failure, so a null path or a failed open takes the same log and return as
  // a context that could not be created.
  OpRun run = {true, -1, nullptr};
  if (conn != nullptr) {
    run = runStorageOp(KEMO_ALL_DB_ID, MODE_DISK, conn, KEMO_DISK_OP_CREATE_PRODUCT_SN, nullptr);
    (void)destorySqliteConn(conn);
  }
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "init cfg db fail, create cfg db req context fail.");
    return -1;
  }
  if (run.result != nullptr) freeKemoMemSub(run.result);
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init cfg db fail, create cfg product SN table fail.");
    return -1;
  }
  return 0;
}

int32_t queryDbInfo(const char *path, const char *key, char value[KEMO_DB_INFO_SIZE]) {
  if (key == nullptr || value == nullptr) return -1;
  sqlite3 *conn = openProbeConn(path);
  if (conn == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "get dbId info fail, exec read cmd fail.");
    return -1;
  }
  OpRun run = runStorageOp(KEMO_ALL_DB_ID, MODE_DISK, conn, KEMO_DISK_OP_READ_DB_INFO, key);
  (void)destorySqliteConn(conn);
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "get dbId info fail, exec read cmd fail.");
    return -1;
  }
  if (run.result == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "get dbid info from db(%s), the result is empty.", path);
    return -1;
  }
  // The length is capped at KEMO_DB_INFO_SIZE - 1, which leaves room for the terminator; a longer
  // stored value is cut.
  const char *stored = static_cast<const char *>(run.result);
  (void)strncpy_s(value, KEMO_DB_INFO_SIZE, stored, strnlen(stored, KEMO_DB_INFO_SIZE - 1));
  freeKemoMemSub(run.result);
  return 0;
}

int32_t queryCfgProSN(const char *path, char sn[KEMO_PRODUCT_SN_SIZE]) {
  if (sn == nullptr) return -1;
  sqlite3 *conn = openProbeConn(path);
  // Preset as a context failure, so a file that cannot be opened is reported by the first check
  // below.
  OpRun run = {true, -1, nullptr};
  if (conn != nullptr) {
    run = runStorageOp(KEMO_ALL_DB_ID, MODE_DISK, conn, KEMO_DISK_OP_READ_PRODUCT_SN, nullptr);
    (void)destorySqliteConn(conn);
  }
  if (run.contextFailed) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  if (run.ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get product sn info from cfg db fail, exec read cfg cmd fail.");
    return -1;
  }
  const char *stored = static_cast<const char *>(run.result);
  // A blank serial number counts as none stored. The operation itself succeeded in this case, so a
  // non-null result still has to be freed before returning.
  if (stored == nullptr || stored[0] == '\0') {
    KEMO_LOG(LOG_LEVEL_INFO, "get product sn info from cfg, the result is empty.");
    if (run.result != nullptr) freeKemoMemSub(run.result);
    return -1;
  }
  (void)strncpy_s(sn, KEMO_PRODUCT_SN_SIZE, stored, strnlen(stored, KEMO_PRODUCT_SN_SIZE - 1));
  freeKemoMemSub(run.result);
  return 0;
}
