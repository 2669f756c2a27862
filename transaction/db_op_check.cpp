// Database, table and schema operations of the check tables (18, 23, 72,
// 89, 90, 97, 98): their checks, rollbacks and after-commit updates.
// Database operations claim the name key in the metadata database's index;
// table operations the table and column keys of their database's index.
// Check processors run the checks, the commit and management threads the
// rest. The index lock is released across every call into the registry,
// the unit list, the schema list and the database reads.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "instance/inst_manager.h"
#include "instance/inst_runtime.h"
#include "platform/dbg_log.h"
#include "syslib/vask/vask.h"
#include "transaction/check_ops.h"
#include "transaction/conflict_load.h"
#include "transaction/op_check.h"
#include "transaction/trans_handoff.h"

namespace {

// A 0 counts as not started in checkCreateDbOps, which then answers 87 to creations that are
// neither in real mode nor for the virtual metadata database.
uint8_t startWorkNotComplete(void) { return 0; }
int32_t noSubscription(int32_t, const char *) { return 0; }

// N of a database name, or false when it does not fit.
bool nameKey(const char *dbName, char *key) {
  // The whole buffer is zeroed before the key is built, so no bytes of an earlier key remain
  // behind a shorter one.
  memset(key, 0, KEMO_KEY_STR_SIZE);
  return generateDbNameKeyStr(key, dbName) == 0;
}

// Removes N from the metadata database's index, when there is one.
void releaseNameKey(DbHashTable *meta, const char *dbName) {
  // Takes the index lock itself, and std::mutex is not recursive, so callers must not hold it. A
  // null index or a name that does not fit is passed over silently, which lets rollbacks call this
  // without checks of their own.
  char key[KEMO_KEY_STR_SIZE];
  if (meta == nullptr || !nameKey(dbName, key)) return;
  std::lock_guard<std::mutex> guard(meta->lock);
  removeDBHashTable(meta, key);
}

// Loads a missing N from the metadata database; the load's result.
int32_t loadNameKey(DbHashTable *meta, const char *dbName, const char *key) {
  // Must be called without the index lock, because it reads the database. A result of 0 says only
  // that the read worked, not that the name is recorded; callers look the key up again to learn
  // that.
  int32_t ret =
      loadKeyAndVersionInfo(meta, KEMO_CFG_DB_ID, KEMO_DB_RECORD_TABLE, KEMO_DB_RECORD_TABLE, dbName);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check load keyStr=%s failed.", key);
  return ret;
}

// Claims an existing N for a delete or flush: 0 (claimed), 3 (not
// recorded), 87 (claimed already) or the load's failure. busyLine and
// missingLine are the caller's texts.
int32_t claimNameKey(DbHashTable *meta, const char *dbName, const char *missingLine, const char *busyLine) {
  // The claim is the node's DOING state: whoever sets it owns the name until releaseNameKey
  // removes the key. A second delete or flush of the same name meanwhile gets 87.
  char key[KEMO_KEY_STR_SIZE];
  if (!nameKey(dbName, key)) return -1;
  std::unique_lock<std::mutex> lock(meta->lock);
  DbHashNode *node = lookupHashTable(meta, key);
  if (node == nullptr) {
    // The lock is dropped for the database read, so other threads may change the index meanwhile.
    // The lookup has to be repeated after locking again; nothing found before the load may be
    // relied on.
    lock.unlock();
    int32_t ret = loadNameKey(meta, dbName, key);
    if (ret != 0) return ret;
    lock.lock();
    node = lookupHashTable(meta, key);
    // The load succeeded but brought no key, so the metadata database has no record of this name.
    if (node == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, missingLine, dbName);
      return 3;
    }
  }
  // Checked after both paths, so a claim made by another thread during the load is noticed as
  // well. Test and set happen under one hold of the lock, so two requests cannot both claim the
  // name.
  if (node->procState == KEMO_PROC_REQ_DOING) {
    KEMO_LOG(LOG_LEVEL_DBG, busyLine, dbName);
    return 87;
  }
  node->procState = KEMO_PROC_REQ_DOING;
  return 0;
}

