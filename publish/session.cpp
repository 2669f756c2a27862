// Client sessions of the master: the session list, its message queue and
// thread and the 1-second session timer. Init-flow row "init session". For
// now the row only succeeds. Init thread only; no state yet.
#include "publish/session.h"

int32_t kemoServerSessionInit(void) { return 0; }

int32_t kemoServerSessionExit(void) { return 0; }
