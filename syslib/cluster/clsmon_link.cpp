// The reconnecting connection to the cluster monitor daemon. The link's own
// thread connects, reads and closes; other threads only write (under
// m_writeLock, which the closer also takes, so nobody writes to a descriptor
// that is being closed) and wait for acknowledgements (under m_lock). Lock
// order: m_writeLock before m_lock. Over TCP every frame is sealed with the
// connection's session (clsmon_wire.h).
#include "syslib/cluster/clsmon_link.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "syslib/slog/slog.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

// Sets the socket's send timeout for the Unix socket and, as 5 * 1000 ms from now, the deadline
// for each sealed write over TCP.
constexpr int kSendTimeoutSec = 5;  // a daemon that stops reading cannot block a writer longer
constexpr int kDialMs = 1000;       // per address
constexpr int kHandshakeMs = 3000;

const char *roleName(uint16_t role) { return role == CLSMON_ROLE_EVENTS ? "event proxy" : "monitor client"; }

// Waits retryMs or until stop. False when the link is stopping.
bool pause(ClsMonLink *l) {
  std::unique_lock<std::mutex> guard(l->m_lock);
  l->m_cv.wait_for(guard, std::chrono::milliseconds(l->retryMs), [l] { return l->m_stop; });
  return !l->m_stop;
}

// One frame from the daemon: an acknowledgement ends its request's wait,
// anything else goes to the owner.
void deliver(ClsMonLink *l, uint64_t gen, const ClsMonHead &head, const uint8_t *payload) {
  // Runs on the link's thread. An acknowledgement whose wait is gone (the request timed out) or
  // already done is dropped here and never reaches onFrame.
  if (head.type == CLSMON_ACK) {
    std::lock_guard<std::mutex> guard(l->m_lock);
    auto it = l->m_waits.find(head.seq);
    if (it != l->m_waits.end() && !it->second.done) {
      it->second.done = true;
      it->second.ok = true;
      it->second.result = head.value;
      l->m_cv.notify_all();
    }
    return;
  }
  l->cb.onFrame(l->cb.owner, gen, &head, payload);
}

void badFrame(ClsMonLink *l, const char *why) {
  SLOG("clsmon", LOG_ERR, "cluster monitor %s: bad frame from the daemon (%s); reconnecting",
       roleName(l->hello.role), why);
}

// Returns when the connection is finished: end of stream, a receive error or a bad frame. A
// shutdown() by clsMonLinkStop or by a failed write ends the blocked recv the same way, which is
// how other threads stop this loop.
void readLoop(ClsMonLink *l, int fd, uint64_t gen, ClsMonReader *reader) {
  clsMonReaderInit(reader);
  for (;;) {
    size_t room = 0;
    uint8_t *space = clsMonReaderSpace(reader, &room);
    ssize_t n = recv(fd, space, room, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    clsMonReaderCommit(reader, static_cast<size_t>(n));
    ClsMonHead head;
    const uint8_t *payload = nullptr;
    const char *why = nullptr;
    int r;
    // One recv may bring several frames or only part of one, so frames are taken until the reader
    // has no complete one left (0) or rejects the stream (negative).
    while ((r = clsMonReaderNext(reader, &head, &payload, &why)) == 1) {
      deliver(l, gen, head, payload);
    }
    if (r < 0) {
      badFrame(l, why);
      return;
    }
  }
}

// Over TCP: every record opened with the session before its frame goes on.
void readSealedLoop(ClsMonLink *l, int fd, uint64_t gen, SecLinkSession *s, ClsMonSealedReader *reader) {
  // Drops whatever a previous connection left half-read; the reader object is reused across
  // reconnections.
  clsMonSealedReaderInit(reader);
  uint8_t chunk[16384];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    size_t at = 0;
    // Each call reports in used how much it consumed, whether or not a frame came out. With 100
    // bytes received and a first record ending at 60, the first call delivers a frame, the second
    // takes the remaining 40 and returns 0, and the next recv continues that record.
    while (at < static_cast<size_t>(n)) {
      ClsMonHead head;
      const uint8_t *payload = nullptr;
      const char *why = nullptr;
      size_t used = 0;
      int r =
          clsMonSealedNext(reader, s, chunk + at, static_cast<size_t>(n) - at, &used, &head, &payload, &why);
      at += used;
      if (r < 0) {
        badFrame(l, why);
        return;
      }
      if (r == 1) {
        deliver(l, gen, head, payload);
      }
    }
  }
}

