// Check pipeline of the master: intake, the global check queue and its
// dispatcher thread, the three check processors, the conflict queue and its
// retry thread, the processor outcome, the routing rule and the local
// submit; the init row "init check" and the suspension of the processors.
// Threads: bus handler threads (intake), the dispatcher, three processor
// workers, the retry thread, flow runners, the view-DB management thread.
// Locks: s_queueLock (shared) keeps the check queue's pointer valid while a
// thread adds to or fetches from it; each processor's queue is destroyed
// under its own mutex; the platform queues lock themselves.
#include "transaction/check_handler.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "instance/inst_conn.h"
#include "instance/inst_manager.h"
#include "instance/inst_runtime.h"
#include "instance/view_db.h"
#include "messaging/dbctl_payload.h"
#include "messaging/serv_reply.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/flow_monitor.h"
#include "state/serv_state.h"
#include "state/start_print.h"
#include "storage/storage_handoff.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/queue/cluster_queue.h"
#include "syslib/rpm/rpm.h"
#include "transaction/check_ops.h"
#include "transaction/conflict_index.h"
#include "transaction/op_check.h"
#include "transaction/req_ctrl.h"
#include "transaction/trans_handoff.h"

namespace {

// Takes a client request from the bus to a Paxos proposal or a local queue. Intake wraps the
// message in a TransRecord and posts the semaphore; the dispatcher finds the database and picks a
// processor by its mode; that processor runs the check and acts on the result. A busy result parks
// the record on the conflict queue, and the retry thread later returns it to the check queue, so
// it passes the dispatcher again. A record has one holder at a time, and a successful add to a
// queue gives it away. freeTransRecord leaves the client message alone, so the holder must settle
// that first.
constexpr uint32_t kQueueModule = 0;
constexpr uint32_t kRetrySleepTicks = 5;  // 50 ms
// The least time a record normally stays parked. It equals the sleep between passes, but the sleep
// alone would not do: a record can be parked just before a pass begins.
constexpr uint64_t kRetryIntervalNs = 50000000ULL;

// One worker and the queue it takes records from. The worker gets this struct as its owner
// argument, so destoryCheckProcessor destroys the worker before the queue and the struct.
struct CheckProcessor {
  void *worker;  // server control's worker thread
  uint16_t processorId;
  uint16_t processorMode;
  CLUSTER_QUEUE *queue;
  std::mutex lock;  // held while the queue is destroyed
};

struct ProcessorConf {
  uint32_t mode;
  uint32_t count;
};
// Ids are given out in table order and index s_processors, so the counts must add up to
// KEMO_CHECK_PROCESSOR_NUM. With one processor per mode the id equals the mode, and
// notifyThreadToCheckOps relies on that; a count of 2 for mode 0 would shift the ids of modes 1
// and 2.
constexpr ProcessorConf checkProcessorConf[] = {{0, 1}, {1, 1}, {2, 1}};

// ---- module state ----
std::shared_mutex s_queueLock;
// Null before init and after clearCheckQueue. Creation and destruction take s_queueLock
// exclusively; add and fetch test the pointer under the shared lock.
CLUSTER_QUEUE *s_checkQueue = nullptr;  // g_pKemoCheckQueue
// Posted once for each record added, and the dispatcher handles one record per wait.
// stopDispatcher adds a post with no record behind it.
sem_t s_checkSem;                       // g_kemoServCheckSem
// True between sem_init and sem_destroy, so that the teardown of a partly finished init leaves the
// semaphore alone.
bool s_semReady = false;
std::atomic<uint8_t> s_checkRunFlag{0};
std::atomic<uint8_t> s_checkThreadExitFlag{0};
std::thread s_dispatcher;

CLUSTER_QUEUE *s_conflictQueue = nullptr;  // g_pKemoProcConflictQueue, lives with the process
std::atomic<uint8_t> s_procConflictRunFlag{0};
// Set once the retry thread runs and not cleared again; a later init then reuses the thread and
// its queue.
bool s_conflictThreadStarted = false;
std::mutex s_conflictInitLock;

CheckProcessor *s_processors[KEMO_CHECK_PROCESSOR_NUM] = {};
std::mutex s_snLock;  // g_kemoSetSerialNum_lock
// The last number given out; the next record gets this plus one.
uint64_t s_serialNum = 0;

#ifdef KEMO_TEST_HOOKS
std::atomic<bool> s_testFailHang{false};
std::atomic<void (*)(void *, int32_t)> s_testReply{nullptr};
std::atomic<void (*)(uint32_t)> s_testRetrySleep{nullptr};
std::atomic<uint64_t (*)(void)> s_testClock{nullptr};
std::atomic<int32_t> s_testLastProcessor{-1};
std::atomic<void (*)(uint64_t, int32_t, int32_t, uint64_t)> s_testObserve{nullptr};
std::atomic<bool> s_testFailIntake{false};
#endif

// The worker thread operations, looked up at each use. The pointer can be null, so
// initCheckProcessorManager tests it before the first processor is created.
const DbWorkerOps *workers() { return g_storageHandOffs.dbWorkers.load(std::memory_order_acquire); }

void retrySleep(uint32_t ticks) {
#ifdef KEMO_TEST_HOOKS
  void (*seam)(uint32_t) = s_testRetrySleep.load();
  if (seam != nullptr) {
    seam(ticks);
    return;
  }
#endif
  DRUK_sleep(ticks);
}

}  // namespace

