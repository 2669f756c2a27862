// ThreadProcessor: worker threads driven by an event queue and a state machine
// (INIT, RUNNING, SUSPEND). Posters on any thread queue events and post the
// semaphore under the processor's list mutex; only the worker thread runs the
// handlers and touches the pending count and exit flag. A finish tears the
// processor down before its poster (and every poster it drops) is answered.
#include "control/thread_processor.h"

#include <errno.h>

#include <atomic>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/statemachine/statemachine.h"

namespace {

// The one-shot wait of a blocking post: the worker stores the result and
// posts the semaphore once; the poster waits, reads the result and frees it.
struct ProcessorSyncContext {
  sem_t sem;
  int32_t result;
  uint64_t spare;
};

constexpr uint16_t kNoStateMachine = 0xFFFF;

}  // namespace

#ifdef KEMO_TEST_HOOKS
static std::atomic<uint32_t> s_allocsBeforeFailure{0};
static std::atomic<uint32_t> s_failingAllocs{0};

void threadProcessorTestFailAllocs(uint32_t skip, uint32_t count) {
  s_allocsBeforeFailure.store(skip);
  s_failingAllocs.store(count);
}

uint32_t threadProcessorTestQueuedEvents(ThreadProcessor *processor) {
  uint32_t count = 0;
  pthread_mutex_lock(&processor->listLock);
  list_head *pos;
  list_for_each(pos, &processor->eventList) count++;
  pthread_mutex_unlock(&processor->listLock);
  return count;
}

static bool testAllocFails() {
  uint32_t skip = s_allocsBeforeFailure.load();
  while (skip > 0) {
    if (s_allocsBeforeFailure.compare_exchange_weak(skip, skip - 1)) return false;
  }
  uint32_t failing = s_failingAllocs.load();
  while (failing > 0) {
    if (s_failingAllocs.compare_exchange_weak(failing, failing - 1)) return true;
  }
  return false;
}
#endif

static void *allocProcessorMem(int32_t size) {
#ifdef KEMO_TEST_HOOKS
  if (testAllocFails()) return nullptr;
#endif
  return allocKemoMem(size);
}

static bool isLive(ThreadProcessor *processor) {
  return std::atomic_ref<uint8_t>(processor->live).load(std::memory_order_acquire) != 0;
}

// ---- state table ----------------------------------------------------------------------

static int32_t handleStartEvent(StateMachine *, void *) { return 0; }

static int32_t handleSuspendEvent(StateMachine *, void *) { return 0; }

static int32_t handleFiniEvent(StateMachine *, void *data) {
  static_cast<ProcessorEvent *>(data)->processor->exitFlag = 1;
  return 0;
}

static int32_t handleDataEvent(StateMachine *, void *data) {
  ThreadProcessor *processor = static_cast<ProcessorEvent *>(data)->processor;
  if (processor->dataHandler != nullptr) (void)processor->dataHandler(processor);
  return 0;
}

static int32_t recordDataEventNum(StateMachine *, void *data) {
  static_cast<ProcessorEvent *>(data)->processor->pendingDataNum++;
  return 0;
}

static void freeEventList(list_head *events) {
  ProcessorEvent *event;
  ProcessorEvent *next;
  list_for_each_entry_safe(event, next, events, node) {
    list_del(&event->node);
    freeKemoMemSub(event);
  }
}

// Replays the notifications counted while suspended (at least one) as data
// events at the tail. All of them are allocated before any is queued: a
// replay that fails part way would leave some queued, and those would be
// counted a second time in SUSPEND.
static int32_t handleResumeEvent(StateMachine *, void *data) {
  ThreadProcessor *processor = static_cast<ProcessorEvent *>(data)->processor;
  uint64_t replays = processor->pendingDataNum != 0 ? processor->pendingDataNum : 1;
  list_head batch;
  INIT_LIST_HEAD(&batch);
  for (uint64_t i = 0; i < replays; i++) {
    auto *event = static_cast<ProcessorEvent *>(allocProcessorMem(sizeof(ProcessorEvent)));
    if (event == nullptr) {
      freeEventList(&batch);
      KEMO_LOG(LOG_LEVEL_ERR, "notify Process handle fail,ret:%d.", -1);
      return -1;
    }
    event->event = PROCESSOR_DATA_EVENT;
    event->processor = processor;
    list_add_tail(&event->node, &batch);
  }
  pthread_mutex_lock(&processor->listLock);
  while (!list_empty(&batch)) {
    list_head *first = batch.next;
    list_del(first);
    list_add_tail(first, &processor->eventList);
    sem_post(&processor->eventSem);
  }
  pthread_mutex_unlock(&processor->listLock);
  processor->pendingDataNum = 0;
  return 0;
}

