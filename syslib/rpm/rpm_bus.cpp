// The bus: endpoints, connections, sends, replies, time-outs, thread pools.
// Threads: one I/O (epoll), one timer, request and completion pools. Locks,
// never nested: s_stateLock, s_epLock, s_connLock, s_pendLock, s_reqLock,
// s_cplLock, each connection's wlock, s_hookLock (README.md says what each
// guards).
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_internal.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint32_t kRequestThreads = 8;
constexpr uint32_t kCompletionThreads = 4;
constexpr uint32_t kMaxQueueSize = 1u << 20;
constexpr size_t kInBufSize = 16 * 1024;  // per connection; larger payloads are read in place
// Output a peer has not read yet; beyond this the peer counts as gone.
constexpr size_t kMaxOutBuffered = 2 * static_cast<size_t>(RPM_MAX_PAYLOAD);
constexpr uint64_t kNsPerSec = 1000000000ull;

enum class WatchType { Wake, Listener, Conn };

// What an epoll event points at.
struct Watch {
  WatchType type;
  void *owner;
};

struct Endpoint {
  Watch watch{WatchType::Listener, nullptr};
  char site[RPM_SITE_NAME_LEN] = {};
  RpmAddr addr{};
  RpmHandleFunc handler = nullptr;
  int fd = -1;
  std::string path;
};

}  // namespace

// One stream connection. Outbound connections carry our requests and their
// replies; accepted ones carry requests to one of our endpoints and our
// replies. References: the connection registry (until closed), each received
// request message, each pending send, each caller between lookup and write.
struct RpmConn {
  Watch watch{WatchType::Conn, nullptr};
  std::atomic<int> refs{1};
  bool outbound = false;
  std::string key;  // outbound: key in s_outConns
  RpmAddr local{};  // outbound: our source; accepted: the listening endpoint
  RpmAddr peer{};   // outbound: destination; accepted: the sender, fixed by its first frame
  char localSite[RPM_SITE_NAME_LEN] = {};
  char peerSite[RPM_SITE_NAME_LEN] = {};
  RpmHandleFunc handler = nullptr;  // accepted: the endpoint's handler
  bool peerBound = false;
  pid_t peerPid = 0;
  // Read state: I/O thread only.
  std::vector<uint8_t> in;
  size_t inStart = 0;
  size_t inEnd = 0;
  bool haveHead = false;
  RpmFrameHead cur{};
  RpmMsgBlock *curMsg = nullptr;
  uint32_t curHave = 0;
  // Write state: under wlock.
  std::mutex wlock;
  int fd = -1;
  std::vector<uint8_t> out;
  size_t outOff = 0;
  bool outArmed = false;
  std::atomic<bool> broken{false};
};

namespace {

struct Pending {
  RpmCompletionFunc func;
  void *context;
  uint64_t deadlineNs;
  RpmConn *conn;  // one reference once the frame is on its way
  uint64_t opcode;
  RpmAddr dst;
};

struct Completion {
  RpmCompletionFunc func;
  void *context;
  int32_t result;
  void *reply;
};

struct RequestItem {
  RpmHandleFunc handler;
  RpmMsgBlock *msg;
};

enum class BusState { Off, Joined, Running };

// ---- process state ---------------------------------------------------------
// The bus state lives until the process ends and is never destroyed: the
// server leaves the bus only by exiting, and exit() must not run destructors
// of threads and queues that the library's own threads are still using.
std::mutex &s_stateLock = *new std::mutex;
BusState s_state = BusState::Off;
uint16_t s_nodeId = 0;
uint16_t s_sid = 0;
uint32_t s_pid = 0;
std::string &s_busDir = *new std::string;
std::atomic<uint32_t> s_trustedUid{0};

// Sends and replies in progress; teardown waits for them after clearing
// s_running.
std::atomic<bool> s_running{false};
std::atomic<uint32_t> s_inFlight{0};
std::mutex &s_gateLock = *new std::mutex;
std::condition_variable &s_gateCv = *new std::condition_variable;

std::mutex &s_epLock = *new std::mutex;
std::vector<Endpoint *> &s_endpoints = *new std::vector<Endpoint *>;

std::mutex &s_connLock = *new std::mutex;
std::unordered_map<std::string, RpmConn *> &s_outConns = *new std::unordered_map<std::string, RpmConn *>;
std::unordered_set<RpmConn *> s_allConns;
bool s_connsClosed = false;

int s_epollFd = -1;
int s_wakeFd = -1;
Watch s_wakeWatch{WatchType::Wake, nullptr};
std::thread &s_ioThread = *new std::thread;
std::atomic<bool> s_ioStop{false};

std::mutex &s_pendLock = *new std::mutex;
std::condition_variable &s_timerCv = *new std::condition_variable;
std::unordered_map<uint64_t, Pending> &s_pending = *new std::unordered_map<uint64_t, Pending>;
std::set<std::pair<uint64_t, uint64_t>> &s_deadlines = *new std::set<std::pair<uint64_t, uint64_t>>;  // (deadline, correlation id)
bool s_pendClosed = false;
bool s_timerStop = false;
std::thread &s_timerThread = *new std::thread;
std::atomic<uint64_t> s_nextCorr{1};

std::mutex &s_reqLock = *new std::mutex;
std::condition_variable &s_reqCv = *new std::condition_variable;
std::deque<RequestItem> &s_reqQueue = *new std::deque<RequestItem>;
uint32_t s_reqQueueMax = 0;
bool s_reqStop = false;
std::vector<std::thread> &s_reqThreads = *new std::vector<std::thread>;

std::mutex &s_cplLock = *new std::mutex;
std::condition_variable &s_cplCv = *new std::condition_variable;
std::deque<Completion> &s_cplQueue = *new std::deque<Completion>;
bool s_cplStop = false;
std::vector<std::thread> &s_cplThreads = *new std::vector<std::thread>;

#ifdef KEMO_TEST_HOOKS
struct Delayed {
  RpmConn *conn;
  std::vector<uint8_t> bytes;
};
std::atomic<void (*)(int, const char *)> s_logSink{nullptr};
std::atomic<bool> s_failNextSend{false};
std::atomic<bool> s_hooksActive{false};
std::mutex &s_hookLock = *new std::mutex;
std::set<uint64_t> &s_dropOpcodes = *new std::set<uint64_t>;
std::map<uint64_t, uint32_t> &s_delayOpcodes = *new std::map<uint64_t, uint32_t>;
std::vector<RpmAddr> &s_blackHoles = *new std::vector<RpmAddr>;
std::multimap<uint64_t, Delayed> s_delayed;  // under s_pendLock: due time -> frame
#endif

// A few lines per ten seconds per call site; the rest are counted. A new
// bus (after teardown) starts with fresh limits.
struct RateLimit {
  std::mutex lock;
  uint64_t windowStart = 0;
  uint32_t lines = 0;
  uint32_t suppressed = 0;
};

enum LogSite { LOG_SITE_WRITE, LOG_SITE_CONNECT, LOG_SITE_BAD_FRAME, LOG_SITE_QUEUE_FULL,
               LOG_SITE_ACCEPT, LOG_SITE_COUNT };
RateLimit s_rateLimits[LOG_SITE_COUNT];

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

// True when the line may be written; *suppressed gets the lines dropped since
// the last one written.
bool rateAllow(RateLimit &rl, uint32_t *suppressed) {
  std::lock_guard<std::mutex> guard(rl.lock);
  uint64_t now = nowNs();
  if (now - rl.windowStart >= 10 * kNsPerSec) {
    rl.windowStart = now;
    rl.lines = 0;
  }
  if (rl.lines >= 10) {
    rl.suppressed++;
    return false;
  }
  rl.lines++;
  *suppressed = rl.suppressed;
  rl.suppressed = 0;
  return true;
}

// ---- gate ------------------------------------------------------------------
bool gateEnter() {
  s_inFlight.fetch_add(1);
  if (!s_running.load()) {
    if (s_inFlight.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> guard(s_gateLock);
      s_gateCv.notify_all();
    }
    return false;
  }
  return true;
}

void gateLeave() {
  if (s_inFlight.fetch_sub(1) == 1 && !s_running.load()) {
    std::lock_guard<std::mutex> guard(s_gateLock);
    s_gateCv.notify_all();
  }
}

struct GateGuard {
  bool ok;
  GateGuard() : ok(gateEnter()) {}
  ~GateGuard() {
    if (ok) {
      gateLeave();
    }
  }
  GateGuard(const GateGuard &) = delete;
  GateGuard &operator=(const GateGuard &) = delete;
};

// ---- names -----------------------------------------------------------------
// "<site>.<node>.<sid>.<module>" in the bus directory; characters of the site
// other than letters, digits, '-' and '_' are written as %XX.
int endpointPath(const char *site, const RpmAddr &a, char *out, size_t size) {
  std::string name;
  for (const char *p = site; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      name.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      name += hex;
    }
  }
  int n = snprintf_s(out, size, size - 1, "%s/%s.%u.%u.%u", s_busDir.c_str(), name.c_str(),
                     a.nodeId, a.sid, a.moduleId);
  return n < 0 ? -1 : 0;
}

