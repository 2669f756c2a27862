// The check and rollback tables by operation code, and the row checks
// (create 42, update 43, delete 44) with their rollbacks and after-commit
// updates. Check processors run the checks; the commit and rollback paths
// the rest. Every decision is taken under the index lock, released only
// across the database read of a missing row key.
#include "transaction/op_check.h"

#include <cstring>
#include <memory>

#include "platform/dbg_log.h"
#include "platform/kemo_util.h"
#include "syslib/vask/vask.h"
#include "transaction/conflict_load.h"

namespace {

typedef int32_t (*PreCheckFunc)(OpsInfo *op);
typedef int32_t (*CheckFunc)(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
// Unlike a check, a schema check gets neither the index nor the operation, just its data and the
// service's schema version, so it cannot undo any mark the check made.
typedef int32_t (*SchemaCheckFunc)(void *data, uint32_t schemaVersion);
typedef int32_t (*RollbackFunc)(DbHashTable *index, OpsInfo *op);

// preCheck may be null, but check and schemaCheck are called without a test, so a new row must
// supply both.
struct CheckRow {
  uint64_t opCode;
  const char *name;
  PreCheckFunc preCheck;
  CheckFunc check;
  SchemaCheckFunc schemaCheck;
};

struct RollbackRow {
  uint64_t opCode;
  const char *name;
  RollbackFunc rollback;
};

// The search goes from the top and stops at the first match, so the order is free but each code
// may appear once. The three row operations share one pre-check; the database and table operations
// have none.
constexpr CheckRow checkTable[] = {
    {KEMO_OP_UPDATE_ROW, "check update operation", preCheckSetOps, checkUpdateOps,
     checkUpdateOpsSchemaVersion},
    {KEMO_OP_CREATE_ROW, "check create operation", preCheckSetOps, checkCreateOps,
     checkCreateOpsSchemaVersion},
    {KEMO_OP_DELETE_ROW, "check delete operation", preCheckSetOps, checkDeleteOps,
     checkDeleteOpsSchemaVersion},
    {KEMO_OP_CREATE_DB, "check create db operation", nullptr, checkCreateDbOps,
     checkCreateDbOpsSchemaVersion},
    {KEMO_OP_DELETE_DB, "check delete db operation", nullptr, checkDeleteDbOps,
     checkDeleteDbOpsSchemaVersion},
    {KEMO_OP_FLUSH_DB, "check flush db operation", nullptr, checkFlushDbOps, checkFlushDbOpsSchemaVersion},
    {KEMO_OP_CREATE_TABLE, "check create table operation", nullptr, checkCreateTableOps,
     checkOpsSchemaVersion},
    {KEMO_OP_DELETE_TABLE, "check delete table operation", nullptr, checkDeleteTableOps,
     checkOpsSchemaVersion},
};
constexpr uint32_t s_checkMethodNum = sizeof(checkTable) / sizeof(checkTable[0]);
// The fixed count makes the build stop when a row is added or dropped without a deliberate change
// here; the rollback table below has its own.
static_assert(s_checkMethodNum == 8);

// The two schema codes at the end have no row in checkTable: checkOpVaild lets them through with
// 0, yet rollBackCurrentOp still has work to do for them.
constexpr RollbackRow rollBackTable[] = {
    {KEMO_OP_CREATE_ROW, "rollback create operation", rollbackCreateOps},
    {KEMO_OP_DELETE_ROW, "rollback delete operation", rollbackDeleteOps},
    {KEMO_OP_UPDATE_ROW, "rollback update operation", rollbackUpdateOps},
    {KEMO_OP_CREATE_DB, "rollback create db operation", rollbackCreateDbOps},
    {KEMO_OP_DELETE_DB, "rollback delete db operation", rollbackDeleteDbOps},
    {KEMO_OP_FLUSH_DB, "rollback flush db operation", rollbackFlushDbOps},
    {KEMO_OP_CREATE_TABLE, "rollback create table operation", rollbackCreateTableOps},
    {KEMO_OP_DELETE_TABLE, "rollback delete table operation", rollbackDeleteTableOps},
    {KEMO_OP_SCHEMA_TABLE, "rollback create schema table operation", rollbackCreateSchemaTableOps},
    {KEMO_OP_SCHEMA_FIELD, "rollback create schema field operation", rollbackCreateSchemaFieldOps},
};
constexpr uint32_t s_rollBackMethodNum = sizeof(rollBackTable) / sizeof(rollBackTable[0]);
static_assert(s_rollBackMethodNum == 10);

// The three keys of a column operation: T, C and K.
struct ItemKeys {
  char table[KEMO_KEY_STR_SIZE];
  char column[KEMO_KEY_STR_SIZE];
  char key[KEMO_KEY_STR_SIZE];
};

// The pointer is borrowed from the item, so the item must outlive its use.
const char *schemaNameOf(const SetItem *item) { return item->schema != nullptr ? item->schema : item->table; }

// 0, or -1 for an item without its names or a key that does not fit.
int32_t buildItemKeys(const SetItem *item, ItemKeys *keys, bool withColumn) {
  // Clearing comes before the tests, so a failed call leaves empty strings and not stack contents.
  memset(keys, 0, sizeof(*keys));
  if (item == nullptr || item->table == nullptr || item->key == nullptr) return -1;
  // K is built from the table name and the row key together, while T needs the table name alone.
  if (generateTableStr(keys->table, item->table) != 0 ||
      generateKeyStr(keys->key, item->table, item->key) != 0) {
    return -1;
  }
  // Deletes and removals address a whole row and pass false: a null column is then no error, and
  // keys->column stays empty.
  if (!withColumn) return 0;
  return item->column != nullptr ? generateColumnStr(keys->column, item->table, item->column) : -1;
}

// The written cell as the unsigned 64-bit pattern of its value.
uint64_t cellValue(const KemoValue &cell) {
  // Signed values are widened through int64_t and keep their sign: an int8 of -1 becomes
  // 0xFFFFFFFFFFFFFFFF, whereas a uint8 of 255 stays 255. Types without a case of their own are
  // read through the 64-bit member.
  switch (cell.type) {
    case KEMO_VALUE_INT8:
      return static_cast<uint64_t>(static_cast<int64_t>(cell.value.i8));
    case KEMO_VALUE_INT16:
      return static_cast<uint64_t>(static_cast<int64_t>(cell.value.i16));
    case KEMO_VALUE_INT32:
      return static_cast<uint64_t>(static_cast<int64_t>(cell.value.i32));
    case KEMO_VALUE_UINT8:
      return cell.value.u8;
    case KEMO_VALUE_UINT16:
      return cell.value.u16;
    case KEMO_VALUE_UINT32:
      return cell.value.u32;
    default:
      return cell.value.u64;
  }
}

bool isVersionColumn(const SetItem *item) {
  return item->column != nullptr && kemoStrncmp(item->column, KEMO_VERSION_COLUMN, item->columnLen) == 0;
}

// Loads a missing row key with the index lock released; the load's result.
int32_t loadMissingKey(DbHashTable *index, const OpsInfo *op, const SetItem *item, const char *keyStr) {
  // A result of 0 means that the load ran, not that the row exists. Callers must take the lock
  // again and repeat the lookup to find out.
  int32_t ret = loadKeyAndVersionInfo(index, op->dbId, item->table, schemaNameOf(item), item->key);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check load keyStr=%s failed.", keyStr);
  return ret;
}

// The result points into the constant table, so nobody frees it; null means that the code has no
// check.
const CheckRow *findCheckRow(uint64_t opCode) {
  for (const CheckRow &row : checkTable) {
    if (row.opCode == opCode) return &row;
  }
  return nullptr;
}

const RollbackRow *findRollbackRow(uint64_t opCode) {
  for (const RollbackRow &row : rollBackTable) {
    if (row.opCode == opCode) return &row;
  }
  return nullptr;
}

}  // namespace

// ---- dispatch -------------------------------------------------------------------------------

int32_t checkOpVaild(OpsInfo *op) {
  // The steps run as pre-check, check, schema check, and the first failure ends them with its own
  // code. A rollback is needed just for the last step, because by then the check has succeeded and
  // may have marked the index.
  if (op == nullptr) return -1;
  const CheckRow *row = findCheckRow(op->opCode);
  // An operation without a row is accepted, not refused.
  if (row == nullptr) return 0;
  unsigned long long code = static_cast<unsigned long long>(op->opCode);
  unsigned long sn = static_cast<unsigned long>(op->serverSn);
  if (row->preCheck != nullptr) {
    int32_t ret = row->preCheck(op);
    if (ret != 0) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                       "pre check ops failed with type %llu : %s. dbId:%d; iRet:%d; SN: %lu", code, row->name,
                       op->dbId, ret, sn);
      return ret;
    }
  }
  // The shared pointer is held to the end of the function and keeps the table alive while the
  // check works on the raw pointer. A missing table arrives there as null, which the row checks
  // answer with 3.
  std::shared_ptr<DbHashTable> index = getCheckHashTable(op->dbId);
  int32_t ret = row->check(index.get(), op, op->serverSn);
  if (ret == 0) {
    ret = row->schemaCheck(op->data, op->schemaVersion);
    // Without the rollback a refused create would leave its key marked as DOING, and a later
    // create of that key under another serial would get 87. The rollback's own result is dropped
    // so that the caller sees the schema code, such as 18 or 19.
    if (ret != 0) {
      (void)rollBackCurrentOp(op);
      KEMO_LOG(LOG_LEVEL_WARN,
               "Check ops schema version failed with type %llu : %s, current service schema version (%u)",
               code, row->name, op->schemaVersion);
    }
    return ret;
  }
  // Busy and existing keys are frequent: they pass a rate limit of their
  // own, apart from the other failures.
  if (ret == 5 || ret == 87) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "Check ops failed with type %llu : %s. dbId:%d; iRet:%d; SN: %lu", code, row->name,
                     op->dbId, ret, sn);
  } else {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "Check ops failed with type %llu : %s. dbId:%d; iRet:%d; SN: %lu", code, row->name,
                     op->dbId, ret, sn);
  }
  return ret;
}

