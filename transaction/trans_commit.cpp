// Proposal, commit and rollback of a checked request. The proposal runs on
// the check processor; the commit on the DB processor that completed the
// write; rollbacks on the check processor (or the proposal's callback).
// Commit and rollback take exactly the operations of their server SN out
// of the ops queue, wherever they stand, under the queue's own lock; the
// index is locked inside the after-commit and rollback functions. The
// write-failure count is an atomic byte used in the log lines only.
#include <atomic>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/rpm/rpm.h"
#include "transaction/check_ops.h"
#include "transaction/conflict_index.h"
#include "transaction/op_check.h"
#include "transaction/paxos_module.h"
#include "transaction/req_ctrl.h"
#include "transaction/trans_handoff.h"

namespace {

std::atomic<uint8_t> s_writeFailCount{0};

#ifdef KEMO_TEST_HOOKS
std::atomic<int32_t (*)(int32_t, void *, uint32_t, void *)> s_testPropose{nullptr};
#endif

int32_t proposeRefused(int32_t instance, void *message, uint32_t length, void *context) {
  return submitProposalToPaxos(instance, message, length, context);
}

int32_t propose(int32_t instance, void *message, uint32_t length, void *context) {
#ifdef KEMO_TEST_HOOKS
  int32_t (*seam)(int32_t, void *, uint32_t, void *) = s_testPropose.load();
  if (seam != nullptr) return seam(instance, message, length, context);
#endif
  return proposeRefused(instance, message, length, context);
}

void noSeparateStart(uint8_t) {}

// Operations of serverSn taken out of database dbId's queue, oldest first;
// false without a queue.
bool takeOpsOfSn(int32_t dbId, uint64_t serverSn, std::vector<OpsInfo *> *ops, uint64_t *frontSn) {
  std::shared_ptr<OpsQueue> queue = getCheckOpsQueue(dbId);
  if (queue == nullptr) return false;
  OpsInfo *front = readFirstOpFromOpsQueue(queue.get());
  *frontSn = front != nullptr ? front->serverSn : serverSn;
  ops->resize(KEMO_OPS_QUEUE_SIZE);
  ops->resize(fetchOpsOfSnFromOpsQueue(queue.get(), serverSn, ops->data(), KEMO_OPS_QUEUE_SIZE));
  return true;
}

void kemoServUpdateHashTable(OpsInfo *op) {
  std::shared_ptr<DbHashTable> index = getCheckHashTable(op->dbId);
  if (index == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Cannot get hash table for dbId: %d", op->dbId);
    return;
  }
  DbHashTable *table = index.get();
  switch (op->opCode) {
    case KEMO_OP_CREATE_DB:
      (void)createDbOpsAfterDisked(table, static_cast<DbOpInfo *>(op->data));
      break;
    case KEMO_OP_DELETE_DB:
      (void)deleteDbOpsAfterDisked(table, static_cast<DbOpInfo *>(op->data));
      break;
    case KEMO_OP_CREATE_ROW:
      (void)createOpsAfterDisked(table, static_cast<SetItem *>(op->data));
      break;
    case KEMO_OP_UPDATE_ROW:
      (void)updateOpsAfterDisked(table, static_cast<SetItem *>(op->data));
      break;
    case KEMO_OP_DELETE_ROW:
      (void)deleteOpsAfterDisked(table, static_cast<SetItem *>(op->data));
      break;
    case KEMO_OP_CREATE_TABLE:
      (void)createTableOpsAfterDisked(table, static_cast<SetItem *>(op->data));
      break;
    case KEMO_OP_DELETE_TABLE:
      (void)deleteTableOpsAfterDisked(table, op);
      break;
    case KEMO_OP_SCHEMA_TABLE:
      (void)createSchemaTableOpsAfterDisked(table, op);
      break;
    case KEMO_OP_SCHEMA_FIELD:
      (void)createSchemaFieldOpsAfterDisked(table, op);
      break;
    default:
      break;  // a view's flush changes nothing here
  }
}

// A write that did not reach the database file: the next start runs the
// full flows and the monitor configures the node again.
void sqliteWriteFailed(void) {
  uint8_t count = static_cast<uint8_t>(s_writeFailCount.fetch_add(1) + 1);
  setKemoServFullRunMode(KEMO_FULL_RUN_MODE);
  callServHandOff(g_transHandOffs.separateStartWork, noSeparateStart, uint8_t{0});
  kemoServMonRestEpoch();
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO :Sqlite Write Data Fail..... ,FailCount = %u , Set KEMO_ABNORMAL_STATE  ",
           static_cast<unsigned>(count));
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO :Sqlite Write Data Fail..... ,FailCount = %u , Set KEMO_READY_STATE  ",
           static_cast<unsigned>(count));
  (void)setKemoServState(KEMO_READY_STATE);
}

}  // namespace

