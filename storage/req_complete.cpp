// Request completion: the package run with its timing, the two completion
// stages and the reaction to failed disk-copy writes. Runs on DB processor
// threads; shared state is the atomic consecutive-failure count and the test
// seams. A request that its package marked for the disk stage (diskStage)
// belongs to its completion: it is requeued for the disk copy or freed here,
// exactly once; every message is cleared once a reply has consumed it.
#include "storage/req_complete.h"

#include <atomic>

#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/db_processor.h"
#include "storage/req_context.h"
#include "storage/req_dispatch.h"
#include "storage/storage_handoff.h"

namespace {

constexpr uint16_t SERV_STATE_READY = 2;
constexpr uint16_t SERV_STATE_ABNORMAL = 4;
constexpr uint32_t SOURCE_UNREPLICATED_MEM = 2;
constexpr uint8_t FAILS_BEFORE_HOLD = 2;

std::atomic<uint8_t> sqliteWriteDataFailCount{0};

#ifdef KEMO_TEST_HOOKS
std::atomic<int32_t (*)(void *, ArchiveObj *)> s_ack{nullptr};
std::atomic<int32_t (*)(void *)> s_ok{nullptr};
std::atomic<int32_t (*)(void *, int32_t)> s_error{nullptr};
std::atomic<void (*)(uint32_t)> s_sleep{nullptr};
#endif

int32_t replyAck(void *message, ArchiveObj *result) {
#ifdef KEMO_TEST_HOOKS
  if (auto fn = s_ack.load()) return fn(message, result);
#endif
  return postAckToSrcNode(message, result);
}

int32_t replyOk(void *message) {
#ifdef KEMO_TEST_HOOKS
  if (auto fn = s_ok.load()) return fn(message);
#endif
  return servReplyOkMsg(message);
}

int32_t replyError(void *message, int32_t code) {
#ifdef KEMO_TEST_HOOKS
  if (auto fn = s_error.load()) return fn(message, code);
#endif
  return servReplyErrorMsg(message, code);
}

void holdTicks(uint32_t ticks) {
#ifdef KEMO_TEST_HOOKS
  if (auto fn = s_sleep.load()) {
    fn(ticks);
    return;
  }
#endif
  DRUK_sleep(ticks);
}

int32_t noUpdateReqCheck(int32_t, int32_t, uint64_t) { return 0; }
int32_t noGapOfCache(int32_t, uint64_t, uint64_t, uint32_t) { return 0; }
int32_t noPubQueue(int32_t, uint64_t, void *, uint32_t) { return 0; }

void updateReqCheck(int32_t result, int32_t dbId, uint64_t serverSn) {
  (void)callServHandOff(g_storageHandOffs.updateReqCheck, noUpdateReqCheck, result, dbId, serverSn);
}

// The error reply of a request whose message still waits for its answer.
void answerError(DbDiskReq *request, int32_t code) {
  if (request->message == nullptr) return;
  void *message = request->message;
  request->message = nullptr;
  (void)replyError(message, code);
}

// The metadata database's cache-copy writes answer and report to the check
// pipeline only after their disk copy is written.
bool isCfgCacheWrite(const DbDiskReq *request) {
  return request->dbId == KEMO_CFG_DB_ID && request->processorMode == KEMO_PROC_MODE_CACHE;
}

// A request its completion owns and cannot take further: a client still
// waiting is answered (and the metadata database's claims released), then
// the request is freed.
void dropOwnedRequest(DbDiskReq *request) {
  if (request->message != nullptr && request->dbId == KEMO_CFG_DB_ID)
    updateReqCheck(-1, KEMO_CFG_DB_ID, request->serverSn);
  answerError(request, -1);
  freeDbDiskReq(request);
}

// Steps 5 and 6 of the write branch: the request goes on to its disk copy
// when its package said so (diskStage); otherwise its package frees it.
void queueForDiskCopy(DbDiskReq *request) {
  if (request->diskStage == 0) {
    // A metadata cache-copy write whose disk copy is not open now: nothing
    // later would answer it or end its request.
    if (isCfgCacheWrite(request) && (request->message != nullptr || request->serverSn != 0)) {
      updateReqCheck(0, KEMO_CFG_DB_ID, request->serverSn);
      void *message = request->message;
      request->message = nullptr;
      if (message != nullptr) (void)replyOk(message);
    }
    return;
  }
  int32_t dbId = request->dbId;
  if (request->source != SOURCE_UNREPLICATED_MEM &&
      callServHandOff(g_storageHandOffs.gapOfCache, noGapOfCache, dbId, request->version, request->serverSn,
                      uint32_t{KEMO_PROC_MODE_DISK}) != 0) {
    dropOwnedRequest(request);
    return;
  }
  request->done = handleDbRequestStep2Done;
  request->processorMode = KEMO_PROC_MODE_DISK;
  request->diskStage = 0;  // the mode-0 package frees it after the second stage
  KEMO_LOG(LOG_LEVEL_DBG, "Submit request to db req queue. dbId:%d reqType:%d processorMode:%d", dbId,
           KEMO_DISK_REQ_WRITE, KEMO_PROC_MODE_DISK);
  if (addDbReqToInstanceQueue(dbId, request, KEMO_DISK_REQ_WRITE, KEMO_PROC_MODE_DISK) != 0) {
    dropOwnedRequest(request);
    return;
  }
  (void)setDbSnapshotVersionOfDiskQueue(dbId);
  notifyProcessorSemUp(dbId, KEMO_DISK_REQ_WRITE, KEMO_PROC_MODE_DISK);
}

// A failed disk-copy write of a database other than the metadata database.
void reactToDiskWriteFailure(int32_t result) {
  KEMO_LOG(LOG_LEVEL_ERR, "SQLite return code(%d), need to handle.", result);
  uint8_t count = static_cast<uint8_t>(sqliteWriteDataFailCount.fetch_add(1) + 1);
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO :Sqlite Write Data Fail..... , FailCount = %u", static_cast<unsigned>(count));
  kemoServMonRestEpoch();
  if (count > FAILS_BEFORE_HOLD) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO :Sqlite Write Data Fail..... ,FailCount = %u , Set KEMO_ABNORMAL_STATE    ",
             static_cast<unsigned>(count));
    (void)setKemoServState(SERV_STATE_ABNORMAL);
    holdTicks(KEMO_DISK_FAIL_HOLD_TICKS);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO :Sqlite Write Data Fail..... ,FailCount = %u , Set KEMO_READY_STATE  ",
           static_cast<unsigned>(count));
  (void)setKemoServState(SERV_STATE_READY);
}

}  // namespace

