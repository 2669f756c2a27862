// Init-flow row "init serv msg": joins the message bus as service instance 2
// of this node and registers the request entry for module 1035. Init thread
// only; the bus keeps the registration for the life of the process.
#include "messaging/serv_msg.h"

#include "messaging/serv_rpm.h"
#include "platform/dbg_log.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"

namespace {
constexpr uint32_t MY_PID = KEMO_PID_SERVER;
constexpr uint32_t RPM_QUEUE_SIZE = 20480;
}  // namespace

int32_t initServerMsgModule(void)
{
  uint16_t nodeId = CLUSTER_INVALID_ID;
  if (getCurrentNodeId(&nodeId) != 0) {
    DBG_Log(MY_PID, LOG_LEVEL_WARN, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "get current node id failed.");
    return -1;
  }
  DBG_Log(MY_PID, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "Current node id is %u.", nodeId);
  if (messageInit(nodeId, RPM_SERVER_SID) != 0) {
    DBG_Log(MY_PID, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "Init brov msg failed.");
    return -1;
  }
  if (initRemoteProcessMsgClientWithQueueSize(RPM_QUEUE_SIZE) != 0) {
    DBG_Log(MY_PID, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "Init rpm failed.");
    return -1;
  }
  if (registerRPMHandleFuncByPID(RPM_MODULE_SERVER, handleServRpm) != 0) {
    DBG_Log(MY_PID, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "register rpm handler failed.");
    return -1;
  }
  return 0;
}
