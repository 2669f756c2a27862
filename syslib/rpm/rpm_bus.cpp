// The bus: its state record, joining and leaving, endpoints, sends and
// replies, and the request and completion pools. Threads: the caller's, one
// I/O (rpm_conn.cpp), one timer (rpm_pending.cpp), 8 request and 4 completion
// threads. Locks, never nested, all in the Bus record (README.md says what
// each guards).
#include "syslib/rpm/rpm_bus_state.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace rpmbus {

namespace {

constexpr uint32_t kCompletionThreads = 4;
// Inclusive upper bound: a queue size from 1 to 1048576 is accepted.
constexpr uint32_t kMaxQueueSize = 1u << 20;

}  // namespace

// The function-local static is initialised once even when several threads make the first call
// together.
Bus &bus() {
  static Bus &b = *new Bus;  // never destroyed (see Bus)
  return b;
}

// Fixed-window limiter. With 13 calls in one window, the first ten return true, the last three
// return false and are counted; the first call of the next window returns true with *suppressed
// set to 3. On false, *suppressed is left untouched.
bool rateAllow(LogSite site, uint32_t *suppressed) {
  RateLimit &rl = bus().rateLimits[site];
  std::lock_guard<std::mutex> guard(rl.lock);
  uint64_t now = nowMs();
  // A window starts with the first call at least 10000 ms after the previous start, not at fixed
  // multiples. The suppressed count is kept here because the line about to be allowed has to
  // report it.
  if (now - rl.windowStart >= 10000) {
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
static bool gateEnter() {
  // Count first, then look at running. Teardown clears running and then waits for the count to
  // reach zero, so either this caller sees the cleared flag or teardown sees this caller. In the
  // other order a send could pass the check and still be missed by the wait.
  bus().inFlight.fetch_add(1);
  if (!bus().running.load()) {
    // Teardown may have seen this short-lived count and gone to sleep on it, so a refused caller
    // that was the last one must wake it too.
    if (bus().inFlight.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> guard(bus().gateLock);
      bus().gateCv.notify_all();
    }
    return false;
  }
  return true;
}

static void gateLeave() {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last call in
  // progress. While the bus runs nobody waits on gateCv, and the lock is skipped.
  if (bus().inFlight.fetch_sub(1) == 1 && !bus().running.load()) {
    // Taking gateLock before notifying closes the gap between the waiter's test of the count and
    // its going to sleep, in which the wake-up would be lost.
    std::lock_guard<std::mutex> guard(bus().gateLock);
    bus().gateCv.notify_all();
  }
}

namespace {

// Holds the gate for one send or reply. When ok is false gateEnter has already undone its count,
// so the destructor must not subtract again or the unsigned counter would wrap.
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

}  // namespace

// ---- names -----------------------------------------------------------------
// "<site>.<node>.<sid>.<module>" in the bus directory; characters of the site
// other than letters, digits, '-' and '_' are written as %XX.
int endpointPath(const char *site, const RpmAddr &a, char *out, size_t size) {
  // Escaping the site keeps the separating dots and the path unambiguous: site "a.b" with node 3,
  // sid 10, module 7 gives "a%2Eb.3.10.7", and a '/' becomes "%2F".
  std::string name;
  for (const char *p = site; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      name += hex;
    }
  }
  int n = snprintf_s(out, size, size - 1, "%s/%s.%u.%u.%u", bus().busDir.c_str(), name.c_str(), a.nodeId,
                     a.sid, a.moduleId);
  return n < 0 ? -1 : 0;
}

// Unlike endpointPath, the site is written unescaped and a text too long for out is cut short
// without an error, so the result suits log lines and not paths.
void addrText(const char *site, const RpmAddr &a, char *out, size_t size) {
  snprintf(out, size, "%s/%u.%u.%u", site, a.nodeId, a.sid, a.moduleId);
}

// The site frames from src carry: the site of our endpoint with that
// address (the local site first), else the local site.
static void sourceSite(const RpmAddr &src, char *site) {
  const char *found = nullptr;
  std::lock_guard<std::mutex> guard(bus().epLock);
  for (Endpoint *ep : bus().endpoints) {
    if (rpmAddrEqual(ep->addr, src)) {
      // A match at the local site ends the search; a match at another site is only remembered,
      // since a local one may still follow in the list.
      if (strcmp(ep->site, RPM_LOCAL_SITE) == 0) {
        found = ep->site;
        break;
      }
      if (found == nullptr) {
        found = ep->site;
      }
    }
  }
  // found points into an Endpoint, which teardown deletes under epLock, so the name must be copied
  // before the guard is released.
  strncpy_s(site, RPM_SITE_NAME_LEN, found != nullptr ? found : RPM_LOCAL_SITE, RPM_SITE_NAME_LEN - 1);
}

// Asks the kernel who is at the other end of the Unix socket and compares that uid with
// trustedUid. Both outputs are set even when the query fails, to 0 and UINT32_MAX.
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
  return cred.uid == bus().trustedUid.load();
}

