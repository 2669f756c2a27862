// Request interception of the virtual DB manager: the request entry offers
// every request to checkMsgOperateVirDb, which decides from the payload
// (without blocking) whether it aims at a virtual database and, if so, takes
// the message onto the check queue. One check thread checks each request
// against the registry and the manager status and turns it into an event of
// the state machine, answers it, or (busy, 87) hands it to the conflict
// queue, whose thread puts it back every 200 ms, 40 times at most. The
// interception runs on the bus's request threads and touches only the check
// queue; the checks run on the check thread alone.
#pragma once

#include <cstdint>

#include "virtualdb/vir_db_info.h"

constexpr uint32_t KEMO_VIR_CHECK_QUEUE_SIZE = 10000;
constexpr uint32_t KEMO_VIR_CONFLICT_QUEUE_SIZE = 1024;
constexpr uint32_t KEMO_VIR_CHECK_RETRY_MAX = 40;
constexpr uint32_t KEMO_VIR_CONFLICT_PAUSE_MS = 200;

// Check results.
constexpr int32_t KEMO_VIR_CHECK_EXIST = 2;
constexpr int32_t KEMO_VIR_CHECK_NOT_EXIST = 3;
constexpr int32_t KEMO_VIR_CHECK_SUB_NOT_EXIST = 10;
constexpr int32_t KEMO_VIR_CHECK_UNSUB_NOT_EXIST = 15;
constexpr int32_t KEMO_VIR_CHECK_FULL = 16;
constexpr int32_t KEMO_VIR_CHECK_BUSY = 87;
constexpr int32_t KEMO_VIR_CHECK_UPGRADE = 88;
// The reply code of a busy request that used up its retries.
constexpr int32_t KEMO_VIR_CHECK_GIVEN_UP = 4;

// One queued check request.
struct VirDbCheckReq {
  uint16_t reqType;  // the request's opcode
  void *msg;         // the client's request, the record's until answered or handed on
  uint32_t msgLen;
  char dbType[KEMO_VIR_FIELD_SIZE];
  int32_t dbId;
  char dbName[KEMO_VIR_FIELD_SIZE];
  uint32_t retryCount;
};

// Sets taken to 0; for the opcodes of requests that may name a virtual
// database (18, 23, 48, 22, 25, 45, 9, 14, 11) reads the payload. 0 with
// taken 0: an ordinary request; 0 with taken 1: the manager owns the
// message; any other result: a refusal code, the message untouched.
int32_t checkMsgOperateVirDb(void *message, uint32_t length, uint32_t opcode, uint8_t *taken);

// The check of req by its type (may fill dbId and change the registry): 0
// or a check result. Check thread.
int32_t runVirDbCheck(VirDbCheckReq *req);
// Handles one checked request: an event, an answer or the conflict queue.
// The record is freed unless the conflict queue took it.
void startCheckOpsFromVirDbCheckQueue(VirDbCheckReq *req);

// Init row "init virdb check module.": both queues and both threads; 0 or
// -1 (nothing left). Its exit stops and joins the threads, then answers
// every queued request with -1; 0.
int32_t initVirDbCheckModule(void);
int32_t exitVirDbCheckModule(void);

#ifdef KEMO_TEST_HOOKS
// The pause of the conflict thread between passes (null: the real 200 ms).
typedef void (*VirDbCheckPause)(uint32_t milliseconds);
void virDbCheckTestSetPause(VirDbCheckPause pause);
// Whether initVirDbCheckModule starts the two threads (default true).
void virDbCheckTestSetThreads(bool start);
// Takes the head of the check queue (null when empty).
VirDbCheckReq *virDbCheckTestTake(void);
// Requests waiting in the conflict queue.
uint32_t virDbCheckTestConflictCount(void);
#endif
