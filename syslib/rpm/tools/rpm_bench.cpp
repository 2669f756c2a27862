// rpm_bench [SECONDS]: round trips per second over the bus, an echo endpoint
// and 1 or 16 sender threads in one process, one request in flight per
// sender. Not a test; one line per configuration. Root, or a test-hooks build.
#include "syslib/rpm/rpm.h"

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

// Round trips per second with `senders` threads and `size`-byte payloads.
double run(int senders, uint32_t size, double seconds, uint64_t *failures) {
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
        h.srcNodeId = 0;
        h.srcSid = RPM_SERVER_SID;
        h.srcModuleId = RPM_MODULE_CLIENT;
        h.dstNodeId = 0;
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
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failures = failed.load();
  return static_cast<double>(trips.load()) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: rpm_bench [SECONDS]\n");
    return 2;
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
  int rc = 0;
  for (uint32_t size : {64u, 4096u}) {
    for (int senders : {1, 16}) {
      uint64_t failures = 0;
      double rate = run(senders, size, seconds, &failures);
      printf("senders %2d  payload %5u B  %10.0f round trips/s  failures %llu\n", senders, size,
             rate, static_cast<unsigned long long>(failures));
      rc |= failures != 0;
    }
  }
  rpmTeardown();
  unlink(conf.c_str());
  rmdir(bus.c_str());
  rmdir(dir.c_str());
  return rc;
}
