// A Paxos peer for the multi-process tests, run as a node through the
// launcher: one instance of cluster 1 over the bus, its log in the node's
// NVRAM directory (kept across restarts of the node). Main thread proposes and
// waits for signals; callbacks run on the instance's worker thread and print
// under s_outLock. Output lines (the test waits on them):
//   "ready PID", "started RESULT", "acked VERSION VALUE" (own proposal
//   decided), "failed VERSION RESULT", "delivered VERSION VALUE" (every
//   decided version, own ones included), "consult REASON", "max VERSION" (on
//   SIGUSR1). SIGTERM ends it.
//
// paxos_node MEMBERS MASTER COUNT PREFIX [WINDOW [SIZE]]: MEMBERS like
// "0,1,2"; the master proposes PREFIX1 .. PREFIXCOUNT once started (each
// padded with '.' to SIZE bytes when SIZE is given), at most WINDOW (16) in
// flight, and prints "done COUNT MS ms p50 US p99 US" once every one has its
// result, with the propose-to-result latencies of the decided ones
// (scripts/bench-paxos.sh reads it).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "syslib/cluster/cluster_info.h"
#include "syslib/paxos/paxos.h"
#include "syslib/paxos/paxos_bus.h"
#include "syslib/rpm/rpm.h"

namespace {

constexpr uint32_t kCluster = 1;
constexpr const char *kLogDir = "/QIR/kemo/nvram";

std::mutex s_outLock;
uint32_t s_window = 16;  // proposals in flight (the optional WINDOW argument)
std::mutex s_lock;       // s_started, s_delivered, s_inFlight
std::condition_variable s_cv;
bool s_started = false;
int32_t s_startResult = 0;
uint64_t s_delivered = 0;  // the "database" version: highest delivered this run
uint32_t s_inFlight = 0;
size_t s_valueSize = 0;  // pad values to this size (the optional SIZE argument)
std::vector<std::chrono::steady_clock::time_point> s_proposedAt;  // by proposal number
std::vector<int64_t> s_latencyUs;                                 // of the decided ones

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  std::lock_guard<std::mutex> g(s_outLock);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

// A value as the output shows it: without the padding of the SIZE argument.
std::string shown(const void *value, uint32_t length) {
  std::string text(static_cast<const char *>(value), length);
  text.erase(text.find_last_not_of('.') + 1);
  return text;
}

void noteDelivered(uint64_t version) {
  std::lock_guard<std::mutex> g(s_lock);
  if (version > s_delivered) s_delivered = version;
  s_cv.notify_all();
}

int32_t onPropose(int32_t, uint64_t version, uint32_t result, void *message, uint32_t length,
                  void *proposal) {
  auto now = std::chrono::steady_clock::now();
  std::string value = shown(message, length);
  free(message);
  if (result == 0) {
    std::lock_guard<std::mutex> g(s_lock);
    size_t n = reinterpret_cast<uintptr_t>(proposal);
    if (n < s_proposedAt.size()) {
      s_latencyUs.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(now - s_proposedAt[n]).count());
    }
  }
  if (result == 0) {
    say("delivered %llu %s\n", static_cast<unsigned long long>(version), value.c_str());
    say("acked %llu %s\n", static_cast<unsigned long long>(version), value.c_str());
    noteDelivered(version);
  } else {
    say("failed %llu %u\n", static_cast<unsigned long long>(version), result);
  }
  std::lock_guard<std::mutex> g(s_lock);
  s_inFlight--;
  s_cv.notify_all();
  return 0;
}

int32_t onResolution(int32_t, uint64_t version, uint32_t, void *value, uint32_t length, void *) {
  std::string text = shown(value, length);
  paxosFreeProposal(value);
  say("delivered %llu %s\n", static_cast<unsigned long long>(version), text.c_str());
  noteDelivered(version);
  return 0;
}

int32_t onVersion(int32_t, uint64_t *version) {
  std::lock_guard<std::mutex> g(s_lock);
  *version = s_delivered;
  return 0;
}

int32_t onConsult(int32_t, int32_t reason) {
  say("consult %d\n", reason);
  return 0;
}

int32_t onStopRetry(int32_t) {
  return 0;  // keep trying until the test ends the node
}

void onLogFault(int32_t) { say("log fault\n"); }

int32_t onStarted(int32_t, uint32_t result, void *) {
  say("started %u\n", result);
  std::lock_guard<std::mutex> g(s_lock);
  s_started = true;
  s_startResult = static_cast<int32_t>(result);
  s_cv.notify_all();
  return 0;
}

