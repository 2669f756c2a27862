// Write admission control. Init-flow row "init req ctrl". For now the row
// only succeeds. Init thread only; no state yet.
#include "transaction/req_ctrl.h"

int32_t initKemoReqCtrlMode(void) { return 0; }

int32_t finiKemoReqCtrlMode(void) { return 0; }
