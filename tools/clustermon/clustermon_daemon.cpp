// The cluster monitor daemon's loop: accepts connections on its socket, reads
// checked frames, asks for heartbeats, feeds clustermon_core and sends what
// it decides, runs what the servers queue, and answers the control command.
// Everything runs on the thread of monDaemonRun; sockets are non-blocking
// with an output buffer each, so a peer that stops reading cannot stall the
// daemon (it is dropped when its buffer grows too large).
#include "tools/clustermon/clustermon_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/clsmon_wire.h"
#include "syslib/cluster/dirty_flags.h"
#include "syslib/cluster/event_proxy.h"
#include "tools/clustermon/clustermon_core.h"

namespace {

constexpr size_t kMaxOutBuffer = 4u * 1024 * 1024;  // a peer further behind is dropped
constexpr size_t kMaxConnections = 64;
constexpr size_t kOpLogSize = 2000;
constexpr size_t kEventLogSize = 500;
constexpr size_t kHbAsks = 32;  // heartbeat requests remembered per node
constexpr uint32_t kFailKeyQueued = 100;  // fail counters of queued-only operations: 100 + op

struct OpName {
  const char *name;
  uint32_t slot;  // 0: queued-only operation
  uint32_t qop;   // queued operation number, 0: none
};

// Operation names of the control command, by slot, then the queued-only ones.
constexpr OpName kOpNames[] = {
    {"configure", CLS_MON_OP_CONFIGURE, 0},
    {"stop", CLS_MON_OP_STOP, CLS_MON_QOP_STOP},
    {"shrink", CLS_MON_OP_SHRINK, 0},
    {"expand", CLS_MON_OP_EXPAND, 0},
    {"sync", CLS_MON_OP_SYNC, 0},
    {"heartbeat", CLS_MON_OP_HEARTBEAT, 0},
    {"lease-illegal", CLS_MON_OP_LEASE_ILLEGAL, 0},
    {"repair-db", CLS_MON_OP_REPAIR_DB, 0},
    {"repair-fs", CLS_MON_OP_REPAIR_FS, CLS_MON_QOP_REPAIR_FS},
    {"check", CLS_MON_OP_CHECK, 0},
    {"write-back", CLS_MON_OP_WRITE_BACK, CLS_MON_QOP_WRITE_BACK},
    {"write-through", CLS_MON_OP_WRITE_THROUGH, CLS_MON_QOP_WRITE_THROUGH},
    {"start-req-ctrl", CLS_MON_OP_START_REQ_CTRL, 0},
    {"stop-req-ctrl", CLS_MON_OP_STOP_REQ_CTRL, 0},
    {"start-feature", CLS_MON_OP_START_FEATURE, 0},
    {"raid-update", CLS_MON_OP_RAID_UPDATE, 0},
    {"start-separation", CLS_MON_OP_START_SEPARATION, 0},
    {"backup", CLS_MON_OP_BACKUP, 0},
    {"disk-active", CLS_MON_OP_DISK_ACTIVE, 0},
    {"set-separation", CLS_MON_OP_SET_SEPARATION, 0},
    {"restart-instance", CLS_MON_OP_RESTART_INSTANCE, CLS_MON_QOP_RESTART_INSTANCE},
    {"upgrade-commit", 0, CLS_MON_QOP_UPGRADE_COMMIT},
    {"import-lock", 0, CLS_MON_QOP_IMPORT_LOCK},
    {"import-unlock", 0, CLS_MON_QOP_IMPORT_UNLOCK},
};

const OpName *opByName(const std::string &name) {
  for (const OpName &op : kOpNames) {
    if (name == op.name) {
      return &op;
    }
  }
  return nullptr;
}

const OpName *opBySlot(uint32_t slot) {
  for (const OpName &op : kOpNames) {
    if (op.slot == slot && slot != 0) {
      return &op;
    }
  }
  return nullptr;
}

const OpName *opByQueued(uint32_t qop) {
  for (const OpName &op : kOpNames) {
    if (op.qop == qop && qop != 0) {
      return &op;
    }
  }
  return nullptr;
}

// Slots whose argument is the cluster record.
bool takesRecord(uint32_t slot) {
  return slot == CLS_MON_OP_CONFIGURE || slot == CLS_MON_OP_SHRINK || slot == CLS_MON_OP_EXPAND ||
         slot == CLS_MON_OP_SYNC || slot == CLS_MON_OP_START_SEPARATION ||
         slot == CLS_MON_OP_SET_SEPARATION;
}

// Device names given with repair-fs: letters, digits, '_' and '-'.
bool validDeviceName(const std::string &name) {
  if (name.empty() || name.size() > 255 || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

bool parseU64(const std::string &text, uint64_t *out) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char *end = nullptr;
  int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  if (text[0] == '-' || text[0] == '+') {
    return false;
  }
  unsigned long long v = strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') {
    return false;
  }
  *out = v;
  return true;
}

uint64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

struct Conn {
  int fd;
  uint64_t id;
  std::unique_ptr<ClsMonReader> reader;
  std::string out;
  bool hello;
  ClsMonHello who;
  bool registered;
  bool closing;
};

struct OpLogEntry {
  uint64_t seq;        // run seq (0 for queued operations that ran nothing)
  uint16_t node;
  uint32_t slot;       // 0: no slot ran
  uint32_t qop;        // queued operation number, 0: ordered by the daemon
  uint64_t token;
  uint64_t startMs;
  uint64_t endMs;
  int64_t result;
  uint64_t detail;
  bool done;
  bool injected;
  bool core;           // one of clustermon_core's operations
};

struct EventLogEntry {
  uint64_t ms;
  uint16_t node;  // sender, CLSMON_NO_NODE for the daemon
  const char *kind;
  uint32_t id;
  uint32_t length;
};

struct Wait {
  uint64_t connId;
  uint64_t seq;
  uint32_t nodes;
  uint64_t deadlineMs;
};

struct HbAsk {
  uint64_t seq;
  uint64_t askedMs;
};

}  // namespace

