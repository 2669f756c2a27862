// Virtual DB manager control: its init table of four rows (init-flow row
// "init virManager": registry, control status, check pipeline, state
// machine), the recover flows every node runs ("vir db upgrade" and the
// separate recover), the start flow the master runs ("start virManager ok"
// and the start-feature operation): the metadata database, the pool of real
// databases per type, the resumption of unfinished virtual databases. The
// internal create and delete requests go through the server's own request
// entry and block the calling flow thread until their acknowledgement (a
// messaging thread) wakes it. Threads: init thread, start-flow thread, the
// monitor's start-feature thread. The chosen flows are written by the flow
// rows only, one flow thread at a time; no lock of its own.
#include "virtualdb/vir_manager.h"

#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "instance/inst_manager.h"
#include "instance/sqlite_conn.h"
#include "manage/export_import.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/flow_step.h"
#include "platform/kemo_mem.h"
#include "publish/pub_manager.h"
#include "state/cls_info.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "storage/req_context.h"
#include "storage/sql_stmt.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/vask/vask.h"
#include "transaction/check_ops.h"
#include "transaction/conflict_load.h"
#include "transaction/op_check.h"
#include "transaction/trans_handoff.h"
#include "virtualdb/vir_conversion.h"
#include "virtualdb/vir_ctrl.h"
#include "virtualdb/vir_db_check.h"
#include "virtualdb/vir_db_info.h"
#include "virtualdb/vir_db_oper.h"
#include "virtualdb/vir_db_state.h"
#include "virtualdb/vir_upgrade.h"

namespace {

// A null init or fini is skipped by the code that walks the table, so a row may have just one of
// them.
struct VirInitRow {
  const char *name;
  int32_t (*init)(void);
  int32_t (*fini)(void);
};
// Rows start top down and end bottom up. The registry comes first because the state machine reads
// and stores each database's status there.
constexpr VirInitRow g_virManagerInitFiniFlowTbl[] = {
    {"init virdb info module.", initVirDbInfoModule, exitVirDbInfoModule},
    {"init virdb ctrl module.", initVirDbCtrlModule, exitVirDbCtrlModule},
    {"init virdb check module.", initVirDbCheckModule, exitVirDbCheckModule},
    {"init virdb oper handle module.", initVirDbOperHandleModule, exitVirDbOperHandleModule},
};
constexpr int32_t kInitRows = static_cast<int32_t>(std::size(g_virManagerInitFiniFlowTbl));

// The given row itself is left out: a failure in row 2 ends rows 1 and 0, and the failed init has
// to clean up after itself. Passing kInitRows ends the whole table.
void finiRowsBefore(int32_t row) {
  for (int32_t i = row - 1; i >= 0; i--) {
    if (g_virManagerInitFiniFlowTbl[i].fini != nullptr) (void)g_virManagerInitFiniFlowTbl[i].fini();
  }
}

// There is nothing to undo for the loaded hash table. With this function in the row, stopRows logs
// a result instead of the warning for a row without a stop function.
int32_t stopLoadVirDbHash(void) { return 0; }

// Order matters: the metadata is loaded before the schema check and the hash load, and the normal
// status is set only after the rows before it have succeeded. Stopping runs backwards, so the
// status returns to its initial value before the metadata is unloaded.
constexpr FlowStep s_kemoRecoverFlow[] = {
    {startLoadVirMeta, stopLoadVirMeta, "load virMetaDb"},
    {startCheckVirDbSchemaUpgrade, nullptr, "check vir db schema upgrade"},
    {startLoadVirDbHash, stopLoadVirDbHash, "load  virDb hash table"},
    {setVirManagerStatusNormal, setVirManagerStatusInit, "set virModule recover"},
};
// The same flow without the schema upgrade check. The rows are picked by index, so inserting or
// moving a row in s_kemoRecoverFlow means adjusting these numbers.
constexpr FlowStep s_kemoSeparateRecoverFlow[] = {
    s_kemoRecoverFlow[0],
    s_kemoRecoverFlow[2],
    s_kemoRecoverFlow[3],
};
// The metadata check must run before the pool is filled, because it may delete all real databases;
// unfinished virtual databases are resumed once the pool is there. No row has a stop function, so
// undoing this flow only logs.
constexpr FlowStep s_kemoNormalModeFlow[] = {
    {startVirMetaDbCheck, nullptr, "check virMetaDb is exist"},
    {startCheckNeedCreateRealDb, nullptr, "check need to create realDb"},
    {startRecoverVirDb, nullptr, "recover virDb Create"},
};

// The flow a start row chose, for its stop row.
struct VirFlowCtrl {
  // Points into one of the constant tables above and is never freed; null means that no flow was
  // chosen.
  const FlowStep *flow;
  int32_t count;
};
VirFlowCtrl g_virManagerCtrl = {nullptr, 0};
VirFlowCtrl g_virManagerRecoverCtrl = {nullptr, 0};

// ---- the runner's lines ---------------------------------------------------------------------

// The texts of one kind of flow; the report's context.
struct VirFlowTexts {
  // These are printf formats whose arguments are fixed by the report functions and stopRows: step
  // and name, then the milliseconds as %llu or the stop function's result as %d. A changed text
  // must keep the number, order and types.
  const char *skip;
  const char *succeeded;
  const char *failed;
  const char *stopped;
  const char *stopSkip;
  const char *allFailed;
  const char *allPassed;
};
constexpr VirFlowTexts kRecoverTexts = {
    "KEMO_VIR:ctrl flow recover step:%d %s is NULL,skip it.",
    "KEMO_VIR:kemo virManager recover flow step %d(%s) is success, cost time(%llu ms), pass it.",
    "KEMO_VIR:kemo virManager recover flow step %d(%s) failed, cost time(%llu ms).",
    "KEMO_VIR:ctrl flow recover step:%d %s,ret:%d.",
    "KEMO_VIR:ctrl flow recover step:%d %s is NULL,skip it.",
    "KEMO_VIR:kemo virManager recover failed",
    "KEMO_VIR:kemo virManager recover flow exec success.",
};
constexpr VirFlowTexts kWorkTexts = {
    "KEMO_VIR:ctrl flow start work step:%d %s is NULL,skip it.",
    "KEMO_VIR:kemo virManager start work flow step %d(%s) is success, cost time(%llu ms), pass it.",
    "KEMO_VIR:kemo virManager start work flow step %d(%s) failed, cost time(%llu ms).",
    "KEMO_VIR:ctrl flow stop work step:%d %s,ret:%d.",
    "KEMO_VIR:ctrl flow stop work step:%d %s is NULL,skip it.",
    "KEMO_VIR:kemo virManager all start work failed",
    "KEMO_VIR:kemo virManager all start work flow exec success.",
};

void reportSkipped(const void *context, int32_t index, const char *name) {
  KEMO_LOG(LOG_LEVEL_WARN, static_cast<const VirFlowTexts *>(context)->skip, index, name);
}
void reportSucceeded(const void *context, int32_t index, const char *name, uint64_t costMs) {
  // The cast matches %llu on platforms where uint64_t is unsigned long.
  KEMO_LOG(LOG_LEVEL_INFO, static_cast<const VirFlowTexts *>(context)->succeeded, index, name,
           static_cast<unsigned long long>(costMs));
}
void reportFailed(const void *context, int32_t index, const char *name, int32_t, uint64_t costMs) {
  KEMO_LOG(LOG_LEVEL_ERR, static_cast<const VirFlowTexts *>(context)->failed, index, name,
           static_cast<unsigned long long>(costMs));
}
// Runs the stop functions of rows end-1 down to 0 with the flow's lines.
void stopRows(const FlowStep *flow, int32_t end, const VirFlowTexts *texts) {
  // A failing stop function is only logged and the loop goes on, so one bad row does not keep the
  // earlier rows from being undone.
  for (int32_t i = end - 1; i >= 0; i--) {
    if (flow[i].stop == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, texts->stopSkip, i, flow[i].name);
      continue;
    }
    int32_t ret = flow[i].stop();
    KEMO_LOG(LOG_LEVEL_WARN, texts->stopped, i, flow[i].name, ret);
  }
}