// Writes one frame: as it is on the Unix socket, sealed with s over TCP.
// m_writeLock held. 0 or -1 (errno).
int writeFrame(ClsMonLink *l, int fd, SecLinkSession *s, uint16_t type, uint32_t arg, uint64_t seq,
               int64_t value, const void *payload, uint32_t length) {
  if (s == nullptr) {
    return clsMonWriteFrame(fd, type, arg, seq, value, payload, length);
  }
  size_t n = clsMonSealFrame(s, type, arg, seq, value, payload, length, l->m_sealed.get());
  if (n == 0) {
    return -1;
  }
  return secLinkSendAll(fd, l->m_sealed.get(), n, secLinkMonoMs() + kSendTimeoutSec * 1000) ? 0 : -1;
}

// A connection to the daemon: its Unix socket, or over TCP from our first
// address to its first, then our second to its second, with the client's
// side of the handshake into *s (blocking afterwards, like the Unix
// socket). The descriptor, or -1 with errno and *why.
int connectDaemon(ClsMonLink *l, SecLinkSession *s, const char **why) {
  // Tries at most two address pairs, each with 1000 ms to dial and 3000 ms for the handshake. m_fd
  // is still -1 meanwhile, so clsMonLinkStop has nothing to shut down and its join waits for the
  // attempt to end.
  if (!l->tcp) {
    *why = nullptr;
    return clsMonConnect(l->path.c_str(), l->trustedUid);
  }
  for (int i = 0; i < 2; i++) {
    int err = 0;
    *why = nullptr;
    int fd = secLinkDial(l->ourIp[i], l->daemonIp[i], l->port, secLinkMonoMs() + kDialMs, why, &err);
    if (fd < 0) {
      errno = err;
      continue;
    }
    if (secLinkClientHandshake(fd, l->key, l->nodeId, SECLINK_NO_NODE, secLinkMonoMs() + kHandshakeMs, s,
                               why) != 0) {
      close(fd);
      // Set after close(), which may change errno; the caller falls back to errno when *why is
      // null.
      errno = EPERM;
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(fd);
      continue;
    }
    return fd;
  }
  return -1;
}

// Over TCP: the addresses, port and key from the platform configuration.
bool loadTcp(ClsMonLink *l) {
  // True with tcp false selects the Unix socket, also when the platform configuration cannot be
  // read. False means TCP is configured but incomplete, and the link is then not started at all.
  PlatformConf conf;
  ClusterNodeIpInfo ours;
  if (platformConfGet(&conf) != 0 || conf.busTransport != PlatformBusTransport::Tcp) {
    l->tcp = false;
    return true;
  }
  const char *role = roleName(l->hello.role);
  if (conf.clsmonAddr[0][0] == '\0' || !conf.hasClsmonPort || !conf.hasNodeId ||
      getClusterNodeIpInfoByNid(conf.nodeId, &ours) != 0) {
    SLOG("clsmon", LOG_ERR,
         "cluster monitor %s: bus_transport tcp needs node_id, clsmon_addr and clsmon_port in the platform "
         "configuration",
         role);
    return false;
  }
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0 || secLinkLoadKey(conf.busKeyFile, l->trustedUid, l->key) != 0) {
    SLOG("clsmon", LOG_ERR, "cluster monitor %s: no cluster key for the daemon's link", role);
    return false;
  }
  l->tcp = true;
  l->nodeId = conf.nodeId;
  static_assert(sizeof(l->ourIp[0]) == sizeof(ours.ip[0]) && sizeof(l->daemonIp) == sizeof(conf.clsmonAddr),
                "addresses");
  memcpy(l->ourIp, ours.ip, sizeof(l->ourIp));
  memcpy(l->daemonIp, conf.clsmonAddr, sizeof(l->daemonIp));
  l->port = conf.clsmonPort;
  l->where = std::string(l->daemonIp[0]) + ":" + std::to_string(l->port);
  l->m_sealed = std::make_unique<uint8_t[]>(CLSMON_SEALED_MAX);
  return true;
}

