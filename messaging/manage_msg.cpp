// Init-flow row "init serv manager msg": the acknowledgement, conflict and
// manage queues with their worker threads (manage_queue.h), in that order.
// Init thread only.
#include "messaging/manage_msg.h"

#include "messaging/manage_queue.h"

int32_t initServManageMsg(void) {
  // What was created before a failure stays: the init flow fails as a whole.
  if (initServManageMsgAck() != 0 || initServManageConflictMsg() != 0 || initServManageMsgQueue() != 0) {
    return -1;
  }
  return 0;
}
