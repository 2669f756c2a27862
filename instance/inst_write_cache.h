// What the write-cache switch asks of the DB instance registry: the run
// status that pauses the write-cache databases, their Paxos ids, import
// sequences and records by start priority, their disk pools and their disk
// versions. Any thread; lookups take the registry's read lock, changes its
// write lock. The disk pools it opens and closes are in inst_conn.h.
#pragma once

#include <cstdint>

#include "instance/inst_conn.h"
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
