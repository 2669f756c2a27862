// SQLite storage operations: the table of operations registered as the
// disk-operation table. Init-flow row "init sqlite". For now the row only
// succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will register the SQLite storage operations and return the registration's
// result. The row has no stop function.
int32_t initSqlite(void);
