// ThreadProcessors as the worker threads of the DB processors. A worker is a
// ThreadProcessor (first, so its data handler can find the record) with the
// DB processor it runs for; the data handler calls the processor's pass.
// Workers are created and destroyed by the init thread; events go through
// the ThreadProcessor's own list lock.
#include "control/db_worker.h"

#include "control/thread_processor.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/db_processor.h"
#include "storage/storage_handoff.h"
#include "transaction/check_handler.h"

namespace {

struct DbWorker {
  ThreadProcessor processor;  // first: the data handler gets this address
  int32_t (*handler)(void *owner);
  void *owner;
};

int32_t runWorkerData(ThreadProcessor *processor) {
  auto *worker = reinterpret_cast<DbWorker *>(processor);
  return worker->handler(worker->owner);
}

void *createWorker(int32_t (*handler)(void *owner), void *owner) {
  auto *worker = static_cast<DbWorker *>(allocKemoMem(static_cast<int32_t>(sizeof(DbWorker))));
  if (worker == nullptr) return nullptr;
  worker->handler = handler;
  worker->owner = owner;
  if (initThreadProcessor(&worker->processor, runWorkerData) != 0) {
    freeKemoMemSub(worker);
    return nullptr;
  }
  return worker;
}

ThreadProcessor *threadOf(void *worker) { return &static_cast<DbWorker *>(worker)->processor; }

int32_t startWorker(void *worker) { return startThreadProcessor(threadOf(worker)); }
int32_t suspendWorker(void *worker) { return suspendThreadProcessor(threadOf(worker)); }
int32_t resumeWorker(void *worker) { return resumeThreadProcessor(threadOf(worker)); }
int32_t notifyWorker(void *worker) { return notifyThreadProcessorHandleData(threadOf(worker)); }

void destroyWorker(void *worker) {
  if (worker == nullptr) return;
  // A finished worker has torn its processor down and left the record; one
  // whose finish could not be posted may still run, so its record is kept.
  if (finiThreadProcessor(threadOf(worker)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "finish db processor worker failed, its record is kept.");
    return;
  }
  freeKemoMemSub(worker);
}

constexpr DbWorkerOps kWorkerOps = {createWorker, startWorker,  suspendWorker,
                                    resumeWorker, notifyWorker, destroyWorker};

}  // namespace

void regDbProcessorWorkers(void) {
  g_storageHandOffs.dbWorkers.store(&kWorkerOps, std::memory_order_release);
}

int32_t initDbProcessorRow(void) {
  regDbProcessorWorkers();
  return initDBProcessorManager();
}

int32_t exitDbProcessorRow(void) { return exitDBProcessorManager(); }

int32_t initCheckRow(void) {
  regDbProcessorWorkers();
  return initCheckHandler();
}
