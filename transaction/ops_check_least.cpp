// Check data loading of one start priority (least version). Flow threads; no
// state.
#include "transaction/ops_check_least.h"

#include "platform/dbg_log.h"
#include "state/cls_info.h"
#include "syslib/cluster/cluster_info.h"

// Compares this node's id with the cluster's master id and logs which case applies, answering 0 in
// both. The master id starts as the invalid node, so a lookup that fails without setting it takes
// the not-master path.
int32_t startOpsCheckModule(uint8_t priority) {
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsMasterId(&masterId);
  uint16_t nodeId = getLocalNodeId();
  if (masterId != nodeId) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv know this is not master(nodeId:%u,masterId:%u)",
             static_cast<unsigned>(nodeId), static_cast<unsigned>(masterId));
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv load hash table data of priority %u, no check index yet.",
           static_cast<unsigned>(priority));
  return 0;
}