void closeConnection(ClsMonLink *l, int fd) {
  // Taking m_writeLock waits for a write in progress. m_fd becomes -1 under m_lock before close(),
  // so neither a later writer nor clsMonLinkStop can touch a descriptor number that the system may
  // already have reused.
  std::lock_guard<std::mutex> writeGuard(l->m_writeLock);
  {
    std::lock_guard<std::mutex> guard(l->m_lock);
    l->m_fd = -1;
    l->m_sec = nullptr;
    l->m_gen = 0;
    // Done without ok tells the waiting requests that their connection ended, so they fail now
    // instead of at their time-out.
    for (auto &w : l->m_waits) {
      w.second.done = true;
    }
    l->m_cv.notify_all();
  }
  close(fd);
}

// The link's thread: connect, say hello, publish the connection, read until it fails, close,
// pause, repeat. The owner's callbacks run on this thread, with neither lock held.
void linkMain(ClsMonLink *l) {
  auto reader = std::make_unique<ClsMonReader>();
  auto sealedReader = l->tcp ? std::make_unique<ClsMonSealedReader>() : nullptr;
  bool failureLogged = false;
  uint64_t generations = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(l->m_lock);
      if (l->m_stop) {
        return;
      }
    }
    // A new session per connection. It outlives the read loop and closeConnection, which clears
    // m_sec, so no writer can hold a pointer to it when it is freed.
    auto session = l->tcp ? std::make_unique<SecLinkSession>() : nullptr;
    const char *why = nullptr;
    int fd = connectDaemon(l, session.get(), &why);
    if (fd < 0) {
      // One warning per outage, not one per retry; a successful connection rearms it.
      if (!failureLogged) {
        SLOG("clsmon", LOG_WARNING, "cluster monitor %s: cannot reach the daemon at %s: %s; retrying",
             roleName(l->hello.role), l->where.c_str(), why != nullptr ? why : strerror(errno));
        failureLogged = true;
      }
      if (!pause(l)) {
        return;
      }
      continue;
    }
    struct timeval tv = {kSendTimeoutSec, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int said;
    {
      // The hello goes out before m_fd is published, so no other thread can get a frame in ahead
      // of it.
      std::lock_guard<std::mutex> writeGuard(l->m_writeLock);
      said = writeFrame(l, fd, session.get(), CLSMON_HELLO, 0, 0, 0, &l->hello, sizeof(l->hello));
    }
    if (said != 0) {
      close(fd);
      if (!pause(l)) {
        return;
      }
      continue;
    }
    uint64_t gen;
    {
      std::lock_guard<std::mutex> guard(l->m_lock);
      // A stop that came while m_fd was -1 found no descriptor to shut down. Without this second
      // check the thread would block in recv and clsMonLinkStop would wait in join.
      if (l->m_stop) {
        close(fd);
        return;
      }
      l->m_fd = fd;
      l->m_sec = session.get();
      // Starts at 1, which leaves 0 to mean "not connected" in m_gen and "any connection" in
      // clsMonLinkSend.
      gen = ++generations;
      l->m_gen = gen;
    }
    SLOG("clsmon", LOG_INFO, "cluster monitor %s: connected to the daemon at %s", roleName(l->hello.role),
         l->where.c_str());
    failureLogged = false;
    l->cb.onConnect(l->cb.owner, gen);
    if (session != nullptr) {
      readSealedLoop(l, fd, gen, session.get(), sealedReader.get());
    } else {
      readLoop(l, fd, gen, reader.get());
    }
    closeConnection(l, fd);
    l->cb.onDisconnect(l->cb.owner);
    SLOG("clsmon", LOG_WARNING, "cluster monitor %s: connection to the daemon lost", roleName(l->hello.role));
    if (!pause(l)) {
      return;
    }
  }
}

}  // namespace