// Runs every row of flow; a failing row undoes the rows before it, last
// first. 0 or -1.
int32_t runVirFlow(const FlowStep *flow, int32_t count, const VirFlowTexts *texts) {
  // The texts travel as the report's context pointer, and the report functions above cast it back
  // to VirFlowTexts.
  const FlowStepReport report = {reportSkipped, reportSucceeded, reportFailed, nullptr, texts};
  int32_t reached = runFlowStepStarts(flow, count, &report, nullptr);
  // Reaching count means every row passed. A value of 2 in a flow of 4 means rows 1 and 0 are
  // stopped, while row 2 and those after it are left alone.
  if (reached != count) {
    stopRows(flow, reached, texts);
    KEMO_LOG(LOG_LEVEL_ERR, "%s", texts->allFailed);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "%s", texts->allPassed);
  return 0;
}

int32_t runRecover(const FlowStep *flow, int32_t count) {
  // Stored before the flow runs, so the stop row finds the chosen flow even after a failed start.
  g_virManagerRecoverCtrl = {flow, count};
  return runVirFlow(flow, count, &kRecoverTexts);
}

// True on the master; elsewhere logs "...%s" with the row's words.
bool isLocalMaster(const char *what) {
  // Starts as invalid because the lookup's return value is ignored: a master id that was not
  // filled in has to count as "not the master".
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsMasterId(&masterId);
  uint16_t nodeId = getLocalNodeId();
  // The validity test keeps an unknown master from matching a local id that is itself invalid.
  if (masterId != KEMO_CLS_INVALID_NODE && nodeId == masterId) return true;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv know this is not master(nodeId:%u,masterId:%u) %s",
           static_cast<unsigned>(nodeId), static_cast<unsigned>(masterId), what);
  return false;
}

// ---- the internal requests --------------------------------------------------------------------

constexpr uint32_t kCreateDbTimeout = 60;
// Both internal requests, create and delete, leave through this pointer, so a test can replace the
// transport in one place.
VirDbSendFn s_send = sendServArchiveObjToServerWithTimeout;

