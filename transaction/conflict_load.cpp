// Conflict-index loading (conflict_load.h): static keys of a database's
// tables and columns, the on-demand read of one row key with its record
// version, and the start and stop rows of the check modules. The record
// version query is built here on the borrowed connection of a storage
// context: names are quoted identifiers, the key is bound. Runs on the start
// flow, management threads, the commit path and check processors; every
// insertion takes the index lock for itself, the schema list is read under
// its read lock, the registry through private copies.
#include "transaction/conflict_load.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstring>
#include <memory>

#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/sqlite_conn.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "storage/req_context.h"
#include "storage/sql_exec.h"
#include "storage/table_schema.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/vask/vask.h"
#include "transaction/trans_handoff.h"

namespace {

// Turns table descriptions, registered schemas and stored rows into keys of the conflict index. A
// start row goes by priority to database types, from each type to its databases, adds a check unit
// for each and lets loadDBInfo choose the view or the disk path. The unit must exist before its
// keys are loaded, because the loaders fetch the index from it and fail without one. Static keys
// are inserted when absent, so overlapping sources do no harm. Row keys come later through
// loadKeyAndVersionInfo, which finishes its SQLite read before it locks the index.
constexpr uint32_t kRecordKeySize = 256;  // key text as read, up to 255 characters
constexpr int32_t kKeyTypeU64 = VASK_ELEM_UINT64;

// One row of the record-version query.
struct KeyVersion {
  list_head list;
  char key[kRecordKeySize];
  uint64_t version;
};

// What the on-demand query needs of a table's description.
struct KeyDesc {
  char keyName[VASK_NAME_LEN];
  int32_t keyType;
  bool caseSensitive;
};

// Passed to callServHandOff beside makeVirDbName. Its -1 makes loadDiskVirDBInfo fail, where a 0
// would let it index tables under their real names.
int32_t noVirName(char *, int32_t, uint64_t) { return -1; }

void freeKeyList(list_head *list) {
  KeyVersion *entry = nullptr;
  KeyVersion *next = nullptr;
  // The safe walk reads the next link before the entry is freed.
  list_for_each_entry_safe(entry, next, list, list) {
    list_del(&entry->list);
    freeKemoMemSub(entry);
  }
}

// Inserts key {0, 0, stable} when it is not in the index; 0 / -1.
int32_t insertStaticKey(DbHashTable *index, const char *key) {
  // Lookup and insertion share one hold of the lock. insertDBHashTable does not test for an equal
  // key, so two loading threads could otherwise both find the key missing and add it twice.
  std::lock_guard<std::mutex> guard(index->lock);
  if (lookupHashTable(index, key) != nullptr) return 0;
  DbHashValue value = {0, 0, KEMO_PROC_REQ_DONE};
  return insertDBHashTable(index, key, &value);
}

// T, every C(c) and R of desc under the table name `table`; 0 / -1.
int32_t loadTableKeys(const VaskObjDesc *desc, const char *table, DbHashTable *index) {
  char key[KEMO_KEY_STR_SIZE] = {};
  // A failure here or below leaves the keys inserted so far in the index; the callers decide
  // whether the unit is dropped.
  if (generateTableStr(key, table) != 0 || insertStaticKey(index, key) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "insert talbeStr name into hashtable failed.");
    return -1;
  }
  for (const VaskAttrDesc *attr = getNextAttrDesc(desc, nullptr); attr != nullptr;
       attr = getNextAttrDesc(desc, attr)) {
    // The builders append, so without clearing, the next column key would be joined to the
    // previous key.
    memset(key, 0, sizeof(key));
    if (generateColumnStr(key, table, attr->name) != 0 || insertStaticKey(index, key) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "insert columnStr into hash table fail.");
      return -1;
    }
  }
  memset(key, 0, sizeof(key));
  // The record version column gets a key of its own without being looked for in the description.
  // Should the description name it as well, insertStaticKey skips the second insertion.
  if (generateColumnStr(key, table, KEMO_VERSION_COLUMN) != 0 || insertStaticKey(index, key) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "insert columnStr into hash table fail.");
    return -1;
  }
  return 0;
}