void addrText(const char *site, const RpmAddr &a, char *out, size_t size) {
  snprintf(out, size, "%s/%u.%u.%u", site, a.nodeId, a.sid, a.moduleId);
}

// The site frames from src carry: the site of our endpoint with that
// address (the local site first), else the local site.
void sourceSite(const RpmAddr &src, char *site) {
  const char *found = nullptr;
  std::lock_guard<std::mutex> guard(s_epLock);
  for (Endpoint *ep : s_endpoints) {
    if (rpmAddrEqual(ep->addr, src)) {
      if (strcmp(ep->site, RPM_LOCAL_SITE) == 0) {
        found = ep->site;
        break;
      }
      if (found == nullptr) {
        found = ep->site;
      }
    }
  }
  strncpy_s(site, RPM_SITE_NAME_LEN, found != nullptr ? found : RPM_LOCAL_SITE,
            RPM_SITE_NAME_LEN - 1);
}

bool peerUidTrusted(int fd, pid_t *pid, uint32_t *uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *pid = 0;
    *uid = UINT32_MAX;
    return false;
  }
  *pid = cred.pid;
  *uid = cred.uid;
  return cred.uid == s_trustedUid.load();
}

// ---- completions and pending sends -----------------------------------------
void postCompletion(RpmCompletionFunc func, void *context, int32_t result, void *reply) {
  std::lock_guard<std::mutex> guard(s_cplLock);
  s_cplQueue.push_back(Completion{func, context, result, reply});
  s_cplCv.notify_one();
}

bool pendingAdd(uint64_t corr, const Pending &p) {
  std::lock_guard<std::mutex> guard(s_pendLock);
  if (s_pendClosed) {
    return false;
  }
  s_pending.emplace(corr, p);
  s_deadlines.insert({p.deadlineNs, corr});
  if (s_deadlines.begin()->second == corr) {
    s_timerCv.notify_one();
  }
  return true;
}

// Removes the pending send corr (when conn is given, only if it went out on
// conn). True when the caller now owns its one completion.
bool pendingTake(uint64_t corr, const RpmConn *conn, Pending *out) {
  std::lock_guard<std::mutex> guard(s_pendLock);
  auto it = s_pending.find(corr);
  if (it == s_pending.end() || (conn != nullptr && it->second.conn != conn)) {
    return false;
  }
  *out = it->second;
  s_deadlines.erase({it->second.deadlineNs, corr});
  s_pending.erase(it);
  return true;
}

void pendingAttachConn(uint64_t corr, RpmConn *conn) {
  std::lock_guard<std::mutex> guard(s_pendLock);
  auto it = s_pending.find(corr);
  if (it != s_pending.end() && it->second.conn == nullptr) {
    rpmConnAcquire(conn);
    it->second.conn = conn;
  }
}

void finishPending(const Pending &p, int32_t result, void *reply) {
  postCompletion(p.func, p.context, result, reply);
  if (p.conn != nullptr) {
    rpmConnRelease(p.conn);
  }
}

void failPending(uint64_t corr, int32_t result) {
  Pending p;
  if (pendingTake(corr, nullptr, &p)) {
    finishPending(p, result, nullptr);
  }
}