// The result an acknowledgement carries: 1 when the request was not
// answered, -1 when the answer is missing or unreadable.
int32_t resultOfAck(int32_t sendResult, ArchiveObj *ack, const char *timeoutLine, const char *nullLine,
                    const char *parseLine) {
  int32_t result = -1;
  // A send error outranks the acknowledgement, even when one was passed along. The 1 it yields
  // still counts as a failure for the callers, which accept 0, or 0 and 2 for a create.
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", timeoutLine);
    result = 1;
  } else if (ack == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", nullLine);
  } else if (IArchiveAck(ack, &result) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", parseLine);
    // Set again in case the parser had already written something into result before it failed.
    result = -1;
  }
  return result;
}

void wakeWaiter(void *context, int32_t result) {
  auto *sync = static_cast<SyncContext *>(context);
  if (sync == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:Ctx is NULL.");
    return;
  }
  // Must be stored before the notification, because the waiting thread reads it as soon as it
  // wakes. After the notification that thread may free the waiter, so nothing here touches it
  // again.
  sync->result = result;
  if (notifySyncContext(sync) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo client notice sync context fail, may context is NULL.");
  }
}

// Runs on the thread that delivers the acknowledgement, owns ack and frees it. Only the number
// taken out of ack passes to the waiting flow thread.
int32_t procVirDbManagerDeleteDbAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  int32_t result = resultOfAck(sendResult, ack, "KEMO server delete db fail(ret:1).", "archiveObj is NULL",
                               "KEMO Server reply OK, but parse handle result from archive fail.");
  if (ack != nullptr) freeArchiveObj(ack);
  wakeWaiter(context, result);
  return 0;
}

// Sends archive to the local server and waits for its acknowledgement; the
// archive is freed. The result, or -1 when nothing could be sent (*sendFailed
// tells a failed send from a waiter that could not be made).
int32_t sendAndWait(ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback, uint32_t timeout,
                    const char *syncLine, bool *sendFailed) {
  *sendFailed = false;
  // The waiter has to exist before the send, since the acknowledgement may arrive on another
  // thread before the send call returns.
  SyncContext *sync = allocSyncContext();
  if (sync == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", syncLine);
    // The archive is consumed on every path, including this one, so callers must not touch it
    // after the call.
    freeArchiveObj(archive);
    return -1;
  }
  // A failed send is taken to mean that the callback will not run, which is why the waiter can be
  // freed right here.
  if (s_send(getLocalNodeId(), archive, opcode, callback, sync, timeout) != 0) {
    *sendFailed = true;
    freeArchiveObj(archive);
    freeSyncContext(sync);
    return -1;
  }
  freeArchiveObj(archive);
  // When the wait itself fails, the stored result means nothing and -1 is returned. The waiter is
  // freed only after its result has been copied out.
  int32_t result = waitSyncContext(sync) == 0 ? sync->result : -1;
  freeSyncContext(sync);
  return result;
}

// ---- the start flow's rows ------------------------------------------------------------------------

// True when name is "<table>_<digits>_<digits>" for a table of dbType: a
// virtual database's table.
bool isVirTableName(const char *name, const VaskObjDescList &descs) {
  // With table "item", the name "item_12_3" leaves "12_3": two digits, an underscore, then "3" up
  // to the end, so it matches. "item_log_4_2" fails for "item" because "log" is no number, yet
  // matches a table "item_log"; hence the loop tries every table.
  for (uint32_t i = 0; i < descs.count; i++) {
    const char *table = descs.descs[i]->name;
    size_t length = strlen(table);
    // Once the prefix has matched, name is at least length characters long, so name[length] is at
    // worst the terminator.
    if (strncmp(name, table, length) != 0 || name[length] != '_') continue;
    const char *id = name + length + 1;
    size_t idDigits = strspn(id, "0123456789");
    if (idDigits == 0 || id[idDigits] != '_') continue;
    const char *sn = id + idDigits + 1;
    size_t snDigits = strspn(sn, "0123456789");
    // Digits have to reach the end of the name; "item_12_3x" and "item_12_" are not accepted.
    if (snDigits != 0 && sn[snDigits] == '\0') return true;
  }
  return false;
}

