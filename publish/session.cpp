// Client sessions of the master: the session list, its message queue and
// thread and the 1-second session timer. Init-flow row "init session". For
// now the row only succeeds and the session queue does not exist, so every
// join is refused. Init thread and bus request threads; no state yet.
#include "publish/session.h"

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.sessionJoin, kemoServerSessionJoinEnque, on);
  setServHandOff(g_servHandOffs.sessionDestroy, kemoServerSessionDestroy, on);
}
}  // namespace

int32_t kemoServerSessionInit(void) {
  setHandOffs(true);
  return 0;
}

int32_t kemoServerSessionExit(void) {
  setHandOffs(false);
  return 0;
}

int32_t kemoServerSessionJoinEnque(void *message, uint32_t length) {
  (void)message;
  (void)length;
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: server proc client session join req fail.");
  return -1;
}

void kemoServerSessionDestroy(void) {}