// Source of the record times set in this file, so one test clock moves queueing, parking and
// checking together.
uint64_t checkClockNs(void) {
#ifdef KEMO_TEST_HOOKS
  uint64_t (*seam)(void) = s_testClock.load();
  if (seam != nullptr) return seam();
#endif
  return DRUK_GetNanoSecond();
}

// ---- replies ----

void checkReply(void *message, int32_t code) {
#ifdef KEMO_TEST_HOOKS
  void (*seam)(void *, int32_t) = s_testReply.load();
  if (seam != nullptr) {
    seam(message, code);
    return;
  }
#endif
  // Callers clear record->clientMsg after this without freeing it: either reply counts as having
  // used up the message.
  if (code == 0) {
    (void)servReplyOkMsg(message);
  } else {
    (void)servReplyErrorMsg(message, code);
  }
}

// Frees the record and the archive it still holds, but not clientMsg. A caller must have answered,
// dropped or handed over the message before, or it leaks.
void freeTransRecord(TransRecord *record) {
  if (record == nullptr) return;
  if (record->reqArchive != nullptr) freeArchiveObj(record->reqArchive);
  freeKemoMemSub(record);
}

// Ends the message without an answer to the client. Clearing the pointer makes a second call do no
// harm to memory already released.
void dropClientMsg(TransRecord *record) {
  if (record->clientMsg != nullptr) freeRemoteProcessMsg(record->clientMsg);
  record->clientMsg = nullptr;
}

