// DB management service: the DB-management and view-DB-management queues
// and threads, and the node acknowledgement of import and restore commands.
// Init-flow row "init db manager". For now the row only succeeds and the
// queue does not exist, so every request is refused. Init thread, bus request
// and completion threads; no state yet.
#pragma once

#include <cstdint>

// Registers the queue and the import acknowledgement with the request entry;
// will create both management queues and threads; 0 or -1.
int32_t initKemoServDBManager(void);
// Withdraws both; will stop both threads and destroy the queues; 0.
int32_t finiKemoServDbManager(void);

// Will queue a DB management request for the DB management thread: 0 when
// queued (the thread then owns the message); -1 with the message untouched
// while the queue does not exist or is full.
int32_t addDbManageReqToQueue(uint64_t opcode, void *message, uint32_t length);

// Answers message with one operation `opcode` holding the node acknowledgement
// (item 3 i16 the local node id, item 4 i32 result). Consumes the message in
// every case; 0 or -1. Also the completion of the lock and unlock import
// monitor operations.
int32_t replyImportRetToMaster(int32_t result, void *message, uint64_t opcode);
