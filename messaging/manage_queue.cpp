// Manage-message queues and query replies. Three bounded queues, each with a
// counting semaphore and exactly one worker thread (started detached at init,
// never stopped by the server); producers are the bus's request and
// completion threads and, for the conflict queue, the two other workers. The
// semaphore is posted once per record added, so each queue's records are
// handled one at a time in order. No lock of its own: the queues lock inside.
#include "messaging/manage_queue.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "state/flow_monitor.h"
#include "state/serv_state.h"
#include "instance/paxos_binding.h"
#include "manage/backup.h"
#include "messaging/dbctl_payload.h"
#include "messaging/serv_reply.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "publish/pub_ack.h"
#include "publish/session.h"
#include "publish/sub_request.h"
#include "syslib/queue/cluster_queue.h"
#include "transaction/snapshot_sync.h"

#define MANAGE_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {

constexpr uint32_t MANAGE_RETRY_SLEEP_TICKS = 20;  // 200 ms between conflict passes
constexpr uint32_t CFGDB_NAME_SIZE = 256;

std::atomic<CLUSTER_QUEUE *> s_managerMsgQueue{nullptr};
std::atomic<CLUSTER_QUEUE *> s_managerConflictMsgQueue{nullptr};
std::atomic<CLUSTER_QUEUE *> s_msgAckManageQueue{nullptr};
sem_t s_msgManageThreadSem;
sem_t s_conflictMsgManageThreadSem;
sem_t s_msgAckManageThreadSem;
std::atomic<uint32_t> s_msgManageThreadExitFlag{0};
std::atomic<uint32_t> s_conflictMsgManageThreadExitFlag{0};
std::atomic<uint32_t> s_msgAckManageThreadExitFlag{0};

// Workers that have not left their loops yet (for the test build's stop).
std::mutex s_workerLock;
std::condition_variable s_workerGone;
uint32_t s_workerCount = 0;

constexpr ManageMsgCallOuts s_realCallOuts = {
    kemoProcessRegSubInfo, kemoProcessDelSubInfo, kemoProcessAddAllRegSubInfo, procKemoRegPubInfoAck,
    procSyncSnapshotAck,   procSyncDbVersAck,     getAllBackupFiles,           kemoServerBackupCfgDb,
    getCfgdbBackupInfo,    isSnapShotAndPaxosVersionEqual,
};
std::atomic<const ManageMsgCallOuts *> s_callOuts{&s_realCallOuts};
std::atomic<void (*)(uint32_t)> s_retrySleep{DRUK_sleep};

const ManageMsgCallOuts *callOuts() { return s_callOuts.load(std::memory_order_acquire); }