// The keys of a table: T, then C(c) of every column of desc, then R.
std::vector<std::array<char, KEMO_KEY_STR_SIZE>> tableKeys(const char *table, const VaskObjDesc *desc,
                                                           bool *fits) {
  // The order matters to callers: T is at index 0 and R is last. A table with columns a and b
  // gives four keys: T, C(a), C(b), R. When a key does not fit, the column loop stops and R is
  // added blank, so the callers that ignore fits skip keys that start with a zero byte.
  std::vector<std::array<char, KEMO_KEY_STR_SIZE>> keys;
  std::array<char, KEMO_KEY_STR_SIZE> key{};
  *fits = generateTableStr(key.data(), table) == 0;
  keys.push_back(key);
  for (const VaskAttrDesc *attr = getNextAttrDesc(desc, nullptr); *fits && attr != nullptr;
       attr = getNextAttrDesc(desc, attr)) {
    // The buffer is reused for each column and push_back stores a copy, so it is cleared first to
    // keep a longer previous name from showing through.
    key.fill('\0');
    *fits = generateColumnStr(key.data(), table, attr->name) == 0;
    keys.push_back(key);
  }
  key.fill('\0');
  // R is built like a column key, with KEMO_VERSION_COLUMN as the column name. It is left blank if
  // an earlier key failed, so that the failure in fits is not overwritten by a success here.
  if (*fits) *fits = generateColumnStr(key.data(), table, KEMO_VERSION_COLUMN) == 0;
  keys.push_back(key);
  return keys;
}

const VaskObjDesc *tableDesc(const SetItem *item) {
  // A table without a schema name of its own is described by the object that bears the table's
  // name.
  const char *schema = item->schema != nullptr ? item->schema : item->table;
  const VaskObjDesc *desc = findObjectDescByObjName(schema);
  if (desc == nullptr) KEMO_LOG(LOG_LEVEL_WARN, "kemo do not find obj type(%s) in vask.", schema);
  return desc;
}

}  // namespace

// ---- database checks ------------------------------------------------------------------------

int32_t checkCreateDbOps(DbHashTable *index, OpsInfo *op, uint64_t) {
  // Claims the name of a database that must not exist yet. The name is looked up in the index,
  // then loaded from the metadata database, and only if it is still absent is a DOING key
  // inserted. createDbOpsAfterDisked or rollbackCreateDbOps removes that key again.
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "meta DB hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<DbOpInfo *>(op->data);
  uint8_t started = callServHandOff(g_transHandOffs.servStartState, startWorkNotComplete);
  // Until the start work is done, only real-mode databases and the virtual metadata database may
  // be created; others get 87, the same answer as a name that is being worked on.
  if (started != 1 && info->virDbMode != static_cast<int32_t>(KEMO_DB_VIR_OPTION_REAL) &&
      strcmp(info->dbName, KEMO_VIR_METADB_NAME) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "KEMO server start work is not OK, can not create db (%s), try later.", info->dbName);
    return 87;
  }
  // A view needs a parent that exists and is itself stored on disk. A parent with another store
  // type is answered 13 just like a missing one.
  if (info->storeType == KEMO_DB_STORE_VIEW &&
      (checkDbIsExist(info->parentDbName) != 1 ||
       getDbStoreTypeByName(info->parentDbName) != KEMO_DB_STORE_DISK)) {
    KEMO_LOG(LOG_LEVEL_ERR, "parent DB ndme:%s of view db name:%s is not exist.", info->parentDbName,
             info->dbName);
    return 13;
  }
  char key[KEMO_KEY_STR_SIZE];
  if (!nameKey(info->dbName, key)) return -1;
  {
    // First look, before the costly load. A DOING key means another request holds the name and
    // gives 87; a key in another state gives -1. The scope ends the lock before loadNameKey reads
    // the database.
    std::lock_guard<std::mutex> guard(index->lock);
    DbHashNode *node = lookupHashTable(index, key);
    if (node != nullptr) {
      if (node->procState == KEMO_PROC_REQ_DOING) {
        KEMO_LOG(LOG_LEVEL_DBG, "KEMO server is creating db (%s). try later. ", info->dbName);
        return 87;
      }
      KEMO_LOG(LOG_LEVEL_INFO, "Create an KEMO DB: %s failed, state %d.", info->dbName,
               static_cast<int>(node->procState));
      return -1;
    }
  }
  int32_t ret = loadNameKey(index, info->dbName, key);
  if (ret != 0) return ret;
  std::lock_guard<std::mutex> guard(index->lock);
  // A key found now shows the name as recorded, so the creation is answered 2. The key is taken
  // out again, since a creation that is refused here has no later step to release it.
  if (lookupHashTable(index, key) != nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "Create an existed KEMO DB: %s", info->dbName);
    removeDBHashTable(index, key);
    return 2;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "First create KEMO DB: %s", info->dbName);
  // Inserted in state DOING under the same hold of the lock as the lookup, so no other request can
  // slip in between the two.
  DbHashValue value = {0, 0, KEMO_PROC_REQ_DOING};
  if (insertDBHashTable(index, key, &value) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "create db fail. Insert DB %s to meta DB fail.", info->dbName);
    return -1;
  }
  return 0;
}

