// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager" and the start rows that synchronise the
// database versions with the master. For now no database is hosted, so there
// is no version to report and an acknowledgement only wakes its reporter.
// Init thread, the start-work flows and the manage-queue worker; no state yet.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

// Registers the acknowledgement with the manage queues; will initialise the
// snapshot-sync list, its lock and both force-sync lists; 0.
int32_t initKemoSnapshotManager(void);

// One database of the version-synchronisation list.
constexpr int32_t KEMO_SNAPSHOT_STATUS_INIT = 5;
struct SnapshotDbInfo {
  char dbName[32];
  int32_t mediaType;  // 2 NVRAM write cache, else 0
  int32_t status;
};
// LEAST VERSION of the version-synchronisation list: the loaded disk
// databases are listed (status 5, no node reports yet); nothing reads the
// list but getSyncListDbs yet. Any thread (one mutex).
// Appends dbName with mediaType; 0 / -1 (no name, too long).
int32_t addDBInfoToSyncList(int32_t mediaType, const char *dbName);
// Copies up to capacity entries in list order; how many.
uint32_t getSyncListDbs(SnapshotDbInfo *out, uint32_t capacity);
// Withdraws it; will free the lists and destroy the lock; 0.
int32_t destoryKemoSnapshotManager(void);

// The master's acknowledgement of this node's snapshot-sync report, run on the
// manage-queue worker: frees the reply archive, stores the result in the
// reporter's SyncContext and notifies it in every case. 0 or -1, never 4.
int32_t procSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *syncContext);

// Start rows that report this node's database versions to the master until
// they agree; 0, or -1 when they cannot be brought in line: the metadata
// database ("sync meta db snapshot"), the disk databases ("sync db snapshot"
// of the disk and separate-start flows), the NVRAM write-cache databases
// ("sync mirror db snap", "start mirror db snap") and the disk databases of
// the NVRAM flows after making their directories ("sync db snapshot").
int32_t startKemoMetadataCheck(void);
int32_t startKemoSnapshotCheck(void);
int32_t startKemoMirrSnapCheck(void);
int32_t startKemoNonMirrSnapCheck(void);
// Stops of those rows: the snapshot-sync list emptied; 0, or -1 for a list
// that is not valid.
int32_t stopKemoSnapshotManager(void);
int32_t stopKemoMetaDataManager(void);
