// Manage-message queues and query replies. Three bounded queues, each with a
// counting semaphore and exactly one worker thread (started detached at init,
// never stopped by the server); producers are the bus's request and
// completion threads and, for the conflict queue, the two other workers. The
// semaphore is posted once per record added, so each queue's records are
// handled one at a time in order. The queues are one array of ManageQueue
// records; no lock of its own: the queues lock inside. The handlers belong to
// the subsystems above and are reached through their hand-offs.
#include "messaging/manage_queue.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "messaging/dbctl_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/flow_monitor.h"
#include "state/serv_state.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/queue/cluster_queue.h"

#define MANAGE_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {

constexpr uint32_t MANAGE_RETRY_SLEEP_TICKS = 20;  // 200 ms between conflict passes
constexpr uint32_t CFGDB_NAME_SIZE = 256;
constexpr int32_t SUB_ERR_NO_DB = 3;
constexpr int32_t BACKUP_NO_CFGDB = 2;

// ---- the queues ------------------------------------------------------------------------

// The three queues, in the order the init row creates them.
enum ManageQueueId : uint32_t { MANAGE_QUEUE_ACK = 0, MANAGE_QUEUE_CONFLICT = 1, MANAGE_QUEUE_MSG = 2 };
constexpr uint32_t MANAGE_QUEUE_NUM = 3;

// How a queue's pass treats its records.
enum class ManagePass {
  REQUEST,   // busy records go on to the conflict queue
  CONFLICT,  // sleeps before each record; a record out of attempts is dropped
  ACK,       // never retried: the handler owns what the record carries
};

void noSessions(void) {}

// The manage worker's end frees every client session.
void destroySessions(void) { callServHandOff(g_servHandOffs.sessionDestroy, noSessions); }

// The refusal line of queue id, rate-limited at a call site of its own.
template <uint32_t id>
void logAddRefused(const char *format, uint64_t count) {
  MANAGE_LOG_LIMITED(LOG_LEVEL_ERR, format, static_cast<unsigned long long>(count));
}

struct ManageQueue {
  std::atomic<CLUSTER_QUEUE *> queue;
  sem_t sem;
  std::atomic<uint32_t> exitFlag;
  ManagePass pass;
  uint32_t flowId;
  const char *nullText;     // adding while the queue does not exist
  const char *addFailText;  // a refused add, with the opcode (the attempts for the conflict queue)
  void (*logAddRefusal)(const char *format, uint64_t count);
  const char *exitText;        // the worker left its loop
  const char *queueFailText;   // init: semaphore or queue
  const char *threadFailText;  // init: the worker
  const char *initFailText;    // init: said after either failure; null for none
  void (*atWorkerEnd)(void);   // run when the worker leaves its loop; null for none
};

ManageQueue s_manageQueues[MANAGE_QUEUE_NUM] = {
    {{nullptr},
     {},
     {0},
     ManagePass::ACK,
     KEMO_FLOW_MANAGE_MSG_ACK,
     "KEMO manage msg ack queue is null.",
     "Add manage msg ack to queue failed, opCode=%llu.",
     logAddRefused<MANAGE_QUEUE_ACK>,
     "Proc ack thread has been exited !",
     "Init db manager msg ack queue failed.",
     "fail to create thread for handle manager msg ack on server.",
     "Init db manager msg ack failed.",
     nullptr},
    {{nullptr},
     {},
     {0},
     ManagePass::CONFLICT,
     KEMO_FLOW_MANAGE_CONFLICT,
     "KEMO manage msg queue is null.",
     "Add manage msg to queue failed, retryTimes=%llu.",
     logAddRefused<MANAGE_QUEUE_CONFLICT>,
     "Proc conflict thread has been exited !",
     "Init db manager conflict msg queue failed.",
     "fail to create thread for handle manager conflict msg on server.",
     "Init db manager conflict msg failed.",
     nullptr},
    {{nullptr},
     {},
     {0},
     ManagePass::REQUEST,
     KEMO_FLOW_MANAGE_MSG,
     "KEMO manage msg queue is null.",
     "Add manage msg to queue failed, opCode=%llu.",
     logAddRefused<MANAGE_QUEUE_MSG>,
     "KEMO db req process thread has been exited !",
     "Init db manager msg queue failed.",
     "fail to create thread for handle manager msg on server.",
     nullptr,
     destroySessions},
};

