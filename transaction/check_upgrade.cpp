// Check of a table upgrade request (opcode 95) on the check processor of its
// database: the gate of an online upgrade (black list of source releases),
// the database's readiness, and per table the claims of its table and
// column keys through schema operations 97 and 98 in the ops queue; then the
// request message is rebuilt with the decisions. Any failure rolls back
// every schema operation the request queued. The index lock is held only
// around the look-ups and inserts of one key; the schema list's read lock
// only while a stored table is copied.
//
// The stored schema of a table is read from the schema list, which holds
// the schema rows of the tables added or widened online.
#include <cstring>

#include "instance/inst_manager.h"
#include "messaging/dbctl_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_dbg.h"
#include "platform/kemo_mem.h"
#include "state/serv_state.h"
#include "storage/table_schema.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"
#include "syslib/vask/vask.h"
#include "transaction/check_ops.h"
#include "transaction/conflict_index.h"
#include "transaction/op_check.h"

namespace {

// Checks a table upgrade request table by table and decides for tables and columns whether they
// are new, described by vask or already stored. processUpgradeTblReqCheck drives the steps: a gate
// on the upgrade source version, then processCheckKemoUpgradeTable, which claims index keys and
// queues operations, then transMsgForUpgradeKemoTable, which writes the decisions into a new
// client message. Tables that change collect in UpgradeCheckInfo in between. A key claimed without
// a queued operation is undone on the spot, since the final rollback by serverSn works on queued
// operations. The client message is replaced last, once the new one is complete.
constexpr uint32_t kSrcVersionSize = 129;
// These exist types are written into the rebuilt message. kExistNew marks a table or column to be
// added, kExistInsertRow one that vask describes but no schema row holds yet, and kExistUpdateRow
// one that already has a stored row.
constexpr uint16_t kExistNew = 1;
constexpr uint16_t kExistInsertRow = 2;
constexpr uint16_t kExistUpdateRow = 3;
constexpr uint32_t kRebuiltItems = 5;

constexpr const char *upgradeTableSrcVersionBlackList[] = {"G410L001",    "G410L002",    "G410L003",
                                                           "G410L005",    "G410L006W0",  "G410L006W1",
                                                           "G410L006W20", "G620L007W00", "G620L007W10"};

// Collects the outcome of one request while it is checked. Bit 0 of attribute permits tables that
// do not exist yet. The list owns its tables until destoryKemoUpgradeTableCheckInfo frees them.
struct UpgradeCheckInfo {
  uint64_t attribute;
  list_head tables;  // SchemaTableInfo of the tables that change, in request order
};

// The table must already be off the list of tables, as just its fields are unlinked here. The safe
// iteration is needed because each field is freed inside the loop. Null is accepted, so callers
// can pass the result of a failed newTable.
void freeTable(SchemaTableInfo *table) {
  if (table == nullptr) return;
  SchemaFieldInfo *field = nullptr;
  SchemaFieldInfo *next = nullptr;
  list_for_each_entry_safe(field, next, &table->fields, list) {
    list_del(&field->list);
    freeKemoMemSub(field);
  }
  freeKemoMemSub(table);
}

// Sets up the field list at once, so that freeTable can walk a table that was never filled. The
// other members stay as allocKemoMem returns them; adjustTableInfoCompareOfDiskDb reads an empty
// tableName as nothing stored.
SchemaTableInfo *newTable(void) {
  auto *table = static_cast<SchemaTableInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(SchemaTableInfo))));
  if (table != nullptr) INIT_LIST_HEAD(&table->fields);
  return table;
}

void destoryKemoUpgradeTableCheckInfo(UpgradeCheckInfo *info) {
  if (info == nullptr) return;
  SchemaTableInfo *table = nullptr;
  SchemaTableInfo *next = nullptr;
  list_for_each_entry_safe(table, next, &info->tables, list) {
    list_del(&table->list);
    freeTable(table);
  }
  freeKemoMemSub(info);
}

