// Table schemas of tables added online: the per-database schema list with its
// read-write lock, its records and lookups (the result encoder reaches the
// field lookup through the schema manager's hand-off, messaging/serv_handoff.h),
// the fields blob of a table-upgrade request, and the object descriptions
// built from a schema table in the object-description library's layout. The
// schema manager loads the list; the table upgrade replaces its tables. Any
// thread; the list is guarded by g_allDbSchemaLock (the caller holds it where
// a function says "lock held").
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/kemo_list.h"
#include "syslib/archive/archive.h"
#include "syslib/vask/vask.h"

constexpr uint32_t SCHEMA_NAME_SIZE = 128;

// One column of a table kept in the schema list.
struct SchemaFieldInfo {
  list_head list;
  uint32_t size;       // bytes
  uint16_t type;       // KemoValueType code
  uint64_t attribute;  // bit 0 single-column index, bit 1 composite-index member
  uint16_t existType;
  char fieldName[SCHEMA_NAME_SIZE];
};
static_assert(sizeof(SchemaFieldInfo) == 168, "SchemaFieldInfo is copied out as 168 bytes");
static_assert(offsetof(SchemaFieldInfo, size) == 16);
static_assert(offsetof(SchemaFieldInfo, type) == 20);
static_assert(offsetof(SchemaFieldInfo, attribute) == 24);
static_assert(offsetof(SchemaFieldInfo, fieldName) == 34);

struct SchemaTableInfo {
  list_head list;
  char tableName[SCHEMA_NAME_SIZE];
  char keyName[SCHEMA_NAME_SIZE];
  uint64_t attribute;
  uint16_t existType;
  uint16_t fieldNum;
  list_head fields;  // SchemaFieldInfo in column order
};

struct SchemaDbInfo {
  list_head list;
  int32_t dbId;
  list_head tables;  // SchemaTableInfo in load order
};

extern list_head g_allDbSchemaInfoHead;
extern pthread_rwlock_t g_allDbSchemaLock;

// Exist types of a table or field in an upgrade: as loaded, new (create the
// table or add the column), in the file without a schema row, with one.
constexpr uint16_t SCHEMA_EXIST_LOADED = 0;
constexpr uint16_t SCHEMA_EXIST_NEW = 1;
constexpr uint16_t SCHEMA_EXIST_NO_ROW = 2;
constexpr uint16_t SCHEMA_EXIST_ROW = 3;
constexpr uint64_t SCHEMA_TABLE_ATTR_NOCASE = 0x1;      // the key compares case-insensitively
constexpr uint64_t SCHEMA_TABLE_ATTR_VIR_FLAG = 0x2;    // copied into the description's byte 672
constexpr uint64_t SCHEMA_FIELD_ATTR_SINGLE_IDX = 0x1;  // an index of its own
constexpr uint64_t SCHEMA_FIELD_ATTR_MULTI_IDX = 0x2;   // member of the table's composite index
constexpr uint64_t SCHEMA_UPGRADE_FIELD_OP = 98;        // one field in a fields blob

// The mark of descriptions built from a schema table (53 characters).
constexpr const char *SCHEMA_VASK_MARK = "NZDF_ADF_AFDADSFK_KEMO_VASK_FROM_SCHEMA_MAGIC_ADFSAFD";
constexpr uint32_t SCHEMA_VASK_MARK_LEN = 53;

void lockReadDbsSchemaList(void);
void lockWriteDbsSchemaList(void);
void unlockDbsSchemaList(void);

// ---- records ------------------------------------------------------------------
// New zeroed records with empty lists, or null (logged).
SchemaTableInfo *generateSchemaTableInfo(void);
SchemaDbInfo *generateSchemaDbInfo(int32_t dbId);
// Free a table with its fields, a database record with its tables, every
// table of a list (the list left empty). Null is ignored.
void destorySchemaTableInfo(SchemaTableInfo *table);
void destorySchemaDbInfo(SchemaDbInfo *dbSchema);
void destoryAllSchemaTablesList(list_head *list);
// Sets the exist type of the table and of every field; 0 or -1.
int32_t markSchemaTableExistType(SchemaTableInfo *table, uint16_t existType);
// 1 when size, type, attribute word and name are equal (not the exist type).
int32_t compareSchemaField(const SchemaFieldInfo *a, const SchemaFieldInfo *b);
// 1 when a has fewer fields than b and each field name of a is one of b's.
int32_t aTableSchemaIsSubSetOfBTableSchema(const SchemaTableInfo *a, const SchemaTableInfo *b);

