// Wait contexts and the request envelope. SyncContext lets one thread wait for
// one asynchronous completion, WaitContext for a fan-out of completions;
// DbDiskReq carries one read or write from its request queue to SQLite.
// Completions run on any thread; WaitContext's mutex guards its count and
// result, and the semaphores order results before the waiter reads them.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "syslib/archive/archive.h"

// ---- one-shot wait -------------------------------------------------------------
// The waiter allocates it and passes it as the user data of one operation;
// the completion stores result, then notifies, and touches it no more.
struct SyncContext {
  sem_t sem;       // posted once by the completion
  int32_t result;  // -1 until the completion writes it
  uint64_t spare;  // 0
  // Private: a waiter whose wait failed must not free the context while the
  // completion may still post into it; the last of the two frees it.
  pthread_mutex_t lock;
  uint8_t notified;   // the completion has posted
  uint8_t abandoned;  // the wait ended without the post
  uint8_t released;   // freed by the waiter before the post: the completion frees it
};

// Null when memory is short (not logged).
SyncContext *allocSyncContext(void);
// Blocks until notified, waiting again after EINTR. 0, or -1 for a null
// context or a semaphore error (the wait is then abandoned: freeSyncContext
// leaves the context to the completion, which frees it when it comes).
int32_t waitSyncContext(SyncContext *context);
// Posts the semaphore; 0, or -1 for a null context.
int32_t notifySyncContext(SyncContext *context);
// Null is ignored.
void freeSyncContext(SyncContext *context);

// ---- fan-out wait --------------------------------------------------------------
// The starter sets pending to the number of operations before starting the
// first one; every operation reports exactly once (the starter reports -1
// itself for an operation that could not be started).
struct WaitContext {
  sem_t sem;             // posted once, when pending reaches 0
  pthread_mutex_t lock;  // guards pending, result and released
  int32_t pending;
  int32_t result;  // the last non-zero result reported, else 0
  uint64_t spare;  // 0
  // Private: set by freeWaitContext while reports are still due; the last
  // report then frees the context.
  uint8_t released;
};

WaitContext *allocWaitContext(void);
// One completion's report: a non-zero result overwrites the context's
// result; the count drops by one and the report that brings it to 0 posts.
void ntfWaitContextRet(WaitContext *context, int32_t result);
// Blocks until the last report, waiting again after EINTR. Null returns at once.
void downWaitContext(WaitContext *context);
// Null is ignored. With reports still due (an abandoned wait) the context
// lives on until the last of them.
void freeWaitContext(WaitContext *context);

// ---- request envelope ----------------------------------------------------------
// Request types.
constexpr uint32_t KEMO_DISK_REQ_READ = 1;
constexpr uint32_t KEMO_DISK_REQ_WRITE = 2;
// Processor modes.
constexpr uint16_t KEMO_PROC_MODE_DISK = 0;
constexpr uint16_t KEMO_PROC_MODE_CACHE = 1;
constexpr uint16_t KEMO_PROC_MODE_MEMORY = 2;
// `source` of reads and of writes queued from a Paxos resolution.
constexpr uint32_t KEMO_DISK_REQ_SOURCE_REPLICATED = 3;

struct DbDiskReq;
typedef int64_t (*DbDiskReqDone)(DbDiskReq *request);

// One read or write on its way to SQLite. Used by one thread at a time; handed
// over through the request queues.
struct DbDiskReq {
  uint64_t version;  // Paxos version of a replicated write; schema version of an
                     // unreplicated one; 0 for reads
  int32_t dbId;
  uint32_t source;                 // 3 reads and replicated writes; for a write applied without
                                   // replication the store type of the database a create request
                                   // makes (2 in-memory) or 0
  uint64_t serverSn;               // 0 for reads
  uint32_t reqType;                // KEMO_DISK_REQ_READ / KEMO_DISK_REQ_WRITE
  ArchiveObj *requestArchive;      // owned
  ArchiveObj *resultArchive;       // not owned: the read completion frees it after posting it
  ArchiveObj *transactionArchive;  // owned; the check pipeline's copy of the write, or null
  void *message;                   // the client's request message, or null
  uint32_t messageLength;
  DbDiskReqDone done;  // run by the DB processor when the package is finished
  int32_t result;
  uint16_t processorMode;  // KEMO_PROC_MODE_*
  uint64_t receivedNs;     // monotonic stage stamps copied from a resolution, else 0
  uint64_t checkStartNs;
  uint64_t checkEndNs;
  uint64_t decidedNs;
  uint64_t execStartNs;  // set by the DB processor
  uint64_t execEndNs;
  uint8_t diskStage;  // 1 once its completion took it for the disk copy's write: the
                      // completion, not its package, then frees it
};

// One decided Paxos value waiting to be applied, as resolution handling
// passes it to the request queues: storage copies its archives, message and
// stage stamps into the DbDiskReq. Zero-filled at creation.
struct Resolution {
  int32_t paxosInstId;
  uint64_t version;
  uint64_t serverSn;  // 0 on nodes that did not propose it
  ArchiveObj *requestArchive;
  void *message;  // the client's request message on the proposing node, else null
  int32_t messageLength;
  uint64_t receivedNs;  // proposal stamps: queued, check started, submitted, decided; 0 elsewhere
  uint64_t checkStartNs;
  uint64_t checkEndNs;
  uint64_t decidedNs;
  ArchiveObj *transactionArchive;  // the proposing node's intake archive, else null
};

// A zero-filled envelope, or null after the error line "create kemo request failed. ".
DbDiskReq *createDbDiskReq(void);
// Frees the request and transaction archives and the envelope; the message
// and the result archive are left alone. Null is ignored.
void freeDbDiskReq(DbDiskReq *request);
// Frees the message too, for a request dropped unanswered. Null is ignored.
void destoryDbDiskReq(DbDiskReq *request);

#ifdef KEMO_TEST_HOOKS
// Replaces sem_wait in waitSyncContext and downWaitContext (null: sem_wait),
// so that tests can interrupt or fail a wait.
void waitContextTestSetSemWait(int (*semWait)(sem_t *sem));
#endif