// Keys under the table's real name; loadDiskVirDBInfo calls loadTableKeys itself with a different
// name.
int32_t loadTableInfo(const VaskObjDesc *desc, DbHashTable *index) {
  return loadTableKeys(desc, desc->name, index);
}

// A copy of a registered record by id; 0 / -1.
int32_t getDbRecordById(int32_t dbId, DbInstance *out) {
  list_head list;
  if (dumpDbInstById(dbId, &list) != 0) return -1;
  int32_t ret = -1;
  // A successful dump can still be empty, which means that the id is not registered; ret then
  // stays -1.
  if (list_empty(&list) == 0) {
    memcpy(out, &list_first_entry(&list, DbInstElement, list)->inst, sizeof(DbInstance));
    ret = 0;
  }
  freeInstElementList(&list);
  return ret;
}

// With the schema list's lock held: the database's schema record or null.
SchemaDbInfo *findSchemaDb(int32_t dbId) {
  // The record is valid only while the lock is held, because delSchemaDbOfDeletedDb frees it under
  // the write lock.
  SchemaDbInfo *db = nullptr;
  list_for_each_entry(db, &g_allDbSchemaInfoHead, list) {
    if (db->dbId == dbId) return db;
  }
  return nullptr;
}

// The key column, key type and case sensitivity of a table: from the
// object-description library by its schema name, else from the database's
// schema list; 0 / -1.
int32_t findKeyDesc(int32_t dbId, const char *table, const char *tableSchemaName, KeyDesc *out) {
  memset(out, 0, sizeof(*out));
  // The description library is asked first, so a table known there is answered without taking the
  // schema lock.
  const VaskObjDesc *desc = findObjectDescByObjName(tableSchemaName);
  if (desc != nullptr) {
    if (strncpy_s(out->keyName, sizeof(out->keyName), desc->keyName, sizeof(out->keyName) - 1) != EOK_S)
      return -1;
    out->keyType = getObjectKeyTypeOfDesc(desc);
    // An answer other than 1 counts as case-insensitive.
    out->caseSensitive = isDbObjCaseSensitiveByDesc(desc) == 1;
    return 0;
  }
  // Held across the search for the table and for its key field, since both walks follow pointers
  // into the list. Each way out below unlocks it.
  lockReadDbsSchemaList();
  SchemaDbInfo *db = findSchemaDb(dbId);
  SchemaTableInfo *found = nullptr;
  if (db != nullptr) {
    SchemaTableInfo *pos = nullptr;
    list_for_each_entry(pos, &db->tables, list) {
      if (strcmp(pos->tableName, tableSchemaName) == 0) {
        found = pos;
        break;
      }
    }
  }
  if (found == nullptr) {
    unlockDbsSchemaList();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:not find dbid:%d, table:%s info schema fail.", dbId, table);
    return -1;
  }
  // Stays -1 when no field bears the table's key name, so a schema without its key column is
  // refused.
  int32_t ret = -1;
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &found->fields, list) {
    if (strcmp(field->fieldName, found->keyName) == 0) {
      ret = strncpy_s(out->keyName, sizeof(out->keyName), found->keyName, sizeof(out->keyName) - 1) == EOK_S
                ? 0
                : -1;
      out->keyType = field->type;
      // Bit 0 of the attribute marks a case-insensitive table: 2 gives true here, 3 gives false.
      out->caseSensitive = (found->attribute & 1) == 0;
      break;
    }
  }
  unlockDbsSchemaList();
  if (ret != 0)
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:generate dbid:%d, table:%s info vask fail.", dbId, table);
  return ret;
}

