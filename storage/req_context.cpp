// Request execution contexts, the storage-operation dispatcher and the
// execution of read and write packages. The operation table is written once
// by the init row before any request runs and only read afterwards (an
// atomic pointer to the table and its opcode index); contexts belong to one
// thread. The registry and the hand-offs take their own locks.
#include "storage/req_context.h"

#include <atomic>

#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "storage/req_dispatch.h"
#include "storage/sql_exec.h"
#include "storage/storage_handoff.h"

StorageHandOffs g_storageHandOffs;

#ifdef KEMO_TEST_HOOKS
void storageHandOffsTestClear(void) {
  g_storageHandOffs.serviceSchemaVersion.store(nullptr);
  g_storageHandOffs.addDegradeDb.store(nullptr);
  g_storageHandOffs.removeCheckUnit.store(nullptr);
  g_storageHandOffs.addSyncDb.store(nullptr);
  g_storageHandOffs.updateReqCheck.store(nullptr);
  g_storageHandOffs.gapOfCache.store(nullptr);
  g_storageHandOffs.pubQueue.store(nullptr);
  g_storageHandOffs.dbWorkers.store(nullptr);
}
#endif

namespace {

// These opcodes are looked up in the registered table like those read from an archive, so the
// table needs a row for each. Without one for OP_BEGIN, say, execDbDiskOp returns -1 and every
// write package fails before its first request.
constexpr uint64_t OP_BEGIN = 1;
constexpr uint64_t OP_COMMIT = 2;
constexpr uint64_t OP_ROLLBACK = 3;
constexpr uint64_t OP_UPDATE_VERSION = 4;
constexpr uint64_t OP_CREATE_TABLE = 46;
constexpr uint32_t SOURCE_UNREPLICATED_MEM = 2;  // create or delete record of an in-memory database
// Marks an opcode without a row in rowOf. Row indexes are stored in 16 bits, so a real index has
// to stay below this value.
constexpr uint16_t NO_ROW = 0xFFFF;
constexpr uint32_t CURRENT_SCHEMA_VERSION = 20170937;

// The registered table and where each opcode's row is.
struct DbDiskOpTable {
  const DbDiskOpRow *rows;
  uint32_t count;
  uint16_t rowOf[KEMO_DISK_OP_CODE_LIMIT];
};

std::atomic<const DbDiskOpTable *> s_diskOps{nullptr};
// A new table is built in the slot that is not published, so running lookups keep a complete one.
// The slots alternate, so a table pointer must not be held across two registrations: the second
// rebuilds the slot it points to.
DbDiskOpTable s_diskOpTables[2];  // the registered one and the one being built
uint32_t s_nextTable = 0;

uint32_t noServiceSchemaVersion(void) { return CURRENT_SCHEMA_VERSION; }

// Entry must embed its link as a member named list. The safe walk reads the next link before the
// current entry is freed, and unlinking each entry leaves the head empty, so a second call finds
// nothing to free.
template <typename Entry>
void freeEntries(list_head *head) {
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, head) {
    list_del(pos);
    freeKemoMemSub(list_entry(pos, Entry, list));
  }
}

// The store type of database dbId (the metadata database: disk); 3 when it
// is not registered.
int32_t storeTypeOf(int32_t dbId) {
  if (dbId == KEMO_CFG_DB_ID) return KEMO_DB_STORE_DISK;
  list_head copies;
  if (dumpDbInstById(dbId, &copies) != 0) return KEMO_DB_STORE_NONE;
  // The first copy's store type stands for the whole database. It is read before the dumped list
  // is freed, because the element belongs to that list.
  int32_t storeType = list_first_entry(&copies, DbInstElement, list)->inst.storeType;
  freeInstElementList(&copies);
  return storeType;
}

// The queued commit work is dropped before the rollback, so none of it can run for data that was
// not committed. A failed rollback is only logged, and the caller keeps the code that led here.
void rollbackWrite(DbProcReqContext *context) {
  dropReqCommitWork(context);
  if (execDbDiskOp(OP_ROLLBACK, nullptr, context) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server rollback trancation fail when exec write request.dbid:%d",
             context->dbId);
  }
}