struct MonDaemon {
  MonDaemonConfig cfg;
  std::string socketPath;
  std::string statePath;
  int listenFd;
  int wakeFd;
  uint64_t nextConnId;
  uint64_t nextSeq;
  std::vector<std::unique_ptr<Conn>> conns;
  MonState core;
  uint64_t lastHbMs;
  HbAsk asks[MON_NODES][kHbAsks];
  uint32_t lastOnline;
  uint16_t lastMaster;
  std::string savedState;  // what the state file holds
  std::deque<OpLogEntry> opLog;
  std::deque<EventLogEntry> eventLog;
  std::vector<Wait> waits;
  std::map<uint32_t, uint32_t> failCount[MON_NODES];  // key: slot, or 100 + queued op
  std::map<std::string, std::string> values[MON_NODES];  // platform values set at run time
};

namespace {

void daemonLog(const MonDaemon *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
void daemonLog(const MonDaemon *d, const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char line[1200];
  int n = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%03ld kemo-clustermon: %s\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   ts.tv_nsec / 1000000, text);
  if (n > 0) {
    ssize_t ignored = write(d->cfg.logFd, line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
    (void)ignored;
  }
}

// ---- output ------------------------------------------------------------------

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

void sendFrame(MonDaemon *d, Conn *c, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
               const void *payload, uint32_t length) {
  if (c->closing) {
    return;
  }
  if (c->out.size() + sizeof(ClsMonHead) + length > kMaxOutBuffer) {
    daemonLog(d, "connection %llu (node %u) does not read; dropped",
              static_cast<unsigned long long>(c->id), c->who.nodeId);
    c->closing = true;
    return;
  }
  ClsMonHead head;
  clsMonMakeHead(&head, type, arg, seq, value, length);
  c->out.append(reinterpret_cast<const char *>(&head), sizeof(head));
  if (length != 0) {
    c->out.append(static_cast<const char *>(payload), length);
  }
  flushConn(d, c);
}

Conn *nodeConn(MonDaemon *d, uint16_t node, uint16_t role) {
  for (auto &c : d->conns) {
    if (c->hello && !c->closing && c->who.role == role && c->who.nodeId == node) {
      return c.get();
    }
  }
  return nullptr;
}

Conn *connById(MonDaemon *d, uint64_t id) {
  for (auto &c : d->conns) {
    if (c->id == id && !c->closing) {
      return c.get();
    }
  }
  return nullptr;
}

// ---- logs ----------------------------------------------------------------------

OpLogEntry *logOp(MonDaemon *d, uint64_t seq, uint16_t node, uint32_t slot, uint32_t qop,
                  uint64_t token, uint64_t nowMs) {
  if (d->opLog.size() >= kOpLogSize) {
    d->opLog.pop_front();
  }
  OpLogEntry e;
  memset(&e, 0, sizeof(e));
  e.seq = seq;
  e.node = node;
  e.slot = slot;
  e.qop = qop;
  e.token = token;
  e.startMs = nowMs;
  d->opLog.push_back(e);
  return &d->opLog.back();
}

OpLogEntry *findRun(MonDaemon *d, uint16_t node, uint64_t seq) {
  for (auto it = d->opLog.rbegin(); it != d->opLog.rend(); ++it) {
    if (it->seq == seq && it->node == node && seq != 0) {
      return &*it;
    }
  }
  return nullptr;
}

void finishOp(OpLogEntry *e, int64_t result, uint64_t nowMs) {
  e->done = true;
  e->result = result;
  e->endMs = nowMs;
}

void logEvent(MonDaemon *d, uint16_t node, const char *kind, uint32_t id, uint32_t length) {
  if (d->eventLog.size() >= kEventLogSize) {
    d->eventLog.pop_front();
  }
  d->eventLog.push_back(EventLogEntry{monotonicMs(), node, kind, id, length});
}

const char *opNameOf(uint32_t slot, uint32_t qop) {
  const OpName *op = slot != 0 ? opBySlot(slot) : opByQueued(qop);
  return op != nullptr ? op->name : "?";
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
  if (--it->second == 0) {
    d->failCount[node].erase(it);
  }
  return true;
}

// ---- sending operations -----------------------------------------------------------

// Orders slot on node with payload. The run's log entry, or null when the node
// has no registered client (logged).
OpLogEntry *runOp(MonDaemon *d, uint16_t node, uint32_t slot, uint64_t seq, uint64_t token,
                  uint32_t qop, const void *payload, uint32_t length, bool core, uint64_t nowMs) {
  Conn *c = nodeConn(d, node, CLSMON_ROLE_CLIENT);
  if (c == nullptr || !c->registered) {
    daemonLog(d, "node %u: no registered client for %s", node, opNameOf(slot, qop));
    return nullptr;
  }
  OpLogEntry *e = logOp(d, seq, node, slot, qop, token, nowMs);
  e->core = core;
  if (takeInjectedFailure(d, node, slot)) {
    e->injected = true;
    finishOp(e, -1, nowMs);
    daemonLog(d, "node %u: %s (run %llu) fails as injected", node, opNameOf(slot, qop),
              static_cast<unsigned long long>(seq));
    return e;
  }
  sendFrame(d, c, CLSMON_RUN_OP, slot, seq, static_cast<int64_t>(token), payload, length);
  daemonLog(d, "node %u: %s ordered (run %llu%s)", node, opNameOf(slot, qop),
            static_cast<unsigned long long>(seq), token != 0 ? ", queued by the node" : "");
  return e;
}

void sendCoreActions(MonDaemon *d, const MonAction *actions, size_t count, uint64_t nowMs) {
  for (size_t i = 0; i < count; i++) {
    const MonAction *a = &actions[i];
    daemonLog(d, "decision: %s node %u (epoch %u, master %u, slave %u, nodemap 0x%x)",
              opNameOf(a->slot, 0), a->node, a->record.epoch, a->record.masterId,
              a->record.slaveId, a->record.nodeMap);
    OpLogEntry *e = runOp(d, a->node, a->slot, a->seq, 0, 0, &a->record, sizeof(a->record), true,
                          nowMs);
    if (e == nullptr) {
      monCoreResult(&d->core, a->node, a->seq, -1, nowMs);
    } else if (e->injected) {
      monCoreResult(&d->core, a->node, a->seq, -1, nowMs);
    }
  }
}

void broadcastEvent(MonDaemon *d, uint32_t eventId, const void *data, uint32_t length,
                    uint16_t onlyNode) {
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
  std::string payload = key;
  payload.push_back('\0');
  payload += value;
  payload.push_back('\0');
  sendFrame(d, c, CLSMON_SET_VALUE, 0, 0, 0, payload.data(), static_cast<uint32_t>(payload.size()));
}

// The dirty-flag matrix as 24 digits, type-major (status and state file).
std::string dirtyText(const uint8_t *flags) {
  std::string text;
  for (uint32_t i = 0; i < DIRTY_FLAG_MATRIX_SIZE; i++) {
    text.push_back(static_cast<char>('0' + (flags[i] <= 9 ? flags[i] : 9)));
  }
  return text;
}

// The state file keeps what the platform keeps across restarts of the
// daemon: the epoch and the cluster-wide dirty flags. Rewritten (synced,
// then renamed) whenever one of them changed.
void saveState(MonDaemon *d) {
  if (d->statePath.empty()) {
    return;
  }
  std::string text = "epoch=" + std::to_string(d->core.epoch) + "\ndirty=" +
                     dirtyText(d->core.base.dirtyFlags) + "\n";
  if (text == d->savedState) {
    return;
  }
  std::string tmp = d->statePath + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    daemonLog(d, "cannot write %s: %s", tmp.c_str(), strerror(errno));
    return;
  }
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
    return errno == ENOENT ? 1 : 0;
  }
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
      core->base.dirtyFlags[type * DIRTY_FLAG_NODES + node] =
          nvramInWriteThrough ? DIRTY_FLAG_INVALID : DIRTY_FLAG_VALID;
    }
  }
}

