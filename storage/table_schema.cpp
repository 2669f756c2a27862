// Lookups in the per-database schema list of tables added online. The list
// and its read-write lock are module state; the schema manager will load and
// empty the list (init row "init schema manager" and the start rows); here
// only the lookups and a test filler.
// Any thread; readers take g_allDbSchemaLock for reading.
#include "storage/table_schema.h"

#include <cstring>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/boundstr/boundstr.h"

list_head g_allDbSchemaInfoHead = LIST_HEAD_INIT(g_allDbSchemaInfoHead);
pthread_rwlock_t g_allDbSchemaLock = PTHREAD_RWLOCK_INITIALIZER;

void lockReadDbsSchemaList(void) { (void)pthread_rwlock_rdlock(&g_allDbSchemaLock); }

void unlockDbsSchemaList(void) { (void)pthread_rwlock_unlock(&g_allDbSchemaLock); }

static SchemaDbInfo *findDbSchemaFromList(int32_t dbId) {
  SchemaDbInfo *db = nullptr;
  list_for_each_entry(db, &g_allDbSchemaInfoHead, list) {
    if (db->dbId == dbId) {
      return db;
    }
  }
  return nullptr;
}

static SchemaTableInfo *findTableSchemaFromDb(SchemaDbInfo *db, const char *table) {
  SchemaTableInfo *entry = nullptr;
  list_for_each_entry(entry, &db->tables, list) {
    if (strcmp(entry->tableName, table) == 0) {
      return entry;
    }
  }
  return nullptr;
}

static SchemaFieldInfo *findFieldSchemaFromTableByName(SchemaTableInfo *table, const char *field) {
  SchemaFieldInfo *entry = nullptr;
  list_for_each_entry(entry, &table->fields, list) {
    if (strcmp(entry->fieldName, field) == 0) {
      return entry;
    }
  }
  return nullptr;
}

SchemaFieldInfo *findFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field) {
  if (table == nullptr || field == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return nullptr;
  }
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  if (db == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find schema info dbid:%d.", dbId);
    return nullptr;
  }
  SchemaTableInfo *tableInfo = findTableSchemaFromDb(db, table);
  if (tableInfo == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find table:%s info dbid:%d.", table, dbId);
    return nullptr;
  }
  SchemaFieldInfo *fieldInfo = findFieldSchemaFromTableByName(tableInfo, field);
  if (fieldInfo == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find table:%s field:%s info dbid:%d.", table, field, dbId);
  }
  return fieldInfo;
}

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

int32_t getTableKeyFromDbsList(int32_t dbId, const char *table, char *keyName, size_t size,
                               uint16_t *keyType) {
  if (table == nullptr || keyName == nullptr || keyType == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:null ptr.");
    return -1;
  }
  int32_t ret = -1;
  lockReadDbsSchemaList();
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  SchemaTableInfo *tableInfo = db != nullptr ? findTableSchemaFromDb(db, table) : nullptr;
  const SchemaFieldInfo *key =
      tableInfo != nullptr ? findFieldSchemaFromTableByName(tableInfo, tableInfo->keyName) : nullptr;
  if (key != nullptr && strnlen(key->fieldName, SCHEMA_NAME_SIZE) < size &&
      strncpy_s(keyName, size, key->fieldName, size - 1) == EOK_S) {
    *keyType = key->type;
    ret = 0;
  }
  unlockDbsSchemaList();
  return ret;
}

#ifdef KEMO_TEST_HOOKS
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

int32_t schemaTestAddField(int32_t dbId, const char *table, const char *field, uint16_t type, uint32_t size) {
  pthread_rwlock_wrlock(&g_allDbSchemaLock);
  int32_t ret = -1;
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  SchemaTableInfo *tableInfo = nullptr;
  SchemaFieldInfo *fieldInfo = nullptr;
  if (db == nullptr) {
    db = static_cast<SchemaDbInfo *>(allocKemoMem(sizeof(SchemaDbInfo)));
    if (db == nullptr) goto out;
    db->dbId = dbId;
    INIT_LIST_HEAD(&db->tables);
    list_add_tail(&db->list, &g_allDbSchemaInfoHead);
  }
  tableInfo = findTableSchemaFromDb(db, table);
  if (tableInfo == nullptr) {
    tableInfo = static_cast<SchemaTableInfo *>(allocKemoMem(sizeof(SchemaTableInfo)));
    if (tableInfo == nullptr) goto out;
    INIT_LIST_HEAD(&tableInfo->fields);
    if (strncpy_s(tableInfo->tableName, SCHEMA_NAME_SIZE, table, SCHEMA_NAME_SIZE - 1) != EOK_S) {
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
