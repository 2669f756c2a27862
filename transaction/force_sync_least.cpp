// The force-sync lists. Any thread; each list's own read-write lock (shared
// for lookups, exclusive for changes) is the only lock taken; the filter
// copies the complete list before it changes the need list, so it never
// holds both locks.
#include "transaction/force_sync_least.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/dbg_log.h"

// Declared but not defined in the header, so other code holds only pointers and changes the names
// through the functions here, which take the lock.
struct KemoForceSyncList {
  std::shared_mutex lock;
  std::vector<std::string> names;
};

namespace {
constexpr size_t kNameCompare = 32;  // names compare over at most 32 characters

KemoForceSyncList s_needForceSync;
KemoForceSyncList s_completeForceSync;

bool sameName(const std::string &present, const char *name) {
  // Names that agree in their first 32 characters count as the same, even if they differ later.
  // Shorter names are compared up to their end.
  return strncmp(present.c_str(), name, kNameCompare) == 0;
}
}  // namespace

KemoForceSyncList *getNeedForceSyncList(void) { return &s_needForceSync; }
KemoForceSyncList *getCompleteForceSyncList(void) { return &s_completeForceSync; }

int32_t addForceSyncList(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "set force sync name is NULL.");
    return -1;
  }
  // Held exclusively from the search to the append, so two threads adding the same name cannot
  // both find it absent.
  std::unique_lock<std::shared_mutex> guard(list->lock);
  for (const std::string &present : list->names) {
    if (sameName(present, name)) {
      KEMO_LOG(LOG_LEVEL_DBG, "db:%s is alreay in force sync list!", name);
      return -1;
    }
  }
  // Keeps an allocation failure from leaving as an exception; the list is unchanged then and the
  // caller gets -1.
  try {
    list->names.emplace_back(name);
  } catch (...) {
    KEMO_LOG(LOG_LEVEL_WARN, "Alloc mem failed!");
    return -1;
  }
  return 0;
}

int32_t delForceSyncDBName(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) return -1;
  std::unique_lock<std::shared_mutex> guard(list->lock);
  for (auto it = list->names.begin(); it != list->names.end(); ++it) {
    if (sameName(*it, name)) {
      // Erasing invalidates the iterator, so the function returns at once. One removal is enough,
      // because addForceSyncList refuses duplicates.
      list->names.erase(it);
      return 0;
    }
  }
  return -1;
}

int32_t searchForceSyncList(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:set force sync name is NULL.");
    return -1;
  }
  std::shared_lock<std::shared_mutex> guard(list->lock);
  for (const std::string &present : list->names) {
    if (sameName(present, name)) return 0;
  }
  return -1;
}

// Same search as searchForceSyncList, but a null name or list gives false without a log line.
bool isInForceSyncList(const char *name, KemoForceSyncList *list) {
  if (name == nullptr || list == nullptr) return false;
  std::shared_lock<std::shared_mutex> guard(list->lock);
  for (const std::string &present : list->names) {
    if (sameName(present, name)) return true;
  }
  return false;
}

void filterForceSyncList(KemoForceSyncList *needList, KemoForceSyncList *completeList) {
  if (needList == nullptr || completeList == nullptr) return;
  std::vector<std::string> completed;
  {
    std::shared_lock<std::shared_mutex> guard(completeList->lock);
    completed = completeList->names;
  }
  for (const std::string &name : completed) {
    // The lookup comes first so that names not on the need list pass without a warning. With a, b,
    // c needed and b, d completed, b is removed and d is skipped, which leaves a and c. The two
    // calls lock separately, so a name removed by another thread in between causes only the
    // warning. The complete list itself is not emptied.
    if (isInForceSyncList(name.c_str(), needList) && delForceSyncDBName(name.c_str(), needList) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:delete db:%s from need sync snapshot failed.",
               name.c_str());
    }
  }
}

void clearForceSyncList(KemoForceSyncList *list) {
  if (list == nullptr) return;
  std::unique_lock<std::shared_mutex> guard(list->lock);
  list->names.clear();
}
