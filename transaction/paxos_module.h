// The Paxos wrapper: global set-up of the Paxos library (init-flow row "init
// paxos") and the write-cache requests that stop an instance's log I/O or move
// its log between NVRAM and disk. For now the row only succeeds and no
// database has a Paxos instance, so no instance can be asked. Init thread and
// the write-cache flows; completions on the Paxos library's threads.
#pragma once

#include <cstdint>

#include "messaging/wait_context.h"

// Will run the Paxos library's global init and return its result.
int32_t initPaxosModule(void);
// Will run the Paxos library's global destroy; 0.
int32_t finiPaxosModule(void);

// Write-cache requests to the instance paxosId of database dbId: stop its
// log I/O / move its log from NVRAM to disk / from disk to NVRAM. 0 when the
// library accepted the request: paxosNtfWriteCtrlRetCb then reports to
// waitContext once it is done; any other result: nothing will report.
int32_t hangPaxosInstAsync(int32_t dbId, int32_t paxosId, WaitContext *waitContext);
int32_t writeThroughPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext);
int32_t writeBackPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext);

// Completion of the three: counts waitContext down with 0 when result is 0,
// else with -1; 0, or -1 for a null context.
int32_t paxosNtfWriteCtrlRetCb(int32_t paxosId, uint32_t result, void *waitContext);

#ifdef KEMO_TEST_HOOKS
// While accept is set, the three write-cache requests are accepted and
// complete at once with result 0, as a library holding the instance would.
void paxosModuleTestAcceptWriteCtrl(bool accept);
#endif