// Workers that have not left their loops yet (for the test build's stop).
std::mutex s_workerLock;
std::condition_variable s_workerGone;
uint32_t s_workerCount = 0;

std::atomic<void (*)(uint32_t)> s_retrySleep{DRUK_sleep};

// ---- unregistered hand-offs --------------------------------------------------------------
// What the subsystems answer before they register (and messaging alone).

int32_t noDbToSubscribe(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return SUB_ERR_NO_DB;
}

int32_t noSubscriptionFound(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return -1;
}

// Nothing published: the acknowledgement releases what it carries.
int32_t releaseAck(int32_t result, ArchiveObj *reply, void *userData) {
  (void)result;
  freeArchiveObj(reply);
  if (userData != nullptr) {
    freeKemoMemSub(userData);
  }
  return 0;
}

// No report in progress: the reporter is woken with the result.
int32_t wakeSnapshotReporter(int32_t result, ArchiveObj *reply, void *userData) {
  freeArchiveObj(reply);
  SyncContext *context = static_cast<SyncContext *>(userData);
  if (context != nullptr) {
    context->result = result == 0 ? 0 : -1;
  }
  return notifySyncContext(context) == 0 ? 0 : -1;
}

// No daily backup retained: an empty list.
int32_t noBackupFiles(char **text) {
  if (text == nullptr) {
    return -1;
  }
  *text = static_cast<char *>(allocKemoMem(1));
  if (*text == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "alloc mem fail.");
    return -1;
  }
  return 0;
}

int32_t noCfgDbToBackup(void) {
  KEMO_LOG(LOG_LEVEL_ERR, "no cfgdb inst.");
  return BACKUP_NO_CFGDB;
}

int32_t noCfgdbBackupInfo(char *name, uint32_t *schemaVersion, uint64_t *time) {
  if (name == nullptr || schemaVersion == nullptr || time == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "input null.");
    return -1;
  }
  memset_s(name, CFGDB_NAME_SIZE, 0, CFGDB_NAME_SIZE);
  *schemaVersion = 0;
  *time = 0;
  return 0;
}

bool versionsEqualUnregistered(void) { return true; }

// Waits for one post, again after EINTR; another failure goes on to the fetch.
void waitQueueSem(sem_t *sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

ManageMsg *fetchRecord(CLUSTER_QUEUE *queue) {
  void *element = nullptr;
  if (queue == nullptr || CLUSTER_QUEUE_FetchNoWait(queue, &element) != CLUSTER_QUEUE_OK) {
    return nullptr;
  }
  return static_cast<ManageMsg *>(element);
}

// Ends the life of everything a record carries that no handler took: the
// client waiting for an answer gets an error reply with code, the reply
// archive is freed, a snapshot reporter is woken with -1 (its SyncContext is
// the reporter's to free), other user data is freed. Then the record.
void dropManageMsg(ManageMsg *record, int32_t code) {
  if (record->message != nullptr) {
    servReplyErrorMsg(record->message, code);
    record->message = nullptr;
  }
  freeArchiveObj(record->reply);
  record->reply = nullptr;
  if (record->userData != nullptr) {
    if (record->opcode == MANAGE_OP_SYNC_SNAPSHOT_ACK) {
      SyncContext *context = static_cast<SyncContext *>(record->userData);
      context->result = -1;
      notifySyncContext(context);
    } else {
      freeKemoMemSub(record->userData);
    }
    record->userData = nullptr;
  }
  freeKemoMemSub(record);
}

// Queues record (a refusal, -4 full included, leaves it with the caller); 0
// or -1. count is what the refusal line names: the opcode or the attempts.
int32_t queueRecord(ManageQueue *q, ManageMsg *record, uint64_t count) {
  if (CLUSTER_QUEUE_Add(q->queue.load(), record) == CLUSTER_QUEUE_OK) {
    sem_post(&q->sem);
    return 0;
  }
  q->logAddRefusal(q->addFailText, count);
  return -1;
}

int32_t addRecord(ManageQueue *q, uint64_t opcode, void *message, uint32_t length, int32_t result,
                  ArchiveObj *reply, void *userData) {
  if (q->queue.load() == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", q->nullText);
    return -1;
  }
  ManageMsg *record = static_cast<ManageMsg *>(allocKemoMem(sizeof(ManageMsg)));
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "manageMsg pointer is NULL.");
    return -1;
  }
  record->message = message;
  record->length = length;
  record->opcode = opcode;
  record->reply = reply;
  record->result = result;
  record->userData = userData;
  record->retries = 0;
  if (queueRecord(q, record, opcode) == 0) {
    return 0;
  }
  freeKemoMemSub(record);
  return -1;
}