// Each rollback failure is folded into -1, whatever code the routine gave; an operation without a
// rollback row counts as done.
int32_t rollBackCurrentOp(OpsInfo *op) {
  if (op == nullptr) return -1;
  const RollbackRow *row = findRollbackRow(op->opCode);
  if (row == nullptr) return 0;
  std::shared_ptr<DbHashTable> index = getCheckHashTable(op->dbId);
  if (row->rollback(index.get(), op) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Rollback ops failed with type %llu : %s.",
             static_cast<unsigned long long>(op->opCode), row->name);
    return -1;
  }
  return 0;
}

// ---- row checks -------------------------------------------------------------------------------

int32_t preCheckSetOps(OpsInfo *op) {
  uint32_t status = KEMO_CHECK_UNIT_NORMAL;
  int32_t ret = getCheckUnitStatus(op->dbId, &status);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server pre check update db:%d operation failed, ret:%d.", op->dbId, ret);
    return ret;
  }
  // A database being deleted gives 87, the same code as a busy row or table. A status other than
  // DELETING passes.
  if (status == KEMO_CHECK_UNIT_DELETING) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server pre check update db:%d operation is deleting.", op->dbId);
    return 87;
  }
  return 0;
}

int32_t checkCreateOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn) {
  // The check runs in two locked stages with the database load between them. On success K stands
  // in the index as DOING under this serial, which reserves the key until a rollback or the
  // after-commit update removes it.
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check create operation failed, hash table is NULL.");
    return 3;
  }
  auto *item = static_cast<SetItem *>(op->data);
  ItemKeys keys;
  if (buildItemKeys(item, &keys, true) != 0) return -1;
  {
    // The inner block exists to release this guard before loadMissingKey, which must run without
    // the lock.
    std::lock_guard<std::mutex> guard(index->lock);
    // This test also protects the next lookup, which uses the table's node without a null test;
    // both must stay under the same lock.
    if (isElementExist(index, keys.table) == 0 || isElementExist(index, keys.column) == 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check create ops info not exist.(table=%s,columnStr=%s)",
               keys.table, keys.column);
      return -1;
    }
    if (lookupHashTable(index, keys.table)->procState == KEMO_PROC_REQ_DOING) {
      KEMO_LOG(LOG_LEVEL_DBG, "tableStr=%s is in processing. try later.", keys.table);
      return 87;
    }
    DbHashNode *node = lookupHashTable(index, keys.key);
    if (node != nullptr) {
      // A key already reserved under the same serial is accepted again. If serial 40 has reserved
      // K, another create item for K with serial 40 gets 0, while one with serial 41 gets 87.
      if (node->serverSn == serverSn) return 0;
      if (node->procState == KEMO_PROC_REQ_DOING) {
        KEMO_LOG(LOG_LEVEL_DBG, "Creating key=%s is in processing,hash state(%d). try later", keys.key,
                 static_cast<int>(node->procState));
        return 87;
      }
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check create ops failed key=%s ,state = %d .", keys.key,
               static_cast<int>(node->procState));
      return -1;
    }
  }
  int32_t ret = loadMissingKey(index, op, item, keys.key);
  if (ret != 0) return ret;
  std::lock_guard<std::mutex> guard(index->lock);
  // K was absent before the load, so an entry found now means that the row exists. The create
  // fails with 5 and the entry is taken out again, which makes the next check of this key load it
  // afresh.
  if (lookupHashTable(index, keys.key) != nullptr) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO server check create ops failed, key=%s exist.", keys.key);
    removeDBHashTable(index, keys.key);
    return 5;
  }
  // The new row starts at version 1, so an update under the same serial that writes the version
  // column has to carry 2.
  DbHashValue value = {serverSn, 1, KEMO_PROC_REQ_DOING};
  return insertDBHashTable(index, keys.key, &value) == 0 ? 0 : -1;
}

