// Table schema manager: the table-schema list and its lock. Init-flow row
// "init schema manager". For now the row only succeeds. Init thread only; no
// state yet.
#include "storage/schema_manager.h"

int32_t initKemoSchemaManager(void) { return 0; }

int32_t finiKemoSchemaManager(void) { return 0; }