void submitTransToPaxos(TransRecord *record, int32_t paxosInstance) {
  auto *context = static_cast<ProposalContext *>(allocKemoMem(static_cast<int32_t>(sizeof(ProposalContext))));
  if (context == nullptr) {
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    dropClientMsg(record);
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for context failed.");
    return;  // the caller frees the record with its archive
  }
  context->serverSn = record->serverSn;
  context->reqArchive = record->reqArchive;
  record->reqArchive = nullptr;
  record->clientSerialId = nullptr;
  context->dbId = record->dbId;
  context->queuedNs = record->queuedNs;
  context->checkStartNs = record->checkStartNs;
  addCurTotalReqNum(record->dbId, record->serverSn);
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_PERF:KEMO submit proposal with SN(%lu) to PAXOS.",
           static_cast<unsigned long>(record->serverSn));
  record->submittedNs = checkClockNs();
  context->submittedNs = record->submittedNs;
  KEMO_LOG(LOG_LEVEL_DBG, "kemo_cost:checkbegin:%luns deser:%luns checkop:%lu result:%luns endtime:%luns",
           static_cast<unsigned long>(record->checkStartNs - record->queuedNs),
           static_cast<unsigned long>(record->opsCheckStartNs - record->checkStartNs),
           static_cast<unsigned long>(record->opsCheckEndNs - record->opsCheckStartNs),
           static_cast<unsigned long>(record->resultRecordNs - record->opsCheckEndNs),
           static_cast<unsigned long>(record->submittedNs - record->resultRecordNs));
  if (propose(paxosInstance, record->clientMsg, record->msgLen, context) != 0) {
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    reduceCurTotalReqNum(record->dbId, record->serverSn);
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    dropClientMsg(record);
    if (context->reqArchive != nullptr) freeArchiveObj(context->reqArchive);
    freeKemoMemSub(context);
    KEMO_LOG(LOG_LEVEL_ERR, "Failed to submit proposal with SN(%lu) to PAXOS.",
             static_cast<unsigned long>(record->serverSn));
    return;
  }
  record->clientMsg = nullptr;  // the Paxos layer's until its callback
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO submit proposal with SN(%lu) to PAXOS.",
           static_cast<unsigned long>(record->serverSn));
}

int32_t kemoServUpdateReqCheck(int32_t result, int32_t dbId, uint64_t serverSn) {
  if (result == 0) (void)updateResultInfo(dbId, serverSn);
  std::vector<OpsInfo *> ops;
  uint64_t frontSn = serverSn;
  if (!takeOpsOfSn(dbId, serverSn, &ops, &frontSn)) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get check ops queue is NULL.dbid:%d", dbId);
    reduceCurTotalReqNum(dbId, serverSn);  // counted once, released once
    return -1;
  }
  if (frontSn != serverSn) {
    KEMO_LOG(LOG_LEVEL_DBG, "Invalid update SN number is (%lu).", static_cast<unsigned long>(frontSn));
  }
  for (OpsInfo *op : ops) {
    KEMO_LOG(LOG_LEVEL_DBG, "Update SN number is (%lu).", static_cast<unsigned long>(op->serverSn));
    if (result == 0) {
      kemoServUpdateHashTable(op);
      s_writeFailCount.store(0);
    } else {
      sqliteWriteFailed();
    }
    freeOpsInfo(op);
  }
  (void)delDbSetReqToList(dbId, serverSn);
  reduceCurTotalReqNum(dbId, serverSn);
  return 0;
}

void rollbackOpsInHashTable(int32_t dbId, uint64_t serverSn, bool fromFront) {
  (void)fromFront;  // every caller asks for the back; the SN's operations are taken wherever they stand
  std::vector<OpsInfo *> ops;
  uint64_t frontSn = serverSn;
  if (!takeOpsOfSn(dbId, serverSn, &ops, &frontSn)) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get check ops queue is NULL.");
    return;
  }
  if (ops.empty()) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "Invalid rollback SN number is (%lu).", static_cast<unsigned long>(serverSn));
    return;
  }
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {  // newest first
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE, "Rollback SN number is (%lu).",
                     static_cast<unsigned long>(serverSn));
    (void)rollBackCurrentOp(*it);
    freeOpsInfo(*it);
  }
}

#ifdef KEMO_TEST_HOOKS
void checkTestSetProposeSeam(int32_t (*seam)(int32_t, void *, uint32_t, void *)) {
  s_testPropose.store(seam);
}

uint64_t checkTestProposalSn(void *context) { return static_cast<ProposalContext *>(context)->serverSn; }

int32_t checkTestProposalDb(void *context) { return static_cast<ProposalContext *>(context)->dbId; }

void checkTestFreeProposal(void *context) {
  auto *proposal = static_cast<ProposalContext *>(context);
  if (proposal->reqArchive != nullptr) freeArchiveObj(proposal->reqArchive);
  freeKemoMemSub(proposal);
}
#endif
