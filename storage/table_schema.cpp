// The per-database schema list of tables added online: records, lookups,
// the fields blob of an upgrade and the descriptions built from a schema
// table. The list and its read-write lock are module state; the schema
// manager loads and empties it, the table upgrade replaces its tables.
// Any thread; readers take g_allDbSchemaLock for reading, writers for writing.
#include "storage/table_schema.h"

#include <cstring>

#include "messaging/dbctl_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "syslib/boundstr/boundstr.h"

// The head of a three-level tree: databases own tables and tables own fields, each record linked
// through a list node inside it. Lookups return pointers into this tree, so they may be used only
// while the lock is held.
list_head g_allDbSchemaInfoHead = LIST_HEAD_INIT(g_allDbSchemaInfoHead);
pthread_rwlock_t g_allDbSchemaLock = PTHREAD_RWLOCK_INITIALIZER;

void lockReadDbsSchemaList(void) { (void)pthread_rwlock_rdlock(&g_allDbSchemaLock); }

void unlockDbsSchemaList(void) { (void)pthread_rwlock_unlock(&g_allDbSchemaLock); }

// Needed for anything that links, unlinks or changes records. A thread holding it must not call
// dumpFieldSchemaFromDbsList, getFieldTypeSizeFromDbsList, findTableDescOfDb, getTableKeyOfDb or
// destoryAllDbSchemaList, which take the same lock themselves.
void lockWriteDbsSchemaList(void) { (void)pthread_rwlock_wrlock(&g_allDbSchemaLock); }

namespace {

// A name copied into a 128-byte record field: refused, never cut, when it
// does not fit with its terminator.
bool copySchemaName(char *out, const char *name) {
  if (name == nullptr) return false;
  // The scan stops after SCHEMA_NAME_SIZE bytes, so a name without a terminator is not read
  // further. A length of 127 passes, 128 is refused, and on refusal the output is not touched.
  size_t length = strnlen(name, SCHEMA_NAME_SIZE);
  if (length >= SCHEMA_NAME_SIZE) return false;
  memcpy(out, name, length);
  out[length] = '\0';
  return true;
}

// Exact and case-sensitive. Lengths are compared first, so "ab" does not match "abc" although its
// two bytes agree.
bool sameName(const char *a, const char *b) {
  size_t la = strnlen(a, SCHEMA_NAME_SIZE);
  return la == strnlen(b, SCHEMA_NAME_SIZE) && memcmp(a, b, la) == 0;
}

}  // namespace

// Takes no lock. The caller must hold it for as long as it uses the record.
SchemaDbInfo *findDbSchemaFromList(int32_t dbId) {
  SchemaDbInfo *db = nullptr;
  list_for_each_entry(db, &g_allDbSchemaInfoHead, list) {
    if (db->dbId == dbId) {
      return db;
    }
  }
  return nullptr;
}

// Accepts a null database and answers NULL, which lets delTableSchemaOfDb pass its arguments on
// unchecked. Takes no lock, and returns the first match in list order.
SchemaTableInfo *findTableSchemaFromDb(SchemaDbInfo *db, const char *table) {
  if (db == nullptr || table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return nullptr;
  }
  SchemaTableInfo *entry = nullptr;
  list_for_each_entry(entry, &db->tables, list) {
    if (sameName(entry->tableName, table)) {
      return entry;
    }
  }
  return nullptr;
}

SchemaFieldInfo *findFieldSchemaFromTableByName(SchemaTableInfo *table, const char *field) {
  if (table == nullptr || field == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return nullptr;
  }
  SchemaFieldInfo *entry = nullptr;
  list_for_each_entry(entry, &table->fields, list) {
    if (sameName(entry->fieldName, field)) {
      return entry;
    }
  }
  return nullptr;
}

// NULL means that either the database or the table is not listed; only the debug log tells which.
// The caller holds the lock.
SchemaTableInfo *findTableSchemaFromDbsList(int32_t dbId, const char *tableName) {
  if (tableName == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return nullptr;
  }
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  if (db == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find schema info dbid:%d.", dbId);
    return nullptr;
  }
  SchemaTableInfo *table = findTableSchemaFromDb(db, tableName);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find table:%s info dbid:%d.", tableName, dbId);
  }
  return table;
}

