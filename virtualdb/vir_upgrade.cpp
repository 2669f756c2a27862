// Upgrade of the virtual tables: the recover-flow row. Start-flow thread; no
// state.
#include "virtualdb/vir_upgrade.h"

#include "platform/dbg_log.h"

int32_t startCheckVirDbSchemaUpgrade(void) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:no upgrade of virtual tables yet.");
  return 0;
}
