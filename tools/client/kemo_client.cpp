// The kemo bus client: requests to a node's server with a wait for the reply
// (archives or plain bytes, through one send-and-wait), and the acknowledged
// delivery of server messages to one callback. Open and close hold
// s_openLock; the rest reads atomics. Replies complete on the bus's
// completion threads into a reference-counted waiter, messages arrive on its
// request threads. Failures that reach no caller go to syslog.
#include "tools/client/kemo_client.h"

#include "syslib/archive/archive.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Requests from servers waiting for a request thread: far more than the
// servers ever have in flight to one client.
constexpr uint32_t kRequestQueueSize = 1024;
// How long past the bus's own time-out a request still waits for its
// completion before giving up on it (the bus promises one, late or not).
constexpr int kCompletionGraceSeconds = 5;

std::mutex s_openLock;  // open and close
std::atomic<bool> s_open{false};
std::atomic<uint16_t> s_node{0};
std::atomic<uint16_t> s_sid{0};
std::atomic<KemoClientMessageFunc> s_onMessage{nullptr};
std::atomic<void *> s_context{nullptr};

// One request's rendezvous with its completion. Two references, the caller's
// and the completion's; the last one frees it, so a caller that gave up never
// leaves the completion writing into freed memory.
struct Waiter {
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<int> refs{2};
  bool done = false;
  int32_t status = KEMO_CLIENT_REFUSED;
  uint64_t opcode = 0;
  std::vector<uint8_t> bytes;  // the reply's payload, until the caller takes it
};

void releaseWaiter(Waiter *w) {
  if (w->refs.fetch_sub(1) == 1) {
    delete w;
  }
}

void onReply(int32_t result, void *replyMessage, void *context) {
  auto *w = static_cast<Waiter *>(context);
  RpmInfo info{};
  std::vector<uint8_t> bytes;
  int32_t status = result;
  if (result == 0) {
    if (replyMessage == nullptr || getRpmInfo(replyMessage, &info) != 0) {
      status = KEMO_CLIENT_BAD_REPLY;
    } else {
      const uint8_t *p = static_cast<const uint8_t *>(replyMessage);
      bytes.assign(p, p + info.length);
    }
  }
  freeRemoteProcessMsg(replyMessage);
  {
    std::lock_guard<std::mutex> guard(w->lock);
    w->done = true;
    w->status = status;
    w->opcode = info.opcode;
    w->bytes.swap(bytes);
  }
  w->cv.notify_all();
  releaseWaiter(w);
}

// Sends message (length bytes, the bus library's from here on) to the server
// (node, 2, 1035) and waits for its completion. reply->status is
// KEMO_CLIENT_REFUSED on entry.
int32_t sendAndWait(uint16_t node, uint64_t opcode, void *message, uint32_t length, uint32_t timeout,
                    KemoClientBytesReply *reply) {
  auto *w = new (std::nothrow) Waiter;
  if (w == nullptr) {
    freeRemoteProcessMsg(message);
    return reply->status;
  }
  RpmHead head{};
  head.srcNodeId = s_node.load();
  head.srcSid = s_sid.load();
  head.srcModuleId = RPM_MODULE_CLIENT;
  head.dstNodeId = node;
  head.dstSid = RPM_SERVER_SID;
  head.dstModuleId = RPM_MODULE_SERVER;
  head.timeout = timeout;
  head.opcode = opcode;
  head.length = length;
  head.flags = RPM_FLAG_ORDINARY;
  RpmCompletionPair pair{onReply, w};
  if (sendRemoteProcessMsg(&head, message, &pair) != 0) {
    delete w;  // refused at once: no completion will come
    return reply->status;
  }
  {
    std::unique_lock<std::mutex> lk(w->lock);
    auto limit = std::chrono::seconds(static_cast<int64_t>(timeout) + kCompletionGraceSeconds);
    if (w->cv.wait_for(lk, limit, [w] { return w->done; })) {
      reply->status = w->status;
      reply->opcode = w->opcode;
      reply->bytes.swap(w->bytes);
    } else {
      reply->status = RPM_ERR_TIMEOUT;
      syslog(LOG_WARNING, "kemo client: request %llu to node %u: no completion from the bus",
             static_cast<unsigned long long>(opcode), node);
    }
  }
  releaseWaiter(w);
  return reply->status;
}

bool requestTarget(uint16_t node, uint32_t timeout) {
  return s_open.load() && timeout != 0 && node <= RPM_MAX_NODE_ID;
}

// Answers a server's message with {operation = its opcode, 1: i32 result}
// through the site it came from. Consumes the message in every case.
void acknowledge(void *message, uint64_t opcode, int32_t result, const char *site) {
  ArchiveObj *ack = createArchiveObj();
  void *reply = nullptr;
  uint32_t length = 0;
  if (ack != nullptr && OArchiveStartObjOper(ack, opcode) == ARCHIVE_OK) {
    ack->ops->putI32(ack, 1, result);
    if (ack->ops->status(ack) == ARCHIVE_OK && getArchiveObjLen(ack, &length) == ARCHIVE_OK) {
      reply = allocRemoteProcessMsg(length);
      if (reply != nullptr && serArchiveObj(ack, reply, length) != ARCHIVE_OK) {
        freeRemoteProcessMsg(reply);
        reply = nullptr;
      }
    }
  }
  freeArchiveObj(ack);
  if (reply == nullptr) {
    syslog(LOG_WARNING, "kemo client: cannot build the acknowledgement of message %llu",
           static_cast<unsigned long long>(opcode));
    freeRemoteProcessMsg(message);
    return;
  }
  // A report cannot be answered; the call then only frees both messages.
  if (strcmp(site, RPM_LOCAL_SITE) == 0) {
    replyAsycRpmACK(message, reply, length);
  } else {
    replyAsycRpmACKWithSite(site, message, reply, length);
  }
}

