// NVRAM and disk copy reconciliation at start: the start rows that bring the
// NVRAM copies and the disk copies of the metadata database and of the NVRAM
// write-cache databases in line before and after the version
// synchronisation. Start-work flows only; no state.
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

// Refreshes the NVRAM copy of name from its store copy: with a valid NVRAM
// copy only a store copy of another identity ("dbId") is dropped (an
// identity that cannot be read fails with -1 and removes nothing; a missing
// copy leaves the other as it is); an NVRAM
// copy to be renewed is replaced by a newer store copy (or a store file that
// is not a database with both versions 0 is removed). 0 or -1.
int32_t flushNvramDbSnap(const char *name);
// Replaces the store copy of name by a newer NVRAM copy, with the Paxos logs
// when this node's NVRAM copy is marked valid. 0 or -1 (the old store file
// stays when the copy fails).
int32_t flushDiskDbSnap(const char *name);