SchemaFieldInfo *findFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field) {
  if (table == nullptr || field == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return nullptr;
  }
  SchemaTableInfo *tableInfo = findTableSchemaFromDbsList(dbId, table);
  if (tableInfo == nullptr) return nullptr;
  SchemaFieldInfo *fieldInfo = findFieldSchemaFromTableByName(tableInfo, field);
  if (fieldInfo == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find table:%s field:%s info dbid:%d.", table, field, dbId);
  }
  return fieldInfo;
}

// Looks the field up and copies it under the read lock, so the caller can keep the result after
// the lock is gone. The list node inside the copy still points at the shared list and must not be
// followed or unlinked.
int32_t dumpFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field, SchemaFieldInfo *out) {
  if (table == nullptr || field == nullptr || out == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return -1;
  }
  int32_t ret = -1;
  lockReadDbsSchemaList();
  const SchemaFieldInfo *found = findFieldSchemaFromDbsList(dbId, table, field);
  if (found != nullptr) {
    *out = *found;
    ret = 0;
  }
  unlockDbsSchemaList();
  return ret;
}

// Works on a private copy, so the caller needs no lock. Type and size are written only when the
// field was found.
int32_t getFieldTypeSizeFromDbsList(int32_t dbId, const char *table, const char *field, uint16_t *type,
                                    uint32_t *size) {
  SchemaFieldInfo found{};
  if (dumpFieldSchemaFromDbsList(dbId, table, field, &found) != 0) {
    return -1;
  }
  *type = found.type;
  *size = found.size;
  return 0;
}

#ifdef KEMO_TEST_HOOKS
// Changes a table that is already listed and returns -1 if there is none. It uses the lookups that
// take no lock, since it already holds the lock for writing.
int32_t schemaTestSetKey(int32_t dbId, const char *table, const char *key) {
  pthread_rwlock_wrlock(&g_allDbSchemaLock);
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  SchemaTableInfo *tableInfo = db != nullptr ? findTableSchemaFromDb(db, table) : nullptr;
  int32_t ret = -1;
  if (tableInfo != nullptr &&
      strncpy_s(tableInfo->keyName, SCHEMA_NAME_SIZE, key, SCHEMA_NAME_SIZE - 1) == EOK_S) {
    ret = 0;
  }
  pthread_rwlock_unlock(&g_allDbSchemaLock);
  return ret;
}

// Creates the database and table records when they are missing, then appends the field. It does
// not look for a field of the same name, so a repeated one stays hidden behind the first in
// lookups.
int32_t schemaTestAddField(int32_t dbId, const char *table, const char *field, uint16_t type, uint32_t size) {
  pthread_rwlock_wrlock(&g_allDbSchemaLock);
  int32_t ret = -1;
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  // Declared before the first goto, because C++ does not allow a jump past an initialised variable
  // into its scope.
  SchemaTableInfo *tableInfo = nullptr;
  SchemaFieldInfo *fieldInfo = nullptr;
  if (db == nullptr) {
    db = static_cast<SchemaDbInfo *>(allocKemoMem(sizeof(SchemaDbInfo)));
    if (db == nullptr) goto out;
    db->dbId = dbId;
    INIT_LIST_HEAD(&db->tables);
    // Linked straight away, so a later failure in this call leaves a database without the new
    // table or field in the list. schemaTestClear frees it.
    list_add_tail(&db->list, &g_allDbSchemaInfoHead);
  }
  tableInfo = findTableSchemaFromDb(db, table);
  if (tableInfo == nullptr) {
    tableInfo = static_cast<SchemaTableInfo *>(allocKemoMem(sizeof(SchemaTableInfo)));
    if (tableInfo == nullptr) goto out;
    INIT_LIST_HEAD(&tableInfo->fields);
    if (strncpy_s(tableInfo->tableName, SCHEMA_NAME_SIZE, table, SCHEMA_NAME_SIZE - 1) != EOK_S) {
      // Not linked yet, so no list would lead to this record later; it has to be freed here.
      freeKemoMemSub(tableInfo);
      goto out;
    }
    list_add_tail(&tableInfo->list, &db->tables);
  }
  fieldInfo = static_cast<SchemaFieldInfo *>(allocKemoMem(sizeof(SchemaFieldInfo)));
  if (fieldInfo == nullptr) goto out;
  if (strncpy_s(fieldInfo->fieldName, SCHEMA_NAME_SIZE, field, SCHEMA_NAME_SIZE - 1) != EOK_S) {
    freeKemoMemSub(fieldInfo);
    goto out;
  }
  fieldInfo->type = type;
  fieldInfo->size = size;
  list_add_tail(&fieldInfo->list, &tableInfo->fields);
  // Must move together with the list: generateVaskObjFromSchemaTable sizes its attribute array
  // from this count.
  tableInfo->fieldNum++;
  ret = 0;
out:
  pthread_rwlock_unlock(&g_allDbSchemaLock);
  return ret;
}

