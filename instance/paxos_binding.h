// Paxos binding of the hosted databases: each disk database and the metadata
// database replicate through a Paxos instance of their own, driven through
// the Paxos wrapper's hand-offs (inst_handoff.h). Here: the path block and
// callback set of a new instance; the DB-service rows that create, start and
// stop the instances of a start priority concurrently and wait until the
// databases have caught up with them; the metadata database's instance and
// recovery wait; membership shrink, growth and roll-back; node faults;
// callbacks 6 and 7; version comparisons. Start, stop and recovery run on
// the flow threads, shrink, growth and node faults on the monitor's,
// callbacks on the Paxos library's. The registry's read lock is held to walk
// the list and while the asynchronous operations are started; no Paxos
// instance is stopped or finalised under the write lock.
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"
#include "messaging/wait_context.h"
#include "syslib/paxos/paxos.h"

// ---- one instance -----------------------------------------------------------------

// 1: the consistency type of every instance.
uint8_t getConsistentType(void);
// 1 when an instance of a database of mediaType named name keeps its log as
// a write-cache log: media type 2 or a Paxos log kept in NVRAM, and the write
// mode is not write through or the node is a standby.
uint8_t isPaxosWriteCacheLog(int32_t mediaType, const char *name);
// Creates, registers (the seven callbacks in slot order), configures and
// initialises the instance of inst; 0 / -1. An instance created before a
// later step failed stays; its id is left in *paxosId (else -1).
int32_t createDbPaxosInst(const DbInstance *inst, uint8_t consistentType, uint8_t callerFlag,
                          int32_t *paxosId);
// The callback set every instance gets.
PaxosCallbacks getDbPaxosCallbacks(void);

// ---- DB-service rows ----------------------------------------------------------------

// "proc paxos instance of db": create and start the instances of priority;
// 0 or -1. Its stop stops and finalises every business disk database's
// instance (Paxos id -1 after); 0.
int32_t startPaxosInstanceOfDb(uint8_t priority);
int32_t stopPaxosInstanceOfDb(void);
int32_t initPaxosOfAllInst(uint8_t priority);
int32_t initPaxosOfInst(DbInstance *inst);
int32_t startPaxosOfAllInstByPriority(uint8_t priority);
int32_t stopPaxosOfAllInstByPriority(uint8_t priority);
int32_t confPaxosOfAllInstByPriority(uint8_t priority);
int32_t stopAllPaxosInst(void);

// An asynchronous Paxos operation on the instance paxosId of database dbId
// that reports to waitContext once done; 0 when accepted.
typedef int32_t (*PaxosAsyncOper)(int32_t dbId, int32_t paxosId, WaitContext *waitContext);

// One fan-out over Paxos instances, shared by the DB-service rows and the
// write-cache switch: operation for every registry record that select takes
// (records still starting passed over when skipStarting), all reporting to
// one WaitContext (a call refused at once reports -1 itself), then one wait.
// The read lock is held while the operations are started, not while
// waiting. 0 at once when nothing is selected, else the last failure
// reported; -1 when no context can be had (allocFailure logged).
struct PaxosFanOut {
  bool (*select)(const DbInstance *inst, uint8_t priority);
  uint8_t priority;
  bool skipStarting;
  PaxosAsyncOper operation;
  const char *allocFailure;
  void (*logCount)(int32_t count);                       // instances selected
  void (*logCall)(const DbInstance *inst, int32_t ret);  // each call's immediate result
  void (*logEnd)(void);                                  // after the wait
};
int32_t procPaxosInstFanOut(const PaxosFanOut &fanOut);

// The fan-outs of the DB-service rows: every disk record with a non-zero id
// / of priority (the metadata database's record included).
int32_t procAllPaoxsInstSync(PaxosAsyncOper operation);
int32_t procAllPaoxsInstSyncByPriority(PaxosAsyncOper operation, uint8_t priority);
// The wrapper's asynchronous start and stop, as the fan-outs take them.
int32_t startPaxosInstAsyncOf(int32_t dbId, int32_t paxosId, WaitContext *waitContext);
int32_t stopPaxosInstAsyncOf(int32_t dbId, int32_t paxosId, WaitContext *waitContext);

// Run-time instance of one database (inst: a record not yet added or a copy,
// held under no registry lock): create (the id stored in inst) and start.
int32_t initDbPaxosInst(DbInstance *inst);
int32_t startPaxosOfInst(int32_t paxosId);

// "restart paoxs instance" of the separate-recover table (3 tries on the
// master) and its stop; 0 or -1.
int32_t startAllPaxosInstOfSeparate(uint8_t priority);
int32_t tryStartAllPaxosInstOfSeparate(uint8_t priority);
int32_t stopAllPaxosInstOfSeparate(void);

// "wait db recovery": up to 15 checks 1 s apart (the master only, unless
// deployed separately) until every database of priority has applied what its
// instance committed; laggards go on the force-sync list, databases caught
// up leave it. 0 / -1.
int32_t waitDbRecovery(uint8_t priority);
int32_t waitAllDbRecoveryByPriority(uint8_t priority);
bool isAllDbRecoveryByPriority(uint8_t priority);
void handleDbRecoveryResultByPriority(uint8_t priority);

// ---- the metadata database's instance -------------------------------------------------

// Up to 45 checks 1 s apart until the metadata database has applied the
// version its instance had committed at the start; 0 / -1. unused is not read.
int32_t waitCfgDbRecovery(int32_t unused, int32_t paxosId);
int32_t createCfgDbPaxos(int32_t *paxosId);
int32_t startServCfgPaxosInst(void);
int32_t stopServCfgPaxosInst(void);
// Finalises the instance; the static record's Paxos id is -1 after.
int32_t destoryServCfgPaxosInst(void);

// ---- membership -----------------------------------------------------------------------

int32_t shrinkCfgDbInst(void);
int32_t shrinkDbInst(int32_t mediaType, int32_t paxosId, int32_t dbId);
int32_t shrinkAllDbInst(void);
int32_t reconfCfgDbInst(void);
void reconfRollBackCfgDbInst(void);
int32_t reconfAllDbInst(void);
int32_t rollbackReconfAllDbInst(void);

// Tells the instance of every disk database (the metadata database's
// included) that node nodeId has failed.
void notifyAllPaxosNodeFault(uint16_t nodeId);
int32_t notifyPaxosFaultResult(int32_t paxosId, uint32_t result, void *event);

// ---- callbacks 6 and 7 ----------------------------------------------------------------

// 1 when a node of the work map is missing from the online map (stop
// retrying), else 0; 0 when the online map cannot be read.
int32_t isNeedStopPaxosRetry(int32_t paxosId);
// Reports exception type 7 (Paxos log file) for the instance.
void paxosHandleLogFileException(int32_t paxosId);

// ---- versions -------------------------------------------------------------------------

// True when the NVRAM start feature is on and name is exactly "DLMDB" or
// "ha_service_db": such databases keep their Paxos log in NVRAM.
bool isPaxosLogSupportWriteCacheByName(const char *name);
// True when every business disk and in-memory database with a Paxos instance
// has a real disk version equal to its instance's last committed version.
bool isSnapShotAndPaxosVersionEqual(void);
// The applied version of dbId (real cache version with a cache copy, else
// real disk version); 0, or -1 with 0 when not registered.
int32_t getDbRealSnapshotVersionById(int32_t dbId, uint64_t *version);

#ifdef KEMO_TEST_HOOKS
// Replaces the 1-second sleep between recovery checks (null: the real one),
// so that tests count the checks without waiting.
void paxosBindingTestSetSleep(void (*sleepSeconds)(uint32_t seconds));
#endif
