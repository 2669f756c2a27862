// The cluster monitor daemon's loop: accepts connections on its socket, reads
// checked frames and hands them to daemon_frames.cpp, asks for heartbeats,
// feeds clustermon_core and sends what it decides, and keeps the state file.
// Everything runs on the thread of monDaemonRun; sockets are non-blocking
// with an output buffer each, so a peer that stops reading cannot stall the
// daemon (it is dropped when its buffer grows too large). Nodes over TCP
// (MonDaemonConfig::tcpConfPath) run the channel's handshake step by step as
// their input arrives (syslib/seclink) and then send sealed frames; a peer
// without the key, or whose claimed node does not own the address it comes
// from, is refused and logged once a minute per address and reason.
#include "tools/clustermon/clustermon_daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/clsmon_wire.h"
#include "syslib/cluster/dirty_flags.h"
#include "syslib/cluster/event_proxy.h"
#include "tools/clustermon/clustermon_core.h"
#include "tools/clustermon/daemon_state.h"

namespace clustermon {

// Turns socket input, the clock and lost connections into input for the core, and the core's
// decisions into frames for the nodes. Each turn of monDaemonRun reads ready connections, accepts
// new ones, closes the marked ones and asks for heartbeats; then step lets the core decide and
// sends the outcome. The functions share MonDaemon without a lock because they run on the loop's
// thread. Senders and readers only mark a Conn as closing and leave its removal to closeConn, so
// pointers and loops over conns stay valid meanwhile. monDaemonCreate comes first, and
// monDaemonDestroy follows once the loop has returned.
uint64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// ---- output ------------------------------------------------------------------

namespace {

// Sends from the front of c->out until it is empty or the kernel takes no more. The rest stays in
// order, and monDaemonRun asks poll for POLLOUT while the buffer is not empty, which brings it
// back here.
void flushConn(MonDaemon *d, Conn *c) {
  while (!c->out.empty() && !c->closing) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        daemonLog(d, "connection %llu: send failed: %s", static_cast<unsigned long long>(c->id),
                  strerror(errno));
        c->closing = true;
      }
      return;
    }
    c->out.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace

// Queues one frame and tries to send it at once. The caller gets no result: a closing connection
// swallows the frame, and a failure shows only in c->closing. payload may be null when length is
// 0, as in the heartbeat request.
void sendFrame(MonDaemon *d, Conn *c, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
               const void *payload, uint32_t length) {
  if (c->closing) {
    return;
  }
  // Tested before anything is appended, so a frame is queued whole or not at all.
  if (c->out.size() + sizeof(ClsMonHead) + length > kMaxOutBuffer) {
    daemonLog(d, "connection %llu (node %u) does not read; dropped", static_cast<unsigned long long>(c->id),
              c->who.nodeId);
    c->closing = true;
    return;
  }
  if (c->sec != nullptr) {
    // Keep an offset, not a pointer, because the resize may move the buffer. It grows by the
    // largest sealed size, the frame is sealed in place, and the second resize cuts it back to the
    // n bytes used.
    size_t at = c->out.size();
    c->out.resize(at + CLSMON_SEALED_MAX);
    size_t n = clsMonSealFrame(c->sec.get(), type, arg, seq, value, payload, length,
                               reinterpret_cast<uint8_t *>(&c->out[at]));
    c->out.resize(at + n);
  } else {
    ClsMonHead head;
    clsMonMakeHead(&head, type, arg, seq, value, length);
    c->out.append(reinterpret_cast<const char *>(&head), sizeof(head));
    if (length != 0) {
      c->out.append(static_cast<const char *>(payload), length);
    }
  }
  flushConn(d, c);
}

// Finds the connection on which a node speaks in one role. Before its hello a connection has no
// identity, and one marked closing counts as gone although it is still in conns.
Conn *nodeConn(MonDaemon *d, uint16_t node, uint16_t role) {
  for (auto &c : d->conns) {
    if (c->hello && !c->closing && c->who.role == role && c->who.nodeId == node) {
      return c.get();
    }
  }
  return nullptr;
}

// Connection numbers come from ++nextConnId in acceptConns and are not reused, so a remembered
// number of a closed peer gives null here, where a remembered Conn pointer would dangle.
Conn *connById(MonDaemon *d, uint64_t id) {
  for (auto &c : d->conns) {
    if (c->id == id && !c->closing) {
      return c.get();
    }
  }
  return nullptr;
}

// ---- failure injection -----------------------------------------------------------

bool takeInjectedFailure(MonDaemon *d, uint16_t node, uint32_t key) {
  if (node >= MON_NODES) {
    return false;
  }
  auto it = d->failCount[node].find(key);
  if (it == d->failCount[node].end() || it->second == 0) {
    return false;
  }
  // Each call uses up one failure. With a count of 2 the first call leaves 1, the second reaches 0
  // and erases the entry, and the third returns false.
  if (--it->second == 0) {
    d->failCount[node].erase(it);
  }
  return true;
}

// ---- sending operations -----------------------------------------------------------

OpLogEntry *runOp(MonDaemon *d, uint16_t node, uint32_t slot, uint64_t seq, uint64_t token, uint32_t qop,
                  const void *payload, uint32_t length, bool core, uint64_t nowMs) {
  // The caller must tell three outcomes apart: null when no registered client can take the
  // operation, an entry with injected set that is already finished with -1, and an open entry
  // whose frame was handed to sendFrame.
  Conn *c = nodeConn(d, node, CLSMON_ROLE_CLIENT);
  if (c == nullptr || !c->registered) {
    daemonLog(d, "node %u: no registered client for %s", node, opNameOf(slot, qop));
    return nullptr;
  }
  OpLogEntry *e = logOp(d, seq, node, slot, qop, token, nowMs);
  e->core = core;
  // An injected failure ends the run here. The node is sent nothing, so no result will arrive for
  // this number.
  if (takeInjectedFailure(d, node, slot)) {
    e->injected = true;
    finishOp(e, -1, nowMs);
    daemonLog(d, "node %u: %s (run %llu) fails as injected", node, opNameOf(slot, qop),
              static_cast<unsigned long long>(seq));
    return e;
  }
  // The token travels in the frame's signed value field. 0 marks a run the daemon ordered itself,
  // another number one that the node queued.
  sendFrame(d, c, CLSMON_RUN_OP, slot, seq, static_cast<int64_t>(token), payload, length);
  daemonLog(d, "node %u: %s ordered (run %llu%s)", node, opNameOf(slot, qop),
            static_cast<unsigned long long>(seq), token != 0 ? ", queued by the node" : "");
  return e;
}

namespace {

void sendCoreActions(MonDaemon *d, const MonAction *actions, size_t count, uint64_t nowMs) {
  for (size_t i = 0; i < count; i++) {
    const MonAction *a = &actions[i];
    daemonLog(d, "decision: %s node %u (epoch %u, master %u, slave %u, nodemap 0x%x)", opNameOf(a->slot, 0),
              a->node, a->record.epoch, a->record.masterId, a->record.slaveId, a->record.nodeMap);
    OpLogEntry *e = runOp(d, a->node, a->slot, a->seq, 0, 0, &a->record, sizeof(a->record), true, nowMs);
    // In this case and the next no frame went out, so no answer can come. The core is told -1 at
    // once; otherwise it would be left with a run that nobody answers.
    if (e == nullptr) {
      monCoreResult(&d->core, a->node, a->seq, -1, nowMs);
    } else if (e->injected) {
      monCoreResult(&d->core, a->node, a->seq, -1, nowMs);
    }
  }
}

}  // namespace

// Sends to the event proxies: all of them when onlyNode is CLSMON_NO_NODE, else that node's.
// Nothing is kept for a proxy that connects later, and the event is logged even when no proxy was
// there.
void broadcastEvent(MonDaemon *d, uint32_t eventId, const void *data, uint32_t length, uint16_t onlyNode) {
  for (auto &c : d->conns) {
    if (c->hello && !c->closing && c->who.role == CLSMON_ROLE_EVENTS &&
        (onlyNode == CLSMON_NO_NODE || c->who.nodeId == onlyNode)) {
      sendFrame(d, c.get(), CLSMON_EVENT, eventId, 0, 0, data, length);
    }
  }
  logEvent(d, CLSMON_NO_NODE, "sent", eventId, length);
}

void sendView(MonDaemon *d, Conn *c) {
  ClsMonView view;
  memset(&view, 0, sizeof(view));
  view.masterId = d->core.formed ? d->core.master : MON_NO_NODE;
  view.onlineMap = monCoreOnlineMap(&d->core);
  sendFrame(d, c, CLSMON_VIEW, 0, 0, 0, &view, sizeof(view));
}

void sendValue(MonDaemon *d, Conn *c, const std::string &key, const std::string &value) {
  // Key and value each end with a NUL and the length covers both: online_upgrade set to 1 makes 14
  // + 1 + 1 + 1 = 17 bytes. A NUL inside the key would move the place where the value starts.
  std::string payload = key;
  payload.push_back('\0');
  payload += value;
  payload.push_back('\0');
  sendFrame(d, c, CLSMON_SET_VALUE, 0, 0, 0, payload.data(), static_cast<uint32_t>(payload.size()));
}

std::string dirtyText(const uint8_t *flags) {
  std::string text;
  for (uint32_t i = 0; i < DIRTY_FLAG_MATRIX_SIZE; i++) {
    text.push_back(static_cast<char>('0' + (flags[i] <= 9 ? flags[i] : 9)));
  }
  return text;
}

namespace {

// The state file keeps what the platform keeps across restarts of the
// daemon: the epoch and the cluster-wide dirty flags. Rewritten (synced,
// then renamed) whenever one of them changed.
void saveState(MonDaemon *d) {
  if (d->statePath.empty()) {
    return;
  }
  std::string text =
      "epoch=" + std::to_string(d->core.epoch) + "\ndirty=" + dirtyText(d->core.base.dirtyFlags) + "\n";
  // step calls this every turn, so an unchanged text must cost no disk write. savedState is set
  // only after the rename, hence a failed save is tried again on the next turn.
  if (text == d->savedState) {
    return;
  }
  // Written under another name in the same directory and then renamed over the old file, so a
  // daemon that dies while writing leaves the previous state whole.
  std::string tmp = d->statePath + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    daemonLog(d, "cannot write %s: %s", tmp.c_str(), strerror(errno));
    return;
  }
  // A short write counts as a failure. fsync comes before the rename so that the final name does
  // not come to stand for data that is not on the disk yet.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), d->statePath.c_str()) != 0) {
    daemonLog(d, "cannot save the state in %s", d->statePath.c_str());
    return;
  }
  d->savedState = text;
}