void schemaTestClear(void) {
  pthread_rwlock_wrlock(&g_allDbSchemaLock);
  list_head *dbPos = nullptr;
  list_head *dbNext = nullptr;
  // Frees from the inside out: fields, then their table, then the database. The safe form of the
  // loop saves the next node first, because the current one is freed in the body.
  list_for_each_safe(dbPos, dbNext, &g_allDbSchemaInfoHead) {
    SchemaDbInfo *db = list_entry(dbPos, SchemaDbInfo, list);
    list_head *tPos = nullptr;
    list_head *tNext = nullptr;
    list_for_each_safe(tPos, tNext, &db->tables) {
      SchemaTableInfo *table = list_entry(tPos, SchemaTableInfo, list);
      list_head *fPos = nullptr;
      list_head *fNext = nullptr;
      list_for_each_safe(fPos, fNext, &table->fields) {
        list_del(fPos);
        freeKemoMemSub(list_entry(fPos, SchemaFieldInfo, list));
      }
      list_del(tPos);
      freeKemoMemSub(table);
    }
    list_del(dbPos);
    freeKemoMemSub(db);
  }
  pthread_rwlock_unlock(&g_allDbSchemaLock);
}
#endif

// ---- records ------------------------------------------------------------------------

SchemaTableInfo *generateSchemaTableInfo(void) {
  auto *table = static_cast<SchemaTableInfo *>(allocKemoMem(sizeof(SchemaTableInfo)));
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Alloc mem fail");
    return nullptr;
  }
  INIT_LIST_HEAD(&table->list);
  INIT_LIST_HEAD(&table->fields);
  return table;
}

SchemaDbInfo *generateSchemaDbInfo(int32_t dbId) {
  auto *db = static_cast<SchemaDbInfo *>(allocKemoMem(sizeof(SchemaDbInfo)));
  if (db == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Alloc mem fail,dbid:%d", dbId);
    return nullptr;
  }
  INIT_LIST_HEAD(&db->list);
  INIT_LIST_HEAD(&db->tables);
  db->dbId = dbId;
  return db;
}

// Frees the fields and the table but does not unlink the table itself. A table that sits in a
// database must be taken off its list first, or its neighbours would point at freed memory.
void destorySchemaTableInfo(SchemaTableInfo *table) {
  if (table == nullptr) return;
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &table->fields) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, SchemaFieldInfo, list));
  }
  freeKemoMemSub(table);
}

// Unlinks each table before destroying it, which leaves the head as a valid empty list.
void destoryAllSchemaTablesList(list_head *list) {
  if (list == nullptr) return;
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, list) {
    list_del(pos);
    destorySchemaTableInfo(list_entry(pos, SchemaTableInfo, list));
  }
}

// As with a table, the record has to be off the shared list before this is called.
void destorySchemaDbInfo(SchemaDbInfo *db) {
  if (db == nullptr) return;
  destoryAllSchemaTablesList(&db->tables);
  freeKemoMemSub(db);
}

// Sets the table and all its fields to one value, so exist types that differed between fields are
// lost.
int32_t markSchemaTableExistType(SchemaTableInfo *table, uint16_t existType) {
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  table->existType = existType;
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) { field->existType = existType; }
  return 0;
}

// Returns 1 for equal and 0 for different, the reverse of strcmp, and 0 when either is null. The
// exist type is not compared, so a field just upgraded equals the same one loaded from the file.
int32_t compareSchemaField(const SchemaFieldInfo *a, const SchemaFieldInfo *b) {
  if (a == nullptr || b == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return 0;
  }
  return a->size == b->size && a->type == b->type && a->attribute == b->attribute &&
                 strncmp(a->fieldName, b->fieldName, SCHEMA_NAME_SIZE) == 0
             ? 1
             : 0;
}

// Tests for a strict subset by name: k against k and n gives 1, but two tables with the same
// fields give 0, because a must have fewer. Types, sizes and attributes play no part.
int32_t aTableSchemaIsSubSetOfBTableSchema(const SchemaTableInfo *a, const SchemaTableInfo *b) {
  if (a == nullptr || b == nullptr || a->fieldNum >= b->fieldNum) return 0;
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &a->fields, list) {
    // The cast is needed because the lookup takes a non-const table; it changes nothing in it.
    if (findFieldSchemaFromTableByName(const_cast<SchemaTableInfo *>(b), field->fieldName) == nullptr)
      return 0;
  }
  return 1;
}