int32_t checkCreateDbOpsSchemaVersion(void *data, uint32_t schemaVersion) {
  auto *info = static_cast<DbOpInfo *>(data);
  // Starts empty so that the list has defined contents before findObjectDescsByDbType fills it.
  // After a successful search it must be given back with freeObjectDescList.
  VaskObjDescList list = {};
  if (info == nullptr || findObjectDescsByDbType(info->dbType, &list) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "find objDes failed.");
    return -1;
  }
  // The oldest descriptor decides. With versions 5, 3 and 7 the least is 3: schema version 3
  // passes and 2 is answered 18. With no descriptors the value stays UINT32_MAX, so every lower
  // version is refused.
  uint32_t least = UINT32_MAX;
  for (uint32_t i = 0; i < list.count; i++) {
    if (list.descs[i]->version < least) least = list.descs[i]->version;
  }
  freeObjectDescList(&list);
  if (schemaVersion >= least) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "Check create db:%s version(%d) failed, current service version(%d).",
           info->dbName, static_cast<int>(least), static_cast<int>(schemaVersion));
  return 18;
}

// Deleting, flushing and the remaining operations do not depend on the schema version, so these
// three accept whatever they are given.
int32_t checkDeleteDbOpsSchemaVersion(void *, uint32_t) { return 0; }
int32_t checkFlushDbOpsSchemaVersion(void *, uint32_t) { return 0; }
int32_t checkOpsSchemaVersion(void *, uint32_t) { return 0; }

// The refusals come before the claim: a busy database gives 4 and queued operations give 87.
// Nothing has been changed at that point, so those returns leave nothing to undo.
int32_t checkDeleteDbOps(DbHashTable *index, OpsInfo *op, uint64_t) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "meta DB hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<DbOpInfo *>(op->data);
  if (checkDbIsBusy(info->dbName) != 0) return 4;
  uint32_t queued = 0;
  // A count that cannot be read is treated as zero, so the delete goes on with only a warning.
  if (getOpsNumFromOpsQueue(info->dbId, &queued) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get op num of dbid:%d fail", info->dbId);
    queued = 0;
  }
  if (queued > 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "the op num of dbid:%d is %u,try again", info->dbId, queued);
    return 87;
  }
  int32_t ret = claimNameKey(index, info->dbName, "Delete kemo fail. db (%s) is not exist.",
                             "KEMO server is deleting db (%s). try later. ");
  if (ret != 0) return ret;
  // The unit is marked only once the name is claimed, so a request that loses the claim does not
  // touch it. A failure here is logged and the delete still passes; rollbackDeleteDbOps sets the
  // unit back to normal.
  ret = setCheckUnitStatus(info->dbId, KEMO_CHECK_UNIT_DELETING);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "set dbid:%d status faild,ret %d", info->dbId, ret);
  return 0;
}

