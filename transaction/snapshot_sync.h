// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager". For now the row only succeeds and no
// report is in progress, so an acknowledgement only wakes its reporter. Init
// thread and the manage-queue worker; no state yet.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

// Will initialise the snapshot-sync list, its lock and both force-sync
// lists; 0.
int32_t initKemoSnapshotManager(void);
// Will free the lists and destroy the lock; 0.
int32_t destoryKemoSnapshotManager(void);

// The master's acknowledgement of this node's snapshot-sync report, run on the
// manage-queue worker: frees the reply archive, stores the result in the
// reporter's SyncContext and notifies it in every case. 0 or -1, never 4.
int32_t procSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *syncContext);
