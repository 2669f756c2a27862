// The control requests of the cluster monitor daemon (kemo-clustermon ctl):
// one function per command, looked up by name in s_commands, and the control
// command's own side (monControlRequest), which sends one request and prints
// the reply. The daemon's side runs on its one thread (daemon_state.h).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/dirty_flags.h"
#include "syslib/cluster/event_proxy.h"
#include "tools/clustermon/daemon_state.h"

namespace clustermon {

namespace {

// One control request: its words and where the reply goes.
struct CtlRequest {
  // The connection that asked. ctlWait keeps its id rather than this pointer, because its answer
  // goes out after the request has been handled.
  Conn *conn;
  // Copied into the reply frame, so the sender can match the reply to its request.
  uint64_t seq;
  // Refers to the vector local to handleControl, so it is valid only while the command runs; a
  // command that answers later must copy what it needs.
  const std::vector<std::string> &words;
  uint64_t nowMs;
};

// Slots whose argument is the cluster record.
bool takesRecord(uint32_t slot) {
  return slot == CLS_MON_OP_CONFIGURE || slot == CLS_MON_OP_SHRINK || slot == CLS_MON_OP_EXPAND ||
         slot == CLS_MON_OP_SYNC || slot == CLS_MON_OP_START_SEPARATION || slot == CLS_MON_OP_SET_SEPARATION;
}

// Reads a whole word as an unsigned number, in hex after 0x or 0X and otherwise in decimal, so
// "010" is 10 and "0x10" is 16. Returns false, leaving *out as it was, on an empty word, trailing
// characters or a value beyond 64 bits; callers rely on that to keep their defaults.
bool parseU64(const std::string &text, uint64_t *out) {
  if (text.empty()) {
    return false;
  }
  // strtoull reports overflow through errno and does not clear it on success, so a stale value
  // would make a good number look bad.
  errno = 0;
  char *end = nullptr;
  int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  // strtoull would accept a minus sign and wrap the result, turning "-1" into the largest 64-bit
  // value.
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

std::string hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Builds one cluster line followed by one line per node of interest. ctlStatus returns it as its
// reply, and answerWaits appends it to a timeout reply to show the state in which the wait ended.
std::string statusText(MonDaemon *d) {
  const MonState *s = &d->core;
  std::string text;
  char line[512];
  std::string dirty = dirtyText(s->base.dirtyFlags);
  // The strings returned by hex live until the end of this full expression, so their c_str
  // pointers stay valid for the call. An absent master or slave prints as -1, and serving is
  // judged over the current node map, or over the expected map while the node map is empty.
  snprintf(line, sizeof(line),
           "cluster formed=%d epoch=%u master=%d slave=%d nodemap=%s online=%s expected=%s "
           "phase=%s serving=%d writemode=%u feature=%s dirty=%s quorumwait=%d lastmembers=%s\n",
           s->formed ? 1 : 0, s->epoch, s->master == MON_NO_NODE ? -1 : s->master,
           s->slave == MON_NO_NODE ? -1 : s->slave, hex(s->nodeMap).c_str(), hex(monCoreOnlineMap(s)).c_str(),
           hex(s->expectedMap).c_str(), monPhaseName(s->phase),
           monCoreServing(s, s->nodeMap != 0 ? s->nodeMap : s->expectedMap) ? 1 : 0, s->base.writeMode,
           hex(s->base.startWorkFeature).c_str(), dirty.c_str(), s->quorumWait ? 1 : 0,
           hex(s->lastMembers).c_str());
  text += line;
  // Indexed by the result of monCoreRole, so the order here must follow the numbering of its
  // roles.
  static const char *const roles[] = {"none", "master", "slave", "standby"};
  for (uint16_t n = 0; n < MON_NODES; n++) {
    const MonNode *node = &s->nodes[n];
    Conn *client = nodeConn(d, n, CLSMON_ROLE_CLIENT);
    Conn *events = nodeConn(d, n, CLSMON_ROLE_EVENTS);
    // A node is left out when it has neither connection, is not expected and is not registered;
    // any one of these is enough to list it.
    if (client == nullptr && events == nullptr && (s->expectedMap & (1u << n)) == 0 && !node->registered) {
      continue;
    }
    // The connected, events and pid fields come from the node's two connections, the rest from the
    // core's own record, so a node can show as registered with connected=0. The pid is 0 without a
    // client connection.
    snprintf(line, sizeof(line),
             "node=%u expected=%d connected=%d events=%d registered=%d alive=%d member=%d role=%s "
             "applied=%u inflight=%s hb_epoch=%u hb_state=%u hb_role=%u hb_fresh=%d "
             "idle_standby=%d pid=%u\n",
             n, (s->expectedMap >> n) & 1, client != nullptr ? 1 : 0, events != nullptr ? 1 : 0,
             node->registered ? 1 : 0, node->alive ? 1 : 0, (s->nodeMap >> n) & 1, roles[monCoreRole(s, n)],
             node->appliedEpoch, monOpKindName(node->inflight), node->hb.epoch, node->hb.stateCode,
             node->hb.roleCode, node->hbFresh ? 1 : 0, node->idleStandby ? 1 : 0,
             client != nullptr ? client->who.pid : 0);
    text += line;
  }
  return text;
}

// Accepts 0 up to MON_NODES - 1. The range is checked on the 64-bit value before narrowing;
// otherwise 65536 would become node 0.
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

// Turns pairs of hex digits into bytes, so "0a1F" gives the two bytes 0x0a and 0x1f. Empty text is
// valid and gives no bytes. On a bad digit *out may already hold the pairs before it.
bool parseHexBytes(const std::string &text, std::string *out) {
  if (text.size() % 2 != 0 || text.size() / 2 > EVENT_PROXY_MAX_PAYLOAD) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char *end = nullptr;
    long v = strtol(pair, &end, 16);
    // The end pointer proves that both characters were consumed, but strtol also skips a leading
    // space and takes a sign, so " 5" or "-5" would pass that test; the isxdigit check on the
    // first character rejects them.
    if (end != pair + 2 || !isxdigit(static_cast<unsigned char>(pair[0]))) {
      return false;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

int ctlEvent(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;

  uint64_t id = 0;
  std::string data;
  if (w.size() < 2 || !parseU64(w[1], &id) || id > UINT32_MAX) {
    *reply = "usage: event ID [HEXDATA] [node=N]\n";
    return 2;
  }
  // Index of the first option word. The data word is optional and recognised by having no '=': in
  // "event 7 0a0b node=2" it is word 2 and options start at 3, while in "event 7 node=2" they
  // start at 2.
  size_t opts = 2;
  if (w.size() > 2 && w[2].find('=') == std::string::npos) {
    if (!parseHexBytes(w[2], &data)) {
      *reply = "event data must be an even number of hex digits, at most 4096 bytes\n";
      return 2;
    }
    opts = 3;
  }
  // Stays CLSMON_NO_NODE when no node= option is given, and is passed on to broadcastEvent that
  // way.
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

// Starts one operation on one node and replies with its run number. The argument's form depends on
// the operation: the current cluster record, one byte, a 64-bit number, a device name, or nothing.
int ctlOp(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;
  uint64_t nowMs = r.nowMs;

  uint16_t node = 0;
  const OpName *op = w.size() >= 3 ? opByName(w[2]) : nullptr;
  // op is null when there are too few words, so the size test and the null test must both come
  // before op->slot is read. An operation with slot 0 cannot be started here, though ctlFail does
  // accept it.
  if (w.size() < 3 || !parseNode(w[1], &node) || op == nullptr || op->slot == 0 ||
      op->slot == CLS_MON_OP_HEARTBEAT || op->slot == CLS_MON_OP_RESTART_INSTANCE) {
    *reply = "usage: op NODE NAME [ARG] (NAME: a monitor operation but heartbeat and restart-instance)\n";
    return 2;
  }
  alignas(8) uint8_t arg[256];
  // Stays 0 for operations that match no branch below, which are therefore sent without an
  // argument; an extra ARG word is then ignored.
  uint32_t length = 0;
  uint64_t v = 0;
  if (takesRecord(op->slot)) {
    ClsMonRecord record;
    monCoreRecord(&d->core, &record);
    memcpy(arg, &record, sizeof(record));
    length = sizeof(record);
  } else if (op->slot == CLS_MON_OP_LEASE_ILLEGAL) {
    // Without ARG, v keeps its initial 0 and that is the byte sent.
    if (w.size() > 3 && (!parseU64(w[3], &v) || v > 255)) {
      *reply = "lease-illegal takes an 8-bit value\n";
      return 2;
    }
    arg[0] = static_cast<uint8_t>(v);
    length = 1;
  } else if (op->slot == CLS_MON_OP_WRITE_BACK || op->slot == CLS_MON_OP_WRITE_THROUGH) {
    // Default number for each of the two operations, the same pair that ctlOrder sends; ARG
    // replaces it.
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
  // The sequence number is taken before the outcome is known, so a request that finds no
  // registered client still uses one up and run numbers may have gaps.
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

// Must name the same keys as setRecordField. A key missing here would be stored as a platform
// value of the nodes, and one missing there would be answered with "bad value" whatever its value.
bool isRecordField(const std::string &key) {
  return key == "write_mode" || key == "start_work_feature" || key == "schema_version" ||
         key == "init_flag" || key == "raid_flag" || key == "upgrade_status";
}

int ctlSet(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;

  if (w.size() < 3 || w[1].empty() || w[1].size() > 64 || w[2].size() > 200) {
    *reply = "usage: set KEY VALUE [node=N]\n";
    return 2;
  }
  const std::string &key = w[1];
  const std::string &value = w[2];
  // Record fields belong to the whole cluster, so this branch returns before the options are read
  // and a node= word has no effect on it.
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
  // CLSMON_NO_NODE here means that the value goes to all nodes.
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
    // The value is stored whether or not the node is connected; a node with a client connection is
    // also sent it at once.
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

// Sets how many times an operation is to fail on a node, replacing any earlier count rather than
// adding to it. A count of 0 removes the entry.
int ctlFail(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;

  uint16_t node = 0;
  uint64_t count = 0;
  // This lookup needs four words where ctlOp needs three, because COUNT is required.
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
  // Operations with a slot are keyed by it. Those without one all have slot 0 and would collide,
  // so they are keyed by qop, offset by kFailKeyQueued.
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
int ctlDirty(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;

  uint16_t node = 0;
  uint64_t type = 0;
  uint64_t value = 0;
  if (w.size() != 4 || !parseNode(w[1], &node) || !parseU64(w[2], &type) || type >= DIRTY_FLAG_TYPES ||
      !parseU64(w[3], &value) || value > DIRTY_FLAG_INVALID) {
    *reply = "usage: dirty NODE TYPE VALUE (TYPE 0-2, VALUE 0 unset, 1 valid, 2 invalid)\n";
    return 2;
  }
  // The matrix is stored flat, one run of DIRTY_FLAG_NODES entries per type: type 1 of node 2 is
  // entry DIRTY_FLAG_NODES + 2. The checks on node and type above keep the index within bounds.
  d->core.base.dirtyFlags[type * DIRTY_FLAG_NODES + node] = static_cast<uint8_t>(value);
  daemonLog(d, "dirty flag of node %u type %llu set to %llu", node, static_cast<unsigned long long>(type),
            static_cast<unsigned long long>(value));
  *reply = "ok\n";
  return 0;
}

// Changes the write mode of the cluster record, then starts the matching operation on each live
// member, with one run number per node.
int ctlOrder(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;
  uint64_t nowMs = r.nowMs;

  if (w.size() != 2 || (w[1] != "write-back" && w[1] != "write-through")) {
    *reply = "usage: order write-back|write-through\n";
    return 2;
  }
  bool back = w[1] == "write-back";
  // Set before any operation starts, and kept even when there is no member to order, so later
  // records carry the new mode either way.
  d->core.base.writeMode = back ? 1 : 2;
  uint64_t number = back ? 20 : 22;
  uint32_t slot = back ? CLS_MON_OP_WRITE_BACK : CLS_MON_OP_WRITE_THROUGH;
  std::string runs;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    // Being in the node map is not enough: a member that is not alive is skipped.
    if ((d->core.nodeMap & (1u << n)) == 0 || !d->core.nodes[n].alive) {
      continue;
    }
    OpLogEntry *e = runOp(d, n, slot, ++d->nextSeq, 0, 0, &number, sizeof(number), false, nowMs);
    // A member without a run gets no line and does not stop the others from being ordered.
    if (e != nullptr) {
      runs += "run=" + std::to_string(e->seq) + " node=" + std::to_string(n) + "\n";
    }
  }
  *reply = runs.empty() ? "no member to order\n" : runs;
  return 0;
}

// Queues a wait instead of answering. answerWaits later sends the reply, using the connection id
// and sequence number saved here.
int ctlWait(MonDaemon *d, const CtlRequest &r, std::string *reply) {
  const std::vector<std::string> &w = r.words;
  if (w.size() < 2 || w[1] != "serving") {
    *reply = "usage: wait serving [nodes=MASK] [timeout=SECONDS]\n";
    return 2;
  }
  // Defaults for absent options: all expected nodes, and 60 seconds. The expected map is read now,
  // so a later change to it does not alter a wait already queued.
  uint64_t nodes = d->core.expectedMap;
  uint64_t timeout = 60;
  std::string text;
  if ((option(w, 2, "nodes", &text) && (!parseU64(text, &nodes) || nodes == 0 || nodes > 0xFF)) ||
      (option(w, 2, "timeout", &text) && (!parseU64(text, &timeout) || timeout > 3600))) {
    *reply = "nodes is a non-empty mask of nodes 0-7, timeout at most 3600 seconds\n";
    return 2;
  }
  // The deadline is absolute, in milliseconds: with nowMs 5000 and timeout=2 it is 7000. With
  // timeout=0 it has passed already, so the next answerWaits call settles the wait.
  d->waits.push_back(Wait{r.conn->id, r.seq, static_cast<uint32_t>(nodes), r.nowMs + timeout * 1000});
  return -1;  // answered later
}

// One line "not-serving node=N: WHY" per node of nodes that does not serve.
std::string notServingText(MonDaemon *d, uint32_t nodes) {
  std::string text;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    const char *why = nullptr;
    // why is read only after a false result, and monCoreNodeServing must have set it by then,
    // since appending a null pointer to a string is undefined.
    if ((nodes & (1u << n)) != 0 && !monCoreNodeServing(&d->core, n, &why)) {
      text += "not-serving node=" + std::to_string(n) + ": " + why + "\n";
    }
  }
  return text;
}

int ctlPing(MonDaemon *, const CtlRequest &, std::string *reply) {
  *reply = "pong\n";
  return 0;
}

int ctlStatus(MonDaemon *d, const CtlRequest &, std::string *reply) {
  *reply = statusText(d);
  return 0;
}

int ctlOpLog(MonDaemon *d, const CtlRequest &, std::string *reply) {
  *reply = opLogText(d);
  return 0;
}

int ctlEvents(MonDaemon *d, const CtlRequest &, std::string *reply) {
  *reply = eventLogText(d);
  return 0;
}

// A command's exit status (0 success, 1 not done, 2 bad request), or -1 when
// it answers later (wait).
struct CtlCommand {
  const char *name;
  int (*run)(MonDaemon *d, const CtlRequest &r, std::string *reply);
};

// A new command needs its function and an entry here; both the lookup and the list shown for an
// unknown command are built from this table.
constexpr CtlCommand s_commands[] = {
    {"ping", ctlPing},   {"status", ctlStatus}, {"oplog", ctlOpLog}, {"events", ctlEvents},
    {"event", ctlEvent}, {"op", ctlOp},         {"set", ctlSet},     {"fail", ctlFail},
    {"order", ctlOrder}, {"dirty", ctlDirty},   {"wait", ctlWait},
};

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays
// valid; null means an unknown name.
const CtlCommand *commandByName(const std::string &name) {
  for (const CtlCommand &command : s_commands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

std::string unknownCommandText() {
  std::string text = "unknown command; commands:";
  for (const CtlCommand &command : s_commands) {
    text = text + " " + command.name;
  }
  return text + "\n";
}

}  // namespace

// Settles the queued waits whose nodes now serve, whose deadline has passed or whose connection is
// gone. It must be called again as time and state move on, because a wait has no timer of its own
// here.
void answerWaits(MonDaemon *d, uint64_t nowMs) {
  for (size_t i = 0; i < d->waits.size();) {
    Wait &w = d->waits[i];
    Conn *c = connById(d, w.connId);
    bool serving = monCoreServing(&d->core, w.nodes);
    // Serving is tested independently of the deadline, so nodes that serve by the time a late
    // check runs still count as success. A wait whose connection is gone is dropped without a
    // reply.
    if (c == nullptr || serving || nowMs >= w.deadlineMs) {
      if (c != nullptr) {
        std::string text = serving ? "serving\n" : "timeout\n" + notServingText(d, w.nodes) + statusText(d);
        sendFrame(d, c, CLSMON_CTL_REPLY, 0, w.seq, serving ? 0 : 1, text.data(),
                  static_cast<uint32_t>(text.size()));
      }
      // erase moves the later waits down and invalidates w, so the reply is sent first and i is
      // not advanced; index i now holds the next wait.
      d->waits.erase(d->waits.begin() + static_cast<long>(i));
      continue;
    }
    i++;
  }
}

// Splits the payload into words, runs the command named by the first and sends its reply, unless
// the command answers later.
void handleControl(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < h->length; i++) {
    // Each word ends in a zero byte: "op\0", "2\0" and so on. Two zero bytes in a row give an
    // empty word, which is kept so that later words hold their positions.
    if (payload[i] == '\0') {
      words.emplace_back(reinterpret_cast<const char *>(payload) + start, i - start);
      start = i + 1;
    }
  }
  std::string reply;
  // Holds for the malformed and unknown cases below, which run no command.
  int status = 2;
  const CtlCommand *command = words.empty() ? nullptr : commandByName(words[0]);
  // start equals the length only if the last byte was a terminator. The five bytes of "ping" with
  // its zero leave start at 5; without the zero, start stays 0 and the request is refused.
  if (start != h->length || words.empty()) {
    reply = "malformed request\n";
  } else if (command == nullptr) {
    reply = unknownCommandText();
  } else {
    status = command->run(d, CtlRequest{c, h->seq, words, nowMs}, &reply);
  }
  // A negative status means that nothing is sent now; ctlWait returns it after queueing its wait.
  if (status >= 0) {
    // A reply too large for one frame is cut at the end, so a long log loses its last part rather
    // than the whole answer.
    if (reply.size() > CLSMON_MAX_PAYLOAD) {
      reply.resize(CLSMON_MAX_PAYLOAD);
    }
    sendFrame(d, c, CLSMON_CTL_REPLY, 0, h->seq, status, reply.data(), static_cast<uint32_t>(reply.size()));
  }
}

}  // namespace clustermon

using namespace clustermon;

// Sends one request and copies the reply's text to outFd. Returns the command's exit status from
// the reply, or 2 when the request could not be sent or no usable reply came. Messages about
// failures go to outFd as well.
int monControlRequest(const char *socketPath, uint32_t trustedUid, int argc, const char *const *argv,
                      uint32_t timeoutMs, int outFd) {
  std::string payload;
  for (int i = 0; i < argc; i++) {
    // The zero after each word, including the last, is what handleControl splits on. It lets words
    // contain spaces and be empty.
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
  // The hello goes first, giving the role of this connection, and the request follows without
  // waiting for an answer. Its sequence number 1 is what the reply is matched against below.
  if (clsMonWriteFrame(fd, CLSMON_HELLO, 0, 0, 0, &hello, sizeof(hello)) != 0 ||
      clsMonWriteFrame(fd, CLSMON_CTL_REQ, 0, 1, 0, payload.data(), static_cast<uint32_t>(payload.size())) !=
          0) {
    dprintf(outFd, "cannot send to the cluster monitor: %s\n", strerror(errno));
    close(fd);
    return 2;
  }
  auto reader = std::make_unique<ClsMonReader>();
  clsMonReaderInit(reader.get());
  // One deadline covers the whole exchange, so unrelated frames or partial reads do not extend it.
  // For the wait command it has to exceed that command's own timeout, or this side gives up first.
  uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    ClsMonHead head;
    const uint8_t *data = nullptr;
    const char *why = nullptr;
    // Frames already buffered are taken before polling; a complete reply that arrived together
    // with another frame would otherwise sit unread while poll waits for new data.
    int r = clsMonReaderNext(reader.get(), &head, &data, &why);
    if (r < 0) {
      dprintf(outFd, "bad answer from the cluster monitor: %s\n", why);
      break;
    }
    if (r == 1) {
      // Other frames are skipped, and the loop goes straight back to the reader for the next one.
      if (head.type != CLSMON_CTL_REPLY || head.seq != 1) {
        continue;
      }
      ssize_t ignored = write(outFd, data, head.length);
      (void)ignored;
      close(fd);
      // Statuses from 0 to 125 pass through, so a wait that timed out gives 1. Others become 2,
      // since shells give exit codes from 126 up meanings of their own.
      return head.value >= 0 && head.value <= 125 ? static_cast<int>(head.value) : 2;
    }
    uint64_t now = monotonicMs();
    if (now >= deadline) {
      dprintf(outFd, "no answer from the cluster monitor\n");
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // Both a timeout and an interrupted call return to the top, where the deadline test decides
    // whether to go on with the time that is left.
    if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) {
      continue;
    }
    size_t room = 0;
    uint8_t *space = clsMonReaderSpace(reader.get(), &room);
    ssize_t n = recv(fd, space, room, 0);
    // Zero means that the other end closed. An interrupted call is retried, and other errors are
    // reported in the same way as a close.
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
