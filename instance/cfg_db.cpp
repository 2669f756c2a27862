// Metadata database lifecycle. For now the metadata database is not opened by
// the server yet, so each row only records that it ran. Start and stop flows
// (and the write-cache switch's question whether there is a metadata database
// to move, under the registry's read lock); no state yet.
#include "instance/cfg_db.h"

#include "instance/inst_list.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t startServCfgDb(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:start cfg db in disk mode, not hosted yet.");
  }
  return 0;
}

int32_t startServMirrorCfgDb(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:start cfg db in write cache mode, not hosted yet.");
  }
  return 0;
}

int32_t stopServCfgDb(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:stop cfg db, not hosted yet.");
  }
  return 0;
}

bool isCfgDbHostedForMove(const char *direction) {
  {
    InstReadGuard guard;
    if (isCfgDbId(KEMO_CFG_DB_ID) || findInstById(KEMO_CFG_DB_ID) != nullptr) {
      return true;
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE:cfg db to %s, not hosted yet.", direction);
  return false;
}
