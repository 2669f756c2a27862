// rpm_bench [SECONDS] [--to NODE [--no-raw]]: round trips per second over the bus with
// 1 or 16 sender threads, one request in flight per sender, and the p50 and
// p99 of one round trip. With --to it also measures a raw Unix-socket echo
// between the same two nodes (the echo peer serves it) as the reference. Alone it serves
// its own echo endpoint in the same process; with --to it runs as a node of
// a cluster run (its platform configuration from the launcher) and sends to
// the server endpoint of NODE, where an echo peer answers (scripts/bench-bus.sh);
// --no-raw leaves out the raw echo (nodes over TCP share no socket directory).
// Not a test; one line per configuration. Root, or a test-hooks build.
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/tools/raw_echo.h"

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// What one configuration measured.
struct Figures {
  double rate = 0;   // round trips per second
  double p50Us = 0;  // one round trip
  double p99Us = 0;
  uint64_t failures = 0;
};

// Runs trip (one round trip: true when it succeeded) on `senders` threads
// for `seconds`; every thread keeps its own latencies.
template <typename Trip>
Figures measure(int senders, double seconds, Trip trip) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failed{0};
  std::vector<std::vector<double>> lat(static_cast<size_t>(senders));
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < senders; t++) {
    threads.emplace_back([&, t] {
      auto state = trip.begin();
      while (!stop.load()) {
        auto t0 = std::chrono::steady_clock::now();
        if (!trip.once(state)) {
          failed.fetch_add(1);
          continue;
        }
        lat[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      trip.end(state);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto &t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failed.load();
  f.rate = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    f.p50Us = all[all.size() / 2];
    f.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// One bus round trip: a request to the server endpoint of `to` from a
// client endpoint of `from`, answered by the echo.
struct BusTrip {
  uint16_t from;
  uint16_t to;
  uint32_t size;
  std::shared_ptr<Waiter> begin() const { return std::make_shared<Waiter>(); }
  void end(const std::shared_ptr<Waiter> &) const {}
  bool once(const std::shared_ptr<Waiter> &wp) const {
    Waiter &w = *wp;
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
    if (sendRemoteProcessMsg(&h, allocRemoteProcessMsg(size), &pair) != 0) return false;
    std::unique_lock<std::mutex> lk(w.lock);
    w.cv.wait(lk, [&] { return w.done; });
    return w.result == 0;
  }
};

// One raw round trip on a connection of its own to the echo at `where`.
struct RawTrip {
  std::string where;
  uint32_t size;
  struct Conn {
    int fd;
    std::vector<uint8_t> buf;
  };
  std::shared_ptr<Conn> begin() const {
    auto c = std::make_shared<Conn>();
    c->fd = raw_echo::connectTo(where);
    c->buf.assign(size, 0x5A);
    return c;
  }
  void end(const std::shared_ptr<Conn> &c) const {
    if (c->fd >= 0) close(c->fd);
  }
  bool once(const std::shared_ptr<Conn> &c) const { return c->fd >= 0 && raw_echo::roundTrip(c->fd, c->buf); }
};

void printLine(const char *what, int senders, uint32_t size, const Figures &f) {
  printf("%-4s senders %2d  payload %5u B  %10.0f round trips/s  p50 %7.1f us  p99 %7.1f us  failures %llu\n",
         what, senders, size, f.rate, f.p50Us, f.p99Us, static_cast<unsigned long long>(f.failures));
}

// With raw, the raw echo of node `to` is measured after each bus line.
int measureAll(uint16_t from, uint16_t to, double seconds, bool raw) {
  int rc = 0;
  for (uint32_t size : {64u, 4096u}) {
    for (int senders : {1, 16}) {
      Figures bus = measure(senders, seconds, BusTrip{from, to, size});
      printLine("bus", senders, size, bus);
      rc |= bus.failures != 0;
      if (raw) {
        Figures ref = measure(senders, seconds, RawTrip{raw_echo::path(to), size});
        printLine("raw", senders, size, ref);
        rc |= ref.failures != 0;
      }
    }
  }
  return rc;
}

int usage() {
  fprintf(stderr, "usage: rpm_bench [SECONDS] [--to NODE [--no-raw]]\n");
  return 2;
}

// Sends to NODE's server from this node's client endpoints, over the bus of
// the node's platform configuration.
int benchToNode(uint16_t to, double seconds, bool raw) {
  uint16_t self = getLocalNodeId();
  if (self == 0xFFFF || messageInit(self, RPM_SERVER_SID) != 0 ||
      initRemoteProcessMsgClientWithQueueSize(20480) != 0) {
    fprintf(stderr, "rpm_bench: cannot join the bus (see syslog)\n");
    return 1;
  }
  printf("from node %u to node %u\n", self, to);
  int rc = measureAll(self, to, seconds, raw);
  rpmTeardown();
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 3.0;
  int to = -1;
  bool raw = true;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--no-raw") == 0) {
      raw = false;
    } else if (strcmp(argv[i], "--to") == 0 && i + 1 < argc) {
      to = atoi(argv[++i]);
      if (to < 0 || to > 7) return usage();
    } else {
      seconds = atof(argv[i]);
      if (seconds <= 0) return usage();
    }
  }
  if (to >= 0) {
    return benchToNode(static_cast<uint16_t>(to), seconds, raw);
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
  int rc = measureAll(0, 0, seconds, false);
  rpmTeardown();
  unlink(conf.c_str());
  rmdir(bus.c_str());
  rmdir(dir.c_str());
  return rc;
}