// The caller holds the write lock. On success the list owns the record; on refusal the caller
// still does and must free it. One record per id is what makes findDbSchemaFromList unambiguous.
int32_t addDbSchemaToSchemaList(SchemaDbInfo *dbSchema) {
  if (dbSchema == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  if (findDbSchemaFromList(dbSchema->dbId) != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:There is exist db:%d is schema list,not allow add repeat",
             dbSchema->dbId);
    return -1;
  }
  list_add_tail(&dbSchema->list, &g_allDbSchemaInfoHead);
  return 0;
}

// Passes ownership to the database without checking for the same name. Lookups return the first
// match, so replacing a table means calling delTableSchemaOfDb before this, or the old one would
// still be found.
int32_t addTableSchemaToDb(SchemaDbInfo *dbSchema, SchemaTableInfo *table) {
  if (dbSchema == nullptr || table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  list_add_tail(&table->list, &dbSchema->tables);
  return 0;
}

// Returns 0 even when there was nothing to delete, so it can be called before adding a table
// without checking first. Pointers to the table and its fields are dead afterwards.
int32_t delTableSchemaOfDb(SchemaDbInfo *dbSchema, const char *tableName) {
  SchemaTableInfo *table = findTableSchemaFromDb(dbSchema, tableName);
  if (table != nullptr) {
    list_del(&table->list);
    destorySchemaTableInfo(table);
  }
  return 0;
}

// Expects the caller to hold the write lock, unlike destoryAllDbSchemaList, which takes it itself.
int32_t delSchemaDbFromList(int32_t dbId) {
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  if (db == nullptr) return -1;
  list_del(&db->list);
  destorySchemaDbInfo(db);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:delete db:%d schema info", dbId);
  return 0;
}

// Must be called without the lock. The head stays valid and empty, so databases can be added again
// later.
int32_t destoryAllDbSchemaList(void) {
  lockWriteDbsSchemaList();
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &g_allDbSchemaInfoHead) {
    list_del(pos);
    destorySchemaDbInfo(list_entry(pos, SchemaDbInfo, list));
  }
  unlockDbsSchemaList();
  return 0;
}

// ---- upgrade payload ----------------------------------------------------------------

int32_t deserFieldsToTableList(SchemaTableInfo *table, const void *blob, uint32_t length) {
  // Appends to the fields the table already has. After a failure those read so far stay linked and
  // counted, so the caller should destroy the table and not go on using it.
  if (table == nullptr || blob == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(blob, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Deser field archive of table:%s fail", table->tableName);
    return -1;
  }
  uint32_t count = 0;
  int32_t ret = getArchiveObjOperNum(archive, &count);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Get field num of table:%s fail, ret:%d", table->tableName, ret);
    freeArchiveObj(archive);
    return -1;
  }
  // One operation is one field. A blob with none leaves the table unchanged and returns 0.
  for (uint32_t i = 0; i < count && ret == 0; i++) {
    uint64_t opcode = 0;
    ret = IArchiveStartObjOper(archive, &opcode);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get opcode fail:%d", ret);
      break;
    }
    // Checked before the field is read, because the data of another operation would not have a
    // field's layout.
    if (opcode != SCHEMA_UPGRADE_FIELD_OP) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Invalid opcode :%llu", static_cast<unsigned long long>(opcode));
      ret = -1;
      break;
    }
    const char *name = nullptr;
    uint16_t type = 0;
    uint32_t size = 0;
    uint64_t attribute = 0;
    uint16_t existType = 0;
    ret = IArchiveUpgradeFieldInfo(archive, &name, &type, &size, &attribute, &existType);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Get info from archive fail,ret:%d", ret);
      break;
    }
    auto *field = static_cast<SchemaFieldInfo *>(allocKemoMem(sizeof(SchemaFieldInfo)));
    if (field == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Alloc mem fail");
      ret = -1;
      break;
    }
    // The name is copied because the archive is freed at the end, while the record lives on with
    // the table.
    if (!copySchemaName(field->fieldName, name)) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Desr field fail, ret:%d", -1);
      // The field is not linked yet, so destroying the table would not reach it.
      freeKemoMemSub(field);
      ret = -1;
      break;
    }
    field->type = type;
    field->size = size;
    field->attribute = attribute;
    field->existType = existType;
    list_add_tail(&field->list, &table->fields);
    // Counted only after linking, so the number matches the list even when a later field fails.
    table->fieldNum++;
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:field:%s type:%u size:%u exist:%u attr:%llu", field->fieldName,
             static_cast<unsigned>(type), size, static_cast<unsigned>(existType),
             static_cast<unsigned long long>(attribute));
  }
  // Each break in the loop ends here, so the archive is freed once on success and on failure.
  freeArchiveObj(archive);
  return ret;
}

