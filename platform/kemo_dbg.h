// Server diagnose hook: joins the server to the local diagnose channel as
// application 18 "kemo" and registers its "kemo" command. Init-flow row
// "init debugFrame". For now the row only succeeds; the diagnose channel comes
// with its own issue. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will start the diagnose relay on UDP 127.0.0.1:6002 and the server's agent
// and register the "kemo" command; 0, or -1 when the relay port cannot be bound.
int32_t kemoDbgInit(void);
// Will remove the "kemo" command again; 0.
int32_t kemoDbgExit(void);