// Refuses a name that is empty or too long instead of cutting it: SCHEMA_NAME_SIZE - 1 characters
// are copied with their zero byte, SCHEMA_NAME_SIZE characters are refused. dst must hold
// SCHEMA_NAME_SIZE bytes.
bool copyName(char *dst, const char *src) {
  size_t length = strnlen(src, SCHEMA_NAME_SIZE);
  if (length == 0 || length >= SCHEMA_NAME_SIZE) return false;
  memcpy(dst, src, length + 1);
  return true;
}

// Outside a real or simulated upgrade the gate is open. A simulated source version takes
// precedence over the cluster's. When the cluster cannot give its version the answer is
// KEMO_CHECK_BUSY, while a listed release gets 17.
int32_t procUpgradeTblCheckOfUpgrade(void) {
  if (getKemoServState() != KEMO_UPGRADE_STATE && isSimulateOnlineUpgrade() == 0) return 0;
  // Starts zeroed, and the simulated path is offered one byte less than its size, so the last byte
  // stays zero and ends the text.
  char source[kSrcVersionSize] = {};
  if (isSimulateOnlineUpgrade() != 0) {
    (void)setSimulateOnlineUpgradeSrcVer(source, kSrcVersionSize - 1);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:Simulate get src upgrade version %s", source);
  } else {
    int ret = getClusterUpgradeSrcVersion(source, kSrcVersionSize);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get src upgrade version fail,ret:%d.", ret);
      return KEMO_CHECK_BUSY;
    }
  }
  // Entries match as prefixes. For "G410L001" the length is 8, so a source version of
  // "G410L001W05" is refused, while "G410L004" matches no entry and passes.
  for (const char *black : upgradeTableSrcVersionBlackList) {
    size_t length = strlen(black);
    if (strncmp(source, black, length) == 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:src version:%s can not allow upgrade table", source);
      return 17;
    }
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:src version:%s black version:%s len:%d", source, black,
             static_cast<int>(length));
  }
  return 0;
}

// Queues one schema operation for a key the caller has already claimed. prevState records whether
// that key was new or what state it had, which is what an undo needs. A nonzero return leaves the
// claim in the index, so the caller has to take it back. field is null for a table operation.
int32_t addSchemaInfoToOpsQueue(TransRecord *record, uint64_t opcode, const char *table, const char *field,
                                uint32_t prevState) {
  std::shared_ptr<OpsQueue> queue = getCheckOpsQueue(record->dbId);
  if (queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get check ops queue failed from check unit.dbid:%d", record->dbId);
    return -1;
  }
  auto *op = static_cast<OpsInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(OpsInfo))));
  auto *info = static_cast<SchemaOpInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(SchemaOpInfo))));
  // Both allocations are made before this test, so one of them may have succeeded and must be
  // given back.
  if (op == nullptr || info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Allocate memory for ops_info failed.");
    if (op != nullptr) freeKemoMemSub(op);
    if (info != nullptr) freeKemoMemSub(info);
    return -1;
  }
  strncpy(info->tableName, table, sizeof(info->tableName) - 1);
  if (field != nullptr) strncpy(info->fieldName, field, sizeof(info->fieldName) - 1);
  info->prevState = prevState;
  op->opCode = opcode;
  op->serverSn = record->serverSn;
  op->schemaVersion = record->schemaVersion;
  op->dbId = record->dbId;
  op->data = info;
  int32_t ret = addOpToOpsQueue(queue.get(), op);
  if (ret != 0) {
    freeOpsInfo(op);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Add ops to queue of dbid:%d, ret:%d", record->dbId, ret);
  }
  return ret;
}

