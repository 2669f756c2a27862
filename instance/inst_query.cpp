// Lookups of the DB instance registry by database id, by name and by Paxos
// instance id. Any thread: each takes the registry lock shared (openDbInst
// and the record changes exclusive); what a caller keeps is copied out under
// the lock. Lookups marked "metadata first" answer from the static record
// when the key is the metadata database's.
#include "instance/inst_list.h"
#include "instance/inst_manager.h"
#include "platform/dbg_log.h"
#include "syslib/boundstr/boundstr.h"

namespace {

// These three values index connReady and connPool of a record, so they must match the order of
// those arrays.
constexpr uint16_t MODE_DISK = 0;
constexpr uint16_t MODE_CACHE = 1;
constexpr uint16_t MODE_MEMORY = 2;

// Keeps a null name from reaching a %s in the log calls; it is logged as empty text.
const char *shown(const char *name) { return name != nullptr ? name : ""; }

// Runs read(inst) on the list record found by find() under the shared lock;
// false when there is none.
template <typename Find, typename Read>
bool readInst(Find find, Read read) {
  // The guard lasts until the return, so find and read see the same record with no writer in
  // between. The pointer must not be kept beyond read; callers copy the fields they need into
  // their own variables.
  InstReadGuard guard;
  DbInstance *inst = find();
  // read does not run when nothing is found, so the caller's variables keep the values they were
  // preset with.
  if (inst == nullptr) return false;
  read(inst);
  return true;
}

// The counterpart of readInst under the exclusive lock. Any callback that writes to a record
// belongs here, because readInst lets other readers in at the same time.
template <typename Find, typename Change>
bool changeInst(Find find, Change change) {
  InstWriteGuard guard;
  DbInstance *inst = find();
  if (inst == nullptr) return false;
  change(inst);
  return true;
}

// The pool that serves a database's reads: memory for views and in-memory
// databases, else the cache copy while it is open, else the disk copy.
uint16_t activeMode(const DbInstance *inst) {
  // The result names the pool to look at, not one that is ready: a disk database with neither pool
  // open still gives MODE_DISK, so callers check connReady for the mode they receive.
  if (inst->storeType != KEMO_DB_STORE_DISK) return MODE_MEMORY;
  return inst->connReady[MODE_CACHE] != 0 ? MODE_CACHE : MODE_DISK;
}

}  // namespace

// ---- by id ----------------------------------------------------------------------------

int32_t getPaxosIdOfDbInst(int32_t dbId) {
  // The metadata database is answered from its static record without taking the registry lock.
  if (isCfgDbId(dbId)) return g_cfgDbInst.paxosId;
  int32_t paxosId = -1;
  if (readInst([&] { return findInstById(dbId); }, [&](DbInstance *inst) { paxosId = inst->paxosId; })) {
    return paxosId;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no kemo id(%d) in kemo server.", dbId);
  return -1;
}

// Unlike getPaxosIdOfDbInst, this keeps the status apart from the value. When the id is unknown,
// *paxosId is left untouched.
int32_t getPaxosIdByDbId(int32_t dbId, int32_t *paxosId) {
  if (paxosId == nullptr) return -1;
  if (isCfgDbId(dbId)) {
    *paxosId = g_cfgDbInst.paxosId;
    return 0;
  }
  if (readInst([&] { return findInstById(dbId); }, [&](DbInstance *inst) { *paxosId = inst->paxosId; })) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no paxos of kemo dbid(%d) in kemo server.", dbId);
  return -1;
}

// The buffer must hold KEMO_DB_INST_NAME_SIZE bytes; at most one less is copied, which leaves room
// for the terminator. The copy is made under the lock, so the name stays usable after the record
// changes. A null buffer fails before any lookup and shares the log line for an unknown id.
int32_t getDbNameByDbInst(int32_t dbId, char name[KEMO_DB_INST_NAME_SIZE]) {
  if (name != nullptr && readInst([&] { return findInstById(dbId); },
                                  [&](DbInstance *inst) {
                                    (void)strncpy_s(name, KEMO_DB_INST_NAME_SIZE, inst->dbName,
                                                    KEMO_DB_INST_NAME_SIZE - 1);
                                  })) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "get db name fail, there is no KEMO name with id(%d) in memory).", dbId);
  return -1;
}

// An unknown id leaves the preset false, so 0 means either not listed or listed with another
// virOption.
int32_t checkDbisRealdbByDbId(int32_t dbId) {
  bool real = false;
  (void)readInst([&] { return findInstById(dbId); },
                 [&](DbInstance *inst) { real = inst->virOption == KEMO_DB_VIR_OPTION_REAL; });
  if (real) return 1;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: db(%d) is not realdb.", dbId);
  return 0;
}

