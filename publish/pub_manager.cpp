// Publication service: subscription contexts, publication and retry queues.
// Init-flow row "init publish". For now the row only succeeds. Init thread
// only; no state yet.
#include "publish/pub_manager.h"

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "publish/pub_ack.h"
#include "publish/sub_request.h"
#include "storage/storage_handoff.h"
#include "transaction/trans_handoff.h"

std::mutex g_pubMutex;

namespace {
// What this module hands to messaging (serv_handoff.h) and to the conflict
// index (transaction/trans_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.regSub, kemoProcessRegSubInfo, on);
  setServHandOff(g_servHandOffs.delSub, kemoProcessDelSubInfo, on);
  setServHandOff(g_servHandOffs.addAllRegSub, kemoProcessAddAllRegSubInfo, on);
  setServHandOff(g_servHandOffs.regPubInfoAck, procKemoRegPubInfoAck, on);
  setServHandOff(g_servHandOffs.syncDbVersAck, procSyncDbVersAck, on);
  setServHandOff(g_transHandOffs.delSubInfoByTable, kemoDelSubInfoByTable, on);
  setServHandOff(g_storageHandOffs.pubQueue, kemoputcontextToPubQueue, on);
}
}  // namespace

int32_t kemoInitPubMg(void) {
  setHandOffs(true);
  return 0;
}

int32_t kemoFinsPubMg(void) {
  setHandOffs(false);
  return 0;
}

int32_t kemoputcontextToPubQueue(int32_t dbId, uint64_t version, void *message, uint32_t length) {
  (void)message;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_PUB_SERV: db(%d) version(%llu) length(%u) committed, no subscriber.", dbId,
           static_cast<unsigned long long>(version), length);
  return 0;
}
