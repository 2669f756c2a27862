// Request entry of the server: joins the message bus and registers the
// request handler that dispatches client requests by opcode. Init-flow row
// "init serv msg". For now the row only succeeds; messaging comes with its own
// issue. Init thread only; no state yet.
#include "messaging/serv_msg.h"

int32_t initServerMsgModule(void) { return 0; }
