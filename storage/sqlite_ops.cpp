// SQLite storage operations: the table of operations registered as the
// disk-operation table. Init-flow row "init sqlite". For now the row only
// succeeds. Init thread only; no state yet.
#include "storage/sqlite_ops.h"

int32_t initSqlite(void) { return 0; }