// After every event: decisions, then what the nodes must hear about them.
void step(MonDaemon *d, uint64_t nowMs) {
  MonAction actions[2 * MON_NODES];
  for (int round = 0; round < 4; round++) {
    size_t count = monCoreStep(&d->core, nowMs, actions, sizeof(actions) / sizeof(actions[0]));
    if (count == 0) {
      break;
    }
    sendCoreActions(d, actions, count, nowMs);
  }
  uint32_t online = monCoreOnlineMap(&d->core);
  uint16_t master = d->core.formed ? d->core.master : MON_NO_NODE;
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
    HbAsk *slot = &d->asks[node][seq % kHbAsks];
    slot->seq = seq;
    slot->askedMs = nowMs;
    sendFrame(d, c.get(), CLSMON_HB_REQ, 0, seq, 0, nullptr, 0);
  }
}

// ---- control ---------------------------------------------------------------------------

std::string hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string statusText(MonDaemon *d) {
  const MonState *s = &d->core;
  std::string text;
  char line[512];
  std::string dirty = dirtyText(s->base.dirtyFlags);
  snprintf(line, sizeof(line),
           "cluster formed=%d epoch=%u master=%d slave=%d nodemap=%s online=%s expected=%s "
           "phase=%s serving=%d writemode=%u feature=%s dirty=%s\n",
           s->formed ? 1 : 0, s->epoch, s->master == MON_NO_NODE ? -1 : s->master,
           s->slave == MON_NO_NODE ? -1 : s->slave, hex(s->nodeMap).c_str(),
           hex(monCoreOnlineMap(s)).c_str(), hex(s->expectedMap).c_str(), monPhaseName(s->phase),
           monCoreServing(s, s->nodeMap != 0 ? s->nodeMap : s->expectedMap) ? 1 : 0,
           s->base.writeMode, hex(s->base.startWorkFeature).c_str(), dirty.c_str());
  text += line;
  static const char *const roles[] = {"none", "master", "slave", "standby"};
  for (uint16_t n = 0; n < MON_NODES; n++) {
    const MonNode *node = &s->nodes[n];
    Conn *client = nodeConn(d, n, CLSMON_ROLE_CLIENT);
    Conn *events = nodeConn(d, n, CLSMON_ROLE_EVENTS);
    if (client == nullptr && events == nullptr && (s->expectedMap & (1u << n)) == 0 &&
        !node->registered) {
      continue;
    }
    snprintf(line, sizeof(line),
             "node=%u expected=%d connected=%d events=%d registered=%d alive=%d member=%d role=%s "
             "applied=%u inflight=%s hb_epoch=%u hb_state=%u hb_role=%u hb_fresh=%d "
             "idle_standby=%d pid=%u\n",
             n, (s->expectedMap >> n) & 1, client != nullptr ? 1 : 0, events != nullptr ? 1 : 0,
             node->registered ? 1 : 0, node->alive ? 1 : 0, (s->nodeMap >> n) & 1,
             roles[monCoreRole(s, n)], node->appliedEpoch, monOpKindName(node->inflight),
             node->hb.epoch, node->hb.stateCode, node->hb.roleCode, node->hbFresh ? 1 : 0,
             node->idleStandby ? 1 : 0, client != nullptr ? client->who.pid : 0);
    text += line;
  }
  return text;
}

std::string opLogText(MonDaemon *d) {
  std::string text;
  char line[256];
  for (const OpLogEntry &e : d->opLog) {
    snprintf(line, sizeof(line),
             "run=%llu node=%u op=%s queued=%u token=%llu done=%d result=%lld detail=%llu "
             "injected=%d ms=%llu\n",
             static_cast<unsigned long long>(e.seq), e.node, opNameOf(e.slot, e.qop), e.qop,
             static_cast<unsigned long long>(e.token), e.done ? 1 : 0,
             static_cast<long long>(e.result), static_cast<unsigned long long>(e.detail),
             e.injected ? 1 : 0,
             static_cast<unsigned long long>(e.done ? e.endMs - e.startMs : 0));
    text += line;
  }
  return text;
}

std::string eventLogText(MonDaemon *d) {
  std::string text;
  char line[160];
  for (const EventLogEntry &e : d->eventLog) {
    snprintf(line, sizeof(line), "%s node=%d id=%u length=%u\n", e.kind,
             e.node == CLSMON_NO_NODE ? -1 : e.node, e.id, e.length);
    text += line;
  }
  return text;
}

bool parseNode(const std::string &text, uint16_t *node) {
  uint64_t v = 0;
  if (!parseU64(text, &v) || v >= MON_NODES) {
    return false;
  }
  *node = static_cast<uint16_t>(v);
  return true;
}

// "key=value" options after the positional words.
bool option(const std::vector<std::string> &words, size_t from, const char *key, std::string *out) {
  std::string prefix = std::string(key) + "=";
  for (size_t i = from; i < words.size(); i++) {
    if (words[i].compare(0, prefix.size(), prefix) == 0) {
      *out = words[i].substr(prefix.size());
      return true;
    }
  }
  return false;
}