// The processor mode a database is read with: 2 for a database that is not
// a disk database, 1 when its cache copy is open, else 0.
uint16_t readModeOf(int32_t dbId) {
  DbInstance inst = {};
  // A record that cannot be read does not count as a failure; the choice then falls to the cache
  // test below.
  if (getDbRecordById(dbId, &inst) == 0 && inst.storeType != KEMO_DB_STORE_DISK) return 2;
  return getDbIsSupportCacheOfDbInst(dbId) ? 1 : 0;
}

// Appends one result row to list; 0 / -1.
int32_t takeKeyRow(sqlite3_stmt *statement, list_head *list) {
  // Belongs to this function until list_add_tail, so the failure path frees it; afterwards
  // freeKeyList does.
  auto *entry = static_cast<KeyVersion *>(allocKemoMem(static_cast<int32_t>(sizeof(KeyVersion))));
  if (entry == nullptr) return -1;
  // SQLite may overwrite this text at the next step, hence the copy into the entry. A null column
  // yields a null pointer and is refused.
  const unsigned char *text = sqlite3_column_text(statement, 0);
  if (text == nullptr || strncpy_s(entry->key, sizeof(entry->key), reinterpret_cast<const char *>(text),
                                   sizeof(entry->key) - 1) != EOK_S) {
    freeKemoMemSub(entry);
    return -1;
  }
  // SQLite integers are signed; the cast keeps the 64 bits of the version.
  entry->version = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
  list_add_tail(&entry->list, list);
  return 0;
}

// The record-version query of one key on the context's connection: the key
// column (LOWER of it for a case-insensitive table) and the record version
// of every row whose key equals key. Names are quoted identifiers and the
// key is a bound value. 0, 87 for SQLite result 11, -1.
int32_t execSqlOfQueryRecordVersion(const KeyDesc *desc, DbProcReqContext *context, const char *table,
                                    const char *versionColumn, const char *key, list_head *list) {
  char quoted[KEMO_CONVERT_KEY_SIZE];
  // Acts as a length limit here: a key that does not fit once its quotes are doubled is refused.
  // The statement itself binds key as it was given.
  if (kemoCheckConvertKeyValue(key, quoted, sizeof(quoted)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo check convert character ' fail.");
    return -1;
  }
  uint64_t number = 0;
  // Number keys are compared as integers, so the text must parse completely before anything is
  // sent to SQLite.
  bool numeric = desc->keyType == kKeyTypeU64;
  if (numeric && kemoParseKeyU64(key, static_cast<uint32_t>(strlen(key)), &number) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "key(%s) of table %s is not a number.", key, table);
    return -1;
  }
  // Room for a name made entirely of quote characters: each one doubled, two enclosing quotes and
  // the terminator.
  char keyColumn[2 * VASK_NAME_LEN + 3];
  char tableName[2 * VASK_NAME_LEN + 3];
  char version[2 * VASK_NAME_LEN + 3];
  if (quoteSqlIdent(keyColumn, sizeof(keyColumn), desc->keyName) < 0 ||
      quoteSqlIdent(tableName, sizeof(tableName), table) < 0 ||
      quoteSqlIdent(version, sizeof(version), versionColumn) < 0) {
    return -1;
  }
  bool lower = !desc->caseSensitive;
  // LOWER makes the index hold one spelling for a case-insensitive table: a stored AbC is found by
  // abc through NOCASE and comes back as abc. The column order matters, since takeKeyRow reads the
  // key from column 0 and the version from column 1.
  int written = snprintf_s(context->columns, sizeof(context->columns), sizeof(context->columns) - 1,
                           lower ? "LOWER(%s),%s" : "%s,%s", keyColumn, version);
  int whereLen = snprintf_s(context->where, sizeof(context->where), sizeof(context->where) - 1,
                            lower ? "where %s = ?1 COLLATE NOCASE" : "where %s = ?1", keyColumn);
  char sql[KEMO_SQL_TEXT_SIZE];
  if (written < 0 || whereLen < 0 ||
      snprintf_s(sql, sizeof(sql), sizeof(sql) - 1, "SELECT %s FROM %s %s;", context->columns, tableName,
                 context->where) < 0) {
    return -1;
  }
  // Run for every key missing from the index: prepared once per connection.
  int rc = SQLITE_OK;
  // The text contains names and the placeholder but no key, so it is the same for each key of a
  // table and the kept statement can be used again.
  sqlite3_stmt *statement = takeKeptStmt(context->conn, sql, &rc);
  if (rc == SQLITE_OK) {
    // A key above the signed range is bound as the negative number with the same bits:
    // 18446744073709551615 becomes -1. normaliseKey reverses this for the rows read.
    rc = numeric ? sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(number))
                 : sqlite3_bind_text(statement, 1, key, -1, SQLITE_TRANSIENT);
  }
  // Entered with the OK left by prepare and bind, continued by ROW. If either of them failed, the
  // loop is skipped and the error is handled below.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && takeKeyRow(statement, list) != 0) {
      // A row that could not be copied gets an SQLite error code, so it takes the same failure
      // path as a failed step.
      rc = SQLITE_NOMEM;
      break;
    }
  }
  // Given back before the result is judged, so that success and failure both return it.
  releaseKeptStmt(statement);
  if (rc == SQLITE_DONE) return 0;
  context->lastSqliteResult = rc;
  kemoDoSqliteFault(rc, context);
  KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, exec read cfg cmd fail,errCode:%d.", rc);
  // Extended result codes keep the basic code in the low byte: 267 & 0xFF is 11, so it is reported
  // as 87 too.
  return (rc & 0xFF) == SQLITE_CORRUPT ? 87 : -1;
}

