// View databases. For now no view database is loaded, so the DB-service row
// only records that it ran. Start and stop flows; no state yet.
#include "instance/view_db.h"

#include "platform/dbg_log.h"

#define VIEW_LOG(...) DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE, __VA_ARGS__)

int32_t startDbViewConnect(uint8_t priority)
{
  VIEW_LOG("KEMO_START_STOP_DBSERVICE:start view db of priority %u, no view db yet.", static_cast<unsigned>(priority));
  return 0;
}

int32_t stopDbViewConnect(void)
{
  VIEW_LOG("KEMO_START_STOP_DBSERVICE:stop all view db, no view db yet.");
  return 0;
}
