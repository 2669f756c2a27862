// Request entry of the server: joins the message bus and registers the
// request handler that dispatches client requests by opcode. Init-flow row
// "init serv msg". For now the row only succeeds; messaging comes with its own
// issue. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will join the message bus as module 1035 and register the request entry;
// 0 or -1. The row has no stop function.
int32_t initServerMsgModule(void);