// Whether the real database holds tables of virtual databases; -1 when its
// tables cannot be read.
int32_t realDbHoldsVirTables(const DbInstance &inst, bool *holds) {
  *holds = false;
  VaskObjDescList descs = {0, nullptr};
  if (findObjectDescsByDbType(inst.dbType, &descs) != 0) return -1;
  DbProcReqContext *context = createDbProcReqContextByDbid(inst.dbId);
  // Stays -1 until the list of tables was read to its end or a match was found, so a missing
  // connection or a failed query is never reported as "holds none".
  int32_t ret = -1;
  sqlite3_stmt *stmt = nullptr;
  if (context != nullptr && context->conn != nullptr &&
      sqlite3_prepare_v2(context->conn, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    int rc = SQLITE_ROW;
    // One match is enough, so the loop stops there and rc remains SQLITE_ROW; the check after the
    // loop therefore looks at *holds as well as SQLITE_DONE.
    while (!*holds && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
      if (name != nullptr && isVirTableName(name, descs)) *holds = true;
    }
    ret = (rc == SQLITE_DONE || *holds) ? 0 : -1;
  }
  // Finalizing a null statement does nothing, so the failed paths can come through here too. It
  // has to happen before the context with the connection is given up.
  sqlite3_finalize(stmt);
  if (context != nullptr) (void)destoryDbProcReqContext(context);
  freeObjectDescList(&descs);
  return ret;
}

// Deletes every real database (option 2); 0 or the first failure. Without
// the registry the tables of virtual databases would be lost with them: a
// real database that holds some, or whose tables cannot be read, stops it
// before anything is deleted.
int32_t deleteRealDb(void) {
  list_head insts;
  if (getAllDBInsts(&insts) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get all instance info fail.");
    return -1;
  }
  int32_t ret = 0;
  const DbInstElement *element = nullptr;
  // This first pass only looks. Deleting in the same loop could remove some databases before a
  // later one turns out to hold virtual tables.
  list_for_each_entry(element, &insts, list) {
    if (element->inst.virOption != DBCTL_VIR_OPTION_REAL_DB) continue;
    bool holds = false;
    // A database whose tables cannot be read is treated like one that holds virtual tables,
    // because a wrong deletion cannot be undone.
    if (realDbHoldsVirTables(element->inst, &holds) != 0 || holds) {
      KEMO_LOG(LOG_LEVEL_ERR,
               "KEMO_VIR: realdb(%s) may hold virtual tables without kemo_vir_metadb, start stopped.",
               element->inst.dbName);
      freeInstElementList(&insts);
      return -1;
    }
  }
  list_for_each_entry(element, &insts, list) {
    if (element->inst.virOption != DBCTL_VIR_OPTION_REAL_DB) continue;
    ret = deleteDbSync(element->inst.dbName);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: delete realdb(%s) fail.", element->inst.dbName);
      // Databases deleted so far stay deleted. The failure keeps startVirMetaDbCheck from creating
      // the metadata database, so the next start finds it missing and comes back here for the
      // rest.
      break;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: delete realdb(%s) success.", element->inst.dbName);
  }
  freeInstElementList(&insts);
  return ret;
}

// A create answered 0 or 2 (exists) succeeded.
bool createSucceeded(const char *name, int32_t ret) {
  // Accepting 2 lets the start flow run again after a partial start, when some of its databases
  // are already there.
  if (ret == 0 || ret == 2) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:create db%s OK,ret:%d", name, ret);
    return true;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:create db%s failed,ret:%d", name, ret);
  return false;
}

// Creates the real databases have .. need-1 of dbType; 0 or -1.
int32_t createRealDbsOfType(const char *dbType) {
  // The count doubles as the next number: with 2 present and 5 needed, the loop creates the names
  // ending in _2, _3 and _4. With enough present it creates nothing.
  uint32_t have = getRealDbCntByDbType(dbType);
  // One real database is enough when the start includes NVRAM and the type supports the write
  // cache; otherwise the pool is five.
  uint32_t need = (isStartFeatureIncludeNvram() && isDbObjSupportWriteCache(dbType)) ? 1 : 5;
  for (uint32_t i = have; i < need; i++) {
    char name[KEMO_VIR_FIELD_SIZE];
    int written = snprintf(name, sizeof(name), "realdb_%s_%u", dbType, i);
    // snprintf returns the length the full name would have had, so a value equal to the buffer
    // size already means the last character was cut.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(name)) {
      // Cut, the names of two types could meet in one database.
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:realdb name of type %s is longer than %zu, no realdb for it.", dbType,
               sizeof(name) - 1);
      // Reported as success so that the other types still get their real databases; only this type
      // goes without.
      return 0;
    }
    if (!createSucceeded(name, createDbMockSync(name, dbType, true))) return -1;
  }
  return 0;
}

// Ten checks with 1000 ms between them give resumed databases about nine seconds to finish.
std::atomic<uint32_t> s_recoverChecks{10};
std::atomic<uint32_t> s_recoverIntervalMs{1000};

// True when every id of ids is CREATED or gone (a resumed deletion ends so).
bool arePostedRecovered(const int32_t *ids, uint32_t count) {
  // An empty list counts as recovered, so a start with nothing to resume does not wait at all.
  bool all = true;
  // One read lock covers the whole pass, as the record pointers may only be used while it is held.
  // It is released between passes so that the event threads can store new states.
  readLockVirDbInfoList();
  for (uint32_t i = 0; i < count && all; i++) {
    const VirDbInfo *info = getVirDbInfoByDbId(ids[i]);
    if (info != nullptr && info->status != KEMO_VIR_DB_STATUS_CREATED) all = false;
  }
  unLockVirDbInfoList();
  return all;
}

}  // namespace

// ---- init and exit ----------------------------------------------------------------------------------

// Publications of real databases holding virtual ones are reverted.
constexpr PubConversion s_pubConversion = {isNeedConversionPubData, requestArchiveObjReversion};

