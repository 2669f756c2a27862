// Client sessions of the master: the session list, its message queue and
// thread and the 1-second session timer. Init-flow row "init session". For
// now the row only succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create the session list, queue, thread and timer and give all
// sessions a new epoch; 0 or -1.
int32_t kemoServerSessionInit(void);
// Will stop the timer and thread and free every session; 0.
int32_t kemoServerSessionExit(void);