namespace {

// ---- queue wrappers ----

int32_t initCheckQueue(void) {
  // The exclusive lock keeps the retry thread, which may still run from an earlier init, from
  // reading the pointer while it is set.
  std::unique_lock<std::shared_mutex> guard(s_queueLock);
  s_checkQueue = CLUSTER_QUEUE_Create_Sub(KEMO_CHECK_QUEUE_SIZE, kQueueModule);
  return s_checkQueue != nullptr ? 0 : -1;
}

void noticeCheckHandle(void) { (void)sem_post(&s_checkSem); }

// On -1 the record still belongs to the caller. On 0 it may already be in the dispatcher's hands
// and must not be touched.
int32_t addTransToCheckQueue(TransRecord *record) {
#ifdef KEMO_TEST_HOOKS
  // Only a first intake is made to fail; a record coming back from the conflict queue has a
  // retryCount above 0 and passes.
  if (record->retryCount == 0 && s_testFailIntake.load()) return -1;
#endif
  std::shared_lock<std::shared_mutex> guard(s_queueLock);
  if (s_checkQueue == nullptr || CLUSTER_QUEUE_Add(s_checkQueue, record) != 0) return -1;
  // Posted after the add, so the woken dispatcher finds the record, and still under the shared
  // lock, which destroyCheckState relies on when it destroys the semaphore.
  noticeCheckHandle();
  return 0;
}

TransRecord *fetchTransFromCheckQueue(void) {
  std::shared_lock<std::shared_mutex> guard(s_queueLock);
  void *element = nullptr;
  if (s_checkQueue == nullptr || CLUSTER_QUEUE_FetchNoWait(s_checkQueue, &element) != 0) return nullptr;
  return static_cast<TransRecord *>(element);
}

// Destructor callback for queues that are torn down with records inside: their clients get no
// answer from here.
void freeQueuedRecord(void *element) {
  auto *record = static_cast<TransRecord *>(element);
  dropClientMsg(record);
  freeTransRecord(record);
}

void clearCheckQueue(void) {
  // Waits until no thread is inside an add or a fetch; later ones see the null pointer and fail or
  // return nothing.
  std::unique_lock<std::shared_mutex> guard(s_queueLock);
  if (s_checkQueue != nullptr) CLUSTER_QUEUE_Destroy_Sub(s_checkQueue, freeQueuedRecord);
  s_checkQueue = nullptr;
}

int32_t initProcConflictQueue(void) {
  s_conflictQueue = CLUSTER_QUEUE_Create_Sub(KEMO_CONFLICT_QUEUE_SIZE, kQueueModule);
  if (s_conflictQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init proc conflict queue failed.");
    return -1;
  }
  return 0;
}

int32_t addTransToProcConflictQueue(TransRecord *record) {
  return s_conflictQueue != nullptr ? CLUSTER_QUEUE_Add(s_conflictQueue, record) : -1;
}

TransRecord *fetchTransFromProcConflictQueue(void) {
  void *element = nullptr;
  if (s_conflictQueue == nullptr || CLUSTER_QUEUE_FetchNoWait(s_conflictQueue, &element) != 0) return nullptr;
  return static_cast<TransRecord *>(element);
}

int32_t getConflictQueueNum(void) {
  return s_conflictQueue != nullptr ? static_cast<int32_t>(CLUSTER_QUEUE_GET_NUM(s_conflictQueue)) : 0;
}

int32_t addTransToCheckRequestQueue(CheckProcessor *processor, TransRecord *record) {
  return CLUSTER_QUEUE_Add(processor->queue, record);
}

TransRecord *fetchTransFromQueue(CheckProcessor *processor) {
  void *element = nullptr;
  if (CLUSTER_QUEUE_FetchNoWait(processor->queue, &element) != 0) return nullptr;
  return static_cast<TransRecord *>(element);
}

// Also called for a processor whose queue was never created, hence the null test. Records still
// queued are freed without a reply.
void destoryCheckRequestQueue(CheckProcessor *processor) {
  std::lock_guard<std::mutex> guard(processor->lock);
  if (processor->queue != nullptr) CLUSTER_QUEUE_Destroy_Sub(processor->queue, freeQueuedRecord);
  processor->queue = nullptr;
}

// ---- retry thread ----

void *kemoSrvProcConflictThread(void *) {
  for (;;) {  // its exit flag is never set: it lives with the process
    // While the flag is 0 the thread only sleeps and leaves parked records where they are.
    if (s_procConflictRunFlag.load() == 0) {
      retrySleep(kRetrySleepTicks);
      continue;
    }
    retrySleep(kRetrySleepTicks);
    int32_t parked = getConflictQueueNum();
    // An implausible count is replaced by the queue's capacity, which still bounds the pass; the
    // loop ends early anyway once a fetch returns nothing.
    if (parked < 0 || parked > static_cast<int32_t>(KEMO_CONFLICT_QUEUE_SIZE)) {
      parked = static_cast<int32_t>(KEMO_CONFLICT_QUEUE_SIZE);
    }
    // Only what was parked when the pass began: records parked meanwhile wait
    // for the next one, and so does a record parked less than 50 ms ago.
    uint64_t now = checkClockNs();
    // Records that are not due go back to the same queue, so looping until it is empty could fetch
    // them again and again within one pass.
    for (int32_t i = 0; i < parked; ++i) {
      TransRecord *record = fetchTransFromProcConflictQueue();
      if (record == nullptr) break;
      // Parked at 1000 ms and seen at 1030 ms, a record has waited 30 ms and goes back; at 1080 ms
      // it has waited 80 ms and moves on. If putting it back fails, the condition is false and the
      // record is retried early instead of being lost.
      if (now - record->parkedNs < kRetryIntervalNs && addTransToProcConflictQueue(record) == 0) continue;
      record->queuedNs = now;
      if (addTransToCheckQueue(record) != 0) {
        // The check queue is full or already destroyed. The request ends here without an answer,
        // and the record, still owned by this thread, is freed.
        KEMO_LOG(LOG_LEVEL_ERR, "Add transction fail for conflicted oper. serverSN:%lu; dbId:%d ",
                 static_cast<unsigned long>(record->serverSn), record->dbId);
        (void)delDbSetReqToList(record->dbId, record->serverSn);
        dropClientMsg(record);
        freeTransRecord(record);
      }
    }
  }
}

// Builds the queue and the thread on the first call only; later calls just set the run flag. The
// thread goes on after exitCheckHandler: records that fall due then find no check queue and are
// dropped.
int32_t initProcConflictHandler(void) {
  std::lock_guard<std::mutex> guard(s_conflictInitLock);
  if (s_conflictThreadStarted) {
    s_procConflictRunFlag.store(1);
    return 0;
  }
  if (initProcConflictQueue() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init conflict queue fail.");
    return -1;
  }
  s_procConflictRunFlag.store(1);
  pthread_attr_t attr;
  pthread_t retry;
  (void)pthread_attr_init(&attr);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int32_t ret = pthread_create(&retry, &attr, kemoSrvProcConflictThread, nullptr);
  (void)pthread_attr_destroy(&attr);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to create thread for proc conflict on server!");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init conflict thread fail.");
    // Undoes the queue and the flag, so that a later init can start again from nothing.
    CLUSTER_QUEUE_Destroy_Sub(s_conflictQueue, freeQueuedRecord);
    s_conflictQueue = nullptr;
    s_procConflictRunFlag.store(0);
    return -1;
  }
  s_conflictThreadStarted = true;
  return 0;
}

// ---- dispatcher ----

// Processor mode of a database: 1 with a cache copy, 2 when it is not a disk
// database (or not registered); the later test wins.
uint16_t getDbProcessorMode(int32_t dbId) {
  // A plain disk database ends at 0 and a disk database with a cache copy at 1. Any other store
  // type ends at 2, even with a cache copy, because the second test overwrites the first.
  uint16_t mode = 0;
  if (getDbIsSupportCacheOfDbInst(dbId)) mode = 1;
  if (getDbStoreTypeByDbId(dbId) != KEMO_DB_STORE_DISK) mode = 2;
  return mode;
}