int32_t initVirManagerModule(void) {
  for (int32_t i = 0; i < kInitRows; i++) {
    const VirInitRow &row = g_virManagerInitFiniFlowTbl[i];
    if (row.init == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: init flow step %d(%s) is NULL, pass it.", i, row.name);
      continue;
    }
    if (row.init() != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:init flow step %d(%s) exec fail.", i, row.name);
      // Ends the rows already set up; the hand-offs below are registered only after every row has
      // succeeded, so a failed init leaves none of them behind.
      finiRowsBefore(i);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:init flow step %d(%s) exec success.", i, row.name);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:init flow all success.");
  regVirDbRecordSink(saveVirDbRecordRow);
  // Fills the action slots of the state machine. While they are empty, its events are dropped as
  // if they had no rule.
  regVirDbOperActions(true);
  setServHandOff(g_servHandOffs.virDbCheck, checkMsgOperateVirDb, true);
  setServHandOff(g_transHandOffs.makeVirDbName, makeVirDbName, true);
  setPubConversion(&s_pubConversion);
  setKemoVirImportUpdate(startCheckVirDbImportUpdate);
  return 0;
}

// The entry points registered by init are taken back first, so they bring in no new work while the
// modules behind them are ended.
int32_t exitVirManagerModule(void) {
  setKemoVirImportUpdate(nullptr);
  setServHandOff(g_servHandOffs.virDbCheck, checkMsgOperateVirDb, false);
  setServHandOff(g_transHandOffs.makeVirDbName, makeVirDbName, false);
  setPubConversion(nullptr);
  regVirDbRecordSink(nullptr);
  regVirDbOperActions(false);
  // The check thread posts events: it stops before the event queues go.
  (void)exitVirDbCheckModule();
  // Going backwards would end the event queues (row 3) before the check module (row 2), hence the
  // separate call above. The exit of row 2 runs a second time here and has to cope with that.
  finiRowsBefore(kInitRows);
  g_virManagerCtrl = {nullptr, 0};
  g_virManagerRecoverCtrl = {nullptr, 0};
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:exit flow all success.");
  return 0;
}

// ---- the start rows ---------------------------------------------------------------------------------

int32_t startVirManagerRecover(void) {
  return runRecover(s_kemoRecoverFlow, static_cast<int32_t>(std::size(s_kemoRecoverFlow)));
}

int32_t startVirManagerSeparateRecover(void) {
  return runRecover(s_kemoSeparateRecoverFlow, static_cast<int32_t>(std::size(s_kemoSeparateRecoverFlow)));
}

int32_t stopVirManagerRecover(void) {
  // The choice is kept afterwards and only exitVirManagerModule clears it, so a second stop runs
  // the stop functions again. With no flow chosen, just the closing line is logged.
  const VirFlowCtrl ctrl = g_virManagerRecoverCtrl;
  if (ctrl.flow != nullptr) stopRows(ctrl.flow, ctrl.count, &kRecoverTexts);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:kemo virManager stop recover flow exec success.");
  return 0;
}

int32_t startVirManagerModule(void) {
  // Cleared before the early returns, so a start that runs no flow leaves nothing behind for the
  // stop row from an earlier one.
  g_virManagerCtrl = {nullptr, 0};
  uint32_t upgrading = 0;
  // If the upgrade state cannot be read, the start goes on as if no upgrade were running; only a
  // known, unfinished upgrade holds it back.
  if (getClusterOnlineUpgradeState(&upgrading) == 0 && upgrading != 0) {
    bool finished = false;
    int32_t ret = isSysUpgradeFinish(&finished);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_STATE_START:get sys finish fail:%d.", ret);
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get vir manager ractics failed.");
      return ret;
    }
    if (!finished) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:kemo virManager no need start work.");
      // Postponing is reported as success, so a caller cannot tell it from a completed flow by the
      // result alone.
      return 0;
    }
  }
  // Until the monitor gives the schema version every create is refused
  // (schema newer than the service's): the start-feature operation or the
  // next start runs the flow.
  if (checkServiceSchemaVersion() == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:kemo virManager waits for the service schema version, no start work.");
    return 0;
  }
  g_virManagerCtrl = {s_kemoNormalModeFlow, static_cast<int32_t>(std::size(s_kemoNormalModeFlow))};
  // The flow can run again on a later start: each row first looks at what exists, whether the
  // metadata database, the number of real databases or the records still unfinished.
  return runVirFlow(g_virManagerCtrl.flow, g_virManagerCtrl.count, &kWorkTexts);
}

int32_t stopVirManagerModule(void) {
  const VirFlowCtrl ctrl = g_virManagerCtrl;
  if (ctrl.flow == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:kemo virManager no need stop work.");
    return 0;
  }
  stopRows(ctrl.flow, ctrl.count, &kWorkTexts);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:kemo virManager all stop work flow exec success.");
  return 0;
}

// Takes the same path as the start row, so 0 here may also mean that the flow was put off because
// of an upgrade or an unknown schema version.
int32_t startVirDbFeature(void) {
  int32_t ret = startVirManagerModule();
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:start virDb feature fail.");
  return ret;
}

// ---- recover rows -----------------------------------------------------------------------------------

