// Bus cuts between nodes, for fault tests of whole clusters: the file
// "bus-cuts" in the bus directory lists node pairs, one "A B" a line; every
// process on the bus keeps the set of nodes cut from its own node and drops
// frames both ways between them (sends to a cut node vanish and time out,
// frames from one close the connection they came on). Programs of one node
// are never cut. Compiled only with KEMO_TEST_HOOKS.
//
// The file is read at init and again whenever inotify reports it written,
// renamed into place or removed (the launcher writes it whole and renames it),
// never per frame: senders and the I/O thread test one atomic bit mask. The
// I/O thread reads the inotify descriptor, applies a new set and closes the
// connections to newly cut nodes. Cuts::mask is an atomic; the connection
// tables are taken under connLock as everywhere.
#include "syslib/rpm/rpm_bus_state.h"

#ifdef KEMO_TEST_HOOKS

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rpmbus {

namespace {

constexpr size_t kMaxCutsFile = 4096;

// The nodes cut from ours in text (e.g. "1,2", "none") for the log.
std::string maskText(uint32_t mask) {
  std::string s;
  for (uint16_t n = 0; n <= RPM_MAX_NODE_ID; n++) {
    if ((mask & (1u << n)) != 0) {
      s += s.empty() ? "" : ",";
      s += std::to_string(n);
    }
  }
  return s.empty() ? "none" : s;
}

// Reads one node id (0-15) at *p; false when none.
bool readNode(const char **p, uint16_t *node) {
  while (**p == ' ' || **p == '\t') {
    (*p)++;
  }
  if (**p < '0' || **p > '9') {
    return false;
  }
  char *end = nullptr;
  unsigned long v = strtoul(*p, &end, 10);
  if (v > RPM_MAX_NODE_ID || end == *p) {
    return false;
  }
  *p = end;
  *node = static_cast<uint16_t>(v);
  return true;
}

// The nodes the file cuts from self: a missing file cuts none; a line that
// does not read as two node ids is logged and skipped.
uint32_t readCutsFile(uint16_t self) {
  std::string path = bus().busDir + "/" + RPM_CUTS_FILE;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      SLOG("rpm", LOG_WARNING, "rpm: bus cuts file %s: %s", path.c_str(), strerror(errno));
    }
    return 0;
  }
  char text[kMaxCutsFile + 1];
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, text + have, kMaxCutsFile - have);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    have += static_cast<size_t>(r);
    if (have == kMaxCutsFile) {
      break;
    }
  }
  close(fd);
  text[have] = '\0';
  uint32_t mask = 0;
  int lineNo = 0;
  for (char *line = text; line != nullptr && *line != '\0';) {
    char *nl = strchr(line, '\n');
    if (nl != nullptr) {
      *nl = '\0';
    }
    lineNo++;
    const char *p = line;
    uint16_t a = 0;
    uint16_t b = 0;
    bool blank = strspn(line, " \t") == strlen(line);
    if (!blank) {
      if (!readNode(&p, &a) || !readNode(&p, &b) || strspn(p, " \t") != strlen(p)) {
        SLOG("rpm", LOG_WARNING, "rpm: bus cuts file line %d ignored: \"%.40s\"", lineNo, line);
      } else if (a == self && b != self) {
        mask |= 1u << b;
      } else if (b == self && a != self) {
        mask |= 1u << a;
      }
    }
    line = nl != nullptr ? nl + 1 : nullptr;
  }
  return mask;
}

// Takes a new set; true when it cuts a node that was not cut before.
bool applyCuts(uint32_t mask) {
  uint32_t old = bus().cuts.mask.exchange(mask);
  if (old != mask) {
    SLOG("rpm", LOG_NOTICE, "rpm: bus cut from nodes %s (was %s)", maskText(mask).c_str(),
         maskText(old).c_str());
  }
  return (mask & ~old) != 0;
}

// I/O thread: shuts down every connection whose peer is a cut node; the I/O
// thread then meets its end and closes it as any other (closing it here would
// free connections that events of the same epoll batch still point at).
// Inbound connections that have not named their sender yet are judged by
// their first frame.
void shutCutConns() {
  std::vector<RpmConn *> cut;
  {
    std::lock_guard<std::mutex> guard(bus().connLock);
    for (RpmConn *c : bus().allConns) {
      if ((c->outbound || c->peerBound) && cutFrom(c->peer.nodeId)) {
        rpmConnAcquire(c);
        cut.push_back(c);
      }
    }
  }
  for (RpmConn *c : cut) {
    {
      std::lock_guard<std::mutex> guard(c->wlock);
      c->broken.store(true);
      if (c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
      }
    }
    rpmConnRelease(c);
  }
}

}  // namespace

bool cutFrom(uint16_t node) {
  return node <= RPM_MAX_NODE_ID && node != bus().nodeId && (bus().cuts.mask.load() & (1u << node)) != 0;
}

void cutsStart() {
  Cuts &k = bus().cuts;
  k.watch.owner = &k;
  k.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (k.fd >= 0 &&
      inotify_add_watch(k.fd, bus().busDir.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) < 0) {
    close(k.fd);
    k.fd = -1;
  }
  if (k.fd < 0) {
    SLOG("rpm", LOG_WARNING, "rpm: bus cuts not watched: %s", strerror(errno));
  } else {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &k.watch;
    epoll_ctl(bus().epollFd, EPOLL_CTL_ADD, k.fd, &ev);
  }
  // After the watch, so that a change from now on is seen either here or as an event.
  applyCuts(readCutsFile(bus().nodeId));
}

void cutsOnEvent() {
  Cuts &k = bus().cuts;
  alignas(inotify_event) char events[4096];
  bool reread = false;
  for (;;) {
    ssize_t r = read(k.fd, events, sizeof(events));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    for (ssize_t off = 0; off < r;) {
      const auto *e = reinterpret_cast<const inotify_event *>(events + off);
      if ((e->mask & IN_Q_OVERFLOW) != 0 || (e->len > 0 && strcmp(e->name, RPM_CUTS_FILE) == 0)) {
        reread = true;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (reread && applyCuts(readCutsFile(bus().nodeId))) {
    shutCutConns();
  }
}

void cutsStop() {
  Cuts &k = bus().cuts;
  if (k.fd >= 0) {
    close(k.fd);
    k.fd = -1;
  }
  k.mask.store(0);
}

}  // namespace rpmbus

#endif  // KEMO_TEST_HOOKS
