// Virtual DB manager: its own init table of four rows. Init-flow row
// "init virManager". For now the row only succeeds. Init thread only; no
// state yet.
#pragma once

#include <cstdint>

// Will run the manager's four init rows with roll-back and register its
// start-feature callback; 0 or -1.
int32_t initVirManagerModule(void);
// Will run the stop functions of those rows backwards; 0.
int32_t exitVirManagerModule(void);