bool parseHexBytes(const std::string &text, std::string *out) {
  if (text.size() % 2 != 0 || text.size() / 2 > EVENT_PROXY_MAX_PAYLOAD) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char *end = nullptr;
    long v = strtol(pair, &end, 16);
    if (end != pair + 2 || !isxdigit(static_cast<unsigned char>(pair[0]))) {
      return false;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

int ctlEvent(MonDaemon *d, const std::vector<std::string> &w, std::string *reply) {
  uint64_t id = 0;
  std::string data;
  if (w.size() < 2 || !parseU64(w[1], &id) || id > UINT32_MAX) {
    *reply = "usage: event ID [HEXDATA] [node=N]\n";
    return 2;
  }
  size_t opts = 2;
  if (w.size() > 2 && w[2].find('=') == std::string::npos) {
    if (!parseHexBytes(w[2], &data)) {
      *reply = "event data must be an even number of hex digits, at most 4096 bytes\n";
      return 2;
    }
    opts = 3;
  }
  uint16_t node = CLSMON_NO_NODE;
  std::string nodeText;
  if (option(w, opts, "node", &nodeText) && !parseNode(nodeText, &node)) {
    *reply = "node must be 0-7\n";
    return 2;
  }
  broadcastEvent(d, static_cast<uint32_t>(id), data.data(), static_cast<uint32_t>(data.size()), node);
  daemonLog(d, "event %llu injected (%zu bytes)", static_cast<unsigned long long>(id), data.size());
  *reply = "ok\n";
  return 0;
}

int ctlOp(MonDaemon *d, const std::vector<std::string> &w, std::string *reply, uint64_t nowMs) {
  uint16_t node = 0;
  const OpName *op = w.size() >= 3 ? opByName(w[2]) : nullptr;
  if (w.size() < 3 || !parseNode(w[1], &node) || op == nullptr || op->slot == 0 ||
      op->slot == CLS_MON_OP_HEARTBEAT || op->slot == CLS_MON_OP_RESTART_INSTANCE) {
    *reply = "usage: op NODE NAME [ARG] (NAME: a monitor operation but heartbeat and restart-instance)\n";
    return 2;
  }
  alignas(8) uint8_t arg[256];
  uint32_t length = 0;
  uint64_t v = 0;
  if (takesRecord(op->slot)) {
    ClsMonRecord record;
    monCoreRecord(&d->core, &record);
    memcpy(arg, &record, sizeof(record));
    length = sizeof(record);
  } else if (op->slot == CLS_MON_OP_LEASE_ILLEGAL) {
    if (w.size() > 3 && (!parseU64(w[3], &v) || v > 255)) {
      *reply = "lease-illegal takes an 8-bit value\n";
      return 2;
    }
    arg[0] = static_cast<uint8_t>(v);
    length = 1;
  } else if (op->slot == CLS_MON_OP_WRITE_BACK || op->slot == CLS_MON_OP_WRITE_THROUGH) {
    v = op->slot == CLS_MON_OP_WRITE_BACK ? 20 : 22;
    if (w.size() > 3 && !parseU64(w[3], &v)) {
      *reply = "write-back and write-through take an operation number\n";
      return 2;
    }
    memcpy(arg, &v, sizeof(v));
    length = sizeof(v);
  } else if (op->slot == CLS_MON_OP_REPAIR_FS) {
    if (w.size() < 4 || !validDeviceName(w[3])) {
      *reply = "repair-fs takes a device name (letters, digits, '_', '-')\n";
      return 2;
    }
    memcpy(arg, w[3].data(), w[3].size());
    length = static_cast<uint32_t>(w[3].size());
  }
  OpLogEntry *e = runOp(d, node, op->slot, ++d->nextSeq, 0, 0, arg, length, false, nowMs);
  if (e == nullptr) {
    *reply = "node has no registered client\n";
    return 1;
  }
  *reply = "run=" + std::to_string(e->seq) + "\n";
  return 0;
}

// Fields of the cluster record the daemon sends; other keys are platform
// values of the nodes (platform configuration keys).
bool setRecordField(MonDaemon *d, const std::string &key, uint64_t v) {
  ClsMonRecord *b = &d->core.base;
  if (key == "write_mode" && v <= 2) {
    b->writeMode = static_cast<uint16_t>(v);
  } else if (key == "start_work_feature") {
    b->startWorkFeature = v;
  } else if (key == "schema_version" && v <= UINT32_MAX) {
    b->schemaVersion = static_cast<uint32_t>(v);
  } else if (key == "init_flag" && v <= UINT16_MAX) {
    b->initFlag = static_cast<uint16_t>(v);
  } else if (key == "raid_flag" && v <= UINT32_MAX) {
    b->raidFlag = static_cast<uint32_t>(v);
  } else if (key == "upgrade_status" && v <= UINT16_MAX) {
    b->upgradeStatus = static_cast<uint16_t>(v);
  } else {
    return false;
  }
  return true;
}

bool isRecordField(const std::string &key) {
  return key == "write_mode" || key == "start_work_feature" || key == "schema_version" ||
         key == "init_flag" || key == "raid_flag" || key == "upgrade_status";
}

int ctlSet(MonDaemon *d, const std::vector<std::string> &w, std::string *reply) {
  if (w.size() < 3 || w[1].empty() || w[1].size() > 64 || w[2].size() > 200) {
    *reply = "usage: set KEY VALUE [node=N]\n";
    return 2;
  }
  const std::string &key = w[1];
  const std::string &value = w[2];
  if (isRecordField(key)) {
    uint64_t v = 0;
    if (!parseU64(value, &v) || !setRecordField(d, key, v)) {
      *reply = "bad value for " + key + "\n";
      return 2;
    }
    daemonLog(d, "record field %s set to %s", key.c_str(), value.c_str());
    *reply = "ok\n";
    return 0;
  }
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      *reply = "bad key\n";
      return 2;
    }
  }
  if (key == "node_id" || key == "bus_dir" || value.find('\0') != std::string::npos) {
    *reply = key + " cannot be set\n";
    return 2;
  }
  uint16_t only = CLSMON_NO_NODE;
  std::string nodeText;
  if (option(w, 3, "node", &nodeText) && !parseNode(nodeText, &only)) {
    *reply = "node must be 0-7\n";
    return 2;
  }
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if (only != CLSMON_NO_NODE && n != only) {
      continue;
    }
    d->values[n][key] = value;
    Conn *c = nodeConn(d, n, CLSMON_ROLE_CLIENT);
    if (c != nullptr) {
      sendValue(d, c, key, value);
    }
  }
  daemonLog(d, "platform value %s set to %s", key.c_str(), value.c_str());
  *reply = "ok\n";
  return 0;
}