int32_t queryRecordVersion(int32_t dbId, const char *table, const KeyDesc *desc, const char *versionColumn,
                           const char *key, list_head *list) {
  DbProcReqContext *context = createDbProcReqContext(dbId, readModeOf(dbId));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db instance info from cfg db fail, create read req context fail.");
    return -1;
  }
  // The context points to the caller's list only while the query runs; the link is cut again
  // before the context is destroyed.
  context->result = list;
  int32_t ret = execSqlOfQueryRecordVersion(desc, context, table, versionColumn, key, list);
  context->result = nullptr;
  (void)destoryDbProcReqContext(context);
  return ret;
}

// The key text of a row as the index keeps it: for a table keyed by an
// unsigned 64-bit number, the signed text SQLite gives back printed
// unsigned; 0 / -1.
int32_t normaliseKey(const KeyDesc *desc, const char *text, char *out, size_t size) {
  if (desc->keyType != kKeyTypeU64) {
    return strncpy_s(out, size, text, size - 1) == EOK_S ? 0 : -1;
  }
  int64_t value = 0;
  // Read as signed because that is how SQLite prints the stored value: -1 becomes
  // 18446744073709551615, the form in which the index keeps the key.
  if (kemoParseKeyS64(text, static_cast<uint32_t>(strlen(text)), &value) != 0) return -1;
  uint64_t unsignedValue = static_cast<uint64_t>(value);
  KEMO_LOG(LOG_LEVEL_DBG, "load hash table uint64key:uint64Value=%llu,key=%s",
           static_cast<unsigned long long>(unsignedValue), text);
  return snprintf_s(out, size, size - 1, "%" PRIu64, unsignedValue) < 0 ? -1 : 0;
}

// ---- schema list loads ------------------------------------------------------------------------

int32_t loadSchemaTableToHash(const SchemaTableInfo *table, DbHashTable *index) {
  // The same set of keys as loadTableKeys builds, taken from a registered schema: the table, its
  // fields and the record version column.
  char key[KEMO_KEY_STR_SIZE] = {};
  if (generateTableStr(key, table->tableName) != 0 || insertStaticKey(index, key) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert talbeStr:%s into hashtable failed,ret:%d.", key, -1);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:insert talbeStr:%s field_num:%u into hashtable.", key,
           static_cast<unsigned>(table->fieldNum));
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    // Cleared for each field because the builder appends to the buffer.
    memset(key, 0, sizeof(key));
    if (generateColumnStr(key, table->tableName, field->fieldName) != 0 || insertStaticKey(index, key) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert columnStr:%s into hash table fail.ret:%d", key, -1);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:insert columnStr:%s into hash table ok", key);
  }
  memset(key, 0, sizeof(key));
  if (generateColumnStr(key, table->tableName, KEMO_VERSION_COLUMN) != 0 ||
      insertStaticKey(index, key) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "insert columnStr into hash table fail.");
    return -1;
  }
  return 0;
}

