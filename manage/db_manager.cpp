// DB management service: the DB-management and view-DB-management queues
// and threads, and the node acknowledgement of import and restore commands.
// Init-flow row "init db manager". For now the row only succeeds and the
// queue does not exist, so every request is refused. Init thread, bus request
// and completion threads; no state yet.
#include "manage/db_manager.h"

#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "syslib/cluster/cluster_info.h"

namespace {
constexpr uint32_t IMPORT_ACK_ITEMS = 5;
}  // namespace

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.dbManageQueue, addDbManageReqToQueue, on);
  setServHandOff(g_servHandOffs.importAck, replyImportRetToMaster, on);
}
}  // namespace

int32_t initKemoServDBManager(void) {
  setHandOffs(true);
  return 0;
}

int32_t finiKemoServDbManager(void) {
  setHandOffs(false);
  return 0;
}

int32_t addDbManageReqToQueue(uint64_t opcode, void *message, uint32_t length) {
  (void)opcode;
  (void)message;
  (void)length;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req queue is null.");
  return -1;
}

int32_t replyImportRetToMaster(int32_t result, void *message, uint64_t opcode) {
  ArchiveObj *archive = newArchiveObj(1, IMPORT_ACK_ITEMS);
  const char *failure = nullptr;
  if (archive == nullptr) {
    failure = "KEMO server reply import result failed, create archive fail.";
  } else if (OArchiveStartObjOper(archive, opcode) != 0) {
    failure = "KEMO server reply import result failed, start archive failed.";
  } else if (OArchiveImportAck(archive, static_cast<int16_t>(getLocalNodeId()), result) != 0) {
    failure = "KEMO server reply import result failed, OArchive ack failed.";
  }
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    freeRemoteProcessMsg(message);
    freeArchiveObj(archive);
    return -1;
  }
  int32_t ret = postAckToSrcNode(message, archive);
  freeArchiveObj(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server reply import result failed, post ack failed.");
    return -1;
  }
  return 0;
}