CheckProcessor *getCheckProcessorById(int32_t processorId) {
  // Returns null for an id out of range, and also for a slot not yet filled or already emptied.
  if (processorId < 0 || processorId >= static_cast<int32_t>(KEMO_CHECK_PROCESSOR_NUM)) return nullptr;
  return s_processors[processorId];
}

// 0 handed over; 1 not queued (the caller answers); 2 queued but not woken
// (the record stays queued for the processor's next wake-up).
int32_t notifyThreadToCheckOps(int32_t dbId, uint16_t mode, TransRecord *record) {
  if (mode > 2) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: no find procssor for dbid:%d, mode:%u", dbId,
             static_cast<unsigned>(mode));
    return 1;
  }
  // The mode serves directly as the processor id, which holds while checkProcessorConf has one
  // processor per mode in ascending order.
  int32_t processorId = mode;
  CheckProcessor *processor = getCheckProcessorById(processorId);
  if (processor == nullptr || processor->queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: KEMO server get processor(%d) fail.", processorId);
    return 1;
  }
  int32_t ret = addTransToCheckRequestQueue(processor, record);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: add tan to queue failed ret=%d", ret);
    return 1;
  }
  // Notified only after the add, so the worker finds the record. From the add on the processor may
  // take and free it, which is why a failed notify returns 2 and not 1: the caller must not free
  // the record as well.
  ret = workers()->notify(processor->worker);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: notify check ops failed ret=%d", ret);
    return 2;
  }
  // Logs the parameters and not the record's fields, since the record may be gone by now.
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_CHECK: dbid:%d, processorMode:%d, processorId:%d is processing data.", dbId,
           mode, processorId);
  return 0;
}

// Handles at most one record, matching the one semaphore post made for each add.
void startHandleCheckRequest(void) {
  TransRecord *record = fetchTransFromCheckQueue();
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_CHECK: the transaction queue is empty.");
    return;
  }
  record->checkStartNs = checkClockNs();
  int32_t ret = getDbIdfromMsg(record);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_CHECK: get db id failed ret=%d.", ret);
    // The database could not be determined, so no processor can be chosen: the error code goes to
    // the client and the record ends here.
    checkReply(record->clientMsg, ret);
    record->clientMsg = nullptr;
    freeTransRecord(record);
    return;
  }
  uint16_t mode = getDbProcessorMode(record->dbId);
  ret = notifyThreadToCheckOps(record->dbId, mode, record);
  // Only 1 leaves the record with the dispatcher. After 0 or 2 it belongs to the processor and
  // must not be read any more.
  if (ret == 1) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: process check request failed ret=%d", -1);
    checkReply(record->clientMsg, -1);
    record->clientMsg = nullptr;
    freeTransRecord(record);
  }
  // ret 2: the record is queued; its processor checks it at its next wake-up.
}

void checkOpsProcThread(void) {
  while (s_checkThreadExitFlag.load() == 0) {
    if (s_checkRunFlag.load() == 0) {
      DRUK_sleep(1);
      continue;
    }
    // A signal can interrupt the wait without a post; going on then would spend a step on a record
    // that was never announced.
    while (sem_wait(&s_checkSem) != 0 && errno == EINTR) {
    }
    // Tested again because the post may come from stopDispatcher, which wakes the thread only to
    // make it leave.
    if (s_checkThreadExitFlag.load() != 0) break;
    void *watch = startKemoServFlowMonitor(0);
    startHandleCheckRequest();
    endKemoServFlowMonitor(watch);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "Check thread has been exited !");
}

// ---- processor step and outcome ----

bool inTable(const int32_t *table, size_t count, int32_t value) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i] == value) return true;
  }
  return false;
}

// Request types that isOpsNeedPaxos keeps local whatever the store type of their database.
constexpr int32_t noNeedPaxosTable[] = {KEMO_CHECK_REQ_OPEN_NOT_READY, KEMO_CHECK_REQ_SCAN_NOT_READY,
                                        KEMO_CHECK_REQ_FLUSH_VIEW_DB};
// Request types queued as disk reads; getReqType marks the others as writes.
constexpr int32_t readTransTypeTable[] = {KEMO_CHECK_REQ_OPEN_NOT_READY, KEMO_CHECK_REQ_SCAN_NOT_READY};

uint32_t getReqType(const TransRecord *record) {
  return inTable(readTransTypeTable, std::size(readTransTypeTable), record->reqType) ? KEMO_DISK_REQ_READ
                                                                                     : KEMO_DISK_REQ_WRITE;
}