int ctlFail(MonDaemon *d, const std::vector<std::string> &w, std::string *reply) {
  uint16_t node = 0;
  uint64_t count = 0;
  const OpName *op = w.size() >= 4 ? opByName(w[2]) : nullptr;
  if (w.size() < 4 || !parseNode(w[1], &node) || op == nullptr || !parseU64(w[3], &count) ||
      count > 1000000) {
    *reply = "usage: fail NODE NAME COUNT\n";
    return 2;
  }
  if (op->slot == CLS_MON_OP_RESTART_INSTANCE) {
    *reply = "restart-instance cannot be failed: its operation answers the request\n";
    return 2;
  }
  uint32_t key = op->slot != 0 ? op->slot : kFailKeyQueued + op->qop;
  if (count == 0) {
    d->failCount[node].erase(key);
  } else {
    d->failCount[node][key] = static_cast<uint32_t>(count);
  }
  *reply = "ok\n";
  return 0;
}

// dirty NODE TYPE VALUE: one entry of the cluster-wide matrix, as the
// platform's NVRAM adapter would hold it; sent with the next records.
int ctlDirty(MonDaemon *d, const std::vector<std::string> &w, std::string *reply) {
  uint16_t node = 0;
  uint64_t type = 0;
  uint64_t value = 0;
  if (w.size() != 4 || !parseNode(w[1], &node) || !parseU64(w[2], &type) ||
      type >= DIRTY_FLAG_TYPES || !parseU64(w[3], &value) || value > DIRTY_FLAG_INVALID) {
    *reply = "usage: dirty NODE TYPE VALUE (TYPE 0-2, VALUE 0 unset, 1 valid, 2 invalid)\n";
    return 2;
  }
  d->core.base.dirtyFlags[type * DIRTY_FLAG_NODES + node] = static_cast<uint8_t>(value);
  daemonLog(d, "dirty flag of node %u type %llu set to %llu", node, static_cast<unsigned long long>(type),
            static_cast<unsigned long long>(value));
  *reply = "ok\n";
  return 0;
}

int ctlOrder(MonDaemon *d, const std::vector<std::string> &w, std::string *reply, uint64_t nowMs) {
  if (w.size() != 2 || (w[1] != "write-back" && w[1] != "write-through")) {
    *reply = "usage: order write-back|write-through\n";
    return 2;
  }
  bool back = w[1] == "write-back";
  d->core.base.writeMode = back ? 1 : 2;
  uint64_t number = back ? 20 : 22;
  uint32_t slot = back ? CLS_MON_OP_WRITE_BACK : CLS_MON_OP_WRITE_THROUGH;
  std::string runs;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if ((d->core.nodeMap & (1u << n)) == 0 || !d->core.nodes[n].alive) {
      continue;
    }
    OpLogEntry *e = runOp(d, n, slot, ++d->nextSeq, 0, 0, &number, sizeof(number), false, nowMs);
    if (e != nullptr) {
      runs += "run=" + std::to_string(e->seq) + " node=" + std::to_string(n) + "\n";
    }
  }
  *reply = runs.empty() ? "no member to order\n" : runs;
  return 0;
}

int ctlWait(MonDaemon *d, Conn *c, uint64_t seq, const std::vector<std::string> &w,
            std::string *reply, uint64_t nowMs) {
  if (w.size() < 2 || w[1] != "serving") {
    *reply = "usage: wait serving [nodes=MASK] [timeout=SECONDS]\n";
    return 2;
  }
  uint64_t nodes = d->core.expectedMap;
  uint64_t timeout = 60;
  std::string text;
  if ((option(w, 2, "nodes", &text) && (!parseU64(text, &nodes) || nodes == 0 || nodes > 0xFF)) ||
      (option(w, 2, "timeout", &text) && (!parseU64(text, &timeout) || timeout > 3600))) {
    *reply = "nodes is a non-empty mask of nodes 0-7, timeout at most 3600 seconds\n";
    return 2;
  }
  d->waits.push_back(Wait{c->id, seq, static_cast<uint32_t>(nodes), nowMs + timeout * 1000});
  return -1;  // answered later
}

// One line "not-serving node=N: WHY" per node of nodes that does not serve.
std::string notServingText(MonDaemon *d, uint32_t nodes) {
  std::string text;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    const char *why = nullptr;
    if ((nodes & (1u << n)) != 0 && !monCoreNodeServing(&d->core, n, &why)) {
      text += "not-serving node=" + std::to_string(n) + ": " + why + "\n";
    }
  }
  return text;
}

void answerWaits(MonDaemon *d, uint64_t nowMs) {
  for (size_t i = 0; i < d->waits.size();) {
    Wait &w = d->waits[i];
    Conn *c = connById(d, w.connId);
    bool serving = monCoreServing(&d->core, w.nodes);
    if (c == nullptr || serving || nowMs >= w.deadlineMs) {
      if (c != nullptr) {
        std::string text = serving ? "serving\n" : "timeout\n" + notServingText(d, w.nodes) + statusText(d);
        sendFrame(d, c, CLSMON_CTL_REPLY, 0, w.seq, serving ? 0 : 1, text.data(),
                  static_cast<uint32_t>(text.size()));
      }
      d->waits.erase(d->waits.begin() + static_cast<long>(i));
      continue;
    }
    i++;
  }
}