int32_t checkUpdateOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check update operation failed, hash table is NULL.");
    return 3;
  }
  auto *item = static_cast<SetItem *>(op->data);
  ItemKeys keys;
  if (buildItemKeys(item, &keys, true) != 0) return -1;
  // A unique_lock is used because the lock has to be dropped for the load and taken again further
  // down.
  std::unique_lock<std::mutex> lock(index->lock);
  if (isElementExist(index, keys.table) == 0 || isElementExist(index, keys.column) == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check update ops info not exist.(table=%s,columnStr=%s,keyStr=%s)",
             keys.table, keys.column, keys.key);
    return -1;
  }
  if (lookupHashTable(index, keys.table)->procState == KEMO_PROC_REQ_DOING) {
    KEMO_LOG(LOG_LEVEL_DBG, "tableStr=%s is in processing. try later.", keys.table);
    return 87;
  }
  DbHashNode *node = lookupHashTable(index, keys.key);
  if (node == nullptr) {
    lock.unlock();
    int32_t ret = loadMissingKey(index, op, item, keys.key);
    if (ret != 0) return ret;
    lock.lock();
    // The earlier lookup gave null, so node has to be fetched again after the load. If it is still
    // null the row does not exist, and the result is 6.
    node = lookupHashTable(index, keys.key);
    if (node == nullptr) {
      KEMO_LOG_LIMITED(200, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                       "KEMO server check info not exist.(keyStr=%s)", keys.key);
      return 6;
    }
  }
  // The mark blocks other serials but not its owner. If serial 7 has marked K through one column,
  // its next column passes, while serial 8 gets 87.
  if (node->procState == KEMO_PROC_REQ_DOING && node->serverSn != serverSn) {
    KEMO_LOG(LOG_LEVEL_DBG, "update is doing. try later. keyStr=%s. %lu", keys.key,
             static_cast<unsigned long>(serverSn));
    return 87;
  }
  // An ordinary column reserves the row but leaves its version alone; the version moves when the
  // version column itself is written.
  if (!isVersionColumn(item)) {
    node->procState = KEMO_PROC_REQ_DOING;
    node->serverSn = serverSn;
    return 0;
  }
  uint64_t written = cellValue(item->cell);
  // A version of 0 skips the comparison: the item is accepted, and neither the row's mark nor its
  // version changes.
  if (written == 0) return 0;
  // The written version must be exactly one above the known one. With 4 in the index, 5 is
  // accepted, while 4 or 6 ends in 9. The index moves to 5 at once, before the commit, so a
  // further version write under this serial would have to carry 6.
  if (written == node->version + 1) {
    KEMO_LOG(LOG_LEVEL_DBG, "Check ops version OK, current version:(%lu), update Version:(%lu)",
             static_cast<unsigned long>(node->version), static_cast<unsigned long>(written));
    node->version = written;
    node->serverSn = serverSn;
    KEMO_LOG(LOG_LEVEL_DBG, "set doing. keyStr=%s. serialNum: %lu", keys.key,
             static_cast<unsigned long>(serverSn));
    node->procState = KEMO_PROC_REQ_DOING;
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "Check ops version failed,table:%s current version:(%lu), update Version:(%lu)",
           keys.table, static_cast<unsigned long>(node->version), static_cast<unsigned long>(written));
  // Dropping the entry makes the next check read the version from the database again instead of
  // comparing against the one that did not match.
  removeDBHashTable(index, keys.key);
  return 9;
}

