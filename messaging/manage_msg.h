// Manage-message queues: the subscription manage, acknowledgement and
// conflict queues with their threads. Init-flow row "init serv manager msg".
// For now the row only succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create the three manage-message queues and their threads; 0 or -1.
// The row has no stop function.
int32_t initServManageMsg(void);