// Reads the state file into *epoch and flags (a file without a dirty line
// leaves them 0). 1 when there is no state file yet: a new cluster.
int loadState(const MonDaemonConfig *cfg, uint32_t *epoch, uint8_t *flags) {
  *epoch = 0;
  if (cfg->statePath == nullptr) {
    return 0;
  }
  int fd = open(cfg->statePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file makes a new cluster. A file that exists but cannot be opened gives epoch
    // 0 and leaves the flags alone, so the caller does not declare copies valid that may be stale.
    return errno == ENOENT ? 1 : 0;
  }
  // The longest text saveState writes has 48 bytes: 6 + 10 for the epoch, a newline, 6 + 24 for
  // the flags, a newline. The zeroed array and the byte held back keep it terminated.
  char text[128] = "";
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  unsigned int e = 0;
  char digits[DIRTY_FLAG_MATRIX_SIZE + 1] = "";
  if (n <= 0 || sscanf(text, "epoch=%u", &e) != 1) {
    return 0;
  }
  *epoch = e;
  const char *line = strstr(text, "\ndirty=");
  // The flags are taken together or not at all: the scan stops at a character outside 0 to 2, and
  // a line with too few digits then fails the length test.
  if (line != nullptr && sscanf(line, "\ndirty=%24[0-2]", digits) == 1 &&
      strlen(digits) == DIRTY_FLAG_MATRIX_SIZE) {
    for (uint32_t i = 0; i < DIRTY_FLAG_MATRIX_SIZE; i++) {
      flags[i] = static_cast<uint8_t>(digits[i] - '0');
    }
  }
  return 0;
}

