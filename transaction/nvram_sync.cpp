// NVRAM and disk copy reconciliation at start. For now no database is hosted
// (the metadata database included), so each row only records that it ran.
// Start-work flows only; no state yet.
#include "transaction/nvram_sync.h"

#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t startKemoSyncMetaDbSnap(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync meta db to nvram, no db hosted yet.");
  }
  return 0;
}

int32_t loadMetaDbFromNvramToDisk(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync meta db to disk, no db hosted yet.");
  }
  return 0;
}

int32_t startKemoSyncMirrDbSnap(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync mirror db to nvram, no db hosted yet.");
  }
  return 0;
}

int32_t loadMirrDbFromNvramToDisk(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync mirror db to disk, no db hosted yet.");
  }
  return 0;
}
