// Subscription requests of clients, run on the manage-queue worker. For now no
// database is registered, so no subscription can be made or found. No state
// yet.
#include "publish/sub_request.h"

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
