// Check pipeline of the master: the intake of every database-changing
// request (and of reads that wait for a database to become readable), the
// global check queue (6144) with its dispatcher thread, the three check
// processors (one per processor mode, each with its own queue of 6144), the
// conflict queue (2048) of parked requests with its retry thread, the
// routing of a passed request (proposal, local request queue or the view-DB
// management queue) and the init-flow row "init check".
// Threads: the bus handler threads (intake), the dispatcher, the three
// processor threads (server control's workers, lent through
// g_storageHandOffs.dbWorkers), the retry thread (lives with the process),
// the flow runners (suspend / resume) and the view-DB management thread
// (flushViewDbAfterCheck). The queues are the platform's thread-safe
// bounded queues; a record belongs to exactly one queue or one thread at a
// time. The server SN and the in-flight counter have their own mutexes.
#pragma once

#include <cstdint>

#include "messaging/serv_handoff.h"
#include "messaging/set_payload.h"
#include "syslib/archive/archive.h"

constexpr uint32_t KEMO_CHECK_QUEUE_SIZE = 6144;
constexpr uint32_t KEMO_CONFLICT_QUEUE_SIZE = 2048;
constexpr int32_t KEMO_CHECK_RETRY_MAX = 160;
constexpr uint32_t KEMO_CHECK_PROCESSOR_NUM = 3;
constexpr uint32_t KEMO_CHECK_DB_NAME_SIZE = 32;

// Check results the pipeline acts on.
constexpr int32_t KEMO_CHECK_BUSY = 87;
constexpr int32_t KEMO_CHECK_UPGRADING = 88;
constexpr int32_t KEMO_CHECK_DONE_BEFORE = 91;

// The request types (KEMO_CHECK_REQ_...) are the request entry's, in
// messaging/serv_handoff.h.

// One request in the pipeline, zero-filled at intake.
struct TransRecord {
  const SerialId *clientSerialId;  // inside the request archive (operation 39), or null
  uint64_t serverSn;
  uint16_t reqType;
  uint32_t msgLen;
  void *clientMsg;                       // the record's until answered, handed on or freed
  ArchiveObj *reqArchive;                // decoded payload the checks read; null while parked
  uint32_t schemaVersion;                // service schema version at intake
  int32_t dbId;                          // database checked against
  char dbName[KEMO_CHECK_DB_NAME_SIZE];  // delete requests
  int32_t retryCount;
  uint32_t createdStoreType;  // create requests: store type of the new database
  uint64_t queuedNs;
  uint64_t checkStartNs;
  uint64_t opsCheckStartNs;
  uint64_t opsCheckEndNs;
  uint64_t resultRecordNs;
  uint64_t submittedNs;
  void *upgradeCheckInfo;  // table upgrade requests
  uint64_t parkedNs;       // when it last went to the conflict queue
};

// ---- init row "init check" ----
// Creates the conflict queue and its retry thread (once per process), the
// check-unit list, the check queue and its dispatcher, the SN and in-flight
// mutexes and the three processors; registers the intake and the commit
// with the layers below. 0, or -1 with what it made undone.
int32_t initCheckHandler(void);
// Stops the dispatcher and the processors and destroys what the init made
// (the conflict queue and the retry thread stay); 0.
int32_t exitCheckHandler(void);

// Wraps the request in a record with the next server SN and queues it: 0
// when the pipeline took the message (it answers it), -1 when the message
// stays with the caller (no record, or the check queue is full; the SN
// stays used).
int32_t addRequestIntoCheckQueue(void *message, uint32_t length, int32_t reqType);

// Suspend / resume the three check processors in order, waiting for each; 0,
// or -1 at the first that fails (the later ones are left as they are).
// Records handed over meanwhile are checked in order after the resume.
int32_t hangAllCheckProcessor(void);
int32_t wakeupAllCheckProcessor(void);

// Carries out a view flush that passed its check (view-DB management
// thread): rebuild, then the view's check unit; 0 or -1. The caller answers.
int32_t flushViewDbAfterCheck(int32_t dbId);

// ---- sequence numbers, commit, rollback, proposal ----
// One proposal, zero-filled, handed to the Paxos layer with the client's
// message and freed by the own-proposal callback (transaction/resolution.h).
struct ProposalContext {
  uint64_t serverSn;
  int32_t dbId;  // the database whose ops queue holds the operations
  uint64_t queuedNs;
  uint64_t checkStartNs;
  uint64_t submittedNs;
  uint64_t decidedNs;      // set by the own-proposal callback
  ArchiveObj *reqArchive;  // the operations in the ops queue point into it
};

void kemoServSetTranServSN(TransRecord *record);
// Proposes a passed request to paxosInstance; every failure is handled here.
void submitTransToPaxos(TransRecord *record, int32_t paxosInstance);
// A written request's storage outcome (0 success, else the SQLite code):
// commits (or, failed, drops) the operations of serverSn in database dbId's
// ops queue and releases the request's in-flight entry and count; 0, or -1
// without an ops queue.
int32_t kemoServUpdateReqCheck(int32_t result, int32_t dbId, uint64_t serverSn);
// Takes every operation of serverSn out of database dbId's ops queue and
// undoes its claim, newest first.
void rollbackOpsInHashTable(int32_t dbId, uint64_t serverSn, bool fromFront);

// Monotonic ns stamps of the pipeline.
uint64_t checkClockNs(void);

#ifdef KEMO_TEST_HOOKS
// The next suspensions of the check processors fail with -1 while fail is set.
void checkHandlerTestFailHang(bool fail);
// What the pipeline answers, queues and proposes, seen by the tests; each
// null restores the real call. reply: code 0 for an OK reply. The seams
// consume nothing: a test that records a message frees it.
struct CheckTestSeams {
  void (*reply)(void *message, int32_t code);
  // Proposal: 0 when taken (then the test owns message and context, and
  // frees the context with checkTestFreeProposal), else refused.
  int32_t (*propose)(int32_t instance, void *message, uint32_t length, void *context);
  // The retry thread's 50 ms wait (ticks of 10 ms).
  void (*retrySleep)(uint32_t ticks);
  uint64_t (*clockNs)(void);
  // Every processor outcome: the record's SN, its retry count before the
  // outcome, the check result and the processor's clock.
  void (*observe)(uint64_t serverSn, int32_t retryCount, int32_t result, uint64_t nowNs);
};
void checkTestSetSeams(const CheckTestSeams *seams);
// The SN of a proposal context, and its release (archive included).
uint64_t checkTestProposalSn(void *context);
void checkTestFreeProposal(void *context);
// Records waiting in the conflict queue; and all of them dropped (freed with
// their messages, in-flight entries kept).
uint32_t checkTestConflictNum(void);
void checkTestDrainConflict(void);
// The next intake's add to the check queue fails while fail is set.
void checkTestFailIntake(bool fail);
// Records waiting in processor id's queue.
uint32_t checkTestProcessorQueued(int32_t processorId);
// The database of a proposal context.
int32_t checkTestProposalDb(void *context);
// Next SN to be given (the counter + 1).
uint64_t checkTestNextSn(void);
// The SN counter back to 0 (as a process start).
void checkTestResetSn(void);
// Processor that handled the last record handed over, or -1.
int32_t checkTestLastProcessor(void);
#endif
