// NVRAM and disk copy reconciliation at start: the start rows that bring the
// NVRAM copies and the disk copies of the metadata database and of the NVRAM
// write-cache databases in line. For now no database is hosted, so the rows
// have nothing to copy. Start-work flows only; no state yet.
#pragma once

#include <cstdint>

// "sync meta db to nvram" / "sync meta db to disk": the metadata database's
// snapshot to its NVRAM copy / from NVRAM to its disk copy; the copy's result.
int32_t startKemoSyncMetaDbSnap(void);
int32_t loadMetaDbFromNvramToDisk(void);
// "sync mirror db snap" / "sync mirror db to disk": the same for every
// database of start priority 1; -1 only when they cannot be listed.
int32_t startKemoSyncMirrDbSnap(void);
int32_t loadMirrDbFromNvramToDisk(void);
