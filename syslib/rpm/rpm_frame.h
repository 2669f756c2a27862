// Frame format of the message bus: a fixed 120-byte little-endian head, then
// the payload. Encoding and the checks that need nothing but the head's bytes
// live here (pure functions, any thread); the checks that need the connection
// (which endpoint, which sender) are the bus's. Format in README.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/rpm/rpm.h"

constexpr uint32_t RPM_FRAME_MAGIC = 0x4D50524Bu;  // "KRPM" in little-endian byte order
constexpr uint16_t RPM_FRAME_VERSION = 1;
constexpr size_t RPM_FRAME_HEAD_SIZE = 120;

enum RpmFrameKind : uint16_t {
  RPM_KIND_NONE = 0,  // a message made here, never on the bus
  RPM_KIND_REQUEST = 1,
  RPM_KIND_REPLY = 2,
  RPM_KIND_REPORT = 3,
};

struct RpmAddr {
  uint16_t nodeId;
  uint16_t sid;
  uint16_t moduleId;
};

inline bool rpmAddrEqual(const RpmAddr &a, const RpmAddr &b) {
  return a.nodeId == b.nodeId && a.sid == b.sid && a.moduleId == b.moduleId;
}

// The head's fields in host form.
struct RpmFrameHead {
  uint16_t kind;
  uint64_t opcode;
  uint64_t corrId;   // requests and replies: the sender's correlation id; reports: 0
  uint32_t length;   // payload bytes that follow
  uint32_t timeout;  // requests: seconds; others: 0
  RpmAddr src;
  RpmAddr dst;
  uint16_t flags;
  uint32_t srcPid;
  char srcSite[RPM_SITE_NAME_LEN];  // NUL-terminated, zero-padded
  char dstSite[RPM_SITE_NAME_LEN];
};

void rpmFrameEncode(const RpmFrameHead *head, uint8_t out[RPM_FRAME_HEAD_SIZE]);

// Decodes and checks a head: magic, version, kind, reserved bytes, payload
// length, sites (non-empty, printable, NUL-terminated, zero padding), node ids,
// flags, and the time-out and correlation id each kind must have. nullptr
// when the head is sound, else the reason (a static string).
const char *rpmFrameDecode(const uint8_t in[RPM_FRAME_HEAD_SIZE], RpmFrameHead *head);

// A site name fit for a frame: 1-31 printable characters.
bool rpmSiteNameValid(const char *site);