// Claims a missing table key (with its record-version column key) or finds
// a stable one; *exists tells which.
int32_t procSchemaTableOfHashTable(DbHashTable *index, const char *tableName, bool *exists,
                                   TransRecord *record) {
  // Both keys are built before the lock is taken, so a name that yields no key returns -1 with the
  // index unchanged.
  char tableKey[KEMO_KEY_STR_SIZE] = {};
  char versionKey[KEMO_KEY_STR_SIZE] = {};
  if (generateTableStr(tableKey, tableName) != 0 ||
      generateColumnStr(versionKey, tableName, KEMO_VERSION_COLUMN) != 0)
    return -1;
  const DbHashValue claimed = {0, 1, KEMO_PROC_REQ_DOING};
  {
    // One hold of the lock spans the look-up and both inserts, so no other holder sees the table
    // key without its version key. It is released before the operation is queued; the state
    // KEMO_PROC_REQ_DOING keeps the keys claimed meanwhile.
    std::lock_guard<std::mutex> guard(index->lock);
    DbHashNode *node = lookupHashTable(index, tableKey);
    if (node != nullptr) {
      *exists = true;
      // A stable table key is left as it is and gets no table operation; claimFields claims the
      // columns later if the table changes.
      if (node->procState != KEMO_PROC_REQ_DONE) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Creating key=%s is in processing,hash state(%d). try later",
                 tableKey, static_cast<int>(node->procState));
        return KEMO_CHECK_BUSY;
      }
      return 0;
    }
    *exists = false;
    if (insertDBHashTable(index, tableKey, &claimed) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:KEMO server insert table=%s to hashtable fail", tableKey);
      return -1;
    }
    if (insertDBHashTable(index, versionKey, &claimed) != 0) {
      // The two keys are claimed together or not at all, so the first is taken out again.
      removeDBHashTable(index, tableKey);
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:KEMO server insert column=%s to hashtable fail", versionKey);
      return -1;
    }
  }
  int32_t ret =
      addSchemaInfoToOpsQueue(record, KEMO_OP_SCHEMA_TABLE, tableName, nullptr, KEMO_SCHEMA_PREV_STATE_NEW);
  // No queued operation stands for these keys, so the later rollback would miss them and they are
  // removed here.
  if (ret != 0) {
    std::lock_guard<std::mutex> guard(index->lock);
    removeDBHashTable(index, versionKey);
    removeDBHashTable(index, tableKey);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Add table ops fail.dbid:%d, table:%s ret:%d", record->dbId,
             tableName, ret);
  }
  return ret;
}

// Claims the column key of every field: new ones inserted (state 2 remembered),
// stable ones set claimed; a claimed one is busy. newTable: a key must not exist.
int32_t claimFields(DbHashTable *index, SchemaTableInfo *table, TransRecord *record, bool newTable) {
  // A failure part-way leaves the earlier columns claimed with their operations in the queue, and
  // processUpgradeTblReqCheck rolls those back. The lock is taken per column, not for the whole
  // list.
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    char key[KEMO_KEY_STR_SIZE] = {};
    if (generateColumnStr(key, table->tableName, field->fieldName) != 0) return -1;
    uint32_t prev = KEMO_SCHEMA_PREV_STATE_NEW;
    {
      std::lock_guard<std::mutex> guard(index->lock);
      DbHashNode *node = lookupHashTable(index, key);
      if (node != nullptr && newTable) {
        KEMO_LOG(LOG_LEVEL_WARN,
                 "KEMO_SCHEMA:Unexpected condition there is column:%s in hash table when new table is added",
                 key);
        return -1;
      }
      if (node != nullptr && node->procState != KEMO_PROC_REQ_DONE) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:KEMO server check column:%s is doing", key);
        return KEMO_CHECK_BUSY;
      }
      if (node != nullptr) {
        // Other states have returned above, so prev becomes KEMO_PROC_REQ_DONE here.
        // KEMO_SCHEMA_PREV_STATE_NEW remains the mark of a key inserted below.
        prev = node->procState;
        node->procState = KEMO_PROC_REQ_DOING;
      } else {
        const DbHashValue claimed = {0, 1, KEMO_PROC_REQ_DOING};
        if (insertDBHashTable(index, key, &claimed) != 0) {
          KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Insert column:%s to hash table fail,ret:%d", key, -1);
          return -1;
        }
      }
    }
    // Runs without the index lock. On failure this one column is put back by hand: a key inserted
    // above is removed, an existing one returns to its former state.
    if (addSchemaInfoToOpsQueue(record, KEMO_OP_SCHEMA_FIELD, table->tableName, field->fieldName, prev) !=
        0) {
      std::lock_guard<std::mutex> guard(index->lock);
      if (prev == KEMO_SCHEMA_PREV_STATE_NEW) {
        removeDBHashTable(index, key);
      } else {
        setHashNodeProcState(index, key, prev);
      }
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Insert column:%s to ops,ret:%d", key, -1);
      return -1;
    }
  }
  return 0;
}

