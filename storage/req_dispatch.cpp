// Request dispatch and packages. Producers (bus threads, the check pipeline,
// resolution handling, completions) queue envelopes on the database queues
// and post a data event; a DB processor's pass takes them out in queue order
// under the registry's read lock (instance/inst_queue.h), packages them on
// its own package queue and runs them. No state of its own but the test
// seams (atomics).
#include "storage/req_dispatch.h"

#include <atomic>

#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "instance/inst_write_cache.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/flow_monitor.h"
#include "state/serv_state.h"
#include "storage/db_processor.h"
#include "storage/req_complete.h"
#include "storage/req_context.h"
#include "syslib/queue/cluster_queue.h"

namespace {

constexpr uint16_t SERV_STATE_READY = 2;
// Read once at the start of a pass: while the server is in this state, queued requests are left
// where they are.
constexpr uint16_t SERV_STATE_ABNORMAL = 4;
constexpr uint32_t FLOW_DB_PACKAGE = 2;
constexpr uint8_t RUN_STATUS_PAUSED = 1;
constexpr uint32_t SOURCE_UNREPLICATED_MEM = 2;

std::atomic<uint64_t (*)(void)> s_clock{nullptr};
#ifdef KEMO_TEST_HOOKS
std::atomic<void (*)(const KemoReqPackage *)> s_testSeen{nullptr};
#endif

void notePackageQueued(const KemoReqPackage *package) {
#ifdef KEMO_TEST_HOOKS
  void (*seen)(const KemoReqPackage *) = s_testSeen.load();
  if (seen != nullptr) seen(package);
#else
  (void)package;
#endif
}

// Frees an envelope that never got queued; its archives and message stay
// with the caller.
void dropUnqueued(DbDiskReq *request) {
  // The pointers are cleared before the free so that releasing the envelope cannot reach objects
  // the caller keeps and may free itself after the failed call.
  request->requestArchive = nullptr;
  request->transactionArchive = nullptr;
  request->message = nullptr;
  freeDbDiskReq(request);
}

// Stamps the package with its processor's mode and id. Completion and version updates read the
// mode to choose the copy, and the statistics are counted under the id.
KemoReqPackage *newPackage(DbProcessor *processor, uint32_t type) {
  KemoReqPackage *package = createKemoReqPackage(type);
  if (package == nullptr) return nullptr;
  package->processorMode = processor->processorMode;
  package->processorId = processor->processorId;
  return package;
}

// Must run before the package is queued or freed: the loops over requests stop at count, so
// requests fetched into the array but not counted would be leaked. The cast loses nothing because
// a fetch is capped at KEMO_REQ_PACKAGE_MAX (30).
void fillPackage(KemoReqPackage *package, int32_t dbId, uint32_t taken) {
  package->count = static_cast<uint16_t>(taken);
  package->dbId = dbId;
}

void processDbWriteReqDispatch(int32_t dbId, DbProcessor *processor) {
  // The package is allocated before anything is fetched, so when memory runs out the requests are
  // still on their database queue.
  KemoReqPackage *package = newPackage(processor, KEMO_REQ_PACKAGE_WRITE);
  if (package == nullptr) return;
  // Takes what is waiting, up to 30 requests, and leaves the rest in the queue. With 35 writes
  // waiting, this dispatch packages 30 and the pass's next one the other 5.
  uint32_t taken = fetchDbReqFromInstanceQueue(dbId, KEMO_DISK_REQ_WRITE, processor->processorMode,
                                               package->requests, KEMO_REQ_PACKAGE_MAX);
  if (taken == 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "No req find in req queue.");
    // Nothing was fetched and count is still 0, so the bare package is all there is to release.
    freeKemoMemSub(package);
    return;
  }
  fillPackage(package, dbId, taken);
  KEMO_LOG(LOG_LEVEL_DBG, "package req number is (%u).", taken);
  if (addDBRequestToManager(package) != 0) {
    // Decided writes cannot wait for room: the node drops them and lets the
    // cluster monitor configure it again.
    KEMO_LOG(LOG_LEVEL_ERR, "Add req back to reqQueue failed.");
    freeKemoReqPackage(package);
    kemoServMonRestEpoch();
    (void)setKemoServState(SERV_STATE_READY);
    return;
  }
  // The package can still be read here: it is fetched from the package queue by this same pass,
  // after the dispatch has returned.
  notePackageQueued(package);
}