int32_t loadDiskSchemaDbInfo(int32_t dbId, DbHashTable *index) {
  // The configuration database takes no keys from the schema list, and this counts as success.
  if (dbId == KEMO_CFG_DB_ID) return 0;
  // Held while insertStaticKey locks the index, so the order is schema list first, index second.
  // Code that already holds an index lock must not wait for this one.
  lockReadDbsSchemaList();
  SchemaDbInfo *db = findSchemaDb(dbId);
  // A database without registered schemas is normal: nothing is added and the load succeeds.
  if (db == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:can not find db:%d from list.", dbId);
    unlockDbsSchemaList();
    return 0;
  }
  int32_t ret = 0;
  const SchemaTableInfo *table = nullptr;
  list_for_each_entry(table, &db->tables, list) {
    ret = loadSchemaTableToHash(table, index);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:load schema table:%s from dbid:%d fail,ret:%d.", table->tableName,
               dbId, ret);
      // Leaves the loop and not the function, so the unlock below is still reached and ret keeps
      // the failure.
      break;
    }
  }
  unlockDbsSchemaList();
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:load schema db:%d to hash table.", dbId);
  return ret;
}

// ---- database loads ---------------------------------------------------------------------------

int32_t loadDiskDBInfo(const char *dbType, int32_t dbId) {
  VaskObjDescList descs = {};
  if (findObjectDescsByDbType(dbType, &descs) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get obj desc info fail.");
    return -1;
  }
  // The holder keeps the index alive through the load, even if another thread removes the unit
  // meanwhile.
  std::shared_ptr<DbHashTable> index = getCheckHashTable(dbId);
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "get hash table error.");
    freeObjectDescList(&descs);
    return -1;
  }
  for (uint32_t i = 0; i < descs.count; i++) {
    if (loadTableInfo(descs.descs[i], index.get()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "insert table info of %s into hashtable failed.", descs.descs[i]->name);
      freeObjectDescList(&descs);
      return -1;
    }
  }
  // The description list is given back on each path after its successful lookup, the failing ones
  // included.
  freeObjectDescList(&descs);
  // Runs after the library's tables; a table present in both sources adds no second keys.
  if (loadDiskSchemaDbInfo(dbId, index.get()) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:get schema hash table error.dbid:%d", dbId);
    return -1;
  }
  return 0;
}

int32_t loadViewDBInfo(const char *dbType, int32_t dbId) {
  DbInstance inst = {};
  if (getDbRecordById(dbId, &inst) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get obj view info fail.");
    return -1;
  }
  // Ends the private copy of the list, so that the walk over it meets a terminator at the latest
  // in the last byte.
  inst.viewTables[KEMO_VIEW_TABLE_LIST_SIZE - 1] = '\0';
  std::shared_ptr<DbHashTable> index = getCheckHashTable(dbId);
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "get hash table error.");
    return -1;
  }
  uint32_t cursor = 0;
  char name[KEMO_VIEW_TABLE_NAME_SIZE];
  // The cursor carries the position from call to call; the walk ends at the first -1, whether the
  // list is used up or a name is refused.
  while (getTableName(inst.viewTables, &cursor, name) == 0) {
    const VaskObjDesc *desc = nullptr;
    // One table name without a description fails the whole view; keys of the tables before it are
    // already in the index.
    if (findObjectDescsByDbTypeAndTableName(dbType, name, &desc) != 0 || desc == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "get table[%s] descs failed.", name);
      return -1;
    }
    if (loadTableInfo(desc, index.get()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "insert table info of %s into hashtable failed.", name);
      return -1;
    }
  }
  return 0;
}

