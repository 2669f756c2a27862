// A request whose payload and reply are plain bytes rather than archives
// (the 16-byte session message), sent to a node's server over the bus that
// kemoClientOpen joined. Any thread; the reply completes on the bus's
// completion threads into a waiter shared by caller and completion.
#pragma once

#include <cstdint>
#include <vector>

struct ClientBytesReply {
  int32_t status;              // 0, KEMO_CLIENT_REFUSED, KEMO_CLIENT_BAD_REPLY or RPM_ERR_*
  uint64_t opcode;             // message opcode of the reply
  std::vector<uint8_t> bytes;  // its payload
};

// Sends length bytes under opcode to the server (node, 2, 1035) and waits for
// the reply or the time-out (seconds, at least 1). The client must be open.
// Fills *reply and returns reply->status.
int32_t kemoClientRequestBytes(uint16_t node, uint64_t opcode, const void *payload, uint32_t length,
                               uint32_t timeout, ClientBytesReply *reply);
