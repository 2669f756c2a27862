// Object descriptions of database types and tables (platform library). No
// catalogue is loaded yet; capability queries answer from the descriptions
// tests set, under s_vaskLock.
#include "syslib/vask/vask.h"

#include <mutex>
#include <set>
#include <string>

static std::mutex s_vaskLock;
static std::set<std::string> s_writeCacheTypes;  // types described with the NVRAM write cache

int32_t initVASKManager(void) { return 0; }

int32_t kemoVASKExit(void) { return 0; }

bool isDbObjSupportWriteCache(const char *dbType) {
  if (dbType == nullptr) return false;
  std::lock_guard<std::mutex> guard(s_vaskLock);
  return s_writeCacheTypes.count(dbType) != 0;
}

#ifdef KEMO_TEST_HOOKS
void vaskTestSetSupportWriteCache(const char *dbType, bool support) {
  if (dbType == nullptr) return;
  std::lock_guard<std::mutex> guard(s_vaskLock);
  if (support) {
    s_writeCacheTypes.insert(dbType);
  } else {
    s_writeCacheTypes.erase(dbType);
  }
}

void vaskTestReset(void) {
  std::lock_guard<std::mutex> guard(s_vaskLock);
  s_writeCacheTypes.clear();
}
#endif
