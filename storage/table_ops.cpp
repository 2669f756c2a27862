// Storage operations on tables: the tables of a description text (46), one
// table created or dropped inside a write transaction (89, 90), the schema
// meta tables (99), the online upgrade of one table's schema (97), and the
// creation of every table of a database's type (initDbTable, the instance
// manager's hand-off). An upgraded table enters the schema list only after
// its transaction committed. Runs on the thread that owns the context; the
// schema list is changed under its write lock.
#include <cstring>

#include "instance/cfg_db.h"
#include "instance/inst_manager.h"
#include "messaging/dbctl_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/sqlite_ops.h"
#include "storage/table_schema.h"
#include "syslib/vask/vask.h"

namespace {

// An upgraded table waiting for its transaction's COMMIT.
struct SchemaCommitWork {
  // Must stay the first member: runSchemaCommit and dropSchemaCommit get a pointer to it and cast
  // that back to the whole work.
  ReqCommitWork head;
  int32_t dbId;
  // Owned by the work until one of its two functions runs: runSchemaCommit passes it to the schema
  // list, dropSchemaCommit frees it.
  SchemaTableInfo *table;
};

// Puts table into the schema list in place of a table of its name; the list
// owns it afterwards (also on failure, when it is freed).
int32_t procSchemaAfterUpdateSchema(int32_t dbId, SchemaTableInfo *table) {
  // The lock is held from the lookup to the last change, so a reader that takes the lock cannot
  // see the database between the removal of the old table and the adding of the new one.
  lockWriteDbsSchemaList();
  SchemaDbInfo *db = findDbSchemaFromList(dbId);
  int32_t ret = 0;
  if (db != nullptr) {
    (void)delTableSchemaOfDb(db, table->tableName);
    (void)addTableSchemaToDb(db, table);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:update db shema dbid:%d, table:%s.", dbId, table->tableName);
  } else {
    // The database has no entry yet, so one is made with this table as its first. Before the table
    // is added a failure frees the table itself; afterwards it is freed through the entry. Either
    // way the caller's pointer is dead after a failure.
    db = generateSchemaDbInfo(dbId);
    if (db == nullptr) {
      destorySchemaTableInfo(table);
      ret = -1;
    } else {
      (void)addTableSchemaToDb(db, table);
      ret = addDbSchemaToSchemaList(db);
      if (ret == 0) {
        KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:Add db shema dbid:%d, table:%s.", dbId, table->tableName);
      } else {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Add db shema dbid:%d,ret:%d.", dbId, ret);
        destorySchemaDbInfo(db);  // frees the table with it, once
      }
    }
  }
  unlockDbsSchemaList();
  return ret;
}

int32_t runSchemaCommit(ReqCommitWork *head) {
  auto *work = reinterpret_cast<SchemaCommitWork *>(head);
  SchemaTableInfo *table = work->table;
  work->table = nullptr;
  // The name is copied because procSchemaAfterUpdateSchema frees the table when it fails, and the
  // warning below still has to print the name.
  char name[SCHEMA_NAME_SIZE];
  (void)snprintf(name, sizeof(name), "%s", table->tableName);
  int32_t ret = procSchemaAfterUpdateSchema(work->dbId, table);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:proc schema table:%s schema fail,ret:%d.", name, ret);
  return ret;
}

// The counterpart of runSchemaCommit for a transaction that did not commit: the schema list is not
// touched and the new table is freed. Neither function frees the work block itself.
void dropSchemaCommit(ReqCommitWork *head) {
  auto *work = reinterpret_cast<SchemaCommitWork *>(head);
  destorySchemaTableInfo(work->table);
  work->table = nullptr;
}

int32_t singleIndexIfFlagged(DbProcReqContext *context, const SchemaTableInfo *table,
                             const SchemaFieldInfo *field) {
  // The command receives only the context, so the caller must have set context->fieldSchema to
  // this same field. A field without the flag counts as done and gives 0.
  if ((field->attribute & SCHEMA_FIELD_ATTR_SINGLE_IDX) == 0) return 0;
  int32_t ret = execSqliteCmd(KEMO_SQL_SINGLE_INDEX, nullptr, context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert single index of table:%s field:%s fail,ret:%d.",
             table->tableName, field->fieldName, ret);
  }
  return ret;
}

