// Housekeeping ("log manager") thread: the 10 ms tick that runs the periodic
// housekeeping steps. Init-flow row "init log manager". For now the row only
// succeeds; the thread comes with its own issue. Init thread only; no state yet.
#include "control/log_manager.h"

int32_t initLogManager(void) { return 0; }

int32_t exitLogManager(void) { return 0; }