static void requestLoop() {
  for (;;) {
    RequestItem item;
    {
      std::unique_lock<std::mutex> lk(bus().reqLock);
      bus().reqCv.wait(lk, [] { return bus().reqStop || !bus().reqQueue.empty(); });
      // Stop wins over queued work: requests still in the queue are not handled, and
      // stopEverything takes them out and frees them.
      if (bus().reqStop) {
        return;
      }
      item = bus().reqQueue.front();
      bus().reqQueue.pop_front();
    }
    // Runs without reqLock, so handlers run in parallel on the pool's threads. The loop does not
    // free the message afterwards; it now belongs to the handler, which gives it up for instance
    // by passing it to replyAsycRpmACK.
    item.handler(rpmMsgPayload(item.msg));
  }
}

static void completionLoop() {
  for (;;) {
    Completion done;
    {
      std::unique_lock<std::mutex> lk(bus().cplLock);
      bus().cplCv.wait(lk, [] { return bus().cplStop || !bus().cplQueue.empty(); });
      // Unlike requestLoop, this tests the queue and not the stop flag, so completions posted
      // before the stop still run and their senders learn the outcome.
      if (bus().cplQueue.empty()) {
        return;  // stopping, and nothing left to complete
      }
      done = bus().cplQueue.front();
      bus().cplQueue.pop_front();
    }
    // Called without cplLock, so a slow callback holds up one completion thread and not those that
    // post results.
    done.func(done.result, done.reply, done.context);
  }
}

// ---- lifecycle helpers -----------------------------------------------------
static bool busDirTrusted(const char *dir) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the directory fails the next test
  // even if it points at a good one.
  if (lstat(dir, &st) != 0) {
    SLOG("rpm", LOG_ERR, "rpm: bus directory %s: %s", dir, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SLOG("rpm", LOG_ERR, "rpm: bus directory %s is not a directory", dir);
    return false;
  }
  // The mode must match exactly. The mask 07777 takes in the setuid, setgid and sticky bits, so
  // 01700 is refused as well as 0750.
  if (st.st_uid != bus().trustedUid.load() || (st.st_mode & 07777) != 0700) {
    SLOG("rpm", LOG_ERR, "rpm: bus directory %s refused: owner %u mode %04o, must be %u and 0700", dir,
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
         bus().trustedUid.load());
    return false;
  }
  return true;
}