void processDbReadReqDispatch(int32_t dbId, DbProcessor *processor) {
  KemoReqPackage *package = newPackage(processor, KEMO_REQ_PACKAGE_READ);
  if (package == nullptr) return;
  // Reads are taken one per package, so three waiting reads of a database need three dispatches.
  if (fetchDbReqFromInstanceQueue(dbId, KEMO_DISK_REQ_READ, processor->processorMode, package->requests, 1) ==
      0) {
    freeKemoMemSub(package);
    return;
  }
  fillPackage(package, dbId, 1);
  if (addDBRequestToManager(package) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Add req back to reqQueue failed.");
    // Only the one fetched read is lost. A read changes no copy, so unlike a refused write it
    // leaves the epoch and the server state alone; later reads stay on the database queue.
    freeKemoReqPackage(package);
    return;
  }
  notePackageQueued(package);
}

void dispatchDb(int32_t dbId, DbProcessor *processor) {
  if (processor->reqType == KEMO_DISK_REQ_WRITE) {
    processDbWriteReqDispatch(dbId, processor);
  } else {
    processDbReadReqDispatch(dbId, processor);
  }
}

// Null stands for an empty queue as well as for a failed fetch; either ends the caller's loop over
// packages.
KemoReqPackage *fetchPackage(DbProcessor *processor) {
  void *element = nullptr;
  if (CLUSTER_QUEUE_FetchNoWait(processor->packageQueue, &element) != CLUSTER_QUEUE_OK) return nullptr;
  return static_cast<KemoReqPackage *>(element);
}

}  // namespace

uint64_t reqClockNs(void) {
  // The pointer is loaded once, so the null test and the call see the same clock even when a test
  // swaps it in between.
  uint64_t (*clock)(void) = s_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : DRUK_GetNanoSecond();
}

// ---- producers ----------------------------------------------------------------------

int32_t insertDBReqToQueue(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                           ArchiveObj *transactionArchive, void *message, uint32_t length, uint32_t reqType,
                           uint32_t source, Resolution *resolution) {
  DbDiskReq *request = createDbDiskReq();
  if (request == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server create db disk request fail.");
    return -1;
  }
  request->requestArchive = requestArchive;
  request->reqType = reqType;
  request->version = version;
  // Run by callbackKemoReqPackage once the package has been executed and the request holds its
  // result.
  request->done = handleDbRequestStep1Done;
  request->message = message;
  request->messageLength = length;
  request->dbId = dbId;
  request->serverSn = serverSn;
  request->source = source;
  request->transactionArchive = transactionArchive;
  // The stamps feed the slow-request report of setKemoReqPackageResult, which passes over a
  // request whose receivedNs is 0.
  if (resolution != nullptr) {
    request->receivedNs = resolution->receivedNs;
    request->checkStartNs = resolution->checkStartNs;
    request->checkEndNs = resolution->checkEndNs;
    request->decidedNs = resolution->decidedNs;
  }
  // Once queued, the request is its processor's: one already awake may run
  // and free it before the wake-up below, which therefore uses a copy.
  const uint16_t processorMode = getReqProcessorModeOfDb(dbId);
  request->processorMode = processorMode;
  KEMO_LOG(LOG_LEVEL_DBG, "Submit request to db req queue. dbId:%d reqType:%u processorMode:%u", dbId,
           reqType, static_cast<unsigned>(processorMode));
  int32_t ret = addDbReqToInstanceQueue(dbId, request, reqType, processorMode);
  if (ret != 0) {
    dropUnqueued(request);
    KEMO_LOG(LOG_LEVEL_ERR, "Submit request to db Req queue fail.");
    return ret;
  }
  notifyProcessorSemUp(dbId, reqType, processorMode);
  return 0;
}

