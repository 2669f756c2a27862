// The virtual-DB state machine: the transition table, the action slots, the
// two event queues and their threads. One state record (s_oper) holds the
// queues, semaphores, threads and exit flag, made in init and torn down in
// exit; action slots are atomics (filled at init rows, read by the event
// threads). States live in the registry, read and written under its lock.
#include "virtualdb/vir_db_state.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>

#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/queue/cluster_queue.h"
#include "syslib/rpm/rpm.h"
#include "virtualdb/vir_db_info.h"

namespace {

using A = VirDbAction;

// One permitted event in one state. An event without a rule in the current state's row is dropped
// by virDbEventTrigger and changes nothing.
struct VirDbStateRule {
  uint16_t event;
  bool (*condition)(const VirDbOperContext *context);  // none in this table
  VirDbAction action;
  // Written to the registry only after the action has returned 0; a failed action leaves the state
  // as it was.
  int32_t nextState;
};

struct VirDbStateRow {
  int32_t state;
  const VirDbStateRule *rules;
  size_t ruleCount;
};

constexpr int32_t S_INIT = KEMO_VIR_DB_STATUS_INIT;
constexpr int32_t S_CREATING = KEMO_VIR_DB_STATUS_CREATING;
constexpr int32_t S_CREATED = KEMO_VIR_DB_STATUS_CREATED;
constexpr int32_t S_DELETING = KEMO_VIR_DB_STATUS_DELETING;
constexpr int32_t S_DELETED = KEMO_VIR_DB_STATUS_DELETED;
constexpr int32_t S_NONE = -1;
constexpr int32_t STATE_NUM = 5;

// A failed insert goes straight to the deleted state, since there is no row to resume from; a
// successful one moves on to creating.
constexpr VirDbStateRule s_initRules[] = {
    {1, nullptr, A::InsertVirMetadbRecord, S_INIT},
    {3, nullptr, A::InsertVirMetadbRecordFail, S_DELETED},
    {2, nullptr, A::InsertVirMetadbRecordSucc, S_CREATING},
};
// Events 33 and 4 both create the tables: 4 in the normal course, 33 when a creation is resumed.
// The failure events 5 and 8 keep the state at creating, so a later 33 can repeat the work.
constexpr VirDbStateRule s_creatingRules[] = {
    {33, nullptr, A::CreateTables, S_CREATING},
    {4, nullptr, A::CreateTables, S_CREATING},
    {5, nullptr, A::CreateTablesFail, S_CREATING},
    {6, nullptr, A::CreateTablesSucc, S_CREATING},
    {7, nullptr, A::SetVirMetadbRecordCreated, S_CREATING},
    {8, nullptr, A::SetVirMetadbRecordCreatedFail, S_CREATING},
    {9, nullptr, A::SetVirMetadbRecordCreatedSucc, S_CREATED},
};
// Every rule stays in created. No rule of the whole table leads from here to deleting, so a record
// must have been given that status by other means before event 7 or 33 can start the deletion
// steps.
constexpr VirDbStateRule s_createdRules[] = {
    {16, nullptr, A::OpenVirDb, S_CREATED},        {17, nullptr, A::CloseVirDb, S_CREATED},
    {18, nullptr, A::ReadVirDb, S_CREATED},        {19, nullptr, A::ReadVirDbSucc, S_CREATED},
    {20, nullptr, A::ReadVirDbFail, S_CREATED},    {21, nullptr, A::WriteVirDb, S_CREATED},
    {22, nullptr, A::WriteVirDbSucc, S_CREATED},   {23, nullptr, A::WriteVirDbFail, S_CREATED},
    {24, nullptr, A::RegSubVirDb, S_CREATED},      {25, nullptr, A::RegSubVirDbSucc, S_CREATED},
    {26, nullptr, A::RegSubVirDbFail, S_CREATED},  {27, nullptr, A::DelSubVirDb, S_CREATED},
    {28, nullptr, A::DelSubVirDbSucc, S_CREATED},  {29, nullptr, A::DelSubVirDbFail, S_CREATED},
    {30, nullptr, A::SyncSubVirDb, S_CREATED},     {31, nullptr, A::SyncSubVirDbSucc, S_CREATED},
    {32, nullptr, A::SyncSubVirDbFail, S_CREATED},
};
// Event 7 starts by marking the row, while 33 resumes at the tables because the mark is already
// stored. Reads and writes that succeed after deletion began (19 and 22) still have their actions;
// new ones (18 and 21) have no rule and are dropped.
constexpr VirDbStateRule s_deletingRules[] = {
    {33, nullptr, A::DeleteTables, S_DELETING},
    {7, nullptr, A::SetVirMetadbRecordDeleting, S_DELETING},
    {8, nullptr, A::SetVirMetadbRecordDeletingFail, S_DELETING},
    {9, nullptr, A::SetVirMetadbRecordDeletingSucc, S_DELETING},
    {10, nullptr, A::DeleteTables, S_DELETING},
    {11, nullptr, A::DeleteTablesFail, S_DELETING},
    {12, nullptr, A::DeleteTablesSucc, S_DELETING},
    {13, nullptr, A::DeleteVirMetadbRecord, S_DELETING},
    {14, nullptr, A::DeleteVirMetadbRecordFail, S_DELETING},
    {15, nullptr, A::DeleteVirMetadbRecordSucc, S_DELETED},
    {19, nullptr, A::ReadVirDbSucc, S_DELETING},
    {22, nullptr, A::WriteVirDbSucc, S_DELETING},
};
// The finish action returns -1, so S_NONE is never stored as a status.
constexpr VirDbStateRule s_deletedRules[] = {
    {34, nullptr, A::FiniVirDbStateObj, S_NONE},
};

constexpr VirDbStateRow g_virDbStateTransTable[STATE_NUM] = {
    {S_INIT, s_initRules, std::size(s_initRules)},
    {S_CREATING, s_creatingRules, std::size(s_creatingRules)},
    {S_CREATED, s_createdRules, std::size(s_createdRules)},
    {S_DELETING, s_deletingRules, std::size(s_deletingRules)},
    {S_DELETED, s_deletedRules, std::size(s_deletedRules)},
};
// Row i must describe state i, because virDbEventTrigger uses the status as an index. A misplaced
// row, or a status constant with another value, stops the build instead of running the wrong
// rules.
constexpr bool rowsInStateOrder() {
  for (int32_t i = 0; i < STATE_NUM; i++) {
    if (g_virDbStateTransTable[i].state != i) return false;
  }
  return true;
}
static_assert(rowsInStateOrder(), "the table is indexed by state");

// Static storage starts every slot as null, and a null slot makes its event be ignored. The slot
// of FiniVirDbStateObj stays unused, as actionOf answers that action itself.
std::array<std::atomic<VirDbActionFn>, static_cast<size_t>(A::Count)> s_actions{};

// One queued event. The queue entry owns the context until it is handled; virDbId is held
// separately because the context may be null.
struct VirDbOperEvent {
  uint16_t event;
  int32_t virDbId;
  VirDbOperContext *context;
};

// A non-null queue means that the semaphore is initialised too, and started means that there is a
// thread to join; closeQueue relies on both to undo a partly finished init.
struct OperQueue {
  CLUSTER_QUEUE *queue = nullptr;
  sem_t sem{};
  pthread_t thread{};
  bool started = false;
  const char *name;
};

// Subscription events have a queue and a thread of their own, so neither kind waits behind the
// other. Events within one queue are handled one at a time.
struct OperState {
  OperQueue ordinary{nullptr, {}, {}, false, "oper"};
  OperQueue sub{nullptr, {}, {}, false, "sub oper"};
  std::atomic<bool> exiting{false};
  bool running = false;
};
OperState s_oper;

// Events 24 to 32 are the subscription requests with their success and failure results; 33 and 34
// already belong to the ordinary queue.
bool isSubOperEvent(uint16_t event) { return event >= 24 && event <= 32; }

VirDbActionFn actionOf(VirDbAction action) {
  if (action == A::FiniVirDbStateObj) return procFiniVirDbStateObj;
  return s_actions[static_cast<size_t>(action)].load();
}

// Runs for each event still queued at teardown: a waiting client gets error -1 instead of no
// answer.
void dropEvent(void *element) {
  auto *record = static_cast<VirDbOperEvent *>(element);
  dropVirDbOperContext(record->context, -1);
  freeKemoMemSub(record);
}

// A signal can interrupt the wait without a count having been taken; going on then would fetch an
// event that may not be there.
void waitSem(sem_t *sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

void *operThread(void *argument) {
  auto *q = static_cast<OperQueue *>(argument);
  while (!s_oper.exiting.load()) {
    waitSem(&q->sem);
    // closeQueue posts once without adding an element, just to wake the thread. Checking again
    // here ends the loop before a fetch, and what is still queued is left to dropEvent.
    if (s_oper.exiting.load()) break;
    void *element = nullptr;
    if (CLUSTER_QUEUE_FetchNoWait(q->queue, &element) != CLUSTER_QUEUE_OK || element == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: fetch null req.");
      continue;
    }
    auto *record = static_cast<VirDbOperEvent *>(element);
    if (virDbEventTrigger(record->virDbId, record->event, record->context) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: stateObjIndex %d handle event %u failed.", record->virDbId,
               static_cast<unsigned>(record->event));
    }
    // Only the record is freed: virDbEventTrigger has consumed the context whatever it returned.
    freeKemoMemSub(record);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: vir db oper process thread has been exited !");
  return nullptr;
}

int32_t openQueue(OperQueue *q, uint32_t capacity, const char *failText) {
  q->queue = CLUSTER_QUEUE_Create_Sub(capacity, 0);
  if (q->queue == nullptr || sem_init(&q->sem, 0, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", failText);
    // The queue is still empty here, so it needs no function to drop its elements. Setting it to
    // null afterwards makes closeQueue and addVirDbOperEvent treat it as closed.
    if (q->queue != nullptr) CLUSTER_QUEUE_Destroy_Sub(q->queue, nullptr);
    q->queue = nullptr;
    return -1;
  }
  return 0;
}

// The exiting flag must be set before a started queue is closed, or the woken thread would go back
// to waiting and the join would never return. The join comes before the destruction so that the
// thread cannot use a freed queue.
void closeQueue(OperQueue *q) {
  if (q->started) {
    (void)sem_post(&q->sem);
    (void)pthread_join(q->thread, nullptr);
    q->started = false;
  }
  if (q->queue != nullptr) {
    CLUSTER_QUEUE_Destroy_Sub(q->queue, dropEvent);
    (void)sem_destroy(&q->sem);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: exit virdb %s queue.", q->name);
  }
  q->queue = nullptr;
}

}  // namespace

// A null function empties the slot. The finish action cannot be replaced.
void setVirDbAction(VirDbAction action, VirDbActionFn function) {
  if (action >= A::Count || action == A::FiniVirDbStateObj) return;
  s_actions[static_cast<size_t>(action)].store(function);
}

VirDbOperContext *createVirDbOperContext(void *msg, uint32_t msgLen, int32_t virDbId, uint16_t event) {
  auto *context =
      static_cast<VirDbOperContext *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbOperContext))));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: create oper ctx fail.");
    return nullptr;
  }
  // The zeroes matter to freeVirDbOperContext, which looks at msg and ackArchive. When the
  // allocation fails, msg stays with the caller.
  memset(context, 0, sizeof(*context));
  context->virDbId = virDbId;
  context->msg = msg;
  context->msgLen = msgLen;
  context->event = event;
  generateKEMOSeriId(&context->serialId);
  return context;
}

