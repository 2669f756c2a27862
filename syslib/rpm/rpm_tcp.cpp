// The bus between nodes over TCP: the cluster key, the handshake, the sealed
// frames, the listeners on the node's two addresses, dialing another node
// (its first address, then its second) and accepting. Runs on sending
// threads (dialing, with the client's side of the handshake) and on the I/O
// thread (accepting, the server's side of the handshake, the handshake
// deadlines). Bus::connLock guards the registry; TcpState's listeners and
// handshaking list belong to the I/O thread; the key is read-only while the
// bus runs.
#include "syslib/rpm/rpm_tcp.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/rpm/rpm_bus_state.h"
#include "syslib/rpm/rpm_le.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kDialMs = 1000;           // per address
constexpr int kHandshakeMs = 3000;      // both sides
constexpr size_t kMaxHandshaking = 64;  // accepted connections not yet proven
constexpr const char *kLabelClient = "kemo-bus proof client";
constexpr const char *kLabelServer = "kemo-bus proof server";
constexpr const char *kLabelC2S = "kemo-bus key client to server";
constexpr const char *kLabelS2C = "kemo-bus key server to client";

// A keyed hash of label and transcript.
void keyedHash(const uint8_t key[RPM_TCP_KEY_SIZE], const char *label, const uint8_t *transcript,
               uint8_t out[32]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key, RPM_TCP_KEY_SIZE, 32);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>(label), strlen(label) + 1);
  crypto_generichash_update(&st, transcript, RPM_TCP_TRANSCRIPT_SIZE);
  crypto_generichash_final(&st, out, 32);
  sodium_memzero(&st, sizeof(st));
}

void counterNonce(uint64_t count, uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12, "96-bit nonce");
  memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
  for (int i = 0; i < 8; i++) {
    nonce[i] = static_cast<uint8_t>(count >> (8 * i));
  }
}

}  // namespace

// ---- codec and crypto --------------------------------------------------------
// Hello: u32 magic, u16 version, u16 node, 32 nonce bytes.
void rpmTcpHelloEncode(const RpmTcpHello &hello, uint8_t out[RPM_TCP_HELLO_SIZE]) {
  rpmPutLe32(out, RPM_TCP_HELLO_MAGIC);
  rpmPutLe16(out + 4, RPM_TCP_VERSION);
  rpmPutLe16(out + 6, hello.nodeId);
  memcpy(out + 8, hello.nonce, RPM_TCP_NONCE_SIZE);
}

const char *rpmTcpHelloDecode(const uint8_t in[RPM_TCP_HELLO_SIZE], RpmTcpHello *hello) {
  if (rpmLe32(in) != RPM_TCP_HELLO_MAGIC) {
    return "not a bus hello";
  }
  if (rpmLe16(in + 4) != RPM_TCP_VERSION) {
    return "unknown handshake version";
  }
  hello->nodeId = rpmLe16(in + 6);
  if (hello->nodeId > PLATFORM_MAX_NODE_ID) {
    return "node id out of range";
  }
  memcpy(hello->nonce, in + 8, RPM_TCP_NONCE_SIZE);
  return nullptr;
}

void rpmTcpProof(const uint8_t key[RPM_TCP_KEY_SIZE], bool client,
                 const uint8_t transcript[RPM_TCP_TRANSCRIPT_SIZE], uint8_t out[RPM_TCP_PROOF_SIZE]) {
  keyedHash(key, client ? kLabelClient : kLabelServer, transcript, out);
}

bool rpmTcpProofValid(const uint8_t key[RPM_TCP_KEY_SIZE], bool client,
                      const uint8_t transcript[RPM_TCP_TRANSCRIPT_SIZE],
                      const uint8_t proof[RPM_TCP_PROOF_SIZE]) {
  uint8_t want[RPM_TCP_PROOF_SIZE];
  rpmTcpProof(key, client, transcript, want);
  bool ok = sodium_memcmp(want, proof, RPM_TCP_PROOF_SIZE) == 0;
  sodium_memzero(want, sizeof(want));
  return ok;
}

