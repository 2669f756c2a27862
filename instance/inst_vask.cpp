// Type capabilities for the registry, from the object-description library.
// The library describes only write-cache support so far: until it describes
// the others, a type has no read cache, is not exportable and starts with
// the last priority, so an undescribed type never fails a start.
#include "instance/inst_vask.h"

#include "syslib/vask/vask.h"

namespace {
constexpr uint8_t LAST_START_PRIORITY = 5;
}  // namespace

bool instTypeSupportReadCache(const char *dbType) {
  (void)dbType;
  return false;
}

bool instTypeSupportWriteCache(const char *dbType) {
  return dbType != nullptr && isDbObjSupportWriteCache(dbType);
}

bool instTypeSupportExport(const char *dbType) {
  (void)dbType;
  return false;
}

uint8_t instTypeStartPriority(const char *dbType) {
  (void)dbType;
  return LAST_START_PRIORITY;
}