int32_t checkDeleteOps(DbHashTable *index, OpsInfo *op, uint64_t) {
  // The serial is not used: a delete neither records it nor compares it. A row that is DOING is
  // therefore refused with 87 even when the mark came from the same serial, unlike in
  // checkUpdateOps.
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check delete ops failed, hashtable is NULL.");
    return 3;
  }
  auto *item = static_cast<SetItem *>(op->data);
  ItemKeys keys;
  if (buildItemKeys(item, &keys, false) != 0) return -1;
  std::unique_lock<std::mutex> lock(index->lock);
  // The pointer is kept for the state test below and must not be used after the unlock, when other
  // threads may change the index.
  DbHashNode *table = lookupHashTable(index, keys.table);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check delete ops info not exist.(table=%s)", keys.table);
    return -1;
  }
  if (table->procState == KEMO_PROC_REQ_DOING) {
    KEMO_LOG(LOG_LEVEL_DBG, "tableStr=%s is in processing. try later.", keys.table);
    return 87;
  }
  DbHashNode *node = lookupHashTable(index, keys.key);
  if (node == nullptr) {
    lock.unlock();
    int32_t ret = loadMissingKey(index, op, item, keys.key);
    if (ret != 0) return ret;
    lock.lock();
    node = lookupHashTable(index, keys.key);
    if (node == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check delete ops info not exist(table=%s,key=%s).", keys.table,
               keys.key);
      return 6;
    }
  }
  // DONE is the one state from which a delete can start, so a freshly loaded entry has to arrive
  // as DONE. The switch to DOING under the lock lets just one of two competing deletes through.
  if (node->procState == KEMO_PROC_REQ_DONE) {
    node->procState = KEMO_PROC_REQ_DOING;
    return 0;
  }
  if (node->procState == KEMO_PROC_REQ_DOING) {
    KEMO_LOG(LOG_LEVEL_DBG, "Deleting key=%s is in processing. try later.", keys.key);
    return 87;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server check create ops failed key=%s ,state = %d .", keys.key,
           static_cast<int>(node->procState));
  return -1;
}

