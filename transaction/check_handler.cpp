// Check pipeline of write requests: conflict handler, check queue,
// dispatcher thread and the three check processors. Init-flow row
// "init check". For now the row only succeeds and the intake refuses every
// request. Init thread and bus request threads; no state yet.
#include "transaction/check_handler.h"

#include "platform/dbg_log.h"

namespace {
constexpr uint32_t MY_PID = KEMO_PID_SERVER;
}  // namespace

int32_t initCheckHandler(void) { return 0; }

int32_t exitCheckHandler(void) { return 0; }

int32_t addRequestIntoCheckQueue(void *message, uint32_t length, int32_t reqType)
{
  (void)message;
  (void)length;
  (void)reqType;
  DBG_Log(MY_PID, LOG_LEVEL_ERR, __FUNCTION__, __LINE__, KEMO_LOG_CODE, "Add operation to Kemo Check queue failed.");
  return -1;
}