int32_t startLoadVirDbHash(void) {
  // Nodes other than the master report success without loading anything, so their recover flow
  // still goes on to set the normal status.
  if (!isLocalMaster("no need recover virdb.")) return 0;
  list_head groups;
  int32_t ret = getAllRealDbOfExistVirDb(&groups);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get realdb list failed,ret%d.", ret);
    return ret;
  }
  const RealDbNode *real = nullptr;
  // The list is nested: each real database carries its own list of virtual ones, and one call
  // frees both levels.
  list_for_each_entry(real, &groups, link) {
    const VirDbNode *vir = nullptr;
    list_for_each_entry(vir, &real->virDbList, link) {
      // A database in another state is only logged and is no error. Those still in CREATING or
      // DELETING are picked up by startRecoverVirDb in the start flow.
      if (static_cast<uint32_t>(vir->status) != KEMO_VIR_DB_STATUS_CREATED) {
        KEMO_LOG(LOG_LEVEL_WARN,
                 "KEMO_VIR:load hashtable virdbid:%d %s sn:%d,realdbid:%d realdbneam:%s  status: %d is not "
                 "created.",
                 vir->virDbId, vir->virDbName, vir->sn, real->realDbId, real->realDbName, vir->status);
        continue;
      }
      ret = loadDiskVirDBInfo(real->dbType, real->realDbId, vir->virDbId, static_cast<uint64_t>(vir->sn));
      if (ret != 0) {
        KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:load hashtable virdbid:%d %s sn:%d,realdbid:%d %s failed.",
                 vir->virDbId, vir->virDbName, vir->sn, real->realDbId, real->realDbName);
        // Freed only after the log line, which still reads names and ids from the nodes.
        freeRealDbList(&groups);
        return ret;
      }
    }
  }
  freeRealDbList(&groups);
  return 0;
}

// ---- start-flow rows ------------------------------------------------------------------------------

int32_t startVirMetaDbCheck(void) {
  if (!isLocalMaster("no need start virManager.")) return 0;
  // Only 1 means that the database exists. Any other answer leads to the deletion below, which is
  // why deleteRealDb checks for virtual tables first.
  if (checkDbIsExist(KEMO_VIR_METADB_NAME) == 1) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:virMetaDb is exist .");
    return 0;
  }
  // Without the registry the real databases' tables belong to nobody.
  if (deleteRealDb() != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:delete realdb failed.");
    return -1;
  }
  // Created as an ordinary database, with false for isRealDb, so it neither joins the pool nor
  // gets deleted by deleteRealDb.
  return createSucceeded(KEMO_VIR_METADB_NAME,
                         createDbMockSync(KEMO_VIR_METADB_NAME, "kemo_vir_metadata", false))
             ? 0
             : -1;
}

int32_t startCheckNeedCreateRealDb(void) {
  if (!isLocalMaster("no need create realdb.")) return 0;
  VaskDbTypeList types = {0, nullptr};
  if (findAllDbTypeOfRealDb(&types) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:find support virRealDb failed");
    return -1;
  }
  int32_t ret = 0;
  // The first type that fails ends the loop. The names belong to the list, so it is freed after
  // the loop.
  for (uint32_t i = 0; i < types.count && ret == 0; i++) ret = createRealDbsOfType(types.names[i]);
  freeDbTypeList(&types);
  return ret;
}

int32_t startRecoverVirDb(void) {
  if (!isLocalMaster("no need recover virdb.")) return 0;
  list_head pending;
  INIT_LIST_HEAD(&pending);
  if (findAllNeedRecoverVirDb(&pending) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: fine all need recover virDb failed.");
    return -1;
  }
  uint32_t listed = 0;
  const VirDbNode *node = nullptr;
  // Counted in advance to size the id array; fewer may be stored, as the loop below skips some
  // states. The extra element keeps the allocation above zero bytes when the list is empty.
  list_for_each_entry(node, &pending, link) listed++;
  auto *posted = static_cast<int32_t *>(allocKemoMem(static_cast<int32_t>(sizeof(int32_t) * (listed + 1))));
  if (posted == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:Fail to alloc memory");
    freeVirDbListOfRealDbList(&pending);
    return -1;
  }
  // Only what a stored step left unfinished is resumed and waited for: a
  // client's create still in INIT, or a record being finished, has its own
  // context on its way.
  int32_t ret = 0;
  uint32_t count = 0;
  list_for_each_entry(node, &pending, link) {
    uint32_t status = static_cast<uint32_t>(node->status);
    if (status != KEMO_VIR_DB_STATUS_CREATING && status != KEMO_VIR_DB_STATUS_DELETING) continue;
    // There is no client behind a resumed database, so the context carries no message. RESUME
    // leads to CreateTables in state CREATING and to DeleteTables in state DELETING.
    VirDbOperContext *context = createVirDbOperContext(nullptr, 0, node->virDbId, KEMO_VIR_EVENT_RESUME);
    if (context == nullptr || addVirDbOperEvent(node->virDbId, KEMO_VIR_EVENT_RESUME, context) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: post recover event of virdb(%d) failed.", node->virDbId);
      // A refused post leaves the context with the caller. Events posted earlier in this loop keep
      // running, but the row fails at once and does not wait for them.
      if (context != nullptr) freeVirDbOperContext(context);
      ret = -1;
      break;
    }
    posted[count++] = node->virDbId;
  }
  // The ids were copied into posted, so the nodes are no longer needed during the wait.
  freeVirDbListOfRealDbList(&pending);
  if (ret == 0) {
    // Turned to failure first, so that running out of checks without success ends in -1.
    ret = -1;
    uint32_t checks = s_recoverChecks.load();
    for (uint32_t i = 0; i < checks; i++) {
      if (arePostedRecovered(posted, count)) {
        KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: KEMO server wait all virdb recover success");
        ret = 0;
        break;
      }
      // No pause follows the last check: 10 checks mean 9 pauses.
      if (i + 1 < checks) DRUK_msleep(s_recoverIntervalMs.load());
    }
    if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: KEMO server wait all virdb recover fail");
  }
  freeKemoMemSub(posted);
  return ret;
}

