// Client sessions of the master: the session list, its message queue and
// thread and the 1-second session timer. Init-flow row "init session". For
// now the row only succeeds and the session queue does not exist, so every
// join is refused. Init thread and bus request threads; no state yet.
#include "publish/session.h"

#include "platform/dbg_log.h"

namespace {
constexpr uint32_t MY_PID = KEMO_PID_SERVER;
}  // namespace

int32_t kemoServerSessionInit(void) { return 0; }

int32_t kemoServerSessionExit(void) { return 0; }

int32_t kemoServerSessionJoinEnque(void *message, uint32_t length)
{
  (void)message;
  (void)length;
  DBG_Log(MY_PID, LOG_LEVEL_ERR, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
          "KEMO_SESSION_SERV: server proc client session join req fail.");
  return -1;
}

void kemoServerSessionDestroy(void) {}
