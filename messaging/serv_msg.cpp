// Init-flow row "init serv msg": joins the message bus as service instance 2
// of this node and registers the request entry for module 1035. Init thread
// only; the bus keeps the registration for the life of the process.
#include "messaging/serv_msg.h"

#include "messaging/serv_rpm.h"
#include "platform/dbg_log.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"

namespace {
constexpr uint32_t RPM_QUEUE_SIZE = 20480;
}  // namespace

int32_t initServerMsgModule(void) {
  uint16_t nodeId = CLUSTER_INVALID_ID;
  if (getCurrentNodeId(&nodeId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get current node id failed.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Current node id is %u.", nodeId);
  if (messageInit(nodeId, RPM_SERVER_SID) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Init brov msg failed.");
    return -1;
  }
  if (initRemoteProcessMsgClientWithQueueSize(RPM_QUEUE_SIZE) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Init rpm failed.");
    return -1;
  }
  if (registerRPMHandleFuncByPID(RPM_MODULE_SERVER, handleServRpm) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "register rpm handler failed.");
    return -1;
  }
  return 0;
}
