// DB processors: the 18 worker threads that execute queued requests against
// SQLite. Init-flow row "init db processor". For now the row only succeeds.
// Init thread only; no state yet.
#include "storage/db_processor.h"

int32_t initDBProcessorManager(void) { return 0; }

int32_t exitDBProcessorManager(void) { return 0; }
