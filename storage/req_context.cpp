// Request execution contexts and the storage-operation dispatcher. The table
// is written once by the init row before any request runs and only read
// afterwards (an atomic pair of pointer and count); contexts belong to one
// thread.
#include "storage/req_context.h"

#include <atomic>

#include "instance/inst_conn.h"
#include "messaging/result_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"

namespace {

struct DbDiskOpTable {
  const DbDiskOpRow *rows;
  uint32_t count;
};

std::atomic<const DbDiskOpTable *> s_diskOps{nullptr};
DbDiskOpTable s_diskOpTable = {nullptr, 0};

}  // namespace

int32_t regDbDiskOps(const DbDiskOpRow *table, uint32_t count) {
  if (table == nullptr) return -1;
  s_diskOps.store(nullptr);
  s_diskOpTable.rows = table;
  s_diskOpTable.count = count;
  s_diskOps.store(&s_diskOpTable);
  return 0;
}

DbProcReqContext *createDbProcReqContext(int32_t dbId, uint16_t processorMode) {
  auto *context =
      static_cast<DbProcReqContext *>(allocKemoMem(static_cast<int32_t>(sizeof(DbProcReqContext))));
  if (context == nullptr) return nullptr;
  context->dbId = dbId;
  context->processorMode = processorMode;
  INIT_LIST_HEAD(&context->tables);
  if (dbId != KEMO_NO_DB_ID) {
    context->conn = getDbConnOfDbInstance(dbId, processorMode);
    if (context->conn == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "create db proc req context fail, get db conn of db instance(%d) fail.", dbId);
      freeKemoMemSub(context);
      return nullptr;
    }
  }
  return context;
}

int32_t destoryDbProcReqContext(DbProcReqContext *context) {
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "reqContext is null. no need destory");
    return -1;
  }
  if (context->dbId == KEMO_NO_DB_ID || context->conn == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "db handle is invalid when destroy db proc request context.");
  } else {
    addDbConnToDbInst(context->dbId, context->conn, context->processorMode);
  }
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &context->tables) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, ReqTableEntry, list));
  }
  freeKemoMemSub(context);
  return 0;
}

int32_t execDbDiskOp(uint64_t opcode, ArchiveObj *archive, DbProcReqContext *context) {
  const DbDiskOpTable *table = s_diskOps.load();
  const DbDiskOpRow *row = nullptr;
  for (uint32_t i = 0; table != nullptr && i < table->count; i++) {
    if (table->rows[i].opcode == opcode) {
      row = &table->rows[i];
      break;
    }
  }
  if (row == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Unknown command (%llu).", static_cast<unsigned long long>(opcode));
    return -1;
  }
  int32_t ret = 0;
  if (row->pre != nullptr && (ret = row->pre(archive, context)) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO server pre exec fail, ret = %d", ret);
    return ret;
  }
  if (row->exec != nullptr && (ret = row->exec(archive, context)) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO server exec fail, ret = %d", ret);
    return ret;
  }
  if (row->post != nullptr && (ret = row->post(archive, context)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server post exec fail, ret = %d", ret);
    return ret;
  }
  return 0;
}