// Fails every pending send that went out on conn (conn null: all of them).
void failPendingOf(const RpmConn *conn, int32_t result) {
  std::vector<Pending> failed;
  {
    std::lock_guard<std::mutex> guard(s_pendLock);
    for (auto it = s_pending.begin(); it != s_pending.end();) {
      if (conn == nullptr || it->second.conn == conn) {
        failed.push_back(it->second);
        s_deadlines.erase({it->second.deadlineNs, it->first});
        it = s_pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Pending &p : failed) {
    finishPending(p, result, nullptr);
  }
}

// ---- connections -----------------------------------------------------------
void connMarkBroken(RpmConn *c) {
  c->broken.store(true);
  if (c->fd >= 0) {
    shutdown(c->fd, SHUT_RDWR);  // the I/O thread sees the end and closes it
  }
}

void connArm(RpmConn *c, bool wantOut) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (wantOut ? EPOLLOUT : 0u);
  ev.data.ptr = &c->watch;
  epoll_ctl(s_epollFd, EPOLL_CTL_MOD, c->fd, &ev);
  c->outArmed = wantOut;
}

// Writes one frame, or queues what the socket does not take now. 0, or -1
// when the connection is broken (it is then shut down).
int connWrite(RpmConn *c, const uint8_t *head, const void *payload, uint32_t length) {
  RateLimit &rl = s_rateLimits[LOG_SITE_WRITE];
  std::lock_guard<std::mutex> guard(c->wlock);
  if (c->fd < 0 || c->broken.load()) {
    return -1;
  }
  const size_t total = RPM_FRAME_HEAD_SIZE + length;
  size_t done = 0;
  if (c->outOff == c->out.size()) {
    while (done < total) {
      iovec iov[2];
      int n = 0;
      if (done < RPM_FRAME_HEAD_SIZE) {
        iov[n++] = {const_cast<uint8_t *>(head) + done, RPM_FRAME_HEAD_SIZE - done};
        if (length > 0) {
          iov[n++] = {const_cast<void *>(payload), length};
        }
      } else {
        iov[n++] = {static_cast<uint8_t *>(const_cast<void *>(payload)) +
                        (done - RPM_FRAME_HEAD_SIZE),
                    total - done};
      }
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = static_cast<size_t>(n);
      ssize_t r = sendmsg(c->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        done += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        uint32_t sup = 0;
        if (rateAllow(rl, &sup)) {
          rpmLog(LOG_WARNING, "rpm: write to %s/%u.%u.%u failed: %s (%u similar suppressed)",
                 c->peerSite, c->peer.nodeId, c->peer.sid, c->peer.moduleId, strerror(errno), sup);
        }
        connMarkBroken(c);
        return -1;
      }
    }
  }
  if (done == total) {
    return 0;
  }
  if (c->out.size() - c->outOff + (total - done) > kMaxOutBuffered) {
    rpmLog(LOG_WARNING, "rpm: %s/%u.%u.%u reads nothing, %zu bytes waiting; connection dropped",
           c->peerSite, c->peer.nodeId, c->peer.sid, c->peer.moduleId, c->out.size() - c->outOff);
    connMarkBroken(c);
    return -1;
  }
  if (done < RPM_FRAME_HEAD_SIZE) {
    c->out.insert(c->out.end(), head + done, head + RPM_FRAME_HEAD_SIZE);
    done = RPM_FRAME_HEAD_SIZE;
  }
  const uint8_t *p = static_cast<const uint8_t *>(payload) + (done - RPM_FRAME_HEAD_SIZE);
  c->out.insert(c->out.end(), p, static_cast<const uint8_t *>(payload) + length);
  if (!c->outArmed) {
    connArm(c, true);
  }
  return 0;
}

// I/O thread: sends queued output.
void connFlush(RpmConn *c) {
  std::lock_guard<std::mutex> guard(c->wlock);
  if (c->fd < 0) {
    return;
  }
  while (c->outOff < c->out.size()) {
    ssize_t r = send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      c->outOff += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      connMarkBroken(c);
      return;
    }
  }
  c->out.clear();
  if (c->out.capacity() > kInBufSize) {
    c->out.shrink_to_fit();
  }
  c->outOff = 0;
  connArm(c, false);
}

// Closes a connection once: out of epoll, socket closed, tables cleared,
// its pending sends failed. I/O thread, or teardown after it ended.
void connClose(RpmConn *c) {
  {
    std::lock_guard<std::mutex> guard(c->wlock);
    if (c->fd < 0) {
      return;
    }
    epoll_ctl(s_epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    c->broken.store(true);
    c->out.clear();
    c->outOff = 0;
  }
  {
    std::lock_guard<std::mutex> guard(s_connLock);
    if (c->outbound) {
      auto it = s_outConns.find(c->key);
      if (it != s_outConns.end() && it->second == c) {
        s_outConns.erase(it);
      }
    }
    s_allConns.erase(c);
  }
  failPendingOf(c, RPM_ERR_PEER_GONE);
  if (c->curMsg != nullptr) {
    rpmMsgFreeBlock(c->curMsg);
    c->curMsg = nullptr;
  }
  rpmConnRelease(c);  // the registry's reference
}

// Registers a new connection with the registry and epoll. False when the
// bus is closing (the connection is then freed).
bool connRegisterLocked(RpmConn *c) {
  if (s_connsClosed) {
    close(c->fd);
    c->fd = -1;
    delete c;
    return false;
  }
  c->watch.owner = c;
  c->in.resize(kInBufSize);
  s_allConns.insert(c);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &c->watch;
  epoll_ctl(s_epollFd, EPOLL_CTL_ADD, c->fd, &ev);
  return true;
}

// An open outbound connection from (srcSite, src) to (dstSite, dst), with one
// reference for the caller; null when the endpoint cannot be reached (logged).
RpmConn *connGet(const char *srcSite, const RpmAddr &src, const char *dstSite,
                 const RpmAddr &dst) {
  RateLimit &rl = s_rateLimits[LOG_SITE_CONNECT];
  char key[160];
  snprintf(key, sizeof(key), "%s|%u.%u.%u|%s|%u.%u.%u", srcSite, src.nodeId, src.sid,
           src.moduleId, dstSite, dst.nodeId, dst.sid, dst.moduleId);
  std::lock_guard<std::mutex> guard(s_connLock);
  if (s_connsClosed) {
    return nullptr;
  }
  auto it = s_outConns.find(key);
  if (it != s_outConns.end() && !it->second->broken.load()) {
    rpmConnAcquire(it->second);
    return it->second;
  }
  char where[80];
  addrText(dstSite, dst, where, sizeof(where));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const char *why = nullptr;
  int err = 0;
  int fd = -1;
  pid_t pid = 0;
  uint32_t uid = 0;
  if (endpointPath(dstSite, dst, sa.sun_path, sizeof(sa.sun_path)) != 0) {
    why = "socket name too long";
  } else if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
    why = "socket";
    err = errno;
  } else if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    why = "connect";
    err = errno;
  } else if (!peerUidTrusted(fd, &pid, &uid)) {
    why = "endpoint owned by an untrusted user";
    err = EPERM;
  }
  if (why != nullptr) {
    uint32_t sup = 0;
    if (rateAllow(rl, &sup)) {
      rpmLog(LOG_WARNING, "rpm: endpoint %s unreachable: %s: %s (uid %u; %u similar suppressed)",
             where, why, err != 0 ? strerror(err) : "-", uid, sup);
    }
    if (fd >= 0) {
      close(fd);
    }
    return nullptr;
  }
  auto *c = new RpmConn;
  c->outbound = true;
  c->key = key;
  c->local = src;
  c->peer = dst;
  strncpy_s(c->localSite, sizeof(c->localSite), srcSite, RPM_SITE_NAME_LEN - 1);
  strncpy_s(c->peerSite, sizeof(c->peerSite), dstSite, RPM_SITE_NAME_LEN - 1);
  c->peerPid = pid;
  c->fd = fd;
  if (it != s_outConns.end()) {
    s_outConns.erase(it);  // the broken one stays registered until the I/O thread closes it
  }
  if (!connRegisterLocked(c)) {
    return nullptr;
  }
  s_outConns[c->key] = c;
  rpmConnAcquire(c);
  return c;
}