// Joins every thread that runs and closes every descriptor; the caller holds
// stateLock and has cleared running.
static void stopEverything() {
  for (RateLimit &rl : bus().rateLimits) {
    std::lock_guard<std::mutex> guard(rl.lock);
    rl.windowStart = 0;
    rl.lines = 0;
    rl.suppressed = 0;
  }
  {
    // From here on no send or reply is using a connection, an endpoint or the pending table. With
    // running cleared the count can rise only for the moment a refused caller needs to leave
    // again.
    std::unique_lock<std::mutex> lk(bus().gateLock);
    bus().gateCv.wait(lk, [] { return bus().inFlight.load() == 0; });
  }
  // After a failed init some threads may never have started; joinable() lets this function clean
  // up a bus that is only partly built.
  if (bus().ioThread.joinable()) {
    bus().ioStop.store(true);
    // An eventfd takes writes of eight bytes. ioStop is set first, so the I/O thread finds it set
    // when the write wakes it.
    uint64_t one = 1;
    ssize_t w = write(bus().wakeFd, &one, sizeof(one));
    (void)w;
    bus().ioThread.join();
  }
#ifdef KEMO_TEST_HOOKS
  cutsStop();
#endif
  tcpStop();
  {
    // The table is closed before it is swept, so that no send can be added behind the sweep and
    // wait for an answer that nobody will deliver.
    std::lock_guard<std::mutex> guard(bus().pendLock);
    bus().pendClosed = true;
  }
  // Done while the completion threads still run, since they have to deliver these results.
  failPendingOf(nullptr, RPM_ERR_SHUTDOWN);
  {
    std::lock_guard<std::mutex> guard(bus().pendLock);
    bus().timerStop = true;
    bus().timerKick.kick();
  }
  if (bus().timerThread.joinable()) {
    bus().timerThread.join();
  }
#ifdef KEMO_TEST_HOOKS
  faultDropDelayedReplies();
#endif
  {
    std::lock_guard<std::mutex> guard(bus().epLock);
    // The I/O thread has ended, so no epoll event can still lead to an Endpoint being deleted
    // here. Removing the socket file spares the next registration the probe for a leftover.
    for (Endpoint *ep : bus().endpoints) {
      epoll_ctl(bus().epollFd, EPOLL_CTL_DEL, ep->fd, nullptr);
      close(ep->fd);
      unlink(ep->path.c_str());
      delete ep;
    }
    bus().endpoints.clear();
  }
  std::vector<RpmConn *> conns;
  {
    // connClose changes the tables and must run without connLock, so the set is copied first. The
    // extra reference keeps each record valid until its own connClose has returned.
    std::lock_guard<std::mutex> guard(bus().connLock);
    bus().connsClosed = true;
    conns.assign(bus().allConns.begin(), bus().allConns.end());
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
    // The queue is swapped out under the lock and freed after it, because freeing a request
    // message can also drop a connection reference.
    std::lock_guard<std::mutex> guard(bus().reqLock);
    bus().reqStop = true;
    dropped.swap(bus().reqQueue);
    bus().reqCv.notify_all();
  }
  for (RequestItem &item : dropped) {
    rpmMsgFreeBlock(item.msg);
  }
  // Waits for handlers that are still running. A reply they attempt now is refused at the gate,
  // and its messages are freed.
  for (std::thread &t : bus().reqThreads) {
    t.join();
  }
  bus().reqThreads.clear();
  {
    // The completion pool stops last: the steps above can still post results, and its threads
    // empty the queue before they leave.
    std::lock_guard<std::mutex> guard(bus().cplLock);
    bus().cplStop = true;
    bus().cplCv.notify_all();
  }
  for (std::thread &t : bus().cplThreads) {
    t.join();
  }
  bus().cplThreads.clear();
  // Resetting the descriptors to -1 keeps a later call from closing a number that has since been
  // reused.
  if (bus().epollFd >= 0) {
    close(bus().epollFd);
    bus().epollFd = -1;
  }
  if (bus().wakeFd >= 0) {
    close(bus().wakeFd);
    bus().wakeFd = -1;
  }
}

