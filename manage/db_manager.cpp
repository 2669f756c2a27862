// DB management service: the DB-management and view-DB-management queues
// and threads, and the node acknowledgement of import and restore commands.
// Init-flow row "init db manager". Producers on any thread add to the
// platform's locked queues and post their semaphores; one DB management
// thread and one view thread consume; init and fini run on the init thread.
#include "manage/db_manager.h"

#include <errno.h>
#include <semaphore.h>

#include <atomic>
#include <thread>

#include "manage/export_import.h"
#include "manage/cfg_backup.h"
#include "manage/inst_cmd.h"
#include "messaging/manage_queue.h"
#include "platform/kemo_mem.h"
#include "state/flow_monitor.h"
#include "syslib/queue/cluster_queue.h"
#include "transaction/check_handler.h"
#include "transaction/snapshot_sync.h"
#include "transaction/trans_handoff.h"

#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "syslib/cluster/cluster_info.h"

namespace {
constexpr uint32_t IMPORT_ACK_ITEMS = 5;
constexpr uint32_t kViewQueueSize = 256;
constexpr uint32_t kDbQueueSize = 256;
constexpr uint64_t kFlushViewOpcode = 72;
constexpr uint32_t kDbManageWatchdogFlow = 1;

// One DB management request; the thread owns it after the fetch.
struct DbManageReq {
  uint64_t opcode;
  void *message;
  // Holds the caller's unsigned length as a signed value; procKemoServDbManageReq casts it back to
  // unsigned before a handler sees it.
  int32_t length;
};

int32_t activePing(void *message, uint32_t length) { return procKemoActivePingReq(message, length); }
// Drops the length because the callee takes the message alone; the wrapper gives it the signature
// that the table's handler column needs.
int32_t queryLogStatus(void *message, uint32_t length) {
  (void)length;
  return procQueryLogStatusReq(message);
}
int32_t querySchemaVersion(void *message, uint32_t length) {
  (void)length;
  return procKemoGetSchemaVersion(message);
}

struct DbManageRow {
  uint64_t opcode;
  int32_t (*handler)(void *message, uint32_t length);  // owns the message from the call on
  const char *name;
};

// The requests the thread runs, searched from the first row. A request whose
// opcode has no row is refused when it is queued, so its sender is answered.
constexpr DbManageRow kDbManageReqDispatchFunc[] = {
    {55, procKemoExportReq, "export db req"},
    {56, procKemoImportReq, "import db req"},
    {57, procKemoFetchImportReq, "fetch import pkg db req"},
    {58, procKemoStopInstanceReq, "stop instance req"},
    {59, procKemoStartInstanceReq, "start instance eq"},
    {60, procKemoReStartInstanceReq, "restart instance req"},
    {64, procKemoSyncSnapshotReq, "sync snapshot req"},
    {65, activePing, "active ping msg req"},
    {77, queryLogStatus, "query log status req"},
    {78, procKemoBackupCfgdb, "backup cfgdb req"},
    {79, procKemoRestoreCfgdbReq, "restore cfgdb req"},
    {80, procKemoGetCfgdbBackup, "query cfgdb backup req"},
    {88, querySchemaVersion, "query cfgdb version req"},
    {81, procKemoFetchCfgdbServer, "fetch cfgdb req"},
    {82, procKemoRestoreCfgdb, "restore cfgdb req"},
    {83, procImportWriteDirtyFlagReq, "write dirty flag"},
};
// Breaks the build when a row is added or removed without changing this count, so the table cannot
// grow or shrink unnoticed.
static_assert(sizeof(kDbManageReqDispatchFunc) / sizeof(kDbManageReqDispatchFunc[0]) == 16);

// Compares the opcodes row by row and returns a pointer into the constant table, valid for the
// life of the program. Row order need not follow the numbers: 88 stands before 81 and both are
// found. Opcode 61 matches no row and gives nullptr.
const DbManageRow *findDbManageRow(uint64_t opcode) {
  for (const DbManageRow &row : kDbManageReqDispatchFunc) {
    if (row.opcode == opcode) return &row;
  }
  return nullptr;
}

// Null until init creates the queue and again after destroyDbQueue; addDbManageReqToQueue takes
// null to mean that the service is not running.
CLUSTER_QUEUE *s_dbManagerQueue = nullptr;
sem_t s_dbManageThreadSem;
// Set to 1 by stopDbThread and back to 0 by init, so the service can be started again after a
// stop.
std::atomic<uint8_t> s_dbManageThreadExitFlag{0};
std::thread s_dbThread;

// Looks the opcode up a second time, since the request carries the number and not the row. The
// return value goes no further than the thread loop, which ignores it; the sender learns the
// outcome from the handler's answer.
int32_t procKemoServDbManageReq(const DbManageReq *req) {
  const DbManageRow *row = findDbManageRow(req->opcode);
  if (row == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc db manager req failed, opcoede = %llu",
             static_cast<unsigned long long>(req->opcode));
    // The thread owns the message by now, so with no handler to pass it to it must be freed here
    // or it would leak.
    freeRemoteProcessMsg(req->message);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO server proc msg(type:%s)", row->name);
  return row->handler(req->message, static_cast<uint32_t>(req->length));
}

// Takes one request per semaphore count and runs it to its end before waiting again, so a slow
// export delays the requests queued behind it. The exit flag is tested both before and after the
// wait.
void kemoServDbManageProcFunc(void) {
  while (s_dbManageThreadExitFlag.load() == 0) {
    // A signal can interrupt sem_wait without a post having arrived; retrying on EINTR keeps that
    // from being taken for a queued request.
    while (sem_wait(&s_dbManageThreadSem) != 0 && errno == EINTR) {
    }
    // The post made by stopDbThread has no element behind it, so the flag must be read before the
    // fetch. Requests still queued at this point stay there for destroyDbQueue to drop.
    if (s_dbManageThreadExitFlag.load() != 0) break;
    void *element = nullptr;
    if (CLUSTER_QUEUE_FetchNoWait(s_dbManagerQueue, &element) != 0 || element == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv get db manager req failed, db req is NULL.");
      continue;
    }
    auto *req = static_cast<DbManageReq *>(element);
    void *watchdog = startKemoServFlowMonitor(kDbManageWatchdogFlow);
    (void)procKemoServDbManageReq(req);
    // Frees the request element alone; the message inside it went to the handler, or was freed
    // when no row matched.
    freeKemoMemSub(req);
    endKemoServFlowMonitor(watchdog);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO db req process thread has been exited !");
}

// Queue destructor callback: a request that never reached its handler still owns its message, so
// both are freed, the message first because its pointer lives in the element.
void dropDbReq(void *element) {
  auto *req = static_cast<DbManageReq *>(element);
  freeRemoteProcessMsg(req->message);
  freeKemoMemSub(req);
}

// Call it when the DB thread has been joined or was never started, as that thread waits on this
// semaphore and fetches from this queue.
void destroyDbQueue(void) {
  if (s_dbManagerQueue != nullptr) CLUSTER_QUEUE_Destroy_Sub(s_dbManagerQueue, dropDbReq);
  s_dbManagerQueue = nullptr;
  (void)sem_destroy(&s_dbManageThreadSem);
}

struct ViewDbManageReq {
  uint64_t opcode;
  int32_t dbId;
  void *message;
  int32_t length;
};

CLUSTER_QUEUE *s_viewDbManagerQueue = nullptr;
sem_t s_viewDbManageThreadSem;
std::atomic<uint8_t> s_viewDbManageThreadExitFlag{0};
std::thread s_viewThread;

// A failed flush sends its own code to the requester, while the caller gets a plain -1. With a
// flush result of 5 the reply carries 5. Either way the reply is the last use of message here.
int32_t procKemoFlushViewDbReq(int32_t dbId, void *message, uint32_t length) {
  (void)length;
  int32_t ret = flushViewDbAfterCheck(dbId);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush view db return code(%d), need to handle.", ret);
    (void)servReplyErrorMsg(message, ret);
    return -1;
  }
  (void)servReplyOkMsg(message);
  return 0;
}

int32_t procKemoServViewDbManageReq(ViewDbManageReq *req) {
  if (req->opcode != kFlushViewOpcode) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc db manager req failed, opcoede = %llu",
             static_cast<unsigned long long>(req->opcode));
    return -1;
  }
  return procKemoFlushViewDbReq(req->dbId, req->message, static_cast<uint32_t>(req->length));
}

