// Conflict-index loading. For now no database is hosted, so no check unit is
// loaded or released and each row only records that it ran. Start and stop
// flows only; no state yet.
#include "transaction/conflict_load.h"

#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t startViewDbCheckModule(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_CHECK:load view db hash table of priority %u, no db hosted yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t startDiskDbCheckModule(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_CHECK:load disk db hash table of priority %u, no db hosted yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopOpsCheckModule(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_CHECK:release all check units, none loaded.");
  }
  return 0;
}
