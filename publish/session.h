// Client sessions of the master: per-site session records (16 x 200 slots of
// client processes), the session queue (10000 messages) with its semaphore and
// the one session thread that handles every join, keep and time-out check, the
// timer thread that queues a check each second, and the session epochs.
// Init-flow row "init session". Sessions change only on the session thread;
// the session lock guards every record and is taken before g_pubMutex, never
// inside it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t KEMO_SESSION_MAX_NODE = 16;  // node ids 0..15
constexpr uint32_t KEMO_SESSION_MAX_SID = 200;  // sids 0..199
constexpr uint32_t KEMO_SESSION_QUEUE_SIZE = 10000;
constexpr uint64_t KEMO_SESSION_TIMEOUT_MS = 5999;  // lost when not kept for longer
constexpr uint64_t KEMO_SESSION_OPCODE_JOIN = 66;   // join or keep, from a client
constexpr uint64_t KEMO_SESSION_OPCODE_CHECK = 67;  // time-out check, from the timer

// Message types of SessionJoinReq.
constexpr uint32_t KEMO_SESSION_TYPE_JOIN = 0;
constexpr uint32_t KEMO_SESSION_TYPE_KEEP = 3;

// Results of SessionAck.
constexpr uint32_t KEMO_SESSION_JOINED = 1;
constexpr uint32_t KEMO_SESSION_RESET = 2;
constexpr uint32_t KEMO_SESSION_KEPT = 4;

// Payload of opcode 66 from client to master; host byte order.
struct SessionJoinReq {
  uint16_t cliEpoch;      // the client's own epoch; 0 never makes a join a repeat
  uint16_t checkEpoch;    // keep: 0 accepts without comparing epochs
  uint32_t type;          // KEMO_SESSION_TYPE_*
  uint64_t sessionEpoch;  // keep: the epoch the client holds
};
static_assert(sizeof(SessionJoinReq) == 16 && offsetof(SessionJoinReq, checkEpoch) == 2 &&
                  offsetof(SessionJoinReq, type) == 4 && offsetof(SessionJoinReq, sessionEpoch) == 8,
              "SessionJoinReq travels as 16 bytes");

// The reply's payload.
struct SessionAck {
  uint16_t reserved;      // 0
  uint16_t version;       // 1
  uint32_t result;        // KEMO_SESSION_JOINED, _RESET or _KEPT
  uint64_t sessionEpoch;  // the client's current epoch, 0 without a session
};
static_assert(sizeof(SessionAck) == 16 && offsetof(SessionAck, result) == 4 &&
                  offsetof(SessionAck, sessionEpoch) == 8,
              "SessionAck travels as 16 bytes");

// Row "init session": the table, lock, queue, semaphore, timer and session
// threads, a new epoch for all; registers the join and destroy hand-offs. 0 or
// -1.
int32_t kemoServerSessionInit(void);
// Its fini: stops and joins both threads, frees every session, destroys the
// queue (requests still queued are freed unanswered). 0.
int32_t kemoServerSessionExit(void);

// Handler of the session request (66): queues it for the session thread,
// which owns and answers it from then on; 0, or -1 with the message untouched.
int32_t kemoServerSessionJoinEnque(void *message, uint32_t length);
// Frees every site record with its sessions and callbacks, under the session
// lock. Safe from the fini, the session thread's end and the manage worker's
// end, in any order and more than once.
void kemoServerSessionDestroy(void);

// A new epoch: this node's id in the top 16 bits, below it the monotonic
// nanosecond clock plus 32 random bits, kept within the low 48 bits.
uint64_t newKemoServSessionEpoch(void);
// Every session gets epoch on the master, 0 on any other role.
void setKemoServAllSessionEpoch(uint64_t epoch);
// setKemoServAllSessionEpoch(newKemoServSessionEpoch()): what the monitor's
// configure, file-system repair and stop do.
void renewKemoServAllSessionEpoch(void);
// The epoch of the client's session; 0, or -1 without one.
int32_t getKemoServSessionEpoch(const char *site, uint32_t nodeId, uint32_t sid, uint64_t *epoch);
// 0 when clientEpoch is 0 or the client's current epoch, else -1. Takes the
// session lock: never call it holding g_pubMutex.
int32_t checkSessionEpoch(const char *site, uint32_t nodeId, uint32_t sid, uint64_t clientEpoch);

#ifdef KEMO_TEST_HOOKS
// Replaces the session clock (milliseconds) that join, keep and the time-out
// check read; null restores the monotonic clock.
void kemoSessionTestSetClock(uint64_t (*nowMs)(void));
// Queues a time-out check now, as the timer does each second; 0 or -1.
int32_t kemoSessionTestQueueCheck(void);
#endif
