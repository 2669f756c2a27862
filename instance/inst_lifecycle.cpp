// Database start and stop. For now no database record is loaded from the
// metadata database, so each row only records that it ran. Start, stop and
// write-cache flows; no state yet.
#include "instance/inst_lifecycle.h"

#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t startLoadAllDbInst(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:load all db instance, no db record yet.");
  }
  return 0;
}

int32_t stopLoadAllDbInst(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:free all db instance, no db record yet.");
  }
  return 0;
}

int32_t startLoadMirrorInst(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:load mirror db instance, no db record yet.");
  }
  return 0;
}

int32_t stopLoadMirrorInst(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:free mirror db instance, no db record yet.");
  }
  return 0;
}

int32_t startLoadNonMirrorInst(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:load non mirror db instance, no db record yet.");
  }
  return 0;
}

int32_t destoryNonMirrorInst(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:destory write cache db instance, no db record yet.");
  }
  return 0;
}

int32_t startDbInstance(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:start db instance of priority %u, no db record yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t startMirrorDbInstance(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP_DBSERVICE:start mirror db instance of priority %u, no db record yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopDbInstance(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:stop all db instance, no db record yet.");
  }
  return 0;
}

int32_t startDbCacheConnect(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:start db cache of priority %u, no db record yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopDbCacheConnect(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:stop all db cache, no db record yet.");
  }
  return 0;
}

int32_t setAllDbInstRecover(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP_DBSERVICE:set db inst recover of priority %u, no db record yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t setAllDbInstReady(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:set db inst ready of priority %u, no db record yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t setAllDbInstNotReady(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:set all db inst not ready, no db record yet.");
  }
  return 0;
}

int32_t initAllDbSnapshotVersionOfDisk(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE:init disk snapshot version of all db, no db record yet.");
  }
  return 0;
}
