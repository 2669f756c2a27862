// DB management service: the DB-management and view-DB-management queues
// and threads, and the node acknowledgement of import and restore commands.
// Init-flow row "init db manager". The DB management queue (256) and its
// thread run the slow management requests one at a time through a 16-row
// table (export and import, instance commands, snapshot sync, queries,
// configuration backup and restore); the
// view-DB management queue (256) and its thread carry out view flushes that
// passed the check pipeline. Threads: the init thread, bus request and
// completion threads (producers), the check processors (view queue
// producers), the DB management thread and the view-DB management thread.
// Each queue locks itself; its semaphore counts the queued elements.
#pragma once

#include <cstdint>

// Creates both queues and threads and registers the queues and the import
// acknowledgement with the layers below; 0 or -1 (nothing left running).
int32_t initKemoServDBManager(void);
// Withdraws the hand-offs, stops both threads and destroys their queues
// (requests still queued are dropped with their messages); 0.
int32_t finiKemoServDbManager(void);

// Queues a DB management request for the DB management thread, which hands
// the message to the opcode's handler (the handler answers it): 0 when
// queued (the thread then owns the message); -1 with the message untouched
// while the queue does not exist or is full, or for an opcode the table has
// no row for.
int32_t addDbManageReqToQueue(uint64_t opcode, void *message, uint32_t length);

// Queues a checked view flush (opcode 72) of view dbId for the view-DB
// management thread, which answers message after the rebuild: 0 when queued
// (the thread owns the message); -1 with the message untouched when the
// queue does not exist, no element can be made or the queue is full.
int32_t addViewDbManageReqToQueue(uint64_t opcode, int32_t dbId, void *message, uint32_t length);

// Answers message with one operation `opcode` holding the node acknowledgement
// (item 3 i16 the local node id, item 4 i32 result). Consumes the message in
// every case; 0 or -1. Also the completion of the lock and unlock import
// monitor operations.
int32_t replyImportRetToMaster(int32_t result, void *message, uint64_t opcode);
