// Request interception of the virtual DB manager: decides whether a request
// is aimed at a virtual database and, when it is, takes it onto the manager's
// check queue. For now no virtual database exists, so nothing is taken; a
// write whose payload cannot be read is refused. Bus request threads; no state
// yet.
#include "virtualdb/vir_db_check.h"

#include "messaging/serv_reply.h"

namespace {

constexpr uint32_t OPCODE_SET = 45;

// A write names its database inside a payload that must be readable first.
int32_t isSetVirDb(void *message, uint32_t length, uint8_t *taken) {
  (void)taken;
  void *payload = nullptr;
  uint32_t payloadLength = 0;
  if (parseClientSetReq(message, length, &payload, &payloadLength) != 0) {
    return -1;
  }
  parseClientSetReqEnd(message, payload);
  return 0;
}

}  // namespace

int32_t checkMsgOperateVirDb(void *message, uint32_t length, uint32_t opcode, uint8_t *taken) {
  *taken = 0;
  if (opcode == OPCODE_SET) {
    return isSetVirDb(message, length, taken);
  }
  return 0;
}
