// The Paxos wrapper: the thin layer through which the server drives the
// Paxos library's instances (syslib/paxos): global set-up of the library and
// its bus transport (init-flow row "init paxos"), the life of an instance
// (create, callbacks, membership, log settings, start, stop, finalise),
// membership growth and shrink, proposals and reads of the log, the
// write-cache requests that stop an instance's log I/O or move its log between
// NVRAM and disk, callback slot 5 (it restarts the instance; slots 1 and 2 are
// resolution handling's, transaction/resolution.h) and the NVRAM partition's
// mount script. "init paxos" also hands these to the DB instance manager
// (instance/inst_handoff.h), with the force-sync list and the check-data
// loading it needs. Instance ids belong to the database records; the only
// state here is the set of instances being restarted. Init thread and flow
// threads call; completions run on the library's threads.
#pragma once

#include <cstdint>

#include "messaging/wait_context.h"
#include "syslib/paxos/paxos.h"

// "init paxos": the library's global init and the bus transport (module
// 1037), then the hand-offs; the library's result, or -1 when the transport
// cannot start. Its stop withdraws them, unplugs the transport and runs the
// library's global destroy; 0.
int32_t initPaxosModule(void);
int32_t finiPaxosModule(void);

// ---- instance life ---------------------------------------------------------------
// 0, or -1 with the id set to -1.
int32_t createPaxosInstance(int32_t *paxosId);
int32_t regCbOfPaxosInstance(int32_t paxosId, PaxosCallbacks callbacks);
// Membership of the current cluster information for a database of mediaType:
// in shared storage (no separate deployment) an ordinary database has only
// the master and the slave, a mirror database (media type 2) or a separate
// deployment every node of the node map. 0 / -1.
int32_t confPaxosInstance(int32_t mediaType, int32_t paxosId, int32_t dbId);
// Log settings from the path block (the NVRAM tuning row for media type 2 or
// a log kept in NVRAM); 0 / -1.
int32_t initPaxosInstance(int32_t paxosId, const PaxosPathParam *param, int32_t mediaType,
                          const char *dbName);
// Start and wait; on failure the instance is stopped and finalised; 0 or the
// failure.
int32_t startPaxosInstance(int32_t paxosId);
// Stop and wait; 0 or the failure; -1 for a negative id.
int32_t stopPaxosInstance(int32_t paxosId);
// paxosDestroy; 0 also when the library no longer holds it (115); -1 for a
// negative id or another failure.
int32_t finiPaxosInstance(int32_t paxosId);
// Start / stop reporting 0 or -1 to waitContext once done (a start answered
// 508 puts the instance's database on the force-sync list); the library's
// immediate result (stop: -1 for a negative id).
int32_t startPaxosInstAsync(int32_t paxosId, WaitContext *waitContext);
int32_t stopPaxosInstAsync(int32_t paxosId, WaitContext *waitContext);
int32_t paxosNtfStartRetCb(int32_t paxosId, uint32_t result, void *waitContext);
int32_t paxosNtfStopRetCb(int32_t paxosId, uint32_t result, void *waitContext);

// ---- membership (useLast 0: current cluster information, 1: the copy saved
// before the last expand) -------------------------------------------------------------
int32_t reConfPaxosInstance(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast);
int32_t reConfPaxosInstanceAsyn(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast,
                                PaxosNoticeCb notice, WaitContext *waitContext);
// Completion of the asynchronous growth: the library's code to waitContext
// (605 also puts the database on the force-sync list).
int32_t paxosNtfReconfRetCb(int32_t paxosId, uint32_t result, void *waitContext);
int32_t shrinkConfPaxosInst(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast);

// Builds the membership of mediaType from the current (useLast 0) or saved
// (1) cluster information into param, members in members (room for 8);
// 0 / -1.
int32_t getPaxosInitParam(int32_t mediaType, int32_t dbId, uint32_t useLast, PaxosInitParam *param,
                          PaxosPeer members[PAXOS_MAX_NODES]);

// ---- callback slot 5 (slots 1 and 2: transaction/resolution.h) ------------------------
// Slot 5: in server state 3 or 6 a detached thread stops and starts the
// instance again; when either fails the node gives up its work (cluster epoch
// 0, state 2). One restart per instance at a time: a report while it runs is
// taken by it (a report once the restarted instance is settling has it
// restart once more). In other states nothing is done. 0, or -1 when no
// thread could be started.
int32_t processPaxosConsultFailure(int32_t paxosId, int32_t reason);

// ---- notices of the synchronous calls (library threads) ---------------------------------------
// Start and stop: 0 -> result 0, else -1 (508 also puts the instance's own
// database on the force-sync list); wakes the waiter on the SyncContext.
int32_t paxosNoticeResultCb(int32_t paxosId, uint32_t result, void *context);
// Growth: the library's code as the result; wakes the waiter.
int32_t paxosNoticeReconfResultCb(int32_t paxosId, uint32_t result, void *context);

// ---- write-cache requests ---------------------------------------------------------------
// Requests to the instance paxosId of database dbId: stop its log I/O /
// move its log from NVRAM to disk / from disk to NVRAM. 0 when the library
// accepted the request: paxosNtfWriteCtrlRetCb then reports to waitContext
// once it is done; any other result: nothing will report.
int32_t hangPaxosInstAsync(int32_t dbId, int32_t paxosId, WaitContext *waitContext);
int32_t writeThroughPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext);
int32_t writeBackPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext);

// Completion of the three: counts waitContext down with 0 when result is 0,
// else with -1; 0, or -1 for a null context.
int32_t paxosNtfWriteCtrlRetCb(int32_t paxosId, uint32_t result, void *waitContext);

// ---- NVRAM partition ---------------------------------------------------------------------
// Runs "/QIR/script/kemo_nvram_mount.sh" with "/dev/nvram_adapter",
// "/QIR/kemo/nvram", "MOUNT" and "FORCE" (force) or "SAFE"; 0 when it exits
// 0, else -1.
int32_t mountKemoNvram(bool force);
// The same script with "UNMOUNT" and "SAFE"; 0 or -1.
int32_t unmountKemoNvram(void);

// ---- values and the log ------------------------------------------------------------------
// Proposes the client's message (length bytes) with its context to instance
// paxosId: 0 when the library took both (they come back in the propose
// callback); -1 when it refused, and message and context stay the caller's.
int32_t submitProposalToPaxos(int32_t paxosId, void *message, uint32_t length, void *context);
// The value decided at version: 0 with *data (released with
// paxosFreeLogUsedMemory) and *length, else the library's code unchanged
// (119: no longer held in the log; 120: not decided yet).
int32_t readPaxosLog(int32_t paxosId, uint64_t version, void **data, uint32_t *length);

#ifdef KEMO_TEST_HOOKS
// The NVRAM mount script's path (null: the built-in one).
void paxosModuleTestSetNvramScript(const char *path);
// While accept is set, the three write-cache requests are accepted and
// complete at once with result 0, as a library holding the instance would.
void paxosModuleTestAcceptWriteCtrl(bool accept);
// While held, consultation-failure restarts wait before each stop.
void paxosModuleTestHoldRestarts(bool hold);
// Restart threads started and stop-and-start rounds begun since the process
// started; instances with a restart running; whether paxosId's restarted
// instance is settling.
uint32_t paxosModuleTestRestartThreads(void);
uint32_t paxosModuleTestRestartRounds(void);
uint32_t paxosModuleTestRestartsRunning(void);
bool paxosModuleTestRestartSettling(int32_t paxosId);
#endif