// Creating or deleting an in-memory database (also when the description cannot be read).
bool isCreateOrDeleteDD(const TransRecord *record) {
  // Starts as disk, so a create is treated as in-memory only when its description says so or
  // cannot be read.
  int32_t storeType = KEMO_DB_STORE_DISK;
  if (record->reqType == KEMO_CHECK_REQ_CREATE_DB) {
    char name[KEMO_CHECK_DB_NAME_SIZE] = {};
    char type[KEMO_CHECK_DB_NAME_SIZE] = {};
    char parent[KEMO_CHECK_DB_NAME_SIZE] = {};
    int32_t virMode = 0;
    if (getCreateDbDesFromArchBuff(record->clientMsg, record->msgLen, name, type, &storeType, parent,
                                   &virMode) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get db describition from archive fail.");
      return true;
    }
  } else if (record->reqType == KEMO_CHECK_REQ_DELETE_DB) {
    storeType = getDbStoreTypeByName(record->dbName);
  } else {
    return false;
  }
  return storeType == KEMO_DB_STORE_MEM;
}

// A set on a disk database goes through Paxos, while the same set on an in-memory one stays local.
// The last test looks at the database being created or deleted, whose store type can differ from
// that of record->dbId.
bool isOpsNeedPaxos(const TransRecord *record) {
  if (inTable(noNeedPaxosTable, std::size(noNeedPaxosTable), record->reqType)) return false;
  if (getDbStoreTypeByDbId(record->dbId) != KEMO_DB_STORE_DISK) return false;
  return !isCreateOrDeleteDD(record);
}

int32_t processCheckOps(TransRecord *record, bool *needPaxos, int32_t *instance) {
  // A failed or busy check returns before an instance is looked up, so needPaxos and instance
  // matter only when the result is 0.
  int32_t ret = runCheckFunction(record);
  *needPaxos = false;
  if (ret != 0 || !isOpsNeedPaxos(record)) return ret;
  *needPaxos = true;
  // Sets and table upgrades are proposed on the database's own Paxos instance; other requests that
  // need Paxos use the instance of the configuration database.
  bool own = record->reqType == KEMO_CHECK_REQ_SET || record->reqType == KEMO_CHECK_REQ_UPGRADE_TABLE;
  *instance = own ? getPaxosIdOfDbInst(record->dbId) : getCfgDbPaxosInstance();
  if (*instance == -1) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get paxos instance id failed.");
    // The check had already passed, so what it entered in the hash table is rolled back before the
    // failure is returned.
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    return -1;
  }
  return 0;
}

// The local submit of a write, create, delete, open or scan.
void submitTransToReqManager(TransRecord *record) {
  // Builds a second archive from the client message and queues it together with the one in the
  // record. Each failure path rolls back the check's entries, takes the request off the list and
  // drops the message without a reply; the caller frees the record afterwards.
  void *payload = nullptr;
  uint32_t payloadLength = 0;
  if (parseClientSetReq(record->clientMsg, record->msgLen, &payload, &payloadLength) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server parse clientSetReq fail, can not deserialize buff.");
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    dropClientMsg(record);
    return;
  }
  ArchiveObj *fresh = deserArchiveObj(payload, payloadLength);
  // The payload is given back only after deserArchiveObj has read it, and before the null test, so
  // that a failed build gives it back too.
  parseClientSetReqEnd(record->clientMsg, payload);
  if (fresh == nullptr) {
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server proc client write req fail, deserialize data failed.");
    dropClientMsg(record);
    return;
  }
  int32_t ret = callServHandOff(g_servHandOffs.dbReqQueue, dbReqQueueRefused, record->dbId, record->serverSn,
                                static_cast<uint64_t>(record->schemaVersion), fresh, record->reqArchive,
                                record->clientMsg, record->msgLen, getReqType(record),
                                record->createdStoreType, static_cast<Resolution *>(nullptr));
  if (ret != 0) {
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    // A refused hand-over leaves ownership here: the new archive is freed now, the record's own
    // archive later by freeTransRecord.
    freeArchiveObj(fresh);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server proc client write req fail, insert req to disk queue fail.");
    dropClientMsg(record);
    return;
  }
  // The queued request owns both archives and the message now.
  record->reqArchive = nullptr;
  // Without these two resets the caller's freeTransRecord would free an archive that the queued
  // request still uses, and the record would keep a pointer to a message it no longer owns.
  record->clientMsg = nullptr;
}

// Fallback for callServHandOff: it refuses with -1, which leads to the rollback and the error
// reply in submitTransWithoutPaxos.
int32_t viewManageRefused(uint64_t, int32_t, void *, uint32_t) { return -1; }

void submitTransWithoutPaxos(TransRecord *record) {
  // A flush of a view database goes to the view-DB management queue; the other local requests go
  // to the request manager.
  if (record->reqType != KEMO_CHECK_REQ_FLUSH_VIEW_DB) {
    submitTransToReqManager(record);
    return;
  }
  int32_t ret = callServHandOff(g_transHandOffs.viewDbManageQueue, viewManageRefused, KEMO_OP_FLUSH_DB,
                                record->dbId, record->clientMsg, record->msgLen);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush view db add queue fail(%d), need to handle.", ret);
    rollbackOpsInHashTable(record->dbId, record->serverSn, false);
    checkReply(record->clientMsg, ret);
  }
  // Cleared in both cases: the queue took the message, or the error reply used it up.
  record->clientMsg = nullptr;
}