// ---- internal requests -------------------------------------------------------------------------------

int32_t procVirDbManagerCreateDbAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  int32_t result =
      resultOfAck(sendResult, ack, "kemo client receive a timeout msg, server exec operation timeout.",
                  "archiveObj is null.", "KEMO client parse handle result from archive fail.");
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:KEMO server rcv create vir db ack, result:%d.", result);
  if (ack != nullptr) freeArchiveObj(ack);
  wakeWaiter(context, result);
  return 0;
}

// Blocks until the acknowledgement or the timeout. It must not run on the thread that delivers
// acknowledgements, which would then be waiting for itself.
int32_t createDbMockSync(const char *name, const char *dbType, bool isRealDb) {
  if (name == nullptr || dbType == nullptr) return -1;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:create DB name(%s) dbType(%s) dbStoreType(%d) T(%u) RealDb(%d).", name,
           dbType, 0, kCreateDbTimeout, isRealDb ? 1 : 0);
  ArchiveObj *archive =
      createDbDesArch(name, dbType, 0, nullptr, 0, nullptr, isRealDb ? DBCTL_VIR_OPTION_REAL_DB : 0);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:create kemo db des fail.");
    return -1;
  }
  bool sendFailed = false;
  // From here on the archive belongs to sendAndWait. The flag is needed because -1 alone may also
  // mean a missing waiter or an unreadable answer, and only a failed send gets the extra log line.
  int32_t ret = sendAndWait(archive, DBCTL_OP_CREATE_DB, procVirDbManagerCreateDbAck, kCreateDbTimeout,
                            "kemo client create sync context fail when open kemo sync.", &sendFailed);
  if (sendFailed) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:kemo send create db operation to master fail.");
  return ret;
}

int32_t deleteDbSync(const char *name) {
  if (name == nullptr) return -1;
  ArchiveObj *archive = deleteDbDesArch(name);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:create kemo db des of delete degrade db fail, dbName(%s).", name);
    return -1;
  }
  bool sendFailed = false;
  // Returns what the server answered, 1 without an answer, or -1. Unlike a create, only 0 counts
  // as success for deleteRealDb.
  int32_t ret =
      sendAndWait(archive, DBCTL_OP_DELETE_DB, procVirDbManagerDeleteDbAck, KEMO_SEND_TIMEOUT,
                  "KEMO_VIR:kemo client create sync context fail when delete kemo sync.", &sendFailed);
  if (sendFailed) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: KEMO send delete db to master fail, dbName(%s).", name);
  return ret;
}

// ---- import fix-up ----------------------------------------------------------------------------------

namespace {

// Sets realDbId to the local id of the real database in the rows that name
// it; 0 or -1.
int32_t updateImportedRealDbId(sqlite3 *conn, const DbInstance &inst) {
  // Rows are matched by name because the imported ids come from another registry. A name that no
  // row uses updates nothing and still ends in SQLITE_DONE, thus in success.
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(conn, "UPDATE vir_db_record SET realDbId = ?1 WHERE realDbName = ?2", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite prepare sql fail:%s", sqlite3_errmsg(conn));
    return -1;
  }
  int32_t ret = 0;
  // The value logged when a bind fails, since the step that would set rc is then never reached.
  int rc = SQLITE_ERROR;
  if (sqlite3_bind_int(stmt, 1, inst.dbId) != SQLITE_OK ||
      sqlite3_bind_text(stmt, 2, inst.dbName, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      (rc = sqlite3_step(stmt)) != SQLITE_DONE) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite step sql fail(return code=%d, error msg is:%s).", rc,
             sqlite3_errmsg(conn));
    ret = -1;
  }
  sqlite3_finalize(stmt);
  return ret;
}

// Name and type must both match: a local database of the same name but another type does not hold
// the tables the row refers to.
bool isLocalRealDb(list_head *insts, const char *name, const char *dbType) {
  const DbInstElement *element = nullptr;
  list_for_each_entry(element, insts, list) {
    if (strcmp(element->inst.dbName, name) == 0 && strcmp(element->inst.dbType, dbType) == 0) return true;
  }
  return false;
}