// After a handler ran: a busy record goes to the conflict queue (dropped when
// it cannot), any other is freed; what it carried is the handler's.
void finishRecord(ManageMsg *record, int32_t result) {
  if (result != MANAGE_MSG_BUSY) {
    freeKemoMemSub(record);
    return;
  }
  if (addManageConflictMsgToQueue(record) != 0) {
    dropManageMsg(record, MANAGE_MSG_BUSY);
  }
}

// ---- subscription requests ---------------------------------------------------------------

// One kind of subscription request: its handler and the texts and answer of
// its failures.
struct SubRequestKind {
  const std::atomic<ManageSubFn> *handler;
  ManageSubFn unregistered;
  const char *unreadableText;
  const char *failText;
  bool limitedLog;   // busy and failure lines rate-limited, busy at level INFO
  bool replyResult;  // the failure reply carries the handler's result (else -1)
  uint64_t replyOpcode;
};

const SubRequestKind s_regSub = {&g_servHandOffs.regSub,
                                 noDbToSubscribe,
                                 "KEMO server proc client Reg sub req fail, deserialize data failed.",
                                 "KEMO server proc client Reg sub req fail.",
                                 false,
                                 true,
                                 MANAGE_OP_REG_SUB_REPLY};
const SubRequestKind s_delSub = {&g_servHandOffs.delSub,
                                 noSubscriptionFound,
                                 "KEMO server proc client Del sub req fail, deserialize data failed.",
                                 "KEMO server proc client Del sub req fail.",
                                 false,
                                 false,
                                 MANAGE_OP_DEL_SUB};
const SubRequestKind s_addAllRegSub = {&g_servHandOffs.addAllRegSub,
                                       noSubscriptionFound,
                                       "KEMO server proc client All sub req fail, deserialize data failed.",
                                       "KEMO server proc client All sub req fail.",
                                       true,
                                       true,
                                       MANAGE_OP_ADD_ALL_REG};

int32_t procSubRequest(const SubRequestKind &kind, void *message, uint32_t length);

// ---- dispatch ------------------------------------------------------------------------

int32_t dispatchRegSub(ManageMsg *record) { return procKemoRegSubMsg(record->message, record->length); }
int32_t dispatchAddAllReg(ManageMsg *record) { return procKemoAddAllRegMsg(record->message, record->length); }
int32_t dispatchDelSub(ManageMsg *record) { return procKemoDelSubMsg(record->message, record->length); }
int32_t dispatchPubAck(ManageMsg *record) {
  return callServHandOff(g_servHandOffs.regPubInfoAck, releaseAck, record->result, record->reply,
                         record->userData);
}
int32_t dispatchSyncSnapshotAck(ManageMsg *record) {
  return callServHandOff(g_servHandOffs.syncSnapshotAck, wakeSnapshotReporter, record->result, record->reply,
                         record->userData);
}
int32_t dispatchSyncDbVersAck(ManageMsg *record) {
  return callServHandOff(g_servHandOffs.syncDbVersAck, releaseAck, record->result, record->reply,
                         record->userData);
}

