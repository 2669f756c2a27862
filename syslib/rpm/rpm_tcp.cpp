// The bus between nodes over TCP: the listeners on the node's two
// addresses, dialing another node (its first address, then its second) with
// the client's side of the channel's handshake, and accepting with the
// server's side. Runs on sending threads (dialing) and on the I/O thread
// (accepting, the server's side of the handshake, the handshake deadlines).
// Bus::connLock guards the registry; TcpState's listeners and handshaking
// list belong to the I/O thread; the key is read-only while the bus runs.
#include "syslib/rpm/rpm_tcp.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm_bus_state.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kDialMs = 1000;           // per address
constexpr int kHandshakeMs = 3000;      // both sides
constexpr size_t kMaxHandshaking = 64;  // accepted connections not yet proven

static_assert(SECLINK_MAX_NODE_ID == PLATFORM_MAX_NODE_ID, "the channel's node ids are the cluster's");
static_assert(SECLINK_IP_STR_SIZE == CLUSTER_IP_STR_SIZE, "the channel's addresses are the cluster's");

}  // namespace

bool rpmTcpClusterOwns(void *, uint16_t node, const char *ip) {
  ClusterNodeIpInfo ips;
  return getClusterNodeIpInfoByNid(node, &ips) == 0 &&
         (strcmp(ips.ip[0], ip) == 0 || strcmp(ips.ip[1], ip) == 0);
}