// The mode given here selects the queue and the processor to wake but is not written into the
// request, so the caller sets request->processorMode itself. After a return of 0 the request must
// not be touched, as its processor may already have run and freed it.
int32_t insertDBReqToInstanceQueue(int32_t dbId, DbDiskReq *request, uint16_t processorMode,
                                   uint32_t reqType) {
  int32_t ret = addDbReqToInstanceQueue(dbId, request, reqType, processorMode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Submit request to db Req queue fail.");
    return ret;
  }
  notifyProcessorSemUp(dbId, reqType, processorMode);
  return 0;
}

// ---- the processor's pass -------------------------------------------------------------

void startDispatchDbRequest(DbProcessor *processor) {
  uint16_t id = processor->processorId;
  // A database's requests belong to the processor that getReqprocessorId names for its id, request
  // type and mode; the other processors pass it by.
  if (id == getReqprocessorId(KEMO_CFG_DB_ID, processor->reqType, processor->processorMode) &&
      getCfgDbRunStatus() == 0) {
    dispatchDb(KEMO_CFG_DB_ID, processor);
  }
  list_head copies;
  // A failure here skips only the other databases: a metadata package queued above is still run by
  // the pass.
  if (getAllDBInsts(&copies) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get all instance info fail.");
    return;
  }
  DbInstElement *element;
  list_for_each_entry(element, &copies, list) {
    int32_t dbId = element->inst.dbId;
    // The metadata database had its turn above and would otherwise get a second package in this
    // dispatch. Requests of a paused database wait in its queue.
    if (dbId == KEMO_CFG_DB_ID || element->inst.runStatus == RUN_STATUS_PAUSED) continue;
    if (getReqprocessorId(dbId, processor->reqType, processor->processorMode) != id) continue;
    dispatchDb(dbId, processor);
  }
  freeInstElementList(&copies);
}

int32_t startHandleDbRequest(DbProcessor *processor) {
  if (processor == nullptr) return -1;
  // Checked once per pass, so a change to this state while packages are running does not interrupt
  // them.
  if (getKemoServState() == SERV_STATE_ABNORMAL) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server handle Db write request fail, KEMO server is abnormal.");
    return 0;
  }
  // Dispatching again picks up requests beyond one package's limit without needing another
  // wake-up. With 70 writes waiting for one database, the dispatches package 30, 30 and 10, and
  // the fourth makes none and ends the pass.
  for (;;) {
    startDispatchDbRequest(processor);
    KemoReqPackage *package = fetchPackage(processor);
    if (package == nullptr) return 0;
    while (package != nullptr) {
      void *watch = startKemoServFlowMonitor(FLOW_DB_PACKAGE);
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO server processor(%u) process package req type (%u), processorMode(%u).",
               static_cast<unsigned>(processor->processorId), package->type,
               static_cast<unsigned>(package->processorMode));
      (void)processDbReqPackage(package);
      // The order matters: completions need the results that execution stored in the requests, and
      // they settle diskStage, by which the destroy step decides whether the requests are still
      // the package's to free.
      callbackKemoReqPackage(package);
      destoryKemoReqPackage(package);
      package = fetchPackage(processor);
      endKemoServFlowMonitor(watch);
    }
  }
}

// ---- packages -------------------------------------------------------------------------

KemoReqPackage *createKemoReqPackage(uint32_t type) {
  auto *package = static_cast<KemoReqPackage *>(allocKemoMem(static_cast<int32_t>(sizeof(KemoReqPackage))));
  if (package == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Malloc memory for req package failed.");
    return nullptr;
  }
  package->type = type;
  package->count = 0;
  package->dbId = KEMO_NO_DB_ID;
  return package;
}

void freeKemoReqPackage(KemoReqPackage *package) {
  if (package == nullptr) return;
  for (uint16_t i = 0; i < package->count; i++) destoryDbDiskReq(package->requests[i]);
  freeKemoMemSub(package);
}

void destoryKemoReqPackage(KemoReqPackage *package) {
  if (package == nullptr) return;
  // The flag is read from the package, not from a request: with diskStage 1 the requests may
  // already be freed or running on another processor, so even looking at them would be wrong.
  if (package->diskStage == 0) {
    for (uint16_t i = 0; i < package->count; i++) freeDbDiskReq(package->requests[i]);
  }
  freeKemoMemSub(package);
}