// A copy of the stored schema of table (empty name: none stored).
int32_t loadSchemaTableInfoFromDb(int32_t dbId, const char *tableName, SchemaTableInfo *out) {
  // Finding no such database or table is no error: the result is 0 and out keeps its empty name.
  // On -1 out may hold part of the columns, and the caller frees it.
  int32_t ret = 0;
  lockReadDbsSchemaList();
  SchemaDbInfo *db = nullptr;
  list_for_each_entry(db, &g_allDbSchemaInfoHead, list) {
    if (db->dbId != dbId) continue;
    SchemaTableInfo *table = nullptr;
    list_for_each_entry(table, &db->tables, list) {
      if (strcmp(table->tableName, tableName) != 0) continue;
      memcpy(out->tableName, table->tableName, sizeof(out->tableName));
      memcpy(out->keyName, table->keyName, sizeof(out->keyName));
      out->attribute = table->attribute;
      SchemaFieldInfo *field = nullptr;
      list_for_each_entry(field, &table->fields, list) {
        auto *copy =
            static_cast<SchemaFieldInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(SchemaFieldInfo))));
        if (copy == nullptr) {
          ret = -1;
          break;
        }
        *copy = *field;
        // The assignment also copied the list links of the stored field. list_add_tail overwrites
        // them, so the copy belongs to out alone and the stored list is not disturbed.
        list_add_tail(&copy->list, &out->fields);
        out->fieldNum++;
      }
      break;
    }
    break;
  }
  // The breaks above lead here, so the read lock is released after a failed allocation too.
  unlockDbsSchemaList();
  return ret;
}

SchemaFieldInfo *fieldNamed(SchemaTableInfo *table, const char *name) {
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    if (strcmp(field->fieldName, name) == 0) return field;
  }
  return nullptr;
}

// An upgrade cannot change a table's key column; a difference makes the caller return -1.
bool sameKey(const char *stored, const char *requested, const char *table) {
  if (strcmp(stored, requested) == 0) return true;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Table:%s key:%s len:%u can't change to key:%s len%u", table, stored,
           static_cast<unsigned>(strlen(stored)), requested, static_cast<unsigned>(strlen(requested)));
  return false;
}

// Compares the request with the stored schema rows, or with the description
// when there are none; sets the exist types; *changed.
int32_t adjustTableInfoCompareOfDiskDb(SchemaTableInfo *stored, SchemaTableInfo *request, bool *changed) {
  *changed = false;
  // A filled name means that stored rows exist, and they take precedence over the vask
  // description.
  if (stored->tableName[0] != '\0') {
    if (!sameKey(stored->keyName, request->keyName, request->tableName)) return -1;
    // With k, v and w stored, a request for k and v is a subset and returns 0 with changed false,
    // before attributes, sizes or types are compared. A request for k, v and x has an unknown
    // column and goes on.
    bool subset = request->fieldNum <= stored->fieldNum;
    SchemaFieldInfo *field = nullptr;
    list_for_each_entry(field, &request->fields, list) {
      if (fieldNamed(stored, field->fieldName) == nullptr) subset = false;
    }
    if (subset) {
      KEMO_LOG(LOG_LEVEL_INFO,
               "KEMO_SCHEMA:Table:%s is subset of the schema of db, not need upgrade,return ok.",
               request->tableName);
      return 0;
    }
    if (stored->attribute != request->attribute) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Table:%s attr:%llu change to attr:%llu", request->tableName,
               static_cast<unsigned long long>(stored->attribute),
               static_cast<unsigned long long>(request->attribute));
      *changed = true;
    }
    request->existType = kExistUpdateRow;
    list_for_each_entry(field, &request->fields, list) {
      SchemaFieldInfo *old = fieldNamed(stored, field->fieldName);
      if (old == nullptr) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:New field:%s type:%u attr:%llu", field->fieldName,
                 static_cast<unsigned>(field->type), static_cast<unsigned long long>(field->attribute));
        field->existType = kExistNew;
        *changed = true;
        continue;
      }
      // A different size or attribute is accepted and counts as a change, but a different type
      // refuses the whole table.
      if (old->size != field->size || old->type != field->type || old->attribute != field->attribute) {
        if (old->type != field->type) {
          KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Field:%s type:%u can't change to type:%u", field->fieldName,
                   static_cast<unsigned>(old->type), static_cast<unsigned>(field->type));
          return -1;
        }
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Field:%s attr:%llu change to attr:%llu", field->fieldName,
                 static_cast<unsigned long long>(old->attribute),
                 static_cast<unsigned long long>(field->attribute));
        *changed = true;
      }
      field->existType = kExistUpdateRow;
    }
    return 0;
  }
  // Without stored rows the table must at least be known to vask. It counts as changed even when
  // the request adds no column, because its schema rows have yet to be stored.
  const VaskObjDesc *desc = findObjectDescByObjName(request->tableName);
  if (desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Unexpected condition table:%s not exist in vask and db",
             request->tableName);
    return -1;
  }
  *changed = true;
  if (!sameKey(desc->keyName, request->keyName, request->tableName)) return -1;
  // The request must carry at least as many columns as the description counts: with 3 described, 2
  // are refused, while 3 or 4 go on.
  if (getNoStructFieldNum(desc) > request->fieldNum) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Table:%s vask fields num:%u is more then user's fields num:%u",
             request->tableName, getNoStructFieldNum(desc), static_cast<unsigned>(request->fieldNum));
    return -1;
  }
  request->existType = kExistInsertRow;
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &request->fields, list) {
    if (findAttrDescByAttrName(desc, field->fieldName) != nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:field:%s type:%u attr:%llu in vask,need persist in db",
               field->fieldName, static_cast<unsigned>(field->type),
               static_cast<unsigned long long>(field->attribute));
      field->existType = kExistInsertRow;
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:New field:%s type:%u attr:%llu", field->fieldName,
               static_cast<unsigned>(field->type), static_cast<unsigned long long>(field->attribute));
      field->existType = kExistNew;
    }
  }
  return 0;
}