// Judges by the connection pool, whereas checkDbIsBusy judges by the reference count. The results
// differ too: busy is 1 here and -1 there. An unknown id is reported as not busy.
int32_t checkDbIsBusyById(int32_t dbId) {
  bool busy = false;
  if (!readInst([&] { return findInstById(dbId); },
                [&](DbInstance *inst) {
                  uint16_t mode = activeMode(inst);
                  // This leaves only the callback. readInst still returns true, so a pool that is
                  // not open counts as not busy, and its mutex is not touched.
                  if (inst->connReady[mode] == 0) return;
                  DbConnPool *pool = &inst->connPool[mode];
                  (void)pthread_mutex_lock(&pool->mutex);
                  // A connection that is not idle is in use: with capacity 8, 7 idle means busy
                  // and 8 idle means free. The pool mutex is taken while the registry lock is
                  // held, so code holding a pool mutex must not go on to wait for the registry
                  // lock.
                  busy = pool->idleCount < pool->capacity;
                  (void)pthread_mutex_unlock(&pool->mutex);
                })) {
    KEMO_LOG(LOG_LEVEL_INFO, "check db is busy fail, there is no KEMO id in memory(db id:%d).", dbId);
    return 0;
  }
  if (!busy) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server check DB busy fail, DB is busy.");
  return 1;
}

// The empty callback is deliberate, as only the result of the search matters. The metadata
// database counts as existing even when the list does not hold it.
int32_t isDbInstExist(int32_t dbId) {
  if (readInst([&] { return findInstById(dbId); }, [](DbInstance *) {}) || isCfgDbId(dbId)) return 1;
  KEMO_LOG(LOG_LEVEL_DBG, "find db instance fail, there is no db  with id(%d) in memory).", dbId);
  return 0;
}

// Returns 0 for a listed id and -1 otherwise. The change is empty, so no field of the record is
// altered.
int32_t closeDbInst(int32_t dbId) {
  if (changeInst([&] { return findInstById(dbId); }, [](DbInstance *) {})) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "close db instance fail, there is no KEMO id in memory(db id:%d).", dbId);
  return -1;
}

// Needs the exclusive lock because it writes to the record. The search covers the list alone, with
// no shortcut to the static metadata record.
int32_t updateDbInstSchemaById(int32_t dbId, uint32_t schemaVersion) {
  if (changeInst([&] { return findInstById(dbId); },
                 [&](DbInstance *inst) { inst->schemaVersion = schemaVersion; })) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "update db %d schema failed.", dbId);
  return -1;
}

uint8_t isDbSupportWriteCacheById(int32_t dbId) {
  // This id stands for no single database, so it is refused before the lookup. The 0 returned is
  // the same as for an unknown id or a database without write cache; only the log differs.
  if (dbId == KEMO_ALL_DB_ID) {
    KEMO_LOG(LOG_LEVEL_ERR, "db id is invalid.");
    return 0;
  }
  if (dbId == KEMO_CFG_DB_ID) return g_cfgDbInst.isSupportWriteCache;
  uint8_t support = 0;
  if (readInst([&] { return findInstById(dbId); },
               [&](DbInstance *inst) { support = inst->isSupportWriteCache; })) {
    return support;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db %d info", dbId);
  return 0;
}

// The reverse of getPaxosIdOfDbInst: the metadata database is recognised by its Paxos id first,
// then the list is searched.
int32_t getDbIdOfPaxosInst(int32_t paxosId) {
  if (isCfgDbPaxosId(paxosId)) return g_cfgDbInst.dbId;
  int32_t dbId = -1;
  if (readInst([&] { return findInstByPaxosId(paxosId); }, [&](DbInstance *inst) { dbId = inst->dbId; })) {
    return dbId;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no db id march with paxos instance(%d) in kemo Server.", paxosId);
  return -1;
}

// ---- by name ----------------------------------------------------------------------------

int32_t getDbInstByDbName(const char *name) {
  int32_t dbId = -1;
  if (readInst([&] { return findInstByName(name); }, [&](DbInstance *inst) { dbId = inst->dbId; })) {
    return dbId;
  }
  KEMO_LOG_LIMITED(900, 900, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                   "Get db instance fail, there is no KEMO id in memory(db file name:%s).", shown(name));
  return -1;
}

// On failure *dbId keeps its old value. A null dbId ends in the same log line as an unknown name.
int32_t getDbIdByDbName(int32_t *dbId, const char *name) {
  if (dbId != nullptr &&
      readInst([&] { return findInstByName(name); }, [&](DbInstance *inst) { *dbId = inst->dbId; })) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "get dbId fail, there is no DB with Name(%s) in memory).", shown(name));
  return -1;
}

// *seq is written only when the name is found, so a caller that wants 0 for an unregistered name
// must preset it.
int32_t getDbImportSeqByName(const char *name, uint64_t *seq) {
  if (seq != nullptr &&
      readInst([&] { return findInstByName(name); }, [&](DbInstance *inst) { *seq = inst->importSeq; })) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "get db Import Seg fail, there is no KEMO id in memory(db file name:%s).",
           shown(name));
  return -1;
}