// A new cluster's NVRAM holds nothing stale: every expected node's copies
// count as valid, as the master's "set kemo dirty" row writes them after a
// start (in write through the NVRAM copies invalid).
void setNewClusterDirtyFlags(MonState *core) {
  for (uint32_t node = 0; node < DIRTY_FLAG_NODES; node++) {
    if ((core->expectedMap & (1u << node)) == 0) {
      continue;
    }
    for (uint32_t type = 0; type < DIRTY_FLAG_TYPES; type++) {
      bool nvramInWriteThrough = type == 1 && core->base.writeMode == 2;
      // The matrix has one row of nodes per type, so with eight nodes node 0 sits at 0, 8 and 16.
      // In write mode 2 its entry 8 becomes invalid and the other two valid.
      core->base.dirtyFlags[type * DIRTY_FLAG_NODES + node] =
          nvramInWriteThrough ? DIRTY_FLAG_INVALID : DIRTY_FLAG_VALID;
    }
  }
}

// After every event: decisions, then what the nodes must hear about them.
void step(MonDaemon *d, uint64_t nowMs) {
  MonAction actions[2 * MON_NODES];
  // An order that fails at once is reported to the core inside sendCoreActions and can lead to a
  // new decision, so the core is asked again in the same turn. Four rounds bound this; anything
  // left waits for the next turn.
  for (int round = 0; round < 4; round++) {
    size_t count = monCoreStep(&d->core, nowMs, actions, sizeof(actions) / sizeof(actions[0]));
    if (count == 0) {
      break;
    }
    sendCoreActions(d, actions, count, nowMs);
  }
  uint32_t online = monCoreOnlineMap(&d->core);
  uint16_t master = d->core.formed ? d->core.master : MON_NO_NODE;
  // A new master alone sends just the view to the clients; a changed online map also sends the
  // event to the proxies.
  if (online != d->lastOnline || master != d->lastMaster) {
    if (online != d->lastOnline) {
      daemonLog(d, "online map 0x%x (was 0x%x)", online, d->lastOnline);
      broadcastEvent(d, EVENT_NODE_ONLINE_MAP, &online, sizeof(online), CLSMON_NO_NODE);
    }
    d->lastOnline = online;
    d->lastMaster = master;
    for (auto &c : d->conns) {
      if (c->hello && !c->closing && c->who.role == CLSMON_ROLE_CLIENT) {
        sendView(d, c.get());
      }
    }
  }
  saveState(d);
}

