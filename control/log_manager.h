// Housekeeping ("log manager") thread: the 10 ms tick that runs the periodic
// housekeeping steps. Init-flow row "init log manager". For now the row only
// succeeds; the thread comes with its own issue. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will start the housekeeping thread; 0 or -1.
int32_t initLogManager(void);
// Will end it; 0.
int32_t exitLogManager(void);
