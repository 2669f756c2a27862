// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager". For now the row only succeeds. Init
// thread only; no state yet.
#include "transaction/snapshot_sync.h"

int32_t initKemoSnapshotManager(void) { return 0; }

int32_t destoryKemoSnapshotManager(void) { return 0; }