int32_t checkFlushDbOps(DbHashTable *, OpsInfo *op, uint64_t) {
  // The index passed in is ignored, because the name key lives in the metadata database's index.
  // The shared pointer keeps that index alive for the whole check.
  std::shared_ptr<DbHashTable> meta = getCheckHashTable(KEMO_CFG_DB_ID);
  if (meta == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "meta DB hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<DbOpInfo *>(op->data);
  if (checkDbIsBusyById(info->dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Cannot flush DB when db is busy.");
    return 4;
  }
  int32_t ret = claimNameKey(meta.get(), info->dbName, "flush kemo fail. db (%s) is not exist.",
                             "KEMO server db (%s) is busy. try later. ");
  if (ret != 0) return ret;
  // Set last, when nothing can fail any more. The state returns to READY through
  // updateViewDbHashTable after the flush or through rollbackFlushDbOps.
  setDbInstState(info->dbId, KEMO_DB_INST_FLUSHING);
  return 0;
}

// ---- table checks ---------------------------------------------------------------------------

int32_t checkCreateTableOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn) {
  // Claims T, the column keys and R in state DOING. createTableOpsAfterDisked turns them to DONE,
  // and rollbackCreateTableOps removes them.
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check create operation failed, hash table is NULL.");
    return 3;
  }
  auto *item = static_cast<SetItem *>(op->data);
  if (item == nullptr || item->table == nullptr) return -1;
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  if (generateTableStr(tableKey, item->table) != 0) return -1;
  // Looked up before the index lock is taken, but a missing descriptor is judged only after the
  // table key. A table that is already there therefore gets its 5 or 87 even when its schema is
  // unknown.
  const VaskObjDesc *desc = findObjectDescByObjName(item->schema != nullptr ? item->schema : item->table);
  std::lock_guard<std::mutex> guard(index->lock);
  DbHashNode *node = lookupHashTable(index, tableKey);
  if (node != nullptr) {
    // The key carries the serial number of the request that inserted it, so the same request
    // checked again passes instead of being blocked by its own claim.
    if (node->serverSn == serverSn) return 0;
    // DONE means the table exists, which is final and gives 5. Any other state means work is in
    // progress, so the caller may try again.
    if (node->procState == KEMO_PROC_REQ_DONE) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                       "KEMO server check create ops failed, key=%s exist.", tableKey);
      return 5;
    }
    KEMO_LOG(LOG_LEVEL_DBG, "Creating key=%s is in processing,hash state(%d). try later", tableKey,
             static_cast<int>(node->procState));
    return 87;
  }
  if (desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo do not find obj type(%s) in vask.",
             item->schema != nullptr ? item->schema : item->table);
    return -1;
  }
  bool fits = false;
  auto keys = tableKeys(item->table, desc, &fits);
  if (!fits) return -1;
  // What this check inserts it takes back when it fails half-way, so that
  // the table is not left claimed by a request that never goes ahead.
  std::vector<const char *> inserted;
  // Every key gets this request's serial number, which is what the comparison on the table key
  // above relies on.
  DbHashValue value = {serverSn, 1, KEMO_PROC_REQ_DOING};
  for (const auto &key : keys) {
    // A key that is already present is left as it is and not noted in inserted, so a failure
    // further on does not take away what this call did not add.
    if (lookupHashTable(index, key.data()) != nullptr) continue;
    if (insertDBHashTable(index, key.data(), &value) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "insert columnStr into hash table fail.");
      for (const char *done : inserted) removeDBHashTable(index, done);
      return -1;
    }
    // Stores a pointer into keys rather than a copy. It stays valid because keys is not changed
    // after tableKeys returned it.
    inserted.push_back(key.data());
  }
  return 0;
}

// Claims only the table key; the column keys stay as they are until deleteTableOpsAfterDisked
// removes them all. That is why rollbackDeleteTableOps has just one state to restore.
int32_t checkDeleteTableOps(DbHashTable *index, OpsInfo *op, uint64_t) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: KEMO server check delete ops failed, hashtable is NULL.");
    return 3;
  }
  auto *item = static_cast<SetItem *>(op->data);
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  if (item == nullptr || item->table == nullptr || generateTableStr(tableKey, item->table) != 0) return -1;
  std::lock_guard<std::mutex> guard(index->lock);
  DbHashNode *node = lookupHashTable(index, tableKey);
  // Deleting a table that is not in the index passes with 0 and claims nothing.
  if (node == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check delete ops info not exist(table=%s).", tableKey);
    return 0;
  }
  if (node->procState == KEMO_PROC_REQ_DOING) {
    KEMO_LOG(LOG_LEVEL_DBG, "Deleting key=%s is in processing. try later.", tableKey);
    return 87;
  }
  node->procState = KEMO_PROC_REQ_DOING;
  return 0;
}

// ---- rollbacks ------------------------------------------------------------------------------

