// Paxos binding of the hosted databases. For now the registry holds no
// database, so every version check holds and the DB-service rows only record
// that they ran. Any thread; no state yet.
#include "instance/paxos_binding.h"

#include <cstring>

#include "platform/dbg_log.h"
#include "state/start_feature.h"
#include "state/start_print.h"

bool isSnapShotAndPaxosVersionEqual(void) { return true; }

int32_t startPaxosInstanceOfDb(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP_DBSERVICE:start paxos instance of priority %u, no db hosted yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopPaxosInstanceOfDb(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:stop all paxos instance, no db hosted yet.");
  }
  return 0;
}

int32_t waitDbRecovery(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:wait db recovery of priority %u, no db hosted yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t startAllPaxosInstOfSeparate(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP_DBSERVICE:restart paxos instance of priority %u, no db hosted yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopAllPaxosInstOfSeparate(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP_DBSERVICE:stop paxos instance of all priority, no db hosted yet.");
  }
  return 0;
}

bool isPaxosLogSupportWriteCacheByName(const char *name) {
  if (name == nullptr || !isStartFeatureIncludeNvram()) {
    return false;
  }
  return strncmp(name, "DLMDB", 5) == 0 || strncmp(name, "ha_service_db", 13) == 0;
}
