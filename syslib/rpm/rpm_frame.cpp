// Encoding and checking of frame heads; stateless, any thread. Layout (LE):
// 0 magic, 4 version, 6 kind, 8 opcode, 16 correlation id, 24 length,
// 28 time-out, 32 source and 38 destination node/sid/module, 44 flags,
// 46 zero, 48 sender pid, 52 zero, 56 source site, 88 destination site.
#include "syslib/rpm/rpm_frame.h"

#include "syslib/rpm/rpm_le.h"

#include <cstring>

namespace {

// Fills six bytes, so the source at 32 ends where the destination at 38 begins, and that one ends
// at the flags at 44.
void putAddr(uint8_t *p, const RpmAddr &a) {
  rpmPutLe16(p, a.nodeId);
  rpmPutLe16(p + 2, a.sid);
  rpmPutLe16(p + 4, a.moduleId);
}
RpmAddr getAddr(const uint8_t *p) { return RpmAddr{rpmLe16(p), rpmLe16(p + 2), rpmLe16(p + 4)}; }

// A site field: a valid name, then only zero bytes.
bool siteFieldValid(const uint8_t *field) {
  // The scan stops at the first NUL or the field's end; n equal to the field length means there
  // was no terminator.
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
  // Bytes behind the NUL would be invisible to string functions yet still be copied into the
  // decoded head, so they are refused.
  for (size_t i = n; i < RPM_SITE_NAME_LEN; i++) {
    if (field[i] != 0) {
      return false;
    }
  }
  return true;
}

void putSite(uint8_t *p, const char *site) {
  memset(p, 0, RPM_SITE_NAME_LEN);
  // Copies at most 31 bytes, which leaves the last zero from the memset as terminator. A longer
  // name is cut without an error; rpmSiteNameValid is the check that refuses it.
  size_t n = strnlen(site, RPM_SITE_NAME_LEN - 1);
  memcpy(p, site, n);
}

}  // namespace

bool rpmSiteNameValid(const char *site) {
  if (site == nullptr) {
    return false;
  }
  // The bounded scan reads no more than a field's worth of bytes, even from an unterminated
  // string.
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

// Writes the fields as given and checks none: a head of kind 0 encodes, but rpmFrameDecode refuses
// it.
void rpmFrameEncode(const RpmFrameHead *h, uint8_t out[RPM_FRAME_HEAD_SIZE]) {
  // Bytes 46-47 and 52-55 are not written below; they get their required zeros here.
  memset(out, 0, RPM_FRAME_HEAD_SIZE);
  rpmPutLe32(out + 0, RPM_FRAME_MAGIC);
  rpmPutLe16(out + 4, RPM_FRAME_VERSION);
  rpmPutLe16(out + 6, h->kind);
  rpmPutLe64(out + 8, h->opcode);
  rpmPutLe64(out + 16, h->corrId);
  rpmPutLe32(out + 24, h->length);
  rpmPutLe32(out + 28, h->timeout);
  putAddr(out + 32, h->src);
  putAddr(out + 38, h->dst);
  rpmPutLe16(out + 44, h->flags);
  rpmPutLe32(out + 48, h->srcPid);
  putSite(out + 56, h->srcSite);
  putSite(out + 88, h->dstSite);
}

// A refusal at the first three checks leaves h untouched, a later one leaves it partly filled, so
// h may be used only after nullptr.
const char *rpmFrameDecode(const uint8_t in[RPM_FRAME_HEAD_SIZE], RpmFrameHead *h) {
  if (rpmLe32(in + 0) != RPM_FRAME_MAGIC) {
    return "bad magic";
  }
  if (rpmLe16(in + 4) != RPM_FRAME_VERSION) {
    return "unknown version";
  }
  if (rpmLe16(in + 46) != 0 || rpmLe32(in + 52) != 0) {
    return "reserved bytes not zero";
  }
  memset(h, 0, sizeof(*h));
  h->kind = rpmLe16(in + 6);
  h->opcode = rpmLe64(in + 8);
  h->corrId = rpmLe64(in + 16);
  h->length = rpmLe32(in + 24);
  h->timeout = rpmLe32(in + 28);
  h->src = getAddr(in + 32);
  h->dst = getAddr(in + 38);
  h->flags = rpmLe16(in + 44);
  h->srcPid = rpmLe32(in + 48);
  if (h->kind != RPM_KIND_REQUEST && h->kind != RPM_KIND_REPLY && h->kind != RPM_KIND_REPORT) {
    return "unknown kind";
  }
  // Same limit as rpmMsgAllocBlock, so an accepted length is one that a message block can be made
  // for.
  if (h->length > RPM_MAX_PAYLOAD) {
    return "payload too long";
  }
  if (h->src.nodeId > RPM_MAX_NODE_ID || h->dst.nodeId > RPM_MAX_NODE_ID) {
    return "node id out of range";
  }
  // A single unknown bit refuses the whole head; it is not masked off.
  if ((h->flags & ~RPM_FLAGS_KNOWN) != 0) {
    return "unknown flags";
  }
  // Must come before the copies: it proves that each field holds a NUL, so srcSite and dstSite can
  // be used as C strings.
  if (!siteFieldValid(in + 56) || !siteFieldValid(in + 88)) {
    return "bad site name";
  }
  memcpy(h->srcSite, in + 56, RPM_SITE_NAME_LEN);
  memcpy(h->dstSite, in + 88, RPM_SITE_NAME_LEN);
  switch (h->kind) {
    case RPM_KIND_REQUEST:
      // A correlation id of 0 stands for none, and a request needs one for its reply to be matched
      // to the waiting send.
      if (h->timeout == 0 || h->corrId == 0) {
        return "request without time-out or correlation id";
      }
      break;
    case RPM_KIND_REPLY:
      if (h->timeout != 0 || h->corrId == 0) {
        return "reply with time-out or without correlation id";
      }
      break;
    // Only reports get here, as other kinds were refused above.
    default:
      if (h->timeout != 0 || h->corrId != 0) {
        return "report with time-out or correlation id";
      }
      break;
  }
  return nullptr;
}
