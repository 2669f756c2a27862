// Check pipeline of write requests: conflict handler, check queue,
// dispatcher thread and the three check processors. Init-flow row
// "init check". For now the row only succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create the conflict handler, the check queue, the dispatcher thread
// and the check processors, undoing what it made on failure; 0 or -1.
int32_t initCheckHandler(void);
// Will stop the dispatcher and destroy what the init created; 0.
int32_t exitCheckHandler(void);
