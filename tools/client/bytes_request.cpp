// Byte requests for kemo-client's session commands: the same send and wait
// as kemoClientRequest, without archives on either side. The waiter is
// shared between the caller and the completion, so a caller that gave up
// never leaves the completion writing into freed memory.
#include "tools/client/bytes_request.h"

#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"
#include "tools/client/kemo_client.h"

#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// How long past the bus's own time-out the caller still waits for the
// completion, which the bus promises late or not.
constexpr int kCompletionGraceSeconds = 5;

struct BytesWaiter {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int32_t status = KEMO_CLIENT_REFUSED;
  uint64_t opcode = 0;
  std::vector<uint8_t> bytes;
};

using WaiterRef = std::shared_ptr<BytesWaiter>;

void onBytesReply(int32_t result, void *replyMessage, void *context) {
  std::unique_ptr<WaiterRef> ref(static_cast<WaiterRef *>(context));
  BytesWaiter &w = **ref;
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
    std::lock_guard<std::mutex> guard(w.lock);
    w.done = true;
    w.status = status;
    w.opcode = info.opcode;
    w.bytes.swap(bytes);
  }
  w.cv.notify_all();
}

}  // namespace

int32_t kemoClientRequestBytes(uint16_t node, uint64_t opcode, const void *payload, uint32_t length,
                               uint32_t timeout, ClientBytesReply *reply) {
  *reply = ClientBytesReply{};
  reply->status = KEMO_CLIENT_REFUSED;
  uint16_t sid = getLocalSid();
  if (sid == CLUSTER_INVALID_ID || timeout == 0 || node > RPM_MAX_NODE_ID ||
      (payload == nullptr && length > 0)) {
    return reply->status;
  }
  void *message = allocRemoteProcessMsg(length);
  WaiterRef waiter = std::make_shared<BytesWaiter>();
  auto *completionRef = new (std::nothrow) WaiterRef(waiter);
  if (message == nullptr || completionRef == nullptr) {
    freeRemoteProcessMsg(message);
    delete completionRef;
    return reply->status;
  }
  if (length > 0) {
    memcpy(message, payload, length);
  }
  RpmHead head{};
  head.srcNodeId = getLocalNodeId();
  head.srcSid = sid;
  head.srcModuleId = RPM_MODULE_CLIENT;
  head.dstNodeId = node;
  head.dstSid = RPM_SERVER_SID;
  head.dstModuleId = RPM_MODULE_SERVER;
  head.timeout = timeout;
  head.opcode = opcode;
  head.length = length;
  head.flags = RPM_FLAG_ORDINARY;
  RpmCompletionPair pair{onBytesReply, completionRef};
  if (sendRemoteProcessMsg(&head, message, &pair) != 0) {
    delete completionRef;  // refused at once: no completion will come
    return reply->status;
  }
  std::unique_lock<std::mutex> lk(waiter->lock);
  auto limit = std::chrono::seconds(static_cast<int64_t>(timeout) + kCompletionGraceSeconds);
  if (!waiter->cv.wait_for(lk, limit, [&] { return waiter->done; })) {
    syslog(LOG_WARNING, "kemo client: request %llu to node %u: no completion from the bus",
           static_cast<unsigned long long>(opcode), node);
    reply->status = RPM_ERR_TIMEOUT;
    return reply->status;
  }
  reply->status = waiter->status;
  reply->opcode = waiter->opcode;
  reply->bytes.swap(waiter->bytes);
  return reply->status;
}
