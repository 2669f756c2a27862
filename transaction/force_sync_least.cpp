// The force-sync list (least version). Any thread; the list's own
// read-write lock (shared for lookups, exclusive for changes) is the only
// lock taken.
#include "transaction/force_sync_least.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/dbg_log.h"

struct KemoForceSyncList {
  std::shared_mutex lock;
  std::vector<std::string> names;
};

namespace {
KemoForceSyncList s_needForceSync;
}  // namespace

KemoForceSyncList *getNeedForceSyncList(void) { return &s_needForceSync; }

int32_t addForceSyncList(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "set force sync name is NULL.");
    return -1;
  }
  std::unique_lock<std::shared_mutex> guard(list->lock);
  for (const std::string &present : list->names) {
    if (present == name) {
      KEMO_LOG(LOG_LEVEL_DBG, "db:%s is alreay in force sync list!", name);
      return -1;
    }
  }
  try {
    list->names.emplace_back(name);
  } catch (...) {
    return -1;
  }
  return 0;
}

int32_t delForceSyncDBName(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) return -1;
  std::unique_lock<std::shared_mutex> guard(list->lock);
  for (auto it = list->names.begin(); it != list->names.end(); ++it) {
    if (*it == name) {
      list->names.erase(it);
      return 0;
    }
  }
  return -1;
}

bool isInForceSyncList(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) return false;
  std::shared_lock<std::shared_mutex> guard(list->lock);
  for (const std::string &present : list->names) {
    if (present == name) return true;
  }
  return false;
}

void clearForceSyncList(KemoForceSyncList *list) {
  if (list == nullptr) return;
  std::unique_lock<std::shared_mutex> guard(list->lock);
  list->names.clear();
}