// ---- schema-version checks of rows ------------------------------------------------------------

// The description of a row operation's table and its version check, shared
// by the create, update and delete checks: 0 with *desc set, 18 when the
// table is newer than the service, -1 without a description. The create
// check's line has no final full stop.
static int32_t checkTableVersionOfItem(const SetItem *item, uint32_t schemaVersion, const char *fullStop,
                                       const VaskObjDesc **desc) {
  *desc = item != nullptr ? static_cast<const VaskObjDesc *>(item->objDesc) : nullptr;
  // A null item ends here too, since it leaves *desc null. After a result of 0 the callers can
  // therefore read item->column without a test of their own.
  if (*desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Null ptr.");
    return -1;
  }
  // Equal versions pass: a table of version 3 suits a service at 3, while a table of version 4
  // gives 18.
  if ((*desc)->version > schemaVersion) {
    KEMO_LOG(LOG_LEVEL_INFO, "Check service table:%s version(%d) failed, current service version(%d)%s",
             (*desc)->name, static_cast<int>((*desc)->version), static_cast<int>(schemaVersion), fullStop);
    return 18;
  }
  return 0;
}

int32_t checkCreateOpsSchemaVersion(void *data, uint32_t schemaVersion) {
  auto *item = static_cast<SetItem *>(data);
  const VaskObjDesc *desc = nullptr;
  int32_t ret = checkTableVersionOfItem(item, schemaVersion, "", &desc);
  if (ret != 0) return ret;
  // The column is judged separately because it can be newer than its table: with table version 2,
  // column version 5 and service version 4 the table passes and the column gives 19. An unknown
  // column gives 19 as well.
  const VaskAttrDesc *attr = item->column != nullptr ? findAttrDescByAttrName(desc, item->column) : nullptr;
  if (attr == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "find attr:%s desc failed.", item->column != nullptr ? item->column : "");
    return 19;
  }
  if (attr->version > schemaVersion) {
    KEMO_LOG(LOG_LEVEL_INFO, "Check service column version(%d) failed, current service version(%d).",
             static_cast<int>(attr->version), static_cast<int>(schemaVersion));
    return 19;
  }
  return 0;
}

