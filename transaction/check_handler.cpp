// Check pipeline of write requests: conflict handler, check queue,
// dispatcher thread and the three check processors. Init-flow row
// "init check". For now the row only succeeds. Init thread only; no state yet.
#include "transaction/check_handler.h"

int32_t initCheckHandler(void) { return 0; }

int32_t exitCheckHandler(void) { return 0; }