// Same wait, flag test and fetch as the DB management loop, but on its own queue and semaphore, so
// view flushes do not wait behind a long export or import. No flow monitor is started around these
// requests.
void kemoServViewDbManageProcFunc(void) {
  while (s_viewDbManageThreadExitFlag.load() == 0) {
    while (sem_wait(&s_viewDbManageThreadSem) != 0 && errno == EINTR) {
    }
    if (s_viewDbManageThreadExitFlag.load() != 0) break;
    void *element = nullptr;
    if (CLUSTER_QUEUE_FetchNoWait(s_viewDbManagerQueue, &element) != 0 || element == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv get db manager req failed, db req is NULL.");
      continue;
    }
    auto *req = static_cast<ViewDbManageReq *>(element);
    (void)procKemoServViewDbManageReq(req);
    freeKemoMemSub(req);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO db req process thread has been exited !");
}

// Runs for view requests still queued at destruction; like dropDbReq it frees the message before
// the element that points to it.
void dropViewReq(void *element) {
  auto *req = static_cast<ViewDbManageReq *>(element);
  freeRemoteProcessMsg(req->message);
  freeKemoMemSub(req);
}

void destroyViewQueue(void) {
  if (s_viewDbManagerQueue != nullptr) CLUSTER_QUEUE_Destroy_Sub(s_viewDbManagerQueue, dropViewReq);
  s_viewDbManagerQueue = nullptr;
  (void)sem_destroy(&s_viewDbManageThreadSem);
}
}  // namespace

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  // Registering and withdrawing go through the same three calls, so a hand-off added here is also
  // taken back at exit.
  setServHandOff(g_servHandOffs.dbManageQueue, addDbManageReqToQueue, on);
  setServHandOff(g_servHandOffs.importAck, replyImportRetToMaster, on);
  setServHandOff(g_transHandOffs.viewDbManageQueue, addViewDbManageReqToQueue, on);
}
}  // namespace