// ---- the list (lock held) ---------------------------------------------------------
SchemaDbInfo *findDbSchemaFromList(int32_t dbId);
SchemaTableInfo *findTableSchemaFromDb(SchemaDbInfo *dbSchema, const char *tableName);
SchemaTableInfo *findTableSchemaFromDbsList(int32_t dbId, const char *tableName);
SchemaFieldInfo *findFieldSchemaFromTableByName(SchemaTableInfo *table, const char *fieldName);
// Appends; a second record of the same id is refused. 0 or -1.
int32_t addDbSchemaToSchemaList(SchemaDbInfo *dbSchema);
int32_t addTableSchemaToDb(SchemaDbInfo *dbSchema, SchemaTableInfo *table);
// Unlinks and frees the first table of that name, if any; 0.
int32_t delTableSchemaOfDb(SchemaDbInfo *dbSchema, const char *tableName);
// Unlinks and frees the database's record; 0, or -1 when absent.
int32_t delSchemaDbFromList(int32_t dbId);
// Frees every record of the list (takes the write lock itself); 0.
int32_t destoryAllDbSchemaList(void);

// ---- upgrade payload ------------------------------------------------------------
// Reads the current operation (97) of archive into table: names, attribute
// word, exist type and the fields of its blob. 0 or non-zero; fields already
// appended stay with the table, which the caller frees.
int32_t deserSchemaTableInfo(ArchiveObj *archive, SchemaTableInfo *table);
int32_t deserFieldsToTableList(SchemaTableInfo *table, const void *blob, uint32_t length);
// The fields of table as a fields blob (one operation 98 per field) in a
// buffer from allocKemoMem; 0 or non-zero.
int32_t generateFieldsBlobFromTable(const SchemaTableInfo *table, void **blob, uint32_t *length);

// ---- descriptions -----------------------------------------------------------------
// A description in the library's layout built from table (allocKemoMem; the
// caller frees it with freeKemoMemSub). 0 or -1.
int32_t generateVaskObjFromSchemaTable(const SchemaTableInfo *table, VaskObjDesc **description);
// True for a description built by generateVaskObjFromSchemaTable.
bool isVaskObjFromSchemaTable(const VaskObjDesc *description);
// Frees a built description; leaves a library description alone.
void releaseTableDesc(const VaskObjDesc *description);
// The description of table schema name `name` of database dbId: from the
// schema list (a built copy) and from the library, in the order
// schemaListFirst asks. 0 with *description set (release it with
// releaseTableDesc), -1 when neither knows it, -2 when a build failed.
int32_t findTableDescOfDb(int32_t dbId, const char *name, bool schemaListFirst,
                          const VaskObjDesc **description);
// The key column name (into keyName, size bytes) and key type of table
// schema name `name`: the library's description first, then the schema
// list. 0, -1 when neither knows it (logged), -2 when a build failed.
int32_t getTableKeyOfDb(int32_t dbId, const char *name, char *keyName, size_t size, uint16_t *keyType);

// With the lock held: the field record, or null (logged at debug level by
// the level that is missing).
SchemaFieldInfo *findFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field);
// Takes the read lock and copies the field record into *out; 0 or -1.
int32_t dumpFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field, SchemaFieldInfo *out);

// The type and size of the field, read under the lock; 0 or -1 (nothing
// stored then).
int32_t getFieldTypeSizeFromDbsList(int32_t dbId, const char *table, const char *field, uint16_t *type,
                                    uint32_t *size);

#ifdef KEMO_TEST_HOOKS
// Names the key column of a table already in the list; 0 or -1.
int32_t schemaTestSetKey(int32_t dbId, const char *table, const char *key);
// Adds a field (and its table and database records when missing) to the
// schema list; 0 or -1. schemaTestClear empties the list.
int32_t schemaTestAddField(int32_t dbId, const char *table, const char *field, uint16_t type, uint32_t size);
void schemaTestClear(void);
#endif