// Writes the row of the table, creates the table, then adds a row and, where flagged, an index for
// each field. The table has to exist before its indexes. The first failure ends the sequence;
// nothing is undone here, that is left to the rollback of the transaction.
int32_t createNewSchemaTable(DbProcReqContext *context, SchemaTableInfo *table) {
  int32_t ret = execSqliteCmd(KEMO_SQL_INSERT_SCHEMA_TABLE, nullptr, context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert table:%s record in db fail,ret:%d.", table->tableName, ret);
    return ret;
  }
  ret = execSqliteCmd(KEMO_SQL_CREATE_TBL_BY_SCHEMA, nullptr, context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:create new table:%s in db fail,ret:%d.", table->tableName, ret);
    return ret;
  }
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    context->fieldSchema = field;
    ret = execSqliteCmd(KEMO_SQL_INSERT_SCHEMA_FIELD, nullptr, context);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert new table:%s field:%s in db fail,ret:%d.",
               table->tableName, field->fieldName, ret);
    } else {
      ret = singleIndexIfFlagged(context, table, field);
    }
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert field schema Info of new table:%s in db fail,ret:%d.",
               table->tableName, ret);
      // Leaves the loop without returning, so that fieldSchema is still cleared below. The field
      // belongs to the table record, which the caller frees after a failure.
      break;
    }
  }
  context->fieldSchema = nullptr;
  return ret;
}

int32_t updateMultiIndex(DbProcReqContext *context, const SchemaTableInfo *table) {
  uint32_t flagged = 0;
  const SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    if ((field->attribute & SCHEMA_FIELD_ATTR_MULTI_IDX) == 0) continue;
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:table:%s multi index field:%u.", table->tableName,
             static_cast<unsigned>(field->attribute));
    flagged++;
  }
  // A composite index needs at least two columns. With fields a and b flagged the count is 2 and
  // the command runs; with only a flagged the function returns 0 and creates nothing.
  if (flagged < 2) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:table:%s multi index num:%u.", table->tableName, flagged);
  int32_t ret = execSqliteCmd(KEMO_SQL_MULTI_INDEX, nullptr, context);
  if (ret != 0)
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:update table:%s multi index fail,ret:%d.", table->tableName, ret);
  return ret;
}

int32_t upgradeTableSchema(DbProcReqContext *context, SchemaTableInfo *table) {
  int32_t ret = -1;
  // existType tells what the database already has. SCHEMA_EXIST_NO_ROW only adds the missing
  // schema row, SCHEMA_EXIST_ROW updates it, and SCHEMA_EXIST_NEW creates the table together with
  // its rows. Any other value fails the upgrade.
  switch (table->existType) {
    case SCHEMA_EXIST_NO_ROW:
      ret = execSqliteCmd(KEMO_SQL_INSERT_SCHEMA_TABLE, nullptr, context);
      break;
    case SCHEMA_EXIST_ROW:
      ret = execSqliteCmd(KEMO_SQL_UPDATE_SCHEMA_TABLE, nullptr, context);
      break;
    case SCHEMA_EXIST_NEW:
      ret = createNewSchemaTable(context, table);
      break;
    default:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Unexpected existType:%d of table:%s schema fail.",
               static_cast<int>(table->existType), table->tableName);
      ret = -1;
      break;
  }
  if (ret == 0) ret = updateMultiIndex(context, table);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Update table:%s schema fail,exist:%d,ret:%d.", table->tableName,
             static_cast<int>(table->existType), ret);
  }
  return ret;
}