const StateRule m_state_rulesetPROCESSOR_INIT_STATE[] = {
    {PROCESSOR_START_EVENT, 0, handleStartEvent, PROCESSOR_RUNNING_STATE},
    {PROCESSOR_FINI_EVENT, 0, handleFiniEvent, PROCESSOR_END_STATE},
};
const StateRule m_state_rulesetPROCESSOR_RUNNING_STATE[] = {
    {PROCESSOR_SUSPEND_EVENT, 0, handleSuspendEvent, PROCESSOR_SUSPEND_STATE},
    {PROCESSOR_DATA_EVENT, 0, handleDataEvent, PROCESSOR_RUNNING_STATE},
    {PROCESSOR_FINI_EVENT, 0, handleFiniEvent, PROCESSOR_END_STATE},
};
const StateRule m_state_rulesetPROCESSOR_SUSPEND_STATE[] = {
    {PROCESSOR_DATA_EVENT, 0, recordDataEventNum, PROCESSOR_SUSPEND_STATE},
    {PROCESSOR_RESUME_EVENT, 0, handleResumeEvent, PROCESSOR_RUNNING_STATE},
    {PROCESSOR_FINI_EVENT, 0, handleFiniEvent, PROCESSOR_END_STATE},
};
const StateTableEntry g_threadProcessorStateTransTable[] = {
    {PROCESSOR_INIT_STATE, 2, m_state_rulesetPROCESSOR_INIT_STATE},
    {PROCESSOR_RUNNING_STATE, 3, m_state_rulesetPROCESSOR_RUNNING_STATE},
    {PROCESSOR_SUSPEND_STATE, 3, m_state_rulesetPROCESSOR_SUSPEND_STATE},
};

// ---- posting --------------------------------------------------------------------------

// Data events go to the tail; every other event to the head, in front of
// everything queued, so control events overtake data and of two control
// events not yet taken the later runs first.
static int32_t addEventTOProcessorList(ThreadProcessor *processor, uint32_t code, ProcessorEventDone done,
                                       void *userData) {
  if (!isLive(processor)) return -1;
  auto *event = static_cast<ProcessorEvent *>(allocProcessorMem(sizeof(ProcessorEvent)));
  if (event == nullptr) return -1;
  event->event = code;
  event->processor = processor;
  event->done = done;
  event->userData = userData;
  pthread_mutex_lock(&processor->listLock);
  if (!isLive(processor)) {
    pthread_mutex_unlock(&processor->listLock);
    freeKemoMemSub(event);
    return -1;
  }
  if (code == PROCESSOR_DATA_EVENT) {
    list_add_tail(&event->node, &processor->eventList);
  } else {
    list_add(&event->node, &processor->eventList);
  }
  // Posted inside the mutex: the teardown takes the mutex before it destroys
  // the semaphore, so no post can reach a destroyed semaphore.
  sem_post(&processor->eventSem);
  pthread_mutex_unlock(&processor->listLock);
  return 0;
}

void threadProcessorHandleEventCb(int32_t result, void *syncContext) {
  if (syncContext == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "context is null.");
    return;
  }
  auto *context = static_cast<ProcessorSyncContext *>(syncContext);
  context->result = result;
  sem_post(&context->sem);  // the waiter may free the context from here on
}

int32_t postEventToThreadProcessor(ThreadProcessor *processor, uint32_t event) {
  if (processor == nullptr) return -1;
  auto *context = static_cast<ProcessorSyncContext *>(allocProcessorMem(sizeof(ProcessorSyncContext)));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create start thread processor sync context failed.");
    return -1;
  }
  sem_init(&context->sem, 0, 0);
  context->result = -1;
  int32_t result = -1;
  if (addEventTOProcessorList(processor, event, threadProcessorHandleEventCb, context) == 0) {
    while (sem_wait(&context->sem) != 0 && errno == EINTR) {
    }
    result = context->result;
  }
  sem_destroy(&context->sem);
  freeKemoMemSub(context);
  return result;
}

int32_t startThreadProcessor(ThreadProcessor *processor) {
  return postEventToThreadProcessor(processor, PROCESSOR_START_EVENT);
}

int32_t suspendThreadProcessor(ThreadProcessor *processor) {
  return postEventToThreadProcessor(processor, PROCESSOR_SUSPEND_EVENT);
}

int32_t resumeThreadProcessor(ThreadProcessor *processor) {
  return postEventToThreadProcessor(processor, PROCESSOR_RESUME_EVENT);
}

int32_t finiThreadProcessor(ThreadProcessor *processor) {
  return postEventToThreadProcessor(processor, PROCESSOR_FINI_EVENT);
}

int32_t notifyThreadProcessorHandleData(ThreadProcessor *processor) {
  if (processor == nullptr) return -1;
  return addEventTOProcessorList(processor, PROCESSOR_DATA_EVENT, nullptr, nullptr);
}

// ---- teardown -------------------------------------------------------------------------