struct ManageMsgEntry {
  uint64_t opcode;
  int32_t (*handler)(ManageMsg *record);
};

constexpr ManageMsgEntry g_kemoServManageMsgTable[] = {
    {MANAGE_OP_REG_SUB, dispatchRegSub},
    {MANAGE_OP_ADD_ALL_REG, dispatchAddAllReg},
    {MANAGE_OP_DEL_SUB, dispatchDelSub},
    {MANAGE_OP_PUB_ACK, dispatchPubAck},
    {MANAGE_OP_SYNC_SNAPSHOT_ACK, dispatchSyncSnapshotAck},
    {MANAGE_OP_SYNC_DB_VERS_ACK, dispatchSyncDbVersAck},
};

// ---- workers -------------------------------------------------------------------------

void workerGone() {
  std::lock_guard<std::mutex> guard(s_workerLock);
  s_workerCount--;
  s_workerGone.notify_all();
}

// One pass of a worker: wait for a post, handle at most one record.
void runManageQueuePass(ManageQueue *q) {
  waitQueueSem(&q->sem);
  if (q->pass == ManagePass::CONFLICT) {
    s_retrySleep.load()(MANAGE_RETRY_SLEEP_TICKS);
  }
  ManageMsg *record = fetchRecord(q->queue.load());
  if (record == nullptr) {
    return;
  }
  if (q->pass == ManagePass::CONFLICT && record->retries >= MANAGE_MSG_MAX_RETRIES) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client Reg retry for max times.");
    dropManageMsg(record, MANAGE_MSG_BUSY);
    return;
  }
  void *flow = startKemoServFlowMonitor(q->flowId);
  int32_t result = procKemoServManageMsg(record);
  if (q->pass == ManagePass::ACK) {
    freeKemoMemSub(record);
  } else {
    finishRecord(record, result);
  }
  endKemoServFlowMonitor(flow);
}

void *manageQueueWorker(void *arg) {
  ManageQueue *q = static_cast<ManageQueue *>(arg);
  while (q->exitFlag.load() == 0) {
    runManageQueuePass(q);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "%s", q->exitText);
  if (q->atWorkerEnd != nullptr) {
    q->atWorkerEnd();
  }
  workerGone();
  return nullptr;
}

int32_t startWorker(ManageQueue *q) {
  {
    std::lock_guard<std::mutex> guard(s_workerLock);
    s_workerCount++;
  }
  uint64_t threadId = 0;
  if (DRUK_CreateThread(manageQueueWorker, q, &threadId) != 0) {
    workerGone();
    return -1;
  }
  return 0;
}

int32_t createQueue(ManageQueue *q) {
  if (sem_init(&q->sem, 0, 0) != 0) {
    return -1;
  }
  CLUSTER_QUEUE *queue = CLUSTER_QUEUE_Create_Sub(MANAGE_QUEUE_CAPACITY, KEMO_PID_SERVER);
  if (queue == nullptr) {
    sem_destroy(&q->sem);
    return -1;
  }
  q->queue.store(queue);
  return 0;
}

// Semaphore and queue, then the worker; 0 or -1. What was created before a
// failure stays: the init flow fails as a whole.
int32_t initManageQueue(ManageQueue *q) {
  const char *failText = nullptr;
  if (createQueue(q) != 0) {
    failText = q->queueFailText;
  } else if (startWorker(q) != 0) {
    failText = q->threadFailText;
  }
  if (failText == nullptr) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "%s", failText);
  if (q->initFailText != nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", q->initFailText);
  }
  return -1;
}