void dropLog(const TransRecord *record, int32_t ret) {
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                   "KEMO_CHECK: transction will be dropped. serverSN:%lu; dbId:%d ; ret:%d",
                   static_cast<unsigned long>(record->serverSn), record->dbId, ret);
}

// Acts on the check result; false when the record went to the conflict queue.
bool startCheckOpsFromCheckQueue(TransRecord *record) {
  bool needPaxos = false;
  int32_t instance = -1;
  int32_t ret = processCheckOps(record, &needPaxos, &instance);
#ifdef KEMO_TEST_HOOKS
  void (*observe)(uint64_t, int32_t, int32_t, uint64_t) = s_testObserve.load();
  if (observe != nullptr) observe(record->serverSn, record->retryCount, ret, checkClockNs());
#endif
  if (ret == KEMO_CHECK_DONE_BEFORE) {
    // The work was done by an earlier request, so the client gets 0 and nothing is submitted a
    // second time.
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "KEMO_CHECK: The transaction has been handled success, just return OK to client.");
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    checkReply(record->clientMsg, 0);
    record->clientMsg = nullptr;
  } else if (ret == KEMO_CHECK_BUSY && record->retryCount < KEMO_CHECK_RETRY_MAX) {
    // The count starts at the first busy result. With a limit of 3, for example, a record is
    // parked at counts 0, 1 and 2 and given up at 3, after four checks.
    record->retryCount++;
    // The archive and clientSerialId belong to this check attempt and are cleared together, so the
    // next attempt starts without leftovers.
    if (record->reqArchive != nullptr) freeArchiveObj(record->reqArchive);
    record->reqArchive = nullptr;
    record->clientSerialId = nullptr;
    // Stamped before the add, because the retry thread may fetch the record and read the time as
    // soon as it is queued.
    record->parkedNs = checkClockNs();
    // From here the record belongs to the retry thread; false tells startTransOpsCheck not to free
    // it.
    if (addTransToProcConflictQueue(record) == 0) return false;
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: Add transction fail when processing.serverSN:%lu; dbId:%d ",
             static_cast<unsigned long>(record->serverSn), record->dbId);
    (void)delDbSetReqToList(record->dbId, record->serverSn);
    dropClientMsg(record);
  } else if (ret == KEMO_CHECK_BUSY) {
    // Retries are used up: the request is logged and dropped without a reply, unlike the other
    // check errors below, which are answered with their code.
    dropLog(record, ret);
    dropClientMsg(record);
    (void)delDbSetReqToList(record->dbId, record->serverSn);
  } else if (ret != 0) {
    dropLog(record, ret);
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_CHECK: KEMO serv doing this req or state(%u) is error.",
             static_cast<unsigned>(getKemoServState()));
    checkReply(record->clientMsg, ret);
    record->clientMsg = nullptr;
    (void)delDbSetReqToList(record->dbId, record->serverSn);
  } else if (!needPaxos) {
    submitTransWithoutPaxos(record);
  } else {
    submitTransToPaxos(record, instance);
  }
  return true;
}

// Callback of a processor's worker, with the CheckProcessor as owner. It takes at most one record
// per call and returns 0 even when the queue was empty.
int32_t startTransOpsCheck(void *owner) {
  auto *processor = static_cast<CheckProcessor *>(owner);
  void *watch = startKemoServFlowMonitor(9);
  TransRecord *record = fetchTransFromQueue(processor);
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_CHECK: the transaction queue is empty.");
  } else {
#ifdef KEMO_TEST_HOOKS
    s_testLastProcessor.store(processor->processorId);
#endif
    // Overwrites the dispatcher's stamp, so the time spent in the processor's queue does not count
    // as checking.
    record->checkStartNs = checkClockNs();
    if (startCheckOpsFromCheckQueue(record)) freeTransRecord(record);
  }
  endKemoServFlowMonitor(watch);
  return 0;
}

// ---- processor management ----

void destoryCheckProcessor(CheckProcessor *processor) {
  // Accepts null and half-built processors, so the failure paths of creation can share it with the
  // normal exit.
  if (processor == nullptr) return;
  if (processor->worker != nullptr && workers() != nullptr) workers()->destroy(processor->worker);
  processor->worker = nullptr;
  destoryCheckRequestQueue(processor);
  delete processor;
}

void exitCheckProcessorManager(void) {
  // Iterates by reference to the pointers, so that the slots themselves become null and
  // getCheckProcessorById no longer returns a deleted processor.
  for (CheckProcessor *&processor : s_processors) {
    destoryCheckProcessor(processor);
    processor = nullptr;
  }
}

