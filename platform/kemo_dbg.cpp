// Server diagnose hook: joins the server to the local diagnose channel as
// application 18 "kemo" and registers its "kemo" command. Init-flow row
// "init debugFrame". For now the row only succeeds; the diagnose channel comes
// with its own issue. Init thread only; no state yet.
#include "platform/kemo_dbg.h"

int32_t kemoDbgInit(void) { return 0; }

int32_t kemoDbgExit(void) { return 0; }