// ---- heartbeats ----------------------------------------------------------------------

void askHeartbeats(MonDaemon *d, uint64_t nowMs) {
  for (auto &c : d->conns) {
    if (!c->hello || c->closing || c->who.role != CLSMON_ROLE_CLIENT || !c->registered) {
      continue;
    }
    uint16_t node = c->who.nodeId;
    if (takeInjectedFailure(d, node, CLS_MON_OP_HEARTBEAT)) {
      continue;  // this heartbeat goes missing
    }
    uint64_t seq = ++d->nextSeq;
    // A ring per node: the slot follows from the number, and a later request can overwrite it.
    // Whoever looks an answer up must compare slot->seq with the answer's number, or it may take
    // the time of another request.
    HbAsk *slot = &d->asks[node][seq % kHbAsks];
    slot->seq = seq;
    slot->askedMs = nowMs;
    sendFrame(d, c.get(), CLSMON_HB_REQ, 0, seq, 0, nullptr, 0);
  }
}

// The claim check of a TCP peer: node's addresses in the configuration.
bool ownsAddr(void *daemon, uint16_t node, const char *ip) {
  const auto *d = static_cast<const MonDaemon *>(daemon);
  return node <= PLATFORM_MAX_NODE_ID && d->tcpConf.nodeAddr[node][0][0] != '\0' &&
         (strcmp(d->tcpConf.nodeAddr[node][0], ip) == 0 || strcmp(d->tcpConf.nodeAddr[node][1], ip) == 0);
}

void refuse(MonDaemon *d, Conn *c, const char *why) {
  if (secLinkRefusalFirst(&d->refusals, c->sec->peerIp, why)) {
    daemonLog(d, "connection from %s (claims node %u) refused: %s (logged once a minute)", c->sec->peerIp,
              c->sec->peerNode, why);
  }
  c->closing = true;
}