void handleControl(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload,
                   uint64_t nowMs) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < h->length; i++) {
    if (payload[i] == '\0') {
      words.emplace_back(reinterpret_cast<const char *>(payload) + start, i - start);
      start = i + 1;
    }
  }
  std::string reply;
  int status = 2;
  if (start != h->length || words.empty()) {
    reply = "malformed request\n";
  } else if (words[0] == "ping") {
    reply = "pong\n";
    status = 0;
  } else if (words[0] == "status") {
    reply = statusText(d);
    status = 0;
  } else if (words[0] == "oplog") {
    reply = opLogText(d);
    status = 0;
  } else if (words[0] == "events") {
    reply = eventLogText(d);
    status = 0;
  } else if (words[0] == "event") {
    status = ctlEvent(d, words, &reply);
  } else if (words[0] == "op") {
    status = ctlOp(d, words, &reply, nowMs);
  } else if (words[0] == "set") {
    status = ctlSet(d, words, &reply);
  } else if (words[0] == "fail") {
    status = ctlFail(d, words, &reply);
  } else if (words[0] == "order") {
    status = ctlOrder(d, words, &reply, nowMs);
  } else if (words[0] == "dirty") {
    status = ctlDirty(d, words, &reply);
  } else if (words[0] == "wait") {
    status = ctlWait(d, c, h->seq, words, &reply, nowMs);
  } else {
    reply = "unknown command; commands: ping status oplog events event op set fail order dirty wait\n";
  }
  if (status >= 0) {
    if (reply.size() > CLSMON_MAX_PAYLOAD) {
      reply.resize(CLSMON_MAX_PAYLOAD);
    }
    sendFrame(d, c, CLSMON_CTL_REPLY, 0, h->seq, status, reply.data(),
              static_cast<uint32_t>(reply.size()));
  }
}

// ---- frames from the nodes -------------------------------------------------------------

uint32_t queuedSlot(uint32_t qop) {
  switch (qop) {
    case CLS_MON_QOP_STOP:
      return CLS_MON_OP_STOP;
    case CLS_MON_QOP_REPAIR_FS:
      return CLS_MON_OP_REPAIR_FS;
    case CLS_MON_QOP_WRITE_BACK:
      return CLS_MON_OP_WRITE_BACK;
    case CLS_MON_QOP_WRITE_THROUGH:
      return CLS_MON_OP_WRITE_THROUGH;
    case CLS_MON_QOP_RESTART_INSTANCE:
      return CLS_MON_OP_RESTART_INSTANCE;
    default:
      return 0;
  }
}

void handleQueuedOp(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload,
                    uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  uint32_t qop = h->arg;
  uint64_t token = h->seq;
  bool known = opByQueued(qop) != nullptr;
  bool argOk = qop == CLS_MON_QOP_REPAIR_FS
                   ? validDeviceName(std::string(reinterpret_cast<const char *>(payload), h->length))
                   : h->length == 0;
  if (!known || !argOk || token == 0) {
    daemonLog(d, "node %u queued operation %u refused (unknown or bad argument)", node, qop);
    if (token != 0) {
      sendFrame(d, c, CLSMON_QOP_DONE, 0, token, -1, nullptr, 0);
    }
    return;
  }
  uint32_t slot = queuedSlot(qop);
  uint32_t failKey = slot != 0 ? slot : kFailKeyQueued + qop;
  if (qop != CLS_MON_QOP_RESTART_INSTANCE && takeInjectedFailure(d, node, failKey)) {
    OpLogEntry *e = logOp(d, 0, node, 0, qop, token, nowMs);
    e->injected = true;
    finishOp(e, -1, nowMs);
    sendFrame(d, c, CLSMON_QOP_DONE, 0, token, -1, nullptr, 0);
    daemonLog(d, "node %u: queued %s fails as injected", node, opNameOf(0, qop));
    return;
  }
  if (slot == 0) {
    // Recorded only: the upgrade commit and the import lock and unlock
    // succeed at once.
    OpLogEntry *e = logOp(d, 0, node, 0, qop, token, nowMs);
    finishOp(e, 0, nowMs);
    sendFrame(d, c, CLSMON_QOP_DONE, 0, token, 0, nullptr, 0);
    daemonLog(d, "node %u: queued %s recorded", node, opNameOf(0, qop));
    return;
  }
  // The node rebuilds the argument from its own record of the token.
  Conn *client = nodeConn(d, node, CLSMON_ROLE_CLIENT);
  if (client == nullptr || !client->registered) {
    sendFrame(d, c, CLSMON_QOP_DONE, 0, token, -1, nullptr, 0);
    return;
  }
  OpLogEntry *e = logOp(d, ++d->nextSeq, node, slot, qop, token, nowMs);
  sendFrame(d, client, CLSMON_RUN_OP, slot, e->seq, static_cast<int64_t>(token), nullptr, 0);
  daemonLog(d, "node %u: queued %s runs (run %llu)", node, opNameOf(slot, qop),
            static_cast<unsigned long long>(e->seq));
}