namespace {
// The flag is stored before the post: a thread woken first could find the flag still 0 and the
// queue empty, and go back to a wait that nobody ends. After the join the thread is no longer
// joinable, so a second call returns at once.
void stopDbThread(void) {
  if (!s_dbThread.joinable()) return;
  s_dbManageThreadExitFlag.store(1);
  (void)sem_post(&s_dbManageThreadSem);
  s_dbThread.join();
}
}  // namespace

// Builds in the order semaphore, queue, threads, hand-offs, because each stage uses the ones
// before it. Every failure undoes what was already built and returns -1 before the hand-offs are
// registered.
int32_t initKemoServDBManager(void) {
  (void)sem_init(&s_dbManageThreadSem, 0, 0);
  s_dbManagerQueue = CLUSTER_QUEUE_Create_Sub(kDbQueueSize, 0);
  if (s_dbManagerQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init db manager msg queue failed.");
    (void)sem_destroy(&s_dbManageThreadSem);
    return -1;
  }
  (void)sem_init(&s_viewDbManageThreadSem, 0, 0);
  s_viewDbManagerQueue = CLUSTER_QUEUE_Create_Sub(kViewQueueSize, 0);
  if (s_viewDbManagerQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init view db manager msg queue failed.");
    (void)sem_destroy(&s_viewDbManageThreadSem);
    // No thread runs yet, so the finished DB queue and its semaphore can be taken down directly.
    destroyDbQueue();
    return -1;
  }
  // Both flags are cleared before the threads start; a 1 left from an earlier stop would make the
  // new loops end at once.
  s_dbManageThreadExitFlag.store(0);
  s_viewDbManageThreadExitFlag.store(0);
  const char *failure = nullptr;
  // The std::thread constructor throws when no thread can be created. The text is set before each
  // attempt, so after the catch it names the step that failed, and null means both threads run.
  try {
    failure = "KEMO serv init db manager thread failed.";
    s_dbThread = std::thread(kemoServDbManageProcFunc);
    failure = "KEMO serv init view db manager thread failed.";
    s_viewThread = std::thread(kemoServViewDbManageProcFunc);
    failure = nullptr;
  } catch (...) {
  }
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "fail to create thread for handle db manager on server.");
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    // The view thread is the last step that can throw, so at most the DB thread is running here.
    // It must be joined before its queue is destroyed; if it never started, the call does nothing.
    stopDbThread();
    destroyDbQueue();
    destroyViewQueue();
    return -1;
  }
  // Comes last, so requests arriving through the hand-offs find both queues in place and both
  // threads started.
  setHandOffs(true);
  return 0;
}

