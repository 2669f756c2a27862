// DB processors: the 18 worker threads that execute queued requests against
// SQLite. Each serves one request type (read or write) of one processor mode
// (0 disk copy, 1 cache copy, 2 memory) for a third of the databases (id mod
// 3), so the writes of one database always run on one thread, in queue
// order. Each processor keeps a bounded package queue, filled and emptied
// only by its own thread, and its statistics; a mutex per processor guards
// both. The threads are server control's ThreadProcessors, lent through the
// storage hand-off record (dbWorkers); their data handler is
// startHandleDbRequest (storage/req_dispatch.h). Init-flow row "init db
// processor". Slots are atomics: any thread may notify a processor; only the
// init thread creates and destroys them; suspend and resume block until the
// processor's thread has handled them (never call them from a processor).
#pragma once

#include <pthread.h>

#include <cstdint>

struct CLUSTER_QUEUE;
struct KemoReqPackage;

constexpr uint16_t KEMO_DB_PROCESSOR_NUM = 18;
constexpr uint16_t KEMO_DB_PROCESSOR_NONE = 0xFFFF;
constexpr uint32_t KEMO_DB_PACKAGE_QUEUE_SIZE = 10000;
constexpr uint64_t KEMO_DB_PROCESSOR_MIN_COST_START = 4294967295ULL;

// Statistics of one processor; costs are package execution times in ns.
struct DbProcessorStats {
  uint64_t reqCount;  // requests handed to it, counted when their package is queued
  uint64_t okCount;
  uint64_t failCount;
  uint64_t totalCost;
  uint64_t averageCost;
  uint64_t maxCost;
  uint64_t minCost;
};

struct DbProcessor {
  void *worker;  // the thread: server control's ThreadProcessor running startHandleDbRequest(this)
  uint16_t processorId;
  uint16_t reqType;  // 2 write, 1 read
  uint16_t processorMode;
  CLUSTER_QUEUE *packageQueue;  // KemoReqPackage pointers
  DbProcessorStats stats;
  pthread_mutex_t lock;  // stats and the adding of packages
};

// One row of the layout: `count` processors of a mode and type, ids given
// consecutively from 0 in table order.
struct ProcessorConfRow {
  uint16_t processorMode;
  uint16_t reqType;
  uint32_t count;
};
extern const ProcessorConfRow processorConf[6];

// base + (dbId as unsigned 32-bit) mod 3, base by mode and type (write 0/6/12,
// read 3/9/15); any type but 2 counts as read; 0xFFFF for a mode above 2.
uint16_t getReqprocessorId(int32_t dbId, uint32_t reqType, uint16_t processorMode);
// The processor of an id below 18, or null.
DbProcessor *getReqProcessorById(uint16_t id);
// Appends package to the queue of its processor under the processor's mutex
// and counts its requests; 0, or -1 (no processor, queue full): the package
// stays the caller's.
int32_t addDBRequestToManager(KemoReqPackage *package);
int32_t addDBReqToProcessor(KemoReqPackage *package);
// Posts one data event to the processor serving (dbId, reqType, mode); a
// missing processor is only logged (the request waits in its queue).
void notifyProcessorSemUp(int32_t dbId, uint32_t reqType, uint16_t processorMode);
// Counts one finished request (ok or failed) / one package's cost.
void updateProcessorResult(uint16_t id, int32_t result);
void updateProcessorCostTime(uint16_t id, uint64_t costNs);
// A copy of processor id's statistics under its mutex; 0 / -1.
int32_t getProcessorStats(uint16_t id, DbProcessorStats *out);

// Init-flow row "init db processor": creates the 18 processors in table order
// on the worker threads registered in g_storageHandOffs.dbWorkers, starts
// them and registers insertDBReqToQueue with the request entry; 0, or -1
// (everything made so far destroyed).
int32_t initDBProcessorManager(void);
// Withdraws the request entry's queue and destroys every processor; 0.
int32_t exitDBProcessorManager(void);
// Posts start to each present processor in id order; -1 at the first failure.
int32_t startDBProcessorManagerModule(void);

// Suspend / resume one processor and wait for it; an empty slot gives 0.
int32_t suspendProcessorByIndex(uint16_t id);
int32_t resumeProcessorByIndex(uint16_t id);
// Suspend / resume processors 0 to 17 in id order; 0, or -1 at the first
// that fails.
int32_t hangAllDbProcessor(void);
int32_t wakeupAllDbProcessor(void);
// Suspend / resume the six processors that serve database dbId, in the order
// mode 0 read, mode 0 write, mode 1 read, mode 1 write, mode 2 read, mode 2
// write; the suspension gives 0 or -1 at the first that fails, the resume
// stops silently at the first failure.
int32_t hangDbProcessor(int32_t dbId);
void wakeupDbProcessor(int32_t dbId);

#ifdef KEMO_TEST_HOOKS
// While fail is set every suspension of a DB processor fails with -1 (also
// of an empty slot).
void dbProcessorTestFailHang(bool fail);
// While set, suspending processor id fails with -1; KEMO_DB_PROCESSOR_NONE clears it.
void dbProcessorTestFailSuspendOf(uint16_t id);
#endif