// Sends no reply, so it suits contexts whose client was already answered or that have none;
// dropVirDbOperContext is the one that answers first.
void freeVirDbOperContext(VirDbOperContext *context) {
  if (context == nullptr) return;
  if (context->msg != nullptr) freeRemoteProcessMsg(context->msg);
  context->msg = nullptr;
  freeArchiveObj(context->ackArchive);
  context->ackArchive = nullptr;
  freeKemoMemSub(context);
}

void dropVirDbOperContext(VirDbOperContext *context, int32_t code) {
  if (context == nullptr) return;
  if (context->msg != nullptr) {
    (void)servReplyErrorMsg(context->msg, code);
    // Cleared whatever the reply returned, so that freeVirDbOperContext leaves the message alone.
    context->msg = nullptr;
  }
  freeVirDbOperContext(context);
}

// On 0 the queue owns the context and the caller must not touch it again; on -1 the caller still
// owns it, unchanged.
int32_t addVirDbOperEvent(int32_t virDbId, uint16_t event, VirDbOperContext *context) {
  OperQueue *q = isSubOperEvent(event) ? &s_oper.sub : &s_oper.ordinary;
  if (q->queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: Add event(%u) to oper queue failed.ret:%d",
             static_cast<unsigned>(event), -1);
    return -1;
  }
  auto *record = static_cast<VirDbOperEvent *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbOperEvent))));
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: malloc mem failed.");
    return -1;
  }
  SerialId previous{};
  uint16_t previousEvent = 0;
  if (context != nullptr) {
    previous = context->serialId;
    previousEvent = context->event;
    // A new event means a new step and gets a new serial id, while queuing the same event again
    // keeps the id, so a resent request carries the one it had. For example, a context of event 1
    // queued again as 1 keeps its id, and queued as 2 gets another.
    if (context->event != event) {
      generateKEMOSeriId(&context->serialId);
      context->event = event;
    }
  }
  *record = {event, virDbId, context};
  // The context must be complete before this call: the semaphore may still hold counts from
  // earlier events, so the thread can fetch and free this one before the post below.
  int32_t ret = CLUSTER_QUEUE_Add(q->queue, record);
  if (ret != CLUSTER_QUEUE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: Add event(%u) to oper queue failed.ret:%d",
             static_cast<unsigned>(event), ret);
    if (context != nullptr) {  // the caller keeps the context as it gave it
      context->serialId = previous;
      context->event = previousEvent;
    }
    freeKemoMemSub(record);
    return -1;
  }
  (void)sem_post(&q->sem);
  return 0;
}

