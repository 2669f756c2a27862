// Connection I/O of the bus: the connection registry, writes and queued
// output, connecting and accepting, reading and checking frames, and the I/O
// thread's epoll loop. Runs on the I/O thread and on every sending thread;
// Bus::connLock guards the registry, each connection's wlock its output.
#include "syslib/rpm/rpm_bus_state.h"

#include "syslib/boundstr/boundstr.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rpmbus {

namespace {

constexpr size_t kInBufSize = 16 * 1024;  // per connection; larger payloads are read in place
// Kernel send buffer of a Unix socket: room for a frame of a few hundred KiB
// (a batch of peer messages) in one write, so that it leaves at once instead
// of being copied into the connection's queue for the I/O thread. The system
// caps it (net.core.wmem_max); a smaller buffer only costs speed.
constexpr int kUnixSendBuffer = 1024 * 1024;
// Output a peer has not read yet; beyond this the peer counts as gone.
constexpr size_t kMaxOutBuffered = 2 * static_cast<size_t>(RPM_MAX_PAYLOAD);

}  // namespace

// ---- connections -----------------------------------------------------------
static void unixSendBuffer(int fd) {
  int size = kUnixSendBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

static void connMarkBroken(RpmConn *c) {
  c->broken.store(true);
  if (c->fd >= 0) {
    shutdown(c->fd, SHUT_RDWR);  // the I/O thread sees the end and closes it
  }
}

static void connArm(RpmConn *c, bool wantOut) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (wantOut ? EPOLLOUT : 0u);
  ev.data.ptr = &c->watch;
  epoll_ctl(bus().epollFd, EPOLL_CTL_MOD, c->fd, &ev);
  c->outArmed = wantOut;
}

// Writes head (headLen bytes) and payload (length bytes), or queues what
// the socket does not take now; the caller holds c->wlock. 0 or -1.
static int writeLocked(RpmConn *c, const uint8_t *head, size_t headLen, const void *payload, size_t length) {
  const size_t total = headLen + length;
  size_t done = 0;
  if (c->outOff == c->out.size()) {
    while (done < total) {
      iovec iov[2];
      int n = 0;
      if (done < headLen) {
        iov[n++] = {const_cast<uint8_t *>(head) + done, headLen - done};
        if (length > 0) {
          iov[n++] = {const_cast<void *>(payload), length};
        }
      } else {
        iov[n++] = {static_cast<uint8_t *>(const_cast<void *>(payload)) + (done - headLen), total - done};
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
        char where[80];
        addrText(c->peerSite, c->peer, where, sizeof(where));
        RPM_LOG_LIMITED(LOG_SITE_WRITE, LOG_WARNING, "rpm: write to %s failed: %s (%u similar suppressed)",
                        where, strerror(errno));
        connMarkBroken(c);
        return -1;
      }
    }
  }
  if (done == total) {
    return 0;
  }
  if (c->out.size() - c->outOff + (total - done) > kMaxOutBuffered) {
    char where[80];
    addrText(c->peerSite, c->peer, where, sizeof(where));
    SLOG("rpm", LOG_WARNING, "rpm: %s reads nothing, %zu bytes waiting; connection dropped", where,
         c->out.size() - c->outOff);
    connMarkBroken(c);
    return -1;
  }
  if (done < headLen) {
    c->out.insert(c->out.end(), head + done, head + headLen);
    done = headLen;
  }
  const uint8_t *p = static_cast<const uint8_t *>(payload) + (done - headLen);
  c->out.insert(c->out.end(), p, static_cast<const uint8_t *>(payload) + length);
  if (!c->outArmed) {
    connArm(c, true);
  }
  return 0;
}

// Writes one frame, or queues what the socket does not take now. 0, or -1
// when the connection is broken (it is then shut down). On TCP the head and
// the payload go sealed, each with its tag, in the order of their nonces.
int connWrite(RpmConn *c, const uint8_t *head, const void *payload, uint32_t length) {
  std::lock_guard<std::mutex> guard(c->wlock);
  if (c->fd < 0 || c->broken.load()) {
    return -1;
  }
  if (c->sec == nullptr) {
    return writeLocked(c, head, RPM_FRAME_HEAD_SIZE, payload, length);
  }
  uint8_t sealedHead[RPM_TCP_HEAD_WIRE_SIZE];
  secLinkSeal(c->sec, head, RPM_FRAME_HEAD_SIZE, sealedHead, sealedHead + RPM_FRAME_HEAD_SIZE);
  std::vector<uint8_t> &sealed = c->sealed;
  sealed.resize(static_cast<size_t>(length) + SECLINK_TAG_SIZE);
  secLinkSeal(c->sec, static_cast<const uint8_t *>(payload), length, sealed.data(), sealed.data() + length);
  int r = writeLocked(c, sealedHead, sizeof(sealedHead), sealed.data(), sealed.size());
  if (sealed.capacity() > kInBufSize) {
    sealed.clear();
    sealed.shrink_to_fit();
  }
  return r;
}