void handleClientFrame(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload,
                       uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  switch (h->type) {
    case CLSMON_REGISTER:
      if (h->arg != CLS_MON_KEMO_SERVICE) {
        daemonLog(d, "node %u registered unknown service %u; refused", node, h->arg);
        return;
      }
      if (!c->registered) {
        c->registered = true;
        monCoreRegistered(&d->core, node, nowMs);
        daemonLog(d, "node %u registered service %u (pid %u)", node, h->arg, c->who.pid);
      }
      return;
    case CLSMON_UNREGISTER:
      if (c->registered) {
        c->registered = false;
        monCoreGone(&d->core, node, nowMs);
        daemonLog(d, "node %u unregistered", node);
      }
      return;
    case CLSMON_HB_REPLY: {
      const HbAsk *ask = &d->asks[node][h->seq % kHbAsks];
      if (!c->registered || ask->seq != h->seq || h->value != 0) {
        return;
      }
      ClsMonHbInfo hb;
      memcpy(&hb, payload, sizeof(hb));
      if (hb.localNodeId != node) {
        daemonLog(d, "node %u: heartbeat names node %u; ignored", node, hb.localNodeId);
        return;
      }
      monCoreHeartbeat(&d->core, node, &hb, ask->askedMs, nowMs);
      return;
    }
    case CLSMON_OP_RESULT: {
      OpLogEntry *e = findRun(d, node, h->seq);
      if (e == nullptr || e->done || e->slot != h->arg) {
        daemonLog(d, "node %u: result of unknown run %llu ignored", node,
                  static_cast<unsigned long long>(h->seq));
        return;
      }
      finishOp(e, h->value, nowMs);
      memcpy(&e->detail, payload, sizeof(e->detail));
      daemonLog(d, "node %u: %s (run %llu) returned %lld", node, opNameOf(e->slot, e->qop),
                static_cast<unsigned long long>(e->seq), static_cast<long long>(h->value));
      if (e->core) {
        int32_t result = h->value < INT32_MIN || h->value > INT32_MAX ? -1 : static_cast<int32_t>(h->value);
        monCoreResult(&d->core, node, h->seq, result, nowMs);
      }
      return;
    }
    case CLSMON_QUEUE_OP:
      handleQueuedOp(d, c, h, payload, nowMs);
      return;
    case CLSMON_SEND_OPER: {
      uint16_t target = static_cast<uint16_t>(h->arg >> 16);
      uint32_t slot = h->arg & 0xFFFF;
      int64_t result = -1;
      if (slot == CLS_MON_OP_CONFIGURE && target < MON_NODES) {
        OpLogEntry *e = runOp(d, target, slot, ++d->nextSeq, 0, 0, payload, h->length, false, nowMs);
        result = e != nullptr && !e->injected ? 0 : -1;
        daemonLog(d, "node %u asked to configure node %u: %s", node, target,
                  result == 0 ? "forwarded" : "refused");
      }
      sendFrame(d, c, CLSMON_ACK, 0, h->seq, result, nullptr, 0);
      return;
    }
    case CLSMON_OPER_REPORT: {
      int32_t result = h->value < INT32_MIN || h->value > INT32_MAX ? -1 : static_cast<int32_t>(h->value);
      monCoreReport(&d->core, node, h->arg, result);
      OpLogEntry *e = logOp(d, 0, node, h->arg, 0, 0, nowMs);
      finishOp(e, result, nowMs);
      daemonLog(d, "node %u reported result %d of %s", node, result, opNameOf(h->arg, 0));
      sendFrame(d, c, CLSMON_ACK, 0, h->seq, 0, nullptr, 0);
      return;
    }
    case CLSMON_SYS_EVENT:
      logEvent(d, node, "raised", h->arg, 0);
      daemonLog(d, "node %u raised system event %u", node, h->arg);
      broadcastEvent(d, h->arg, nullptr, 0, CLSMON_NO_NODE);
      sendFrame(d, c, CLSMON_ACK, 0, h->seq, 0, nullptr, 0);
      return;
    case CLSMON_DIRTY_SET: {
      for (uint32_t i = 0; i < 24; i++) {
        if (payload[i] > 2) {
          sendFrame(d, c, CLSMON_ACK, 0, h->seq, -1, nullptr, 0);
          return;
        }
      }
      for (uint32_t i = 0; i < 24; i++) {
        if (payload[i] != 0) {
          d->core.base.dirtyFlags[i] = payload[i];
        }
      }
      daemonLog(d, "node %u wrote dirty flags", node);
      sendFrame(d, c, CLSMON_ACK, 0, h->seq, 0, nullptr, 0);
      return;
    }
    default:
      daemonLog(d, "node %u: frame type %u not expected from a monitor client; closed", node, h->type);
      c->closing = true;
      return;
  }
}

void handleHello(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload) {
  if (h->type != CLSMON_HELLO) {
    daemonLog(d, "connection %llu: first frame is not a hello; closed",
              static_cast<unsigned long long>(c->id));
    c->closing = true;
    return;
  }
  ClsMonHello hello;
  memcpy(&hello, payload, sizeof(hello));
  if (clsMonCheckHello(&hello) != 0) {
    daemonLog(d, "connection %llu: bad hello; closed", static_cast<unsigned long long>(c->id));
    c->closing = true;
    return;
  }
  if (hello.role != CLSMON_ROLE_CONTROL && nodeConn(d, hello.nodeId, hello.role) != nullptr) {
    // A second client claiming a live node is refused until the first is gone.
    daemonLog(d, "node %u already has a %s connection; the new one (pid %u) is refused",
              hello.nodeId, hello.role == CLSMON_ROLE_CLIENT ? "monitor client" : "event proxy",
              hello.pid);
    c->closing = true;
    return;
  }
  c->hello = true;
  c->who = hello;
  if (hello.role == CLSMON_ROLE_CLIENT) {
    daemonLog(d, "node %u monitor client connected (pid %u, sid %u)", hello.nodeId, hello.pid,
              hello.sid);
    sendView(d, c);
    for (const auto &kv : d->values[hello.nodeId]) {
      sendValue(d, c, kv.first, kv.second);
    }
  } else if (hello.role == CLSMON_ROLE_EVENTS) {
    daemonLog(d, "node %u event proxy connected (pid %u)", hello.nodeId, hello.pid);
  }
}

void handleFrame(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  if (!c->hello) {
    handleHello(d, c, h, payload);
    return;
  }
  switch (c->who.role) {
    case CLSMON_ROLE_CLIENT:
      handleClientFrame(d, c, h, payload, nowMs);
      return;
    case CLSMON_ROLE_EVENTS:
      if (h->type == CLSMON_ERROR_EVENT) {
        logEvent(d, c->who.nodeId, "error-code", h->arg, h->length);
        daemonLog(d, "node %u sent error-code event %u (%u bytes)", c->who.nodeId, h->arg, h->length);
        return;
      }
      break;
    case CLSMON_ROLE_CONTROL:
      if (h->type == CLSMON_CTL_REQ) {
        handleControl(d, c, h, payload, nowMs);
        return;
      }
      break;
    default:
      break;
  }
  daemonLog(d, "connection %llu: frame type %u not expected; closed",
            static_cast<unsigned long long>(c->id), h->type);
  c->closing = true;
}

void readConn(MonDaemon *d, Conn *c, uint64_t nowMs) {
  for (;;) {
    size_t room = 0;
    uint8_t *space = clsMonReaderSpace(c->reader.get(), &room);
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
    clsMonReaderCommit(c->reader.get(), static_cast<size_t>(n));
    ClsMonHead head;
    const uint8_t *payload = nullptr;
    const char *why = nullptr;
    int r = 0;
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

void closeConn(MonDaemon *d, size_t index, uint64_t nowMs) {
  Conn *c = d->conns[index].get();
  if (c->hello && c->who.role == CLSMON_ROLE_CLIENT) {
    daemonLog(d, "node %u monitor client disconnected", c->who.nodeId);
    if (c->registered) {
      monCoreGone(&d->core, c->who.nodeId, nowMs);
    }
  } else if (c->hello && c->who.role == CLSMON_ROLE_EVENTS) {
    daemonLog(d, "node %u event proxy disconnected", c->who.nodeId);
  }
  close(c->fd);
  d->conns.erase(d->conns.begin() + static_cast<long>(index));
}

void acceptConns(MonDaemon *d) {
  for (;;) {
    int fd = accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        daemonLog(d, "accept failed: %s", strerror(errno));
      }
      return;
    }
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != d->cfg.trustedUid) {
      daemonLog(d, "connection from uid %d refused", len == sizeof(cred) ? static_cast<int>(cred.uid) : -1);
      close(fd);
      continue;
    }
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
  if (fd >= 0 || errno != ECONNREFUSED) {
    if (fd >= 0) {
      close(fd);
    }
    *why = "another daemon listens on " + std::string(cfg->socketPath);
    return -1;
  }
  return unlink(cfg->socketPath);
}

}  // namespace

