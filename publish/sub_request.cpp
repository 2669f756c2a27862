// Subscription requests of clients, run on the manage-queue worker. For now no
// database is registered, so no subscription can be made or found. No state
// yet.
#include "publish/sub_request.h"

#include <atomic>
#include <mutex>

#include "platform/dbg_log.h"
#include "publish/pub_manager.h"

namespace {
constexpr int32_t SUB_ERR_NO_DB = 3;
#ifdef KEMO_TEST_HOOKS
std::atomic<void (*)(const char *, uint16_t, uint16_t)> s_delSubHook{nullptr};
#endif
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

// LEAST VERSION, to be completed with the subscription registry: no client
// has a subscription yet, so there is nothing to remove.
int32_t kemoSyncProcessDelSubInfo(const char *site, uint16_t nodeId, uint16_t sid) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
#ifdef KEMO_TEST_HOOKS
  if (auto hook = s_delSubHook.load(); hook != nullptr) {
    hook(site, nodeId, sid);
  }
#else
  (void)site;
  (void)nodeId;
  (void)sid;
#endif
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void pubTestSetDelSubHook(void (*hook)(const char *site, uint16_t nodeId, uint16_t sid)) {
  s_delSubHook.store(hook);
}
#endif