CheckProcessor *createCheckProcessor(uint16_t id, uint16_t mode) {
  // The empty parentheses zero the plain fields; the queue is therefore null until it is created,
  // and the cleanup can test it.
  auto *processor = new (std::nothrow) CheckProcessor();
  if (processor == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: KEMO malloc memory for db processor failed.");
    return nullptr;
  }
  processor->processorId = id;
  processor->processorMode = mode;
  // The worker is created before its queue exists, which works because it is started only later,
  // by initCheckProcessorManager.
  processor->worker = workers()->create(startTransOpsCheck, processor);
  if (processor->worker == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: init  processor failed.");
    delete processor;
    return nullptr;
  }
  processor->queue = CLUSTER_QUEUE_Create_Sub(KEMO_CHECK_QUEUE_SIZE, kQueueModule);
  if (processor->queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create db req queue failed.");
    destoryCheckProcessor(processor);
    return nullptr;
  }
  return processor;
}

// A processor that cannot be created or started fails the row.
int32_t initCheckProcessorManager(void) {
  if (workers() == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: init  processor failed.");
    return -1;
  }
  uint16_t id = 0;
  for (const ProcessorConf &conf : checkProcessorConf) {
    for (uint32_t i = 0; i < conf.count; ++i, ++id) {
      // Gives id 0 mode 0, id 1 mode 1 and id 2 mode 2.
      s_processors[id] = createCheckProcessor(id, static_cast<uint16_t>(conf.mode));
      if (s_processors[id] == nullptr) {
        exitCheckProcessorManager();
        return -1;
      }
    }
  }
  // Workers start only once all processors exist with their queues; a failure in either loop takes
  // down the whole set.
  for (uint16_t i = 0; i < KEMO_CHECK_PROCESSOR_NUM; ++i) {
    if (workers()->start(s_processors[i]->worker) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK:start check processor %d fail.", i);
      exitCheckProcessorManager();
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: start check processor %d success.", i);
  }
  return 0;
}

void stopDispatcher(void) {
  // Set before the post, so the dispatcher sees it when it wakes. Without the post it could stay
  // blocked in sem_wait and the join would not return.
  s_checkThreadExitFlag.store(1);
  if (s_semReady) noticeCheckHandle();
  // Not joinable when the thread could not be created; init calls this on that path too.
  if (s_dispatcher.joinable()) s_dispatcher.join();
  s_checkRunFlag.store(0);
}

void destroyCheckState(void) {
  stopDispatcher();
  (void)destoryDBCheckUnitList();
  clearCheckQueue();
  // The retry thread may still be running, but clearCheckQueue has nulled the queue under the
  // exclusive lock and adders post only with a live queue under the shared one, so no late post
  // reaches the destroyed semaphore.
  if (s_semReady) (void)sem_destroy(&s_checkSem);
  s_semReady = false;
}

void registerHandOffs(bool on) {
  setServHandOff(g_servHandOffs.checkQueue, addRequestIntoCheckQueue, on);
  setServHandOff(g_storageHandOffs.removeCheckUnit, removeDBCheckUnitFromList, on);
  setServHandOff(g_storageHandOffs.updateReqCheck, kemoServUpdateReqCheck, on);
}

}  // namespace

int32_t initCheckHandler(void) {
  // Comes first and is not undone when a later step fails, since the conflict queue and its thread
  // are built once per process.
  if (initProcConflictHandler() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init conflict proc handler list fail.");
    return -1;
  }
  if (initDBCheckUnitList() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init check hash table list fail.");
    return -1;
  }
  if (initCheckQueue() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Init Check queue failed.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init check queue fail.");
    (void)destoryDBCheckUnitList();
    return -1;
  }
  (void)sem_init(&s_checkSem, 0, 0);
  s_semReady = true;
  // An earlier exit leaves this at 1; without the reset a new dispatcher would end at once.
  s_checkThreadExitFlag.store(0);
  s_checkRunFlag.store(1);
  try {
    s_dispatcher = std::thread(checkOpsProcThread);
  } catch (...) {
    KEMO_LOG(LOG_LEVEL_WARN, "Fail to create thread for check ops on server!");
    KEMO_LOG(LOG_LEVEL_WARN, "init check ops thread fail.");
    destroyCheckState();
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(s_snLock);
    // Numbering starts afresh with each init, so the first record gets 1.
    s_serialNum = 0;
  }
  if (initCheckProcessorManager() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init check thread fail.");
    destroyCheckState();
    return -1;
  }
  // Done last, so that requests come in through the hand-offs only when queues, dispatcher and
  // processors are ready.
  registerHandOffs(true);
  return 0;
}

int32_t exitCheckHandler(void) {
  // Intake closes first, then the dispatcher is joined, and only then do the processors go,
  // because the dispatcher adds to their queues.
  registerHandOffs(false);
  destroyCheckState();
  exitCheckProcessorManager();
  return 0;
}