void destoryThreadProcessor(ThreadProcessor *processor) {
  if (processor == nullptr) return;
  if (std::atomic_ref<uint8_t>(processor->live).exchange(0, std::memory_order_acq_rel) == 0) return;
  list_head dropped;
  INIT_LIST_HEAD(&dropped);
  pthread_mutex_lock(&processor->listLock);
  while (!list_empty(&processor->eventList)) {
    list_head *first = processor->eventList.next;
    list_del(first);
    list_add_tail(first, &dropped);
  }
  pthread_mutex_unlock(&processor->listLock);
  sem_destroy(&processor->eventSem);
  pthread_mutex_destroy(&processor->listLock);
  freeStateMachine(processor->stateMachineNo);
  processor->stateMachineNo = kNoStateMachine;
  // Posters of dropped control events are still waiting: answer each.
  ProcessorEvent *event;
  ProcessorEvent *next;
  list_for_each_entry_safe(event, next, &dropped, node) {
    ProcessorEventDone done = event->done;
    void *userData = event->userData;
    list_del(&event->node);
    freeKemoMemSub(event);
    if (done != nullptr) done(-1, userData);
  }
}

// ---- worker thread --------------------------------------------------------------------

static ProcessorEvent *fetchEventFormProcessorList(ThreadProcessor *processor) {
  while (sem_wait(&processor->eventSem) != 0 && errno == EINTR) {
  }
  pthread_mutex_lock(&processor->listLock);
  if (list_empty(&processor->eventList)) {
    pthread_mutex_unlock(&processor->listLock);
    KEMO_LOG(LOG_LEVEL_ERR, "event is null.");
    return nullptr;
  }
  ProcessorEvent *event = list_first_entry(&processor->eventList, ProcessorEvent, node);
  list_del(&event->node);
  pthread_mutex_unlock(&processor->listLock);
  return event;
}

static int32_t handleProcessorEvent(ThreadProcessor *processor, ProcessorEvent *event) {
  StateMachine *machine = getDedicateStateMachine(processor->stateMachineNo);
  if (machine == nullptr) return -1;
  uint32_t state = getState(machine);
  if (state > PROCESSOR_SUSPEND_STATE) {
    KEMO_LOG(LOG_LEVEL_ERR, "Invalid state(%d) in kemo state table.", static_cast<int>(state));
    setState(machine, PROCESSOR_INIT_STATE);
  }
  return eventTrigger(processor->stateMachineNo, g_threadProcessorStateTransTable, 3, machine, event->event,
                      event);
}

void *processorThread(void *arg) {
  auto *processor = static_cast<ThreadProcessor *>(arg);
  for (;;) {
    ProcessorEvent *event = fetchEventFormProcessorList(processor);
    if (event == nullptr) continue;
    uint32_t code = event->event;
    int32_t result = handleProcessorEvent(processor, event);
    if (result != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "processor index(%d) handle event(%d) failed.",
               static_cast<int>(processor->stateMachineNo), static_cast<int>(code));
    }
    ProcessorEventDone done = event->done;
    void *userData = event->userData;
    freeKemoMemSub(event);
    if (processor->exitFlag != 0) {
      // Tear down first, answer after: once the finish poster wakes, the
      // owner may free the record, so nothing here touches it afterwards.
      destoryThreadProcessor(processor);
      if (done != nullptr) done(result, userData);
      return nullptr;
    }
    if (done != nullptr) done(result, userData);
  }
}

// ---- setup ----------------------------------------------------------------------------

int32_t initThreadProcessor(ThreadProcessor *processor, ThreadProcessorDataHandler dataHandler) {
  if (processor == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO malloc memory for thread processor failed.");
    return -1;
  }
  memset_s(processor, sizeof(*processor), 0, sizeof(*processor));
  INIT_LIST_HEAD(&processor->eventList);
  if (sem_init(&processor->eventSem, 0, 0) != 0) return -1;
  if (pthread_mutex_init(&processor->listLock, nullptr) != 0) {
    sem_destroy(&processor->eventSem);
    return -1;
  }
  processor->stateMachineNo = kNoStateMachine;
  processor->start = startThreadProcessor;
  processor->suspend = suspendThreadProcessor;
  processor->resume = resumeThreadProcessor;
  processor->finish = finiThreadProcessor;
  processor->handleData = notifyThreadProcessorHandleData;
  processor->destroy = destoryThreadProcessor;
  processor->dataHandler = dataHandler;
  std::atomic_ref<uint8_t>(processor->live).store(1, std::memory_order_release);
  if (newStateMachine(&processor->stateMachineNo) != 0) {
    processor->stateMachineNo = kNoStateMachine;
    destoryThreadProcessor(processor);
    return -1;
  }
  setState(getDedicateStateMachine(processor->stateMachineNo), PROCESSOR_INIT_STATE);
  if (DRUK_CreateThread(processorThread, processor, nullptr) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "fail to create thread.");
    destoryThreadProcessor(processor);
    return -1;
  }
  return 0;
}