// ---- receiving -------------------------------------------------------------
void logBadFrame(const RpmConn *c, const char *why) {
  RateLimit &rl = s_rateLimits[LOG_SITE_BAD_FRAME];
  uint32_t sup = 0;
  if (rateAllow(rl, &sup)) {
    rpmLog(LOG_ERR, "rpm: bad frame on %s connection of %s/%u.%u.%u from pid %d: %s; "
                    "connection closed (%u similar suppressed)",
           c->outbound ? "outbound" : "inbound", c->outbound ? c->peerSite : c->localSite,
           c->outbound ? c->peer.nodeId : c->local.nodeId, c->outbound ? c->peer.sid : c->local.sid,
           c->outbound ? c->peer.moduleId : c->local.moduleId, static_cast<int>(c->peerPid), why,
           sup);
  }
}

// Checks that need the connection. nullptr when the frame belongs here.
const char *checkHeadForConn(RpmConn *c, const RpmFrameHead &h) {
  if (c->outbound) {
    if (h.kind != RPM_KIND_REPLY) {
      return "request on a reply connection";
    }
    if (!rpmAddrEqual(h.src, c->peer) || strcmp(h.srcSite, c->peerSite) != 0 ||
        !rpmAddrEqual(h.dst, c->local) || strcmp(h.dstSite, c->localSite) != 0) {
      return "reply addresses do not match the connection";
    }
    return nullptr;
  }
  if (h.kind == RPM_KIND_REPLY) {
    return "reply on a request connection";
  }
  if (!rpmAddrEqual(h.dst, c->local) || strcmp(h.dstSite, c->localSite) != 0) {
    return "addressed to another endpoint";
  }
  if (c->peerBound) {
    if (!rpmAddrEqual(h.src, c->peer) || strcmp(h.srcSite, c->peerSite) != 0) {
      return "sender changed on the connection";
    }
  } else {
    c->peer = h.src;
    memcpy(c->peerSite, h.srcSite, RPM_SITE_NAME_LEN);
    c->peerBound = true;
  }
  return nullptr;
}

void deliverRequest(RpmConn *c, RpmMsgBlock *msg) {
  RateLimit &rl = s_rateLimits[LOG_SITE_QUEUE_FULL];
  if (msg->kind == RPM_KIND_REQUEST) {
    rpmConnAcquire(c);
    msg->conn = c;
  }
  {
    std::lock_guard<std::mutex> guard(s_reqLock);
    if (!s_reqStop && s_reqQueue.size() < s_reqQueueMax) {
      s_reqQueue.push_back(RequestItem{c->handler, msg});
      s_reqCv.notify_one();
      return;
    }
  }
  uint32_t sup = 0;
  if (rateAllow(rl, &sup)) {
    rpmLog(LOG_WARNING, "rpm: request queue full (%u), opcode %llu from %s/%u.%u.%u dropped "
                        "(%u similar suppressed)",
           s_reqQueueMax, static_cast<unsigned long long>(msg->opcode), msg->srcSite,
           msg->src.nodeId, msg->src.sid, msg->src.moduleId, sup);
  }
  rpmMsgFreeBlock(msg);
}

void deliverReply(RpmConn *c, RpmMsgBlock *msg) {
  Pending p;
  if (!pendingTake(msg->corrId, c, &p)) {
    rpmLog(LOG_INFO, "rpm: reply %llu (opcode %llu) from %s/%u.%u.%u dropped: no send waits for it",
           static_cast<unsigned long long>(msg->corrId),
           static_cast<unsigned long long>(msg->opcode), msg->srcSite, msg->src.nodeId,
           msg->src.sid, msg->src.moduleId);
    rpmMsgFreeBlock(msg);
    return;
  }
  finishPending(p, 0, rpmMsgPayload(msg));
}

// Starts a frame whose head has arrived. False on a bad head (logged).
bool beginFrame(RpmConn *c, const uint8_t *bytes) {
  RpmFrameHead h;
  const char *why = rpmFrameDecode(bytes, &h);
  if (why == nullptr) {
    why = checkHeadForConn(c, h);
  }
  if (why != nullptr) {
    logBadFrame(c, why);
    return false;
  }
  RpmMsgBlock *msg = rpmMsgAllocBlock(h.length);
  if (msg == nullptr) {
    return false;
  }
  msg->opcode = h.opcode;
  msg->corrId = h.corrId;
  msg->kind = h.kind;
  msg->flags = h.flags;
  msg->src = h.src;
  msg->dst = h.dst;
  msg->timeout = h.timeout;
  msg->srcPid = h.srcPid;
  memcpy(msg->srcSite, h.srcSite, RPM_SITE_NAME_LEN);
  memcpy(msg->dstSite, h.dstSite, RPM_SITE_NAME_LEN);
  c->cur = h;
  c->curMsg = msg;
  c->curHave = 0;
  c->haveHead = true;
  return true;
}

void endFrame(RpmConn *c) {
  RpmMsgBlock *msg = c->curMsg;
  c->curMsg = nullptr;
  c->haveHead = false;
  if (c->outbound) {
    deliverReply(c, msg);
  } else {
    deliverRequest(c, msg);
  }
}

// Consumes buffered bytes. False on a bad frame.
bool parseBuffered(RpmConn *c) {
  for (;;) {
    size_t avail = c->inEnd - c->inStart;
    if (!c->haveHead) {
      if (avail < RPM_FRAME_HEAD_SIZE) {
        return true;
      }
      if (!beginFrame(c, c->in.data() + c->inStart)) {
        return false;
      }
      c->inStart += RPM_FRAME_HEAD_SIZE;
      avail -= RPM_FRAME_HEAD_SIZE;
    }
    size_t take = std::min<size_t>(avail, c->cur.length - c->curHave);
    if (take > 0) {
      memcpy(static_cast<uint8_t *>(rpmMsgPayload(c->curMsg)) + c->curHave,
             c->in.data() + c->inStart, take);
      c->inStart += take;
      c->curHave += static_cast<uint32_t>(take);
    }
    if (c->curHave < c->cur.length) {
      return true;
    }
    endFrame(c);
  }
}