// Input of a TCP peer: the handshake's steps, then sealed frames.
void takeTcpInput(MonDaemon *d, Conn *c, const uint8_t *bytes, size_t n, uint64_t nowMs) {
  size_t at = 0;
  while (at < n && !c->closing) {
    SecLinkSession *s = c->sec.get();
    size_t used = 0;
    const char *why = nullptr;
    if (s->stage != SecLinkSession::Stage::Open) {
      // The full length of the current step's message. take stops exactly there, because sealed
      // frames may follow the proof in the same chunk and belong to the reader below.
      size_t need = s->stage == SecLinkSession::Stage::AwaitHello ? SECLINK_HELLO_SIZE : SECLINK_PROOF_SIZE;
      size_t take = std::min(need - c->handshakeIn.size(), n - at);
      c->handshakeIn.append(reinterpret_cast<const char *>(bytes + at), take);
      at += take;
      uint8_t out[SECLINK_HELLO_SIZE];
      size_t outLength = 0;
      int r = secLinkServerStep(s, d->key, SECLINK_NO_NODE, ownsAddr, d,
                                reinterpret_cast<const uint8_t *>(c->handshakeIn.data()),
                                c->handshakeIn.size(), &used, out, &outLength, &why);
      if (r < 0) {
        refuse(d, c, why);
        return;
      }
      if (r == 1) {
        // handshakeIn holds one step's message at a time. Left uncleared, it would make need -
        // size() wrong for the next step, whose message has its own length.
        c->handshakeIn.clear();
        c->out.append(reinterpret_cast<const char *>(out), outLength);
        flushConn(d, c);
      }
      continue;
    }
    ClsMonHead head;
    const uint8_t *payload = nullptr;
    int r = clsMonSealedNext(c->sealed.get(), s, bytes + at, n - at, &used, &head, &payload, &why);
    at += used;
    if (r < 0) {
      daemonLog(d, "connection %llu from %s (node %u): bad frame (%s); closed",
                static_cast<unsigned long long>(c->id), s->peerIp, s->peerNode, why);
      c->closing = true;
    } else if (r == 1) {
      handleFrame(d, c, &head, payload, nowMs);
    }
  }
}

// Reads what the peer sent: over TCP into a chunk that the handshake and
// the sealed reader take, else straight into the frame reader.
void readConn(MonDaemon *d, Conn *c, uint64_t nowMs) {
  uint8_t chunk[16384];
  for (;;) {
    size_t room = sizeof(chunk);
    uint8_t *space = c->sec != nullptr ? chunk : clsMonReaderSpace(c->reader.get(), &room);
    ssize_t n = recv(c->fd, space, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n <= 0) {
      c->closing = true;
      return;
    }
    if (c->sec != nullptr) {
      takeTcpInput(d, c, chunk, static_cast<size_t>(n), nowMs);
      if (c->closing) {
        return;
      }
      continue;
    }
    clsMonReaderCommit(c->reader.get(), static_cast<size_t>(n));
    ClsMonHead head;
    const uint8_t *payload = nullptr;
    const char *why = nullptr;
    int r = 0;
    // One read can bring several frames. closing is tested before each, because handling a frame
    // may mark the connection, and its later frames must then not count.
    while (!c->closing && (r = clsMonReaderNext(c->reader.get(), &head, &payload, &why)) == 1) {
      handleFrame(d, c, &head, payload, nowMs);
    }
    if (!c->closing && r < 0) {
      daemonLog(d, "connection %llu (node %d): bad frame (%s); closed",
                static_cast<unsigned long long>(c->id), c->hello ? c->who.nodeId : -1, why);
      c->closing = true;
    }
    if (c->closing) {
      return;
    }
  }
}

// Takes a Conn out of conns, so c dangles after the erase and the entries behind index move down
// by one. The caller walks from the end, which keeps the indexes still to visit right.
void closeConn(MonDaemon *d, size_t index, uint64_t nowMs) {
  Conn *c = d->conns[index].get();
  if (c->hello && c->who.role == CLSMON_ROLE_CLIENT) {
    daemonLog(d, "node %u monitor client disconnected", c->who.nodeId);
    // The core hears only of the loss of a registered client. step runs later in the same turn and
    // can decide on it at once.
    if (c->registered) {
      monCoreGone(&d->core, c->who.nodeId, nowMs);
    }
  } else if (c->hello && c->who.role == CLSMON_ROLE_EVENTS) {
    daemonLog(d, "node %u event proxy disconnected", c->who.nodeId);
  }
  close(c->fd);
  d->conns.erase(d->conns.begin() + static_cast<long>(index));
}