// Drops the rows whose real database is not a local real database of the
// same type: their tables are not here. 0 or -1.
int32_t dropForeignRows(sqlite3 *conn, list_head *insts) {
  // Both start as null so that the error path can finalize them whichever prepare failed; if the
  // first one fails, the second is not tried.
  sqlite3_stmt *rows = nullptr;
  sqlite3_stmt *drop = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT dbid, realDbName, dbType FROM vir_db_record", -1, &rows, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(conn, "DELETE FROM vir_db_record WHERE dbid = ?1", -1, &drop, nullptr) !=
          SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "sqlite prepare sql fail:%s", sqlite3_errmsg(conn));
    sqlite3_finalize(rows);
    sqlite3_finalize(drop);
    return -1;
  }
  int32_t ret = 0;
  int rc = SQLITE_ROW;
  // The row being deleted is the one the query stands on, already read, so the deletion on the
  // same connection does not disturb the rows still to come.
  while (ret == 0 && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    // These texts are owned by the query and last only until its next step, so they are compared
    // and logged within the same round.
    const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(rows, 0));
    const auto *realDbName = reinterpret_cast<const char *>(sqlite3_column_text(rows, 1));
    const auto *dbType = reinterpret_cast<const char *>(sqlite3_column_text(rows, 2));
    // A row without a real database name or type cannot be matched to anything local and is
    // dropped as well.
    if (realDbName != nullptr && dbType != nullptr && isLocalRealDb(insts, realDbName, dbType)) continue;
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: imported virdb %s has no local realdb %s of type %s, dropped.",
             id != nullptr ? id : "", realDbName != nullptr ? realDbName : "",
             dbType != nullptr ? dbType : "");
    // The id is bound as the stored value, so this works without assuming its column type. The
    // statement is reset after each row so it can be bound again.
    if (sqlite3_bind_value(drop, 1, sqlite3_column_value(rows, 0)) != SQLITE_OK ||
        sqlite3_step(drop) != SQLITE_DONE) {
      KEMO_LOG(LOG_LEVEL_ERR, "sqlite step sql fail(return code=%d, error msg is:%s).", sqlite3_errcode(conn),
               sqlite3_errmsg(conn));
      ret = -1;
    }
    (void)sqlite3_reset(drop);
  }
  // The query ends with SQLITE_DONE only when all rows were seen; another code means some were not
  // checked, so the import fails.
  if (ret == 0 && rc != SQLITE_DONE) ret = -1;
  sqlite3_finalize(rows);
  sqlite3_finalize(drop);
  return ret;
}

}  // namespace

int32_t startCheckVirDbImportUpdate(const char *directory) {
  if (directory == nullptr || directory[0] == '\0') return -1;
  char path[PATH_MAX];
  int written = snprintf(path, sizeof(path), "%s/%s", directory, KEMO_VIR_METADB_NAME);
  // A path that was cut off could name a different file, so it is refused.
  if (written < 0 || static_cast<size_t>(written) >= sizeof(path)) return -1;
  list_head insts;
  int32_t ret = getRealDBInsts(&insts);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get realdb inst failed,ret%d.", ret);
    return ret;
  }
  const DbInstElement *element = nullptr;
  // With no local real database the loop does nothing and ret stays 0; the step after it then
  // drops every imported row.
  list_for_each_entry(element, &insts, list) {
    const DbInstance &inst = element->inst;
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:start update metaDb, realdb(name:%s dbid:%u).", inst.dbName,
             static_cast<unsigned>(inst.dbId));
    // The file must be there: opening would make an empty one.
    sqlite3 *conn = access(path, F_OK) == 0 ? createSqliteConn(path) : nullptr;
    if (conn == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO server open des db(%s) failed(err:%s).", path, "cannot open");
      ret = -1;
    } else {
      ret = updateImportedRealDbId(conn, inst);
      (void)destorySqliteConn(conn);
    }
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: update metaDb fail, realdb(name:%s dbid:%u).", inst.dbName,
               static_cast<unsigned>(inst.dbId));
      // Stops at the first failure. Each UPDATE takes effect on its own, so ids already rewritten
      // for earlier databases stay in the file.
      break;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:start update metaDb success, realdb(name:%s dbid:%u).", inst.dbName,
             static_cast<unsigned>(inst.dbId));
  }
  if (ret == 0) {
    sqlite3 *conn = access(path, F_OK) == 0 ? createSqliteConn(path) : nullptr;
    // Reached only when every id was rewritten. A missing or unopenable file gives -1 here too,
    // which covers the case where the loop had no database to go through.
    ret = conn != nullptr ? dropForeignRows(conn, &insts) : -1;
    if (conn != nullptr) (void)destorySqliteConn(conn);
  }
  freeInstElementList(&insts);
  return ret == 0 ? 0 : -1;
}

#ifdef KEMO_TEST_HOOKS
// Null puts the real transport back, so a test can undo its own replacement.
void virManagerTestSetSend(VirDbSendFn send) {
  s_send = send != nullptr ? send : sendServArchiveObjToServerWithTimeout;
}
// Lets a test shorten the wait. With 0 checks startRecoverVirDb fails even when nothing is
// pending, because success is only found inside its loop.
void virManagerTestSetRecoverWait(uint32_t checks, uint32_t intervalMs) {
  s_recoverChecks.store(checks);
  s_recoverIntervalMs.store(intervalMs);
}
#endif
