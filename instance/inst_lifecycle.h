// Database start and stop: the start rows that load the database records from
// the metadata database, the per-priority DB-service rows that open and close
// the databases and set their instance states, and the disk versions after a
// write-cache switch. For now no record is loaded, so each row only records
// that it ran. Start, stop and write-cache flows; no state yet.
#pragma once

#include <cstdint>

// "load db instance" (disk and separate-start flows), "load mirror db
// instance" (NVRAM write-cache databases), "load non mirror instance" (the
// others); 0 or -1. Stops: every business record freed (0); the conversion
// flow's stop of "load non mirror instance" destroys the write-cache records
// (0).
int32_t startLoadAllDbInst(void);
int32_t stopLoadAllDbInst(void);
int32_t startLoadMirrorInst(void);
int32_t stopLoadMirrorInst(void);
int32_t startLoadNonMirrorInst(void);
int32_t destoryNonMirrorInst(void);

// DB-service rows of one start priority and their stops (every priority).
int32_t startDbInstance(uint8_t priority);        // "proc db instance"
int32_t startMirrorDbInstance(uint8_t priority);  // "proc Mirror db instance"
int32_t stopDbInstance(void);
int32_t startDbCacheConnect(uint8_t priority);  // "proc cache"
int32_t stopDbCacheConnect(void);
int32_t setAllDbInstRecover(uint8_t priority);  // "set db inst recover"
int32_t setAllDbInstReady(uint8_t priority);    // "set db inst ready"
int32_t setAllDbInstNotReady(void);

// Disk versions of every database after a write-cache switch: the disk queue
// and real disk versions take the cache copy's; 0.
int32_t initAllDbSnapshotVersionOfDisk(void);
