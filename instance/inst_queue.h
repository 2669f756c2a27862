// Request queues and version counters of the hosted databases. Each record
// (and the metadata database's static record) carries six bounded queues,
// a write queue of 8192 and a read queue of 2048 entries per processor mode,
// which hand requests to the DB processors; the fill level of the disk-mode
// queues sets the database's busy mark. The four version counters track how
// far the Paxos log was taken, queued for the disk copy and applied to the
// cache and the disk copy. Any thread: queue handles are used only while the
// registry lock is held for reading (appending and the fill level never
// block), so a record removed at run time never frees a queue in use; list
// counters move under the write lock, the static record's without it (one
// thread advances each; readers see whole 64-bit values).
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"

struct DbDiskReq;

constexpr uint32_t KEMO_WRITE_QUEUE_SIZE = 8192;
constexpr uint32_t KEMO_READ_QUEUE_SIZE = 2048;

// Queue states.
constexpr uint8_t KEMO_DB_QUEUE_NORMAL = 0;
constexpr uint8_t KEMO_DB_QUEUE_BUSY = 1;
// Fill levels (percent) of the busy mark: set at or above, cleared at or below.
constexpr uint8_t KEMO_DB_QUEUE_BUSY_LEVEL = 80;
constexpr uint8_t KEMO_DB_QUEUE_NORMAL_LEVEL = 75;

// Results of addDbReqToInstanceQueue besides 0 and -1.
constexpr int32_t KEMO_ERR_DB_NOT_FOUND = 3;  // no such database, or it has no queue now
constexpr int32_t KEMO_ERR_DB_BUSY = 87;      // its read queue is full

// ---- queues ----------------------------------------------------------------------------

// Sets the six handles to null.
void initReqQueueOfInst(DbInstance *inst);
// Creates the six queues; -1 (none left) when one cannot be made.
int32_t createReqQueueOfInst(DbInstance *inst);
// Destroys the six queues, freeing every request still queued; 0 / -1.
int32_t destoryReqQueueOfInst(DbInstance *inst);

// Queues request (type 2 write, else read) for database dbId (0: the
// metadata database's static record) and processor mode: 0; -1 for a mode
// above 2; 3 when the database or its queue is missing. A full write queue
// ends the process with status 1 (the server cannot take a decided write
// back); a full read queue answers 87 and the request stays the caller's.
int32_t addDbReqToInstanceQueue(int32_t dbId, DbDiskReq *request, uint32_t reqType, uint16_t mode);
// Takes up to max requests from the head of database dbId's queue of reqType
// (2 write, else read) and mode into out, without waiting, under the
// registry's read lock; the number taken (0 for a missing database or queue).
// Taking writes from a disk-mode queue moves the busy mark.
uint32_t fetchDbReqFromInstanceQueue(int32_t dbId, uint32_t reqType, uint16_t mode, DbDiskReq **out,
                                     uint32_t max);
// The busy mark's hysteresis after an append to or a dispatch from queue
// (one of database dbId's queues); only mode 0 moves it.
void updateDbQueueState(int32_t dbId, uint16_t mode, CLUSTER_QUEUE *queue);
void setDbQueueState(int32_t dbId, uint8_t state);
int32_t getDbQueueState(int32_t dbId, uint8_t *state);
// The metadata database's queues of mode (0 to 2), or null.
CLUSTER_QUEUE *getCfgWriteQueue(uint16_t mode);
CLUSTER_QUEUE *getCfgReadQueue(uint16_t mode);

// ---- versions ----------------------------------------------------------------------------
// By Paxos id or database id; the metadata database's static record answers
// first. Not registered: -1 (and an output of 0 where the getter says so).

int32_t setDbSnapshotVersion(int32_t paxosId);
int32_t getDbSnapshotVersion(int32_t paxosId, uint64_t *version);          // out 0 when missing
int32_t getDbRealDiskSnapshotVersion(int32_t paxosId, uint64_t *version);  // out 0 when missing
// The version the instance recovers to: the real cache version for a
// write-cache database unless the write mode is 2 (write through) on a node
// that is not a standby; else the real disk version. Made durable before it
// is answered (that copy's file synced); -1 and out 0 when missing or when
// the sync fails.
int32_t getDbRealSnapshotVersion(int32_t paxosId, uint64_t *version);
int32_t getDbSnapshotVersionOfDiskQueue(int32_t dbId, uint64_t *version);  // out 0 when missing
int32_t getDbRealSnapVersion(int32_t dbId, uint64_t *version);
int32_t getDbSnapshotVersionByDbName(const char *name, uint64_t *version);  // out 0 when missing
int32_t setDbSnapshotVersionOfDiskQueue(int32_t dbId);
int32_t setDbRealCacheSnapshotVersion(int32_t dbId);
int32_t setDbRealDiskSnapshotVersion(int32_t dbId);
int32_t updateDbRealCacheSnapshortVersion(int32_t dbId);
int32_t updateDbRealDiskSnapshortVersion(int32_t dbId);
// Write-through step: the disk queue version takes the snapshot version, the
// real disk version the real cache version; 0 / -1.
int32_t initDbSnapshotVersionOfDisk(int32_t dbId);
// Every disk record's cyclic request control starts at its applied version.
void setCycleReqCtrlInfo(void);
int32_t updateDbLogDeleteInfo(int32_t dbId, void *context);
// The static record's counters after its file was read; 0.
int32_t setCfgDbVersion(uint64_t snapshot, uint64_t realCache, uint64_t realDisk, uint32_t schema);
uint64_t getCfgSnapshotVersion(void);