// The status is copied under the lock; after unlocking, info is only compared with null. Without a
// record *state stays unset, so callers must check the result first.
int32_t getStatObjState(int32_t virDbId, uint32_t *state) {
  readLockVirDbInfoList();
  const VirDbInfo *info = getVirDbInfoByDbId(virDbId);
  if (info != nullptr) *state = info->status;
  unLockVirDbInfoList();
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "can't find state machine:%d.", virDbId);
    return -1;
  }
  return 0;
}

int32_t updateVirDbStateObjStatus(int32_t virDbId, uint32_t state) {
  writeLockVirDbInfoList();
  int32_t ret = updateVirDbStatus(virDbId, static_cast<uint16_t>(state));
  unLockVirDbInfoList();
  return ret;
}

// The -1 is deliberate in effect: virDbEventTrigger then returns before its status write, which
// would have no record left to update. The id comes from the context, so a null context removes
// nothing.
int32_t procFiniVirDbStateObj(VirDbOperContext *context) {
  if (context != nullptr) {
    writeLockVirDbInfoList();
    (void)delVirDbInfoFromList(context->virDbId);
    unLockVirDbInfoList();
    freeVirDbOperContext(context);
  }
  return -1;
}

// Consumes the context on every path, by dropping it or by handing it to the action. For example,
// event 2 in state 0 runs InsertVirMetadbRecordSucc and stores state 1; the same event in state 2
// has no rule, is dropped and returns 0.
int32_t virDbEventTrigger(int32_t virDbId, uint16_t event, VirDbOperContext *context) {
  if (event < KEMO_VIR_EVENT_MIN || event > KEMO_VIR_EVENT_MAX) {
    KEMO_LOG(LOG_LEVEL_WARN, "Invalid event id(%u),channel index(%d).", static_cast<unsigned>(event),
             virDbId);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  uint32_t state = 0;
  if (getStatObjState(virDbId, &state) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: get stateObj(%d) state failed,event(%u).", virDbId,
             static_cast<unsigned>(event));
    dropVirDbOperContext(context, -1);
    return -1;
  }
  if (state >= static_cast<uint32_t>(STATE_NUM)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: curState(%d) large stateNum(%d).", static_cast<int>(state),
             STATE_NUM);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  const VirDbStateRow &row = g_virDbStateTransTable[state];
  const VirDbStateRule *rule = nullptr;
  for (size_t i = 0; i < row.ruleCount && rule == nullptr; i++) {
    if (row.rules[i].event == event) rule = &row.rules[i];
  }
  // A missing rule gives a null action as well, so past the check below rule is known to be
  // non-null.
  VirDbActionFn action = rule == nullptr ? nullptr : actionOf(rule->action);
  if (action == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: curstate(%d) ignore event(%u),rule or action is NULL,point(%p).",
             static_cast<int>(state), static_cast<unsigned>(event), static_cast<const void *>(rule));
    dropVirDbOperContext(context, -1);
    return 0;
  }
  if (rule->condition != nullptr && !rule->condition(context)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: check condition fail,event(%u),state(%d),nextstate(%d)",
             static_cast<unsigned>(event), static_cast<int>(state), rule->nextState);
    dropVirDbOperContext(context, -1);
    return 0;
  }
  // The registry lock is not held here, since actions such as procFiniVirDbStateObj take it
  // themselves. An answer may arrive before the action returns, but an ordinary event it queues
  // waits until this thread has stored nextState.
  if (action(context) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: trigger event(%u),execte state(%d) action failed,next state is (%d)",
             static_cast<unsigned>(event), static_cast<int>(state), rule->nextState);
    return -1;
  }
  (void)updateVirDbStateObjStatus(virDbId, static_cast<uint32_t>(rule->nextState));
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: trigger event(%u),execte state(%d) action success,next state is (%d)",
           static_cast<unsigned>(event), static_cast<int>(state), rule->nextState);
  return 0;
}