// Reads the current operation 97 into a new table record; null on failure.
SchemaTableInfo *deserSchemaTableInfo(ArchiveObj *archive) {
  const char *name = nullptr;
  const char *key = nullptr;
  uint64_t attribute = 0;
  const void *blob = nullptr;
  uint32_t blobLength = 0;
  // Read from the message and then dropped, since the check decides the table's existType itself.
  uint16_t exist = 0;
  if (IArchiveUpgradeTableInfo(archive, &name, &key, &attribute, &blob, &blobLength, &exist) != 0)
    return nullptr;
  SchemaTableInfo *table = newTable();
  // The columns travel as an archive of their own inside the table's blob. It is opened before
  // table is tested, and ok below covers the failure of either.
  ArchiveObj *fields = deserArchiveObj(blob, blobLength);
  bool ok = table != nullptr && fields != nullptr && copyName(table->tableName, name) &&
            copyName(table->keyName, key);
  if (ok) {
    table->attribute = attribute;
    uint64_t opcode = 0;
    // Ends normally when no further operation can be started. A wrong opcode or an unreadable
    // column clears ok instead; that column is not linked yet, so freeTable would not reach it and
    // it is freed separately.
    while (ok && IArchiveStartObjOper(fields, &opcode) == 0) {
      const char *fieldName = nullptr;
      auto *field =
          static_cast<SchemaFieldInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(SchemaFieldInfo))));
      ok = field != nullptr && opcode == KEMO_OP_SCHEMA_FIELD &&
           IArchiveUpgradeFieldInfo(fields, &fieldName, &field->type, &field->size, &field->attribute,
                                    &field->existType) == 0 &&
           copyName(field->fieldName, fieldName);
      if (!ok) {
        if (field != nullptr) freeKemoMemSub(field);
        break;
      }
      list_add_tail(&field->list, &table->fields);
      table->fieldNum++;
    }
  }
  if (fields != nullptr) freeArchiveObj(fields);
  if (!ok) {
    freeTable(table);
    return nullptr;
  }
  return table;
}