// Must not be called while a previous thread is still joinable: assigning over it terminates the
// process. The fields are written without a lock because the thread does not exist yet.
bool clsMonLinkStart(ClsMonLink *link, const char *path, uint32_t trustedUid, uint32_t retryMs,
                     const ClsMonHello *hello, const ClsMonLinkOwner *owner) {
  link->path = path;
  link->trustedUid = trustedUid;
  link->retryMs = retryMs;
  link->hello = *hello;
  link->cb = *owner;
  link->where = path;
  if (!loadTcp(link)) {
    return false;
  }
  link->m_stop = false;
  link->m_fd = -1;
  link->m_gen = 0;
  link->m_nextSeq = 0;
  link->m_waits.clear();
  try {
    link->m_thread = std::thread(linkMain, link);
  } catch (...) {
    return false;
  }
  return true;
}

// Returns after the link's thread has ended, so it cannot be called from the owner's callbacks,
// which run on that thread. The key is wiped only after the join, since a handshake may still be
// using it; the next start loads it again.
void clsMonLinkStop(ClsMonLink *link) {
  {
    std::lock_guard<std::mutex> guard(link->m_lock);
    link->m_stop = true;
    if (link->m_fd >= 0) {
      shutdown(link->m_fd, SHUT_RDWR);
    }
    link->m_cv.notify_all();
  }
  if (link->m_thread.joinable()) {
    link->m_thread.join();
  }
  sodium_memzero(link->key, sizeof(link->key));
}

uint64_t clsMonLinkGen(ClsMonLink *link) {
  std::lock_guard<std::mutex> guard(link->m_lock);
  return link->m_gen;
}

// A nonzero gen ties the frame to one connection: an answer to something received on generation 3
// is refused once generation 4 is up. With 0 it goes to whichever connection is current.
int clsMonLinkSend(ClsMonLink *link, uint64_t gen, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                   const void *payload, uint32_t length) {
  std::lock_guard<std::mutex> writeGuard(link->m_writeLock);
  int fd;
  SecLinkSession *sec;
  {
    std::lock_guard<std::mutex> guard(link->m_lock);
    if (link->m_fd < 0 || (gen != 0 && gen != link->m_gen)) {
      return -1;
    }
    // Both stay valid after m_lock is released, because closeConnection needs the m_writeLock held
    // here.
    fd = link->m_fd;
    sec = link->m_sec;
  }
  // A failed write may have left part of a frame on the stream, so the connection is given up
  // rather than reused.
  if (writeFrame(link, fd, sec, type, arg, seq, value, payload, length) != 0) {
    SLOG("clsmon", LOG_ERR, "cluster monitor %s: write to the daemon failed: %s; reconnecting",
         roleName(link->hello.role), strerror(errno));
    shutdown(fd, SHUT_RDWR);  // the link's thread notices and reconnects
    return -1;
  }
  return 0;
}

// Blocks until the acknowledgement, the end of the connection, a stop or the time-out. Not for the
// owner's callbacks: they run on the thread that reads acknowledgements, so the wait could not be
// answered. A -1 after sending does not prove that the daemon ignored the request.
int clsMonLinkRequest(ClsMonLink *link, uint16_t type, uint32_t arg, int64_t value, const void *payload,
                      uint32_t length, uint32_t timeoutMs, int64_t *result) {
  uint64_t seq;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> guard(link->m_lock);
    if (link->m_fd < 0) {
      return -1;
    }
    // Numbers start at 1 and run on across reconnections, so an acknowledgement cannot match a
    // request of an earlier connection.
    seq = ++link->m_nextSeq;
    gen = link->m_gen;
    // Registered before sending, because the acknowledgement can arrive before clsMonLinkSend
    // returns.
    link->m_waits[seq] = ClsMonLink::Wait{false, false, 0};
  }
  if (clsMonLinkSend(link, gen, type, arg, seq, value, payload, length) != 0) {
    std::lock_guard<std::mutex> guard(link->m_lock);
    link->m_waits.erase(seq);
    return -1;
  }
  std::unique_lock<std::mutex> guard(link->m_lock);
  link->m_cv.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [link, seq] { return link->m_waits[seq].done || link->m_stop; });
  ClsMonLink::Wait w = link->m_waits[seq];
  link->m_waits.erase(seq);
  // Not done is a time-out or a stop; done without ok is a lost connection. *result is left
  // untouched in both cases.
  if (!w.done || !w.ok) {
    return -1;
  }
  *result = w.result;
  return 0;
}
