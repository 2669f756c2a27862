// Operation checks of the master: the table of checks (by operation code:
// pre-check, check, schema-version check) and the table of rollbacks, the
// row checks (create 42, update 43, delete 44), the database, table and
// schema checks (18, 23, 72, 89, 90, 97, 98) and the after-commit updates.
// A check claims the keys it will change in its database's conflict index
// (conflict_index.h) and answers 0, 87 (busy, retried) or a result code.
// Checks run on the check processors, rollbacks and after-commit updates on
// the commit and management threads. Each takes the index lock around its
// decisions and releases it across database reads and every call into the
// DB instance registry, the unit list or the schema list.
#pragma once

#include <cstdint>

#include "messaging/set_payload.h"
#include "transaction/conflict_index.h"

constexpr uint32_t KEMO_DB_OP_NAME_SIZE = 32;
// The virtual DB manager's own database (its registry of virtual databases).
constexpr const char *KEMO_VIR_METADB_NAME = "kemo_vir_metadb";

// The data of operations 18, 23 and 72.
struct DbOpInfo {
  int32_t dbId;  // -1 for a create
  char dbName[KEMO_DB_OP_NAME_SIZE];
  char dbType[KEMO_DB_OP_NAME_SIZE];
  int32_t storeType;  // create: 0 disk, 1 view, 2 in-memory
  char parentDbName[KEMO_DB_OP_NAME_SIZE];
  int32_t virDbMode;  // 2: a real database of the virtual DB manager
};

constexpr uint32_t KEMO_SCHEMA_OP_NAME_SIZE = 128;
constexpr uint32_t KEMO_SCHEMA_PREV_STATE_NEW = 2;  // the upgrade inserted the key

// The data of operations 97 and 98.
struct SchemaOpInfo {
  char tableName[KEMO_SCHEMA_OP_NAME_SIZE];
  char fieldName[KEMO_SCHEMA_OP_NAME_SIZE];  // empty for 97
  uint32_t prevState;                        // procState before the claim, or 2
};

// ---- dispatch -------------------------------------------------------------------------------

// 0 (also for an operation code without a check), or the check's code; a
// failed schema-version check rolls the operation back first.
int32_t checkOpVaild(OpsInfo *op);
// 0, or -1 when the operation's rollback failed.
int32_t rollBackCurrentOp(OpsInfo *op);

// ---- row operations -------------------------------------------------------------------------

int32_t preCheckSetOps(OpsInfo *op);
int32_t checkCreateOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkUpdateOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkDeleteOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkCreateOpsSchemaVersion(void *data, uint32_t schemaVersion);
int32_t checkUpdateOpsSchemaVersion(void *data, uint32_t schemaVersion);
int32_t checkDeleteOpsSchemaVersion(void *data, uint32_t schemaVersion);
int32_t rollbackCreateOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackUpdateOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackDeleteOps(DbHashTable *index, OpsInfo *op);
int32_t createOpsAfterDisked(DbHashTable *index, const SetItem *item);
int32_t updateOpsAfterDisked(DbHashTable *index, const SetItem *item);
int32_t deleteOpsAfterDisked(DbHashTable *index, const SetItem *item);

// ---- database, table and schema operations ---------------------------------------------------

int32_t checkCreateDbOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkDeleteDbOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkFlushDbOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkCreateTableOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkDeleteTableOps(DbHashTable *index, OpsInfo *op, uint64_t serverSn);
int32_t checkCreateDbOpsSchemaVersion(void *data, uint32_t schemaVersion);
int32_t checkDeleteDbOpsSchemaVersion(void *data, uint32_t schemaVersion);  // 0
int32_t checkFlushDbOpsSchemaVersion(void *data, uint32_t schemaVersion);   // 0
int32_t checkOpsSchemaVersion(void *data, uint32_t schemaVersion);          // 0

int32_t rollbackCreateDbOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackDeleteDbOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackFlushDbOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackCreateTableOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackDeleteTableOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackCreateSchemaTableOps(DbHashTable *index, OpsInfo *op);
int32_t rollbackCreateSchemaFieldOps(DbHashTable *index, OpsInfo *op);

// After-commit updates; index is the operation's database's (the metadata
// database's for 18 and 23). A failed database creation releases its name.
int32_t createDbOpsAfterDisked(DbHashTable *index, DbOpInfo *info);
int32_t deleteDbOpsAfterDisked(DbHashTable *index, DbOpInfo *info);
int32_t createTableOpsAfterDisked(DbHashTable *index, const SetItem *item);
int32_t deleteTableOpsAfterDisked(DbHashTable *index, OpsInfo *op);
int32_t createSchemaTableOpsAfterDisked(DbHashTable *index, OpsInfo *op);
int32_t createSchemaFieldOpsAfterDisked(DbHashTable *index, OpsInfo *op);
// The rebuilt view's unit replaced and reloaded, its name released and the
// view ready; -1 when it has no name, there is no metadata index or the
// view's index cannot be reloaded.
int32_t updateViewDbHashTable(int32_t dbId, const char *dbName);