int32_t initVirDbOperHandleModule(void) {
  if (s_oper.running) return 0;
  // Must come before the threads start, because after an earlier exit the flag is still true and
  // they would end at once.
  s_oper.exiting.store(false);
  if (openQueue(&s_oper.ordinary, KEMO_VIR_OPER_QUEUE_SIZE, "KEMO_VIR: init oper event queue failed.") != 0) {
    return -1;
  }
  if (openQueue(&s_oper.sub, KEMO_VIR_SUB_OPER_QUEUE_SIZE, "KEMO_VIR: init sub oper event queue failed.") !=
      0) {
    closeQueue(&s_oper.ordinary);
    return -1;
  }
  // If the second thread cannot be started, the exit call joins the first and destroys both
  // queues, so a failed init leaves nothing behind and may be tried again.
  for (OperQueue *q : {&s_oper.ordinary, &s_oper.sub}) {
    q->started = pthread_create(&q->thread, nullptr, operThread, q) == 0;
    if (!q->started) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: fail to create thread for process virdb oper event on server.");
      (void)exitVirDbOperHandleModule();
      return -1;
    }
  }
  s_oper.running = true;
  return 0;
}

// May be called after a failed init or twice in a row, because closeQueue skips whatever is not
// open.
int32_t exitVirDbOperHandleModule(void) {
  s_oper.exiting.store(true);
  closeQueue(&s_oper.ordinary);
  closeQueue(&s_oper.sub);
  s_oper.running = false;
  return 0;
}