// Withdraws the hand-offs first, then stops each thread before destroying its queue. A thread that
// is not joinable marks a half that is not running, so a call without a successful init skips both
// halves.
int32_t finiKemoServDbManager(void) {
  setHandOffs(false);
  if (s_dbThread.joinable()) {
    stopDbThread();
    destroyDbQueue();
  }
  if (s_viewThread.joinable()) {
    s_viewDbManageThreadExitFlag.store(1);
    (void)sem_post(&s_viewDbManageThreadSem);
    s_viewThread.join();
    destroyViewQueue();
  }
  return 0;
}

int32_t addViewDbManageReqToQueue(uint64_t opcode, int32_t dbId, void *message, uint32_t length) {
  if (s_viewDbManagerQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req queue is null.");
    return -1;
  }
  auto *req = static_cast<ViewDbManageReq *>(allocKemoMem(static_cast<int32_t>(sizeof(ViewDbManageReq))));
  if (req == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req malloc is null.");
    return -1;
  }
  req->opcode = opcode;
  req->dbId = dbId;
  req->message = message;
  req->length = static_cast<int32_t>(length);
  // When the add fails, only the new element is freed; the message goes back to the caller, who
  // still owns it.
  if (CLUSTER_QUEUE_Add(s_viewDbManagerQueue, req) != 0) {
    freeKemoMemSub(req);
    KEMO_LOG(LOG_LEVEL_WARN, "add db manage msg to queue failed.");
    return -1;
  }
  (void)sem_post(&s_viewDbManageThreadSem);
  return 0;
}

// Refuses an opcode such as 47 before allocating anything, so the caller can still answer on its
// message. After a successful add the element must not be touched again, since the thread may
// already have freed it; the post follows the add so that a woken thread finds an element.
int32_t addDbManageReqToQueue(uint64_t opcode, void *message, uint32_t length) {
  if (s_dbManagerQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req queue is null.");
    return -1;
  }
  if (findDbManageRow(opcode) == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc db manager req failed, opcoede = %llu",
             static_cast<unsigned long long>(opcode));
    return -1;
  }
  auto *req = static_cast<DbManageReq *>(allocKemoMem(static_cast<int32_t>(sizeof(DbManageReq))));
  if (req == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req malloc is null.");
    return -1;
  }
  req->opcode = opcode;
  req->message = message;
  req->length = static_cast<int32_t>(length);
  int32_t ret = CLUSTER_QUEUE_Add(s_dbManagerQueue, req);
  if (ret != 0) {
    freeKemoMemSub(req);
    KEMO_LOG(LOG_LEVEL_WARN, "add db manage msg to queue failed.ret:%d", ret);
    return -1;
  }
  (void)sem_post(&s_dbManageThreadSem);
  return 0;
}

// Builds the acknowledgement in a chain that stops at the first failing step, with the null check
// first so that later steps get a real archive. The message is freed here only when building
// fails; once it is passed to the post, this function leaves it alone.
int32_t replyImportRetToMaster(int32_t result, void *message, uint64_t opcode) {
  ArchiveObj *archive = newArchiveObj(1, IMPORT_ACK_ITEMS);
  const char *failure = nullptr;
  if (archive == nullptr) {
    failure = "KEMO server reply import result failed, create archive fail.";
  } else if (OArchiveStartObjOper(archive, opcode) != 0) {
    failure = "KEMO server reply import result failed, start archive failed.";
  } else if (OArchiveImportAck(archive, static_cast<int16_t>(getLocalNodeId()), result) != 0) {
    failure = "KEMO server reply import result failed, OArchive ack failed.";
  }
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    freeRemoteProcessMsg(message);
    freeArchiveObj(archive);
    return -1;
  }
  int32_t ret = postAckToSrcNode(message, archive);
  // Released after the post on success and failure alike, since the archive still belongs to this
  // function.
  freeArchiveObj(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server reply import result failed, post ack failed.");
    return -1;
  }
  return 0;
}