// ---- replies -------------------------------------------------------------------------

// A request whose answer cannot be built still ends its life: an error reply
// (or, outside the working states, a plain free) tells the waiting client.
void endUnanswered(void *message) { servReplyErrorMsg(message, -1); }

// Posts a reply built for a request of the DB management thread; 0 or -1.
int32_t postQueryReply(void *message, ArchiveObj *archive, const char *buildFail, const char *postFail) {
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", buildFail);
    endUnanswered(message);
    return -1;
  }
  int32_t ret = postAckToSrcNode(message, archive);
  freeArchiveObj(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", postFail);
    return -1;
  }
  return 0;
}

}  // namespace

// ---- init ------------------------------------------------------------------------------

int32_t initServManageMsgAck(void) { return initManageQueue(&s_manageQueues[MANAGE_QUEUE_ACK]); }

int32_t initServManageConflictMsg(void) { return initManageQueue(&s_manageQueues[MANAGE_QUEUE_CONFLICT]); }

int32_t initServManageMsgQueue(void) { return initManageQueue(&s_manageQueues[MANAGE_QUEUE_MSG]); }

// ---- producers -----------------------------------------------------------------------

int32_t addManageMsgToQueue(uint64_t opcode, void *message, uint32_t length, int32_t result,
                            ArchiveObj *reply, void *userData) {
  return addRecord(&s_manageQueues[MANAGE_QUEUE_MSG], opcode, message, length, result, reply, userData);
}

int32_t addManageMsgAckToQueue(uint64_t opcode, void *message, uint32_t length, int32_t result,
                               ArchiveObj *reply, void *userData) {
  return addRecord(&s_manageQueues[MANAGE_QUEUE_ACK], opcode, message, length, result, reply, userData);
}

int32_t addManageConflictMsgToQueue(ManageMsg *record) {
  ManageQueue *q = &s_manageQueues[MANAGE_QUEUE_CONFLICT];
  if (q->queue.load() == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", q->nullText);
    return -1;
  }
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "manageMsg pointer is NULL.");
    return -1;
  }
  record->retries++;
  return queueRecord(q, record, record->retries);
}

// ---- consumers -----------------------------------------------------------------------

ManageMsg *fetchManagerMsgFromQueue(void) {
  return fetchRecord(s_manageQueues[MANAGE_QUEUE_MSG].queue.load());
}
ManageMsg *fetchManagerConflictMsgFromQueue(void) {
  return fetchRecord(s_manageQueues[MANAGE_QUEUE_CONFLICT].queue.load());
}
ManageMsg *fetchManagerMsgAckFromQueue(void) {
  return fetchRecord(s_manageQueues[MANAGE_QUEUE_ACK].queue.load());
}

int32_t procKemoServManageMsg(ManageMsg *record) {
  if (record == nullptr) {
    return -1;
  }
  for (const ManageMsgEntry &entry : g_kemoServManageMsgTable) {
    if (entry.opcode == record->opcode) {
      return entry.handler(record);
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc manager msg failed, opcoede = %llu",
           static_cast<unsigned long long>(record->opcode));
  // Nobody else will release what the record carries: answer and free it here,
  // leaving the record itself to the worker.
  if (record->message != nullptr) {
    servReplyErrorMsg(record->message, -1);
    record->message = nullptr;
  }
  freeArchiveObj(record->reply);
  record->reply = nullptr;
  if (record->userData != nullptr) {
    freeKemoMemSub(record->userData);
    record->userData = nullptr;
  }
  return -1;
}

void startProcManagerMsg(void) { runManageQueuePass(&s_manageQueues[MANAGE_QUEUE_MSG]); }
void startProcManagerConflictMsg(void) { runManageQueuePass(&s_manageQueues[MANAGE_QUEUE_CONFLICT]); }
void startProcManagerMsgAck(void) { runManageQueuePass(&s_manageQueues[MANAGE_QUEUE_ACK]); }

// ---- subscription requests -------------------------------------------------------------

namespace {

int32_t procSubRequest(const SubRequestKind &kind, void *message, uint32_t length) {
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Input para are NULL.");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", kind.unreadableText);
    endUnanswered(message);
    return -1;
  }
  int32_t ret = callServHandOff(*kind.handler, kind.unregistered, message, archive);
  freeArchiveObj(archive);
  if (ret == MANAGE_MSG_BUSY) {
    if (kind.limitedLog) {
      MANAGE_LOG_LIMITED(LOG_LEVEL_INFO, "Db is busy, wait to next check.");
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "Db is besy, wait to next check.");
    }
    return MANAGE_MSG_BUSY;
  }
  if (ret == 0) {
    return 0;
  }
  if (kind.limitedLog) {
    MANAGE_LOG_LIMITED(LOG_LEVEL_WARN, "%s", kind.failText);
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", kind.failText);
  }
  int32_t code = kind.replyResult ? ret : -1;
  servReplyProcessResult(code, message, kind.replyOpcode);
  return code;
}

}  // namespace