// Steps 3 and 4 of a write package inside its open transaction; 0 or the
// failing code.
int32_t execWriteRequests(KemoReqPackage *package, DbProcReqContext *context) {
  for (uint16_t i = 0; i < package->count; i++) {
    DbDiskReq *request = package->requests[i];
    request->execStartNs = DRUK_GetNanoSecond();
    // The connection was taken for package->dbId, but destoryDbProcReqContext gives it back under
    // context->dbId. The requests of a package must therefore carry the package's own database id.
    context->dbId = request->dbId;
    // Only the first request is compared with the stored version; the rest rely on the order in
    // which the package was filled. With stored version 7 and requests 8, 9 and 10, only 8 is
    // checked against 7 + 1.
    if (i == 0 && checkSnapshotVersionOfReq(request->dbId, package->processorMode, request->version) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN,
               "check snapshotversion fail when handle db write db req,index(%u) processorMode(%u).",
               static_cast<unsigned>(i), static_cast<unsigned>(package->processorMode));
      return -1;
    }
    int32_t ret = parseMutiDbOper(request->requestArchive, context);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server exec trancation fail when exec write request.");
      return ret;
    }
    // The version update runs once per request inside the same transaction as the data, so a
    // rollback undoes both together. Databases without a disk store and requests of the
    // unreplicated source skip it.
    if (storeTypeOf(request->dbId) == KEMO_DB_STORE_DISK && request->source != SOURCE_UNREPLICATED_MEM &&
        execDbDiskOp(OP_UPDATE_VERSION, nullptr, context) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server update snapshot version fail when exec write request.");
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Builds the opcode index in the spare slot and publishes it at the end. On failure the published
// table and s_nextTable stay as they were, and the next attempt starts by resetting the same slot.
// Only the pointer to the rows is kept, so the caller's array must outlive its use.
int32_t regDbDiskOps(const DbDiskOpRow *table, uint32_t count) {
  if (table == nullptr) return -1;
  DbDiskOpTable &built = s_diskOpTables[s_nextTable];
  for (uint16_t &row : built.rowOf) row = NO_ROW;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t opcode = table[i].opcode;
    // One opcode out of range or listed twice rejects the whole table. The range test comes first
    // because it guards the index into rowOf.
    if (opcode >= KEMO_DISK_OP_CODE_LIMIT || built.rowOf[opcode] != NO_ROW) {
      KEMO_LOG(LOG_LEVEL_ERR, "register disk operation(%llu) fail.", static_cast<unsigned long long>(opcode));
      return -1;
    }
    built.rowOf[opcode] = static_cast<uint16_t>(i);
  }
  built.rows = table;
  built.count = count;
  // Publishing comes after rows, count and rowOf are filled, so execDbDiskOp never loads a
  // half-built table.
  s_diskOps.store(&built);
  s_nextTable ^= 1;
  return 0;
}

// Returns a context that must go back through destoryDbProcReqContext, which also returns the
// borrowed connection. KEMO_NO_DB_ID gives a context without borrowing one. If no connection is
// available, the context is freed directly, since its lists are still empty.
DbProcReqContext *createDbProcReqContext(int32_t dbId, uint16_t processorMode) {
  auto *context =
      static_cast<DbProcReqContext *>(allocKemoMem(static_cast<int32_t>(sizeof(DbProcReqContext))));
  if (context == nullptr) return nullptr;
  context->dbId = dbId;
  context->processorMode = processorMode;
  INIT_LIST_HEAD(&context->bindValues);
  INIT_LIST_HEAD(&context->tables);
  INIT_LIST_HEAD(&context->setValues);
  INIT_LIST_HEAD(&context->setColumns);
  INIT_LIST_HEAD(&context->commitWork);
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

// An unregistered database has store type KEMO_DB_STORE_NONE and so gets memory mode, not an
// error. The metadata database always counts as disk-stored, so only its cache support decides
// between cache and disk mode.
uint16_t getReqProcessorModeOfDb(int32_t dbId) {
  if (storeTypeOf(dbId) != KEMO_DB_STORE_DISK) return KEMO_PROC_MODE_MEMORY;
  return getDbIsSupportCacheOfDbInst(dbId) ? KEMO_PROC_MODE_CACHE : KEMO_PROC_MODE_DISK;
}

DbProcReqContext *createDbProcReqContextByDbid(int32_t dbId) {
  return createDbProcReqContext(dbId, getReqProcessorModeOfDb(dbId));
}

int32_t destoryDbProcReqContext(DbProcReqContext *context) {
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "reqContext is null. no need destory");
    return -1;
  }
  // Cached statements are finalized while the context still holds the connection; once that is
  // returned, another context may be using it.
  sqlFinalizeCachedStmts(context);
  if (context->dbId == KEMO_NO_DB_ID || context->conn == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "db handle is invalid when destroy db proc request context.");
  } else {
    addDbConnToDbInst(context->dbId, context->conn, context->processorMode);
  }
  freeEntries<ReqValueEntry>(&context->bindValues);
  freeEntries<ReqTableEntry>(&context->tables);
  freeEntries<ReqValueEntry>(&context->setValues);
  freeEntries<ReqColumnEntry>(&context->setColumns);
  // After a successful runReqCommitWork this list is empty, so only work that never ran is dropped
  // here.
  dropReqCommitWork(context);
  freeKemoMemSub(context);
  return 0;
}

