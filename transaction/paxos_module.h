// Global set-up of the Paxos library. Init-flow row "init paxos". For now
// the row only succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will run the Paxos library's global init and return its result.
int32_t initPaxosModule(void);
// Will run the Paxos library's global destroy; 0.
int32_t finiPaxosModule(void);
