// kemo-faults: the recording client and the checker of the fault campaign
// (scripts/faults.sh).
//
//   kemo-faults client --db DBID --id C --monitor PROGRAM [--keys K] [--timeout SEC]
//   kemo-faults check --run RUN --db NAME --nodes N --follow FILE CLIENT_LOG...
//
// `client` runs beside a node's server (kemo-cluster exec N) as client sid
// 40 + C until SIGTERM, SIGINT or SIGHUP. It writes and reads on the master of
// the moment, which it asks the cluster monitor for (PROGRAM ctl --socket
// /.kemo-bus/kemo-clustermon.sock status) after every failure. Attempt I (1,
// 2, ...) is one transaction: insert t1 row "w-C-I" (v = I) and set register
// row t3 "r-C-K" to I, K = I mod K; a fresh attempt follows any failure, never
// a resend. After each write it reads the register back. One line per event on
// standard output (flushed), the history the checker reads:
//   client C                        once the register rows are there
//   W K I ok | W K I fail WHY       a write attempt and its outcome
//   R K V | R K fail WHY            a read of register K and its value
//   end writes=N acked=A failed=F reads=R
// The register rows are made first (insert, or present already: error 5).
//
// `check` (kemo_faults_check.cpp) reads the logs, the follower's output and
// every node's database file and says what broke.
//
// Threads: the main thread and the bus library's; a signal thread sets the
// stop flag.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "syslib/archive/archive.h"
#include "syslib/cluster/cluster_info.h"
#include "tools/client/kemo_client.h"
#include "tools/client/printers.h"
#include "tools/client/requests.h"
#include "tools/kemo_faults.h"

extern char **environ;

namespace {

constexpr uint16_t kSidBase = 40;
constexpr const char *kMonitorSocket = "/.kemo-bus/kemo-clustermon.sock";

std::atomic<bool> s_stop{false};

struct ClientOptions {
  std::string db;
  uint32_t id = 0;
  uint32_t keys = 4;
  uint32_t timeout = 5;
  std::string monitor;
};

// Standard output of PROGRAM ARGS (argument vector, no shell); "" on failure.
std::string runCapture(const std::vector<std::string> &args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof(buf))) > 0 || (r < 0 && errno == EINTR)) {
      if (r > 0) text.append(buf, static_cast<size_t>(r));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(out[0]);
  return text;
}

// The master the monitor names while the cluster serves, else -1.
int askMaster(const ClientOptions &o) {
  std::string status =
      runCapture({o.monitor, "ctl", "--socket", kMonitorSocket, "--timeout-ms", "3000", "status"});
  size_t at = status.find("cluster ");
  if (at == std::string::npos) return -1;
  std::string line = status.substr(at, status.find('\n', at) - at);
  if (line.find(" serving=1") == std::string::npos) return -1;
  size_t m = line.find(" master=");
  if (m == std::string::npos) return -1;
  return atoi(line.c_str() + m + 8);
}

// Sends the request the words describe to node; "ok" when acknowledged with
// result 0 (a scan: its printed reply in *printed), else why not.
std::string request(ClientRequestKind kind, const std::vector<std::string> &words, uint16_t node,
                    uint32_t timeout, uint16_t sid, std::string *printed) {
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  ClientRequest req;
  char err[CLIENT_REQUEST_ERR_LEN];
  ArchiveObj *payload = nullptr;
  if (parseClientRequest(kind, static_cast<int>(argv.size()), argv.data(), &req, err, sizeof(err)) != 0 ||
      buildClientRequest(&req, getLocalNodeId(), sid, &payload) != 0) {
    return "build";
  }
  KemoClientReply reply{};
  int32_t status = kemoClientRequest(node, req.opcode, payload, timeout, &reply);
  freeArchiveObj(payload);
  std::string why;
  if (status != 0) {
    why = "bus" + std::to_string(status);
  } else if (reply.opcode == KEMO_CLIENT_ERROR_OPCODE) {
    why = "error" + std::to_string(reply.hasResult ? reply.result : 0);
  } else if (kind == ClientRequestKind::SCAN) {
    if (printReply(reply.opcode, reply.archive, printed) != 0) why = "badreply";
  } else if (!reply.hasResult || reply.result != 0) {
    why = "result" + std::to_string(reply.hasResult ? reply.result : -1);
  }
  kemoClientReplyFree(&reply);
  return why.empty() ? "ok" : why;
}

// The register's value from a printed one-column result set ("t3.v", the
// value, "(1 row)"); false when the reply is not that.
bool registerValue(const std::string &printed, uint64_t *value) {
  size_t first = printed.find('\n');
  if (first == std::string::npos) return false;
  unsigned long long v = 0;
  char tail[16] = "";
  if (sscanf(printed.c_str() + first + 1, "%llu\n(%15[^)])", &v, tail) != 2 || strcmp(tail, "1 row") != 0) {
    return false;
  }
  *value = v;
  return true;
}