// Creates the endpoint's socket; the caller holds stateLock.
int registerAt(const char *site, uint16_t moduleId, RpmHandleFunc handler) {
  if (bus().state != BusState::Running) {
    SLOG("rpm", LOG_ERR, "rpm: register module %u: the bus is not initialised", moduleId);
    return -1;
  }
  if (handler == nullptr || !rpmSiteNameValid(site)) {
    SLOG("rpm", LOG_ERR, "rpm: register module %u: null handler or bad site", moduleId);
    return -1;
  }
  RpmAddr addr{bus().nodeId, bus().sid, moduleId};
  {
    // Only the pair of address and site must be unique, so one module may be registered at several
    // sites. The caller's stateLock keeps another registration from slipping in between this check
    // and the push_back below.
    std::lock_guard<std::mutex> guard(bus().epLock);
    for (Endpoint *ep : bus().endpoints) {
      if (rpmAddrEqual(ep->addr, addr) && strcmp(ep->site, site) == 0) {
        SLOG("rpm", LOG_ERR, "rpm: module %u is already registered at site %s", moduleId, site);
        return -1;
      }
    }
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so a long bus directory or a site with many escaped
  // characters can fail here.
  if (endpointPath(site, addr, sa.sun_path, sizeof(sa.sun_path)) != 0) {
    SLOG("rpm", LOG_ERR, "rpm: register module %u: socket name too long", moduleId);
    return -1;
  }
  struct stat st;
  if (lstat(sa.sun_path, &st) == 0) {
    // Left by a process that died, or in use by a live one: only a socket
    // that nobody answers may be removed.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // These starting values make a failed probe count as "in use": without a probe socket err
    // stays 0, which is not ECONNREFUSED, and the file is left alone. A live listener with a full
    // backlog gives another error and is also kept.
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
      SLOG("rpm", LOG_ERR, "rpm: endpoint %s is in use or not a socket", sa.sun_path);
      return -1;
    }
    unlink(sa.sun_path);
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    SLOG("rpm", LOG_ERR, "rpm: endpoint %s: %s", sa.sun_path, strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  // The mode is narrowed before listen: until then connection attempts are refused, so nobody can
  // get in under the wider mode that bind may have left.
  if (chmod(sa.sun_path, 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    SLOG("rpm", LOG_ERR, "rpm: endpoint %s: %s", sa.sun_path, strerror(errno));
    close(fd);
    unlink(sa.sun_path);
    return -1;
  }
  auto *ep = new Endpoint;
  // epoll hands back only a pointer to the Watch, and owner leads from it to the endpoint. The
  // endpoint is on the heap, so that pointer stays good when the vector grows.
  ep->watch.owner = ep;
  strncpy_s(ep->site, sizeof(ep->site), site, RPM_SITE_NAME_LEN - 1);
  ep->addr = addr;
  ep->handler = handler;
  ep->fd = fd;
  ep->path = sa.sun_path;
  {
    std::lock_guard<std::mutex> guard(bus().epLock);
    bus().endpoints.push_back(ep);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &ep->watch;
  epoll_ctl(bus().epollFd, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

// Sends a request (or, without pair, a report).
static int sendCommon(const char *caller, const char *site, RpmHead *head, void *message,
                      const RpmCompletionPair *pair, bool report) {
  // Once the message is recognised it is consumed on every path. For a request, -1 means refused
  // and no completion will run, while 0 means the outcome comes through the completion: an
  // unreachable peer gives 0 and then RPM_ERR_UNREACHABLE. A report has no completion, so its
  // connection failures return -1.
  RpmMsgBlock *b = rpmMsgBlockOf(message, caller);
  if (b == nullptr) {
    return -1;
  }
  // Held until return, so teardown cannot close the connection in the middle of the write.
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
    // A length shorter than the message is allowed; only head->length bytes are sent.
    why = "length beyond the message";
  } else if (!report && head->timeout == 0) {
    why = "zero time-out";
  } else if (head->srcNodeId != bus().nodeId) {
    why = "source node is not this node";
  } else if (head->dstNodeId > RPM_MAX_NODE_ID) {
    why = "destination node out of range";
  } else if ((head->flags & ~RPM_FLAGS_KNOWN) != 0) {
    why = "unknown flags";
  }
#ifdef KEMO_TEST_HOOKS
  else if (faultFailNextSend()) {
    why = "failed by the test seam";
  }
#endif
  if (why != nullptr) {
    SLOG("rpm", LOG_WARNING, "rpm: %s refused: %s", caller, why);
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
  fh.srcPid = bus().pid;
  sourceSite(fh.src, fh.srcSite);
  strncpy_s(fh.dstSite, sizeof(fh.dstSite), site, RPM_SITE_NAME_LEN - 1);
  if (!report) {
    // Numbering starts at 1; a report keeps correlation id 0.
    fh.corrId = bus().nextCorr.fetch_add(1);
    // The time-out is in seconds and is widened before the multiplication: 5000000 s is 5000000000
    // ms, which does not fit 32 bits.
    Pending p{pair->func, pair->context, nowMs() + static_cast<uint64_t>(head->timeout) * 1000u,
              nullptr,    head->opcode,  fh.dst};
    // Entered before anything is written, because the reply can reach the I/O thread before
    // connWrite returns here.
    if (!pendingAdd(fh.corrId, p)) {
      SLOG("rpm", LOG_WARNING, "rpm: %s refused: the bus is stopping", caller);
      rpmMsgFreeBlock(b);
      return -1;
    }
  }
#ifdef KEMO_TEST_HOOKS
  // The send is already pending at this point, so a swallowed request ends by its time-out and a
  // swallowed report looks sent.
  if (faultBlackHoled(fh.dst) || cutFrom(fh.dst.nodeId)) {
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
    // Attached before the write, so that if the connection breaks, failing the sends of that
    // connection finds this one.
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
    // Closing the broken connection fails its pending sends too. The entry can be taken from the
    // table only once, so the completion still runs a single time.
    failPending(fh.corrId, RPM_ERR_PEER_GONE);
  }
  return 0;
}

static int replyCommon(const char *caller, const char *site, void *request, void *reply, uint32_t length) {
  RpmMsgBlock *rb = rpmMsgBlockOf(request, caller);
  RpmMsgBlock *pb = rpmMsgBlockOf(reply, caller);
  // One block in both roles would be freed twice by freeBoth, so it is refused and freed here.
  if (rb != nullptr && rb == pb) {
    SLOG("rpm", LOG_WARNING, "rpm: %s refused: request and reply are one message", caller);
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
  // One pointer was not a valid message; the other one is still consumed.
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
    SLOG("rpm", LOG_WARNING, "rpm: %s refused: %s", caller, why);
    freeBoth();
    return -1;
  }
  // The head is built from the request and not from the caller's arguments, with the two ends
  // swapped: a request from 1.10.5 to 2.10.7 is answered from 2.10.7 to 1.10.5. The copied
  // correlation id lets the requester find its pending send.
  RpmFrameHead fh{};
  fh.kind = RPM_KIND_REPLY;
  fh.opcode = rb->opcode;
  fh.corrId = rb->corrId;
  fh.length = length;
  fh.src = rb->dst;
  fh.dst = rb->src;
  fh.flags = RPM_FLAG_ORDINARY;
  fh.srcPid = bus().pid;
  memcpy(fh.srcSite, rb->dstSite, RPM_SITE_NAME_LEN);
  memcpy(fh.dstSite, rb->srcSite, RPM_SITE_NAME_LEN);
  uint8_t bytes[RPM_FRAME_HEAD_SIZE];
  rpmFrameEncode(&fh, bytes);
#ifdef KEMO_TEST_HOOKS
  rpmTestMsgReport(RpmTestMsgEvent::REPLIED, rb);
  if (cutFrom(fh.dst.nodeId)) {
    freeBoth();
    return 0;  // lost on the cut, as on a broken link
  }
  if (faultTakeReply(fh.opcode, rb->conn, bytes, rpmMsgPayload(pb), length)) {
    freeBoth();
    return 0;
  }
#endif
  // Goes back on the connection the request came in on, without a lookup. The request block holds
  // the reference to it, so both messages are freed only after the write.
  int w = connWrite(rb->conn, bytes, rpmMsgPayload(pb), length);
  if (w != 0) {
    char where[80];
    addrText(fh.dstSite, fh.dst, where, sizeof(where));
    SLOG("rpm", LOG_WARNING, "rpm: reply of opcode %llu to %s lost: connection gone",
         static_cast<unsigned long long>(fh.opcode), where);
  }
  freeBoth();
  // On -1 the messages are gone all the same, so the caller cannot try the reply again.
  return w == 0 ? 0 : -1;
}

}  // namespace rpmbus

// ---- library calls ---------------------------------------------------------
using namespace rpmbus;

int messageInit(uint16_t nodeId, uint16_t sid) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  if (bus().state != BusState::Off) {
    // Joining again with the same ids succeeds and changes nothing, also when the bus already
    // runs; other ids are refused until rpmTeardown.
    if (nodeId == bus().nodeId && sid == bus().sid) {
      return 0;
    }
    SLOG("rpm", LOG_ERR, "rpm: messageInit(%u, %u): already joined as %u.%u", nodeId, sid, bus().nodeId,
         bus().sid);
    return -1;
  }
  PlatformConf conf;
  if (platformConfGet(&conf) != 0) {
    SLOG("rpm", LOG_ERR, "rpm: messageInit: no platform configuration");
    return -1;
  }
  if (!conf.hasNodeId || conf.nodeId != nodeId) {
    SLOG("rpm", LOG_ERR, "rpm: messageInit: node %u is not this node", nodeId);
    return -1;
  }
  if (conf.busDir[0] == '\0' || sid == CLUSTER_INVALID_ID) {
    SLOG("rpm", LOG_ERR, "rpm: messageInit: no bus_dir in the platform configuration, or bad sid");
    return -1;
  }
  if (!busDirTrusted(conf.busDir)) {
    return -1;
  }
  bus().nodeId = nodeId;
  bus().sid = sid;
  bus().tcp.on = conf.busTransport == PlatformBusTransport::Tcp;
  // The state is still Off when this fails, so tcpLeave undoes the TCP part and messageInit may be
  // called again.
  if (bus().tcp.on && tcpJoin(conf.busKeyFile, conf.hasBusPortBase, conf.busPortBase) != 0) {
    tcpLeave();
    return -1;
  }
  bus().pid = static_cast<uint32_t>(getpid());
  bus().busDir = conf.busDir;
  clusterSetLocalSid(sid);
  // Set last, as the queue-size init accepts only a fully joined bus.
  bus().state = BusState::Joined;
  return 0;
}

int initRemoteProcessMsgClientWithQueueSize(uint32_t queueSize) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  if (bus().state == BusState::Running) {
    return 0;
  }
  if (bus().state != BusState::Joined || queueSize == 0 || queueSize > kMaxQueueSize) {
    SLOG("rpm", LOG_ERR, "rpm: init with queue size %u refused (messageInit first; 1-%u)", queueSize,
         kMaxQueueSize);
    return -1;
  }
  bus().epollFd = epoll_create1(EPOLL_CLOEXEC);
  bus().wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bus().epollFd < 0 || bus().wakeFd < 0) {
    SLOG("rpm", LOG_ERR, "rpm: init: %s", strerror(errno));
    // The state stays Joined after this and the later failures, so init can be tried again.
    stopEverything();
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &bus().wakeWatch;
  epoll_ctl(bus().epollFd, EPOLL_CTL_ADD, bus().wakeFd, &ev);
#ifdef KEMO_TEST_HOOKS
  cutsStart();
#endif
  // An earlier teardown leaves these flags set, and a thread started before they are cleared would
  // stop at once.
  bus().ioStop.store(false);
  bus().pendClosed = false;
  bus().timerStop = false;
  bus().connsClosed = false;
  bus().reqStop = false;
  bus().cplStop = false;
  bus().reqQueueMax = queueSize;
  // Listens before the I/O thread starts, because the listener list belongs to that thread
  // afterwards.
  if (bus().tcp.on && tcpListen() != 0) {
    stopEverything();
    return -1;
  }
  // std::thread throws when the system refuses another thread; stopEverything then joins those
  // that did start.
  try {
    bus().ioThread = std::thread(ioLoop);
    bus().timerThread = std::thread(timerLoop);
    for (uint32_t i = 0; i < bus().reqThreadCount; i++) {
      bus().reqThreads.emplace_back(requestLoop);
    }
    for (uint32_t i = 0; i < kCompletionThreads; i++) {
      bus().cplThreads.emplace_back(completionLoop);
    }
  } catch (const std::system_error &e) {
    SLOG("rpm", LOG_ERR, "rpm: init: cannot start threads: %s", e.what());
    stopEverything();
    return -1;
  }
  // The gate opens last, when every pool thread exists; sends made earlier are refused.
  bus().running.store(true);
  bus().state = BusState::Running;
  return 0;
}

int registerRPMHandleFuncByPID(uint16_t moduleId, RpmHandleFunc handler) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  // Works only after init, since registerAt needs the running state and the epoll descriptor.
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
  // The null site tells replyCommon to skip the comparison with the request's site.
  return replyCommon("replyAsycRpmACK", nullptr, request, reply, length);
}

int replyAsycRpmACKWithSite(const char *site, void *request, void *reply, uint32_t length) {
  // Must be caught here, because replyCommon would take null as "do not compare". Both messages
  // are freed, as for any other refused reply.
  if (site == nullptr) {
    SLOG("rpm", LOG_WARNING, "rpm: replyAsycRpmACKWithSite: null site");
    freeRemoteProcessMsg(request);
    freeRemoteProcessMsg(reply);
    return -1;
  }
  return replyCommon("replyAsycRpmACKWithSite", site, request, reply, length);
}

void rpmTeardown(void) {
  std::lock_guard<std::mutex> guard(bus().stateLock);
  if (bus().state == BusState::Off) {
    return;
  }
  // Must come before stopEverything: with the flag still set, new sends would keep passing the
  // gate and the wait for zero might not end.
  bus().running.store(false);
  stopEverything();
  bus().busDir.clear();
  tcpLeave();
  // stateLock is held throughout, so a join, init or registration made meanwhile waits and then
  // finds the bus Off.
  bus().state = BusState::Off;
}
