// ThreadProcessor: a worker thread with its own event queue and a three-state
// machine (INIT, RUNNING, SUSPEND), embedded first in its owner's record.
// Any thread posts events (under the processor's list mutex); handlers, the
// data handler, the pending count and the exit flag belong to the worker
// thread alone. Control posts block until the worker has handled them.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "platform/kemo_list.h"

// Event codes of ProcessorEvent.event.
enum : uint32_t {
  PROCESSOR_START_EVENT = 0,
  PROCESSOR_SUSPEND_EVENT = 1,
  PROCESSOR_RESUME_EVENT = 2,
  PROCESSOR_FINI_EVENT = 3,
  PROCESSOR_DATA_EVENT = 4,
};

// States of the processor's machine; a finish moves it to PROCESSOR_END_STATE.
enum : uint32_t {
  PROCESSOR_INIT_STATE = 0,
  PROCESSOR_RUNNING_STATE = 1,
  PROCESSOR_SUSPEND_STATE = 2,
  PROCESSOR_END_STATE = 3,
};

struct ThreadProcessor;

typedef int32_t (*ThreadProcessorOper)(ThreadProcessor *processor);
typedef void (*ThreadProcessorDestroy)(ThreadProcessor *processor);
// The owner's work routine: run once per handled data event with the
// processor (the owner's record); its result is not looked at.
typedef int32_t (*ThreadProcessorDataHandler)(ThreadProcessor *processor);
// Completion of a queued event: (handling result, user data).
typedef void (*ProcessorEventDone)(int32_t result, void *userData);

struct ThreadProcessor {
  list_head eventList;       // queued ProcessorEvents, fetched from the front
  sem_t eventSem;            // posted once per queued event
  pthread_mutex_t listLock;  // guards eventList
  uint16_t stateMachineNo;   // number of the processor's state machine; its index in logs
  uint64_t pendingDataNum;   // data notifications counted while SUSPEND
  uint8_t exitFlag;          // set by the finish handler
  uint8_t live;              // 1 from init until destroy (atomic access)
  ThreadProcessorOper start;
  ThreadProcessorOper suspend;
  ThreadProcessorOper resume;
  ThreadProcessorOper finish;
  ThreadProcessorOper handleData;
  ThreadProcessorDestroy destroy;
  ThreadProcessorDataHandler dataHandler;
};

struct ProcessorEvent {
  list_head node;
  uint32_t event;
  ThreadProcessor *processor;
  ProcessorEventDone done;  // none for data events
  void *userData;
};

// Sets the processor up (its fields are cleared first), gives it a state
// machine in INIT and starts its detached worker thread. 0 or -1 (the
// processor is then torn down again).
int32_t initThreadProcessor(ThreadProcessor *processor, ThreadProcessorDataHandler dataHandler);

// Post start, suspend, resume or finish and wait until the worker thread has
// handled it; the handler's result (0 success, non-zero when the event has no
// rule in the current state or the resume replay failed), -1 when the event
// could not be queued. Never call them from the processor's own data handler.
// When finishThreadProcessor returns, the worker thread has torn the
// processor down and no longer touches it: the owner may free the record.
int32_t startThreadProcessor(ThreadProcessor *processor);
int32_t suspendThreadProcessor(ThreadProcessor *processor);
int32_t resumeThreadProcessor(ThreadProcessor *processor);
int32_t finiThreadProcessor(ThreadProcessor *processor);

// Queues one data event and returns at once: 0, or -1 when the event cannot
// be allocated or the processor is torn down.
int32_t notifyThreadProcessorHandleData(ThreadProcessor *processor);

// The blocking post behind the four control operations.
int32_t postEventToThreadProcessor(ThreadProcessor *processor, uint32_t event);

// Completion of a blocking post: stores the result in the waiter's context
// and wakes it.
void threadProcessorHandleEventCb(int32_t result, void *syncContext);

// Frees every queued event (a waiting control poster is answered with -1),
// destroys the semaphore and the mutex and releases the state machine. Null,
// or a processor already torn down, is ignored. Does not free the record.
// Only for a processor whose worker thread has ended (after finish) or never
// ran (failed init): a running worker is stopped with finish, which tears
// the processor down itself.
void destoryThreadProcessor(ThreadProcessor *processor);

// The worker thread's routine.
void *processorThread(void *processor);

#ifdef KEMO_TEST_HOOKS
// Lets the next `skip` event or wait-context allocations of this module
// succeed and makes the `count` after them fail (count 0 ends the injection).
void threadProcessorTestFailAllocs(uint32_t skip, uint32_t count);
// Number of events queued on the processor now.
uint32_t threadProcessorTestQueuedEvents(ThreadProcessor *processor);
#endif