RpmTcpSession::~RpmTcpSession() {
  sodium_memzero(sendKey, sizeof(sendKey));
  sodium_memzero(recvKey, sizeof(recvKey));
}

void rpmTcpSessionKeys(const uint8_t key[RPM_TCP_KEY_SIZE], bool client, RpmTcpSession *s) {
  static_assert(RPM_TCP_KEY_SIZE == crypto_aead_chacha20poly1305_IETF_KEYBYTES, "session key size");
  keyedHash(key, client ? kLabelC2S : kLabelS2C, s->transcript, s->sendKey);
  keyedHash(key, client ? kLabelS2C : kLabelC2S, s->transcript, s->recvKey);
  s->sendCount = 0;
  s->recvCount = 0;
}

void rpmTcpSeal(RpmTcpSession *s, const uint8_t *in, size_t length, uint8_t *out,
                uint8_t tag[RPM_TCP_TAG_SIZE]) {
  static_assert(RPM_TCP_TAG_SIZE == crypto_aead_chacha20poly1305_IETF_ABYTES, "tag size");
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  counterNonce(s->sendCount++, nonce);
  unsigned long long tagLen = 0;
  // An empty payload still gets its tag; the library wants buffers even then.
  uint8_t none = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out != nullptr ? out : &none, tag, &tagLen,
                                                     in != nullptr ? in : &none, length, nullptr, 0, nullptr,
                                                     nonce, s->sendKey);
}

bool rpmTcpOpen(RpmTcpSession *s, uint8_t *bytes, size_t length, const uint8_t tag[RPM_TCP_TAG_SIZE]) {
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  counterNonce(s->recvCount, nonce);
  uint8_t none = 0;
  uint8_t *data = bytes != nullptr ? bytes : &none;
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(data, nullptr, data, length, tag, nullptr, 0, nonce,
                                                         s->recvKey) != 0) {
    return false;
  }
  s->recvCount++;
  return true;
}

int rpmTcpLoadKey(const char *path, uint32_t uid, uint8_t key[RPM_TCP_KEY_SIZE]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SLOG("rpm", LOG_ERR, "rpm: cluster key %s: %s", path, strerror(errno));
    return -1;
  }
  struct stat st;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0) {
    why = "cannot stat";
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != uid || (st.st_mode & 077) != 0) {
    why = "must be owned by the bus's user with mode 0600";
  } else if (st.st_size != static_cast<off_t>(RPM_TCP_KEY_SIZE)) {
    why = "must hold exactly 32 bytes";
  }
  size_t have = 0;
  while (why == nullptr && have < RPM_TCP_KEY_SIZE) {
    ssize_t r = read(fd, key + have, RPM_TCP_KEY_SIZE - have);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      why = "cannot read";
      break;
    }
    have += static_cast<size_t>(r);
  }
  close(fd);
  if (why != nullptr) {
    sodium_memzero(key, RPM_TCP_KEY_SIZE);
    SLOG("rpm", LOG_ERR, "rpm: cluster key %s refused: %s", path, why);
    return -1;
  }
  return 0;
}

// ---- blocking use of one connection ------------------------------------------
// What the bus's sending threads and the file-copy program share: dialing
// from our own address, the client's and the server's side of the handshake
// with a deadline, and sealed records on a blocking socket.
namespace {

bool waitFd(int fd, short events, uint64_t deadline) {
  for (;;) {
    uint64_t now = rpmTcpMonoMs();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX)));
    if (r > 0) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool toSockaddr(const char *ip, uint16_t port, sockaddr_in *sa) {
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  return inet_pton(AF_INET, ip, &sa->sin_addr) == 1;
}

}  // namespace