// Reads the table's own values, then unpacks the field blob nested in them. It does not start an
// operation, so the caller must have done that. A failure can leave the table partly filled, and
// it still belongs to the caller.
int32_t deserSchemaTableInfo(ArchiveObj *archive, SchemaTableInfo *table) {
  if (archive == nullptr || table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  const char *name = nullptr;
  const char *key = nullptr;
  const void *blob = nullptr;
  uint32_t blobLength = 0;
  int32_t ret = IArchiveUpgradeTableInfo(archive, &name, &key, &table->attribute, &blob, &blobLength,
                                         &table->existType);
  // Names are copied only if the read succeeded. A null or overlong table or key name fails the
  // whole request and is not shortened.
  if (ret == 0 && (!copySchemaName(table->tableName, name) || !copySchemaName(table->keyName, key))) ret = -1;
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Get upgrade table info fail,ret:%d", ret);
    return ret;
  }
  ret = deserFieldsToTableList(table, blob, blobLength);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Get fields of upgrade table info fail,ret:%d", ret);
  return ret;
}

// The reverse of deserFieldsToTableList: one operation per field, in list order. On success the
// caller owns the blob and frees it with freeKemoMemSub. The caller must also keep the table from
// changing meanwhile, as no lock is taken here.
int32_t generateFieldsBlobFromTable(const SchemaTableInfo *table, void **blob, uint32_t *length) {
  if (table == nullptr || blob == nullptr || length == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:NULL ptr");
    return -1;
  }
  ArchiveObj *archive = createArchiveObjWithItemNum(5);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Create archive obj fail");
    return -1;
  }
  int32_t ret = 0;
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    // The writer starts the field's operation (98) itself.
    ret = OArchiveUpgradeFieldInfo(archive, field->fieldName, field->type, field->size, field->attribute,
                                   field->existType);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Start opcode faild, ret:%d", ret);
      freeArchiveObj(archive);
      return ret;
    }
  }
  ret = generateFieldsBlobFromArchive(archive, blob, length);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:ser blob faild, ret:%d", ret);
  freeArchiveObj(archive);
  return ret;
}

// ---- descriptions -------------------------------------------------------------------

int32_t generateVaskObjFromSchemaTable(const SchemaTableInfo *table, VaskObjDesc **description) {
  // Builds one flat block holding the header and an attribute entry per field. Nothing in it
  // points back into the table, so it can outlive the lock under which the table was read.
  if (table == nullptr || description == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return -1;
  }
  size_t bytes = vaskObjDescSize(table->fieldNum);
  auto *desc = static_cast<VaskObjDesc *>(allocKemoMem(static_cast<int32_t>(bytes)));
  if (desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:alloc mem fail.");
    return -1;
  }
  // Whatever is not set below reads as zero, including the space behind the names.
  memset(desc, 0, bytes);
  memcpy(desc->mark, SCHEMA_VASK_MARK, SCHEMA_VASK_MARK_LEN);
  (void)copySchemaName(desc->name, table->tableName);
  desc->version = VASK_DESC_VERSION;
  (void)copySchemaName(desc->keyName, table->keyName);
  desc->attrNum = table->fieldNum;
  desc->virDbFlag = (table->attribute & SCHEMA_TABLE_ATTR_VIR_FLAG) != 0 ? 1 : 0;
  // The table attribute says "no case" while the description says "case sensitive", so the bit is
  // inverted: attribute 0 gives 1, attribute 1 gives 0.
  desc->caseSensitive = (table->attribute & SCHEMA_TABLE_ATTR_NOCASE) == 0 ? 1 : 0;
  int32_t i = 0;
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    // The block has room for fieldNum entries only. If the count were 2 and the list held three
    // fields, the third would have index 2 and would be logged and skipped, not written past the
    // end.
    if (i >= static_cast<int32_t>(table->fieldNum)) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:unexpect i:%d, num%u.", i, static_cast<unsigned>(table->fieldNum));
      i++;
      continue;
    }
    // Entries follow list order, and the field's name serves as its alias too.
    VaskAttrDesc *attr = vaskAttrAt(desc, static_cast<uint32_t>(i));
    (void)copySchemaName(attr->name, field->fieldName);
    (void)copySchemaName(attr->alias, field->fieldName);
    attr->elemSize = field->size;
    attr->elemCount = 1;
    attr->elemType = field->type & 0xFFFFu;
    attr->version = VASK_DESC_VERSION;
    attr->attribute = field->attribute;
    i++;
  }
  *description = desc;
  return 0;
}

