// rpm_bench [SECONDS] [--to NODE]: round trips per second over the bus with
// 1 or 16 sender threads, one request in flight per sender. Alone it serves
// its own echo endpoint in the same process; with --to it runs as a node of
// a cluster run (its platform configuration from the launcher) and sends to
// the server endpoint of NODE, where an echo peer answers (scripts/bench-bus.sh).
// Not a test; one line per configuration. Root, or a test-hooks build.
#include "syslib/rpm/rpm.h"

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Waiter {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int32_t result = 0;
};

void echo(void *message) {
  RpmInfo info{};
  getRpmInfo(message, &info);
  void *reply = allocRemoteProcessMsg(info.length);
  if (reply != nullptr && info.length > 0) {
    memcpy(reply, message, info.length);
  }
  replyAsycRpmACK(message, reply, info.length);
}

void onReply(int32_t result, void *reply, void *context) {
  auto *w = static_cast<Waiter *>(context);
  freeRemoteProcessMsg(reply);
  std::lock_guard<std::mutex> guard(w->lock);
  w->result = result;
  w->done = true;
  w->cv.notify_one();
}

// Round trips per second with `senders` threads and `size`-byte payloads to
// the server endpoint of node `to`, sent from client endpoints of node `from`.
double run(uint16_t from, uint16_t to, int senders, uint32_t size, double seconds, uint64_t *failures) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> trips{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < senders; t++) {
    threads.emplace_back([&] {
      Waiter w;
      while (!stop.load()) {
        RpmHead h{};
        h.srcNodeId = from;
        h.srcSid = RPM_SERVER_SID;
        h.srcModuleId = RPM_MODULE_CLIENT;
        h.dstNodeId = to;
        h.dstSid = RPM_SERVER_SID;
        h.dstModuleId = RPM_MODULE_SERVER;
        h.timeout = 8;
        h.opcode = 12;
        h.length = size;
        h.flags = RPM_FLAG_ORDINARY;
        w.done = false;
        RpmCompletionPair pair{onReply, &w};
        if (sendRemoteProcessMsg(&h, allocRemoteProcessMsg(size), &pair) != 0) {
          failed.fetch_add(1);
          continue;
        }
        std::unique_lock<std::mutex> lk(w.lock);
        w.cv.wait(lk, [&] { return w.done; });
        if (w.result == 0) {
          trips.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto &t : threads) {
    t.join();
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failures = failed.load();
  return static_cast<double>(trips.load()) / elapsed;
}

// Measures every configuration and prints one line each; 1 when any
// request failed.
int measureAll(uint16_t from, uint16_t to, double seconds) {
  int rc = 0;
  for (uint32_t size : {64u, 4096u}) {
    for (int senders : {1, 16}) {
      uint64_t failures = 0;
      double rate = run(from, to, senders, size, seconds, &failures);
      printf("senders %2d  payload %5u B  %10.0f round trips/s  failures %llu\n", senders, size, rate,
             static_cast<unsigned long long>(failures));
      rc |= failures != 0;
    }
  }
  return rc;
}

int usage() {
  fprintf(stderr, "usage: rpm_bench [SECONDS] [--to NODE]\n");
  return 2;
}

// Sends to NODE's server from this node's client endpoints, over the bus of
// the node's platform configuration.
int benchToNode(uint16_t to, double seconds) {
  uint16_t self = getLocalNodeId();
  if (self == 0xFFFF || messageInit(self, RPM_SERVER_SID) != 0 ||
      initRemoteProcessMsgClientWithQueueSize(20480) != 0) {
    fprintf(stderr, "rpm_bench: cannot join the bus (see syslog)\n");
    return 1;
  }
  printf("from node %u to node %u\n", self, to);
  int rc = measureAll(self, to, seconds);
  rpmTeardown();
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 3.0;
  int to = -1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
      to = atoi(argv[++i]);
      if (to < 0 || to > 7) return usage();
    } else {
      seconds = atof(argv[i]);
      if (seconds <= 0) return usage();
    }
  }
  if (to >= 0) {
    return benchToNode(static_cast<uint16_t>(to), seconds);
  }
  char tmpl[] = "/tmp/kemo-rpm-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::string bus = dir + "/bus";
  std::string conf = dir + "/kemo_platform.conf";
  mkdir(bus.c_str(), 0700);
  FILE *f = fopen(conf.c_str(), "w");
  if (f == nullptr) {
    perror("conf");
    return 1;
  }
  fprintf(f, "node_id = 0\nbus_dir = %s\n", bus.c_str());
  fclose(f);
  setenv(PLATFORM_CONF_ENV, conf.c_str(), 1);
#ifdef KEMO_TEST_HOOKS
  rpmTestSetTrustedUid(geteuid());
#endif
  if (messageInit(0, RPM_SERVER_SID) != 0 || initRemoteProcessMsgClientWithQueueSize(20480) != 0 ||
      registerRPMHandleFuncByPID(RPM_MODULE_SERVER, echo) != 0) {
    fprintf(stderr, "rpm_bench: cannot join the bus (see syslog)\n");
    return 1;
  }
  int rc = measureAll(0, 0, seconds);
  rpmTeardown();
  unlink(conf.c_str());
  rmdir(bus.c_str());
  rmdir(dir.c_str());
  return rc;
}
