// Resolution handling: every decided Paxos value of every database becomes a
// Resolution on one process-wide queue (10000) and is applied by one thread
// strictly in version order per database: a resolution whose predecessors
// have not arrived first pulls the missing versions out of the database's
// Paxos log. Each applied version becomes a write on the database's write
// queue; the proposing node's carries the client message, so that its
// completion commits the conflict index, publishes and answers. Also fills
// the gaps of a write-cache database's disk copy from the log. Init-flow row
// "init resoult handle".
// Threads: the two callbacks run on the Paxos library's threads and only
// build and queue records; the resolution thread applies them; the disk-copy
// gap runs on the DB processors. The queue locks itself (its pointer is kept
// valid by s_queueLock); the versions belong to the DB instance manager; the
// versions of this node's own proposals that were dropped before they were
// queued are kept under their own mutex.
#pragma once

#include <cstdint>

#include "messaging/wait_context.h"

constexpr uint32_t KEMO_RESOLUTION_QUEUE_SIZE = 10000;
// Own versions kept for their later application from the log; past this
// many a dropped own proposal is released at once.
constexpr uint32_t KEMO_RESOLUTION_KEPT_OWN_MAX = 10000;

// "init resoult handle": the queue, its semaphore and the resolution thread,
// and the disk-copy gap handed to storage; 0 or -1 (what it made undone).
int32_t initResolutionHandler(void);
// Its stop: withdraws the hand-off, stops and joins the thread, destroys the
// queue (freeing what it still holds) and the semaphore; 0.
int32_t exitResolutionHandler(void);

// Callback slot 1: the outcome of this node's own proposal (message and the
// ProposalContext of transaction/check_handler.h as proposed). 0 when the
// resolution was queued (the message is its own now); -1 after the failure
// path: the request's operations rolled back, its in-flight entry and count
// released, archive, context and message freed, no reply. 301 and 302 (and
// a resolution that cannot be built) send a server in state 3 or 6 to state
// 2 with epoch 0.
int32_t processPaxosPropose(int32_t paxosInstId, uint64_t version, uint32_t result, void *message,
                            uint32_t length, void *proposalContext);
// Callback slot 2: a value decided for another proposer; the value is
// released in every case. 0 when queued, else -1.
int32_t processPaxosResolution(int32_t paxosInstId, uint64_t version, uint32_t result, void *value,
                               uint32_t length, void *userData);

// Queues, as disk-copy writes of processorMode, every version of database
// dbId between its disk-queue version and version (exclusive), read from its
// Paxos log; the disk-queue version follows each. The gap writes carry no
// server SN (serverSn names the write that found the gap). 0 or -1.
int32_t processResolutionGapOfCache(int32_t dbId, uint64_t version, uint64_t serverSn,
                                    uint32_t processorMode);
// Queues the log entry of version for database dbId's disk copy as a write
// completed by the second stage; 0 or a failure code.
int32_t addResolutionToInstanceQueue(int32_t dbId, int32_t paxosInstId, uint64_t version, uint64_t serverSn,
                                     uint16_t processorMode);

#ifdef KEMO_TEST_HOOKS
// While hold is set the thread takes nothing from the queue.
void resolutionTestHold(bool hold);
// Passes the thread has finished (each takes at most one resolution).
uint64_t resolutionTestHandled(void);
// Resolutions waiting in the queue.
uint32_t resolutionTestQueued(void);
// Dropped own versions kept for their application from the log.
uint32_t resolutionTestKeptOwn(void);
#endif
