// Messages of the bus: allocation, the hidden head and the calls that read or
// change it. A message belongs to one holder at a time, so its head needs no
// lock; connection references are atomic (rpm_conn.cpp). Freed large blocks
// are kept for reuse (a few, under s_spare's lock), so that a stream of large
// messages does not map, fault in and give back fresh memory for each one.
#include "syslib/rpm/rpm_internal.h"
#include "syslib/slog/slog.h"

#include "syslib/boundstr/boundstr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef KEMO_TEST_HOOKS
namespace {
std::atomic<RpmTestMsgHook> s_msgHook{nullptr};
}  // namespace

void rpmTestSetMsgHook(RpmTestMsgHook hook) { s_msgHook.store(hook); }

void rpmTestMsgReport(RpmTestMsgEvent event, const RpmMsgBlock *block) {
  RpmTestMsgHook hook = s_msgHook.load();
  if (hook != nullptr && (block->kind == RPM_KIND_REQUEST || block->kind == RPM_KIND_REPORT)) {
    hook(event, block->corrId, block->opcode);
  }
}
#endif

RpmMsgBlock *rpmMsgBlockOf(const void *message, const char *caller) {
  if (message == nullptr) {
    SLOG("rpm", LOG_WARNING, "rpm: %s: null message", caller);
    return nullptr;
  }
  auto *block = reinterpret_cast<RpmMsgBlock *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(message)) -
                                                sizeof(RpmMsgBlock));
  if (block->magic != RPM_MSG_MAGIC) {
    SLOG("rpm", LOG_ERR, "rpm: %s: %p is not a live message (magic %08x)", caller, message, block->magic);
    return nullptr;
  }
  return block;
}

namespace {

// Blocks of at least kSpareMin payload bytes are made in steps of kSpareMin;
// at most kSpareCount freed ones of at most kSpareMax bytes wait for reuse.
constexpr uint32_t kSpareMin = 64 * 1024;
constexpr uint32_t kSpareMax = 1024 * 1024;
constexpr size_t kSpareCount = 8;

struct SpareBlocks {
  std::mutex lock;
  RpmMsgBlock *blocks[kSpareCount] = {};
  size_t count = 0;
};

// Never destroyed: bus threads may free messages while the process exits.
SpareBlocks &spare() {
  static SpareBlocks &s = *new SpareBlocks;
  return s;
}

// The smallest kept block with room for length bytes, or null.
RpmMsgBlock *takeSpare(uint32_t length) {
  SpareBlocks &s = spare();
  std::lock_guard<std::mutex> guard(s.lock);
  size_t best = s.count;
  for (size_t i = 0; i < s.count; i++) {
    if (s.blocks[i]->capacity >= length &&
        (best == s.count || s.blocks[i]->capacity < s.blocks[best]->capacity)) {
      best = i;
    }
  }
  if (best == s.count) {
    return nullptr;
  }
  RpmMsgBlock *block = s.blocks[best];
  s.blocks[best] = s.blocks[--s.count];
  return block;
}

bool keepSpare(RpmMsgBlock *block) {
  if (block->capacity < kSpareMin || block->capacity > kSpareMax) {
    return false;
  }
  SpareBlocks &s = spare();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.count == kSpareCount) {
    return false;
  }
  s.blocks[s.count++] = block;
  return true;
}

}  // namespace

RpmMsgBlock *rpmMsgAllocBlock(uint32_t length, bool zeroPayload) {
  if (length > RPM_MAX_PAYLOAD) {
    SLOG("rpm", LOG_WARNING, "rpm: message of %u bytes refused, the limit is %u", length, RPM_MAX_PAYLOAD);
    return nullptr;
  }
  RpmMsgBlock *block = nullptr;
  uint32_t capacity = length;
  if (length >= kSpareMin) {
    capacity = (length + kSpareMin - 1) / kSpareMin * kSpareMin;
    block = takeSpare(length);
  }
  if (block == nullptr) {
    block = static_cast<RpmMsgBlock *>(malloc(sizeof(RpmMsgBlock) + capacity));
    if (block == nullptr) {
      SLOG("rpm", LOG_ERR, "rpm: no memory for a message of %u bytes", length);
      return nullptr;
    }
  } else {
    capacity = block->capacity;
  }
  memset(block, 0, sizeof(RpmMsgBlock));
  if (zeroPayload) {
    memset(rpmMsgPayload(block), 0, length);
  }
  block->magic = RPM_MSG_MAGIC;
  block->length = length;
  block->capacity = capacity;
  return block;
}