// Waits for one post, again after EINTR; another failure goes on to the fetch.
void waitQueueSem(sem_t *sem)
{
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

ManageMsg *fetchRecord(CLUSTER_QUEUE *queue)
{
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
void dropManageMsg(ManageMsg *record, int32_t code)
{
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

int32_t addRecord(CLUSTER_QUEUE *queue, sem_t *sem, bool ack, uint64_t opcode, void *message, uint32_t length,
                  int32_t result, ArchiveObj *reply, void *userData)
{
  if (queue == nullptr) {
    if (ack) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO manage msg ack queue is null.");
    } else {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO manage msg queue is null.");
    }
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
  // Any refusal, -4 (full) included, leaves everything with the producer.
  if (CLUSTER_QUEUE_Add(queue, record) == CLUSTER_QUEUE_OK) {
    sem_post(sem);
    return 0;
  }
  freeKemoMemSub(record);
  if (ack) {
    MANAGE_LOG_LIMITED(LOG_LEVEL_ERR, "Add manage msg ack to queue failed, opCode=%llu.",
                       static_cast<unsigned long long>(opcode));
  } else {
    MANAGE_LOG_LIMITED(LOG_LEVEL_ERR, "Add manage msg to queue failed, opCode=%llu.",
                       static_cast<unsigned long long>(opcode));
  }
  return -1;
}

// After a handler ran: a busy record goes to the conflict queue (dropped when
// it cannot), any other is freed; what it carried is the handler's.
void finishRecord(ManageMsg *record, int32_t result)
{
  if (result != MANAGE_MSG_BUSY) {
    freeKemoMemSub(record);
    return;
  }
  if (addManageConflictMsgToQueue(record) != 0) {
    dropManageMsg(record, MANAGE_MSG_BUSY);
  }
}

// ---- dispatch ------------------------------------------------------------------------

int32_t dispatchRegSub(ManageMsg *record) { return procKemoRegSubMsg(record->message, record->length); }
int32_t dispatchAddAllReg(ManageMsg *record) { return procKemoAddAllRegMsg(record->message, record->length); }
int32_t dispatchDelSub(ManageMsg *record) { return procKemoDelSubMsg(record->message, record->length); }
int32_t dispatchPubAck(ManageMsg *record)
{
  return callOuts()->regPubInfoAck(record->result, record->reply, record->userData);
}
int32_t dispatchSyncSnapshotAck(ManageMsg *record)
{
  return callOuts()->syncSnapshotAck(record->result, record->reply, record->userData);
}
int32_t dispatchSyncDbVersAck(ManageMsg *record)
{
  return callOuts()->syncDbVersAck(record->result, record->reply, record->userData);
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

void workerGone()
{
  std::lock_guard<std::mutex> guard(s_workerLock);
  s_workerCount--;
  s_workerGone.notify_all();
}

void *kemoServManageMsgProcFunc(void *arg)
{
  (void)arg;
  while (s_msgManageThreadExitFlag.load() == 0) {
    startProcManagerMsg();
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO db req process thread has been exited !");
  kemoServerSessionDestroy();
  workerGone();
  return nullptr;
}

void *kemoServManageConflictMsgProcFunc(void *arg)
{
  (void)arg;
  while (s_conflictMsgManageThreadExitFlag.load() == 0) {
    startProcManagerConflictMsg();
  }
  KEMO_LOG(LOG_LEVEL_ERR, "Proc conflict thread has been exited !");
  workerGone();
  return nullptr;
}

void *kemoServManageMsgAckProcFunc(void *arg)
{
  (void)arg;
  while (s_msgAckManageThreadExitFlag.load() == 0) {
    startProcManagerMsgAck();
  }
  KEMO_LOG(LOG_LEVEL_ERR, "Proc ack thread has been exited !");
  workerGone();
  return nullptr;
}

int32_t startWorker(DrukThreadRoutine routine)
{
  {
    std::lock_guard<std::mutex> guard(s_workerLock);
    s_workerCount++;
  }
  uint64_t threadId = 0;
  if (DRUK_CreateThread(routine, nullptr, &threadId) != 0) {
    workerGone();
    return -1;
  }
  return 0;
}

int32_t createQueue(std::atomic<CLUSTER_QUEUE *> *handle, sem_t *sem)
{
  if (sem_init(sem, 0, 0) != 0) {
    return -1;
  }
  CLUSTER_QUEUE *queue = CLUSTER_QUEUE_Create_Sub(MANAGE_QUEUE_CAPACITY, KEMO_PID_SERVER);
  if (queue == nullptr) {
    sem_destroy(sem);
    return -1;
  }
  handle->store(queue);
  return 0;
}

// ---- replies -------------------------------------------------------------------------

// A request whose answer cannot be built still ends its life: an error reply
// (or, outside the working states, a plain free) tells the waiting client.
void endUnanswered(void *message) { servReplyErrorMsg(message, -1); }

// Posts a reply built for a request of the DB management thread; 0 or -1.
int32_t postQueryReply(void *message, ArchiveObj *archive, const char *buildFail, const char *postFail)
{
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

int32_t initServManageMsgAck(void)
{
  if (createQueue(&s_msgAckManageQueue, &s_msgAckManageThreadSem) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager msg ack queue failed.");
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager msg ack failed.");
    return -1;
  }
  if (startWorker(kemoServManageMsgAckProcFunc) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "fail to create thread for handle manager msg ack on server.");
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager msg ack failed.");
    return -1;
  }
  return 0;
}

int32_t initServManageConflictMsg(void)
{
  if (createQueue(&s_managerConflictMsgQueue, &s_conflictMsgManageThreadSem) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager conflict msg queue failed.");
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager conflict msg failed.");
    return -1;
  }
  if (startWorker(kemoServManageConflictMsgProcFunc) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "fail to create thread for handle manager conflict msg on server.");
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager conflict msg failed.");
    return -1;
  }
  return 0;
}

int32_t initMsgManageThread(void) { return startWorker(kemoServManageMsgProcFunc); }

int32_t initServManageMsgQueue(void)
{
  if (createQueue(&s_managerMsgQueue, &s_msgManageThreadSem) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init db manager msg queue failed.");
    return -1;
  }
  if (initMsgManageThread() != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "fail to create thread for handle manager msg on server.");
    return -1;
  }
  return 0;
}

// ---- producers -----------------------------------------------------------------------

int32_t addManageMsgToQueue(uint64_t opcode, void *message, uint32_t length, int32_t result, ArchiveObj *reply,
                            void *userData)
{
  return addRecord(s_managerMsgQueue.load(), &s_msgManageThreadSem, false, opcode, message, length, result, reply,
                   userData);
}

int32_t addManageMsgAckToQueue(uint64_t opcode, void *message, uint32_t length, int32_t result,
                               ArchiveObj *reply, void *userData)
{
  return addRecord(s_msgAckManageQueue.load(), &s_msgAckManageThreadSem, true, opcode, message, length, result,
                   reply, userData);
}

int32_t addManageConflictMsgToQueue(ManageMsg *record)
{
  CLUSTER_QUEUE *queue = s_managerConflictMsgQueue.load();
  if (queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO manage msg queue is null.");
    return -1;
  }
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "manageMsg pointer is NULL.");
    return -1;
  }
  record->retries++;
  if (CLUSTER_QUEUE_Add(queue, record) == CLUSTER_QUEUE_OK) {
    sem_post(&s_conflictMsgManageThreadSem);
    return 0;
  }
  MANAGE_LOG_LIMITED(LOG_LEVEL_ERR, "Add manage msg to queue failed, retryTimes=%llu.",
                     static_cast<unsigned long long>(record->retries));
  return -1;
}

// ---- consumers -----------------------------------------------------------------------

ManageMsg *fetchManagerMsgFromQueue(void) { return fetchRecord(s_managerMsgQueue.load()); }
ManageMsg *fetchManagerConflictMsgFromQueue(void) { return fetchRecord(s_managerConflictMsgQueue.load()); }
ManageMsg *fetchManagerMsgAckFromQueue(void) { return fetchRecord(s_msgAckManageQueue.load()); }

int32_t procKemoServManageMsg(ManageMsg *record)
{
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

void startProcManagerMsg(void)
{
  waitQueueSem(&s_msgManageThreadSem);
  ManageMsg *record = fetchManagerMsgFromQueue();
  if (record == nullptr) {
    return;
  }
  void *flow = startKemoServFlowMonitor(KEMO_FLOW_MANAGE_MSG);
  finishRecord(record, procKemoServManageMsg(record));
  endKemoServFlowMonitor(flow);
}

void startProcManagerConflictMsg(void)
{
  waitQueueSem(&s_conflictMsgManageThreadSem);
  s_retrySleep.load()(MANAGE_RETRY_SLEEP_TICKS);
  ManageMsg *record = fetchManagerConflictMsgFromQueue();
  if (record == nullptr) {
    return;
  }
  if (record->retries >= MANAGE_MSG_MAX_RETRIES) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client Reg retry for max times.");
    dropManageMsg(record, MANAGE_MSG_BUSY);
    return;
  }
  void *flow = startKemoServFlowMonitor(KEMO_FLOW_MANAGE_CONFLICT);
  finishRecord(record, procKemoServManageMsg(record));
  endKemoServFlowMonitor(flow);
}

void startProcManagerMsgAck(void)
{
  waitQueueSem(&s_msgAckManageThreadSem);
  ManageMsg *record = fetchManagerMsgAckFromQueue();
  if (record == nullptr) {
    return;
  }
  void *flow = startKemoServFlowMonitor(KEMO_FLOW_MANAGE_MSG_ACK);
  // An acknowledgement is never retried: its handler owns what it carries.
  (void)procKemoServManageMsg(record);
  freeKemoMemSub(record);
  endKemoServFlowMonitor(flow);
}

// ---- subscription requests -------------------------------------------------------------

int32_t procKemoRegSubMsg(void *message, uint32_t length)
{
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Input para are NULL.");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server proc client Reg sub req fail, deserialize data failed.");
    endUnanswered(message);
    return -1;
  }
  int32_t ret = callOuts()->regSub(message, archive);
  freeArchiveObj(archive);
  if (ret == MANAGE_MSG_BUSY) {
    KEMO_LOG(LOG_LEVEL_WARN, "Db is besy, wait to next check.");
    return MANAGE_MSG_BUSY;
  }
  if (ret == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client Reg sub req fail.");
  servReplyProcessResult(ret, message, MANAGE_OP_REG_SUB_REPLY);
  return ret;
}