uint64_t rpmTcpMonoMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool rpmTcpSendAll(int fd, const uint8_t *p, size_t n, uint64_t deadline) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFd(fd, POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool rpmTcpRecvAll(int fd, uint8_t *p, size_t n, uint64_t deadline) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r == 0) {
      errno = ECONNRESET;
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFd(fd, POLLIN, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

void rpmTcpSetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int rpmTcpListen(const char *ip, uint16_t port) {
  sockaddr_in sa;
  int one = 1;
  if (!toSockaddr(ip, port, &sa)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int rpmTcpDial(const char *ourIp, const char *peerIp, uint16_t port, uint64_t deadline, const char **why,
               int *err) {
  sockaddr_in local;
  sockaddr_in remote;
  if (!toSockaddr(ourIp, 0, &local) || !toSockaddr(peerIp, port, &remote)) {
    *why = "bad address";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = "socket";
    *err = errno;
    return -1;
  }
  // From our own address on the same network, which the peer checks
  // against the node we claim to be.
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
    *why = "bind to our address";
    *err = errno;
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
    if (errno != EINPROGRESS) {
      *why = "connect";
      *err = errno;
      close(fd);
      return -1;
    }
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (!waitFd(fd, POLLOUT, deadline) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 ||
        soErr != 0) {
      *why = "connect";
      *err = soErr != 0 ? soErr : errno;
      close(fd);
      return -1;
    }
  }
  rpmTcpSetNoDelay(fd);
  return fd;
}

const char *rpmTcpCheckClaim(const uint8_t hello[RPM_TCP_HELLO_SIZE], const char *peerIp,
                             RpmTcpNodeAddrs addrs, void *ctx, RpmTcpHello *theirs) {
  const char *why = rpmTcpHelloDecode(hello, theirs);
  ClusterNodeIpInfo ips;
  if (why == nullptr && (addrs(ctx, theirs->nodeId, &ips) != 0 ||
                         (strcmp(ips.ip[0], peerIp) != 0 && strcmp(ips.ip[1], peerIp) != 0))) {
    why = "the node it claims has not that address";
  }
  return why;
}

int rpmTcpClusterAddrs(void *, uint16_t node, ClusterNodeIpInfo *ips) {
  return getClusterNodeIpInfoByNid(node, ips);
}

int rpmTcpClientHandshake(int fd, const uint8_t key[RPM_TCP_KEY_SIZE], uint16_t ourNode, uint16_t wantNode,
                          uint64_t deadline, RpmTcpSession *s, const char **why) {
  RpmTcpHello mine{ourNode, {}};
  randombytes_buf(mine.nonce, sizeof(mine.nonce));
  rpmTcpHelloEncode(mine, s->transcript);
  uint8_t proof[RPM_TCP_PROOF_SIZE];
  RpmTcpHello theirs{};
  if (!rpmTcpSendAll(fd, s->transcript, RPM_TCP_HELLO_SIZE, deadline) ||
      !rpmTcpRecvAll(fd, s->transcript + RPM_TCP_HELLO_SIZE, RPM_TCP_HELLO_SIZE, deadline)) {
    *why = "handshake: peer closed or did not answer";
    return -1;
  }
  if ((*why = rpmTcpHelloDecode(s->transcript + RPM_TCP_HELLO_SIZE, &theirs)) != nullptr) {
    return -1;
  }
  if (theirs.nodeId != wantNode) {
    *why = "another node answers at that address";
    return -1;
  }
  rpmTcpProof(key, true, s->transcript, proof);
  if (!rpmTcpSendAll(fd, proof, sizeof(proof), deadline) ||
      !rpmTcpRecvAll(fd, proof, sizeof(proof), deadline)) {
    *why = "handshake: peer refused us (not the same cluster key?)";
    return -1;
  }
  if (!rpmTcpProofValid(key, false, s->transcript, proof)) {
    *why = "peer does not prove the cluster key";
    return -1;
  }
  rpmTcpSessionKeys(key, true, s);
  s->peerNode = wantNode;
  s->stage = RpmTcpSession::Stage::Open;
  return 0;
}

int rpmTcpServerHandshake(int fd, const uint8_t key[RPM_TCP_KEY_SIZE], uint16_t ourNode,
                          RpmTcpNodeAddrs addrs, void *ctx, uint64_t deadline, RpmTcpSession *s,
                          const char **why) {
  RpmTcpHello theirs{};
  if (!rpmTcpRecvAll(fd, s->transcript, RPM_TCP_HELLO_SIZE, deadline)) {
    *why = "no hello in time";
    return -1;
  }
  if ((*why = rpmTcpCheckClaim(s->transcript, s->peerIp, addrs, ctx, &theirs)) != nullptr) {
    return -1;
  }
  RpmTcpHello mine{ourNode, {}};
  randombytes_buf(mine.nonce, sizeof(mine.nonce));
  rpmTcpHelloEncode(mine, s->transcript + RPM_TCP_HELLO_SIZE);
  s->peerNode = theirs.nodeId;
  uint8_t proof[RPM_TCP_PROOF_SIZE];
  if (!rpmTcpSendAll(fd, s->transcript + RPM_TCP_HELLO_SIZE, RPM_TCP_HELLO_SIZE, deadline) ||
      !rpmTcpRecvAll(fd, proof, sizeof(proof), deadline)) {
    *why = "no proof in time";
    return -1;
  }
  if (!rpmTcpProofValid(key, true, s->transcript, proof)) {
    *why = "it does not prove the cluster key";
    return -1;
  }
  rpmTcpProof(key, false, s->transcript, proof);
  if (!rpmTcpSendAll(fd, proof, sizeof(proof), deadline)) {
    *why = "peer closed";
    return -1;
  }
  rpmTcpSessionKeys(key, false, s);
  s->stage = RpmTcpSession::Stage::Open;
  return 0;
}

bool rpmTcpSendSealed(int fd, RpmTcpSession *s, const uint8_t *bytes, size_t length, uint8_t *scratch,
                      uint64_t deadline) {
  uint8_t tag[RPM_TCP_TAG_SIZE];
  rpmTcpSeal(s, bytes, length, scratch, tag);
  return rpmTcpSendAll(fd, scratch, length, deadline) && rpmTcpSendAll(fd, tag, sizeof(tag), deadline);
}

bool rpmTcpRecvSealed(int fd, RpmTcpSession *s, uint8_t *bytes, size_t length, uint64_t deadline) {
  uint8_t tag[RPM_TCP_TAG_SIZE];
  return rpmTcpRecvAll(fd, bytes, length, deadline) && rpmTcpRecvAll(fd, tag, sizeof(tag), deadline) &&
         rpmTcpOpen(s, bytes, length, tag);
}

// ---- the bus's side ----------------------------------------------------------
namespace rpmbus {

namespace {

void addrOf(const sockaddr_in &sa, char *out, size_t size) {
  if (inet_ntop(AF_INET, &sa.sin_addr, out, static_cast<socklen_t>(size)) == nullptr) {
    snprintf(out, size, "?");
  }
}

// True when the refusal of address for reason is to be logged: once a
// minute at most, so that a node started with another key, retrying, does
// not flood the log. I/O thread.
bool refusalFirst(const char *address, const char *reason) {
  auto &seen = bus().tcp.refusalsLogged;
  if (seen.size() >= 256) {
    seen.clear();
  }
  std::string k = std::string(address) + "|" + reason;
  uint64_t now = rpmTcpMonoMs();
  auto it = seen.find(k);
  if (it != seen.end() && now - it->second < 60000) {
    return false;
  }
  seen[k] = now;
  return true;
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
  return rpmTcpLoadKey(keyFile, bus().trustedUid.load(), bus().tcp.key);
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
    int fd = rpmTcpListen(ip, port);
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
  auto *s = new RpmTcpSession;
  int fd = -1;
  for (int i = 0; i < 2 && fd < 0; i++) {
    const char *why = nullptr;
    int err = 0;
    fd = rpmTcpDial(ours.ip[i], theirs.ip[i], port, rpmTcpMonoMs() + kDialMs, &why, &err);
    if (fd >= 0 && rpmTcpClientHandshake(fd, bus().tcp.key, bus().nodeId, dst.nodeId,
                                         rpmTcpMonoMs() + kHandshakeMs, s, &why) != 0) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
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
    rpmTcpSetNoDelay(fd);
    auto *c = new RpmConn;
    c->fd = fd;
    c->sec = new RpmTcpSession;
    memcpy(c->sec->peerIp, ip, sizeof(ip));
    c->sec->handshakeDeadlineMs = rpmTcpMonoMs() + kHandshakeMs;
    std::lock_guard<std::mutex> guard(bus().connLock);
    if (connRegisterLocked(c)) {
      bus().tcp.handshaking.push_back(c);
    }
  }
}

bool tcpHandshakeInput(RpmConn *c, const uint8_t *bytes, size_t avail, size_t *used) {
  RpmTcpSession *s = c->sec;
  *used = 0;
  if (s->stage == RpmTcpSession::Stage::AwaitHello) {
    if (avail < RPM_TCP_HELLO_SIZE) {
      return true;
    }
    RpmTcpHello theirs{};
    const char *why = rpmTcpCheckClaim(bytes, s->peerIp, rpmTcpClusterAddrs, nullptr, &theirs);
    if (why != nullptr) {
      if (refusalFirst(s->peerIp, why)) {
        SLOG("rpm", LOG_WARNING,
             "rpm: connection from %s (claims node %u) refused: %s (logged once a minute)", s->peerIp,
             theirs.nodeId, why);
      }
      return false;
    }
    memcpy(s->transcript, bytes, RPM_TCP_HELLO_SIZE);
    RpmTcpHello mine{bus().nodeId, {}};
    randombytes_buf(mine.nonce, sizeof(mine.nonce));
    rpmTcpHelloEncode(mine, s->transcript + RPM_TCP_HELLO_SIZE);
    s->peerNode = theirs.nodeId;
    // The socket's buffer is empty: the few bytes go at once or not at all.
    if (send(c->fd, s->transcript + RPM_TCP_HELLO_SIZE, RPM_TCP_HELLO_SIZE, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(RPM_TCP_HELLO_SIZE)) {
      return false;
    }
    s->stage = RpmTcpSession::Stage::AwaitProof;
    *used = RPM_TCP_HELLO_SIZE;
    return true;
  }
  if (avail < RPM_TCP_PROOF_SIZE) {
    return true;
  }
  if (!rpmTcpProofValid(bus().tcp.key, true, s->transcript, bytes)) {
    if (refusalFirst(s->peerIp, "key")) {
      SLOG("rpm", LOG_WARNING,
           "rpm: connection from %s (claims node %u) refused: it does not prove the cluster key (logged once "
           "a minute)",
           s->peerIp, s->peerNode);
    }
    return false;
  }
  uint8_t proof[RPM_TCP_PROOF_SIZE];
  rpmTcpProof(bus().tcp.key, false, s->transcript, proof);
  if (send(c->fd, proof, sizeof(proof), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(proof))) {
    return false;
  }
  rpmTcpSessionKeys(bus().tcp.key, false, s);
  s->stage = RpmTcpSession::Stage::Open;
  auto &hs = bus().tcp.handshaking;
  hs.erase(std::remove(hs.begin(), hs.end(), c), hs.end());
  *used = RPM_TCP_PROOF_SIZE;
  return true;
}

int tcpSweep() {
  auto &hs = bus().tcp.handshaking;
  if (hs.empty()) {
    return -1;
  }
  uint64_t now = rpmTcpMonoMs();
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
  bus().tcp.refusalsLogged.clear();
  sodium_memzero(bus().tcp.key, sizeof(bus().tcp.key));
}

}  // namespace rpmbus