void rpmMsgFreeBlock(RpmMsgBlock *block) {
#ifdef KEMO_TEST_HOOKS
  rpmTestMsgReport(RpmTestMsgEvent::RELEASED, block);
#endif
  if (block->conn != nullptr) {
    rpmConnRelease(block->conn);
    block->conn = nullptr;
  }
  block->magic = RPM_MSG_DEAD;
  if (!keepSpare(block)) {
    free(block);
  }
}

void *allocRemoteProcessMsg(uint32_t length) {
  RpmMsgBlock *block = rpmMsgAllocBlock(length);
  return block == nullptr ? nullptr : rpmMsgPayload(block);
}

void freeRemoteProcessMsg(void *message) {
  if (message == nullptr) {
    return;
  }
  RpmMsgBlock *block = rpmMsgBlockOf(message, "freeRemoteProcessMsg");
  if (block != nullptr) {
    rpmMsgFreeBlock(block);
  }
}

int getRpmInfo(const void *message, RpmInfo *info) {
  RpmMsgBlock *block = rpmMsgBlockOf(message, "getRpmInfo");
  if (block == nullptr || info == nullptr) {
    return -1;
  }
  memset(info, 0, sizeof(*info));
  info->opcode = block->opcode;
  info->length = block->length;
  info->srcNodeId = block->src.nodeId;
  info->srcSid = block->src.sid;
  info->srcModuleId = block->src.moduleId;
  info->srcPid = block->srcPid;
  info->flags = block->flags;
  info->dstNodeId = block->dst.nodeId;
  info->dstSid = block->dst.sid;
  info->dstModuleId = block->dst.moduleId;
  return 0;
}

int getRPMSiteInfoFromRpmMsg(const void *message, char *site) {
  RpmMsgBlock *block = rpmMsgBlockOf(message, "getRPMSiteInfoFromRpmMsg");
  if (block == nullptr || site == nullptr || block->srcSite[0] == '\0') {
    return -1;
  }
  return strncpy_s(site, RPM_SITE_NAME_LEN, block->srcSite, RPM_SITE_NAME_LEN - 1) == EOK_S ? 0 : -1;
}

int setRpmOpcode(void *message, uint64_t opcode) {
  RpmMsgBlock *block = rpmMsgBlockOf(message, "setRpmOpcode");
  if (block == nullptr) {
    return -1;
  }
  block->opcode = opcode;
  return 0;
}

int copyRpmHead(void *dst, const void *src) {
  RpmMsgBlock *to = rpmMsgBlockOf(dst, "copyRpmHead");
  RpmMsgBlock *from = rpmMsgBlockOf(src, "copyRpmHead");
  if (to == nullptr || from == nullptr) {
    return -1;
  }
  if (to == from) {
    return 0;
  }
  if (from->conn != nullptr) {
    rpmConnAcquire(from->conn);
  }
  if (to->conn != nullptr) {
    rpmConnRelease(to->conn);
  }
#ifdef KEMO_TEST_HOOKS
  rpmTestMsgReport(RpmTestMsgEvent::RELEASED, to);
  rpmTestMsgReport(RpmTestMsgEvent::HELD, from);
#endif
  uint32_t length = to->length;
  uint32_t capacity = to->capacity;
  *to = *from;
  to->length = length;
  to->capacity = capacity;
  return 0;
}

int setRpmAttr(RpmHead *head, uint16_t attr) {
  if (head == nullptr || (attr & ~RPM_FLAGS_KNOWN) != 0) {
    SLOG("rpm", LOG_WARNING, "rpm: setRpmAttr: attribute %#x refused", attr);
    return -1;
  }
  head->flags = static_cast<uint16_t>(head->flags | attr);
  return 0;
}
