// Manage-message queues: the subscription manage, acknowledgement and
// conflict queues with their threads. Init-flow row "init serv manager msg".
// For now the row only succeeds. Init thread only; no state yet.
#include "messaging/manage_msg.h"

int32_t initServManageMsg(void) { return 0; }