int32_t upgradeFieldSchema(DbProcReqContext *context, SchemaFieldInfo *field) {
  int32_t ret = -1;
  switch (field->existType) {
    case SCHEMA_EXIST_NO_ROW:
      ret = execSqliteCmd(KEMO_SQL_INSERT_SCHEMA_FIELD, nullptr, context);
      break;
    case SCHEMA_EXIST_ROW:
      ret = execSqliteCmd(KEMO_SQL_UPDATE_SCHEMA_FIELD, nullptr, context);
      break;
    // Only this case changes the table itself. The schema row is written first, and if that fails
    // the column is not added; the other two cases touch nothing but the row.
    case SCHEMA_EXIST_NEW:
      ret = execSqliteCmd(KEMO_SQL_INSERT_SCHEMA_FIELD, nullptr, context);
      if (ret != 0) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:insert field:%s record in db fail,ret:%d.", field->fieldName,
                 ret);
        break;
      }
      ret = execSqliteCmd(KEMO_SQL_ADD_FIELD_BY_SCHEMA, nullptr, context);
      if (ret != 0)
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:add field:%s in db fail,ret:%d.", field->fieldName, ret);
      break;
    default:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Unexpected existType:%d of field:%s schema fail.",
               static_cast<int>(field->existType), field->fieldName);
      ret = -1;
      break;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Update field:%s exist:%u schema fail,ret:%d.", field->fieldName,
             static_cast<unsigned>(field->existType), ret);
  }
  return ret;
}

// Frees the upgrade record of a failed upgrade.
void dropUpgradeRecord(DbProcReqContext *context) {
  // All three steps belong together: fieldSchema may point into the record being freed, and a null
  // result makes procAfterUpdateSchema return -1 instead of using freed memory.
  destorySchemaTableInfo(static_cast<SchemaTableInfo *>(context->result));
  context->result = nullptr;
  context->fieldSchema = nullptr;
}

}  // namespace

// ---- table operations ------------------------------------------------------------------

int32_t createTable(void *input, DbProcReqContext *context) {
  // Unlike the two operations below, this one neither flushes an open row batch nor sets
  // batchSetType.
  return execSqliteCmd(KEMO_SQL_CREATE_TBL, input, context);
}

int32_t createTableOper(void *input, DbProcReqContext *context) {
  // The row batch still open runs before the table changes.
  if (context == nullptr || flushSetBatch(context) != 0) return -1;
  // Set only after the flush has succeeded, so a failed flush leaves the type of the open batch as
  // it was.
  context->batchSetType = KEMO_SQL_CREATE_TABLE;
  return execSqliteCmd(KEMO_SQL_CREATE_TABLE, input, context);
}

int32_t deleteTableOper(void *input, DbProcReqContext *context) {
  if (context == nullptr || flushSetBatch(context) != 0) return -1;
  context->batchSetType = KEMO_SQL_DELETE_TABLE;
  return execSqliteCmd(KEMO_SQL_DELETE_TABLE, input, context);
}

int32_t createMetaTable(void *input, DbProcReqContext *context) {
  return execSqliteCmd(KEMO_SQL_CREATE_META_TBL, input, context);
}

// ---- table upgrade (97) ----------------------------------------------------------------

int32_t parseSchemaTableInfo(void *input, DbProcReqContext *context) {
  if (context == nullptr || flushSetBatch(context) != 0) return -1;
  // The parsed record is how the steps of an upgrade work together: it is left in context->result,
  // where upgradeDbSchema and then procAfterUpdateSchema pick it up. Both return -1 when it is
  // missing.
  SchemaTableInfo *table = generateSchemaTableInfo();
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Alloc mem fail");
    return -1;
  }
  int32_t ret = deserSchemaTableInfo(static_cast<ArchiveObj *>(input), table);
  if (ret != 0) {
    // The context does not hold the record yet, so it has to be freed here.
    destorySchemaTableInfo(table);
    KEMO_LOG(LOG_LEVEL_WARN, "Deser schema table info fail:ret%d", ret);
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:table:%s,key:%s,existType:%u,attr:%llu", table->tableName,
           table->keyName, static_cast<unsigned>(table->existType),
           static_cast<unsigned long long>(table->attribute));
  context->result = table;
  return 0;
}

