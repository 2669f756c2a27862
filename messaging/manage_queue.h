// Manage-message queues: the manage queue (subscription requests 9, 11, 14 and
// the snapshot-sync acknowledgement 64), the conflict queue (manage work that
// found its database busy, retried every 200 ms, 40 attempts in all) and the
// acknowledgement queue (publication acknowledgements 16), each a bounded
// queue with a counting semaphore and one worker thread; producers are the
// messaging library's threads. No lock of its own. Also the small query
// replies 62, 65, 75, 77, 78, 80 and 88.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

// Opcodes the dispatch knows.
constexpr uint64_t MANAGE_OP_REG_SUB = 9;
constexpr uint64_t MANAGE_OP_REG_SUB_REPLY = 10;
constexpr uint64_t MANAGE_OP_ADD_ALL_REG = 11;
constexpr uint64_t MANAGE_OP_DEL_SUB = 14;
constexpr uint64_t MANAGE_OP_PUB_ACK = 16;
constexpr uint64_t MANAGE_OP_SYNC_SNAPSHOT_ACK = 64;
constexpr uint64_t MANAGE_OP_SYNC_DB_VERS_ACK = 69;

// Handler result: the database is busy, try again later.
constexpr int32_t MANAGE_MSG_BUSY = 4;
// Attempts of a busy record before it is dropped.
constexpr uint64_t MANAGE_MSG_MAX_RETRIES = 40;
constexpr uint32_t MANAGE_QUEUE_CAPACITY = 10000;
// The schema version of this release, answered by the schema-version query.
constexpr uint32_t KEMO_SCHEMA_VERSION = 20170937;

// One element of any of the three queues; allocated zero-filled by the adding
// function, freed by the worker.
struct ManageMsg {
  void *message;    // request message (9, 11, 14); null for acknowledgements
  uint32_t length;  // its payload length
  uint64_t opcode;
  ArchiveObj *reply;  // acknowledgement's reply archive (16, 64); null for requests
  int32_t result;     // acknowledgement's result; 0 for requests
  void *userData;     // acknowledgement's user data; null for requests
  uint64_t retries;   // times the record entered the conflict queue
};

// The handlers of the subsystems above (subscriptions, acknowledgements,
// backup queries, the version check) are reached through their hand-offs
// (serv_handoff.h); an unregistered one answers as its subsystem does before
// it has anything to hand to.

// ---- init (row "init serv manager msg", see manage_msg.h) -------------------------------
// Each creates its semaphore and queue and starts its worker; 0 or -1.
int32_t initServManageMsgAck(void);
int32_t initServManageConflictMsg(void);
int32_t initServManageMsgQueue(void);

// ---- producers -----------------------------------------------------------------------
// 0: the queue holds the record and message, reply and user data belong to
// it. -1 (no queue, no memory, queue full): everything stays with the caller.
int32_t addManageMsgToQueue(uint64_t opcode, void *message, uint32_t length, int32_t result,
                            ArchiveObj *reply, void *userData);
int32_t addManageMsgAckToQueue(uint64_t opcode, void *message, uint32_t length, int32_t result,
                               ArchiveObj *reply, void *userData);
// Adds 1 to the record's retries and queues it; -1 leaves it with the caller.
int32_t addManageConflictMsgToQueue(ManageMsg *record);

// ---- consumers -----------------------------------------------------------------------
ManageMsg *fetchManagerMsgFromQueue(void);
ManageMsg *fetchManagerConflictMsgFromQueue(void);
ManageMsg *fetchManagerMsgAckFromQueue(void);
// One pass of each worker: wait for a post, handle at most one record.
void startProcManagerMsg(void);
void startProcManagerConflictMsg(void);
void startProcManagerMsgAck(void);
// Runs the record's handler; its result. An opcode without a handler is
// answered or released here, -1.
int32_t procKemoServManageMsg(ManageMsg *record);

// ---- subscription requests: 0 answered, 4 busy (message untouched), else the
// failure code after answering. The message is consumed unless 4 is returned.
int32_t procKemoRegSubMsg(void *message, uint32_t length);
int32_t procKemoDelSubMsg(void *message, uint32_t length);
int32_t procKemoAddAllRegMsg(void *message, uint32_t length);

// ---- query replies -----------------------------------------------------------------
// Called by the request entry: 0 when the request has been answered (or the
// answer's post failed, which consumes it); any other value leaves the
// request untouched for the entry's error reply.
int32_t procClientQueryKemoStatus(void *message);
int32_t servReplyKemoStatus(uint16_t value, void *message, uint64_t opcode);
int32_t procClientQueryKemoBackupFiles(void *message);
int32_t servReplyKemoBackupFiles(const char *text, void *message);
// Called by the DB management thread, which ignores the result: each ends the
// request's life itself (an answer, or an error reply when none can be built).
int32_t procKemoActivePingReq(void *message, uint32_t length);
int32_t procQueryLogStatusReq(void *message);
int32_t procKemoBackupCfgdb(void *message, uint32_t length);
int32_t procKemoGetCfgdbBackup(void *message, uint32_t length);
int32_t servReplyKemoCfgdbBackup(const char *name, uint32_t schemaVersion, uint64_t time, void *message);
int32_t procKemoGetSchemaVersion(void *message);
int32_t servReplyKemoSchemaVersion(uint32_t version, uint64_t time, void *message);

#ifdef KEMO_TEST_HOOKS
// Replaces the conflict worker's sleep of 20 ticks (null: DRUK_sleep).
void manageQueueTestSetRetrySleep(void (*sleepTicks)(uint32_t ticks));
// Creates the three queues and semaphores without workers, so a test runs
// the passes itself. 0 or -1.
int32_t manageQueueTestInitQueues(void);
// Ends the workers started by the init (exit flags, a post each) and waits
// until they have left their loops.
void manageQueueTestStopWorkers(void);
// Releases every record still queued (answering its message), destroys the
// queues and semaphores. No worker may run.
void manageQueueTestDestroyQueues(void);
#endif