// On 0 the pipeline owns the message. On -1 it stays with the caller, who has to answer or free
// it.
int32_t addRequestIntoCheckQueue(void *message, uint32_t length, int32_t reqType) {
  auto *record = static_cast<TransRecord *>(allocKemoMem(static_cast<int32_t>(sizeof(TransRecord))));
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for transaction failed.");
    return -1;
  }
  record->clientMsg = message;
  record->msgLen = length;
  record->reqType = static_cast<uint16_t>(reqType);
  // Taken at intake and kept in the record, so a retried request is submitted with the version it
  // arrived under.
  record->schemaVersion = checkServiceSchemaVersion();
  // The number is used up even when the add below fails, so the numbers of queued records can have
  // gaps.
  kemoServSetTranServSN(record);
  record->queuedNs = checkClockNs();
  if (addTransToCheckQueue(record) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo Check queue failed.");
    freeKemoMemSub(record);  // the message stays the caller's
    return -1;
  }
  return 0;
}

void kemoServSetTranServSN(TransRecord *record) {
  std::lock_guard<std::mutex> guard(s_snLock);
  record->serverSn = ++s_serialNum;
}

// Stops at the first failure and leaves the processors before it suspended: if processor 1 fails,
// 0 stays suspended until wakeupAllCheckProcessor is called. The dispatcher is not stopped, so
// records go on collecting in the processor queues.
int32_t hangAllCheckProcessor(void) {
  for (int32_t i = 0; i < static_cast<int32_t>(KEMO_CHECK_PROCESSOR_NUM); ++i) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_CHECK: begin suspend processor(%d).", i);
    CheckProcessor *processor = getCheckProcessorById(i);
    int32_t ret = 0;
#ifdef KEMO_TEST_HOOKS
    if (s_testFailHang.load()) ret = -1;
#endif
    if (ret == 0 && processor == nullptr) continue;  // the pipeline is not initialised: nothing runs
    if (ret == 0) ret = workers()->suspend(processor->worker);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: suspend processor(%d) failed.", i);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: suspend processor(%d) success.", i);
  }
  return 0;
}

int32_t wakeupAllCheckProcessor(void) {
  for (int32_t i = 0; i < static_cast<int32_t>(KEMO_CHECK_PROCESSOR_NUM); ++i) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: begin resume processor %d.", i);
    CheckProcessor *processor = getCheckProcessorById(i);
    // Empty slots are skipped as in hangAllCheckProcessor, so calling this before init returns 0.
    if (processor == nullptr) continue;
    if (workers()->resume(processor->worker) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: resume processor %d fail.", i);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: resume processor %d success.", i);
  }
  return 0;
}

int32_t flushViewDbAfterCheck(int32_t dbId) {
  int32_t ret = flushDbInst(dbId);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush view db fail,dbid=%d ret=%d.", dbId, ret);
    // Only a failed flush resets the monitor epoch and the server state; the later failures just
    // return -1.
    kemoServMonRestEpoch();
    (void)setKemoServState(KEMO_READY_STATE);
    return -1;
  }
  char name[KEMO_DB_INST_NAME_SIZE] = {};
  ret = getDbNameByDbInst(dbId, name);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush view db,get dbName fail,dbid=%d ret=%d.", dbId, ret);
    return -1;
  }
  // Runs only after the flush and the name lookup have succeeded, so a failure there leaves the
  // hash table untouched.
  if (updateViewDbHashTable(dbId, name) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush view db,update hashtable fail,dbid=%d.", dbId);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "flush view db sucess, dbid=%d dbName=%s.", dbId, name);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void checkHandlerTestFailHang(bool fail) { s_testFailHang.store(fail); }

// Passing null removes all the seams, the propose seam included, and brings back the real
// functions.
void checkTestSetSeams(const CheckTestSeams *seams) {
  s_testReply.store(seams != nullptr ? seams->reply : nullptr);
  s_testRetrySleep.store(seams != nullptr ? seams->retrySleep : nullptr);
  s_testClock.store(seams != nullptr ? seams->clockNs : nullptr);
  s_testObserve.store(seams != nullptr ? seams->observe : nullptr);
  checkTestSetProposeSeam(seams != nullptr ? seams->propose : nullptr);
}

uint32_t checkTestConflictNum(void) { return static_cast<uint32_t>(getConflictQueueNum()); }

void checkTestDrainConflict(void) {
  // Frees parked records without replies until a fetch finds nothing; these requests are not
  // checked again.
  while (TransRecord *record = fetchTransFromProcConflictQueue()) {
    dropClientMsg(record);
    freeTransRecord(record);
  }
}

void checkTestFailIntake(bool fail) { s_testFailIntake.store(fail); }

uint32_t checkTestProcessorQueued(int32_t processorId) {
  CheckProcessor *processor = getCheckProcessorById(processorId);
  return processor != nullptr && processor->queue != nullptr ? CLUSTER_QUEUE_GET_NUM(processor->queue) : 0;
}

// Looks at the next number without using it up; an intake on another thread can take it right
// after the lock is released.
uint64_t checkTestNextSn(void) {
  std::lock_guard<std::mutex> guard(s_snLock);
  return s_serialNum + 1;
}

void checkTestResetSn(void) {
  std::lock_guard<std::mutex> guard(s_snLock);
  s_serialNum = 0;
}

// Gives -1 until a processor has taken its first record.
int32_t checkTestLastProcessor(void) { return s_testLastProcessor.load(); }
#endif