int32_t procKemoRegSubMsg(void *message, uint32_t length) {
  return procSubRequest(s_regSub, message, length);
}
int32_t procKemoDelSubMsg(void *message, uint32_t length) {
  return procSubRequest(s_delSub, message, length);
}
int32_t procKemoAddAllRegMsg(void *message, uint32_t length) {
  return procSubRequest(s_addAllRegSub, message, length);
}

// ---- query replies -----------------------------------------------------------------------

int32_t procClientQueryKemoStatus(void *message) {
  if (message == nullptr) {
    return -1;
  }
  uint16_t role = getKemoServRole();
  uint16_t value = KEMO_ABNORMAL_STATE;
  if (role == KEMO_SERV_MASTER_ROLE) {
    value = getKemoServState();
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "QUERY_STATUS: KEMO serv master state is %u.", role);
  }
  return servReplyKemoStatus(value, message, DBCTL_OP_STATUS);
}

int32_t servReplyKemoStatus(uint16_t value, void *message, uint64_t opcode) {
  ArchiveObj *archive = createKemoStatusDesArch(value, opcode);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "QUERY_STATUS: KEMO server reply kemo status to KEMO client fail, create status "
             "describiton archive fail.");
    return -1;
  }
  if (postAckToSrcNode(message, archive) != 0) {
    // The post consumed the request either way.
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO server reply kemo server status to KEMO client fail, post ack to client fail.");
  }
  freeArchiveObj(archive);
  return 0;
}

int32_t procClientQueryKemoBackupFiles(void *message) {
  if (message == nullptr) {
    return -1;
  }
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    // The role changed after the master gate: the entry answers "not master".
    KEMO_LOG(LOG_LEVEL_INFO, "only master has backup files.");
    return KEMO_ERR_NOT_MASTER;
  }
  char *text = nullptr;
  if (callServHandOff(g_servHandOffs.getAllBackupFiles, noBackupFiles, &text) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get backup files info fail.");
    return -1;
  }
  int32_t ret = servReplyKemoBackupFiles(text, message);
  if (text != nullptr) {
    freeKemoMemSub(text);
  }
  return ret;
}

int32_t servReplyKemoBackupFiles(const char *text, void *message) {
  ArchiveObj *archive = createKemoBackupFilesDesArch(text);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "QUERY_STATUS: KEMO server reply kemo status to KEMO client fail, create status "
             "describiton archive fail.");
    return -1;
  }
  if (postAckToSrcNode(message, archive) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO server reply kemo server status to KEMO client fail, post ack to client fail.");
  }
  freeArchiveObj(archive);
  return 0;
}

int32_t procKemoActivePingReq(void *message, uint32_t length) {
  (void)length;
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO server receive active ping req.");
  return postQueryReply(message, createKemoActivePingArch(0, DBCTL_OP_ACTIVE_PING),
                        "KEMO server create status describiton archive fail.",
                        "KEMO server reply kemo server post ack to client fail.");
}

