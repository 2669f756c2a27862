// DB processors: the 18 worker threads that execute queued requests against
// SQLite, and their suspension while files, pools and Paxos logs change.
// Init-flow row "init db processor". For now no processor is created, so
// suspending and resuming have nothing to wait for. Init thread and the
// start-work and write-cache flows; no state yet.
#pragma once

#include <cstdint>

// Registers the request queues (insertDBReqToQueue) with the request entry;
// will create and start the 18 DB processors; 0, or -1 when one cannot be
// created.
int32_t initDBProcessorManager(void);
// Withdraws the request queues; will destroy every DB processor; 0.
int32_t exitDBProcessorManager(void);

// Suspend / resume every DB processor in index order, waiting for each; 0,
// or -1 at the first that fails.
int32_t hangAllDbProcessor(void);
int32_t wakeupAllDbProcessor(void);
// Suspend / resume the six DB processors that serve database dbId; the
// suspension gives 0 or -1 at the first that fails.
int32_t hangDbProcessor(int32_t dbId);
void wakeupDbProcessor(int32_t dbId);

#ifdef KEMO_TEST_HOOKS
// The next suspensions of all DB processors fail with -1 while fail is set.
void dbProcessorTestFailHang(bool fail);
#endif
