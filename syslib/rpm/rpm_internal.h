// What the message code (rpm_msg.cpp) and the bus (rpm_bus*.cpp) share inside
// the library: the hidden head in front of every payload, the connection
// references that received requests hold.
// Not for use outside syslib/rpm.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/rpm/rpm_frame.h"

constexpr uint32_t RPM_MSG_MAGIC = 0x52504D53u;  // live message
constexpr uint32_t RPM_MSG_DEAD = 0xDEADB10Cu;   // freed message

struct RpmConn;  // a bus connection (rpm_bus_state.h), reference-counted

// Hidden head of a message; the payload follows it at a 16-byte boundary.
struct alignas(16) RpmMsgBlock {
  uint32_t magic;
  uint32_t length;    // payload bytes
  uint32_t capacity;  // payload bytes the block has room for (>= length)
  uint64_t opcode;
  uint64_t corrId;
  uint16_t kind;  // RpmFrameKind; RPM_KIND_NONE for a message made here
  uint16_t flags;
  RpmAddr src;
  RpmAddr dst;
  uint32_t timeout;
  uint32_t srcPid;
  char srcSite[RPM_SITE_NAME_LEN];  // received messages: the sender's site
  char dstSite[RPM_SITE_NAME_LEN];
  RpmConn *conn;  // received requests: the connection the reply goes back on (one reference)
};
static_assert(sizeof(RpmMsgBlock) % 16 == 0, "payload stays 16-byte aligned");

inline void *rpmMsgPayload(RpmMsgBlock *block) { return block + 1; }

// The block of a live message, or null (logged with caller's name) when
// message is null or not a live message of this library.
RpmMsgBlock *rpmMsgBlockOf(const void *message, const char *caller);
// A message block with room for length payload bytes, or null. The head is
// zeroed; the payload too unless the caller fills all of it (zeroPayload
// false). Large blocks come from a small set kept by rpmMsgFreeBlock.
RpmMsgBlock *rpmMsgAllocBlock(uint32_t length, bool zeroPayload = true);
// Frees a block (or keeps a large one for reuse) and drops its connection
// reference.
void rpmMsgFreeBlock(RpmMsgBlock *block);

#ifdef KEMO_TEST_HOOKS
// Reports event to the message hook (rpmTestSetMsgHook) when block is a
// received request or report.
void rpmTestMsgReport(RpmTestMsgEvent event, const RpmMsgBlock *block);
#endif

void rpmConnAcquire(RpmConn *conn);
void rpmConnRelease(RpmConn *conn);