int32_t rollbackCreateDbOps(DbHashTable *, OpsInfo *op) {
  auto *info = static_cast<DbOpInfo *>(op->data);
  // The temporary shared pointer lives until the end of this statement, so the raw pointer stays
  // valid during the call. Do not store the result of get() for later use.
  releaseNameKey(getCheckHashTable(KEMO_CFG_DB_ID).get(), info->dbName);
  KEMO_LOG(LOG_LEVEL_WARN, "Rollback creating DB operation. DB name:%s", info->dbName);
  return 0;
}

int32_t rollbackDeleteDbOps(DbHashTable *, OpsInfo *op) {
  auto *info = static_cast<DbOpInfo *>(op->data);
  // The key is removed rather than set to DONE. The database still exists, and the next delete or
  // flush finds its name again through the load in claimNameKey.
  releaseNameKey(getCheckHashTable(KEMO_CFG_DB_ID).get(), info->dbName);
  (void)setCheckUnitStatus(info->dbId, KEMO_CHECK_UNIT_NORMAL);
  KEMO_LOG(LOG_LEVEL_WARN, "Rollback deleting DB operation. DB name:%s", info->dbName);
  return 0;
}

int32_t rollbackFlushDbOps(DbHashTable *, OpsInfo *op) {
  auto *info = static_cast<DbOpInfo *>(op->data);
  KEMO_LOG(LOG_LEVEL_WARN, "Rollback flushing DB operation. DB name:%s", info->dbName);
  // The name is released before the instance returns to READY, in the same order as in
  // updateViewDbHashTable.
  releaseNameKey(getCheckHashTable(KEMO_CFG_DB_ID).get(), info->dbName);
  setDbInstState(info->dbId, KEMO_DB_INST_READY);
  return 0;
}

int32_t rollbackCreateTableOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "rollback create ops fail, hash table is NULL.");
    return -1;
  }
  auto *item = static_cast<SetItem *>(op->data);
  if (item == nullptr || item->table == nullptr) return -1;
  const VaskObjDesc *desc = findObjectDescByObjName(item->schema != nullptr ? item->schema : item->table);
  std::lock_guard<std::mutex> guard(index->lock);
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  // The table key goes first, before the descriptor is judged. Even with an unknown schema the
  // table is then no longer claimed, though the result is -1 because the column keys cannot be
  // worked out.
  if (generateTableStr(tableKey, item->table) == 0) {
    if (lookupHashTable(index, tableKey) == nullptr)
      KEMO_LOG(LOG_LEVEL_INFO, "The tableStr(%s) is not exist.", tableKey);
    removeDBHashTable(index, tableKey);
  }
  if (desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo do not find obj type(%s) in vask.",
             item->schema != nullptr ? item->schema : item->table);
    return -1;
  }
  bool fits = false;
  auto keys = tableKeys(item->table, desc, &fits);
  // Starts at 1 because index 0 is the table key, removed above. Blank keys, left when a name did
  // not fit, are skipped.
  for (size_t i = 1; i < keys.size(); i++) {
    if (keys[i][0] == '\0') continue;
    if (lookupHashTable(index, keys[i].data()) == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "The columnStr(%s) is not exist.", keys[i].data());
    }
    removeDBHashTable(index, keys[i].data());
  }
  return 0;
}

int32_t rollbackDeleteTableOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) return -1;
  auto *item = static_cast<SetItem *>(op->data);
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  if (item == nullptr || item->table == nullptr || generateTableStr(tableKey, item->table) != 0) return -1;
  std::lock_guard<std::mutex> guard(index->lock);
  if (lookupHashTable(index, tableKey) == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "The tableStr(%s) is not exist.", tableKey);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "The tableStr(%s) is already exist.", tableKey);
  // Undoes the DOING of checkDeleteTableOps, so the table counts as existing again and a later
  // delete is not answered 87.
  setHashNodeProcState(index, tableKey, KEMO_PROC_REQ_DONE);
  return 0;
}

int32_t rollbackCreateSchemaTableOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "rollback create ops fail, hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<SchemaOpInfo *>(op->data);
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  char versionKey[KEMO_KEY_STR_SIZE] = {};
  // Both keys are built before the lock is taken and before anything changes, so a name that does
  // not fit leaves the index untouched.
  if (generateTableStr(tableKey, info->tableName) != 0 ||
      generateColumnStr(versionKey, info->tableName, KEMO_VERSION_COLUMN) != 0) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(index->lock);
  if (lookupHashTable(index, tableKey) == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "rollback create ops fail,not find table:%s.", info->tableName);
    return -1;
  }
  // The table was there before the upgrade, so only its earlier state is put back. Removing the
  // key would make an existing table look missing.
  if (info->prevState != KEMO_SCHEMA_PREV_STATE_NEW) {
    setHashNodeProcState(index, tableKey, info->prevState);
    return 0;
  }
  removeDBHashTable(index, tableKey);
  // A new table's upgrade also claimed its record-version column key.
  DbHashNode *version = lookupHashTable(index, versionKey);
  // Only a version key still in DOING is removed; one in another state stays.
  if (version != nullptr && version->procState == KEMO_PROC_REQ_DOING) removeDBHashTable(index, versionKey);
  return 0;
}

int32_t rollbackCreateSchemaFieldOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "rollback create ops fail, hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<SchemaOpInfo *>(op->data);
  char columnKey[KEMO_KEY_STR_SIZE] = {};
  if (generateColumnStr(columnKey, info->tableName, info->fieldName) != 0) return -1;
  std::lock_guard<std::mutex> guard(index->lock);
  if (lookupHashTable(index, columnKey) == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "rollback create ops fail,not find column:%s.", info->fieldName);
    return -1;
  }
  // prevState tells whether the upgrade added the column: a new one is removed, an existing one
  // gets back the state it had before.
  if (info->prevState == KEMO_SCHEMA_PREV_STATE_NEW) {
    removeDBHashTable(index, columnKey);
  } else {
    setHashNodeProcState(index, columnKey, info->prevState);
  }
  return 0;
}

// ---- after-commit updates -------------------------------------------------------------------

namespace {
// The new database's id, check unit and index; 0, or -1 (logged).
int32_t followCreatedDb(DbOpInfo *info) {
  int32_t dbId = getDbInstByDbName(info->dbName);
  if (dbId == -1) {
    KEMO_LOG(LOG_LEVEL_ERR, "Cannot get DB ID after disked: %s", info->dbName);
    return -1;
  }
  // Stored in the caller's info as well, because createDbOpsAfterDisked needs the id to set the
  // instance state.
  info->dbId = dbId;
  if (addDBCheckUnitToList(dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Cannot add check unit to hash table for DB: %s", info->dbName);
    return -1;
  }
  // The check unit must be on the list before the load. If the load fails the unit is taken off
  // again, so no unit without its table information is left behind.
  if (loadDBInfo(info->dbType, dbId) != 0) {
    (void)removeDBCheckUnitFromList(dbId);
    KEMO_LOG(LOG_LEVEL_WARN, "Cannot add check info to hash node for DB: %s", info->dbName);
    return -1;
  }
  return 0;
}
}  // namespace

int32_t createDbOpsAfterDisked(DbHashTable *index, DbOpInfo *info) {
  int32_t ret = followCreatedDb(info);
  // The name is released also when the creation could not be followed up,
  // so that later requests on it are not answered busy for ever.
  releaseNameKey(index, info->dbName);
  if (ret != 0) return ret;
  KEMO_LOG(LOG_LEVEL_DBG, "set done:%d %s %s %d", info->dbId, info->dbName, info->dbType, info->storeType);
  // READY is set only after the check unit is loaded and the name is free. A failed follow-up
  // returns before this and leaves the instance state alone.
  setDbInstState(info->dbId, KEMO_DB_INST_READY);
  return 0;
}

// Drops what the index side still holds of the database: its check unit, the name claimed by
// checkDeleteDbOps and its schema entries. Failures along the way are not reported; the result is
// 0.
int32_t deleteDbOpsAfterDisked(DbHashTable *index, DbOpInfo *info) {
  (void)removeDBCheckUnitFromList(info->dbId);
  releaseNameKey(index, info->dbName);
  delSchemaDbOfDeletedDb(info->dbId);
  return 0;
}

// Ends a flush begun by checkFlushDbOps: the old check unit is dropped and the database loaded
// anew by name. The name is released and the state set to READY even when the reload fails, so the
// database does not stay blocked; the result still tells of the failure.
int32_t updateViewDbHashTable(int32_t dbId, const char *dbName) {
  if (dbName == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "dbName is NULL.");
    return -1;
  }
  std::shared_ptr<DbHashTable> meta = getCheckHashTable(KEMO_CFG_DB_ID);
  if (meta == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get check hash table, hash table is NULL.");
    return -1;
  }
  (void)removeDBCheckUnitFromList(dbId);
  // A view whose index cannot be reloaded would answer every write as
  // missing tables: the flush reports the failure.
  int32_t ret = loadSingleDBInfo(dbName) == 0 ? 0 : -1;
  releaseNameKey(meta.get(), dbName);
  setDbInstState(dbId, KEMO_DB_INST_READY);
  return ret;
}