int32_t procKemoDelSubMsg(void *message, uint32_t length)
{
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Input para are NULL.");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server proc client Del sub req fail, deserialize data failed.");
    endUnanswered(message);
    return -1;
  }
  int32_t ret = callOuts()->delSub(message, archive);
  freeArchiveObj(archive);
  if (ret == MANAGE_MSG_BUSY) {
    KEMO_LOG(LOG_LEVEL_WARN, "Db is besy, wait to next check.");
    return MANAGE_MSG_BUSY;
  }
  if (ret == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client Del sub req fail.");
  servReplyProcessResult(-1, message, MANAGE_OP_DEL_SUB);
  return -1;
}

int32_t procKemoAddAllRegMsg(void *message, uint32_t length)
{
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Input para are NULL.");
    return -1;
  }
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server proc client All sub req fail, deserialize data failed.");
    endUnanswered(message);
    return -1;
  }
  int32_t ret = callOuts()->addAllRegSub(message, archive);
  freeArchiveObj(archive);
  if (ret == MANAGE_MSG_BUSY) {
    MANAGE_LOG_LIMITED(LOG_LEVEL_INFO, "Db is busy, wait to next check.");
    return MANAGE_MSG_BUSY;
  }
  if (ret == 0) {
    return 0;
  }
  MANAGE_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO server proc client All sub req fail.");
  servReplyProcessResult(ret, message, MANAGE_OP_ADD_ALL_REG);
  return ret;
}

