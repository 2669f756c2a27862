// DB processors: the 18 worker threads that execute queued requests against
// SQLite. Init-flow row "init db processor". For now the row only succeeds.
// Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create and start the 18 DB processors; 0, or -1 when one cannot be
// created.
int32_t initDBProcessorManager(void);
// Will destroy every DB processor; 0.
int32_t exitDBProcessorManager(void);