// Handler of the client endpoint. Only servers (sid 2, module 1035) send to
// clients; anything else is dropped unanswered.
void onServerMessage(void *message) {
  RpmInfo info{};
  if (getRpmInfo(message, &info) != 0) {
    freeRemoteProcessMsg(message);
    return;
  }
  if (info.srcSid != RPM_SERVER_SID || info.srcModuleId != RPM_MODULE_SERVER) {
    syslog(LOG_WARNING, "kemo client: message %llu from %u.%u.%u dropped: not a server",
           static_cast<unsigned long long>(info.opcode), info.srcNodeId, info.srcSid, info.srcModuleId);
    freeRemoteProcessMsg(message);
    return;
  }
  KemoClientMessage m{};
  m.srcNodeId = info.srcNodeId;
  m.srcSid = info.srcSid;
  m.srcModuleId = info.srcModuleId;
  m.opcode = info.opcode;
  m.length = info.length;
  strncpy_s(m.site, sizeof(m.site), RPM_LOCAL_SITE, sizeof(m.site) - 1);
  getRPMSiteInfoFromRpmMsg(message, m.site);
  m.archive = deserArchiveObj(message, info.length);
  int32_t result = -1;
  KemoClientMessageFunc onMessage = s_onMessage.load();
  if (onMessage != nullptr) {
    result = onMessage(&m, s_context.load());
  }
  freeArchiveObj(m.archive);
  acknowledge(message, info.opcode, result, m.site);
}

}  // namespace

int kemoClientOpen(uint16_t sid, KemoClientMessageFunc onMessage, void *context) {
  std::lock_guard<std::mutex> guard(s_openLock);
  if (s_open.load() || sid == CLUSTER_INVALID_ID) {
    return -1;
  }
  uint16_t node = getLocalNodeId();
  if (node == CLUSTER_INVALID_ID) {
    return -1;
  }
  if (messageInit(node, sid) != 0) {
    return -1;
  }
  s_onMessage.store(onMessage);
  s_context.store(context);
  if (initRemoteProcessMsgClientWithQueueSize(kRequestQueueSize) != 0 ||
      (onMessage != nullptr && registerRPMHandleFuncByPID(RPM_MODULE_CLIENT, onServerMessage) != 0)) {
    rpmTeardown();
    s_onMessage.store(nullptr);
    s_context.store(nullptr);
    return -1;
  }
  s_node.store(node);
  s_sid.store(sid);
  s_open.store(true);
  return 0;
}

int32_t kemoClientRequest(uint16_t node, uint64_t opcode, const ArchiveObj *request, uint32_t timeout,
                          KemoClientReply *reply) {
  if (reply == nullptr) {
    return KEMO_CLIENT_REFUSED;
  }
  *reply = KemoClientReply{};
  reply->status = KEMO_CLIENT_REFUSED;
  uint32_t length = 0;
  if (!requestTarget(node, timeout) || request == nullptr ||
      getArchiveObjLen(request, &length) != ARCHIVE_OK) {
    return reply->status;
  }
  void *message = allocRemoteProcessMsg(length);
  if (message == nullptr) {
    return reply->status;
  }
  if (serArchiveObj(request, message, length) != ARCHIVE_OK) {
    freeRemoteProcessMsg(message);
    return reply->status;
  }
  KemoClientBytesReply raw{};
  raw.status = KEMO_CLIENT_REFUSED;
  reply->status = sendAndWait(node, opcode, message, length, timeout, &raw);
  reply->opcode = raw.opcode;
  reply->length = static_cast<uint32_t>(raw.bytes.size());
  if (reply->status != 0) {
    return reply->status;
  }
  ArchiveObj *a = deserArchiveObj(raw.bytes.data(), reply->length);
  if (a == nullptr) {
    reply->status = KEMO_CLIENT_BAD_REPLY;
    return reply->status;
  }
  // Gets read the first operation of a fresh archive.
  int32_t result = 0;
  a->ops->getI32(a, 1, &result);
  reply->hasResult = a->ops->status(a) == ARCHIVE_OK;
  reply->result = reply->hasResult ? result : 0;
  a->ops->clearError(a);
  reply->archive = a;
  return reply->status;
}

int32_t kemoClientRequestBytes(uint16_t node, uint64_t opcode, const void *payload, uint32_t length,
                               uint32_t timeout, KemoClientBytesReply *reply) {
  if (reply == nullptr) {
    return KEMO_CLIENT_REFUSED;
  }
  *reply = KemoClientBytesReply{};
  reply->status = KEMO_CLIENT_REFUSED;
  if (!requestTarget(node, timeout) || (payload == nullptr && length > 0)) {
    return reply->status;
  }
  void *message = allocRemoteProcessMsg(length);
  if (message == nullptr) {
    return reply->status;
  }
  if (length > 0) {
    memcpy(message, payload, length);
  }
  return sendAndWait(node, opcode, message, length, timeout, reply);
}

void kemoClientReplyFree(KemoClientReply *reply) {
  if (reply == nullptr) {
    return;
  }
  freeArchiveObj(reply->archive);
  *reply = KemoClientReply{};
}

void kemoClientClose(void) {
  std::lock_guard<std::mutex> guard(s_openLock);
  if (!s_open.load()) {
    return;
  }
  s_open.store(false);
  rpmTeardown();
  s_onMessage.store(nullptr);
  s_context.store(nullptr);
}
