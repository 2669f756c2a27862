// Encoding and checking of frame heads; stateless, any thread. Layout (LE):
// 0 magic, 4 version, 6 kind, 8 opcode, 16 correlation id, 24 length,
// 28 time-out, 32 source and 38 destination node/sid/module, 44 flags,
// 46 zero, 48 sender pid, 52 zero, 56 source site, 88 destination site.
#include "syslib/rpm/rpm_frame.h"

#include <cstring>

namespace {

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | p[i];
  }
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = (v << 8) | p[i];
  }
  return v;
}

void putAddr(uint8_t *p, const RpmAddr &a) {
  put16(p, a.nodeId);
  put16(p + 2, a.sid);
  put16(p + 4, a.moduleId);
}
RpmAddr getAddr(const uint8_t *p) { return RpmAddr{get16(p), get16(p + 2), get16(p + 4)}; }

// A site field: a valid name, then only zero bytes.
bool siteFieldValid(const uint8_t *field) {
  size_t n = 0;
  while (n < RPM_SITE_NAME_LEN && field[n] != 0) {
    n++;
  }
  if (n == 0 || n == RPM_SITE_NAME_LEN) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (field[i] < 0x20 || field[i] > 0x7e) {
      return false;
    }
  }
  for (size_t i = n; i < RPM_SITE_NAME_LEN; i++) {
    if (field[i] != 0) {
      return false;
    }
  }
  return true;
}

void putSite(uint8_t *p, const char *site) {
  memset(p, 0, RPM_SITE_NAME_LEN);
  size_t n = strnlen(site, RPM_SITE_NAME_LEN - 1);
  memcpy(p, site, n);
}

}  // namespace

bool rpmSiteNameValid(const char *site) {
  if (site == nullptr) {
    return false;
  }
  size_t n = strnlen(site, RPM_SITE_NAME_LEN);
  if (n == 0 || n == RPM_SITE_NAME_LEN) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(site[i]);
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

void rpmFrameEncode(const RpmFrameHead *h, uint8_t out[RPM_FRAME_HEAD_SIZE]) {
  memset(out, 0, RPM_FRAME_HEAD_SIZE);
  put32(out + 0, RPM_FRAME_MAGIC);
  put16(out + 4, RPM_FRAME_VERSION);
  put16(out + 6, h->kind);
  put64(out + 8, h->opcode);
  put64(out + 16, h->corrId);
  put32(out + 24, h->length);
  put32(out + 28, h->timeout);
  putAddr(out + 32, h->src);
  putAddr(out + 38, h->dst);
  put16(out + 44, h->flags);
  put32(out + 48, h->srcPid);
  putSite(out + 56, h->srcSite);
  putSite(out + 88, h->dstSite);
}

const char *rpmFrameDecode(const uint8_t in[RPM_FRAME_HEAD_SIZE], RpmFrameHead *h) {
  if (get32(in + 0) != RPM_FRAME_MAGIC) {
    return "bad magic";
  }
  if (get16(in + 4) != RPM_FRAME_VERSION) {
    return "unknown version";
  }
  if (get16(in + 46) != 0 || get32(in + 52) != 0) {
    return "reserved bytes not zero";
  }
  memset(h, 0, sizeof(*h));
  h->kind = get16(in + 6);
  h->opcode = get64(in + 8);
  h->corrId = get64(in + 16);
  h->length = get32(in + 24);
  h->timeout = get32(in + 28);
  h->src = getAddr(in + 32);
  h->dst = getAddr(in + 38);
  h->flags = get16(in + 44);
  h->srcPid = get32(in + 48);
  if (h->kind != RPM_KIND_REQUEST && h->kind != RPM_KIND_REPLY && h->kind != RPM_KIND_REPORT) {
    return "unknown kind";
  }
  if (h->length > RPM_MAX_PAYLOAD) {
    return "payload too long";
  }
  if (h->src.nodeId > RPM_MAX_NODE_ID || h->dst.nodeId > RPM_MAX_NODE_ID) {
    return "node id out of range";
  }
  if ((h->flags & ~RPM_FLAGS_KNOWN) != 0) {
    return "unknown flags";
  }
  if (!siteFieldValid(in + 56) || !siteFieldValid(in + 88)) {
    return "bad site name";
  }
  memcpy(h->srcSite, in + 56, RPM_SITE_NAME_LEN);
  memcpy(h->dstSite, in + 88, RPM_SITE_NAME_LEN);
  switch (h->kind) {
    case RPM_KIND_REQUEST:
      if (h->timeout == 0 || h->corrId == 0) {
        return "request without time-out or correlation id";
      }
      break;
    case RPM_KIND_REPLY:
      if (h->timeout != 0 || h->corrId == 0) {
        return "reply with time-out or without correlation id";
      }
      break;
    default:
      if (h->timeout != 0 || h->corrId != 0) {
        return "report with time-out or correlation id";
      }
      break;
  }
  return nullptr;
}
