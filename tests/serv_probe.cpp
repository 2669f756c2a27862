// A raw bus client for the request-entry system tests, run as a node through
// the launcher: sends one request with the message flags it is given (the
// client library sends only ordinary messages) and prints what came back.
//
//   serv_probe SERVER_NODE OPCODE [--flags F] [--timeout SEC]
//
// The payload is one empty operation OPCODE. Prints "reply opcode=M op=O
// i32:1=V" (or "u16:1=V" when item 1 is a u16, "none" when there is no item
// 1), or "noreply R" with the bus's result. Exit status 0 when something was
// printed, 1 when the bus could not be used. Main thread plus the bus's
// threads.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "syslib/archive/archive.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"

namespace {

constexpr uint16_t kProbeSid = 9;

struct Done {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int32_t result = 0;
  uint64_t opcode = 0;
  std::vector<uint8_t> payload;
};

void onDone(int32_t result, void *reply, void *context) {
  auto *d = static_cast<Done *>(context);
  RpmInfo info{};
  std::vector<uint8_t> payload;
  if (reply != nullptr && getRpmInfo(reply, &info) == 0) {
    const auto *bytes = static_cast<const uint8_t *>(reply);
    payload.assign(bytes, bytes + info.length);
  }
  freeRemoteProcessMsg(reply);
  std::lock_guard<std::mutex> guard(d->lock);
  d->result = result;
  d->opcode = info.opcode;
  d->payload = payload;
  d->done = true;
  d->cv.notify_all();
}

void printReply(const Done &d) {
  if (d.result != 0) {
    printf("noreply %d\n", d.result);
    return;
  }
  ArchiveObj *a = deserArchiveObj(d.payload.data(), static_cast<uint32_t>(d.payload.size()));
  if (a == nullptr) {
    printf("reply opcode=%llu unreadable\n", static_cast<unsigned long long>(d.opcode));
    return;
  }
  uint64_t op = 0;
  (void)IArchiveStartObjOper(a, &op);
  int32_t i32 = 0;
  a->ops->getI32(a, 1, &i32);
  std::string item = "none";
  if (a->ops->status(a) == 0) {
    item = "i32:1=" + std::to_string(i32);
  } else {
    a->ops->clearError(a);
    uint16_t u16 = 0;
    a->ops->getU16(a, 1, &u16);
    if (a->ops->status(a) == 0) {
      item = "u16:1=" + std::to_string(u16);
    }
  }
  printf("reply opcode=%llu op=%llu %s\n", static_cast<unsigned long long>(d.opcode),
         static_cast<unsigned long long>(op), item.c_str());
  freeArchiveObj(a);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: serv_probe SERVER_NODE OPCODE [--flags F] [--timeout SEC]\n");
    return 2;
  }
  uint16_t serverNode = static_cast<uint16_t>(strtoul(argv[1], nullptr, 0));
  uint64_t opcode = strtoull(argv[2], nullptr, 0);
  uint16_t flags = RPM_FLAG_ORDINARY;
  uint32_t timeout = 8;
  for (int i = 3; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--flags" && i + 1 < argc) {
      flags = static_cast<uint16_t>(strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    } else {
      fprintf(stderr, "serv_probe: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  uint16_t node = getLocalNodeId();
  if (messageInit(node, kProbeSid) != 0 || initRemoteProcessMsgClientWithQueueSize(16) != 0) {
    printf("join failed\n");
    return 1;
  }
  ArchiveObj *archive = createArchiveObj();
  (void)OArchiveStartObjOper(archive, opcode);
  uint32_t length = 0;
  (void)getArchiveObjLen(archive, &length);
  void *message = allocRemoteProcessMsg(length);
  (void)serArchiveObj(archive, message, length);
  freeArchiveObj(archive);

  RpmHead head{};
  head.srcNodeId = node;
  head.srcSid = kProbeSid;
  head.srcModuleId = RPM_MODULE_CLIENT;
  head.dstNodeId = serverNode;
  head.dstSid = RPM_SERVER_SID;
  head.dstModuleId = RPM_MODULE_SERVER;
  head.timeout = timeout;
  head.opcode = opcode;
  head.length = length;
  head.flags = flags;
  Done done;
  RpmCompletionPair pair{onDone, &done};
  if (sendRemoteProcessMsg(&head, message, &pair) != 0) {
    printf("send refused\n");
    rpmTeardown();
    return 1;
  }
  {
    std::unique_lock<std::mutex> lk(done.lock);
    done.cv.wait(lk, [&] { return done.done; });  // the bus completes every send once
  }
  printReply(done);
  fflush(stdout);
  rpmTeardown();
  return 0;
}
