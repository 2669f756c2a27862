// What the bus's tests build their sends from: a message head between two
// endpoints and a message holding a payload. Header only, for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_frame.h"

inline RpmHead rpmTestHead(RpmAddr src, RpmAddr dst, uint64_t opcode, uint32_t length, uint32_t timeout) {
  RpmHead h{};
  h.srcNodeId = src.nodeId;
  h.srcSid = src.sid;
  h.srcModuleId = src.moduleId;
  h.dstNodeId = dst.nodeId;
  h.dstSid = dst.sid;
  h.dstModuleId = dst.moduleId;
  h.timeout = timeout;
  h.opcode = opcode;
  h.length = length;
  h.flags = RPM_FLAG_ORDINARY;
  return h;
}

// A message of the bus holding payload (nullptr when none can be had).
inline void *rpmTestMsg(const std::string &payload) {
  void *m = allocRemoteProcessMsg(static_cast<uint32_t>(payload.size()));
  if (m != nullptr && !payload.empty()) {
    memcpy(m, payload.data(), payload.size());
  }
  return m;
}
