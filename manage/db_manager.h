// DB management service: the DB-management and view-DB-management queues
// and threads. Init-flow row "init db manager". For now the row only succeeds.
// Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create both management queues and threads; 0 or -1.
int32_t initKemoServDBManager(void);
// Will stop both threads and destroy the queues; 0.
int32_t finiKemoServDbManager(void);
