// kemo-clustermon: the cluster monitor daemon of a kemo cluster and its
// control command. "daemon" runs the monitor (clustermon_daemon.cpp) until
// SIGTERM, SIGINT or SIGHUP; "ctl" sends one control request
// (daemon_control.cpp) and prints the answer. Needs root (the nodes and the
// daemon only talk to root peers).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/clustermon/clustermon_daemon.h"

namespace {

// Turns a strictly parsed command line into one library call: monDaemonRun for the daemon,
// monControlRequest for a control command. A command line that cannot be used ends with status 2,
// while a daemon run ends with 0 or 1. The state shared with the signal handler is this pointer.
// It is set before the handlers are installed and cleared before the daemon is destroyed, so a
// late signal finds null and not a freed object.
MonDaemon *s_daemon = nullptr;

void onSignal(int) {
  if (s_daemon != nullptr) {
    // This runs in signal context, so monDaemonStop must keep to async-signal-safe calls.
    monDaemonStop(s_daemon);
  }
}

void usage(FILE *out) {
  fprintf(out,
          "usage: kemo-clustermon daemon --socket PATH --nodes LIST [--hb-ms N] [--loss-ms N]\n"
          "                              [--form-ms N] [--retry-ms N] [--feature N] [--write-mode N]\n"
          "                              [--state FILE] [--log FILE] [--tcp-conf FILE]\n"
          "       kemo-clustermon ctl --socket PATH [--timeout-ms N] COMMAND [ARGS...]\n"
          "LIST: node ids 0-7 separated by commas (\"0,1,2\").\n"
          "--tcp-conf: a platform configuration with bus_transport = tcp: nodes also reach the daemon\n"
          "  at its clsmon_addr and clsmon_port, proving its bus_key_file from their node_addr_N.\n"
          "Control commands: ping, status, oplog, events, event ID [HEX] [node=N],\n"
          "  op NODE NAME [ARG], set KEY VALUE [node=N], fail NODE NAME COUNT,\n"
          "  order write-back|write-through, dirty NODE TYPE VALUE,\n"
          "  wait serving [nodes=MASK] [timeout=S].\n");
}

// Accepts text only when all of it is one number up to max. Base 0 lets the prefix choose the
// base: "0x10" is 16 and "010" is 8. *out is written on success only, so a default in the caller
// survives a failure.
bool parseNumber(const char *text, uint64_t max, uint64_t *out) {
  // strtoull would take "-1" and return it wrapped to a huge unsigned value, so a leading sign is
  // refused first.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
    return false;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like an error.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) {
    return false;
  }
  *out = v;
  return true;
}

// Builds a bit map with bit N set for node N: "0,2" gives 1 | 4 = 5. A repeated id sets the same
// bit again and does no harm.
bool parseNodes(const char *text, uint32_t *map) {
  *map = 0;
  std::string s = text;
  size_t start = 0;
  // The <= matters for a trailing comma: for "0," start becomes 2, the size of the text, and the
  // empty last part is refused instead of ignored.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint64_t id = 0;
    if (part.size() != 1 || !parseNumber(part.c_str(), 7, &id)) {
      return false;
    }
    *map |= 1u << id;
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return *map != 0;
}

