// Request completion: runs one package with its timing, then completes each
// request: a read is answered with its result archive; a write on the
// proposing node reports its outcome to the check pipeline, goes to
// publication and is answered; writes applied elsewhere only log a failure.
// A write of a database that keeps a cache copy is then queued again for its
// disk copy (second stage), whose failures make the node fall back to state
// 2 with a reset epoch (state 4 for 10 s first from the third failure in a
// row). Every callback runs on the thread of the processor that ran the
// package; the consecutive-failure count is one process-wide atomic.
#pragma once

#include <cstdint>

#include "messaging/wait_context.h"
#include "syslib/archive/archive.h"

struct KemoReqPackage;

constexpr uint64_t KEMO_PACKAGE_SLOW_NS = 2000000000ULL;
constexpr uint32_t KEMO_DISK_FAIL_HOLD_TICKS = 1000;  // 10 s of 10 ms ticks in state 4

// Executes package (read or write; a successful write advances the applied
// versions), counts its cost, gives every request the result; the result.
int32_t processDbReqPackage(KemoReqPackage *package);

// Completion callbacks (DbDiskReq.done); both return 0.
int64_t handleDbRequestStep1Done(DbDiskReq *request);
int64_t handleDbRequestStep2Done(DbDiskReq *request);
// The branches of the first stage.
void handleScanDbRequestDone(DbDiskReq *request);
void handleWriteDbRequestDone(DbDiskReq *request);
void handleRedoWriteDbRequestDone(DbDiskReq *request);

// Consecutive failed disk-copy writes of databases other than the metadata database.
uint8_t getSqliteWriteDataFailCount(void);

#ifdef KEMO_TEST_HOOKS
// The replies completion sends; a null entry keeps the real one
// (postAckToSrcNode, servReplyOkMsg, servReplyErrorMsg). Each consumes the message.
struct ReqCompleteReplies {
  int32_t (*ack)(void *message, ArchiveObj *result);
  int32_t (*ok)(void *message);
  int32_t (*error)(void *message, int32_t code);
};
void reqCompleteTestSetReplies(const ReqCompleteReplies *replies);
// Replaces the 10 s sleep of the fault reaction (null: DRUK_sleep).
void reqCompleteTestSetSleep(void (*sleepTicks)(uint32_t ticks));
// Sets the consecutive-failure count.
void reqCompleteTestSetFailCount(uint8_t count);
#endif