int32_t procQueryLogStatusReq(void *message) {
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server receive query msg status req.");
  uint16_t role = getKemoServRole();
  int32_t value = 1;
  if (isMasterOrSlave(role)) {
    value = callServHandOff(g_servHandOffs.versionsEqual, versionsEqualUnregistered) ? 1 : 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server receive query msg status req(%d).", value);
  return postQueryReply(message, createVersionStateArch(value, DBCTL_OP_VERSION_STATE),
                        "KEMO server create status describiton archive fail.",
                        "KEMO server reply kemo server post ack to client fail.");
}

int32_t procKemoBackupCfgdb(void *message, uint32_t length) {
  (void)length;
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  int32_t ret = callServHandOff(g_servHandOffs.backupCfgDb, noCfgDbToBackup);
  if (ret == 0) {
    return servReplyOkMsg(message);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO server backup cfgdb fail.");
  servReplyErrorMsg(message, ret);
  return ret;
}

int32_t procKemoGetCfgdbBackup(void *message, uint32_t length) {
  (void)length;
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  char name[CFGDB_NAME_SIZE] = {};
  uint32_t schemaVersion = 0;
  uint64_t time = 0;
  int32_t ret =
      callServHandOff(g_servHandOffs.getCfgdbBackupInfo, noCfgdbBackupInfo, name, &schemaVersion, &time);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get backup files info fail.");
    servReplyErrorMsg(message, ret);
    return -1;
  }
  name[CFGDB_NAME_SIZE - 1] = '\0';
  return servReplyKemoCfgdbBackup(name, schemaVersion, time, message);
}

int32_t servReplyKemoCfgdbBackup(const char *name, uint32_t schemaVersion, uint64_t time, void *message) {
  return postQueryReply(message, createKemoCfgdbBackupDesArch(name, schemaVersion, time),
                        "create status describiton archive fail.", "post ack to client fail.");
}

int32_t procKemoGetSchemaVersion(void *message) {
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  return servReplyKemoSchemaVersion(KEMO_SCHEMA_VERSION, DRUK_GetTime(nullptr), message);
}

int32_t servReplyKemoSchemaVersion(uint32_t version, uint64_t time, void *message) {
  return postQueryReply(message, createKemoSchemaVersionDesArch(version, time),
                        "create status describiton archive fail.", "post ack to client fail.");
}

// ---- test seams ------------------------------------------------------------------------

#ifdef KEMO_TEST_HOOKS
void manageQueueTestSetRetrySleep(void (*sleepTicks)(uint32_t ticks)) {
  s_retrySleep.store(sleepTicks != nullptr ? sleepTicks : DRUK_sleep);
}

int32_t manageQueueTestInitQueues(void) {
  for (ManageQueue &q : s_manageQueues) {
    if (createQueue(&q) != 0) {
      return -1;
    }
  }
  return 0;
}

void manageQueueTestStopWorkers(void) {
  for (ManageQueue &q : s_manageQueues) {
    q.exitFlag.store(1);
    sem_post(&q.sem);
  }
  {
    std::unique_lock<std::mutex> lock(s_workerLock);
    s_workerGone.wait(lock, [] { return s_workerCount == 0; });
  }
  for (ManageQueue &q : s_manageQueues) {
    q.exitFlag.store(0);
  }
}

void manageQueueTestDestroyQueues(void) {
  for (ManageQueue &q : s_manageQueues) {
    CLUSTER_QUEUE *queue = q.queue.exchange(nullptr);
    if (queue == nullptr) {
      continue;
    }
    for (ManageMsg *record = fetchRecord(queue); record != nullptr; record = fetchRecord(queue)) {
      dropManageMsg(record, -1);
    }
    CLUSTER_QUEUE_Destroy_Sub(queue, nullptr);
    sem_destroy(&q.sem);
  }
}
#endif
