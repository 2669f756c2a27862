// Table schemas of tables added online, as far as the result and scan codecs
// look them up: the per-database schema list with its read-write lock and the
// field lookups (the result encoder reaches them through the schema manager's
// hand-off, messaging/serv_handoff.h). Loading
// the list from the databases and the upgrade path come with the schema
// manager; until then only tests fill it (KEMO_TEST_HOOKS). Any thread; the
// list is guarded by g_allDbSchemaLock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/kemo_list.h"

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

void lockReadDbsSchemaList(void);
void unlockDbsSchemaList(void);

// With the lock held: the field record, or null (logged at debug level by
// the level that is missing).
SchemaFieldInfo *findFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field);
// Takes the read lock and copies the field record into *out; 0 or -1.
int32_t dumpFieldSchemaFromDbsList(int32_t dbId, const char *table, const char *field, SchemaFieldInfo *out);

// The type and size of the field, read under the lock; 0 or -1 (nothing
// stored then).
int32_t getFieldTypeSizeFromDbsList(int32_t dbId, const char *table, const char *field, uint16_t *type,
                                    uint32_t *size);

// The key column of a table of the database: its name copied into keyName
// (size bytes) and the type of the field of that name; read under the lock.
// 0, or -1 when the table is not in the list, has no key field or the name
// does not fit.
int32_t getTableKeyFromDbsList(int32_t dbId, const char *table, char *keyName, size_t size,
                               uint16_t *keyType);

#ifdef KEMO_TEST_HOOKS
// Names the key column of a table already in the list; 0 or -1.
int32_t schemaTestSetKey(int32_t dbId, const char *table, const char *key);
// Adds a field (and its table and database records when missing) to the
// schema list; 0 or -1. schemaTestClear empties the list.
int32_t schemaTestAddField(int32_t dbId, const char *table, const char *field, uint16_t type, uint32_t size);
void schemaTestClear(void);
#endif