int32_t upgradeDbSchema(void *, DbProcReqContext *context) {
  auto *table = static_cast<SchemaTableInfo *>(context->result);
  if (table == nullptr) return -1;
  int32_t ret = upgradeTableSchema(context, table);
  // createNewSchemaTable has already written the fields of a new table; going on to the loop would
  // insert their rows a second time. On success the record stays in context->result for
  // procAfterUpdateSchema.
  if (ret != 0 || table->existType == SCHEMA_EXIST_NEW) {
    if (ret != 0) dropUpgradeRecord(context);
    return ret;
  }
  // For a table that exists, each field carries its own existType. A known table with one new
  // field thus gets an updated table row, then a field row, a column and, if flagged, an index for
  // that field.
  SchemaFieldInfo *field = nullptr;
  list_for_each_entry(field, &table->fields, list) {
    context->fieldSchema = field;
    ret = upgradeFieldSchema(context, field);
    if (ret == 0) ret = singleIndexIfFlagged(context, table, field);
    if (ret != 0) break;
  }
  context->fieldSchema = nullptr;
  if (ret != 0) dropUpgradeRecord(context);
  return ret;
}

int32_t procAfterUpdateSchema(void *, DbProcReqContext *context) {
  auto *table = static_cast<SchemaTableInfo *>(context->result);
  if (table == nullptr) return -1;
  // By now the table and its fields have their rows, so the record must say so before it enters
  // the schema list. Otherwise a table that has just been created would be listed as
  // SCHEMA_EXIST_NEW.
  int32_t ret = markSchemaTableExistType(table, SCHEMA_EXIST_ROW);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Update table:%s schema fail,ret:%d.", table->tableName, ret);
    dropUpgradeRecord(context);
    return ret;
  }
  // The schema list takes the table once the transaction committed; a
  // rolled-back upgrade leaves the list as it was.
  auto *work = static_cast<SchemaCommitWork *>(allocKemoMem(sizeof(SchemaCommitWork)));
  if (work == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:proc schema table:%s schema fail,ret:%d.", table->tableName, -1);
    dropUpgradeRecord(context);
    return -1;
  }
  work->head.run = runSchemaCommit;
  work->head.drop = dropSchemaCommit;
  work->dbId = context->dbId;
  work->table = table;
  // From here the work owns the table. That is why context->result is cleared next: cleaning up
  // the context must not free a table that the commit still needs.
  list_add_tail(&work->head.list, &context->commitWork);
  context->result = nullptr;
  return 0;
}

// ---- a database's tables ---------------------------------------------------------------

int32_t createSchemaMetaTable(int32_t dbId, uint16_t processorMode) {
  DbProcReqContext *context = createDbProcReqContext(dbId, processorMode);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Create schema meta table context fail.");
    return -1;
  }
  int32_t ret = createAndExecDbOper(KEMO_DISK_OP_CREATE_META_TABLE, nullptr, context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:create db meta table fail.ret:%d", ret);
  } else {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:Create schema meta table OK,dbid:%d,processorMode:%u.", dbId,
             static_cast<unsigned>(processorMode));
  }
  (void)destoryDbProcReqContext(context);
  return ret;
}

int32_t initDbTableOfType(int32_t dbId, const char *dbType, uint16_t processorMode) {
  // The metadata database has a creation routine of its own, so its type is neither looked up nor
  // required.
  if (dbId == KEMO_CFG_DB_ID) {
    if (createCfgDbTable(processorMode) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "create nvram cfg table fail.");
      return -1;
    }
    return 0;
  }
  VaskObjDescList tables{};
  if (dbType == nullptr || findObjectDescsByDbType(dbType, &tables) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get table info fail.");
    return -1;
  }
  int32_t ret = 0;
  for (uint32_t i = 0; i < tables.count; i++) {
    const char *name = tables.descs[i]->name;
    if (createTableExist(dbId, name, processorMode) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "create table (%s) fail.", name);
      ret = -1;
      // Stops at the first table that fails but does not return, because the description list
      // still has to be freed. Tables created before the failure are not removed here.
      break;
    }
    KEMO_LOG(LOG_LEVEL_DBG, "create table (%s) ok.", name);
  }
  freeObjectDescList(&tables);
  // Runs even when a table failed above, and also when the type has no tables at all.
  int32_t metaRet = createSchemaMetaTable(dbId, processorMode);
  if (metaRet != 0) KEMO_LOG(LOG_LEVEL_WARN, "create schema meta table fail.ret:%d", metaRet);
  // A failed table outweighs the result of the meta tables: -1 and 0 give -1, while 0 and 5 give
  // 5.
  return ret != 0 ? -1 : metaRet;
}
