// Conflict-index loading: the DB-service rows that load the check data of the
// view and disk databases of one start priority on the master, and their
// stop. For now no database is hosted, so there is nothing to load. Start and
// stop flows only; no state yet.
#pragma once

#include <cstdint>

// "proc view hash table" / "proc disk hash table": the view / disk databases
// of priority; 0 or -1.
int32_t startViewDbCheckModule(uint8_t priority);
int32_t startDiskDbCheckModule(uint8_t priority);
// Stop of both rows: releases every check unit; 0.
int32_t stopOpsCheckModule(void);