int32_t processDbReqPackage(KemoReqPackage *package) {
  if (package == nullptr) return -1;
  uint64_t start = reqClockNs();
  int32_t result = -1;
  const char *kind = "read";
  if (package->type == KEMO_REQ_PACKAGE_READ) {
    result = execDBReadOp(package);
  } else if (package->type == KEMO_REQ_PACKAGE_WRITE) {
    kind = "write";
    result = execDBWriteOp(package);
    if (result == 0) updateKemoReqPackageSnapshot(package);
  } else {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO db package req type is invalid.");
  }
  uint64_t cost = reqClockNs() - start;
  updateProcessorCostTime(package->processorId, cost);
  if (cost > KEMO_PACKAGE_SLOW_NS) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_SLOW:KEMO server db(dbid:%d oper type = %s, processorMode = %u) cost time: %lu us.",
             package->dbId, kind, static_cast<unsigned>(package->processorMode),
             static_cast<unsigned long>(cost / 1000));
  }
  KEMO_LOG(LOG_LEVEL_DBG,
           "KEMO_PERF:KEMO server db(dbid:%d oper type = %s, oper num = %d, processorMode = %u) cost time: "
           "%lu us.",
           package->dbId, kind, static_cast<int>(package->count),
           static_cast<unsigned>(package->processorMode), static_cast<unsigned long>(cost / 1000));
  setKemoReqPackageResult(package, result);
  return result;
}

int64_t handleDbRequestStep1Done(DbDiskReq *request) {
  if (request == nullptr) return 0;
  if (request->message == nullptr) {
    if (request->reqType == KEMO_DISK_REQ_WRITE) handleRedoWriteDbRequestDone(request);
    return 0;
  }
  int32_t dbId = request->dbId;
  uint32_t reqType = request->reqType;
  if (reqType == KEMO_DISK_REQ_READ) {
    handleScanDbRequestDone(request);
  } else if (reqType == KEMO_DISK_REQ_WRITE) {
    handleWriteDbRequestDone(request);
  } else {
    answerError(request, -1);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO db req type is invalid.");
  }
  // The request may be gone (requeued or freed): only the copies are logged.
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO db(%d) req(%u) callback ok.", dbId, reqType);
  return 0;
}

