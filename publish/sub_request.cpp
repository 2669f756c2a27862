// Subscription requests of clients, run on the manage-queue worker. For now no
// database is registered, so no subscription can be made or found. No state
// yet.
#include "publish/sub_request.h"

#include "platform/dbg_log.h"

namespace {
constexpr int32_t SUB_ERR_NO_DB = 3;
}  // namespace

int32_t kemoProcessRegSubInfo(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return SUB_ERR_NO_DB;
}

int32_t kemoProcessDelSubInfo(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return -1;
}

int32_t kemoProcessAddAllRegSubInfo(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return -1;
}

// LEAST VERSION, to be completed with the subscription registry: no
// database has an entry yet.
int32_t kemoDelSubInfoByTable(int32_t dbId, const char *tableName) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:KEMO Serv receive cancel register info(dbid=%d,tbl=%s)", dbId,
           tableName != nullptr ? tableName : "");
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL DBid(%d) do not exist.", dbId);
  return 0;
}