// I/O thread: sends queued output.
static void connFlush(RpmConn *c) {
  std::lock_guard<std::mutex> guard(c->wlock);
  if (c->fd < 0) {
    return;
  }
  while (c->outOff < c->out.size()) {
    ssize_t r =
        send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    epoll_ctl(bus().epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    c->broken.store(true);
    c->out.clear();
    c->outOff = 0;
  }
  if (c->sec != nullptr && c->sec->stage != SecLinkSession::Stage::Open) {
    auto &hs = bus().tcp.handshaking;
    hs.erase(std::remove(hs.begin(), hs.end(), c), hs.end());
  }
  {
    std::lock_guard<std::mutex> guard(bus().connLock);
    if (c->outbound) {
      auto it = bus().outConns.find(c->key);
      if (it != bus().outConns.end() && it->second == c) {
        bus().outConns.erase(it);
      }
    }
    bus().allConns.erase(c);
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
  if (bus().connsClosed) {
    rpmConnRelease(c);  // its only reference
    return false;
  }
  c->watch.owner = c;
  c->in.resize(kInBufSize);
  bus().allConns.insert(c);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &c->watch;
  epoll_ctl(bus().epollFd, EPOLL_CTL_ADD, c->fd, &ev);
  return true;
}

RpmConn *outConnFindLocked(const std::string &key) {
  auto it = bus().outConns.find(key);
  if (it == bus().outConns.end() || it->second->broken.load()) {
    return nullptr;
  }
  rpmConnAcquire(it->second);
  return it->second;
}

// An open outbound connection from (srcSite, src) to (dstSite, dst), with one
// reference for the caller; null when the endpoint cannot be reached (logged).
RpmConn *connGet(const char *srcSite, const RpmAddr &src, const char *dstSite, const RpmAddr &dst) {
  char key[160];
  snprintf(key, sizeof(key), "%s|%u.%u.%u|%s|%u.%u.%u", srcSite, src.nodeId, src.sid, src.moduleId, dstSite,
           dst.nodeId, dst.sid, dst.moduleId);
  if (tcpRemote(dst)) {
    return tcpConnGet(key, srcSite, src, dstSite, dst);
  }
  std::lock_guard<std::mutex> guard(bus().connLock);
  if (bus().connsClosed) {
    return nullptr;
  }
  if (RpmConn *open = outConnFindLocked(key)) {
    return open;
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
  } else {
    unixSendBuffer(fd);
  }
  if (why != nullptr) {
    RPM_LOG_LIMITED(LOG_SITE_CONNECT, LOG_WARNING,
                    "rpm: endpoint %s unreachable: %s: %s (uid %u; %u similar suppressed)", where, why,
                    err != 0 ? strerror(err) : "-", uid);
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
  bus().outConns.erase(key);  // a broken one stays registered until the I/O thread closes it
  if (!connRegisterLocked(c)) {
    return nullptr;
  }
  bus().outConns[c->key] = c;
  rpmConnAcquire(c);
  return c;
}

// ---- receiving -------------------------------------------------------------
static void logBadFrame(const RpmConn *c, const char *why) {
  char where[80];
  addrText(c->outbound ? c->peerSite : c->localSite, c->outbound ? c->peer : c->local, where, sizeof(where));
  RPM_LOG_LIMITED(LOG_SITE_BAD_FRAME, LOG_ERR,
                  "rpm: bad frame on %s connection of %s from pid %d: %s; connection closed "
                  "(%u similar suppressed)",
                  c->outbound ? "outbound" : "inbound", where, static_cast<int>(c->peerPid), why);
}

// Checks that need the connection. nullptr when the frame belongs here.
static const char *checkHeadForConn(RpmConn *c, const RpmFrameHead &h) {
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
  if (c->sec != nullptr) {
    // The peer proved the key as one node: it speaks only for that node.
    if (h.src.nodeId != c->sec->peerNode) {
      return "sender is not the node that connected";
    }
    if (c->handler == nullptr) {
      if (h.dst.nodeId != bus().nodeId) {
        return "addressed to another node";
      }
      std::lock_guard<std::mutex> guard(bus().epLock);
      for (Endpoint *ep : bus().endpoints) {
        if (rpmAddrEqual(ep->addr, h.dst) && strcmp(ep->site, h.dstSite) == 0) {
          c->local = ep->addr;
          memcpy(c->localSite, ep->site, RPM_SITE_NAME_LEN);
          c->handler = ep->handler;
          break;
        }
      }
      if (c->handler == nullptr) {
        return "no such endpoint here";
      }
    }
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

static void deliverRequest(RpmConn *c, RpmMsgBlock *msg) {
#ifdef KEMO_TEST_HOOKS
  rpmTestMsgReport(RpmTestMsgEvent::HELD, msg);
#endif
  if (msg->kind == RPM_KIND_REQUEST) {
    rpmConnAcquire(c);
    msg->conn = c;
  }
  {
    std::lock_guard<std::mutex> guard(bus().reqLock);
    if (!bus().reqStop && bus().reqQueue.size() < bus().reqQueueMax) {
      bus().reqQueue.push_back(RequestItem{c->handler, msg});
      bus().reqCv.notify_one();
      return;
    }
  }
  char where[80];
  addrText(msg->srcSite, msg->src, where, sizeof(where));
  RPM_LOG_LIMITED(LOG_SITE_QUEUE_FULL, LOG_WARNING,
                  "rpm: request queue full (%u), opcode %llu from %s dropped (%u similar suppressed)",
                  bus().reqQueueMax, static_cast<unsigned long long>(msg->opcode), where);
  rpmMsgFreeBlock(msg);
}

static void deliverReply(RpmConn *c, RpmMsgBlock *msg) {
  Pending p;
  if (!pendingTake(msg->corrId, c, &p)) {
    char where[80];
    addrText(msg->srcSite, msg->src, where, sizeof(where));
    SLOG("rpm", LOG_INFO, "rpm: reply %llu (opcode %llu) from %s dropped: no send waits for it",
         static_cast<unsigned long long>(msg->corrId), static_cast<unsigned long long>(msg->opcode), where);
    rpmMsgFreeBlock(msg);
    return;
  }
  finishPending(p, 0, rpmMsgPayload(msg));
}

// Starts a frame whose head has arrived (on TCP: sealed). False on a bad
// head (logged).
static bool beginFrame(RpmConn *c, const uint8_t *wire) {
  uint8_t opened[RPM_FRAME_HEAD_SIZE];
  const uint8_t *bytes = wire;
  if (c->sec != nullptr) {
    memcpy(opened, wire, RPM_FRAME_HEAD_SIZE);
    if (!secLinkOpen(c->sec, opened, RPM_FRAME_HEAD_SIZE, wire + RPM_FRAME_HEAD_SIZE)) {
      logBadFrame(c, "head fails authentication (altered, replayed or out of order)");
      return false;
    }
    bytes = opened;
  }
  RpmFrameHead h;
  const char *why = rpmFrameDecode(bytes, &h);
  if (why == nullptr) {
    why = checkHeadForConn(c, h);
  }
#ifdef KEMO_TEST_HOOKS
  if (why == nullptr && cutFrom(c->peer.nodeId)) {
    RPM_LOG_LIMITED(
        LOG_SITE_BAD_FRAME, LOG_INFO,
        "rpm: frame from node %u dropped: the bus is cut; connection closed (%u similar suppressed)",
        c->peer.nodeId);
    return false;
  }
#endif
  if (why != nullptr) {
    logBadFrame(c, why);
    return false;
  }
  RpmMsgBlock *msg = rpmMsgAllocBlock(h.length, false);  // recv fills the payload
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

static void endFrame(RpmConn *c) {
  RpmMsgBlock *msg = c->curMsg;
  c->curMsg = nullptr;
  c->haveHead = false;
  if (c->outbound) {
    deliverReply(c, msg);
  } else {
    deliverRequest(c, msg);
  }
}

// Consumes buffered bytes. False on a bad frame or a failed handshake.
static bool parseBuffered(RpmConn *c) {
  for (;;) {
    size_t avail = c->inEnd - c->inStart;
    if (c->sec != nullptr && c->sec->stage != SecLinkSession::Stage::Open) {
      size_t used = 0;
      if (!tcpHandshakeInput(c, c->in.data() + c->inStart, avail, &used)) {
        return false;
      }
      c->inStart += used;
      if (c->sec->stage != SecLinkSession::Stage::Open) {
        return true;
      }
      continue;
    }
    const size_t headWire = c->sec != nullptr ? RPM_TCP_HEAD_WIRE_SIZE : RPM_FRAME_HEAD_SIZE;
    if (!c->haveHead) {
      if (avail < headWire) {
        return true;
      }
      if (!beginFrame(c, c->in.data() + c->inStart)) {
        return false;
      }
      c->inStart += headWire;
      avail -= headWire;
    }
    size_t take = std::min<size_t>(avail, c->cur.length - c->curHave);
    if (take > 0) {
      memcpy(static_cast<uint8_t *>(rpmMsgPayload(c->curMsg)) + c->curHave, c->in.data() + c->inStart, take);
      c->inStart += take;
      c->curHave += static_cast<uint32_t>(take);
    }
    if (c->curHave < c->cur.length) {
      return true;
    }
    if (c->sec != nullptr) {
      SecLinkSession *t = c->sec;
      size_t tagTake = std::min<size_t>(avail - take, SECLINK_TAG_SIZE - t->tagHave);
      memcpy(t->tag + t->tagHave, c->in.data() + c->inStart, tagTake);
      c->inStart += tagTake;
      t->tagHave += static_cast<uint32_t>(tagTake);
      if (t->tagHave < SECLINK_TAG_SIZE) {
        return true;
      }
      t->tagHave = 0;
      if (!secLinkOpen(t, static_cast<uint8_t *>(rpmMsgPayload(c->curMsg)), c->cur.length, t->tag)) {
        logBadFrame(c, "payload fails authentication (altered, replayed or out of order)");
        return false;
      }
    }
    endFrame(c);
  }
}

// I/O thread: reads what the socket has. False when the connection ends
// (peer closed, error, bad frame).
static bool connRead(RpmConn *c) {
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
        continue;  // parseBuffered ends the frame (on TCP after its tag)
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

static void acceptConns(Endpoint *ep) {
  for (;;) {
    int fd = accept4(ep->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        RPM_LOG_LIMITED(LOG_SITE_ACCEPT, LOG_ERR, "rpm: accept on %s failed: %s (%u similar suppressed)",
                        ep->path.c_str(), strerror(errno));
      }
      return;
    }
    pid_t pid = 0;
    uint32_t uid = 0;
    if (!peerUidTrusted(fd, &pid, &uid)) {
      char where[80];
      addrText(ep->site, ep->addr, where, sizeof(where));
      RPM_LOG_LIMITED(LOG_SITE_ACCEPT, LOG_WARNING,
                      "rpm: connection to %s from uid %u pid %d refused (%u similar suppressed)", where, uid,
                      static_cast<int>(pid));
      close(fd);
      continue;
    }
    unixSendBuffer(fd);
    auto *c = new RpmConn;
    c->local = ep->addr;
    memcpy(c->localSite, ep->site, RPM_SITE_NAME_LEN);
    c->handler = ep->handler;
    c->peerPid = pid;
    c->fd = fd;
    std::lock_guard<std::mutex> guard(bus().connLock);
    connRegisterLocked(c);
  }
}

void ioLoop() {
  epoll_event events[64];
  while (!bus().ioStop.load()) {
    int n = epoll_wait(bus().epollFd, events, 64, tcpSweep());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      SLOG("rpm", LOG_CRIT, "rpm: epoll_wait failed: %s; the bus stops receiving", strerror(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      auto *w = static_cast<Watch *>(events[i].data.ptr);
      if (w->type == WatchType::Wake) {
        uint64_t v;
        while (read(bus().wakeFd, &v, sizeof(v)) > 0) {
        }
        continue;
      }
      if (w->type == WatchType::Listener) {
        acceptConns(static_cast<Endpoint *>(w->owner));
        continue;
      }
#ifdef KEMO_TEST_HOOKS
      if (w->type == WatchType::Cuts) {
        cutsOnEvent();
        continue;
      }
#endif
      if (w->type == WatchType::TcpListener) {
        tcpAccept(static_cast<TcpListener *>(w->owner));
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

}  // namespace rpmbus

void rpmConnAcquire(RpmConn *conn) { conn->refs.fetch_add(1, std::memory_order_relaxed); }

void rpmConnRelease(RpmConn *conn) {
  if (conn->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (conn->fd >= 0) {
      close(conn->fd);
    }
    if (conn->curMsg != nullptr) {
      rpmMsgFreeBlock(conn->curMsg);
    }
    delete conn->sec;
    delete conn;
  }
}
