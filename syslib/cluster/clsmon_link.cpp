// The reconnecting connection to the cluster monitor daemon. The link's own
// thread connects, reads and closes; other threads only write (under
// m_writeLock, which the closer also takes, so nobody writes to a descriptor
// that is being closed) and wait for acknowledgements (under m_lock). Lock
// order: m_writeLock before m_lock.
#include "syslib/cluster/clsmon_link.h"

#include "syslib/slog/slog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

constexpr int kSendTimeoutSec = 5;  // a daemon that stops reading cannot block a writer longer

const char *roleName(uint16_t role) { return role == CLSMON_ROLE_EVENTS ? "event proxy" : "monitor client"; }

// Waits retryMs or until stop. False when the link is stopping.
bool pause(ClsMonLink *l) {
  std::unique_lock<std::mutex> guard(l->m_lock);
  l->m_cv.wait_for(guard, std::chrono::milliseconds(l->retryMs), [l] { return l->m_stop; });
  return !l->m_stop;
}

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
    while ((r = clsMonReaderNext(reader, &head, &payload, &why)) == 1) {
      if (head.type == CLSMON_ACK) {
        std::lock_guard<std::mutex> guard(l->m_lock);
        auto it = l->m_waits.find(head.seq);
        if (it != l->m_waits.end() && !it->second.done) {
          it->second.done = true;
          it->second.ok = true;
          it->second.result = head.value;
          l->m_cv.notify_all();
        }
        continue;
      }
      l->cb.onFrame(l->cb.owner, gen, &head, payload);
    }
    if (r < 0) {
      SLOG("clsmon", LOG_ERR, "cluster monitor %s: bad frame from the daemon (%s); reconnecting",
           roleName(l->hello.role), why);
      return;
    }
  }
}

void closeConnection(ClsMonLink *l, int fd) {
  std::lock_guard<std::mutex> writeGuard(l->m_writeLock);
  {
    std::lock_guard<std::mutex> guard(l->m_lock);
    l->m_fd = -1;
    l->m_gen = 0;
    for (auto &w : l->m_waits) {
      w.second.done = true;
    }
    l->m_cv.notify_all();
  }
  close(fd);
}

void linkMain(ClsMonLink *l) {
  auto reader = std::make_unique<ClsMonReader>();
  bool failureLogged = false;
  uint64_t generations = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(l->m_lock);
      if (l->m_stop) {
        return;
      }
    }
    int fd = clsMonConnect(l->path.c_str(), l->trustedUid);
    if (fd < 0) {
      if (!failureLogged) {
        SLOG("clsmon", LOG_WARNING, "cluster monitor %s: cannot reach the daemon at %s: %s; retrying",
             roleName(l->hello.role), l->path.c_str(), strerror(errno));
        failureLogged = true;
      }
      if (!pause(l)) {
        return;
      }
      continue;
    }
    struct timeval tv = {kSendTimeoutSec, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (clsMonWriteFrame(fd, CLSMON_HELLO, 0, 0, 0, &l->hello, sizeof(l->hello)) != 0) {
      close(fd);
      if (!pause(l)) {
        return;
      }
      continue;
    }
    uint64_t gen;
    {
      std::lock_guard<std::mutex> guard(l->m_lock);
      if (l->m_stop) {
        close(fd);
        return;
      }
      l->m_fd = fd;
      gen = ++generations;
      l->m_gen = gen;
    }
    SLOG("clsmon", LOG_INFO, "cluster monitor %s: connected to the daemon at %s", roleName(l->hello.role),
         l->path.c_str());
    failureLogged = false;
    l->cb.onConnect(l->cb.owner, gen);
    readLoop(l, fd, gen, reader.get());
    closeConnection(l, fd);
    l->cb.onDisconnect(l->cb.owner);
    SLOG("clsmon", LOG_WARNING, "cluster monitor %s: connection to the daemon lost", roleName(l->hello.role));
    if (!pause(l)) {
      return;
    }
  }
}

}  // namespace

bool clsMonLinkStart(ClsMonLink *link, const char *path, uint32_t trustedUid, uint32_t retryMs,
                     const ClsMonHello *hello, const ClsMonLinkOwner *owner) {
  link->path = path;
  link->trustedUid = trustedUid;
  link->retryMs = retryMs;
  link->hello = *hello;
  link->cb = *owner;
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
}

uint64_t clsMonLinkGen(ClsMonLink *link) {
  std::lock_guard<std::mutex> guard(link->m_lock);
  return link->m_gen;
}

int clsMonLinkSend(ClsMonLink *link, uint64_t gen, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                   const void *payload, uint32_t length) {
  std::lock_guard<std::mutex> writeGuard(link->m_writeLock);
  int fd;
  {
    std::lock_guard<std::mutex> guard(link->m_lock);
    if (link->m_fd < 0 || (gen != 0 && gen != link->m_gen)) {
      return -1;
    }
    fd = link->m_fd;
  }
  if (clsMonWriteFrame(fd, type, arg, seq, value, payload, length) != 0) {
    SLOG("clsmon", LOG_ERR, "cluster monitor %s: write to the daemon failed: %s; reconnecting",
         roleName(link->hello.role), strerror(errno));
    shutdown(fd, SHUT_RDWR);  // the link's thread notices and reconnects
    return -1;
  }
  return 0;
}

int clsMonLinkRequest(ClsMonLink *link, uint16_t type, uint32_t arg, int64_t value, const void *payload,
                      uint32_t length, uint32_t timeoutMs, int64_t *result) {
  uint64_t seq;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> guard(link->m_lock);
    if (link->m_fd < 0) {
      return -1;
    }
    seq = ++link->m_nextSeq;
    gen = link->m_gen;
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
  if (!w.done || !w.ok) {
    return -1;
  }
  *result = w.result;
  return 0;
}
