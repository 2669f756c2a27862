// Table schema manager: the table-schema list and its lock. Init-flow row
// "init schema manager". For now the row only succeeds. Init thread only; no
// state yet.
#pragma once

#include <cstdint>

// Will empty the table-schema list and create its read-write lock; 0.
int32_t initKemoSchemaManager(void);
// Will destroy the schema-list lock; 0.
int32_t finiKemoSchemaManager(void);
