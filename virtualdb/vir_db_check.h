// Request interception of the virtual DB manager: decides whether a request
// is aimed at a virtual database and, when it is, takes it onto the manager's
// check queue. For now no virtual database exists, so nothing is taken; a
// write whose payload cannot be read is refused. Bus request threads; no state
// yet.
#pragma once

#include <cstdint>

// taken is set to 0; for the opcodes of requests that may name a virtual
// database the payload is read. 0 with taken 0: not a virtual-database
// request; 0 with taken 1: the manager owns the message; any other result: a
// refusal code, the message untouched (-1 when the payload cannot be read,
// e.g. a compressed write).
int32_t checkMsgOperateVirDb(void *message, uint32_t length, uint32_t opcode, uint8_t *taken);