int32_t createTableOpsAfterDisked(DbHashTable *index, const SetItem *item) {
  if (index == nullptr || item == nullptr || item->table == nullptr) return -1;
  // The descriptor and the keys are prepared before the lock, which then covers only the state
  // changes.
  const VaskObjDesc *desc = tableDesc(item);
  if (desc == nullptr) return -1;
  bool fits = false;
  auto keys = tableKeys(item->table, desc, &fits);
  std::lock_guard<std::mutex> guard(index->lock);
  for (const auto &key : keys) {
    // From DONE on, another create of the table is answered 5 and a delete can claim it.
    if (key[0] != '\0') setHashNodeProcState(index, key.data(), KEMO_PROC_REQ_DONE);
  }
  return 0;
}

int32_t deleteTableOpsAfterDisked(DbHashTable *index, OpsInfo *op) {
  auto *item = static_cast<SetItem *>(op->data);
  if (index == nullptr || item == nullptr || item->table == nullptr) return -1;
  const VaskObjDesc *desc = tableDesc(item);
  if (desc == nullptr) return -1;
  bool fits = false;
  auto keys = tableKeys(item->table, desc, &fits);
  {
    // The inner scope ends the lock before the subscriptions of the table are dropped, so that
    // call does not run under the index lock.
    std::lock_guard<std::mutex> guard(index->lock);
    for (const auto &key : keys) {
      if (key[0] != '\0') removeDBHashTable(index, key.data());
    }
  }
  (void)callServHandOff(g_transHandOffs.delSubInfoByTable, noSubscription, op->dbId, item->table);
  return 0;
}

int32_t createSchemaTableOpsAfterDisked(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:After disk  ops fail, hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<SchemaOpInfo *>(op->data);
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  char versionKey[KEMO_KEY_STR_SIZE] = {};
  if (generateTableStr(tableKey, info->tableName) != 0 ||
      generateColumnStr(versionKey, info->tableName, KEMO_VERSION_COLUMN) != 0) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(index->lock);
  // Both keys are looked up before either is changed, so a missing one leaves the other in its
  // present state instead of finishing the table by half.
  if (lookupHashTable(index, tableKey) == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:After disk create ops fail,not find table:%s.", info->tableName);
    return -1;
  }
  if (lookupHashTable(index, versionKey) == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:After disk create ops fail,not find column:%s.", versionKey);
    return -1;
  }
  setHashNodeProcState(index, tableKey, KEMO_PROC_REQ_DONE);
  setHashNodeProcState(index, versionKey, KEMO_PROC_REQ_DONE);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:set table:%s  column:%s of hash done.", tableKey, versionKey);
  return 0;
}

int32_t createSchemaFieldOpsAfterDisked(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:After diskcreate ops fail, hash table is NULL.");
    return -1;
  }
  auto *info = static_cast<SchemaOpInfo *>(op->data);
  char columnKey[KEMO_KEY_STR_SIZE] = {};
  if (generateColumnStr(columnKey, info->tableName, info->fieldName) != 0) return -1;
  std::lock_guard<std::mutex> guard(index->lock);
  // Only this column's key is touched; the table key and the other columns keep their states.
  if (lookupHashTable(index, columnKey) == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:After disk create ops fail,not find column:%s.", columnKey);
    return -1;
  }
  setHashNodeProcState(index, columnKey, KEMO_PROC_REQ_DONE);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:set column:%s of hash done.", columnKey);
  return 0;
}