bool parseNumber(const char *text, uint32_t max, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int runClient(int argc, char **argv) {
  ClientOptions o;
  for (int i = 0; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const char *value = argv[i + 1];
    bool ok = true;
    if (name == "--db") {
      o.db = value;
    } else if (name == "--id") {
      ok = parseNumber(value, 99, &o.id);
    } else if (name == "--keys") {
      ok = parseNumber(value, 1000, &o.keys) && o.keys > 0;
    } else if (name == "--timeout") {
      ok = parseNumber(value, 3600, &o.timeout) && o.timeout > 0;
    } else if (name == "--monitor") {
      o.monitor = value;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "kemo-faults client: bad option %s %s\n", name.c_str(), value);
      return 2;
    }
  }
  if (argc % 2 != 0 || o.db.empty() || o.monitor.empty()) {
    fprintf(stderr,
            "usage: kemo-faults client --db DBID --id C --monitor PROGRAM [--keys K] [--timeout SEC]\n");
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the bus's threads inherit it
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    s_stop.store(true);
  });
  waiter.detach();
  if (kemoClientOpen(static_cast<uint16_t>(kSidBase + o.id), nullptr, nullptr) != 0) {
    fprintf(stderr, "kemo-faults client: cannot join the bus\n");
    return 3;
  }
  const std::string c = std::to_string(o.id);
  const auto sid = static_cast<uint16_t>(kSidBase + o.id);
  int master = -1;
  auto reg = [&](uint32_t k) { return "r-" + c + "-" + std::to_string(k); };
  // Waits for a master; false when stopped meanwhile.
  auto findMaster = [&] {
    for (int tries = 0; !s_stop.load(); tries++) {
      master = askMaster(o);
      if (master >= 0) return true;
      usleep(200 * 1000);  // between asks to the monitor, while the cluster elects
    }
    return false;
  };
  for (uint32_t k = 0; k < o.keys && !s_stop.load();) {
    if (master < 0 && !findMaster()) break;
    std::string printed;
    std::string why = request(ClientRequestKind::SET, {o.db, "table=t3", "key=" + reg(k), "insert:v:i64=0"},
                              static_cast<uint16_t>(master), o.timeout, sid, &printed);
    if (why == "ok" || why == "error5") {
      k++;
    } else {
      master = -1;
    }
  }
  printf("client %u\n", o.id);
  fflush(stdout);
  uint64_t writes = 0, acked = 0, failed = 0, reads = 0;
  for (uint64_t i = 1; !s_stop.load(); i++) {
    if (master < 0 && !findMaster()) break;
    uint32_t k = static_cast<uint32_t>(i % o.keys);
    std::string printed;
    std::string is = std::to_string(i);
    std::string why = request(ClientRequestKind::SET,
                              {o.db, "table=t1", "key=w-" + c + "-" + is, "insert:v:i64=" + is, "table=t3",
                               "key=" + reg(k), "update:v:i64=" + is},
                              static_cast<uint16_t>(master), o.timeout, sid, &printed);
    writes++;
    if (why == "ok") {
      acked++;
      printf("W %u %s ok\n", k, is.c_str());
    } else {
      failed++;
      printf("W %u %s fail %s\n", k, is.c_str(), why.c_str());
      master = -1;
    }
    fflush(stdout);
    if (master < 0) continue;
    printed.clear();
    why = request(ClientRequestKind::SCAN, {o.db, "t3", "col=v", "where=k:eq:str=" + reg(k)},
                  static_cast<uint16_t>(master), o.timeout, sid, &printed);
    uint64_t value = 0;
    if (why == "ok" && registerValue(printed, &value)) {
      reads++;
      printf("R %u %llu\n", k, static_cast<unsigned long long>(value));
    } else {
      printf("R %u fail %s\n", k, why == "ok" ? "unreadable" : why.c_str());
      master = -1;
    }
    fflush(stdout);
  }
  printf("end writes=%llu acked=%llu failed=%llu reads=%llu\n", static_cast<unsigned long long>(writes),
         static_cast<unsigned long long>(acked), static_cast<unsigned long long>(failed),
         static_cast<unsigned long long>(reads));
  fflush(stdout);
  kemoClientClose();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "client") == 0) return runClient(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "check") == 0) return runFaultsCheck(argc - 2, argv + 2);
  fprintf(stderr,
          "usage: kemo-faults client --db DBID --id C --monitor PROGRAM [--keys K] [--timeout SEC]\n"
          "       kemo-faults check --run RUN --db NAME --nodes N --follow FILE CLIENT_LOG...\n");
  return 2;
}
