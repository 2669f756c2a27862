// What the write-cache switch asks of the DB instance registry: the run
// status that pauses the write-cache databases, their Paxos ids, import
// sequences and records by start priority, their disk pools and their disk
// versions. Any thread; lookups take the registry's read lock, changes its
// write lock. Disk pools are opened and closed with the rest of the pool
// code; for now those calls only record that they were asked for.
#pragma once

#include <cstdint>

#include "platform/kemo_list.h"

// Write-cache run status of a database.
constexpr uint8_t KEMO_INST_RUN_NORMAL = 0;
constexpr uint8_t KEMO_INST_RUN_PAUSE = 1;

// The metadata database and every database with a write-cache copy / the
// database dbId (the metadata database's static record for its id) take
// status.
void chgWriteCacheInstRunStatus(uint8_t status);
void chgDbWriteCacheInstRunStatus(int32_t dbId, uint8_t status);
// The metadata database's run status.
uint8_t getCfgDbRunStatus(void);

// The Paxos id of database dbId (the metadata database first); 0 or -1.
int32_t getPaxosIdByDbId(int32_t dbId, int32_t *paxosId);
// The import sequence of the database named name; 0, or -1 with *seq
// untouched when it is not registered.
int32_t getDbImportSeqByName(const char *name, uint64_t *seq);
// Copies of every record of start priority into list (initialised here),
// freed with freeInstElementList; 0, or -1 when memory runs out.
int32_t dumpDbInstByPrio(uint8_t priority, list_head *list);

// Disk pools of capacity connections for the disk databases (id not 0) of
// priority / of database dbId, and their closing; 0 or -1.
int32_t initConnDiskOfAllInst(uint8_t capacity, uint8_t priority);
int32_t finiConnDiskOfAllInst(uint8_t priority);
int32_t initConnDiskOfInstByDbId(uint8_t capacity, int32_t dbId);
int32_t finiConnDiskOfInstByDbId(int32_t dbId);

// The disk queue version takes the snapshot version and the real disk
// version the real cache version; 0, or -1 when dbId is not registered.
int32_t initDbSnapshotVersionOfDisk(int32_t dbId);
