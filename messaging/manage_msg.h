// Init-flow row "init serv manager msg": the three manage-message queues and
// their worker threads (manage_queue.h). Init thread only.
#pragma once

#include <cstdint>

// Creates the acknowledgement, conflict and manage queues and starts their
// workers; 0 or -1. The row has no stop function: the workers never end.
int32_t initServManageMsg(void);