int32_t processCheckKemoUpgradeTable(ArchiveObj *archive, TransRecord *record, UpgradeCheckInfo *info,
                                     bool *changed) {
  *changed = false;
  // Owned by this function until it is linked into info->tables. The failing paths and the
  // unchanged case free it.
  SchemaTableInfo *table = deserSchemaTableInfo(archive);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Deser upgrade table info fail,ret:%d", -1);
    return -1;
  }
  // Holding the shared_ptr keeps the index alive for the whole check of this table.
  std::shared_ptr<DbHashTable> index = getCheckHashTable(record->dbId);
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_SCHEMA:KEMO server check create operation failed, hash table is NULL.dbid:%d",
             record->dbId);
    freeTable(table);
    return 3;
  }
  bool exists = false;
  int32_t ret = procSchemaTableOfHashTable(index.get(), table->tableName, &exists, record);
  if (ret == 0 && !exists) {
    // The table key is claimed and its operation queued by now, so returning 18 relies on the
    // rollback in processUpgradeTblReqCheck. Just bit 0 counts here: an attribute of 1 or 3
    // permits a new table, 2 does not.
    if ((info->attribute & 1) == 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:table:%s is not exist,op attr:%llu", table->tableName,
               static_cast<unsigned long long>(info->attribute));
      ret = 18;
    } else {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:new table table:%s", table->tableName);
      table->existType = kExistNew;
      SchemaFieldInfo *field = nullptr;
      list_for_each_entry(field, &table->fields, list) field->existType = kExistNew;
      ret = claimFields(index.get(), table, record, true);
      *changed = ret == 0;
    }
  } else if (ret == 0) {
    SchemaTableInfo *stored = newTable();
    ret = stored == nullptr ? -1 : loadSchemaTableInfoFromDb(record->dbId, table->tableName, stored);
    if (ret == 0) ret = adjustTableInfoCompareOfDiskDb(stored, table, changed);
    freeTable(stored);
    // An unchanged table claims no column keys, so it does not make other requests busy.
    if (ret == 0 && *changed) ret = claimFields(index.get(), table, record, false);
  }
  // A table that does not change stays out of the list and therefore out of the rebuilt message.
  if (ret != 0 || !*changed) {
    freeTable(table);
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:dbid:%d, table:%s schema will be upgraded", record->dbId,
           table->tableName);
  list_add_tail(&table->list, &info->tables);
  return 0;
}

// The request message rebuilt from the decisions (old message freed).
int32_t transMsgForUpgradeKemoTable(TransRecord *record, UpgradeCheckInfo *info) {
  // Builds the new message completely before the old one is touched, so a failure leaves
  // record->clientMsg and msgLen as they were. If one of three requested tables changes, the new
  // message carries that one.
  ArchiveObj *archive = createArchiveObjWithItemNum(kRebuiltItems);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:create archive failed.");
    return -1;
  }
  // Goes in first, because readers such as processUpgradeTblReqCheck take the common part before
  // the tables.
  int32_t ret = OArchiveUpgradeTableCommonInfo(archive, record->dbId, info->attribute);
  SchemaTableInfo *table = nullptr;
  list_for_each_entry(table, &info->tables, list) {
    if (ret != 0) break;
    ArchiveObj *fields = createArchiveObj();
    SchemaFieldInfo *field = nullptr;
    ret = fields == nullptr ? -1 : 0;
    // After an error the walk goes on without adding anything, and ret keeps the first code.
    list_for_each_entry(field, &table->fields, list) {
      if (ret == 0)
        ret = OArchiveUpgradeFieldInfo(fields, field->fieldName, field->type, field->size, field->attribute,
                                       field->existType);
    }
    void *blob = nullptr;
    uint32_t blobLength = 0;
    if (ret == 0) ret = generateFieldsBlobFromArchive(fields, &blob, &blobLength);
    if (fields != nullptr) freeArchiveObj(fields);
    if (ret == 0)
      ret = OArchiveUpgradeTableInfo(archive, table->tableName, table->keyName, table->attribute, blob,
                                     blobLength, table->existType);
    // Freed once per table, after it was written into the archive, and also when that write
    // failed.
    if (blob != nullptr) freeKemoMemSub(blob);
    if (ret == 0) KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:transform schema table:%s.", table->tableName);
  }
  uint32_t length = 0;
  void *message = nullptr;
  if (ret == 0 && getArchiveObjLen(archive, &length) != 0) ret = -1;
  if (ret == 0 && (message = allocRemoteProcessMsg(length)) == nullptr) ret = -1;
  // The head comes from the old message, so this has to happen before that message is released
  // below.
  if (ret == 0 &&
      (copyRpmHead(message, record->clientMsg) != 0 || serArchiveObj(archive, message, length) != 0)) {
    freeRemoteProcessMsg(message);
    ret = -1;
  }
  freeArchiveObj(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:trans upgrade table fail ,dbid:%d, ret:%d", record->dbId, ret);
    return -1;
  }
  freeRemoteProcessMsg(record->clientMsg);
  record->clientMsg = message;
  record->msgLen = length;
  return 0;
}

}  // namespace

