// The bus between nodes over TCP on loopback addresses 127.A.B.x (A.B from
// the test's pid, so that tests running side by side never meet). This
// process is node 0; node 1 is this program run again as a peer process
// (the bus is one per process), with its own bus directory and
// configuration, printing its log and requests on standard output. Covers
// round trips both ways with the sender's identity, order per pair,
// time-outs, the second address, a peer with another key, a node claim that
// does not fit its address, and frames altered or replayed on the wire by a
// small man-in-the-middle. Every wait is a condition wait with a deadline.
#include "syslib/rpm/rpm_tcp.h"
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_frame.h"
#include "syslib/rpm/rpm_test_util.h"
#include "syslib/seclink/seclink_test_util.h"

#include "syslib/cluster/platform_conf.h"
#include "syslib/slog/slog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPortBase = 41000;
constexpr uint16_t kPort = kPortBase + RPM_SERVER_SID;
constexpr RpmAddr kOurServer{0, RPM_SERVER_SID, RPM_MODULE_SERVER};
constexpr RpmAddr kOurClient{0, RPM_SERVER_SID, RPM_MODULE_CLIENT};
constexpr RpmAddr kPeerServer{1, RPM_SERVER_SID, RPM_MODULE_SERVER};

// Opcodes the peer treats specially.
constexpr uint64_t kOpHold = 99;      // keep the request, no reply
constexpr uint64_t kOpCallBack = 90;  // send the payload to node 0's server, reply with its answer
constexpr uint64_t kOpOrder = 91;     // payload i: "ok" when i is one more than the last, else "bad"
constexpr uint64_t kOpWho = 92;       // reply with the request's sender

// Addresses of this process (addr(group, node)): node n's first address
// .1n, second .2n; the man-in-the-middle .3n; an address where nothing
// listens .4n.
using seclinktest::addr;
using seclinktest::writeFile;

std::string randomKey() {
  std::string k(SECLINK_KEY_SIZE, '\0');
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(read(fd, k.data(), k.size()), static_cast<ssize_t>(k.size()));
  close(fd);
  return k;
}

// One node's platform configuration: its id, bus directory and key, and
// the addresses it knows (node 1's may be overridden).
std::string confText(int node, const std::string &busDir, const std::string &keyFile,
                     const std::string &node1Addrs = "") {
  std::string t = "node_id = " + std::to_string(node) + "\nbus_dir = " + busDir +
                  "\nbus_transport = tcp\nbus_port_base = " + std::to_string(kPortBase) +
                  "\nbus_key_file = " + keyFile + "\n";
  t += "node_addr_0 = " + addr(1, 0) + "," + addr(2, 0) + "\n";
  t += "node_addr_1 = " + (node1Addrs.empty() ? addr(1, 1) + "," + addr(2, 1) : node1Addrs) + "\n";
  return t;
}

// ---- log capture (this process) ---------------------------------------------
std::mutex s_logLock;
std::condition_variable s_logCv;
std::vector<std::string> s_logLines;

void captureLog(int, const char *line) {
  std::lock_guard<std::mutex> guard(s_logLock);
  s_logLines.push_back(line);
  s_logCv.notify_all();
}

