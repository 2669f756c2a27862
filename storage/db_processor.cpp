// DB processors: the 18 worker threads that execute queued requests, their
// layout (processorConf), the database-to-processor mapping, package queues,
// statistics and suspension. Slots are atomic pointers written only by the
// init row and its stop; each processor's mutex guards its statistics and the
// adding of packages. Control posts block until the processor's thread has
// answered them.
#include "storage/db_processor.h"

#include <atomic>

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "storage/req_dispatch.h"
#include "storage/storage_handoff.h"
#include "syslib/queue/cluster_queue.h"

// Row order fixes the ids: initDBProcessorManager numbers the rows' processors 0-2, 3-5, 6-8,
// 9-11, 12-14 and 15-17, and getReqprocessorId computes the same ids by arithmetic. Reordering
// rows or changing a count without changing that formula sends requests to a processor of another
// mode or type. The counts must add up to no more than KEMO_DB_PROCESSOR_NUM, since the init
// indexes the slot array unchecked.
const ProcessorConfRow processorConf[6] = {
    {0, 2, 3}, {0, 1, 3}, {1, 2, 3}, {1, 1, 3}, {2, 2, 3}, {2, 1, 3},
};

namespace {

constexpr uint32_t kWrite = 2;
constexpr uint32_t kRead = 1;
constexpr uint16_t kModes = 3;
constexpr uint16_t kPerGroup = 3;

// Null marks an absent processor. The release store in the init pairs with the acquire load in
// slot(), so a thread that sees the pointer also sees the finished fields behind it.
std::atomic<DbProcessor *> g_kemoReqProcessor[KEMO_DB_PROCESSOR_NUM];

#ifdef KEMO_TEST_HOOKS
std::atomic<bool> s_testFailHang{false};
// KEMO_DB_PROCESSOR_NONE equals no created processor's id, so it switches the failure off.
std::atomic<uint16_t> s_testFailSuspendOf{KEMO_DB_PROCESSOR_NONE};
#endif

const DbWorkerOps *workerOps() { return g_storageHandOffs.dbWorkers.load(std::memory_order_acquire); }

void freeQueuedPackage(void *element) { freeKemoReqPackage(static_cast<KemoReqPackage *>(element)); }

// The thread's data handler.
int32_t runProcessorPass(void *owner) { return startHandleDbRequest(static_cast<DbProcessor *>(owner)); }

// Serves both the exit and the failure paths of createProcessor, so the worker may still be null.
// The mutex must already be initialised, because it is locked and destroyed here.
void destoryProcessor(DbProcessor *processor) {
  if (processor == nullptr) return;
  // The thread goes first: a pass still running would use the package queue.
  const DbWorkerOps *ops = workerOps();
  if (processor->worker != nullptr && ops != nullptr) ops->destroy(processor->worker);
  processor->worker = nullptr;
  pthread_mutex_lock(&processor->lock);
  // Packages still queued never ran: their requests are dropped unanswered.
  CLUSTER_QUEUE_Destroy_Sub(processor->packageQueue, freeQueuedPackage);
  processor->packageQueue = nullptr;
  pthread_mutex_unlock(&processor->lock);
  pthread_mutex_destroy(&processor->lock);
  freeKemoMemSub(processor);
}

DbProcessor *createProcessor(uint16_t id, uint16_t reqType, uint16_t processorMode) {
  auto *processor = static_cast<DbProcessor *>(allocKemoMem(static_cast<int32_t>(sizeof(DbProcessor))));
  if (processor == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO malloc memory for db processor failed.");
    return nullptr;
  }
  processor->processorId = id;
  processor->reqType = reqType;
  processor->processorMode = processorMode;
  processor->stats = DbProcessorStats{};
  // maxCost can start at zero, but a minimum starting there would never drop. The start value is
  // about 4.29 s in ns; it stays until a package costs less, so an idle processor reports it as
  // its minimum.
  processor->stats.minCost = KEMO_DB_PROCESSOR_MIN_COST_START;
  pthread_mutex_init(&processor->lock, nullptr);
  processor->packageQueue = CLUSTER_QUEUE_Create_Sub(KEMO_DB_PACKAGE_QUEUE_SIZE, KEMO_PID_SERVER);
  if (processor->packageQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "create db req queue failed.");
    destoryProcessor(processor);
    return nullptr;
  }
  const DbWorkerOps *ops = workerOps();
  // The thread is created last because its handler receives this processor and needs the queue. A
  // missing worker table counts as a failed creation. The thread is started later, by
  // startDBProcessorManagerModule.
  processor->worker = ops != nullptr ? ops->create(runProcessorPass, processor) : nullptr;
  if (processor->worker == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "init  processor failed.");
    destoryProcessor(processor);
    return nullptr;
  }
  return processor;
}

// The range check also turns KEMO_DB_PROCESSOR_NONE into null, so callers can pass an unmapped id
// straight in.
DbProcessor *slot(uint16_t id) {
  return id < KEMO_DB_PROCESSOR_NUM ? g_kemoReqProcessor[id].load(std::memory_order_acquire) : nullptr;
}

