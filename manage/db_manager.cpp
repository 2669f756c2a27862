// DB management service: the DB-management and view-DB-management queues
// and threads. Init-flow row "init db manager". For now the row only succeeds.
// Init thread only; no state yet.
#include "manage/db_manager.h"

int32_t initKemoServDBManager(void) { return 0; }

int32_t finiKemoServDbManager(void) { return 0; }
