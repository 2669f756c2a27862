// Global set-up of the Paxos library. Init-flow row "init paxos". For now
// the row only succeeds. Init thread only; no state yet.
#include "transaction/paxos_module.h"

int32_t initPaxosModule(void) { return 0; }

int32_t finiPaxosModule(void) { return 0; }
