// Request dispatch and packages: puts reads and writes on their database's
// request queues as DbDiskReq envelopes and wakes the serving DB processor;
// a processor's pass gathers the requests of the databases it serves into
// packages (up to 30 writes of one database, or one read), queues them on its
// own package queue and runs each through execution and completion. Producers
// run on any thread and meet the processors only in the database queues
// (taken under the registry's read lock) and in processor events; a pass runs
// on its processor's thread alone.
#pragma once

#include <cstdint>

#include "messaging/wait_context.h"
#include "syslib/archive/archive.h"

struct Resolution;
struct DbProcessor;

constexpr uint16_t KEMO_REQ_PACKAGE_MAX = 30;  // writes of one database run as one transaction
constexpr uint64_t KEMO_REQ_SLOW_TOTAL_NS = 4000000000ULL;

// The unit a DB processor executes: up to 30 writes of one database queue,
// or one read. Requests stay owned by the package until their completion.
struct KemoReqPackage {
  DbDiskReq *requests[KEMO_REQ_PACKAGE_MAX];
  uint16_t count;
  uint32_t type;  // KEMO_REQ_PACKAGE_READ / KEMO_REQ_PACKAGE_WRITE (storage/req_context.h)
  uint16_t processorMode;
  int32_t dbId;  // -1 until the first request is added
  uint16_t processorId;
  uint8_t diskStage;  // 1 when its requests went on to their disk-copy write (their completion owns them)
};

// Queues a DbDiskReq holding these values (and the stage stamps of the
// resolution, when given) on the queue of its database, request type and
// processor mode (2 for a store type other than disk, 1 with an open cache
// copy, else 0) and wakes the serving processor: 0 when queued (the envelope
// then owns both archives and the message). -1 when the envelope cannot be
// made, 3 when the database has no queue, 87 when its read queue is full; on
// failure archives and message stay with the caller.
int32_t insertDBReqToQueue(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                           ArchiveObj *transactionArchive, void *message, uint32_t length, uint32_t reqType,
                           uint32_t source, Resolution *resolution);
// Queues an already filled request and wakes the processor; 0, or the
// queue's code with the request untouched (the caller's).
int32_t insertDBReqToInstanceQueue(int32_t dbId, DbDiskReq *request, uint16_t processorMode,
                                   uint32_t reqType);

// A processor's data handler: one pass (nothing while the server state is
// 4): dispatch, run every package, dispatch again until a dispatch made none.
int32_t startHandleDbRequest(DbProcessor *processor);
// One dispatch: the metadata database first (unless paused), then each
// database the processor serves (unless paused), at most one package each.
void startDispatchDbRequest(DbProcessor *processor);

// ---- packages ----
// A zeroed package of type with dbId -1, or null.
KemoReqPackage *createKemoReqPackage(uint32_t type);
// A package that never ran: each request destroyed with its message, then the package.
void freeKemoReqPackage(KemoReqPackage *package);
// A package that ran and whose callbacks ran: its requests freed (not their
// messages) unless its completion took them for the disk copy, then the package.
void destoryKemoReqPackage(KemoReqPackage *package);
// Counts each request in the processor's statistics, stamps its end, logs a
// request slower than 4 s end to end and gives it result.
void setKemoReqPackageResult(KemoReqPackage *package, int32_t result);
// Runs each request's completion in order. A write package of processor mode
// 1 whose database also needs its disk copy written is decided here, once:
// its requests are marked (diskStage) and belong to their completion.
void callbackKemoReqPackage(KemoReqPackage *package);
// After a successful write package: the applied version of its copy advances
// once per request (mode 0 disk, mode 1 cache, mode 2 none; a metadata
// database request with source 2 none).
void updateKemoReqPackageSnapshot(KemoReqPackage *package);

// Monotonic nanoseconds of the storage timing (package costs, stage stamps).
uint64_t reqClockNs(void);

#ifdef KEMO_TEST_HOOKS
// Replaces the clock of reqClockNs (null: the monotonic clock).
void reqDispatchTestSetClock(uint64_t (*clock)(void));
// Called with each package a dispatch queued (null: none).
void reqDispatchTestOnPackage(void (*seen)(const KemoReqPackage *package));
#endif
