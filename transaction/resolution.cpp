// Resolution handling: the queue and thread that apply decided values in
// version order. Init-flow row "init resoult handle". For now the row only
// succeeds. Init thread only; no state yet.
#include "transaction/resolution.h"

int32_t initResolutionHandler(void) { return 0; }

int32_t exitResolutionHandler(void) { return 0; }