// The units of the databases a copy function lists for dbType.
int32_t loadDbsOfType(const char *dbType, int32_t (*copy)(const char *, list_head *)) {
  list_head list;
  if (copy(dbType, &list) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get instance info fail.");
    return -1;
  }
  int32_t ret = 0;
  DbInstElement *element = nullptr;
  list_for_each_entry(element, &list, list) {
    // Fails for a database that already has a unit, so loading the same type twice needs the units
    // released in between.
    if (addDBCheckUnitToList(element->inst.dbId) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "add hash table to list failed.dbFileName:%s", element->inst.dbName);
      ret = -1;
      break;
    }
    if (loadDBInfo(dbType, element->inst.dbId) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "load db info with db name failed.dbFileName:%s", element->inst.dbName);
      ret = -1;
      break;
    }
  }
  // Reached after a break as well. The units added before a failure stay listed; startCheckModule
  // releases them.
  freeInstElementList(&list);
  return ret;
}

// Stops at the first type that fails, leaving the types after it unloaded.
int32_t loadByPriority(uint8_t priority, int32_t (*load)(const char *)) {
  VaskDbTypeList types = {};
  if (findAllRegistedDbTypeByPriority(priority, &types) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db info fail.");
    return -1;
  }
  for (uint32_t i = 0; i < types.count; i++) {
    if (load(types.names[i]) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "load dbinfo into hashtable failed.dbType:%s", types.names[i]);
      freeDbTypeList(&types);
      return -1;
    }
  }
  freeDbTypeList(&types);
  return 0;
}

// True on the master; on another node logs (rate-limited) and is false.
bool isLocalMaster(void) {
  // Starts as invalid, so if the call below leaves it unset, this node does not take itself for
  // the master.
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsMasterId(&masterId);
  uint16_t nodeId = getLocalNodeId();
  // The test for the invalid id keeps two unset ids from matching each other.
  if (masterId != KEMO_CLS_INVALID_NODE && nodeId == masterId) return true;
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO serv know this is not master(nodeId:%u,masterId:%u)", static_cast<unsigned>(nodeId),
                   static_cast<unsigned>(masterId));
  return false;
}

int32_t startCheckModule(uint8_t priority, int32_t (*load)(uint8_t), const char *failLine) {
  // A node that is not the master loads nothing and still reports success, so its start can go on.
  if (!isLocalMaster()) return 0;
  if (load(priority) == 0) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "%s", failLine);
  // The release takes no priority: units from loads of other priorities are dropped together with
  // those of the failed one.
  releaseDBCheckUnitList();
  return -1;
}

}  // namespace

// ---- start rows --------------------------------------------------------------------------------

int32_t startViewDbCheckModule(uint8_t priority) {
  return startCheckModule(priority, loadViewDbHashTableDataByPriority,
                          "KEMO serv view db load hash tabel data failed.");
}

int32_t startDiskDbCheckModule(uint8_t priority) {
  return startCheckModule(priority, loadDiskDbHashTableDataByPriority,
                          "KEMO serv disk db load hash tabel data failed.");
}

int32_t startOpsCheckModule(uint8_t priority) {
  return startCheckModule(priority, startLoadHashTableDataByPriority,
                          "KEMO serv load hash tabel data failed.");
}

int32_t stopOpsCheckModule(void) {
  releaseDBCheckUnitList();
  return 0;
}

// ---- static loads ------------------------------------------------------------------------------

int32_t loadDBInfo(const char *dbType, int32_t dbId) {
  DbInstance inst = {};
  // A database without a registered record falls through to the disk path.
  if (getDbRecordById(dbId, &inst) == 0 && inst.storeType == KEMO_DB_STORE_VIEW)
    return loadViewDBInfo(dbType, dbId);
  return loadDiskDBInfo(dbType, dbId);
}

