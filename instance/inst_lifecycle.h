// Database start and stop: the start rows that load the database records
// from the metadata database and make their directories, the per-priority
// DB-service rows that open the databases' pools, write their version and
// id rows, create their tables and set their instance states, the stops
// that undo them for every database at once, and the disk versions after a
// write-cache switch. Start, stop and write-cache flows (one thread at a
// time). Walks that unlink records or detach their queues take the registry
// write lock; the file work of a start runs on copies with no lock held,
// and no Paxos instance is stopped under the write lock.
#pragma once

#include <cstdint>

// "load db instance" (disk and separate-start flows): every record, the
// views' fields, the store directories. "load mirror db instance": the
// NVRAM write-cache records and their NVRAM directories (priority 1). "load
// non mirror instance": the other records and the views' fields. 0 or -1.
// Stops: every business record freed (0); the conversion flow's stop of
// "load non mirror instance" destroys the write-cache records with their
// Paxos instances (0).
int32_t startLoadAllDbInst(void);
int32_t stopLoadAllDbInst(void);
int32_t startLoadMirrorInst(void);
int32_t stopLoadMirrorInst(void);
int32_t startLoadNonMirrorInst(void);
int32_t destoryNonMirrorInst(void);
// Unlinks and frees every business record (id not 0); 0.
int32_t freeDbInstance(void);

// DB-service rows of one start priority and their stops (every priority).
// A failing instance start removes every business record (closeDbConnect).
int32_t startDbInstance(uint8_t priority);        // "proc db instance"
int32_t startMirrorDbInstance(uint8_t priority);  // "proc Mirror db instance"
// Every business record: pools closed, queues destroyed, a malformed file
// removed when a valid copy exists elsewhere, malformed flag cleared; the
// records stay; the next in-memory id is -2 again. 0.
int32_t stopDbInstance(void);
// Every business record unlinked, closed and freed (a malformed file
// removed as by stopDbInstance); 0.
int32_t closeDbConnect(void);
int32_t startDbCacheConnect(uint8_t priority);  // "proc cache"
int32_t stopDbCacheConnect(void);
int32_t setAllDbInstRecover(uint8_t priority);  // "set db inst recover"
int32_t setAllDbInstReady(uint8_t priority);    // "set db inst ready"
// Every record, the metadata database's static one too: state 4, no longer
// starting. 0.
int32_t setAllDbInstNotReady(void);

// Disk versions of every write-cache database after a write-cache switch:
// the disk queue version takes the snapshot version, the real disk version
// the real cache version; 0.
int32_t initAllDbSnapshotVersionOfDisk(void);