// ---- query replies -----------------------------------------------------------------------

int32_t procClientQueryKemoStatus(void *message)
{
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

int32_t servReplyKemoStatus(uint16_t value, void *message, uint64_t opcode)
{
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

int32_t procClientQueryKemoBackupFiles(void *message)
{
  if (message == nullptr) {
    return -1;
  }
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    // The role changed after the master gate: the entry answers "not master".
    KEMO_LOG(LOG_LEVEL_INFO, "only master has backup files.");
    return KEMO_ERR_NOT_MASTER;
  }
  char *text = nullptr;
  if (callOuts()->getAllBackupFiles(&text) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get backup files info fail.");
    return -1;
  }
  int32_t ret = servReplyKemoBackupFiles(text, message);
  if (text != nullptr) {
    freeKemoMemSub(text);
  }
  return ret;
}

int32_t servReplyKemoBackupFiles(const char *text, void *message)
{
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

int32_t procKemoActivePingReq(void *message, uint32_t length)
{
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

int32_t procQueryLogStatusReq(void *message)
{
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server receive query msg status req.");
  uint16_t role = getKemoServRole();
  int32_t value = 1;
  if (role == KEMO_SERV_MASTER_ROLE || role == KEMO_SERV_SLAVE_ROLE) {
    value = callOuts()->versionsEqual() ? 1 : 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server receive query msg status req(%d).", value);
  return postQueryReply(message, createVersionStateArch(value, DBCTL_OP_VERSION_STATE),
                        "KEMO server create status describiton archive fail.",
                        "KEMO server reply kemo server post ack to client fail.");
}

int32_t procKemoBackupCfgdb(void *message, uint32_t length)
{
  (void)length;
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  int32_t ret = callOuts()->backupCfgDb();
  if (ret == 0) {
    return servReplyOkMsg(message);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO server backup cfgdb fail.");
  servReplyErrorMsg(message, ret);
  return ret;
}

int32_t procKemoGetCfgdbBackup(void *message, uint32_t length)
{
  (void)length;
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  char name[CFGDB_NAME_SIZE] = {};
  uint32_t schemaVersion = 0;
  uint64_t time = 0;
  int32_t ret = callOuts()->getCfgdbBackupInfo(name, &schemaVersion, &time);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server get backup files info fail.");
    servReplyErrorMsg(message, ret);
    return -1;
  }
  name[CFGDB_NAME_SIZE - 1] = '\0';
  return servReplyKemoCfgdbBackup(name, schemaVersion, time, message);
}

int32_t servReplyKemoCfgdbBackup(const char *name, uint32_t schemaVersion, uint64_t time, void *message)
{
  return postQueryReply(message, createKemoCfgdbBackupDesArch(name, schemaVersion, time),
                        "create status describiton archive fail.", "post ack to client fail.");
}

int32_t procKemoGetSchemaVersion(void *message)
{
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Input para are NULL.");
    return -1;
  }
  return servReplyKemoSchemaVersion(KEMO_SCHEMA_VERSION, DRUK_GetTime(nullptr), message);
}

int32_t servReplyKemoSchemaVersion(uint32_t version, uint64_t time, void *message)
{
  return postQueryReply(message, createKemoSchemaVersionDesArch(version, time),
                        "create status describiton archive fail.", "post ack to client fail.");
}

// ---- test seams ------------------------------------------------------------------------

#ifdef KEMO_TEST_HOOKS
void manageQueueTestSetCallOuts(const ManageMsgCallOuts *testCallOuts)
{
  s_callOuts.store(testCallOuts != nullptr ? testCallOuts : &s_realCallOuts, std::memory_order_release);
}

void manageQueueTestSetRetrySleep(void (*sleepTicks)(uint32_t ticks))
{
  s_retrySleep.store(sleepTicks != nullptr ? sleepTicks : DRUK_sleep);
}

int32_t manageQueueTestInitQueues(void)
{
  if (createQueue(&s_msgAckManageQueue, &s_msgAckManageThreadSem) != 0 ||
      createQueue(&s_managerConflictMsgQueue, &s_conflictMsgManageThreadSem) != 0 ||
      createQueue(&s_managerMsgQueue, &s_msgManageThreadSem) != 0) {
    return -1;
  }
  return 0;
}

void manageQueueTestStopWorkers(void)
{
  s_msgManageThreadExitFlag.store(1);
  s_conflictMsgManageThreadExitFlag.store(1);
  s_msgAckManageThreadExitFlag.store(1);
  sem_post(&s_msgManageThreadSem);
  sem_post(&s_conflictMsgManageThreadSem);
  sem_post(&s_msgAckManageThreadSem);
  {
    std::unique_lock<std::mutex> lock(s_workerLock);
    s_workerGone.wait(lock, [] { return s_workerCount == 0; });
  }
  s_msgManageThreadExitFlag.store(0);
  s_conflictMsgManageThreadExitFlag.store(0);
  s_msgAckManageThreadExitFlag.store(0);
}

void manageQueueTestDestroyQueues(void)
{
  struct {
    std::atomic<CLUSTER_QUEUE *> *handle;
    sem_t *sem;
  } queues[] = {{&s_managerMsgQueue, &s_msgManageThreadSem},
                {&s_managerConflictMsgQueue, &s_conflictMsgManageThreadSem},
                {&s_msgAckManageQueue, &s_msgAckManageThreadSem}};
  for (auto &entry : queues) {
    CLUSTER_QUEUE *queue = entry.handle->exchange(nullptr);
    if (queue == nullptr) {
      continue;
    }
    for (ManageMsg *record = fetchRecord(queue); record != nullptr; record = fetchRecord(queue)) {
      dropManageMsg(record, -1);
    }
    CLUSTER_QUEUE_Destroy_Sub(queue, nullptr);
    sem_destroy(entry.sem);
  }
}
#endif