bool parseMembers(const char *text, uint8_t *mask) {
  *mask = 0;
  for (const char *p = text; *p != '\0';) {
    char *end = nullptr;
    long n = strtol(p, &end, 10);
    if (end == p || n < 0 || n >= static_cast<long>(PAXOS_MAX_NODES)) return false;
    *mask = static_cast<uint8_t>(*mask | (1u << n));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return *mask != 0;
}

int32_t openInstance(uint16_t self, uint8_t members, uint16_t master, int32_t *id) {
  if (paxosGlobalInit() != PAXOS_OK || paxosCreate(id) != PAXOS_OK) return -1;
  PaxosCallbacks cbs = {onPropose, onResolution, onVersion, onVersion, onConsult, onStopRetry, onLogFault};
  if (paxosRegisterCb(*id, cbs) != PAXOS_OK) return -1;
  PaxosPeer peers[PAXOS_MAX_NODES] = {};
  PaxosInitParam param{};
  param.clusterId = kCluster;
  for (uint16_t n = 0; n < PAXOS_MAX_NODES; n++) {
    if ((members & (1u << n)) == 0) continue;
    peers[param.memberCount] = PaxosPeer{n, PAXOS_PEER_SID, PAXOS_PEER_MODULE, 0, n};
    if (n == self) param.selfMember = &peers[param.memberCount];
    if (n == master) param.masterMember = &peers[param.memberCount];
    param.memberCount++;
  }
  param.members = peers;
  param.notMaster = self == master ? 0 : 1;
  if (paxosConf(*id, param) != PAXOS_OK) return -1;
  PaxosLogConf conf{};
  snprintf(conf.diskLogPath, sizeof(conf.diskLogPath), "%s/paxos_%u.db", kLogDir, kCluster);
  snprintf(conf.nvramLogPath, sizeof(conf.nvramLogPath), "%s/paxos_%u.db", kLogDir, kCluster);
  conf.writeCacheLog = 1;
  conf.tuning[0] = 20;        // quick resends, so a restarted peer is found soon
  conf.tuning[1] = s_window;  // proposals in flight
  conf.tuning[3] = 60000;
  return paxosInit(*id, conf) == PAXOS_OK ? 0 : -1;
}

// Proposes PREFIX1 .. PREFIXcount, waiting for a result whenever the library
// has as many in flight as it takes.
void proposeAll(int32_t id, uint32_t count, const std::string &prefix) {
  for (uint32_t i = 1; i <= count;) {
    std::string value = prefix + std::to_string(i);
    if (value.size() < s_valueSize) value.resize(s_valueSize, '.');
    void *message = malloc(value.size());
    if (message == nullptr) return;
    memcpy(message, value.data(), value.size());
    {
      std::lock_guard<std::mutex> g(s_lock);
      s_inFlight++;
      s_proposedAt[i] = std::chrono::steady_clock::now();
    }
    int32_t ret = paxosProposeValue(id, message, static_cast<uint32_t>(value.size()),
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(i)));
    if (ret == PAXOS_OK) {
      i++;
      continue;
    }
    free(message);
    std::unique_lock<std::mutex> g(s_lock);
    s_inFlight--;
    if (ret != PAXOS_ERR_BUSY) {
      g.unlock();
      say("propose error %d\n", ret);
      return;
    }
    uint32_t seen = s_inFlight;
    s_cv.wait_for(g, std::chrono::seconds(1), [&] { return s_inFlight < seen || seen == 0; });
  }
}

}  // namespace

int main(int argc, char **argv) {
  uint8_t members = 0;
  if (argc < 5 || argc > 7 || !parseMembers(argv[1], &members)) {
    fprintf(stderr, "usage: paxos_node MEMBERS MASTER COUNT PREFIX [WINDOW [SIZE]]\n");
    return 2;
  }
  if (argc >= 6) {
    s_window = static_cast<uint32_t>(strtoul(argv[5], nullptr, 10));
    if (s_window == 0) return 2;
  }
  if (argc == 7) s_valueSize = strtoul(argv[6], nullptr, 10);
  uint16_t master = static_cast<uint16_t>(atoi(argv[2]));
  uint32_t count = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
  s_proposedAt.resize(static_cast<size_t>(count) + 1);
  std::string prefix = argv[4];

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread started below inherits it

  uint16_t self = getLocalNodeId();
  mkdir("/QIR/kemo", 0700);
  mkdir(kLogDir, 0700);
  if (messageInit(self, PAXOS_PEER_SID) != 0 || initRemoteProcessMsgClientWithQueueSize(4096) != 0 ||
      paxosBusStart() != 0) {
    printf("join failed\n");
    return 1;
  }
  int32_t id = -1;
  if (openInstance(self, members, master, &id) != 0) {
    printf("open failed\n");
    return 1;
  }
  // Signals are taken by a thread of their own, so SIGTERM ends the node
  // even while the master is still proposing.
  std::thread signals([&sigs, id] {
    for (;;) {
      int sig = 0;
      sigwait(&sigs, &sig);
      if (sig == SIGTERM) _exit(0);  // the test only stops nodes it no longer reads
      uint64_t max = 0;
      paxosGetMaxVersion(id, &max);
      say("max %llu\n", static_cast<unsigned long long>(max));
    }
  });
  say("ready %d\n", static_cast<int>(getpid()));
  if (paxosStart(id, onStarted, nullptr) != PAXOS_OK) {
    say("start refused\n");
    _exit(1);
  }
  if (self == master) {
    std::unique_lock<std::mutex> g(s_lock);
    s_cv.wait(g, [] { return s_started; });
    bool ok = s_startResult == 0;
    g.unlock();
    if (ok) {
      auto begin = std::chrono::steady_clock::now();
      proposeAll(id, count, prefix);
      std::unique_lock<std::mutex> w(s_lock);
      s_cv.wait(w, [] { return s_inFlight == 0; });
      w.unlock();
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
              .count();
      std::vector<int64_t> lat;
      {
        std::lock_guard<std::mutex> l(s_lock);
        lat = s_latencyUs;
      }
      std::sort(lat.begin(), lat.end());
      auto pct = [&lat](size_t p) {
        return lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * p / 100)];
      };
      say("done %u %lld ms p50 %lld p99 %lld\n", count, static_cast<long long>(ms),
          static_cast<long long>(pct(50)), static_cast<long long>(pct(99)));
    }
  }
  signals.join();  // never returns: the signal thread ends the process
  // Leave at once: the test only stops nodes it no longer reads.
  _exit(0);
}
