// Online upgrade and schema upgrade handling. Init-flow row "init upgrade".
// For now the row only succeeds. Init thread only; no state yet.
#include "control/upgrade.h"

int32_t initKemoUpgradeHandle(void) { return 0; }

int32_t exitKemoUpgradeHandle(void) { return 0; }