int32_t loadSingleDBInfo(const char *dbName) {
  char dbType[KEMO_DB_INST_NAME_SIZE] = {};
  if (dbName == nullptr || getDbTypeByName(dbName, dbType) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db type by name(%s) failed.", dbName != nullptr ? dbName : "");
    return -1;
  }
  int32_t dbId = getDbInstByDbName(dbName);
  // If the database already has a unit, this fails and the function returns without touching that
  // unit.
  if (addDBCheckUnitToList(dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "add hash table to list failed.");
    return -1;
  }
  // A failed load takes back the unit added just above, so no half-filled index stays behind and a
  // later try can add it anew.
  if (loadDBInfo(dbType, dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "load db info with db name failed.");
    (void)removeDBCheckUnitFromList(dbId);
    return -1;
  }
  return 0;
}

// The three loads differ solely in the function that copies the instance records: view, disk or
// both without distinction of store.
int32_t loadViewDbInfo(const char *dbType) { return loadDbsOfType(dbType, getViewDbInstByDbType); }
int32_t loadDiskDbInfo(const char *dbType) { return loadDbsOfType(dbType, getDiskDbInstByDbType); }
int32_t loadAllDBInfo(const char *dbType) { return loadDbsOfType(dbType, getDBInstsByDBType); }

int32_t loadViewDbHashTableDataByPriority(uint8_t priority) {
  return loadByPriority(priority, loadViewDbInfo);
}
int32_t loadDiskDbHashTableDataByPriority(uint8_t priority) {
  return loadByPriority(priority, loadDiskDbInfo);
}
int32_t startLoadHashTableDataByPriority(uint8_t priority) { return loadByPriority(priority, loadAllDBInfo); }

int32_t loadDiskVirDBInfo(const char *realDbType, int32_t realDbId, int32_t virDbId, uint64_t sn) {
  VaskObjDescList descs = {};
  if (findObjectDescsByDbType(realDbType, &descs) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get obj desc info fail.");
    return -1;
  }
  // The virtual tables are entered in the real database's index, so that unit must exist already.
  std::shared_ptr<DbHashTable> index = getCheckHashTable(realDbId);
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get hash table error.");
    freeObjectDescList(&descs);
    return -1;
  }
  for (uint32_t i = 0; i < descs.count; i++) {
    char virName[KEMO_VIR_TABLE_NAME_SIZE] = {};
    int32_t ret =
        strncpy_s(virName, sizeof(virName), descs.descs[i]->name, sizeof(virName) - 1) == EOK_S ? 0 : -1;
    // virName goes in with the real table name and is rewritten in place. The column names still
    // come from the real description; the keys are formed with the virtual name.
    if (ret == 0) ret = callServHandOff(g_transHandOffs.makeVirDbName, noVirName, virName, virDbId, sn);
    if (ret != 0 || loadTableKeys(descs.descs[i], virName, index.get()) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: insert table info of %s into hashtable failed.", virName);
      freeObjectDescList(&descs);
      return -1;
    }
  }
  freeObjectDescList(&descs);
  return 0;
}

// ---- on-demand load ----------------------------------------------------------------------------

int32_t loadKeyAndVersionInfo(DbHashTable *index, int32_t dbId, const char *table,
                              const char *tableSchemaName, const char *key) {
  if (index == nullptr || table == nullptr || tableSchemaName == nullptr || key == nullptr) return -1;
  KeyDesc desc;
  // The description is looked up by the schema name, while the query and the index keys use table;
  // the two names may differ.
  if (findKeyDesc(dbId, table, tableSchemaName, &desc) != 0) return -1;
  list_head rows;
  INIT_LIST_HEAD(&rows);
  // No index lock is held during the read, so other requests can use the index meanwhile. A key
  // without a row gives an empty list and 0, so the caller must look in the index to learn whether
  // the row exists.
  int32_t ret = queryRecordVersion(dbId, table, &desc, KEMO_VERSION_COLUMN, key, &rows);
  KeyVersion *row = nullptr;
  list_for_each_entry(row, &rows, list) {
    // After a failure the rows left are not inserted; they are still freed below.
    if (ret != 0) break;
    char text[kRecordKeySize];
    char keyStr[KEMO_KEY_STR_SIZE] = {};
    // The index key is built from the text that the row returned, not from the argument, so it has
    // the spelling and number form the index uses.
    if (normaliseKey(&desc, row->key, text, sizeof(text)) != 0 || generateKeyStr(keyStr, table, text) != 0) {
      ret = -1;
      break;
    }
    // No owning request and stable, with the version read from the row.
    DbHashValue value = {0, row->version, KEMO_PROC_REQ_DONE};
    std::lock_guard<std::mutex> guard(index->lock);
    if (insertDBHashTable(index, keyStr, &value) != 0) ret = -1;
  }
  freeKeyList(&rows);
  return ret;
}