int32_t suspendOne(DbProcessor *processor) {
#ifdef KEMO_TEST_HOOKS
  if (s_testFailSuspendOf.load() == processor->processorId) return -1;
#endif
  return workerOps()->suspend(processor->worker);
}

// The six processors of one database in the suspension order.
void processorsOfDb(int32_t dbId, uint16_t ids[6]) {
  uint32_t n = 0;
  // For dbId 4 the remainder is 1, which gives the ids 4, 1, 10, 7, 16, 13. Databases 1 and 7 map
  // to the same six.
  for (uint16_t mode = 0; mode < kModes; mode++) {
    ids[n++] = getReqprocessorId(dbId, kRead, mode);
    ids[n++] = getReqprocessorId(dbId, kWrite, mode);
  }
}

}  // namespace

uint16_t getReqprocessorId(int32_t dbId, uint32_t reqType, uint16_t processorMode) {
  if (processorMode >= kModes) return KEMO_DB_PROCESSOR_NONE;
  // Write bases 0, 6, 12; read bases 3, 9, 15.
  uint16_t base = static_cast<uint16_t>(processorMode * 2 * kPerGroup + (reqType == kWrite ? 0 : kPerGroup));
  // The unsigned cast keeps negative ids in range: -2 becomes 4294967294, whose remainder is 2,
  // while a signed remainder of -2 would fall below the base. For example, dbId 4 reading in mode
  // 1 gives 9 + 1 = 10.
  return static_cast<uint16_t>(base + static_cast<uint32_t>(dbId) % kPerGroup);
}

DbProcessor *getReqProcessorById(uint16_t id) { return slot(id); }

int32_t addDBReqToProcessor(KemoReqPackage *package) {
  DbProcessor *processor = package != nullptr ? slot(package->processorId) : nullptr;
  if (processor == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get processor by id failed.");
    return -1;
  }
  pthread_mutex_lock(&processor->lock);
  int32_t ret = CLUSTER_QUEUE_Add(processor->packageQueue, package);
  // Counted only after a successful add, so a refused package leaves the statistics unchanged. The
  // count is in requests, not packages.
  if (ret == CLUSTER_QUEUE_OK) processor->stats.reqCount += package->count;
  pthread_mutex_unlock(&processor->lock);
  if (ret != CLUSTER_QUEUE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo db req queue failed.");
    return -1;
  }
  return 0;
}

int32_t addDBRequestToManager(KemoReqPackage *package) { return addDBReqToProcessor(package); }

void notifyProcessorSemUp(int32_t dbId, uint32_t reqType, uint16_t processorMode) {
  uint16_t id = getReqprocessorId(dbId, reqType, processorMode);
  if (id == KEMO_DB_PROCESSOR_NONE) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server notify processor fail. no find procssor for req:%u, mode:%u",
             reqType, static_cast<unsigned>(processorMode));
    return;
  }
  // Both failures are logged and dropped; with no return value the caller cannot tell that nobody
  // was woken.
  DbProcessor *processor = slot(id);
  const DbWorkerOps *ops = workerOps();
  if (processor == nullptr || ops == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get processor fail");
    return;
  }
  (void)ops->notify(processor->worker);
}

void updateProcessorResult(uint16_t id, int32_t result) {
  DbProcessor *processor = slot(id);
  if (processor == nullptr) return;
  pthread_mutex_lock(&processor->lock);
  if (result != 0) {
    processor->stats.failCount++;
  } else {
    processor->stats.okCount++;
  }
  pthread_mutex_unlock(&processor->lock);
}

void updateProcessorCostTime(uint16_t id, uint64_t costNs) {
  DbProcessor *processor = slot(id);
  if (processor == nullptr) return;
  pthread_mutex_lock(&processor->lock);
  DbProcessorStats &stats = processor->stats;
  // Two separate tests, not an else-if, because the first cost usually sets both bounds: 500 ns
  // moves the maximum from 0 and the minimum from its start value.
  if (costNs > stats.maxCost) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server req processor(%u) update max cost time from (%lu) to (%lu).",
             static_cast<unsigned>(id), static_cast<unsigned long>(stats.maxCost),
             static_cast<unsigned long>(costNs));
    stats.maxCost = costNs;
  }
  if (costNs < stats.minCost) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server req processor(%u) update min cost time from (%lu) to (%lu).",
             static_cast<unsigned>(id), static_cast<unsigned long>(stats.minCost),
             static_cast<unsigned long>(costNs));
    stats.minCost = costNs;
  }
  stats.totalCost += costNs;
  // The divisor is the number of requests queued so far, including those not yet run. With two
  // packages of 5 requests queued, a first cost of 1000 ns gives 1000 / 10 = 100, and a second
  // equal cost gives 200. The test avoids dividing by zero.
  if (stats.reqCount != 0) stats.averageCost = stats.totalCost / stats.reqCount;
  pthread_mutex_unlock(&processor->lock);
}