int32_t checkUpdateOpsSchemaVersion(void *data, uint32_t schemaVersion) {
  auto *item = static_cast<SetItem *>(data);
  const VaskObjDesc *desc = nullptr;
  int32_t ret = checkTableVersionOfItem(item, schemaVersion, ".", &desc);
  if (ret != 0) return ret;
  // The version column is let through before the lookup, so it needs no attribute description
  // here. The create check makes no such exception.
  if (isVersionColumn(item)) return 0;
  const VaskAttrDesc *attr = item->column != nullptr ? findAttrDescByAttrName(desc, item->column) : nullptr;
  if (attr == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "Check attrDes failed, attrDes is NULL.");
    return 19;
  }
  if (attr->version > schemaVersion) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "Check service column version(%d) failed, current service version(%d).table:%s,cellName:%s",
             static_cast<int>(attr->version), static_cast<int>(schemaVersion), desc->name, item->column);
    return 19;
  }
  return 0;
}

// A delete names no column, so the table's version decides alone.
int32_t checkDeleteOpsSchemaVersion(void *data, uint32_t schemaVersion) {
  auto *item = static_cast<SetItem *>(data);
  const VaskObjDesc *desc = nullptr;
  int32_t ret = checkTableVersionOfItem(item, schemaVersion, ".", &desc);
  if (ret != 0) return ret;
  return 0;
}

// ---- row rollbacks and after-commit updates ---------------------------------------------------

namespace {
// Removes K of the item under the lock; logs notFound (info) when absent,
// found (info) when present, if given.
void removeRowKey(DbHashTable *index, const SetItem *item, const char *notFound, const char *found) {
  ItemKeys keys;
  // When the keys cannot be built nothing is removed or reported, and the callers in this document
  // still return 0.
  if (buildItemKeys(item, &keys, false) != 0) return;
  std::lock_guard<std::mutex> guard(index->lock);
  if (lookupHashTable(index, keys.key) == nullptr) {
    // notFound and found serve as format strings, so each must take exactly one string argument,
    // the key.
    if (notFound != nullptr) KEMO_LOG(LOG_LEVEL_INFO, notFound, keys.key);
    return;
  }
  if (found != nullptr) KEMO_LOG(LOG_LEVEL_INFO, found, keys.key);
  // The entry is removed, not set back to an earlier state. The next check finds K missing and
  // loads the row from the database, so no old version has to be remembered for a rollback.
  removeDBHashTable(index, keys.key);
}
}  // namespace

int32_t rollbackCreateOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "rollback create ops fail, hash table is NULL.");
    return -1;
  }
  // An absent key is merely logged and still counts as success, so a repeated rollback also
  // returns 0.
  removeRowKey(index, static_cast<SetItem *>(op->data), "The keyStr(%s) is not exist.", nullptr);
  return 0;
}

int32_t rollbackUpdateOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) return -1;
  // This discards the DOING mark together with a version that checkUpdateOps has already advanced,
  // for example from 4 to 5.
  removeRowKey(index, static_cast<SetItem *>(op->data), nullptr, nullptr);
  return 0;
}

int32_t rollbackDeleteOps(DbHashTable *index, OpsInfo *op) {
  if (index == nullptr) return -1;
  // The message is logged when K is present, which is the normal case after a delete that passed
  // its check.
  removeRowKey(index, static_cast<SetItem *>(op->data), nullptr, "The keyStr(%s) is already exist.");
  return 0;
}

int32_t createOpsAfterDisked(DbHashTable *index, const SetItem *item) {
  // Removing K ends the reservation made by checkCreateOps. A null index is no error in the
  // after-commit updates, in contrast to the rollbacks, which return -1 for it.
  if (index != nullptr) removeRowKey(index, item, nullptr, nullptr);
  return 0;
}

int32_t updateOpsAfterDisked(DbHashTable *index, const SetItem *item) {
  if (index == nullptr) return 0;
  ItemKeys keys;
  // These keys serve the log line alone; removeRowKey builds its own, so a failure here merely
  // skips the message.
  if (buildItemKeys(item, &keys, false) == 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "update key  (%s). proc state: KEMO_PROC_REQ_DONE.", keys.key);
  }
  removeRowKey(index, item, nullptr, nullptr);
  return 0;
}

int32_t deleteOpsAfterDisked(DbHashTable *index, const SetItem *item) {
  // With K gone, a later create of the same key goes through the load again and can reserve it
  // once the database no longer has the row.
  if (index != nullptr) removeRowKey(index, item, nullptr, nullptr);
  return 0;
}