// ---- the bus's side ----------------------------------------------------------
namespace rpmbus {

namespace {

void addrOf(const sockaddr_in &sa, char *out, size_t size) {
  if (inet_ntop(AF_INET, &sa.sin_addr, out, static_cast<socklen_t>(size)) == nullptr) {
    snprintf(out, size, "?");
  }
}

}  // namespace

int tcpJoin(const char *keyFile, bool hasPortBase, uint16_t portBase) {
  if (sodium_init() < 0) {
    SLOG("rpm", LOG_ERR, "rpm: the crypto library does not start");
    return -1;
  }
  if (keyFile == nullptr || keyFile[0] == '\0') {
    SLOG("rpm", LOG_ERR, "rpm: bus_transport tcp needs bus_key_file in the platform configuration");
    return -1;
  }
  bus().tcp.portBase = hasPortBase ? portBase : PLATFORM_DEFAULT_BUS_PORT;
  if (static_cast<uint32_t>(bus().tcp.portBase) + bus().sid > UINT16_MAX) {
    SLOG("rpm", LOG_ERR, "rpm: bus_port_base %u leaves no TCP port for sid %u", bus().tcp.portBase,
         bus().sid);
    return -1;
  }
  return secLinkLoadKey(keyFile, bus().trustedUid.load(), bus().tcp.key);
}

// The port of the process with service instance sid, 0 when beyond the range.
static uint16_t portOf(uint16_t sid) {
  uint32_t p = static_cast<uint32_t>(bus().tcp.portBase) + sid;
  return p > UINT16_MAX ? 0 : static_cast<uint16_t>(p);
}

int tcpListen() {
  ClusterNodeIpInfo ips;
  uint16_t port = portOf(bus().sid);
  if (port == 0 || getClusterNodeIpInfoByNid(bus().nodeId, &ips) != 0) {
    SLOG("rpm", LOG_ERR, "rpm: no TCP port or addresses for node %u sid %u", bus().nodeId, bus().sid);
    return -1;
  }
  for (const char *ip : {ips.ip[0], ips.ip[1]}) {
    int fd = secLinkListen(ip, port);
    if (fd < 0) {
      // The other address may still serve: peers try both.
      SLOG("rpm", LOG_WARNING, "rpm: cannot listen on %s:%u: %s", ip, port, strerror(errno));
      continue;
    }
    auto *l = new TcpListener;
    l->watch.owner = l;
    l->fd = fd;
    strncpy_s(l->ip, sizeof(l->ip), ip, sizeof(l->ip) - 1);
    bus().tcp.listeners.push_back(l);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &l->watch;
    epoll_ctl(bus().epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  if (bus().tcp.listeners.empty()) {
    SLOG("rpm", LOG_ERR, "rpm: node %u listens on none of its addresses", bus().nodeId);
    return -1;
  }
  return 0;
}

bool tcpRemote(const RpmAddr &dst) { return bus().tcp.on && dst.nodeId != bus().nodeId; }

RpmConn *tcpConnGet(const std::string &key, const char *srcSite, const RpmAddr &src, const char *dstSite,
                    const RpmAddr &dst) {
  {
    std::lock_guard<std::mutex> guard(bus().connLock);
    if (bus().connsClosed) {
      return nullptr;
    }
    if (RpmConn *open = outConnFindLocked(key)) {
      return open;
    }
  }
  // Dial and prove the key without the registry's lock: other senders go on.
  char where[80];
  addrText(dstSite, dst, where, sizeof(where));
  ClusterNodeIpInfo ours;
  ClusterNodeIpInfo theirs;
  uint16_t port = portOf(dst.sid);
  if (port == 0 || dst.nodeId > PLATFORM_MAX_NODE_ID || getClusterNodeIpInfoByNid(bus().nodeId, &ours) != 0 ||
      getClusterNodeIpInfoByNid(dst.nodeId, &theirs) != 0) {
    RPM_LOG_LIMITED(LOG_SITE_CONNECT, LOG_WARNING,
                    "rpm: endpoint %s unreachable: no address or port (%u similar suppressed)", where);
    return nullptr;
  }
  auto *s = new SecLinkSession;
  int fd = -1;
  for (int i = 0; i < 2 && fd < 0; i++) {
    const char *why = nullptr;
    int err = 0;
    fd = secLinkDial(ours.ip[i], theirs.ip[i], port, secLinkMonoMs() + kDialMs, &why, &err);
    if (fd >= 0 && secLinkClientHandshake(fd, bus().tcp.key, bus().nodeId, dst.nodeId,
                                          secLinkMonoMs() + kHandshakeMs, s, &why) != 0) {
      close(fd);
      fd = -1;
      // The peer answered and refused us (or is not the node it should
      // be): it will keep doing so while we keep sending, so the line goes
      // once a minute per address and reason, not under the bus's limit.
      bool first;
      {
        std::lock_guard<std::mutex> guard(bus().tcp.dialRefusalsLock);
        first = secLinkRefusalFirst(&bus().tcp.dialRefusals, theirs.ip[i], why);
      }
      if (first) {
        SLOG("rpm", LOG_WARNING, "rpm: endpoint %s unreachable at %s:%u: %s (logged once a minute)", where,
             theirs.ip[i], port, why);
      }
    } else if (fd < 0) {
      RPM_LOG_LIMITED(LOG_SITE_CONNECT, LOG_WARNING,
                      "rpm: endpoint %s unreachable at %s:%u: %s: %s (%u similar suppressed)", where,
                      theirs.ip[i], port, why, err != 0 ? strerror(err) : "-");
    } else {
      strncpy_s(s->peerIp, sizeof(s->peerIp), theirs.ip[i], sizeof(s->peerIp) - 1);
    }
  }
  if (fd < 0) {
    delete s;
    return nullptr;
  }
  auto *c = new RpmConn;
  c->outbound = true;
  c->key = key;
  c->local = src;
  c->peer = dst;
  strncpy_s(c->localSite, sizeof(c->localSite), srcSite, RPM_SITE_NAME_LEN - 1);
  strncpy_s(c->peerSite, sizeof(c->peerSite), dstSite, RPM_SITE_NAME_LEN - 1);
  c->fd = fd;
  c->sec = s;
  std::lock_guard<std::mutex> guard(bus().connLock);
  if (RpmConn *open = outConnFindLocked(key)) {
    rpmConnRelease(c);  // another sender was quicker: one connection per pair keeps the order
    return open;
  }
  bus().outConns.erase(key);  // a broken one stays registered until the I/O thread closes it
  if (!connRegisterLocked(c)) {
    return nullptr;
  }
  bus().outConns[c->key] = c;
  rpmConnAcquire(c);
  return c;
}

void tcpAccept(TcpListener *l) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    int fd = accept4(l->fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        RPM_LOG_LIMITED(LOG_SITE_ACCEPT, LOG_ERR, "rpm: accept on %s failed: %s (%u similar suppressed)",
                        l->ip, strerror(errno));
      }
      return;
    }
    char ip[16];
    addrOf(from, ip, sizeof(ip));
    if (bus().tcp.handshaking.size() >= kMaxHandshaking) {
      RPM_LOG_LIMITED(LOG_SITE_TCP_AUTH, LOG_WARNING,
                      "rpm: connection from %s refused: %zu handshakes already wait (%u similar suppressed)",
                      ip, kMaxHandshaking);
      close(fd);
      continue;
    }
    secLinkSetNoDelay(fd);
    auto *c = new RpmConn;
    c->fd = fd;
    c->sec = new SecLinkSession;
    memcpy(c->sec->peerIp, ip, sizeof(ip));
    c->sec->handshakeDeadlineMs = secLinkMonoMs() + kHandshakeMs;
    std::lock_guard<std::mutex> guard(bus().connLock);
    if (connRegisterLocked(c)) {
      bus().tcp.handshaking.push_back(c);
    }
  }
}