MonDaemon *monDaemonCreate(const MonDaemonConfig *cfg) {
  auto d = std::make_unique<MonDaemon>();
  d->cfg = *cfg;
  d->listenFd = -1;
  d->wakeFd = -1;
  std::string why;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (cfg->socketPath == nullptr || strlen(cfg->socketPath) >= sizeof(addr.sun_path)) {
    daemonLog(d.get(), "the socket path is missing or longer than %zu characters",
              sizeof(addr.sun_path) - 1);
    return nullptr;
  }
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
  d->cfg.socketPath = d->socketPath.c_str();
  d->cfg.statePath = d->statePath.empty() ? nullptr : d->statePath.c_str();
  memcpy(addr.sun_path, cfg->socketPath, strlen(cfg->socketPath));
  d->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d->listenFd < 0 || bind(d->listenFd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
      chmod(cfg->socketPath, 0600) != 0 || listen(d->listenFd, 64) != 0) {
    daemonLog(d.get(), "cannot listen on %s: %s", cfg->socketPath, strerror(errno));
    if (d->listenFd >= 0) {
      close(d->listenFd);
    }
    return nullptr;
  }
  d->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->wakeFd < 0) {
    daemonLog(d.get(), "eventfd: %s", strerror(errno));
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
  if (newCluster) {
    setNewClusterDirtyFlags(&d->core);
  }
  saveState(d.get());
  d->lastMaster = MON_NO_NODE;
  daemonLog(d.get(), "listening on %s: nodes 0x%x, heartbeat %u ms, loss %u ms, epoch %u",
            cfg->socketPath, cfg->expectedMap, cfg->hbIntervalMs, cfg->lossTimeoutMs, epoch);
  return d.release();
}

int monDaemonRun(MonDaemon *d) {
  uint32_t tick = d->cfg.hbIntervalMs / 2;
  tick = tick < 10 ? 10 : (tick > 100 ? 100 : tick);
  for (;;) {
    std::vector<struct pollfd> fds;
    fds.push_back({d->listenFd, POLLIN, 0});
    fds.push_back({d->wakeFd, POLLIN, 0});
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
    size_t polled = d->conns.size();
    for (size_t i = 0; i < polled && i + 2 < fds.size(); i++) {
      Conn *c = d->conns[i].get();
      short ev = fds[i + 2].revents;
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        readConn(d, c, nowMs);
      }
      if ((ev & POLLOUT) != 0) {
        flushConn(d, c);
      }
    }
    if (fds[0].revents != 0) {
      acceptConns(d);
    }
    for (size_t i = d->conns.size(); i-- > 0;) {
      if (d->conns[i]->closing) {
        closeConn(d, i, nowMs);
      }
    }
    if (nowMs - d->lastHbMs >= d->cfg.hbIntervalMs) {
      d->lastHbMs = nowMs;
      askHeartbeats(d, nowMs);
    }
    step(d, nowMs);
    answerWaits(d, nowMs);
  }
}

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
  close(d->wakeFd);
  unlink(d->socketPath.c_str());
  delete d;
}

int monControlRequest(const char *socketPath, uint32_t trustedUid, int argc, const char *const *argv,
                      uint32_t timeoutMs, int outFd) {
  std::string payload;
  for (int i = 0; i < argc; i++) {
    payload += argv[i];
    payload.push_back('\0');
  }
  if (payload.size() > CLSMON_MAX_PAYLOAD) {
    dprintf(outFd, "request too long\n");
    return 2;
  }
  int fd = clsMonConnect(socketPath, trustedUid);
  if (fd < 0) {
    dprintf(outFd, "cannot reach the cluster monitor at %s: %s\n", socketPath, strerror(errno));
    return 2;
  }
  ClsMonHello hello;
  memset(&hello, 0, sizeof(hello));
  hello.role = CLSMON_ROLE_CONTROL;
  hello.nodeId = CLSMON_NO_NODE;
  hello.pid = static_cast<uint32_t>(getpid());
  if (clsMonWriteFrame(fd, CLSMON_HELLO, 0, 0, 0, &hello, sizeof(hello)) != 0 ||
      clsMonWriteFrame(fd, CLSMON_CTL_REQ, 0, 1, 0, payload.data(),
                       static_cast<uint32_t>(payload.size())) != 0) {
    dprintf(outFd, "cannot send to the cluster monitor: %s\n", strerror(errno));
    close(fd);
    return 2;
  }
  auto reader = std::make_unique<ClsMonReader>();
  clsMonReaderInit(reader.get());
  uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    ClsMonHead head;
    const uint8_t *data = nullptr;
    const char *why = nullptr;
    int r = clsMonReaderNext(reader.get(), &head, &data, &why);
    if (r < 0) {
      dprintf(outFd, "bad answer from the cluster monitor: %s\n", why);
      break;
    }
    if (r == 1) {
      if (head.type != CLSMON_CTL_REPLY || head.seq != 1) {
        continue;
      }
      ssize_t ignored = write(outFd, data, head.length);
      (void)ignored;
      close(fd);
      return head.value >= 0 && head.value <= 125 ? static_cast<int>(head.value) : 2;
    }
    uint64_t now = monotonicMs();
    if (now >= deadline) {
      dprintf(outFd, "no answer from the cluster monitor\n");
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) {
      continue;
    }
    size_t room = 0;
    uint8_t *space = clsMonReaderSpace(reader.get(), &room);
    ssize_t n = recv(fd, space, room, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      dprintf(outFd, "the cluster monitor closed the connection\n");
      break;
    }
    clsMonReaderCommit(reader.get(), static_cast<size_t>(n));
  }
  close(fd);
  return 2;
}
