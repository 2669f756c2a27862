// The virtual-DB state machine: what happens to a virtual database after its
// request passed the check is an event of its state machine. Events wait in
// two queues (subscription events 24-32 in one, all others in the other),
// each served by one thread that reads the database's state from the
// registry, runs the action of the first rule of that state with the event
// and, when it succeeds, stores the rule's next state. Actions are slots the
// operations fill (setVirDbAction); an empty slot behaves as a missing rule.
// The registry lock is never held across an action.
#pragma once

#include <cstdint>

#include "messaging/set_payload.h"
#include "syslib/archive/archive.h"

constexpr uint16_t KEMO_VIR_EVENT_MIN = 1;
constexpr uint16_t KEMO_VIR_EVENT_MAX = 34;
constexpr uint16_t KEMO_VIR_EVENT_CREATE = 1;
constexpr uint16_t KEMO_VIR_EVENT_SET_STATUS = 7;
constexpr uint16_t KEMO_VIR_EVENT_OPEN = 16;
constexpr uint16_t KEMO_VIR_EVENT_CLOSE = 17;
constexpr uint16_t KEMO_VIR_EVENT_SCAN = 18;
constexpr uint16_t KEMO_VIR_EVENT_WRITE = 21;
constexpr uint16_t KEMO_VIR_EVENT_SUBSCRIBE = 24;
constexpr uint16_t KEMO_VIR_EVENT_UNSUBSCRIBE = 27;
constexpr uint16_t KEMO_VIR_EVENT_RESUBSCRIBE = 30;
constexpr uint16_t KEMO_VIR_EVENT_RESUME = 33;
constexpr uint16_t KEMO_VIR_EVENT_FINISH = 34;
constexpr uint32_t KEMO_VIR_OPER_QUEUE_SIZE = 2048;
constexpr uint32_t KEMO_VIR_SUB_OPER_QUEUE_SIZE = 10000;

// One client request (or one resumed virtual database) through its events.
struct VirDbOperContext {
  int32_t virDbId;
  void *msg;  // the client's request; null for a context made at start
  uint32_t msgLen;
  SerialId serialId;  // carried by the manager's own writes for this context
  uint16_t event;     // the event it was last posted with
  int32_t result;     // what a real request returned
  ArchiveObj *ackArchive;
  bool resend;  // re-posted after its request was not answered: pause before sending again
};

// The actions of the rules, in the order the rules first name them.
enum class VirDbAction : uint8_t {
  InsertVirMetadbRecord,
  InsertVirMetadbRecordFail,
  InsertVirMetadbRecordSucc,
  CreateTables,
  CreateTablesFail,
  CreateTablesSucc,
  SetVirMetadbRecordCreated,
  SetVirMetadbRecordCreatedFail,
  SetVirMetadbRecordCreatedSucc,
  OpenVirDb,
  CloseVirDb,
  ReadVirDb,
  ReadVirDbSucc,
  ReadVirDbFail,
  WriteVirDb,
  WriteVirDbSucc,
  WriteVirDbFail,
  RegSubVirDb,
  RegSubVirDbSucc,
  RegSubVirDbFail,
  DelSubVirDb,
  DelSubVirDbSucc,
  DelSubVirDbFail,
  SyncSubVirDb,
  SyncSubVirDbSucc,
  SyncSubVirDbFail,
  DeleteTables,
  SetVirMetadbRecordDeleting,
  SetVirMetadbRecordDeletingFail,
  SetVirMetadbRecordDeletingSucc,
  DeleteTablesFail,
  DeleteTablesSucc,
  DeleteVirMetadbRecord,
  DeleteVirMetadbRecordFail,
  DeleteVirMetadbRecordSucc,
  FiniVirDbStateObj,  // built here: procFiniVirDbStateObj
  Count,
};

// An action: 0, or -1 when it failed (it has then answered the client and
// freed what it owned, the context included).
typedef int32_t (*VirDbActionFn)(VirDbOperContext *context);
// Fills (null empties) the slot of action; FiniVirDbStateObj keeps its own.
void setVirDbAction(VirDbAction action, VirDbActionFn function);

// Zero-filled, a fresh serialId, event stored; null when memory is short.
VirDbOperContext *createVirDbOperContext(void *msg, uint32_t msgLen, int32_t virDbId, uint16_t event);
// Frees the message without a reply, the reply archive and the context.
void freeVirDbOperContext(VirDbOperContext *context);
// Answers the client's message (when there is one) with an error reply of
// code, then frees the context. For every path that ends a context early.
void dropVirDbOperContext(VirDbOperContext *context, int32_t code);

// Queues event for virDbId with context (which gets a fresh serialId when
// event differs from its last one); 0, or -1 with nothing queued and the
// context still the caller's.
int32_t addVirDbOperEvent(int32_t virDbId, uint16_t event, VirDbOperContext *context);
// Handles one event on the calling thread; 0 or -1. The context is consumed
// in every case but a failed action (which consumed it itself).
int32_t virDbEventTrigger(int32_t virDbId, uint16_t event, VirDbOperContext *context);
// The status of virDbId (read lock); 0, or -1 when it has no record.
int32_t getStatObjState(int32_t virDbId, uint32_t *state);
// updateVirDbStatus under the write lock.
int32_t updateVirDbStateObjStatus(int32_t virDbId, uint32_t state);
// Drops the record of the context's database and frees the context; -1
// always (the state it would set has no record any more).
int32_t procFiniVirDbStateObj(VirDbOperContext *context);

// Init row "init virdb oper handle module.": both queues and both threads; 0
// or -1 (nothing left). Its exit stops and joins the threads, then drops
// every queued event (its client answered with -1).
int32_t initVirDbOperHandleModule(void);
int32_t exitVirDbOperHandleModule(void);