// Most steps are guarded by ret == 0, so the first failure skips the rest and falls through to the
// shared cleanup. The result is 0 with a rebuilt message, KEMO_CHECK_DONE_BEFORE when no table
// changes, or the code of the failure.
int32_t processUpgradeTblReqCheck(TransRecord *record) {
  auto *info = static_cast<UpgradeCheckInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(UpgradeCheckInfo))));
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get ops number failed.");
    return -1;
  }
  INIT_LIST_HEAD(&info->tables);
  // The record points at info just for the length of this call; the pointer is cleared at the end
  // because info is freed there.
  record->upgradeCheckInfo = info;
  int32_t ret = procUpgradeTblCheckOfUpgrade();
  if (ret != 0)
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:not allow in upgrade id:%d info fail:%d.", record->dbId, ret);
  ArchiveObj *archive = nullptr;
  bool anyChanged = false;
  if (ret == 0) {
    archive = deserArchiveObj(record->clientMsg, record->msgLen);
    if (archive == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:get db des from archive buff fail, can not deserialize buff.");
      ret = -1;
    }
  }
  if (ret == 0) {
    record->opsCheckStartNs = checkClockNs();
    // Must come before the loop: it moves the archive past the common part, so that the next
    // operation is the first table. It also sets record->dbId again from the message.
    ret = IArchiveUpgradeTableCommonInfo(archive, &record->dbId, &info->attribute);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Get common info fail:%d.", ret);
      ret = -1;
    }
  }
  if (ret == 0) {
    uint8_t canWrite = 0;
    if (checkDbInstCanWriteById(record->dbId, &canWrite) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "db(%d) not exist", record->dbId);
      ret = 3;
    } else if (canWrite == 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "db(%d) is busy, waiting for next check.", record->dbId);
      ret = KEMO_CHECK_BUSY;
    }
    if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Check db id:%d info fail:%d.", record->dbId, ret);
  }
  uint64_t opcode = 0;
  // Stops at the first table that fails, and ends normally when the archive has no further
  // operation.
  while (ret == 0 && IArchiveStartObjOper(archive, &opcode) == 0) {
    if (opcode != KEMO_OP_SCHEMA_TABLE) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Invalid opcode :%llu", static_cast<unsigned long long>(opcode));
      ret = -1;
      break;
    }
    bool changed = false;
    ret = processCheckKemoUpgradeTable(archive, record, info, &changed);
    if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Check db id:%d info fail:%d.", record->dbId, ret);
    anyChanged = anyChanged || changed;
  }
  // The collected tables hold their own copies of names and columns, so the rebuild below does not
  // need this archive.
  if (archive != nullptr) freeArchiveObj(archive);
  if (ret == 0 && anyChanged) ret = transMsgForUpgradeKemoTable(record, info);
  if (ret != 0) {
    // Covers the tables accepted before the failing one, and also a failed rebuild after they were
    // all accepted.
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
  } else if (!anyChanged) {
    // No key was claimed and no operation queued in this case, so there is nothing to roll back. A
    // request without tables ends here too.
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:Check db id:%d schema info is not change.", record->dbId);
    ret = KEMO_CHECK_DONE_BEFORE;
  } else {
    record->opsCheckEndNs = checkClockNs();
    // No result-queue entry is made in this check, so both times are the same.
    record->resultRecordNs = record->opsCheckEndNs;
  }
  destoryKemoUpgradeTableCheckInfo(info);
  record->upgradeCheckInfo = nullptr;
  return ret;
}
