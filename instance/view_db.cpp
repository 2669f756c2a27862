// View databases. For now no view database is loaded, so the DB-service row
// only records that it ran. Start and stop flows; no state yet.
#include "instance/view_db.h"

#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t startDbViewConnect(uint8_t priority) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:start view db of priority %u, no view db yet.",
             static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopDbViewConnect(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:stop all view db, no view db yet.");
  }
  return 0;
}