// The mark at the start tells a description built here from a registered one. releaseTableDesc
// relies on it to decide what to free.
bool isVaskObjFromSchemaTable(const VaskObjDesc *description) {
  if (description == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return false;
  }
  return kemoStrncmp(description->mark, SCHEMA_VASK_MARK, SCHEMA_VASK_MARK_LEN) == 0;
}

// Can be given whatever findTableDescOfDb returned. Built descriptions are freed, while registered
// ones, which other users share, are left alone.
void releaseTableDesc(const VaskObjDesc *description) {
  if (description != nullptr && isVaskObjFromSchemaTable(description)) {
    freeKemoMemSub(const_cast<VaskObjDesc *>(description));
  }
}

namespace {
// Returns 0 with a built description, -1 when the table is not listed and -2 when it is listed but
// could not be built. Callers go on searching only after -1.
int32_t builtDescOfDb(int32_t dbId, const char *name, const VaskObjDesc **description) {
  lockReadDbsSchemaList();
  const SchemaTableInfo *table = findTableSchemaFromDbsList(dbId, name);
  int32_t ret = -1;
  if (table != nullptr) {
    VaskObjDesc *built = nullptr;
    ret = generateVaskObjFromSchemaTable(table, &built) == 0 ? 0 : -2;
    *description = built;
  }
  // The result is a separate block, so the lock can go before the caller uses it.
  unlockDbsSchemaList();
  return ret;
}
}  // namespace

// Looks in two places, the schema list and the registered descriptions, and the flag decides which
// one wins when both know the name. The caller passes the result to releaseTableDesc in either
// case.
int32_t findTableDescOfDb(int32_t dbId, const char *name, bool schemaListFirst,
                          const VaskObjDesc **description) {
  if (name == nullptr || description == nullptr) return -1;
  *description = nullptr;
  if (schemaListFirst) {
    int32_t ret = builtDescOfDb(dbId, name, description);
    // A build failure, -2, is returned as it is. Falling back would answer for a listed table with
    // a registered description that may have other fields.
    if (ret != -1) return ret;
    *description = findObjectDescByObjName(name);
    return *description != nullptr ? 0 : -1;
  }
  *description = findObjectDescByObjName(name);
  if (*description != nullptr) return 0;
  return builtDescOfDb(dbId, name, description);
}

int32_t getTableKeyOfDb(int32_t dbId, const char *name, char *keyName, size_t size, uint16_t *keyType) {
  const VaskObjDesc *desc = nullptr;
  // Registered descriptions come first here, so a table from the schema list is used only when no
  // registered one has the name.
  int32_t ret = findTableDescOfDb(dbId, name, false, &desc);
  // -2 can only follow a non-null name, so the name is logged as it is. The -1 below also covers a
  // null name and needs the check.
  if (ret == -2) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:generate dbid:%d, table:%s info vask fail.", dbId, name);
    return -2;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:not find dbid:%d, table:%s info schema fail.", dbId,
             name != nullptr ? name : "");
    return -1;
  }
  int32_t type = getObjectKeyTypeOfDesc(desc);
  size_t length = strnlen(desc->keyName, VASK_NAME_LEN);
  ret = -1;
  // Strictly less, to leave room for the terminator: the key "k" needs a buffer of 2. If any
  // condition fails, neither output is written and the result is -1.
  if (type >= 0 && keyName != nullptr && keyType != nullptr && length < size) {
    memcpy(keyName, desc->keyName, length);
    keyName[length] = '\0';
    *keyType = static_cast<uint16_t>(type);
    ret = 0;
  }
  // Comes after the copy because the key name lies inside the description, which may be freed
  // here.
  releaseTableDesc(desc);
  return ret;
}