// I/O thread: reads what the socket has. False when the connection ends
// (peer closed, error, bad frame).
bool connRead(RpmConn *c) {
  for (;;) {
    if (!parseBuffered(c)) {
      return false;
    }
    if (c->inStart == c->inEnd) {
      c->inStart = c->inEnd = 0;
    }
    ssize_t r;
    if (c->haveHead && c->inStart == c->inEnd && c->cur.length - c->curHave >= kInBufSize) {
      // A large payload goes straight into the message.
      r = recv(c->fd, static_cast<uint8_t *>(rpmMsgPayload(c->curMsg)) + c->curHave,
               c->cur.length - c->curHave, MSG_DONTWAIT);
      if (r > 0) {
        c->curHave += static_cast<uint32_t>(r);
        if (c->curHave == c->cur.length) {
          endFrame(c);
        }
        continue;
      }
    } else {
      if (c->inEnd == c->in.size()) {
        memmove(c->in.data(), c->in.data() + c->inStart, c->inEnd - c->inStart);
        c->inEnd -= c->inStart;
        c->inStart = 0;
      }
      r = recv(c->fd, c->in.data() + c->inEnd, c->in.size() - c->inEnd, MSG_DONTWAIT);
      if (r > 0) {
        c->inEnd += static_cast<size_t>(r);
        continue;
      }
    }
    if (r == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void acceptConns(Endpoint *ep) {
  RateLimit &rl = s_rateLimits[LOG_SITE_ACCEPT];
  for (;;) {
    int fd = accept4(ep->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        uint32_t sup = 0;
        if (rateAllow(rl, &sup)) {
          rpmLog(LOG_ERR, "rpm: accept on %s failed: %s (%u similar suppressed)", ep->path.c_str(),
                 strerror(errno), sup);
        }
      }
      return;
    }
    pid_t pid = 0;
    uint32_t uid = 0;
    if (!peerUidTrusted(fd, &pid, &uid)) {
      uint32_t sup = 0;
      if (rateAllow(rl, &sup)) {
        rpmLog(LOG_WARNING, "rpm: connection to %s/%u.%u.%u from uid %u pid %d refused "
                            "(%u similar suppressed)",
               ep->site, ep->addr.nodeId, ep->addr.sid, ep->addr.moduleId, uid,
               static_cast<int>(pid), sup);
      }
      close(fd);
      continue;
    }
    auto *c = new RpmConn;
    c->local = ep->addr;
    memcpy(c->localSite, ep->site, RPM_SITE_NAME_LEN);
    c->handler = ep->handler;
    c->peerPid = pid;
    c->fd = fd;
    std::lock_guard<std::mutex> guard(s_connLock);
    connRegisterLocked(c);
  }
}

void ioLoop() {
  epoll_event events[64];
  while (!s_ioStop.load()) {
    int n = epoll_wait(s_epollFd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      rpmLog(LOG_CRIT, "rpm: epoll_wait failed: %s; the bus stops receiving", strerror(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      auto *w = static_cast<Watch *>(events[i].data.ptr);
      if (w->type == WatchType::Wake) {
        uint64_t v;
        while (read(s_wakeFd, &v, sizeof(v)) > 0) {
        }
        continue;
      }
      if (w->type == WatchType::Listener) {
        acceptConns(static_cast<Endpoint *>(w->owner));
        continue;
      }
      auto *c = static_cast<RpmConn *>(w->owner);
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0 && !connRead(c)) {
        connClose(c);
        continue;
      }
      if ((events[i].events & EPOLLOUT) != 0) {
        connFlush(c);
      }
    }
  }
}

// ---- timer and pools -------------------------------------------------------
void timerLoop() {
  std::unique_lock<std::mutex> lk(s_pendLock);
  while (!s_timerStop) {
    uint64_t now = nowNs();
    std::vector<Pending> expired;
    while (!s_deadlines.empty() && s_deadlines.begin()->first <= now) {
      uint64_t corr = s_deadlines.begin()->second;
      s_deadlines.erase(s_deadlines.begin());
      auto it = s_pending.find(corr);
      expired.push_back(it->second);
      s_pending.erase(it);
    }
#ifdef KEMO_TEST_HOOKS
    std::vector<Delayed> due;
    while (!s_delayed.empty() && s_delayed.begin()->first <= now) {
      due.push_back(std::move(s_delayed.begin()->second));
      s_delayed.erase(s_delayed.begin());
    }
#endif
    bool worked = !expired.empty();
#ifdef KEMO_TEST_HOOKS
    worked = worked || !due.empty();
#endif
    if (worked) {
      lk.unlock();
      for (const Pending &p : expired) {
        rpmLog(LOG_INFO, "rpm: send of opcode %llu to %u.%u.%u timed out",
               static_cast<unsigned long long>(p.opcode), p.dst.nodeId, p.dst.sid, p.dst.moduleId);
        finishPending(p, RPM_ERR_TIMEOUT, nullptr);
      }
#ifdef KEMO_TEST_HOOKS
      for (Delayed &d : due) {
        connWrite(d.conn, d.bytes.data(), d.bytes.data() + RPM_FRAME_HEAD_SIZE,
                  static_cast<uint32_t>(d.bytes.size() - RPM_FRAME_HEAD_SIZE));
        rpmConnRelease(d.conn);
      }
#endif
      lk.lock();
      continue;
    }
    uint64_t next = UINT64_MAX;
    if (!s_deadlines.empty()) {
      next = s_deadlines.begin()->first;
    }
#ifdef KEMO_TEST_HOOKS
    if (!s_delayed.empty()) {
      next = std::min(next, s_delayed.begin()->first);
    }
#endif
    if (next == UINT64_MAX) {
      s_timerCv.wait(lk);
    } else {
      s_timerCv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
  }
}

void requestLoop() {
  for (;;) {
    RequestItem item;
    {
      std::unique_lock<std::mutex> lk(s_reqLock);
      s_reqCv.wait(lk, [] { return s_reqStop || !s_reqQueue.empty(); });
      if (s_reqStop) {
        return;
      }
      item = s_reqQueue.front();
      s_reqQueue.pop_front();
    }
    item.handler(rpmMsgPayload(item.msg));
  }
}

void completionLoop() {
  for (;;) {
    Completion done;
    {
      std::unique_lock<std::mutex> lk(s_cplLock);
      s_cplCv.wait(lk, [] { return s_cplStop || !s_cplQueue.empty(); });
      if (s_cplQueue.empty()) {
        return;  // stopping, and nothing left to complete
      }
      done = s_cplQueue.front();
      s_cplQueue.pop_front();
    }
    done.func(done.result, done.reply, done.context);
  }
}

// ---- lifecycle helpers -----------------------------------------------------
bool busDirTrusted(const char *dir) {
  struct stat st;
  if (lstat(dir, &st) != 0) {
    rpmLog(LOG_ERR, "rpm: bus directory %s: %s", dir, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    rpmLog(LOG_ERR, "rpm: bus directory %s is not a directory", dir);
    return false;
  }
  if (st.st_uid != s_trustedUid.load() || (st.st_mode & 07777) != 0700) {
    rpmLog(LOG_ERR, "rpm: bus directory %s refused: owner %u mode %04o, must be %u and 0700", dir,
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
           s_trustedUid.load());
    return false;
  }
  return true;
}

// Joins every thread that runs and closes every descriptor; the caller holds
// s_stateLock and has cleared s_running.
void stopEverything() {
  for (RateLimit &rl : s_rateLimits) {
    std::lock_guard<std::mutex> guard(rl.lock);
    rl.windowStart = 0;
    rl.lines = 0;
    rl.suppressed = 0;
  }
  {
    std::unique_lock<std::mutex> lk(s_gateLock);
    s_gateCv.wait(lk, [] { return s_inFlight.load() == 0; });
  }
  if (s_ioThread.joinable()) {
    s_ioStop.store(true);
    uint64_t one = 1;
    ssize_t w = write(s_wakeFd, &one, sizeof(one));
    (void)w;
    s_ioThread.join();
  }
  {
    std::lock_guard<std::mutex> guard(s_pendLock);
    s_pendClosed = true;
  }
  failPendingOf(nullptr, RPM_ERR_SHUTDOWN);
  {
    std::lock_guard<std::mutex> guard(s_pendLock);
    s_timerStop = true;
    s_timerCv.notify_all();
  }
  if (s_timerThread.joinable()) {
    s_timerThread.join();
  }
#ifdef KEMO_TEST_HOOKS
  for (auto &entry : s_delayed) {
    rpmConnRelease(entry.second.conn);
  }
  s_delayed.clear();
#endif
  {
    std::lock_guard<std::mutex> guard(s_epLock);
    for (Endpoint *ep : s_endpoints) {
      epoll_ctl(s_epollFd, EPOLL_CTL_DEL, ep->fd, nullptr);
      close(ep->fd);
      unlink(ep->path.c_str());
      delete ep;
    }
    s_endpoints.clear();
  }
  std::vector<RpmConn *> conns;
  {
    std::lock_guard<std::mutex> guard(s_connLock);
    s_connsClosed = true;
    conns.assign(s_allConns.begin(), s_allConns.end());
    for (RpmConn *c : conns) {
      rpmConnAcquire(c);
    }
  }
  for (RpmConn *c : conns) {
    connClose(c);
    rpmConnRelease(c);
  }
  std::deque<RequestItem> dropped;
  {
    std::lock_guard<std::mutex> guard(s_reqLock);
    s_reqStop = true;
    dropped.swap(s_reqQueue);
    s_reqCv.notify_all();
  }
  for (RequestItem &item : dropped) {
    rpmMsgFreeBlock(item.msg);
  }
  for (std::thread &t : s_reqThreads) {
    t.join();
  }
  s_reqThreads.clear();
  {
    std::lock_guard<std::mutex> guard(s_cplLock);
    s_cplStop = true;
    s_cplCv.notify_all();
  }
  for (std::thread &t : s_cplThreads) {
    t.join();
  }
  s_cplThreads.clear();
  if (s_epollFd >= 0) {
    close(s_epollFd);
    s_epollFd = -1;
  }
  if (s_wakeFd >= 0) {
    close(s_wakeFd);
    s_wakeFd = -1;
  }
}

// Creates the endpoint's socket; the caller holds s_stateLock.
int registerAt(const char *site, uint16_t moduleId, RpmHandleFunc handler) {
  if (s_state != BusState::Running) {
    rpmLog(LOG_ERR, "rpm: register module %u: the bus is not initialised", moduleId);
    return -1;
  }
  if (handler == nullptr || !rpmSiteNameValid(site)) {
    rpmLog(LOG_ERR, "rpm: register module %u: null handler or bad site", moduleId);
    return -1;
  }
  RpmAddr addr{s_nodeId, s_sid, moduleId};
  {
    std::lock_guard<std::mutex> guard(s_epLock);
    for (Endpoint *ep : s_endpoints) {
      if (rpmAddrEqual(ep->addr, addr) && strcmp(ep->site, site) == 0) {
        rpmLog(LOG_ERR, "rpm: module %u is already registered at site %s", moduleId, site);
        return -1;
      }
    }
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (endpointPath(site, addr, sa.sun_path, sizeof(sa.sun_path)) != 0) {
    rpmLog(LOG_ERR, "rpm: register module %u: socket name too long", moduleId);
    return -1;
  }
  struct stat st;
  if (lstat(sa.sun_path, &st) == 0) {
    // Left by a process that died, or in use by a live one: only a socket
    // that nobody answers may be removed.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = -1;
    int err = 0;
    if (S_ISSOCK(st.st_mode) && probe >= 0) {
      rc = connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
      err = errno;
    }
    if (probe >= 0) {
      close(probe);
    }
    if (!S_ISSOCK(st.st_mode) || rc == 0 || err != ECONNREFUSED) {
      rpmLog(LOG_ERR, "rpm: endpoint %s is in use or not a socket", sa.sun_path);
      return -1;
    }
    unlink(sa.sun_path);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    rpmLog(LOG_ERR, "rpm: endpoint %s: %s", sa.sun_path, strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  if (chmod(sa.sun_path, 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    rpmLog(LOG_ERR, "rpm: endpoint %s: %s", sa.sun_path, strerror(errno));
    close(fd);
    unlink(sa.sun_path);
    return -1;
  }
  auto *ep = new Endpoint;
  ep->watch.owner = ep;
  strncpy_s(ep->site, sizeof(ep->site), site, RPM_SITE_NAME_LEN - 1);
  ep->addr = addr;
  ep->handler = handler;
  ep->fd = fd;
  ep->path = sa.sun_path;
  {
    std::lock_guard<std::mutex> guard(s_epLock);
    s_endpoints.push_back(ep);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &ep->watch;
  epoll_ctl(s_epollFd, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
bool blackHoled(const RpmAddr &dst) {
  if (!s_hooksActive.load()) {
    return false;
  }
  std::lock_guard<std::mutex> guard(s_hookLock);
  for (const RpmAddr &a : s_blackHoles) {
    if (rpmAddrEqual(a, dst)) {
      return true;
    }
  }
  return false;
}

// 0 send normally, 1 drop, 2 delay by *delayMs.
int replyFault(uint64_t opcode, uint32_t *delayMs) {
  if (!s_hooksActive.load()) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(s_hookLock);
  if (s_dropOpcodes.count(opcode) != 0) {
    return 1;
  }
  auto it = s_delayOpcodes.find(opcode);
  if (it != s_delayOpcodes.end()) {
    *delayMs = it->second;
    return 2;
  }
  return 0;
}

void refreshHooksActive() {
  s_hooksActive.store(!s_dropOpcodes.empty() || !s_delayOpcodes.empty() || !s_blackHoles.empty());
}
#endif

// Sends a request (or, without pair, a report).
int sendCommon(const char *caller, const char *site, RpmHead *head, void *message,
               const RpmCompletionPair *pair, bool report) {
  RpmMsgBlock *b = rpmMsgBlockOf(message, caller);
  if (b == nullptr) {
    return -1;
  }
  GateGuard gate;
  const char *why = nullptr;
  if (!gate.ok) {
    why = "the bus is not running";
  } else if (head == nullptr) {
    why = "null head";
  } else if (!report && (pair == nullptr || pair->func == nullptr)) {
    why = "no completion function";
  } else if (!rpmSiteNameValid(site)) {
    why = "bad site name";
  } else if (head->length > b->length) {
    why = "length beyond the message";
  } else if (!report && head->timeout == 0) {
    why = "zero time-out";
  } else if (head->srcNodeId != s_nodeId) {
    why = "source node is not this node";
  } else if (head->dstNodeId > RPM_MAX_NODE_ID) {
    why = "destination node out of range";
  } else if ((head->flags & ~RPM_FLAGS_KNOWN) != 0) {
    why = "unknown flags";
  }
#ifdef KEMO_TEST_HOOKS
  else if (s_failNextSend.exchange(false)) {
    why = "failed by the test seam";
  }
#endif
  if (why != nullptr) {
    rpmLog(LOG_WARNING, "rpm: %s refused: %s", caller, why);
    rpmMsgFreeBlock(b);
    return -1;
  }
  RpmFrameHead fh{};
  fh.kind = report ? RPM_KIND_REPORT : RPM_KIND_REQUEST;
  fh.opcode = head->opcode;
  fh.length = head->length;
  fh.timeout = report ? 0 : head->timeout;
  fh.src = RpmAddr{head->srcNodeId, head->srcSid, head->srcModuleId};
  fh.dst = RpmAddr{head->dstNodeId, head->dstSid, head->dstModuleId};
  fh.flags = head->flags;
  fh.srcPid = s_pid;
  sourceSite(fh.src, fh.srcSite);
  strncpy_s(fh.dstSite, sizeof(fh.dstSite), site, RPM_SITE_NAME_LEN - 1);
  if (!report) {
    fh.corrId = s_nextCorr.fetch_add(1);
    Pending p{pair->func, pair->context, nowNs() + static_cast<uint64_t>(head->timeout) * kNsPerSec,
              nullptr, head->opcode, fh.dst};
    if (!pendingAdd(fh.corrId, p)) {
      rpmLog(LOG_WARNING, "rpm: %s refused: the bus is stopping", caller);
      rpmMsgFreeBlock(b);
      return -1;
    }
  }
#ifdef KEMO_TEST_HOOKS
  if (blackHoled(fh.dst)) {
    rpmMsgFreeBlock(b);
    return 0;
  }
#endif
  RpmConn *c = connGet(fh.srcSite, fh.src, fh.dstSite, fh.dst);
  if (c == nullptr) {
    rpmMsgFreeBlock(b);
    if (report) {
      return -1;
    }
    failPending(fh.corrId, RPM_ERR_UNREACHABLE);
    return 0;
  }
  if (!report) {
    pendingAttachConn(fh.corrId, c);
  }
  uint8_t bytes[RPM_FRAME_HEAD_SIZE];
  rpmFrameEncode(&fh, bytes);
  int w = connWrite(c, bytes, rpmMsgPayload(b), fh.length);
  rpmConnRelease(c);
  rpmMsgFreeBlock(b);
  if (w != 0) {
    if (report) {
      return -1;
    }
    failPending(fh.corrId, RPM_ERR_PEER_GONE);
  }
  return 0;
}

int replyCommon(const char *caller, const char *site, void *request, void *reply,
                uint32_t length) {
  RpmMsgBlock *rb = rpmMsgBlockOf(request, caller);
  RpmMsgBlock *pb = rpmMsgBlockOf(reply, caller);
  if (rb != nullptr && rb == pb) {
    rpmLog(LOG_WARNING, "rpm: %s refused: request and reply are one message", caller);
    rpmMsgFreeBlock(rb);
    return -1;
  }
  auto freeBoth = [&] {
    if (rb != nullptr) {
      rpmMsgFreeBlock(rb);
    }
    if (pb != nullptr) {
      rpmMsgFreeBlock(pb);
    }
  };
  if (rb == nullptr || pb == nullptr) {
    freeBoth();
    return -1;
  }
  GateGuard gate;
  const char *why = nullptr;
  if (!gate.ok) {
    why = "the bus is not running";
  } else if (rb->kind != RPM_KIND_REQUEST || rb->conn == nullptr) {
    why = "not a request from the bus";
  } else if (site != nullptr && strncmp(site, rb->srcSite, RPM_SITE_NAME_LEN) != 0) {
    why = "site is not the request's";
  } else if (length > pb->length) {
    why = "length beyond the reply message";
  }
  if (why != nullptr) {
    rpmLog(LOG_WARNING, "rpm: %s refused: %s", caller, why);
    freeBoth();
    return -1;
  }
  RpmFrameHead fh{};
  fh.kind = RPM_KIND_REPLY;
  fh.opcode = rb->opcode;
  fh.corrId = rb->corrId;
  fh.length = length;
  fh.src = rb->dst;
  fh.dst = rb->src;
  fh.flags = RPM_FLAG_ORDINARY;
  fh.srcPid = s_pid;
  memcpy(fh.srcSite, rb->dstSite, RPM_SITE_NAME_LEN);
  memcpy(fh.dstSite, rb->srcSite, RPM_SITE_NAME_LEN);
  uint8_t bytes[RPM_FRAME_HEAD_SIZE];
  rpmFrameEncode(&fh, bytes);
#ifdef KEMO_TEST_HOOKS
  uint32_t delayMs = 0;
  int fault = replyFault(fh.opcode, &delayMs);
  if (fault == 1) {
    rpmLog(LOG_INFO, "rpm: reply of opcode %llu dropped by the test seam",
           static_cast<unsigned long long>(fh.opcode));
    freeBoth();
    return 0;
  }
  if (fault == 2) {
    Delayed d{rb->conn, std::vector<uint8_t>(bytes, bytes + RPM_FRAME_HEAD_SIZE)};
    const auto *p = static_cast<const uint8_t *>(rpmMsgPayload(pb));
    d.bytes.insert(d.bytes.end(), p, p + length);
    rpmConnAcquire(rb->conn);
    {
      std::lock_guard<std::mutex> guard(s_pendLock);
      s_delayed.emplace(nowNs() + static_cast<uint64_t>(delayMs) * 1000000ull, std::move(d));
      s_timerCv.notify_one();
    }
    freeBoth();
    return 0;
  }
#endif
  int w = connWrite(rb->conn, bytes, rpmMsgPayload(pb), length);
  if (w != 0) {
    rpmLog(LOG_WARNING, "rpm: reply of opcode %llu to %s/%u.%u.%u lost: connection gone",
           static_cast<unsigned long long>(fh.opcode), fh.dstSite, fh.dst.nodeId, fh.dst.sid,
           fh.dst.moduleId);
  }
  freeBoth();
  return w == 0 ? 0 : -1;
}

}  // namespace

// ---- library calls ---------------------------------------------------------
void rpmLog(int priority, const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  syslog(priority, "%s", line);
#ifdef KEMO_TEST_HOOKS
  if (auto sink = s_logSink.load(); sink != nullptr) {
    sink(priority, line);
  }
#endif
}

void rpmConnAcquire(RpmConn *conn) { conn->refs.fetch_add(1, std::memory_order_relaxed); }

void rpmConnRelease(RpmConn *conn) {
  if (conn->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (conn->fd >= 0) {
      close(conn->fd);
    }
    if (conn->curMsg != nullptr) {
      rpmMsgFreeBlock(conn->curMsg);
    }
    delete conn;
  }
}

int messageInit(uint16_t nodeId, uint16_t sid) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  if (s_state != BusState::Off) {
    if (nodeId == s_nodeId && sid == s_sid) {
      return 0;
    }
    rpmLog(LOG_ERR, "rpm: messageInit(%u, %u): already joined as %u.%u", nodeId, sid, s_nodeId,
           s_sid);
    return -1;
  }
  PlatformConf conf;
  if (platformConfGet(&conf) != 0) {
    rpmLog(LOG_ERR, "rpm: messageInit: no platform configuration");
    return -1;
  }
  if (!conf.hasNodeId || conf.nodeId != nodeId) {
    rpmLog(LOG_ERR, "rpm: messageInit: node %u is not this node", nodeId);
    return -1;
  }
  if (conf.busDir[0] == '\0' || sid == CLUSTER_INVALID_ID) {
    rpmLog(LOG_ERR, "rpm: messageInit: no bus_dir in the platform configuration, or bad sid");
    return -1;
  }
  if (!busDirTrusted(conf.busDir)) {
    return -1;
  }
  s_nodeId = nodeId;
  s_sid = sid;
  s_pid = static_cast<uint32_t>(getpid());
  s_busDir = conf.busDir;
  clusterSetLocalSid(sid);
  s_state = BusState::Joined;
  return 0;
}

int initRemoteProcessMsgClientWithQueueSize(uint32_t queueSize) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  if (s_state == BusState::Running) {
    return 0;
  }
  if (s_state != BusState::Joined || queueSize == 0 || queueSize > kMaxQueueSize) {
    rpmLog(LOG_ERR, "rpm: init with queue size %u refused (messageInit first; 1-%u)", queueSize,
           kMaxQueueSize);
    return -1;
  }
  s_epollFd = epoll_create1(EPOLL_CLOEXEC);
  s_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_epollFd < 0 || s_wakeFd < 0) {
    rpmLog(LOG_ERR, "rpm: init: %s", strerror(errno));
    stopEverything();
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &s_wakeWatch;
  epoll_ctl(s_epollFd, EPOLL_CTL_ADD, s_wakeFd, &ev);
  s_ioStop.store(false);
  s_pendClosed = false;
  s_timerStop = false;
  s_connsClosed = false;
  s_reqStop = false;
  s_cplStop = false;
  s_reqQueueMax = queueSize;
  try {
    s_ioThread = std::thread(ioLoop);
    s_timerThread = std::thread(timerLoop);
    for (uint32_t i = 0; i < kRequestThreads; i++) {
      s_reqThreads.emplace_back(requestLoop);
    }
    for (uint32_t i = 0; i < kCompletionThreads; i++) {
      s_cplThreads.emplace_back(completionLoop);
    }
  } catch (const std::system_error &e) {
    rpmLog(LOG_ERR, "rpm: init: cannot start threads: %s", e.what());
    stopEverything();
    return -1;
  }
  s_running.store(true);
  s_state = BusState::Running;
  return 0;
}

int registerRPMHandleFuncByPID(uint16_t moduleId, RpmHandleFunc handler) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  return registerAt(RPM_LOCAL_SITE, moduleId, handler);
}

int sendRemoteProcessMsg(RpmHead *head, void *message, const RpmCompletionPair *pair) {
  return sendCommon("sendRemoteProcessMsg", RPM_LOCAL_SITE, head, message, pair, false);
}

int sendRemoteProcessMsgWithSite(const char *site, RpmHead *head, void *message,
                                 const RpmCompletionPair *pair) {
  return sendCommon("sendRemoteProcessMsgWithSite", site, head, message, pair, false);
}

int sendRemoteReportMsg(RpmHead *head, void *message) {
  return sendCommon("sendRemoteReportMsg", RPM_LOCAL_SITE, head, message, nullptr, true);
}

int replyAsycRpmACK(void *request, void *reply, uint32_t length) {
  return replyCommon("replyAsycRpmACK", nullptr, request, reply, length);
}

int replyAsycRpmACKWithSite(const char *site, void *request, void *reply, uint32_t length) {
  if (site == nullptr) {
    rpmLog(LOG_WARNING, "rpm: replyAsycRpmACKWithSite: null site");
    freeRemoteProcessMsg(request);
    freeRemoteProcessMsg(reply);
    return -1;
  }
  return replyCommon("replyAsycRpmACKWithSite", site, request, reply, length);
}

void rpmTeardown(void) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  if (s_state == BusState::Off) {
    return;
  }
  s_running.store(false);
  stopEverything();
  s_busDir.clear();
  s_state = BusState::Off;
}

#ifdef KEMO_TEST_HOOKS
void rpmTestSetTrustedUid(uint32_t uid) { s_trustedUid.store(uid); }

int rpmTestRegisterAtSite(const char *site, uint16_t moduleId, RpmHandleFunc handler) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  return registerAt(site, moduleId, handler);
}

void rpmTestFailNextSend(void) { s_failNextSend.store(true); }

void rpmTestDropReplies(uint64_t opcode, bool drop) {
  std::lock_guard<std::mutex> guard(s_hookLock);
  if (drop) {
    s_dropOpcodes.insert(opcode);
  } else {
    s_dropOpcodes.erase(opcode);
  }
  refreshHooksActive();
}

void rpmTestDelayReplies(uint64_t opcode, uint32_t delayMs) {
  std::lock_guard<std::mutex> guard(s_hookLock);
  if (delayMs > 0) {
    s_delayOpcodes[opcode] = delayMs;
  } else {
    s_delayOpcodes.erase(opcode);
  }
  refreshHooksActive();
}

void rpmTestBlackHole(uint16_t nodeId, uint16_t sid, uint16_t moduleId, bool on) {
  std::lock_guard<std::mutex> guard(s_hookLock);
  RpmAddr a{nodeId, sid, moduleId};
  for (auto it = s_blackHoles.begin(); it != s_blackHoles.end(); ++it) {
    if (rpmAddrEqual(*it, a)) {
      s_blackHoles.erase(it);
      break;
    }
  }
  if (on) {
    s_blackHoles.push_back(a);
  }
  refreshHooksActive();
}

void rpmTestSetLogSink(void (*sink)(int priority, const char *line)) { s_logSink.store(sink); }

int rpmTestEndpointPath(const char *site, uint16_t nodeId, uint16_t sid, uint16_t moduleId,
                        char *path, size_t size) {
  std::lock_guard<std::mutex> guard(s_stateLock);
  if (s_state == BusState::Off || !rpmSiteNameValid(site) || path == nullptr || size == 0) {
    return -1;
  }
  return endpointPath(site, RpmAddr{nodeId, sid, moduleId}, path, size);
}
#endif
