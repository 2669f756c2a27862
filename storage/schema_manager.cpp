// Table schema manager: the init-flow row "init schema manager" (an empty
// schema list, the result encoder's field lookup registered) and the
// DB-service row "load schema data from db", which reads the schema meta
// tables of the disk databases of a start priority into the list (operations
// 101 and 100 on a context of each database's own); its stop empties the
// list. Init thread and the start-work flows; the list is built outside the
// lock and inserted under its write lock.
#include "storage/schema_manager.h"

#include "instance/inst_manager.h"
#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "storage/req_context.h"
#include "storage/sqlite_ops.h"
#include "storage/table_schema.h"

namespace {

// Processor mode of a loader's context: memory for a database that is not on
// disk, the cache copy when open, else the disk copy.
DbProcReqContext *loaderContext(int32_t dbId) { return createDbProcReqContextByDbid(dbId); }

int32_t loadAllTableNamesFromDb(int32_t dbId, list_head *list) {
  DbProcReqContext *context = loaderContext(dbId);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Load kemo info from db fail, create read req context fail.dbid:%d",
             dbId);
    return -1;
  }
  context->result = list;
  int32_t ret = execDbDiskOp(KEMO_DISK_OP_ALL_META_TABLES, nullptr, context);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Exec dbid:%d disk op fail, ret:%d", dbId, ret);
  context->result = nullptr;
  (void)destoryDbProcReqContext(context);
  return ret;
}

int32_t loadSchemaTableInfoFromDb(int32_t dbId, char *tableName, SchemaTableInfo *table) {
  DbProcReqContext *context = loaderContext(dbId);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Load kemo info from db fail, create read req context fail.dbid:%d",
             dbId);
    return -1;
  }
  context->result = table;
  int32_t ret = execDbDiskOp(KEMO_DISK_OP_META_TABLE, tableName, context);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Exec db disk op fail, ret:%d", ret);
  context->result = nullptr;
  (void)destoryDbProcReqContext(context);
  return ret;
}

int32_t loadAllSchemaTablesInfoFromDb(int32_t dbId, list_head *list) {
  if (loadAllTableNamesFromDb(dbId, list) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:load table names of dbid:%d fail", dbId);
    return -1;
  }
  SchemaTableInfo *table = nullptr;
  list_for_each_entry(table, list, list) {
    char name[SCHEMA_NAME_SIZE];
    (void)snprintf(name, sizeof(name), "%s", table->tableName);
    int32_t ret = loadSchemaTableInfoFromDb(dbId, name, table);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:load table:%s of dbid:%d fail", name, dbId);
      return ret;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:load table:%s field_num:%u of dbid:%d ok", name,
             static_cast<unsigned>(table->fieldNum), dbId);
  }
  return 0;
}

}  // namespace

int32_t initKemoSchemaManager(void) {
  // The list and its lock are static: empty from the process start.
  setServHandOff(g_servHandOffs.schemaField, getFieldTypeSizeFromDbsList, true);
  return 0;
}

int32_t finiKemoSchemaManager(void) {
  setServHandOff(g_servHandOffs.schemaField, getFieldTypeSizeFromDbsList, false);
  return 0;
}

int32_t loadSchemeByDbId(int32_t dbId) {
  SchemaDbInfo *db = generateSchemaDbInfo(dbId);
  if (db == nullptr) return -1;
  if (loadAllSchemaTablesInfoFromDb(dbId, &db->tables) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:load table names of dbid:%d fail", dbId);
    destorySchemaDbInfo(db);
    return -1;
  }
  if (list_empty(&db->tables)) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:there is no schema table data in db:%d", dbId);
    destorySchemaDbInfo(db);
    return 0;
  }
  lockWriteDbsSchemaList();
  int32_t ret = addDbSchemaToSchemaList(db);
  unlockDbsSchemaList();
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:add dbid:%d to list fail", dbId);
    destorySchemaDbInfo(db);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SCHEMA:add dbid:%d to list", dbId);
  return 0;
}

int32_t loadSchemaOfDb(uint8_t priority) {
  list_head copies;
  if (getAllDBInsts(&copies) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:get all instance info fail.");
    return -1;
  }
  int32_t ret = 0;
  const DbInstElement *element = nullptr;
  list_for_each_entry(element, &copies, list) {
    const DbInstance &inst = element->inst;
    if (inst.dbId == KEMO_CFG_DB_ID || inst.storeType != KEMO_DB_STORE_DISK ||
        inst.startPriority != priority) {
      continue;
    }
    ret = loadSchemeByDbId(inst.dbId);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:load schema of db:%d fail.", inst.dbId);
      break;
    }
  }
  freeInstElementList(&copies);
  return ret;
}

int32_t destorySchemaOfDb(void) { return destoryAllDbSchemaList(); }