// Accepts on listenFd: the Unix socket (peers checked by SO_PEERCRED) or a
// TCP listener (peers checked by the handshake that follows).
void acceptConns(MonDaemon *d, int listenFd, bool tcp, uint64_t nowMs) {
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    int fd = accept4(listenFd, tcp ? reinterpret_cast<sockaddr *>(&from) : nullptr, tcp ? &fromLen : nullptr,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        daemonLog(d, "accept failed: %s", strerror(errno));
      }
      return;
    }
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (!tcp &&
        (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != d->cfg.trustedUid)) {
      daemonLog(d, "connection from uid %d refused", len == sizeof(cred) ? static_cast<int>(cred.uid) : -1);
      close(fd);
      continue;
    }
    // A connection marked closing in this turn still counts, since the accepts run before
    // closeConn.
    if (d->conns.size() >= kMaxConnections) {
      daemonLog(d, "too many connections; one refused");
      close(fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = ++d->nextConnId;
    c->reader = std::make_unique<ClsMonReader>();
    clsMonReaderInit(c->reader.get());
    c->hello = false;
    memset(&c->who, 0, sizeof(c->who));
    c->registered = false;
    c->closing = false;
    if (tcp) {
      secLinkSetNoDelay(fd);
      c->sec = std::make_unique<SecLinkSession>();
      if (inet_ntop(AF_INET, &from.sin_addr, c->sec->peerIp, sizeof(c->sec->peerIp)) == nullptr) {
        snprintf(c->sec->peerIp, sizeof(c->sec->peerIp), "?");
      }
      c->handshakeDeadlineMs = nowMs + kHandshakeMs;
      c->sealed = std::make_unique<ClsMonSealedReader>();
      clsMonSealedReaderInit(c->sealed.get());
    }
    d->conns.push_back(std::move(c));
  }
}

int checkSocketDir(const MonDaemonConfig *cfg, std::string *why) {
  std::string path = cfg->socketPath;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    *why = "the socket path must be absolute and not in /";
    return -1;
  }
  std::string dir = path.substr(0, slash);
  struct stat st;
  // lstat does not follow a link, so a symbolic link in the directory's place is refused. The mode
  // test rejects every group and other bit: 0750 & 0077 is 050, while 0700 gives 0.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != cfg->trustedUid ||
      (st.st_mode & 0077) != 0) {
    *why = "the socket's directory " + dir + " must be a directory of the trusted user, mode 0700";
    return -1;
  }
  return 0;
}

// A socket at path: replaced when nobody listens (a daemon that died), kept
// (and refused) when a daemon answers or when it is another kind of file.
int clearStaleSocket(const MonDaemonConfig *cfg, std::string *why) {
  struct stat st;
  if (lstat(cfg->socketPath, &st) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *why = std::string(cfg->socketPath) + " exists and is not a socket";
    return -1;
  }
  int fd = clsMonConnect(cfg->socketPath, cfg->trustedUid);
  // Only a refused connection shows that nobody listens. Any other failure counts as a live
  // daemon, because unlinking its socket would cut it off from new clients.
  if (fd >= 0 || errno != ECONNREFUSED) {
    if (fd >= 0) {
      close(fd);
    }
    *why = "another daemon listens on " + std::string(cfg->socketPath);
    return -1;
  }
  return unlink(cfg->socketPath);
}

// Reads the TCP configuration and the cluster key and listens on both
// clsmon_addr addresses (one of them serving is enough: nodes try both).
int listenTcp(MonDaemon *d, const char *path, std::string *why) {
  std::string text;
  char err[256] = "";
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < 65536) {
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  if (fd < 0 || platformConfParse(text.data(), text.size(), &d->tcpConf, err, sizeof(err), nullptr) != 0) {
    *why = std::string(path) + ": " + (fd < 0 ? strerror(errno) : err);
    return -1;
  }
  const PlatformConf &pc = d->tcpConf;
  if (pc.busTransport != PlatformBusTransport::Tcp || pc.clsmonAddr[0][0] == '\0' || !pc.hasClsmonPort) {
    *why = std::string(path) + " must say bus_transport = tcp, clsmon_addr and clsmon_port";
    return -1;
  }
  if (sodium_init() < 0 || secLinkLoadKey(pc.busKeyFile, d->cfg.trustedUid, d->key) != 0) {
    *why = "no cluster key (bus_key_file)";
    return -1;
  }
  for (const char *ip : pc.clsmonAddr) {
    int l = secLinkListen(ip, pc.clsmonPort);
    if (l < 0) {
      daemonLog(d, "cannot listen on %s:%u: %s", ip, pc.clsmonPort, strerror(errno));
      continue;
    }
    d->tcpFds.push_back(l);
    daemonLog(d, "listening on %s:%u for nodes over TCP", ip, pc.clsmonPort);
  }
  if (d->tcpFds.empty()) {
    *why = "none of clsmon_addr can be listened on";
    return -1;
  }
  d->tcp = true;
  return 0;
}