size_t logCountLocked(const std::string &part) {
  size_t n = 0;
  for (const auto &l : s_logLines) {
    n += l.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

size_t logCount(const std::string &part) {
  std::lock_guard<std::mutex> guard(s_logLock);
  return logCountLocked(part);
}

// Waits until part has been logged at least n times.
bool waitLog(const std::string &part, size_t n = 1, std::chrono::milliseconds limit = 20s) {
  std::unique_lock<std::mutex> lk(s_logLock);
  return s_logCv.wait_for(lk, limit, [&] { return logCountLocked(part) >= n; });
}

// ---- one send and its completion -------------------------------------------
struct Record {
  std::mutex lock;
  std::condition_variable cv;
  int calls = 0;
  int32_t result = -1;
  RpmInfo info{};
  std::string payload;
};

void onComplete(int32_t result, void *reply, void *context) {
  auto *rec = static_cast<Record *>(context);
  std::lock_guard<std::mutex> guard(rec->lock);
  rec->result = result;
  if (reply != nullptr) {
    getRpmInfo(reply, &rec->info);
    rec->payload.assign(static_cast<char *>(reply), rec->info.length);
    freeRemoteProcessMsg(reply);
  }
  rec->calls++;
  rec->cv.notify_all();
}

bool waitDone(Record &rec, std::chrono::milliseconds limit = 20s) {
  std::unique_lock<std::mutex> lk(rec.lock);
  return rec.cv.wait_for(lk, limit, [&] { return rec.calls > 0; });
}

int sendTo(RpmAddr src, RpmAddr dst, uint64_t opcode, const std::string &payload, uint32_t timeout,
           Record *rec) {
  RpmHead h = rpmTestHead(src, dst, opcode, static_cast<uint32_t>(payload.size()), timeout);
  void *m = rpmTestMsg(payload);
  RpmCompletionPair pair{onComplete, rec};
  return sendRemoteProcessMsg(&h, m, &pair);
}

// Sends and waits: the result, and the reply's payload in *reply.
int32_t roundTrip(RpmAddr dst, uint64_t opcode, const std::string &payload, std::string *reply,
                  RpmInfo *info = nullptr, RpmAddr src = kOurClient) {
  Record rec;
  if (sendTo(src, dst, opcode, payload, 20, &rec) != 0) {
    return -1000;
  }
  if (!waitDone(rec)) {
    return -2000;
  }
  std::lock_guard<std::mutex> guard(rec.lock);
  if (reply != nullptr) {
    *reply = rec.payload;
  }
  if (info != nullptr) {
    *info = rec.info;
  }
  return rec.result;
}

void reply(void *request, const std::string &payload) {
  void *r = allocRemoteProcessMsg(static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) {
    memcpy(r, payload.data(), payload.size());
  }
  replyAsycRpmACK(request, r, static_cast<uint32_t>(payload.size()));
}

// Node 0's server: answers "here:" and the payload.
void ourServer(void *message) {
  RpmInfo info{};
  getRpmInfo(message, &info);
  reply(message, "here:" + std::string(static_cast<char *>(message), info.length));
}

// ---- the peer process ---------------------------------------------------------
std::mutex s_outLock;

void peerPrint(const std::string &line) {
  std::lock_guard<std::mutex> guard(s_outLock);
  std::string l = line + "\n";
  ssize_t w = write(STDOUT_FILENO, l.data(), l.size());
  (void)w;
}

void peerLog(int, const char *line) { peerPrint(std::string("log: ") + line); }

std::mutex s_heldLock;
std::vector<void *> s_held;
uint64_t s_nextOrder = 0;

void peerServer(void *message) {
  RpmInfo info{};
  getRpmInfo(message, &info);
  std::string payload(static_cast<char *>(message), info.length);
  peerPrint("req " + std::to_string(info.opcode) + " " + payload.substr(0, 40));
  switch (info.opcode) {
    case kOpHold: {
      std::lock_guard<std::mutex> guard(s_heldLock);
      s_held.push_back(message);
      return;
    }
    case kOpCallBack: {
      std::string back;
      int32_t r = roundTrip(kOurServer, 12, payload, &back, nullptr, kPeerServer);
      reply(message, r == 0 ? "back:" + back : "back failed " + std::to_string(r));
      return;
    }
    case kOpOrder: {
      uint64_t i = std::stoull(payload);
      bool ok = i == s_nextOrder;  // one request thread: no lock needed, but keep it simple
      s_nextOrder = i + 1;
      reply(message, ok ? "ok" : "bad " + payload);
      return;
    }
    case kOpWho: {
      char site[RPM_SITE_NAME_LEN] = {};
      getRPMSiteInfoFromRpmMsg(message, site);
      reply(message, std::to_string(info.srcNodeId) + "." + std::to_string(info.srcSid) + "." +
                         std::to_string(info.srcModuleId) + "@" + site);
      return;
    }
    default:
      reply(message, payload);
  }
}

// Runs as node 1 until standard input ends; "mark" on a line is echoed as
// a log line (everything logged before it is then on standard output).
int peerMain() {
  rpmTestSetTrustedUid(geteuid());
  slogTestSetSink(peerLog);
  if (const char *t = getenv("KEMO_RPM_TCP_PEER_THREADS")) {
    rpmTestSetRequestThreads(static_cast<uint32_t>(atoi(t)));  // 0: the usual
  }
  if (messageInit(1, RPM_SERVER_SID) != 0 || initRemoteProcessMsgClientWithQueueSize(8192) != 0 ||
      registerRPMHandleFuncByPID(RPM_MODULE_SERVER, peerServer) != 0) {
    peerPrint("failed");
    return 1;
  }
  peerPrint("ready");
  std::string in;
  char buf[256];
  for (;;) {
    ssize_t r = read(STDIN_FILENO, buf, sizeof(buf));
    if (r <= 0) {
      break;
    }
    in.append(buf, static_cast<size_t>(r));
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
      if (in.substr(0, nl) == "mark") {
        SLOG("rpm", LOG_INFO, "peer mark");
      }
      in.erase(0, nl + 1);
    }
  }
  rpmTeardown();
  std::lock_guard<std::mutex> guard(s_heldLock);
  for (void *m : s_held) {
    freeRemoteProcessMsg(m);
  }
  return 0;
}

// The peer process seen from the test: its output lines and its end.
class Peer {
 public:
  Peer(const std::string &confPath, uint32_t requestThreads) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      return;
    }
    // Everything the child needs is made before fork: bus threads run here.
    std::vector<std::string> env = {std::string(PLATFORM_CONF_ENV) + "=" + confPath, "KEMO_RPM_TCP_PEER=1",
                                    "KEMO_RPM_TCP_PEER_THREADS=" + std::to_string(requestThreads)};
    for (char **e = environ; *e != nullptr; e++) {
      if (strncmp(*e, "KEMO_", 5) != 0) {
        env.push_back(*e);
      }
    }
    std::vector<char *> envp;
    for (auto &e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      execle("/proc/self/exe", "rpm_tcp_peer", static_cast<char *>(nullptr), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    m_out = out[0];
    m_in = in[1];
  }
  ~Peer() {
    if (m_in >= 0) {
      close(m_in);  // the peer leaves the bus and ends
    }
    if (m_pid > 0) {
      int pidFd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
      pollfd p{pidFd, POLLIN, 0};
      if (pidFd < 0 || poll(&p, 1, 30000) <= 0) {
        ADD_FAILURE() << "the peer did not end";
        kill(m_pid, SIGKILL);
      }
      if (pidFd >= 0) {
        close(pidFd);
      }
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) {
      close(m_out);
    }
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // Reads output until a line contains part (true) or the limit passes.
  bool waitFor(const std::string &part, std::chrono::milliseconds limit = 30s) {
    return waitCount(part, 1, limit);
  }
  // Reads output until n lines contain part (true) or the limit passes.
  bool waitCount(const std::string &part, size_t n, std::chrono::milliseconds limit = 30s) {
    auto end = Clock::now() + limit;
    for (;;) {
      size_t seen = 0;
      for (const auto &l : m_lines) {
        seen += l.find(part) != std::string::npos ? 1 : 0;
      }
      if (seen >= n) {
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
        return false;
      }
    }
  }
  // Everything the peer logged up to now: a mark goes round, then the count.
  size_t countAfterMark(const std::string &part) {
    m_marks++;
    std::string mark = "mark\n";
    EXPECT_EQ(write(m_in, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
    size_t seen = 0;
    auto end = Clock::now() + 30s;
    while (seen < m_marks) {
      seen = 0;
      for (const auto &l : m_lines) {
        seen += l.find("peer mark") != std::string::npos ? 1 : 0;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (seen < m_marks && (left.count() <= 0 || !readSome(static_cast<int>(left.count())))) {
        ADD_FAILURE() << "the peer did not echo its mark";
        break;
      }
    }
    size_t n = 0;
    for (const auto &l : m_lines) {
      n += l.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  bool readSome(int limitMs) {
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) {
      return false;
    }
    char chunk[4096];
    ssize_t r = read(m_out, chunk, sizeof(chunk));
    if (r <= 0) {
      return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(r));
    size_t nl;
    while ((nl = m_buffer.find('\n')) != std::string::npos) {
      m_lines.push_back(m_buffer.substr(0, nl));
      m_buffer.erase(0, nl + 1);
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  std::string m_buffer;
  std::vector<std::string> m_lines;
  size_t m_marks = 0;
};

// ---- a man-in-the-middle ----------------------------------------------------------
// Listens on node 1's address group 3 and relays each connection to node 1's
// first address from node 0's first address. On the first connection only,
// it flips one byte at an offset of one direction, or repeats a span of the
// client's bytes right after it.
class Middle {
 public:
  enum class Fault { None, FlipToServer, FlipToClient, RepeatToServer };
  Middle(Fault fault, size_t offset, size_t span = 0) : m_fault(fault), m_offset(offset), m_span(span) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = sockAddr(addr(3, 1), kPort);
    if (bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(m_listen, 8) != 0) {
      ADD_FAILURE() << "middle cannot listen: " << strerror(errno);
    }
    if (pipe2(m_stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
    }
    m_thread = std::thread([this] { run(); });
  }
  ~Middle() {
    char c = 0;
    EXPECT_EQ(write(m_stop[1], &c, 1), 1);
    m_thread.join();
    close(m_listen);
    close(m_stop[0]);
    close(m_stop[1]);
  }
  Middle(const Middle &) = delete;
  Middle &operator=(const Middle &) = delete;
  bool faultDone() const { return m_done.load(); }

  static sockaddr_in sockAddr(const std::string &ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
  }

 private:
  void run() {
    bool first = true;
    for (;;) {
      pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) != 0) {
        return;
      }
      int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from = sockAddr(addr(1, 0), 0);
      sockaddr_in to = sockAddr(addr(1, 1), kPort);
      if (bind(server, reinterpret_cast<sockaddr *>(&from), sizeof(from)) != 0 ||
          connect(server, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(client);
        close(server);
        continue;
      }
      bool stop = relay(client, server, first ? m_fault : Fault::None);
      first = false;
      close(client);
      close(server);
      if (stop) {
        return;
      }
    }
  }

  // Relays until one side ends; true when the test stops the middle.
  bool relay(int client, int server, Fault fault) {
    size_t toServer = 0;
    size_t toClient = 0;
    std::string held;  // the repeated span, as it went by
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (poll(p, 3, -1) <= 0) {
        return false;
      }
      if ((p[2].revents & POLLIN) != 0) {
        return true;
      }
      for (int side = 0; side < 2; side++) {
        if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        char buf[65536];
        ssize_t r = read(p[side].fd, buf, sizeof(buf));
        if (r <= 0) {
          return false;
        }
        size_t &done = side == 0 ? toServer : toClient;
        bool flip =
            (side == 0 && fault == Fault::FlipToServer) || (side == 1 && fault == Fault::FlipToClient);
        if (flip && m_offset >= done && m_offset < done + static_cast<size_t>(r)) {
          buf[m_offset - done] ^= 0x01;
          m_done.store(true);
        }
        std::string out(buf, static_cast<size_t>(r));
        if (side == 0 && fault == Fault::RepeatToServer && held.size() < m_span) {
          for (size_t i = 0; i < out.size(); i++) {
            size_t at = done + i;
            if (at >= m_offset && at < m_offset + m_span) {
              held.push_back(out[i]);
            }
          }
          if (held.size() == m_span) {
            size_t cut = m_offset + m_span - done;  // the span ends inside this chunk
            out.insert(cut, held);
            m_done.store(true);
          }
        }
        done += static_cast<size_t>(r);
        int to = side == 0 ? server : client;
        if (write(to, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
          return false;
        }
      }
    }
  }

  Fault m_fault;
  size_t m_offset;
  size_t m_span;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  std::thread m_thread;
  std::atomic<bool> m_done{false};
};

// ---- fixture ---------------------------------------------------------------------
class TcpBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kemo-rpmtcp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char *d : {"/bus0", "/bus1"}) {
      ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    }
    key_ = randomKey();
    writeFile(dir_ + "/cluster.key", key_, 0600);
    writeFile(dir_ + "/other.key", randomKey(), 0600);
    rpmTestSetTrustedUid(geteuid());
    slogTestSetSink(captureLog);
    {
      std::lock_guard<std::mutex> guard(s_logLock);
      s_logLines.clear();
    }
  }
  void TearDown() override {
    peer_.reset();
    rpmTestSetClock(nullptr);
    rpmTeardown();
    slogTestSetSink(nullptr);
    rpmTestSetTrustedUid(0);
    platformConfTestReset();
    unsetenv(PLATFORM_CONF_ENV);
    std::string cmd = "rm -rf -- '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Joins as node 0 (with our view of node 1's addresses).
  void startUs(const std::string &node1Addrs = "") {
    writeFile(dir_ + "/node0.conf", confText(0, dir_ + "/bus0", dir_ + "/cluster.key", node1Addrs), 0600);
    setenv(PLATFORM_CONF_ENV, (dir_ + "/node0.conf").c_str(), 1);
    platformConfTestReset();
    ASSERT_EQ(messageInit(0, RPM_SERVER_SID), 0);
    ASSERT_EQ(initRemoteProcessMsgClientWithQueueSize(8192), 0);
    ASSERT_EQ(registerRPMHandleFuncByPID(RPM_MODULE_SERVER, ourServer), 0);
  }
  // Starts node 1 with the given key file and waits until it serves.
  void startPeer(const std::string &keyFile = "/cluster.key", uint32_t requestThreads = 0) {
    writeFile(dir_ + "/node1.conf", confText(1, dir_ + "/bus1", dir_ + keyFile), 0600);
    peer_ = std::make_unique<Peer>(dir_ + "/node1.conf", requestThreads);
    ASSERT_TRUE(peer_->waitFor("ready")) << "the peer did not start";
  }

  std::string dir_;
  std::string key_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(TcpBus, RoundTripsBothWaysCarryTheSendersIdentity) {
  startUs();
  startPeer();
  std::string answer;
  RpmInfo info{};
  ASSERT_EQ(roundTrip(kPeerServer, 7, "hello", &answer, &info), 0);
  EXPECT_EQ(answer, "hello");
  EXPECT_EQ(info.opcode, 7u);
  EXPECT_EQ(info.srcNodeId, 1);
  EXPECT_EQ(info.srcModuleId, RPM_MODULE_SERVER);
  ASSERT_EQ(roundTrip(kPeerServer, kOpWho, "", &answer), 0);
  EXPECT_EQ(answer, "0.2.1036@" + std::string(RPM_LOCAL_SITE));
  // Node 1 dials node 0: our listener, its handshake and our endpoint.
  ASSERT_EQ(roundTrip(kPeerServer, kOpCallBack, "x", &answer), 0);
  EXPECT_EQ(answer, "back:here:x");
  // A payload larger than the read buffer, read in place and opened there.
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = static_cast<char>((i * 7919u) >> 5);
  }
  ASSERT_EQ(roundTrip(kPeerServer, 8, big, &answer), 0);
  EXPECT_TRUE(answer == big) << "the large payload came back changed";
  // Programs of the same node still meet on Unix sockets.
  ASSERT_EQ(roundTrip(kOurServer, 9, "local", &answer), 0);
  EXPECT_EQ(answer, "here:local");
  // The nodes share no directory: node 1's endpoint is only in its own.
  struct stat st;
  EXPECT_NE(stat((dir_ + "/bus0/local%20stie%20QX-2.1.2.1035").c_str(), &st), 0);
  EXPECT_EQ(stat((dir_ + "/bus1/local%20stie%20QX-2.1.2.1035").c_str(), &st), 0);
}

TEST_F(TcpBus, RequestsOfOnePairArriveInOrder) {
  startUs();
  startPeer("/cluster.key", 1);  // one request thread: handlers run in arrival order
  constexpr int kCount = 2000;
  std::vector<std::unique_ptr<Record>> recs;
  for (int i = 0; i < kCount; i++) {
    recs.push_back(std::make_unique<Record>());
    ASSERT_EQ(sendTo(kOurClient, kPeerServer, kOpOrder, std::to_string(i), 60, recs.back().get()), 0);
  }
  int bad = 0;
  for (int i = 0; i < kCount; i++) {
    ASSERT_TRUE(waitDone(*recs[i], 60s)) << i;
    std::lock_guard<std::mutex> guard(recs[i]->lock);
    ASSERT_EQ(recs[i]->result, 0) << i;
    bad += recs[i]->payload == "ok" ? 0 : 1;
  }
  EXPECT_EQ(bad, 0);
}

std::atomic<uint64_t> s_clockMs{0};
uint64_t testClock() { return s_clockMs.load(); }

TEST_F(TcpBus, UnansweredRequestTimesOutOnce) {
  startUs();
  startPeer();
  s_clockMs.store(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()));
  rpmTestSetClock(testClock);
  Record rec;
  ASSERT_EQ(sendTo(kOurClient, kPeerServer, kOpHold, "wait", 5, &rec), 0);
  ASSERT_TRUE(peer_->waitFor("req 99 wait"));  // it crossed, and is held
  s_clockMs.fetch_add(4000);
  rpmTestTimerSync();
  {
    std::lock_guard<std::mutex> guard(rec.lock);
    EXPECT_EQ(rec.calls, 0) << "completed before its time-out";
  }
  s_clockMs.fetch_add(1001);
  rpmTestTimerSync();
  ASSERT_TRUE(waitDone(rec));
  std::string answer;
  ASSERT_EQ(roundTrip(kPeerServer, 7, "after", &answer), 0);  // the connection still works
  rpmTestSetClock(nullptr);
  std::lock_guard<std::mutex> guard(rec.lock);
  EXPECT_EQ(rec.result, RPM_ERR_TIMEOUT);
  EXPECT_EQ(rec.calls, 1);
}

TEST_F(TcpBus, SecondAddressIsUsedWhenTheFirstFails) {
  startUs(addr(4, 1) + "," + addr(2, 1));  // nothing listens at node 1's first address
  startPeer();
  std::string answer;
  ASSERT_EQ(roundTrip(kPeerServer, 7, "second", &answer), 0);
  EXPECT_EQ(answer, "second");
  EXPECT_EQ(logCount("unreachable at " + addr(4, 1)), 1u);
  // Node 1 sees us come from our second address, which is ours too.
  ASSERT_EQ(roundTrip(kPeerServer, kOpWho, "", &answer), 0);
  EXPECT_EQ(answer.substr(0, 9), "0.2.1036@");
}

TEST_F(TcpBus, PeerWithAnotherKeyIsRefusedAndLoggedOncePerAddress) {
  startUs();
  startPeer("/other.key");
  std::string answer;
  EXPECT_EQ(roundTrip(kPeerServer, 7, "one", &answer), RPM_ERR_UNREACHABLE);
  EXPECT_EQ(roundTrip(kPeerServer, 7, "two", &answer), RPM_ERR_UNREACHABLE);
  // Both of our addresses tried twice; each refusal logged once.
  EXPECT_EQ(peer_->countAfterMark("does not prove the cluster key"), 2u);
  EXPECT_EQ(peer_->countAfterMark("req 7"), 0u);
  EXPECT_GE(logCount("unreachable"), 2u);
  // Our side too: more sends than the bus's general log limit lets through
  // still log the refusal once per address of the peer.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(roundTrip(kPeerServer, 7, "again", &answer), RPM_ERR_UNREACHABLE);
  }
  EXPECT_EQ(logCount("peer refused us"), 2u);
  EXPECT_EQ(logCount("peer refused us (not the same cluster key?) (logged once a minute)"), 2u);
}

// A raw client that speaks the handshake itself, against our listener.
class RawClient {
 public:
  RawClient(const std::string &from) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Middle::sockAddr(from, 0);
    sockaddr_in b = Middle::sockAddr(addr(1, 0), kPort);
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        connect(m_fd, reinterpret_cast<sockaddr *>(&b), sizeof(b)) != 0) {
      ADD_FAILURE() << "raw connect: " << strerror(errno);
    }
  }
  ~RawClient() { close(m_fd); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool put(const uint8_t *p, size_t n) { return write(m_fd, p, n) == static_cast<ssize_t>(n); }
  // Exactly n bytes, or false when the peer closes or 20 s pass.
  bool get(uint8_t *p, size_t n) {
    auto end = Clock::now() + 20s;
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd pf{m_fd, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) {
        return false;
      }
      ssize_t r = read(m_fd, p, n);
      if (r <= 0) {
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // True when we close the connection within 20 s.
  bool closedByPeer() {
    uint8_t b;
    return !get(&b, 1);
  }
  // Hello as node, our proof with key; the server's hello in *theirs.
  bool handshake(uint16_t node, const std::string &key, SecLinkSession *s) {
    SecLinkHello mine{node, {}};
    memset(mine.nonce, 0x5a, sizeof(mine.nonce));
    secLinkHelloEncode(mine, s->transcript);
    if (!put(s->transcript, SECLINK_HELLO_SIZE) ||
        !get(s->transcript + SECLINK_HELLO_SIZE, SECLINK_HELLO_SIZE)) {
      return false;
    }
    const auto *k = reinterpret_cast<const uint8_t *>(key.data());
    uint8_t proof[SECLINK_PROOF_SIZE];
    secLinkProof(k, true, s->transcript, proof);
    if (!put(proof, sizeof(proof)) || !get(proof, sizeof(proof))) {
      return false;
    }
    if (!secLinkProofValid(k, false, s->transcript, proof)) {
      ADD_FAILURE() << "the bus's proof does not check";
      return false;
    }
    secLinkSessionKeys(k, true, s);
    return true;
  }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

TEST_F(TcpBus, ANodeIsRefusedUnlessItsAddressAndKeyFit) {
  startUs();
  {  // Node 1's address, claiming node 3: refused before any answer.
    RawClient raw(addr(1, 1));
    SecLinkHello h{3, {}};
    uint8_t b[SECLINK_HELLO_SIZE];
    secLinkHelloEncode(h, b);
    ASSERT_TRUE(raw.put(b, sizeof(b)));
    EXPECT_TRUE(raw.closedByPeer());
    EXPECT_TRUE(waitLog("(claims node 3) refused: the node it claims"));
  }
  {  // The right claim with another key: refused after its proof.
    RawClient raw(addr(1, 1));
    SecLinkSession s;
    EXPECT_FALSE(raw.handshake(1, randomKey(), &s));
    EXPECT_TRUE(waitLog("does not prove the cluster key"));
  }
  {  // Proven as node 1, a frame that speaks for node 2 ends the connection.
    RawClient raw(addr(2, 1));
    SecLinkSession s;
    ASSERT_TRUE(raw.handshake(1, key_, &s));
    RpmFrameHead h{};
    h.kind = RPM_KIND_REQUEST;
    h.opcode = 7;
    h.corrId = 1;
    h.timeout = 5;
    h.src = RpmAddr{2, RPM_SERVER_SID, RPM_MODULE_SERVER};
    h.dst = kOurServer;
    h.flags = RPM_FLAG_ORDINARY;
    h.srcPid = static_cast<uint32_t>(getpid());
    strcpy(h.srcSite, RPM_LOCAL_SITE);
    strcpy(h.dstSite, RPM_LOCAL_SITE);
    uint8_t head[RPM_FRAME_HEAD_SIZE];
    rpmFrameEncode(&h, head);
    uint8_t wire[RPM_TCP_HEAD_WIRE_SIZE + SECLINK_TAG_SIZE];
    secLinkSeal(&s, head, sizeof(head), wire, wire + RPM_FRAME_HEAD_SIZE);
    secLinkSeal(&s, nullptr, 0, nullptr, wire + RPM_TCP_HEAD_WIRE_SIZE);
    ASSERT_TRUE(raw.put(wire, sizeof(wire)));
    EXPECT_TRUE(raw.closedByPeer());
    EXPECT_TRUE(waitLog("sender is not the node that connected"));
  }
  {  // Nothing said at all: closed after the handshake's time.
    RawClient raw(addr(1, 1));
    EXPECT_TRUE(raw.closedByPeer());
    EXPECT_TRUE(waitLog("no handshake within"));
  }
}

// A listener at node 1's first address that answers the handshake itself:
// as node `node`, with a proof made from another key.
void fakeNode1(int listenFd, uint16_t node) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  uint8_t hello[SECLINK_HELLO_SIZE];
  uint8_t proof[SECLINK_PROOF_SIZE];
  if (read(fd, hello, sizeof(hello)) == static_cast<ssize_t>(sizeof(hello))) {
    SecLinkHello mine{node, {}};
    memset(mine.nonce, 0x33, sizeof(mine.nonce));
    secLinkHelloEncode(mine, hello);
    if (write(fd, hello, sizeof(hello)) == static_cast<ssize_t>(sizeof(hello)) &&
        read(fd, proof, sizeof(proof)) == static_cast<ssize_t>(sizeof(proof))) {
      memset(proof, 0x44, sizeof(proof));
      ssize_t w = write(fd, proof, sizeof(proof));
      (void)w;
    }
  }
  uint8_t b;
  ssize_t r = read(fd, &b, 1);  // until the bus closes
  (void)r;
  close(fd);
}

TEST_F(TcpBus, AnAnswerThatDoesNotProveTheKeyOrTheNodeIsRefused) {
  struct Case {
    uint16_t answersAs;
    const char *ourLine;
  } cases[] = {
      {1, "peer does not prove the cluster key"},
      {2, "another node answers at that address"},
  };
  startUs(addr(3, 1) + "," + addr(4, 1));  // no second address: only the fake answers
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ourLine);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = Middle::sockAddr(addr(3, 1), kPort);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0) << strerror(errno);
    ASSERT_EQ(listen(l, 4), 0);
    std::thread fake(fakeNode1, l, c.answersAs);
    std::string answer;
    EXPECT_EQ(roundTrip(kPeerServer, 7, "secret", &answer), RPM_ERR_UNREACHABLE);
    fake.join();
    close(l);
    EXPECT_TRUE(waitLog(c.ourLine));
  }
}

// Stream offsets: the client's hello and proof, then the first frame
// (sealed head, sealed payload, tag); the server's hello and proof, then
// the reply.
constexpr size_t kClientHandshake = SECLINK_HELLO_SIZE + SECLINK_PROOF_SIZE;
constexpr size_t kServerHandshake = SECLINK_HELLO_SIZE + SECLINK_PROOF_SIZE;

TEST_F(TcpBus, AlteredOrRepeatedFramesAreDroppedAndTheConnectionClosed) {
  struct Case {
    const char *what;
    Middle::Fault fault;
    size_t offset;
    size_t span;
    const char *peerLine;  // what node 1 logs ("" when we drop)
    bool handled;          // node 1 ran the request once
  } cases[] = {
      {"head to node 1", Middle::Fault::FlipToServer, kClientHandshake + 40, 0, "head fails authentication",
       false},
      {"payload to node 1", Middle::Fault::FlipToServer, kClientHandshake + RPM_TCP_HEAD_WIRE_SIZE + 2, 0,
       "payload fails authentication", false},
      {"tag to node 1", Middle::Fault::FlipToServer, kClientHandshake + RPM_TCP_HEAD_WIRE_SIZE + 5 + 3, 0,
       "payload fails authentication", false},
      {"reply to us", Middle::Fault::FlipToClient, kServerHandshake + 10, 0, "", true},
      {"frame replayed to node 1", Middle::Fault::RepeatToServer, kClientHandshake,
       RPM_TCP_HEAD_WIRE_SIZE + 5 + SECLINK_TAG_SIZE, "head fails authentication", true},
  };
  startUs(addr(3, 1) + "," + addr(2, 1));  // node 1's first address is the middle
  startPeer();
  size_t handledBefore = 0;
  uint16_t module = 2000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Middle middle(c.fault, c.offset, c.span);
    // Each send from a new source: a new connection, through this middle.
    RpmAddr first{0, RPM_SERVER_SID, module++};
    RpmAddr second{0, RPM_SERVER_SID, module++};
    std::string answer;
    int32_t r = roundTrip(kPeerServer, 7, "hello", &answer, nullptr, first);
    EXPECT_TRUE(middle.faultDone());
    if (c.fault == Middle::Fault::RepeatToServer) {
      // The first copy was run; its reply may or may not leave before the
      // second copy ends the connection.
      EXPECT_TRUE(r == 0 || r == RPM_ERR_PEER_GONE) << r;
    } else {
      EXPECT_EQ(r, RPM_ERR_PEER_GONE);
    }
    if (c.peerLine[0] != '\0') {
      EXPECT_GE(peer_->countAfterMark(c.peerLine), 1u);
    } else {
      EXPECT_TRUE(waitLog("fails authentication"));
    }
    // The next connection through the middle is not touched: all is well again.
    EXPECT_EQ(roundTrip(kPeerServer, 7, "again", &answer, nullptr, second), 0);
    EXPECT_EQ(answer, "again");
    // A request that was run may print after the mark goes round: wait for
    // it first, then count everything printed.
    if (c.handled) {
      EXPECT_TRUE(peer_->waitCount("req 7 hello", handledBefore + 1));
    }
    size_t handled = peer_->countAfterMark("req 7 hello");
    EXPECT_EQ(handled - handledBefore, c.handled ? 1u : 0u);
    handledBefore = handled;
  }
}

TEST_F(TcpBus, JoiningOverTcpNeedsTheKeyAndAPort) {
  struct Case {
    const char *what;
    std::string extra;  // lines replacing the key file and port base
    int result;
  } cases[] = {
      {"no key file", "", -1},
      {"key readable by others", "bus_key_file = " + dir_ + "/open.key\n", -1},
      {"no port for sid 2", "bus_key_file = " + dir_ + "/cluster.key\nbus_port_base = 65534\n", -1},
      {"the highest port", "bus_key_file = " + dir_ + "/cluster.key\nbus_port_base = 65533\n", 0},
  };
  writeFile(dir_ + "/open.key", key_, 0644);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "node_id = 0\nbus_dir = " + dir_ + "/bus0\nbus_transport = tcp\n" + c.extra;
    writeFile(dir_ + "/join.conf", text, 0600);
    setenv(PLATFORM_CONF_ENV, (dir_ + "/join.conf").c_str(), 1);
    platformConfTestReset();
    EXPECT_EQ(messageInit(0, RPM_SERVER_SID), c.result);
    rpmTeardown();
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (getenv("KEMO_RPM_TCP_PEER") != nullptr) {
    return peerMain();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
