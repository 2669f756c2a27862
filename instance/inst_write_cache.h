// What the write-cache switch asks of the DB instance registry: the run
// status that pauses the write-cache databases, their Paxos ids, import
// sequences and records by start priority, their disk pools and their disk
// versions. Any thread; lookups take the registry's read lock, changes its
// write lock. Disk pools are opened and closed with the rest of the pool
// code; for now those calls only record that they were asked for.
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"
#include "instance/inst_queue.h"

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

// Disk pools of capacity connections for the disk databases (id not 0) of
// priority / of database dbId, and their closing; 0 or -1.
int32_t initConnDiskOfAllInst(uint8_t capacity, uint8_t priority);
int32_t finiConnDiskOfAllInst(uint8_t priority);
int32_t initConnDiskOfInstByDbId(uint8_t capacity, int32_t dbId);
int32_t finiConnDiskOfInstByDbId(int32_t dbId);
