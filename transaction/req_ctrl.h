// Write admission control. Init-flow row "init req ctrl". For now the row
// only succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create the request-control read-write lock; 0.
int32_t initKemoReqCtrlMode(void);
// Will destroy it; 0.
int32_t finiKemoReqCtrlMode(void);