bool tcpHandshakeInput(RpmConn *c, const uint8_t *bytes, size_t avail, size_t *used) {
  SecLinkSession *s = c->sec;
  uint8_t out[SECLINK_HELLO_SIZE];
  size_t outLength = 0;
  const char *why = nullptr;
  int r = secLinkServerStep(s, bus().tcp.key, bus().nodeId, rpmTcpClusterOwns, nullptr, bytes, avail, used,
                            out, &outLength, &why);
  if (r < 0) {
    if (secLinkRefusalFirst(&bus().tcp.refusalsLogged, s->peerIp, why)) {
      SLOG("rpm", LOG_WARNING, "rpm: connection from %s (claims node %u) refused: %s (logged once a minute)",
           s->peerIp, s->peerNode, why);
    }
    return false;
  }
  // The socket's buffer is empty: the few bytes go at once or not at all.
  if (r == 1 && send(c->fd, out, outLength, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(outLength)) {
    return false;
  }
  if (s->stage == SecLinkSession::Stage::Open) {
    auto &hs = bus().tcp.handshaking;
    hs.erase(std::remove(hs.begin(), hs.end(), c), hs.end());
  }
  return true;
}

int tcpSweep() {
  auto &hs = bus().tcp.handshaking;
  if (hs.empty()) {
    return -1;
  }
  uint64_t now = secLinkMonoMs();
  uint64_t next = UINT64_MAX;
  std::vector<RpmConn *> late;
  for (RpmConn *c : hs) {
    if (c->sec->handshakeDeadlineMs <= now) {
      late.push_back(c);
    } else {
      next = std::min(next, c->sec->handshakeDeadlineMs);
    }
  }
  for (RpmConn *c : late) {
    RPM_LOG_LIMITED(LOG_SITE_TCP_AUTH, LOG_WARNING,
                    "rpm: connection from %s closed: no handshake within %d ms (%u similar suppressed)",
                    c->sec->peerIp, kHandshakeMs);
    connClose(c);  // takes it off the list
  }
  return next == UINT64_MAX ? -1 : static_cast<int>(next - now);
}

void tcpStop() {
  for (TcpListener *l : bus().tcp.listeners) {
    if (bus().epollFd >= 0) {
      epoll_ctl(bus().epollFd, EPOLL_CTL_DEL, l->fd, nullptr);
    }
    close(l->fd);
    delete l;
  }
  bus().tcp.listeners.clear();
}

void tcpLeave() {
  bus().tcp.on = false;
  bus().tcp.refusalsLogged.lastMs.clear();
  {
    std::lock_guard<std::mutex> guard(bus().tcp.dialRefusalsLock);
    bus().tcp.dialRefusals.lastMs.clear();
  }
  sodium_memzero(bus().tcp.key, sizeof(bus().tcp.key));
}

}  // namespace rpmbus