// Looks up the opcode's row and runs its pre, exec and post steps in that order, skipping null
// ones. The first nonzero code ends the operation and is returned, so post does not run after a
// failed exec; undoing earlier effects is left to the caller. With no table registered, or no row
// for the opcode, the result is -1.
int32_t execDbDiskOp(uint64_t opcode, void *input, DbProcReqContext *context) {
  const DbDiskOpTable *table = s_diskOps.load();
  const DbDiskOpRow *row = nullptr;
  if (table != nullptr && opcode < KEMO_DISK_OP_CODE_LIMIT && table->rowOf[opcode] != NO_ROW) {
    row = &table->rows[table->rowOf[opcode]];
  }
  if (row == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Unknown command (%llu).", static_cast<unsigned long long>(opcode));
    return -1;
  }
  int32_t ret = 0;
  if (row->pre != nullptr && (ret = row->pre(input, context)) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO server pre exec fail, ret = %d", ret);
    return ret;
  }
  if (row->exec != nullptr && (ret = row->exec(input, context)) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO server exec fail, ret = %d", ret);
    return ret;
  }
  if (row->post != nullptr && (ret = row->post(input, context)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server post exec fail, ret = %d", ret);
    return ret;
  }
  return 0;
}

// Takes over the archive and frees it on success and on failure, so the caller must not use or
// free it afterwards.
int32_t createAndExecDbOper(uint64_t opcode, ArchiveObj *archive, DbProcReqContext *context) {
  int32_t ret = execDbDiskOp(opcode, archive, context);
  // No transaction is open around a single operation: what it wrote is
  // committed already.
  if (ret == 0 && context != nullptr) {
    ret = runReqCommitWork(context);
  } else if (context != nullptr) {
    dropReqCommitWork(context);
  }
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO server exec disk req fail.");
  freeArchiveObj(archive);
  return ret;
}

// Runs the archive's operations in order on one context and stops at the first failure. Operations
// already executed are not undone here; a write relies on the transaction opened by execDBWriteOp.
// An archive with zero operations succeeds.
int32_t parseMutiDbOper(ArchiveObj *request, DbProcReqContext *context) {
  uint32_t operNum = 0;
  if (request == nullptr || getArchiveObjOperNum(request, &operNum) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get tran op failed.");
    return -1;
  }
  // The read position lives in the archive and is shared with the handlers, so it is reset first;
  // otherwise the start would depend on where an earlier reader left it.
  mvArchiveObjFristOperPos(request);
  for (uint32_t i = 0; i < operNum; i++) {
    uint64_t opcode = 0;
    if (IArchiveStartObjOper(request, &opcode) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "Get tran op failed.");
      return -1;
    }
    int32_t ret = execDbDiskOp(opcode, request, context);
    if (ret != 0) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                       "KEMO server exec db disk oper fail, ret=%d, dbid=%d", ret, context->dbId);
      return ret;
    }
  }
  return 0;
}

// Runs every entry even after one fails and returns the first nonzero code: results 0, -3, -1 give
// -3. Each entry is unlinked before it runs and freed afterwards, so a run callback must not free
// the entry itself.
int32_t runReqCommitWork(DbProcReqContext *context) {
  int32_t first = 0;
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &context->commitWork) {
    list_del(pos);
    ReqCommitWork *work = list_entry(pos, ReqCommitWork, list);
    int32_t ret = work->run != nullptr ? work->run(work) : 0;
    if (ret != 0 && first == 0) first = ret;
    freeKemoMemSub(work);
  }
  return first;
}

void dropReqCommitWork(DbProcReqContext *context) {
  ReqCommitWork *work = nullptr;
  // The drop callbacks run in a first pass and the entries are freed in a second. This walk reads
  // the next link from the current entry, so a drop callback must neither unlink nor free it.
  list_for_each_entry(work, &context->commitWork, list) {
    if (work->drop != nullptr) work->drop(work);
  }
  freeEntries<ReqCommitWork>(&context->commitWork);
}

