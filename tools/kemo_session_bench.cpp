// kemo-session-bench: the round trip of session keeps as clients see them.
// CLIENTS processes (forked before any joins the bus, one client each: sids
// FIRST .. FIRST+CLIENTS-1) join a session with the master, then each keeps
// it once a second, with its epoch checked, for SECONDS seconds, timing every
// keep from its send to its answer. Run beside a node (kemo-cluster exec N --
// kemo-session-bench ...).
//
// Prints one line:
//   clients=C keeps=K failed=F p50_us=P p99_us=Q max_us=M
// and exits 0 when every client joined and every keep was answered 4.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/kemo_client.h"
#include "tools/client/requests.h"

namespace {

constexpr uint64_t kMsgSession = 66;
constexpr uint32_t kJoined = 1;
constexpr uint32_t kKept = 4;
constexpr uint32_t kFailed = UINT32_MAX;  // a keep without answer 4, in the child's record

struct BenchOptions {
  uint16_t node = 0;
  uint32_t clients = 100;
  uint32_t firstSid = 60;
  uint32_t seconds = 20;
  uint32_t timeout = KEMO_CLIENT_DEFAULT_TIMEOUT;
};

bool session(const BenchOptions &o, const ClientSessionMsg &msg, ClientSessionAck *ack) {
  KemoClientBytesReply reply{};
  if (kemoClientRequestBytes(o.node, kMsgSession, &msg, sizeof(msg), o.timeout, &reply) != 0 ||
      reply.bytes.size() != sizeof(*ack)) {
    return false;
  }
  memcpy(ack, reply.bytes.data(), sizeof(*ack));
  return true;
}

// One client: joins, keeps once a second; writes each keep's round trip in
// microseconds (kFailed for a failed one) to fd. Exit status 0, or 1 when it
// could not join.
int runClient(const BenchOptions &o, uint16_t sid, int fd) {
  if (kemoClientOpen(sid, nullptr, nullptr) != 0) return 1;
  ClientSessionAck ack{};
  if (!session(o, ClientSessionMsg{1, 0, CLIENT_SESSION_JOIN, 0}, &ack) || ack.result != kJoined) {
    kemoClientClose();
    return 1;
  }
  std::vector<uint32_t> rtt;
  auto next = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < o.seconds; i++) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);  // the keep interval a client chooses
    auto sent = std::chrono::steady_clock::now();
    ClientSessionAck kept{};
    bool ok = session(o, ClientSessionMsg{0, 1, CLIENT_SESSION_KEEP, ack.sessionEpoch}, &kept) &&
              kept.result == kKept;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
    rtt.push_back(ok ? static_cast<uint32_t>(std::min<int64_t>(us.count(), kFailed - 1)) : kFailed);
  }
  kemoClientClose();
  size_t bytes = rtt.size() * sizeof(uint32_t);
  return write(fd, rtt.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1;
}

bool number(const char *text, uint32_t min, uint32_t max, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = text != nullptr ? strtoul(text, &end, 10) : 0;
  if (text == nullptr || end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  BenchOptions o;
  for (int i = 1; i < argc; i += 2) {
    uint32_t v = 0;
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(argv[i], "--node") == 0 && number(value, 0, 7, &v)) {
      o.node = static_cast<uint16_t>(v);
    } else if (strcmp(argv[i], "--clients") == 0 && number(value, 1, 200, &v)) {
      o.clients = v;
    } else if (strcmp(argv[i], "--first-sid") == 0 && number(value, 3, 199, &v)) {
      o.firstSid = v;
    } else if (strcmp(argv[i], "--seconds") == 0 && number(value, 1, 3600, &v)) {
      o.seconds = v;
    } else if (strcmp(argv[i], "--timeout") == 0 && number(value, 1, 60, &v)) {
      o.timeout = v;
    } else {
      fprintf(stderr,
              "usage: kemo-session-bench [--node N] [--clients C] [--first-sid S] [--seconds T] [--timeout "
              "SEC]\n");
      return 2;
    }
  }
  if (o.firstSid + o.clients > 200) {
    fprintf(stderr, "kemo-session-bench: sids above 199 have no session\n");
    return 2;
  }
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (uint32_t c = 0; c < o.clients; c++) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      _exit(runClient(o, static_cast<uint16_t>(o.firstSid + c), fds[1]));
    }
    close(fds[1]);
    if (pid < 0) return 1;
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  std::vector<uint32_t> all;
  uint32_t failed = 0;
  for (int fd : pipes) {
    uint32_t value = 0;
    while (read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
      if (value == kFailed) {
        failed++;
      } else {
        all.push_back(value);
      }
    }
    close(fd);
  }
  int joinFailures = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) joinFailures++;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0u : all[static_cast<size_t>(q * (all.size() - 1))]; };
  printf("clients=%u keeps=%zu failed=%u p50_us=%u p99_us=%u max_us=%u\n", o.clients, all.size(),
         failed + static_cast<uint32_t>(joinFailures) * o.seconds, at(0.5), at(0.99),
         all.empty() ? 0u : all.back());
  return failed == 0 && joinFailures == 0 ? 0 : 1;
}