int runDaemon(int argc, char **argv) {
  MonDaemonConfig cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.hbIntervalMs = 500;
  cfg.lossTimeoutMs = 3000;
  cfg.formWaitMs = 10000;
  cfg.retryMs = 1000;
  cfg.trustedUid = 0;
  cfg.logFd = STDERR_FILENO;
  const char *logPath = nullptr;
  bool haveNodes = false;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    // Every option takes a value, so an option at the end of the line fails like an unknown one.
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    bool ok = v != nullptr;
    if (a == "--socket" && ok) {
      cfg.socketPath = v;
    } else if (a == "--nodes" && ok) {
      ok = parseNodes(v, &cfg.expectedMap);
      haveNodes = ok;
    } else if (a == "--hb-ms" && ok) {
      // A heartbeat interval of 0 is refused here; the other times accept 0.
      ok = parseNumber(v, 600000, &n) && n > 0;
      cfg.hbIntervalMs = static_cast<uint32_t>(n);
    } else if (a == "--loss-ms" && ok) {
      ok = parseNumber(v, 3600000, &n);
      cfg.lossTimeoutMs = static_cast<uint32_t>(n);
    } else if (a == "--form-ms" && ok) {
      ok = parseNumber(v, 3600000, &n);
      cfg.formWaitMs = static_cast<uint32_t>(n);
    } else if (a == "--retry-ms" && ok) {
      ok = parseNumber(v, 3600000, &n);
      cfg.retryMs = static_cast<uint32_t>(n);
    } else if (a == "--write-mode" && ok) {
      ok = parseNumber(v, 2, &n);
      cfg.writeMode = static_cast<uint16_t>(n);
    } else if (a == "--feature" && ok) {
      ok = parseNumber(v, UINT64_MAX, &n);
      cfg.featureWord = n;
    } else if (a == "--state" && ok) {
      cfg.statePath = v;
    } else if (a == "--log" && ok) {
      logPath = v;
    } else if (a == "--tcp-conf" && ok) {
      cfg.tcpConfPath = v;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "kemo-clustermon: bad option %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
    i++;
  }
  if (cfg.socketPath == nullptr || !haveNodes) {
    usage(stderr);
    return 2;
  }
  if (logPath != nullptr) {
    // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link, and
    // O_APPEND keeps what earlier runs logged.
    cfg.logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (cfg.logFd < 0) {
      fprintf(stderr, "kemo-clustermon: cannot open %s: %s\n", logPath, strerror(errno));
      return 1;
    }
  }
  s_daemon = monDaemonCreate(&cfg);
  if (s_daemon == nullptr) {
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A peer that closes its connection early then causes an EPIPE error on the write instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Tell a waiting launcher that the socket listens.
  printf("ready\n");
  // Standard output is fully buffered when it is a pipe, so without the flush the launcher would
  // not see the line while the daemon runs.
  fflush(stdout);
  int r = monDaemonRun(s_daemon);
  MonDaemon *d = s_daemon;
  s_daemon = nullptr;
  monDaemonDestroy(d);
  return r == 0 ? 0 : 1;
}

int runControl(int argc, char **argv) {
  const char *socket = nullptr;
  uint64_t timeoutMs = 10000;
  int i = 0;
  // Options come first: the loop stops at the first word it does not take as an option, and from
  // there on the words go to the daemon unchanged.
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      if (!parseNumber(argv[++i], 7200000, &timeoutMs)) {
        usage(stderr);
        return 2;
      }
    } else {
      break;
    }
  }
  if (socket == nullptr || i >= argc) {
    usage(stderr);
    return 2;
  }
  // A wait is answered when its condition holds or its own time-out ends.
  for (int k = i; k < argc; k++) {
    uint64_t waitSec = 0;
    // The client must outlast the daemon's wait, so it allows 5 s more: "timeout=30" raises 10000
    // ms to 35000. A longer --timeout-ms stays as it is. The largest result, 3605000, fits the
    // 32-bit argument below.
    if (strncmp(argv[k], "timeout=", 8) == 0 && parseNumber(argv[k] + 8, 3600, &waitSec) &&
        waitSec * 1000 + 5000 > timeoutMs) {
      timeoutMs = waitSec * 1000 + 5000;
    }
  }
  if (strcmp(argv[i], "wait") == 0 && timeoutMs < 65000) {
    timeoutMs = 65000;  // the daemon's default wait is 60 s
  }
  return monControlRequest(socket, 0, argc - i, argv + i, static_cast<uint32_t>(timeoutMs), STDOUT_FILENO);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string command = argv[1];
  if (command == "daemon") {
    return runDaemon(argc - 2, argv + 2);
  }
  if (command == "ctl") {
    return runControl(argc - 2, argv + 2);
  }
  if (command == "-h" || command == "--help") {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  return 2;
}
