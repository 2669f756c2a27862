// A bus peer for the multi-process tests, run as a node through the launcher:
// "echo" serves (node, 2, 1035) and keeps opcode-99 requests unanswered;
// "client NODE" makes one round trip to NODE's server, then waits on an
// unanswered request; "ping NODE SECONDS" makes one round trip and prints its
// result. Main thread plus the library's threads; progress lines
// on standard output (see runEcho and runClient).
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/tools/raw_echo.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint64_t kOpHold = 99;
constexpr uint16_t kClientSid = 5;

void echo(void *message) {
  RpmInfo info{};
  if (getRpmInfo(message, &info) != 0) {
    freeRemoteProcessMsg(message);
    return;
  }
  if (info.opcode == kOpHold) {
    return;  // never answered; the process ends with it
  }
  void *reply = allocRemoteProcessMsg(info.length);
  if (reply != nullptr && info.length > 0) {
    memcpy(reply, message, info.length);
  }
  replyAsycRpmACK(message, reply, info.length);
}

// Prints "ready PID", then serves until SIGTERM.
int runEcho() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // the library's threads inherit it
  uint16_t node = getLocalNodeId();
  if (messageInit(node, RPM_SERVER_SID) != 0 || initRemoteProcessMsgClientWithQueueSize(1024) != 0 ||
      registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echo) != 0) {
    printf("join failed\n");
    return 1;
  }
  // The benchmark's reference: a raw echo on this node (scripts/bench-bus.sh).
  raw_echo::serve(raw_echo::path(node));
  printf("ready %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  int sig = 0;
  sigwait(&term, &sig);
  rpmTeardown();
  return 0;
}

struct Done {
  std::mutex lock;
  std::condition_variable cv;
  int calls = 0;
  int32_t result = 0;
  std::string payload;
  uint64_t opcode = 0;
};

void onDone(int32_t result, void *reply, void *context) {
  auto *d = static_cast<Done *>(context);
  RpmInfo info{};
  std::string payload;
  if (reply != nullptr && getRpmInfo(reply, &info) == 0) {
    payload.assign(static_cast<char *>(reply), info.length);
  }
  freeRemoteProcessMsg(reply);
  std::lock_guard<std::mutex> guard(d->lock);
  d->calls++;
  d->result = result;
  d->payload = payload;
  d->opcode = info.opcode;
  d->cv.notify_all();
}

int send(uint16_t dstNode, uint64_t opcode, const char *payload, uint32_t timeout, Done *done) {
  uint32_t length = static_cast<uint32_t>(strlen(payload));
  RpmHead h{};
  h.srcNodeId = getLocalNodeId();
  h.srcSid = kClientSid;
  h.srcModuleId = RPM_MODULE_CLIENT;
  h.dstNodeId = dstNode;
  h.dstSid = RPM_SERVER_SID;
  h.dstModuleId = RPM_MODULE_SERVER;
  h.timeout = timeout;
  h.opcode = opcode;
  h.length = length;
  h.flags = RPM_FLAG_ORDINARY;
  void *m = allocRemoteProcessMsg(length);
  if (m == nullptr) {
    return -1;
  }
  memcpy(m, payload, length);
  RpmCompletionPair pair{onDone, done};
  return sendRemoteProcessMsg(&h, m, &pair);
}

bool waitCalls(Done *d, int calls, int seconds) {
  std::unique_lock<std::mutex> lk(d->lock);
  return d->cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return d->calls >= calls; });
}

// Prints "reply RESULT OPCODE PAYLOAD", "pending", "completed RESULT MS" and,
// once off the bus, "calls N" (completions of the pending send).
int runClient(uint16_t server) {
  if (messageInit(getLocalNodeId(), kClientSid) != 0 || initRemoteProcessMsgClientWithQueueSize(1024) != 0) {
    printf("join failed\n");
    return 1;
  }
  Done ping;
  if (send(server, 12, "ping", 8, &ping) != 0 || !waitCalls(&ping, 1, 20)) {
    printf("ping failed\n");
    return 1;
  }
  printf("reply %d %llu %s\n", ping.result, static_cast<unsigned long long>(ping.opcode),
         ping.payload.c_str());
  fflush(stdout);
  Done held;
  auto start = std::chrono::steady_clock::now();
  if (send(server, kOpHold, "hold", 30, &held) != 0) {
    printf("hold failed\n");
    return 1;
  }
  printf("pending\n");
  fflush(stdout);
  if (!waitCalls(&held, 1, 60)) {
    printf("no completion\n");
    return 1;
  }
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  printf("completed %d %lld\n", held.result, static_cast<long long>(ms));
  fflush(stdout);
  rpmTeardown();  // joins the completion threads: every completion has run
  printf("calls %d\n", held.calls);
  return 0;
}

// One round trip to NODE's server with a time-out of SECONDS; prints "ping
// RESULT" (0, or the bus's failure: 110 time-out, 113 unreachable).
int runPing(uint16_t server, uint32_t seconds) {
  if (messageInit(getLocalNodeId(), kClientSid) != 0 || initRemoteProcessMsgClientWithQueueSize(1024) != 0) {
    printf("join failed\n");
    return 1;
  }
  Done ping;
  if (send(server, 12, "ping", seconds, &ping) != 0 || !waitCalls(&ping, 1, static_cast<int>(seconds) + 30)) {
    printf("ping failed\n");
    return 1;
  }
  printf("ping %d\n", ping.result);
  rpmTeardown();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "echo") == 0) {
    return runEcho();
  }
  if (argc == 3 && strcmp(argv[1], "client") == 0) {
    return runClient(static_cast<uint16_t>(atoi(argv[2])));
  }
  if (argc == 4 && strcmp(argv[1], "ping") == 0) {
    return runPing(static_cast<uint16_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])));
  }
  fprintf(stderr, "usage: rpm_peer echo | rpm_peer client NODE | rpm_peer ping NODE SECONDS\n");
  return 2;
}