// TCP peers that have not proven the key in time are closed.
void sweepHandshakes(MonDaemon *d, uint64_t nowMs) {
  for (auto &c : d->conns) {
    if (c->sec != nullptr && c->sec->stage != SecLinkSession::Stage::Open && !c->closing &&
        nowMs >= c->handshakeDeadlineMs) {
      refuse(d, c.get(), "no handshake in time");
    }
  }
}

}  // namespace

}  // namespace clustermon

using namespace clustermon;

MonDaemon *monDaemonCreate(const MonDaemonConfig *cfg) {
  auto d = std::make_unique<MonDaemon>();
  d->cfg = *cfg;
  d->listenFd = -1;
  d->wakeFd = -1;
  d->tcp = false;
  sodium_memzero(d->key, sizeof(d->key));
  std::string why;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108 bytes of sun_path on Linux the longest path has
  // 107 characters.
  if (cfg->socketPath == nullptr || strlen(cfg->socketPath) >= sizeof(addr.sun_path)) {
    daemonLog(d.get(), "the socket path is missing or longer than %zu characters", sizeof(addr.sun_path) - 1);
    return nullptr;
  }
  // With a loss time-out no longer than the interval, a node could be lost between two requests.
  // The map is held to eight bits, nodes 0 to 7.
  if (cfg->hbIntervalMs == 0 || cfg->lossTimeoutMs <= cfg->hbIntervalMs || cfg->expectedMap == 0 ||
      cfg->expectedMap > 0xFF) {
    daemonLog(d.get(), "bad configuration: nodes 0x%x, heartbeat %u ms, loss time-out %u ms",
              cfg->expectedMap, cfg->hbIntervalMs, cfg->lossTimeoutMs);
    return nullptr;
  }
  if (checkSocketDir(cfg, &why) != 0 || clearStaleSocket(cfg, &why) != 0) {
    daemonLog(d.get(), "cannot listen: %s", why.empty() ? strerror(errno) : why.c_str());
    return nullptr;
  }
  d->socketPath = cfg->socketPath;
  d->statePath = cfg->statePath != nullptr ? cfg->statePath : "";
  // The copied cfg still holds the caller's pointers. They are turned to the daemon's own strings,
  // so the caller's need not outlive this call.
  d->cfg.socketPath = d->socketPath.c_str();
  d->cfg.statePath = d->statePath.empty() ? nullptr : d->statePath.c_str();
  d->cfg.tcpConfPath = nullptr;  // read once below
  memcpy(addr.sun_path, cfg->socketPath, strlen(cfg->socketPath));
  d->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The mode is set before listen, so nobody can connect while the file still has the mode the
  // umask gave it.
  if (d->listenFd < 0 || bind(d->listenFd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
      chmod(cfg->socketPath, 0600) != 0 || listen(d->listenFd, 64) != 0) {
    daemonLog(d.get(), "cannot listen on %s: %s", cfg->socketPath, strerror(errno));
    if (d->listenFd >= 0) {
      close(d->listenFd);
    }
    return nullptr;
  }
  if (cfg->tcpConfPath != nullptr && listenTcp(d.get(), cfg->tcpConfPath, &why) != 0) {
    daemonLog(d.get(), "cannot listen over TCP: %s", why.c_str());
    // The Unix socket is already bound, so a failure from here on must also remove its name,
    // besides closing whichever TCP listeners were opened.
    for (int fd : d->tcpFds) {
      close(fd);
    }
    close(d->listenFd);
    unlink(cfg->socketPath);
    return nullptr;
  }
  d->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->wakeFd < 0) {
    daemonLog(d.get(), "eventfd: %s", strerror(errno));
    for (int fd : d->tcpFds) {
      close(fd);
    }
    close(d->listenFd);
    unlink(cfg->socketPath);
    return nullptr;
  }
  MonTiming timing{cfg->lossTimeoutMs, cfg->formWaitMs, cfg->retryMs};
  uint32_t epoch = 0;
  uint8_t flags[DIRTY_FLAG_MATRIX_SIZE] = {};
  bool newCluster = loadState(cfg, &epoch, flags) == 1;
  monCoreInit(&d->core, &timing, cfg->expectedMap, epoch, monotonicMs());
  d->core.base.startWorkFeature = cfg->featureWord;
  d->core.base.writeMode = cfg->writeMode;
  memcpy(d->core.base.dirtyFlags, flags, sizeof(flags));
  // Needs expectedMap and writeMode in the core, because a new cluster's flags depend on both.
  if (newCluster) {
    setNewClusterDirtyFlags(&d->core);
  }
  saveState(d.get());
  d->lastMaster = MON_NO_NODE;
  daemonLog(d.get(), "listening on %s: nodes 0x%x, heartbeat %u ms, loss %u ms, epoch %u", cfg->socketPath,
            cfg->expectedMap, cfg->hbIntervalMs, cfg->lossTimeoutMs, epoch);
  return d.release();
}