int32_t getProcessorStats(uint16_t id, DbProcessorStats *out) {
  DbProcessor *processor = slot(id);
  if (processor == nullptr || out == nullptr) return -1;
  pthread_mutex_lock(&processor->lock);
  *out = processor->stats;
  pthread_mutex_unlock(&processor->lock);
  return 0;
}

int32_t initDBProcessorManager(void) {
  uint16_t id = 0;
  for (const ProcessorConfRow &row : processorConf) {
    // The id runs on across rows and is not reset for each one.
    for (uint32_t i = 0; i < row.count; i++, id++) {
      DbProcessor *processor = createProcessor(id, row.reqType, row.processorMode);
      // createProcessor has already released the failed processor; the exit call removes the ones
      // stored in earlier slots.
      if (processor == nullptr) {
        (void)exitDBProcessorManager();
        return -1;
      }
      g_kemoReqProcessor[id].store(processor, std::memory_order_release);
    }
  }
  if (startDBProcessorManagerModule() != 0) {
    (void)exitDBProcessorManager();
    return -1;
  }
  // Registered last, so the request entry gets this queue function only once every processor has
  // been started.
  setServHandOff(g_servHandOffs.dbReqQueue, insertDBReqToQueue, true);
  return 0;
}

int32_t exitDBProcessorManager(void) {
  // Withdrawn before the processors go, the reverse of the init order.
  setServHandOff(g_servHandOffs.dbReqQueue, insertDBReqToQueue, false);
  for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) {
    // The exchange empties the slot before the destruction, so new lookups get null. Empty slots
    // pass through as null, which lets this run after a partial init or a second time.
    destoryProcessor(g_kemoReqProcessor[id].exchange(nullptr, std::memory_order_acq_rel));
  }
  return 0;
}

int32_t startDBProcessorManagerModule(void) {
  for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) {
    DbProcessor *processor = slot(id);
    if (processor == nullptr) continue;
    if (workerOps()->start(processor->worker) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_START_STOP:start processor %d fail.", static_cast<int>(id));
      // Processors started before the failure keep running; initDBProcessorManager reacts by
      // destroying them all.
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP: start processor %d success.", static_cast<int>(id));
  }
  return 0;
}

int32_t suspendProcessorByIndex(uint16_t id) {
#ifdef KEMO_TEST_HOOKS
  if (s_testFailHang.load()) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: suspend processor %d fail.", static_cast<int>(id));
    return -1;
  }
#endif
  DbProcessor *processor = slot(id);
  // An empty slot has no thread to stop, so it counts as success and the loops over many ids carry
  // on past it.
  if (processor == nullptr) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: begin suspend processor %d.", static_cast<int>(id));
  if (suspendOne(processor) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: suspend processor %d fail.", static_cast<int>(id));
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: suspend processor %d success.", static_cast<int>(id));
  return 0;
}

// No test switch applies here, so processors can still be resumed while suspensions are made to
// fail.
int32_t resumeProcessorByIndex(uint16_t id) {
  DbProcessor *processor = slot(id);
  if (processor == nullptr) return 0;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: begin resume processor %d", static_cast<int>(id));
  if (workerOps()->resume(processor->worker) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: resume processor %d fail.", static_cast<int>(id));
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: resume processor %d success", static_cast<int>(id));
  return 0;
}

int32_t hangAllDbProcessor(void) {
  for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: begin suspend processor(%d).", static_cast<int>(id));
    if (suspendProcessorByIndex(id) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: suspend processor(%d) failed.", static_cast<int>(id));
      // Nothing is rolled back: a failure at id 5 leaves 0 to 4 suspended until the caller resumes
      // them.
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: suspend processor(%d) success.", static_cast<int>(id));
  }
  return 0;
}

int32_t wakeupAllDbProcessor(void) {
  for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: begin resume processor %d.", static_cast<int>(id));
    if (resumeProcessorByIndex(id) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: resume processor %d fail.", static_cast<int>(id));
      // Processors after the failing one are not resumed by this call.
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: resume processor %d success.", static_cast<int>(id));
  }
  return 0;
}

int32_t hangDbProcessor(int32_t dbId) {
  uint16_t ids[6];
  processorsOfDb(dbId, ids);
  for (uint16_t id : ids) {
    // Earlier processors stay suspended: for dbId 4, a failure at id 10 leaves 4 and 1 stopped.
    // Since processors are shared, success also halts every other database with the same
    // remainder.
    if (suspendProcessorByIndex(id) != 0) return -1;
  }
  return 0;
}

// Suspensions are not counted per database here, so waking database 4 also posts a resume to the
// processors that serve 1 and 7, even if those were suspended on their own account.
void wakeupDbProcessor(int32_t dbId) {
  uint16_t ids[6];
  processorsOfDb(dbId, ids);
  for (uint16_t id : ids) {
    if (resumeProcessorByIndex(id) != 0) return;
  }
}

#ifdef KEMO_TEST_HOOKS
void dbProcessorTestFailHang(bool fail) { s_testFailHang.store(fail); }
void dbProcessorTestFailSuspendOf(uint16_t id) { s_testFailSuspendOf.store(id); }
#endif
