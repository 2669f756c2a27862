// Online upgrade and schema upgrade handling. Init-flow row "init upgrade".
// For now the row only succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will set up the upgrade handling (service schema version, degrade list);
// 0 or -1.
int32_t initKemoUpgradeHandle(void);
// Will tear it down; 0.
int32_t exitKemoUpgradeHandle(void);
