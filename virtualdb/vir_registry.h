// Virtual-DB registry: for now only the names of a virtual database's
// tables in the real database that holds them (the registry of records
// comes with the manager). Any thread; no state.
#pragma once

#include <cstdint>

constexpr uint32_t KEMO_VIR_NAME_BUF_SIZE = 128;

// Rewrites tableName (KEMO_VIR_NAME_BUF_SIZE bytes) to "<name>_<|virDbId|>_<sn>";
// 0, or -1 with tableName untouched when the name is null or the virtual
// name does not fit: it is refused, never cut.
int32_t makeVirDbName(char *tableName, int32_t virDbId, uint64_t sn);
