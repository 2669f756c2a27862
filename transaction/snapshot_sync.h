// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager". For now the row only succeeds. Init
// thread only; no state yet.
#pragma once

#include <cstdint>

// Will initialise the snapshot-sync list, its lock and both force-sync
// lists; 0.
int32_t initKemoSnapshotManager(void);
// Will free the lists and destroy the lock; 0.
int32_t destoryKemoSnapshotManager(void);
