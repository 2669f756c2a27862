// Publication service: init-flow row "init publish" (registry, publish and
// retry queues, the two publication and the two retry threads, the hand-offs
// to messaging, the conflict index and request completion), and the
// publication of every committed version to the subscribers of the tables it
// touched. Threads: the block and unblock publication threads take one
// committed version at a time from their queue; request completion only
// queues. Lock: g_pubMutex around every registry access, held for the whole
// handling of one version but never across a log read or a semaphore wait.
#pragma once

#include <cstdint>
#include <mutex>

#include "publish/pub_registry.h"
#include "syslib/archive/archive.h"

// The publication lock: guards the subscription registry. Taken after the
// session lock, never before it.
extern std::mutex g_pubMutex;

// Init row "init publish": the rows registry, publish queues, retry queues,
// publication threads, retry threads in this order (a failing row undoes the
// rows before it), then the hand-offs; 0 or -1.
int32_t kemoInitPubMg(void);
// Withdraws the hand-offs, stops and joins the four threads, then ends the
// registry and the queues (freeing what they hold); 0.
int32_t kemoFinsPubMg(void);

// Hands the committed version of database dbId (the write request as
// proposed to its log, length bytes, which stay the caller's) to the
// publication thread of the database's kind; 0, or -1 when it could not be
// queued (the version then reaches subscribers through the log).
int32_t kemoputcontextToPubQueue(int32_t dbId, uint64_t version, void *message, uint32_t length);

// One committed version of dbId: published when it is the next one, the
// versions missing before it read from the log first. 0, or -1 (also when
// the database has no subscriber).
int32_t kemoProcPub(int32_t dbId, uint64_t version, const void *data, uint32_t size);

// ---- shared with the retry and acknowledgement handling ----
// The publication of one log entry to one subscriber: the entry's operations
// unchanged, then operation 8 {3 dbId, 51 default name, 5 table, 17
// relVersion, 18 version}; null on failure (logged).
ArchiveObj *kemoCreatePubArchive(const void *data, uint32_t size, int32_t dbId, const char *table,
                                 uint64_t relVersion, uint64_t version);
// Operation 69 {3 dbId, 18 version, 5 table}; null on failure (logged).
ArchiveObj *kemoCreateSyncDbArchive(int32_t dbId, uint64_t version, const char *table);
// True when table is one of the count 64-byte names.
bool kemoFindPubNotifySubReg(const char *table, const char *names, uint32_t count);
// Sends archive (reverted first for a database holding virtual databases)
// to the subscriber with opcode and ack; 0: the context travels with the
// send; else it stays the caller's.
int32_t kemosendServPubArchiveObjToNode(const RegSubEntry *subscriber, PubContext *context,
                                        ArchiveObj *archive, uint64_t opcode,
                                        int32_t (*ack)(int32_t, ArchiveObj *, void *));
// Opcode 16 with the publication acknowledgement.
int32_t kemoPubArchiveToClient(const RegSubEntry *subscriber, PubContext *context, ArchiveObj *archive);
// Starts the catch-up of an idle subscriber at virPubVersion + 1 through the
// retry queue; 0 or -1. g_pubMutex held.
int32_t procRegSubGapVersion(RegSubEntry *subscriber, uint64_t version, int32_t dbId, const char *tableName);

// The virtual DB manager's reversion of publications, registered by its init
// row (null: no database needs it). needed(dbId): the database holds virtual
// databases; revert: a new archive for the publication of realTable, 0 / -1.
struct PubConversion {
  bool (*needed)(int32_t dbId);
  int32_t (*revert)(const char *realTable, ArchiveObj *publication, ArchiveObj **reverted);
};
void setPubConversion(const PubConversion *conversion);

// Publication opcodes and their acknowledgement operation.
constexpr uint64_t PUB_MSG_PUBLISH = 16;
constexpr uint64_t PUB_MSG_DB_VERSION = 69;
constexpr uint64_t PUB_MSG_INVALID = 84;
constexpr uint64_t PUB_ACK_OP_GAP = 68;
constexpr uint64_t PUB_NOTICE_SKIP_LIMIT = 29;  // a notice once the skip count passes it
