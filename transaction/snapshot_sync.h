// Snapshot synchronisation: the database versions of the nodes agree before
// a node serves. Every node keeps the sync list of the databases it
// synchronises at start; its start rows report their stored versions to the
// master (message 64, one operation 63 per database) until every database is
// in sync, and apply the master's answers (operation 61): keep the copy and
// catch up from the Paxos log, fetch the file from the node with the newest
// copy, or take the copy the master pushed. The master decides each report
// on its DB management thread: at its own start by comparing the reports of
// all work nodes, once it works against its own applied version.
//
// Init-flow row "init snap manager"; the start rows "sync meta db snapshot",
// "sync db snapshot", "sync mirror db snap" and "start mirror db snap".
// Threads: the start-flow thread (rows, reports; it blocks on a SyncContext
// until its answer has been applied), the manage-queue thread (answers), the
// DB management thread (the master's decisions), the record loaders (sync
// list). Locks: the sync list, its entries and the master's node records
// under one read-write lock; it is never held across a registry lookup, a
// file copy or a message. The force-sync lists have their own locks.
#pragma once

#include <cstdint>

#include "messaging/snapshot_payload.h"
#include "messaging/wait_context.h"
#include "syslib/archive/archive.h"

// A database's status on this node.
constexpr uint16_t KEMO_SNAPSHOT_SYNC_DOING = 1;   // a copy from another node is running
constexpr uint16_t KEMO_SNAPSHOT_SYNC_DONE = 2;    // in sync
constexpr uint16_t KEMO_SNAPSHOT_SYNC_REJECT = 4;  // refused by the master
constexpr uint16_t KEMO_SNAPSHOT_SYNC_NOT = 5;     // not synced (initial, failed copy, roll-back)
constexpr uint16_t KEMO_SNAPSHOT_SYNC_READY = 6;   // copied or pushed, waiting for the others

// The master's answer for one database (SyncNodeInfo::result).
constexpr uint16_t KEMO_SNAPSHOT_RESULT_PENDING = 0;  // not every work node has reported
constexpr uint16_t KEMO_SNAPSHOT_RESULT_COPY = 1;     // fetch the file from sourceNode
constexpr uint16_t KEMO_SNAPSHOT_RESULT_SYNCED = 2;
constexpr uint16_t KEMO_SNAPSHOT_RESULT_FAILED = 3;  // the master failed; report again
constexpr uint16_t KEMO_SNAPSHOT_RESULT_REJECT = 4;
constexpr uint16_t KEMO_SNAPSHOT_RESULT_READY = 6;  // the master pushed its copy

// The DB-snapshot epoch that every master accepts.
constexpr uint32_t KEMO_SNAPSHOT_ANY_CLUSTER_EPOCH = 0xFFFFFFFF;

// One database of the sync list, as copied out by getSyncListDbs.
struct SnapshotDbInfo {
  char dbName[32];
  uint16_t status;     // KEMO_SNAPSHOT_SYNC_*
  uint32_t mediaType;  // 2 with an NVRAM write-cache copy, else 0; also the file's path kind
  uint32_t nodeCount;  // reports the master holds for it
};

// The master's record of one node's report for one database.
struct SnapshotNodeInfo {
  uint16_t nodeId;
  uint64_t version;
  uint8_t synced;
  uint16_t status;             // 5 at creation; in the join path the last result given (2 or 6)
  uint32_t lastSnapshotEpoch;  // the node's DB-snapshot epoch at its last result 2 of the join path
};

// Init row "init snap manager": empty sync list and force-sync lists, the
// answer and the record loaders' list entry registered; 0.
int32_t initKemoSnapshotManager(void);
// Frees both; 0.
int32_t destoryKemoSnapshotManager(void);

// Appends dbName (status 5, no reports) with mediaType; 0 / -1 (no name, a
// name that is not a safe file name, or a broken list).
int32_t addDBInfoToSyncList(int32_t mediaType, const char *dbName);
// Copies up to capacity entries in list order; how many.
uint32_t getSyncListDbs(SnapshotDbInfo *out, uint32_t capacity);

// The master's handler of message 64 (DB management thread): decides every
// report operation of the message and answers it; consumes the message. 0,
// -1 when the message cannot be read (freed, not answered).
int32_t procKemoSyncSnapshotReq(void *message, uint32_t length);
// The decision for one database of a report that node senderNode sent:
// refused (4) when the report names another node or a name that is not a
// safe file name, else handleSyncSnapshotReq.
void decideSyncSnapshotReport(uint16_t senderNode, const SyncDbInfo *request, SyncNodeInfo *answer);
// The decision for one database (answer's name is the request's).
void handleSyncSnapshotReq(const SyncDbInfo *request, SyncNodeInfo *answer);

// The node's handler of the master's answer (manage-queue thread): applies
// every operation 61 of reply (a fetch may run), frees reply, stores the
// result in the reporter's SyncContext and notifies it in every case; 0 or
// the first failure.
int32_t procSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *syncContext);
// Reports every entry not being copied to the master and waits for the
// answer to be applied; 0, or -1 (nothing to send counts as 0).
int32_t reportDbSnapshot(void);
// The master: every entry has reports of all its work nodes, all synced;
// other roles: every entry has status 2.
bool isAllSnapshotVersionSynced(void);
// The waiting loop of the rows for mediaType; 0 once in sync, -1 when it
// gives up (the list is then emptied).
int32_t checkKemoSnapVersion(int32_t mediaType);

// Start rows; 0, or -1 when the versions cannot be brought in line: the
// metadata database ("sync meta db snapshot"), the disk databases ("sync db
// snapshot"), the NVRAM write-cache databases ("sync mirror db snap", "start
// mirror db snap") and the disk databases of the NVRAM flows after making
// their directories ("sync db snapshot").
int32_t startKemoMetadataCheck(void);
int32_t startKemoSnapshotCheck(void);
int32_t startKemoMirrSnapCheck(void);
int32_t startKemoNonMirrSnapCheck(void);
// Stops of those rows: every entry and its reports dropped, the completed
// forced copies leave the need list; 0, or -1 for a list that is not valid.
int32_t stopKemoSnapshotManager(void);
int32_t stopKemoMetaDataManager(void);

#ifdef KEMO_TEST_HOOKS
// The loop's monotonic clock in ns (null: the platform's) and its pause of
// `ticks` x 10 ms (null: the platform's sleep).
void snapshotSyncTestSetClock(uint64_t (*nowNs)(void));
void snapshotSyncTestSetSleep(void (*sleepTicks)(uint32_t ticks));
// Replaces the report's send to the master: gets the report archive (still
// the caller's) and the reporter's context, which it must complete through
// procSyncSnapshotAck; 0 when that will happen (null: the message bus).
void snapshotSyncTestSetSend(int32_t (*send)(uint16_t master, ArchiveObj *report, SyncContext *context));
// Replaces the master's push of its copy of dbName to node (null: export
// and send); 0 or -1.
void snapshotSyncTestSetPush(int32_t (*push)(uint32_t mediaType, const char *dbName, uint16_t node));
#endif