void setKemoReqPackageResult(KemoReqPackage *package, int32_t result) {
  if (package == nullptr) return;
  for (uint16_t i = 0; i < package->count; i++) {
    DbDiskReq *request = package->requests[i];
    // Called once per request, so a failed package of 30 writes counts as 30 failures.
    updateProcessorResult(package->processorId, result);
    request->execEndNs = reqClockNs();
    // Exactly 4 s is not reported. The logged stages are differences of successive stamps and add
    // up to the total: stamps at 1.0, 1.2, 1.5, 3.0, 3.1 and 5.5 s give 0.2, 0.3, 1.5, 0.1 and 2.4
    // s, together 4.5 s.
    if (request->receivedNs != 0 && request->execEndNs - request->receivedNs > KEMO_REQ_SLOW_TOTAL_NS) {
      KEMO_LOG_LIMITED(
          20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
          "KEMO_SLOW:kemo_cost:mode:%d(0-disk) db:%d checkbegin:%luns check:%luns psxos:%luns package:%luns "
          "sqlite:%luns",
          static_cast<int>(request->processorMode), request->dbId,
          static_cast<unsigned long>(request->checkStartNs - request->receivedNs),
          static_cast<unsigned long>(request->checkEndNs - request->checkStartNs),
          static_cast<unsigned long>(request->decidedNs - request->checkEndNs),
          static_cast<unsigned long>(request->execStartNs - request->decidedNs),
          static_cast<unsigned long>(request->execEndNs - request->execStartNs));
    }
    request->result = result;
  }
}

void callbackKemoReqPackage(KemoReqPackage *package) {
  if (package == nullptr) return;
  // Decided once for the package: from here on its completion, not the
  // package, owns each request (requeued for the disk copy or freed).
  package->diskStage = package->type == KEMO_REQ_PACKAGE_WRITE &&
                               package->processorMode == KEMO_PROC_MODE_CACHE &&
                               isNeedWriteDisk(package->dbId, KEMO_PROC_MODE_CACHE) != 0
                           ? 1
                           : 0;
  for (uint16_t i = 0; i < package->count; i++) {
    DbDiskReq *request = package->requests[i];
    // Set before the completion runs, because the completion may free the request or pass it on;
    // the loop does not use the request after that call.
    request->diskStage = package->diskStage;
    if (request->done != nullptr) {
      (void)request->done(request);
    } else if (package->diskStage != 0) {
      // Without a completion nobody would take over this request, and destoryKemoReqPackage skips
      // the requests of a disk-stage package, so it is destroyed here.
      destoryDbDiskReq(request);
    }
  }
}

// Reads every request, so it has to run before the completions, which may free them. Each counted
// request moves the version by its own step: a package of 3 makes three update calls, not one.
void updateKemoReqPackageSnapshot(KemoReqPackage *package) {
  if (package == nullptr) return;
  for (uint16_t i = 0; i < package->count; i++) {
    const DbDiskReq *request = package->requests[i];
    // These writes carry no replicated version, so counting them would push the copy's version
    // ahead of the replicated sequence.
    if (request->dbId == KEMO_CFG_DB_ID && request->source == SOURCE_UNREPLICATED_MEM) {
      KEMO_LOG(LOG_LEVEL_INFO, "The databse DD update snap verison OK.");
      continue;
    }
    if (package->processorMode == KEMO_PROC_MODE_DISK) {
      (void)updateDbRealDiskSnapshortVersion(request->dbId);
    } else if (package->processorMode == KEMO_PROC_MODE_CACHE) {
      (void)updateDbRealCacheSnapshortVersion(request->dbId);
    }
  }
}

#ifdef KEMO_TEST_HOOKS
void reqDispatchTestSetClock(uint64_t (*clock)(void)) { s_clock.store(clock); }
void reqDispatchTestOnPackage(void (*seen)(const KemoReqPackage *package)) { s_testSeen.store(seen); }
#endif