// The order within a turn matters: lost connections reach the core before step decides, and
// answerWaits comes last so that waiting requests are looked at with this turn's outcome in place.
int monDaemonRun(MonDaemon *d) {
  uint32_t tick = d->cfg.hbIntervalMs / 2;
  // Half the heartbeat interval, held between 10 and 100 ms: 20 gives 10, 150 gives 75, 1000 gives
  // 100. It bounds how long poll sleeps without input, and so how late timed work is noticed.
  tick = tick < 10 ? 10 : (tick > 100 ? 100 : tick);
  for (;;) {
    // Rebuilt each turn, as connections come and go. POLLOUT is asked for only with output
    // waiting; an idle socket is usually writable and would make poll return at once.
    std::vector<struct pollfd> fds;
    fds.push_back({d->listenFd, POLLIN, 0});
    fds.push_back({d->wakeFd, POLLIN, 0});
    for (int fd : d->tcpFds) {
      fds.push_back({fd, POLLIN, 0});
    }
    const size_t first = 2 + d->tcpFds.size();  // the connections' entries start here
    for (auto &c : d->conns) {
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    int r = poll(fds.data(), fds.size(), static_cast<int>(tick));
    if (r < 0 && errno != EINTR) {
      daemonLog(d, "poll failed: %s", strerror(errno));
      return -1;
    }
    uint64_t nowMs = monotonicMs();
    if (fds[1].revents != 0) {
      uint64_t v = 0;
      ssize_t ignored = read(d->wakeFd, &v, sizeof(v));
      (void)ignored;
      daemonLog(d, "stopping");
      return 0;
    }
    // conns and fds match index by index only until a connection is accepted or closed, so this
    // loop runs before both.
    size_t polled = d->conns.size();
    for (size_t i = 0; i < polled && i + first < fds.size(); i++) {
      Conn *c = d->conns[i].get();
      short ev = fds[i + first].revents;
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readConn(d, c, nowMs);
      }
      if ((ev & POLLOUT) != 0) {
        flushConn(d, c);
      }
    }
    if (fds[0].revents != 0) {
      acceptConns(d, d->listenFd, false, nowMs);
    }
    for (size_t i = 0; i < d->tcpFds.size(); i++) {
      if (fds[2 + i].revents != 0) {
        acceptConns(d, d->tcpFds[i], true, nowMs);
      }
    }
    sweepHandshakes(d, nowMs);
    for (size_t i = d->conns.size(); i-- > 0;) {
      if (d->conns[i]->closing) {
        closeConn(d, i, nowMs);
      }
    }
    // The next interval counts from now, not from when the request was due, so a late turn shifts
    // the schedule and causes no burst.
    if (nowMs - d->lastHbMs >= d->cfg.hbIntervalMs) {
      d->lastHbMs = nowMs;
      askHeartbeats(d, nowMs);
    }
    step(d, nowMs);
    answerWaits(d, nowMs);
  }
}

// Does nothing but a write, which a signal handler may call. The eventfd stays readable until it
// is read, so a stop asked for between two polls is not lost.
void monDaemonStop(MonDaemon *d) {
  uint64_t one = 1;
  ssize_t ignored = write(d->wakeFd, &one, sizeof(one));
  (void)ignored;
}

void monDaemonDestroy(MonDaemon *d) {
  if (d == nullptr) {
    return;
  }
  for (auto &c : d->conns) {
    close(c->fd);
  }
  d->conns.clear();
  close(d->listenFd);
  for (int fd : d->tcpFds) {
    close(fd);
  }
  close(d->wakeFd);
  unlink(d->socketPath.c_str());
  // Freeing memory does not clear it, so the key is wiped before the delete.
  sodium_memzero(d->key, sizeof(d->key));
  delete d;
}