void handleScanDbRequestDone(DbDiskReq *request) {
  ArchiveObj *result = request->resultArchive;
  request->resultArchive = nullptr;
  void *message = request->message;
  request->message = nullptr;
  int32_t code = request->result;
  // A read that succeeded without an answer to give fails instead.
  if (code == 0 && result == nullptr) code = -1;
  if (code == 0) {
    if (replyAck(message, result) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR,
               "KEMO server reply db request result to KEMO client fail, post ack to client fail.");
    }
  } else {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "kemo server handle read operation fail,ret=%d", code);
    if (replyError(message, code) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR,
               "not only kemo server handle read operation fail, but also reply error to client fail.");
    }
  }
  freeArchiveObj(result);
}

void handleWriteDbRequestDone(DbDiskReq *request) {
  int32_t dbId = request->dbId;
  bool cfgCache = isCfgCacheWrite(request);
  if (!cfgCache) updateReqCheck(request->result, dbId, request->serverSn);
  if (request->result != 0) {
    if (cfgCache) updateReqCheck(request->result, dbId, request->serverSn);
    answerError(request, request->result);
    KEMO_LOG(LOG_LEVEL_ERR, "SQLite return code(%d), need to handle.", request->result);
    if (request->diskStage != 0) freeDbDiskReq(request);
    return;
  }
  if (callServHandOff(g_storageHandOffs.pubQueue, noPubQueue, dbId, request->version, request->message,
                      request->messageLength) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server write disk ok, but publish data fail.");
  }
  if (!cfgCache) {
    void *message = request->message;
    request->message = nullptr;
    (void)replyOk(message);
  }
  queueForDiskCopy(request);
}

void handleRedoWriteDbRequestDone(DbDiskReq *request) {
  // A version this node proposed, applied from the log without its client
  // message, still ends its request in the check pipeline (the metadata
  // database's cache-copy writes after their disk copy, as in the write
  // branch).
  if (request->serverSn != 0 && (!isCfgCacheWrite(request) || request->result != 0)) {
    updateReqCheck(request->result, request->dbId, request->serverSn);
  }
  if (request->result != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "SQLite return code(%d), need to handle.", request->result);
    if (request->diskStage != 0) freeDbDiskReq(request);
    return;
  }
  queueForDiskCopy(request);
}

int64_t handleDbRequestStep2Done(DbDiskReq *request) {
  if (request == nullptr) return 0;
  bool isCfg = request->dbId == KEMO_CFG_DB_ID;
  if (isCfg) updateReqCheck(request->result, KEMO_CFG_DB_ID, request->serverSn);
  if (request->reqType != KEMO_DISK_REQ_WRITE) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO db req type is invalid.");
    return 0;
  }
  if (request->result == 0) {
    if (isCfg && request->message != nullptr) {
      void *message = request->message;
      request->message = nullptr;
      (void)replyOk(message);
    }
    KEMO_LOG(LOG_LEVEL_DBG, "SQLite return ok.");
    sqliteWriteDataFailCount.store(0);
  } else if (isCfg) {
    answerError(request, request->result);
  } else {
    reactToDiskWriteFailure(request->result);
  }
  freeArchiveObj(request->transactionArchive);
  request->transactionArchive = nullptr;
  return 0;
}

uint8_t getSqliteWriteDataFailCount(void) { return sqliteWriteDataFailCount.load(); }

#ifdef KEMO_TEST_HOOKS
void reqCompleteTestSetReplies(const ReqCompleteReplies *replies) {
  s_ack.store(replies != nullptr ? replies->ack : nullptr);
  s_ok.store(replies != nullptr ? replies->ok : nullptr);
  s_error.store(replies != nullptr ? replies->error : nullptr);
}
void reqCompleteTestSetSleep(void (*sleepTicks)(uint32_t ticks)) { s_sleep.store(sleepTicks); }
void reqCompleteTestSetFailCount(uint8_t count) { sqliteWriteDataFailCount.store(count); }
#endif