// Same copy rule as getDbNameByDbInst: the caller provides KEMO_DB_INST_NAME_SIZE bytes, and the
// text is copied under the lock.
int32_t getDbTypeByName(const char *name, char dbType[KEMO_DB_INST_NAME_SIZE]) {
  if (dbType != nullptr && readInst([&] { return findInstByName(name); },
                                    [&](DbInstance *inst) {
                                      (void)strncpy_s(dbType, KEMO_DB_INST_NAME_SIZE, inst->dbType,
                                                      KEMO_DB_INST_NAME_SIZE - 1);
                                    })) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", shown(name));
  return -1;
}

// Looks in the list only, while isDbInstExistByName also accepts the metadata database by its
// name.
int32_t checkDbIsExist(const char *name) {
  if (readInst([&] { return findInstByName(name); }, [](DbInstance *) {})) return 1;
  KEMO_LOG(LOG_LEVEL_INFO, "check db is exist or not, there is no KEMO id in memory(db file name:%s).",
           shown(name));
  return 0;
}

int32_t isDbInstExistByName(const char *name) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return 1;
  }
  if (isCfgDbName(name)) return 1;
  if (readInst([&] { return findInstByName(name); }, [](DbInstance *) {})) return 1;
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
  return 0;
}

uint8_t isDbSupportWriteCacheByName(const char *name) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "db name is null.");
    return 0;
  }
  // The static record answers before the list is searched, as in the lookup by id.
  if (isCfgDbName(name)) return g_cfgDbInst.isSupportWriteCache;
  uint8_t support = 0;
  if (readInst([&] { return findInstByName(name); },
               [&](DbInstance *inst) { support = inst->isSupportWriteCache; })) {
    return support;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
  return 0;
}

// A reference count of 2 gives -1, a count of 0 gives 0. An unknown name also gives 0, so 0 does
// not prove that the database exists.
int32_t checkDbIsBusy(const char *name) {
  int32_t refCount = 0;
  if (!readInst([&] { return findInstByName(name); }, [&](DbInstance *inst) { refCount = inst->refCount; })) {
    KEMO_LOG(LOG_LEVEL_INFO, "check db is busy fail, there is no KEMO id in memory(db file name:%s).",
             shown(name));
    return 0;
  }
  if (refCount <= 0) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server check DB busy fail, DB is busy(reference count= %d)", refCount);
  return -1;
}

// Only disk databases can be exported. An unlisted name returns 0 without a log line, while a
// listed database of another store type is logged as an error.
int32_t checkDbSupportExport(const char *name) {
  int32_t storeType = KEMO_DB_STORE_NONE;
  if (!readInst([&] { return findInstByName(name); },
                [&](DbInstance *inst) { storeType = inst->storeType; })) {
    return 0;
  }
  if (storeType == KEMO_DB_STORE_DISK) return 1;
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_IMPORT_EXPORT: db(%s) is not support export.", shown(name));
  return 0;
}

int32_t openDbInst(const char *name) {
  int32_t dbId = -1;
  uint8_t state = KEMO_DB_INST_NOT_READY;
  if (!changeInst([&] { return findInstByName(name); },
                  [&](DbInstance *inst) {
                    // Id and state are copied in one locked step, so they belong to the same
                    // record at the same moment. The state is judged after the lock is released
                    // and may have changed by then.
                    dbId = inst->dbId;
                    state = inst->instState;
                  })) {
    KEMO_LOG(LOG_LEVEL_INFO, "open db instance fail, there is no KEMO id in memory(db file name:%s).",
             shown(name));
    return -1;
  }
  // A database still recovering can already be opened; any other state but ready gives -1, even
  // though the name is listed.
  if (state == KEMO_DB_INST_RECOVERING || state == KEMO_DB_INST_READY) return dbId;
  KEMO_LOG(LOG_LEVEL_INFO, "open db instance fail, (db file name:%s) is not ready.", shown(name));
  return -1;
}

// Copies the whole record by plain assignment, so the result is a snapshot: later changes do not
// show in it, and any pointers in it still refer to what the live record uses. Pool mutexes must
// not be locked through the copy.
int32_t dumpKemoInstByDbName(const char *name, DbInstance *out) {
  if (out != nullptr &&
      readInst([&] { return findInstByName(name); }, [&](DbInstance *inst) { *out = *inst; })) {
    return 0;
  }
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE, "not find db info:%s by pro.",
                   shown(name));
  return -1;
}
