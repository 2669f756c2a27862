// Request entry of the server: handleServRpm receives every request message
// on the bus's request threads, passes the master gate and the sender check,
// lets the virtual DB manager take its requests and dispatches the rest by
// opcode through g_serverRpmReqTable. Also the acknowledgement table that
// handleServRpmAck dispatches through. The tables are read-only; no lock.
#pragma once

#include <cstdint>

#include "messaging/serv_reply.h"
#include "syslib/archive/archive.h"

constexpr uint32_t KEMO_RPM_NAME_LEN = 32;
constexpr uint32_t KEMO_RPM_REQ_TABLE_ROWS = 32;
constexpr uint32_t KEMO_RPM_ACK_TABLE_ROWS = 20;
// Error code of a request whose opcode has no row.
constexpr int32_t KEMO_ERR_UNKNOWN_OPCODE = 82;

// Handler contract: 0 = the handler took the message (answered, queued or
// released it); any other value = the message is untouched and the entry
// answers it with an error reply carrying that value.
typedef int32_t (*RpmReqHandler)(void *message, uint32_t length);
typedef int32_t (*RpmAckHandler)(int32_t result, ArchiveObj *reply, AsynContext *context);

struct RpmReqEntry {
  uint64_t opcode;
  RpmReqHandler handler;
  char name[KEMO_RPM_NAME_LEN];
};

struct RpmAckEntry {
  uint64_t opcode;  // opcode of a message the server sent
  RpmAckHandler ackFunc;
  char name[KEMO_RPM_NAME_LEN];
};

extern const RpmReqEntry g_serverRpmReqTable[KEMO_RPM_REQ_TABLE_ROWS];
extern const RpmAckEntry g_serverRpmReqAckTable[KEMO_RPM_ACK_TABLE_ROWS];

// Registered for module 1035; called once per received request, which it
// takes over: every path ends the message's life exactly once.
void handleServRpm(void *message);

// The row of opcode, or null.
const RpmReqEntry *findServRpmReqEntry(uint64_t opcode);
const RpmAckEntry *findServRpmAckEntry(uint64_t opcode);

// Monotonic nanoseconds that time request handlers and acknowledgement calls.
uint64_t servRpmNowNs(void);

#ifdef KEMO_TEST_HOOKS
// Test builds only: a request of this opcode from this node sets the server
// state (item 1, u16) and role (item 2, u16) of its operation and is answered
// with result 0, before the master gate. It stands in for the cluster monitor
// in tests of a single server.
constexpr uint64_t KEMO_TEST_OPCODE_SET_STATE = 0x4B454D4F0001ULL;
// Replaces the clock that times handlers (nanoseconds); null restores it.
void servRpmTestSetClock(uint64_t (*clock)(void));
#endif