// ---- steps -------------------------------------------------------------------------------------

int32_t getTableName(const char *list, uint32_t *cursor, char *name) {
  // For the list a,b the calls yield a with the cursor at 2, then b with the cursor at 3, then -1.
  // The name is cleared first, which also terminates it.
  memset(name, 0, KEMO_VIEW_TABLE_NAME_SIZE);
  uint32_t length = 0;
  while (*cursor < KEMO_VIEW_TABLE_LIST_SIZE) {
    char c = list[*cursor];
    // The cursor stays on the terminator, so a further call ends here again and returns -1.
    if (c == '\0') break;
    (*cursor)++;
    if (c == ',') break;
    if (length + 1 >= KEMO_VIEW_TABLE_NAME_SIZE) return -1;  // 100 characters end the walk
    name[length++] = c;
  }
  // An empty name ends the walk like the end of the list: a,,b gives a and then -1.
  return length == 0 ? -1 : 0;
}

int32_t kemoCheckConvertKeyValue(const char *in, char *out, uint32_t outLength) {
  if (in == nullptr || out == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check convert param ' failed.");
    return -1;
  }
  // Bounded by the output size, so an input without a terminator in that range is refused and not
  // read further.
  size_t length = strnlen(in, outLength);
  if (length >= outLength) {
    KEMO_LOG(LOG_LEVEL_WARN, "in value is out of range, len(%d)", static_cast<int>(length));
    return -1;
  }
  uint32_t pos = 0;
  for (size_t i = 0; i < length; i++) {
    // Each pass may write two characters and a terminator must still fit. With outLength 8, six
    // plain characters pass and a seventh is refused at position 6, even if it is not a quote.
    if (pos > outLength - 3) {
      KEMO_LOG(LOG_LEVEL_WARN, "convert value is out of range, len(%d)", static_cast<int>(pos));
      return -1;
    }
    // A quote is written twice: a'b becomes a''b.
    if (in[i] == '\'') out[pos++] = '\'';
    out[pos++] = in[i];
  }
  out[pos] = '\0';
  return 0;
}

void delSchemaDbOfDeletedDb(int32_t dbId) {
  // The write lock shuts out readers, which hold pointers into these records under the read lock.
  pthread_rwlock_wrlock(&g_allDbSchemaLock);
  SchemaDbInfo *db = findSchemaDb(dbId);
  if (db != nullptr) {
    // Unlinked first, then freed from the inside out: fields, tables, database. Each record holds
    // the list head of the ones below it, so it must outlive them. An unknown id changes nothing.
    list_del(&db->list);
    SchemaTableInfo *table = nullptr;
    SchemaTableInfo *nextTable = nullptr;
    list_for_each_entry_safe(table, nextTable, &db->tables, list) {
      SchemaFieldInfo *field = nullptr;
      SchemaFieldInfo *nextField = nullptr;
      list_for_each_entry_safe(field, nextField, &table->fields, list) { freeKemoMemSub(field); }
      freeKemoMemSub(table);
    }
    freeKemoMemSub(db);
  }
  pthread_rwlock_unlock(&g_allDbSchemaLock);
}