// Accepts only the direct successor of the version the copy holds: at 7, version 8 passes, while a
// repeated 7 or a skipped-to 9 returns -1. Disk mode finds the stored version through the paxos
// id, cache mode through the database id, and other modes pass unchecked.
int32_t checkSnapshotVersionOfReq(int32_t dbId, uint16_t processorMode, uint64_t version) {
  uint64_t real = 0;
  int32_t paxosId = -1;
  int32_t ret = 0;
  if (processorMode == KEMO_PROC_MODE_DISK) {
    if (getPaxosIdByDbId(dbId, &paxosId) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "get paxosId fail,dbId(%d).", dbId);
      return -1;
    }
    ret = getDbRealDiskSnapshotVersion(paxosId, &real);
  } else if (processorMode == KEMO_PROC_MODE_CACHE) {
    ret = getDbRealSnapVersion(dbId, &real);
  } else {
    return 0;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get real snapshotversion of disk fail,dbId(%d).", dbId);
    return -1;
  }
  // A metadata write carrying the service's schema version passes without being the successor. The
  // test follows the read of the stored version, so a failed read still refuses such a write.
  if (dbId == KEMO_CFG_DB_ID &&
      version == static_cast<uint64_t>(
                     callServHandOff(g_storageHandOffs.serviceSchemaVersion, noServiceSchemaVersion))) {
    KEMO_LOG(LOG_LEVEL_INFO, "The database DD check snap verison OK.");
    return 0;
  }
  if (version == real + 1) return 0;
  KEMO_LOG(
      LOG_LEVEL_WARN,
      "check snapshotversion fail,dbId(%d) currentVersion(%llu) realSnapshotVersion(%llu) processmode(%u) "
      "paxosId(%d)",
      dbId, static_cast<unsigned long long>(version), static_cast<unsigned long long>(real),
      static_cast<unsigned>(processorMode), paxosId);
  return -1;
}

// Runs the whole package in one transaction, so its requests succeed or fail together: if the
// second of three fails, all three get its code. A null or empty package returns -1 before any
// request is touched.
int32_t execDBWriteOp(KemoReqPackage *package) {
  if (package == nullptr || package->count == 0) return -1;
  DbProcReqContext *context = createDbProcReqContext(package->dbId, package->processorMode);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server create db request fail when exec write request.");
    for (uint16_t i = 0; i < package->count; i++) package->requests[i]->result = -1;
    return -1;
  }
  context->opType = package->type;
  context->stmtCacheOn = 1;
  if (execDbDiskOp(OP_BEGIN, nullptr, context) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server begin trancation fail when exec write request.dbid:%d",
             package->dbId);
    (void)destoryDbProcReqContext(context);
    for (uint16_t i = 0; i < package->count; i++) package->requests[i]->result = -1;
    return -1;
  }
  int32_t ret = execWriteRequests(package, context);
  if (ret == 0 && execDbDiskOp(OP_COMMIT, nullptr, context) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server commit trancation fail when exec write request.");
    ret = -1;
  }
  // A failed commit takes the same path as a failed request, so the transaction is rolled back
  // before the connection is returned.
  if (ret != 0) {
    rollbackWrite(context);
  } else {
    // Commit work waits until the commit has succeeded, and its code becomes the result of every
    // request.
    ret = runReqCommitWork(context);
  }
  (void)destoryDbProcReqContext(context);
  for (uint16_t i = 0; i < package->count; i++) package->requests[i]->result = ret;
  return ret;
}

int32_t execDBReadOp(KemoReqPackage *package) {
  if (package == nullptr) return -1;
  int32_t ret = 0;
  for (uint16_t i = 0; i < package->count; i++) {
    DbDiskReq *request = package->requests[i];
    // Each read gets its own context, so bind values, tables and results of one request do not
    // carry over into the next.
    DbProcReqContext *context = createDbProcReqContext(package->dbId, package->processorMode);
    if (context == nullptr) return -1;
    context->opType = request->reqType;
    ret = parseMutiDbOper(request->requestArchive, context);
    if (ret != 0) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                       "KEMO server read request exec fail when parse muti db operation.");
    }
    // The result archive moves to the request, even after a failure, and clearing the context's
    // pointer leaves the request as its holder.
    request->resultArchive = static_cast<ArchiveObj *>(context->result);
    context->result = nullptr;
    // A read changes no registry.
    dropReqCommitWork(context);
    (void)destoryDbProcReqContext(context);
  }
  return ret;
}

int32_t createTableExist(int32_t dbId, const char *tableText, uint16_t processorMode) {
  ArchiveObj *archive = createTableDesArch(tableText);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create table descr");
    return -1;
  }
  DbProcReqContext *context = createDbProcReqContext(dbId, processorMode);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "check table exist fail, create db req context fail.");
    // Until createAndExecDbOper is called, the archive still belongs to this function, so this
    // early exit has to free it.
    freeArchiveObj(archive);
    return -1;
  }
  uint64_t opcode = 0;
  mvArchiveObjFristOperPos(archive);
  (void)IArchiveStartObjOper(archive, &opcode);  // the handler reads the operation's items
  int32_t ret = createAndExecDbOper(OP_CREATE_TABLE, archive, context);
  (void)destoryDbProcReqContext(context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "check table exist fail, create db table fail.");
    return -1;
  }
  return 0;
}
