// Client sessions of the master: the session list, its message queue and
// thread and the 1-second session timer. Init-flow row "init session". For
// now the row only succeeds and the session queue does not exist, so every
// join is refused. Init thread and bus request threads; no state yet.
#pragma once

#include <cstdint>

// Registers the session join and destroy with the request entry and the
// manage queue; will create the session list, queue, thread and timer and
// give all sessions a new epoch; 0 or -1.
int32_t kemoServerSessionInit(void);
// Withdraws them; will stop the timer and thread and free every session; 0.
int32_t kemoServerSessionExit(void);

// Handler of the session-join request (66): will queue it for the session
// thread, which answers it; 0 when queued, -1 with the message untouched.
int32_t kemoServerSessionJoinEnque(void *message, uint32_t length);
// Will free every client site session with its session nodes and status
// callbacks, under the session lock; run when the session thread or the
// manage-queue worker ends. No session exists yet.
void kemoServerSessionDestroy(void);
