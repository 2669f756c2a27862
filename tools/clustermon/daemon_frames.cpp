// The frames the cluster monitor daemon receives: a connection's first frame
// (its hello), then one handler per frame type and sender role, looked up in
// s_frameHandlers; the control request goes on to daemon_control.cpp. Run on
// the daemon's one thread (daemon_state.h).
#include <cstdint>
#include <cstring>
#include <string>

#include "syslib/cluster/cls_monitor.h"
#include "tools/clustermon/daemon_state.h"

namespace clustermon {

namespace {

// Each queued operation ends in one of these ways: refused, failed by an injected count, recorded
// as done at once, or forwarded to the node's client as a run. All but the last are answered here
// with CLSMON_QOP_DONE, carrying the sender's token as the frame's seq.
void handleQueuedOp(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  uint32_t qop = h->arg;
  uint64_t token = h->seq;
  const OpName *op = opByQueued(qop);
  // Only repair-fs takes an argument, a device name whose end is given by h->length and not by a
  // NUL. Any other operation must come with an empty payload.
  bool argOk = qop == CLS_MON_QOP_REPAIR_FS
                   ? validDeviceName(std::string(reinterpret_cast<const char *>(payload), h->length))
                   : h->length == 0;
  if (op == nullptr || !argOk || token == 0) {
    daemonLog(d, "node %u queued operation %u refused (unknown or bad argument)", node, qop);
    // With token 0 the answer could not be matched to a request, so the log line is the only
    // trace.
    if (token != 0) {
      sendFrame(d, c, CLSMON_QOP_DONE, 0, token, -1, nullptr, 0);
    }
    return;
  }
  uint32_t slot = op->slot;  // 0: recorded only
  // Operations with a slot count failures under the slot itself, queued-only ones under 100 plus
  // their number: a queued-only operation 7 would use key 107.
  uint32_t failKey = slot != 0 ? slot : kFailKeyQueued + qop;
  // The restart test comes first, so for restart-instance the failure counter is not even
  // consulted here.
  if (qop != CLS_MON_QOP_RESTART_INSTANCE && takeInjectedFailure(d, node, failKey)) {
    // Run seq 0 marks an entry that ran nothing; findRun never matches 0, so no later result frame
    // can change it.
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
  // Being connected is not enough: the client must also have sent its register frame. This failure
  // leaves no op log entry.
  if (client == nullptr || !client->registered) {
    sendFrame(d, c, CLSMON_QOP_DONE, 0, token, -1, nullptr, 0);
    return;
  }
  // The entry is logged before the frame goes out, so onOpResult can find the run by its seq. Its
  // core flag stays false, which keeps the result out of the core's own operations.
  OpLogEntry *e = logOp(d, ++d->nextSeq, node, slot, qop, token, nowMs);
  sendFrame(d, client, CLSMON_RUN_OP, slot, e->seq, static_cast<int64_t>(token), nullptr, 0);
  daemonLog(d, "node %u: queued %s runs (run %llu)", node, opNameOf(slot, qop),
            static_cast<unsigned long long>(e->seq));
}

// One function per frame type a connection sends after its hello; they find
// the sender in c->who.
void onRegister(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *, uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  if (h->arg != CLS_MON_KEMO_SERVICE) {
    daemonLog(d, "node %u registered unknown service %u; refused", node, h->arg);
    return;
  }
  // A repeated register frame changes nothing, so the core hears of each registration once.
  if (!c->registered) {
    c->registered = true;
    monCoreRegistered(&d->core, node, nowMs);
    daemonLog(d, "node %u registered service %u (pid %u)", node, h->arg, c->who.pid);
  }
}

// Only the registration ends here. The connection and its hello stay, so the client can register
// again on it and the core is told anew.
void onUnregister(MonDaemon *d, Conn *c, const ClsMonHead *, const uint8_t *, uint64_t nowMs) {
  if (c->registered) {
    c->registered = false;
    monCoreGone(&d->core, c->who.nodeId, nowMs);
    daemonLog(d, "node %u unregistered", c->who.nodeId);
  }
}

void onHeartbeatReply(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  // The asks form a ring indexed by seq modulo 32. The ask with seq 70 sits in place 6 until seq
  // 102 overwrites it; a late reply to 70 then finds 102 there and is dropped by the seq
  // comparison below.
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
  // The time of the matching ask goes along with the time of arrival, so the core has both ends of
  // the round trip.
  monCoreHeartbeat(&d->core, node, &hb, ask->askedMs, nowMs);
}

// A result the node reports, as the core takes it (out of range: failed).
int32_t clampResult(int64_t value) {
  // Out-of-range values become -1 and are not cut to their low 32 bits: 4294967296 would otherwise
  // turn into 0 and read as success.
  return value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int32_t>(value);
}

void onOpResult(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  // The search is limited to the sender's own node, so one node cannot finish another's run. A run
  // that is already done, or whose slot differs, is ignored too, so the first result stands.
  OpLogEntry *e = findRun(d, node, h->seq);
  if (e == nullptr || e->done || e->slot != h->arg) {
    daemonLog(d, "node %u: result of unknown run %llu ignored", node,
              static_cast<unsigned long long>(h->seq));
    return;
  }
  // The log keeps the full 64-bit value; only the core gets the clamped one.
  finishOp(e, h->value, nowMs);
  memcpy(&e->detail, payload, sizeof(e->detail));
  daemonLog(d, "node %u: %s (run %llu) returned %lld", node, opNameOf(e->slot, e->qop),
            static_cast<unsigned long long>(e->seq), static_cast<long long>(h->value));
  // Runs started by a queued operation or by onSendOper are not marked as the core's, so for them
  // the op log is where the result ends.
  if (e->core) {
    monCoreResult(&d->core, node, h->seq, clampResult(h->value), nowMs);
  }
}

void onSendOper(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  // The argument packs the target node in the high 16 bits and the slot in the low 16: 0x00030001
  // means node 3, slot 1.
  uint16_t target = static_cast<uint16_t>(h->arg >> 16);
  uint32_t slot = h->arg & 0xFFFF;
  int64_t result = -1;
  // The target is checked before it is used as a node number. A request that fails this test gets
  // -1 in the ACK and no log line.
  if (slot == CLS_MON_OP_CONFIGURE && target < MON_NODES) {
    OpLogEntry *e = runOp(d, target, slot, ++d->nextSeq, 0, 0, payload, h->length, false, nowMs);
    // 0 means only that the order was passed on; the target's own result arrives later through
    // onOpResult. An injected failure has a log entry but still counts as refused.
    result = e != nullptr && !e->injected ? 0 : -1;
    daemonLog(d, "node %u asked to configure node %u: %s", c->who.nodeId, target,
              result == 0 ? "forwarded" : "refused");
  }
  sendFrame(d, c, CLSMON_ACK, 0, h->seq, result, nullptr, 0);
}

void onOperReport(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *, uint64_t nowMs) {
  uint16_t node = c->who.nodeId;
  int32_t result = clampResult(h->value);
  monCoreReport(&d->core, node, h->arg, result);
  // The daemon did not order this operation, so the entry has run seq 0 and is finished as soon as
  // it is made, with a duration of 0.
  OpLogEntry *e = logOp(d, 0, node, h->arg, 0, 0, nowMs);
  finishOp(e, result, nowMs);
  daemonLog(d, "node %u reported result %d of %s", node, result, opNameOf(h->arg, 0));
  // The ACK confirms receipt: its value is 0 even when the reported result is a failure.
  sendFrame(d, c, CLSMON_ACK, 0, h->seq, 0, nullptr, 0);
}

void onSysEvent(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *, uint64_t) {
  uint16_t node = c->who.nodeId;
  logEvent(d, node, "raised", h->arg, 0);
  daemonLog(d, "node %u raised system event %u", node, h->arg);
  broadcastEvent(d, h->arg, nullptr, 0, CLSMON_NO_NODE);
  sendFrame(d, c, CLSMON_ACK, 0, h->seq, 0, nullptr, 0);
}

void onDirtySet(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t) {
  // All 24 values are checked before one is stored, so a bad payload leaves the flags untouched.
  for (uint32_t i = 0; i < 24; i++) {
    if (payload[i] > 2) {
      sendFrame(d, c, CLSMON_ACK, 0, h->seq, -1, nullptr, 0);
      return;
    }
  }
  for (uint32_t i = 0; i < 24; i++) {
    // A 0 means "leave as it is": with a stored 1, a payload of 2 stores 2 and a payload of 0
    // keeps the 1.
    if (payload[i] != 0) {
      d->core.base.dirtyFlags[i] = payload[i];
    }
  }
  daemonLog(d, "node %u wrote dirty flags", c->who.nodeId);
  sendFrame(d, c, CLSMON_ACK, 0, h->seq, 0, nullptr, 0);
}

// Unlike the client's event and flag frames, this one gets no ACK.
void onErrorEvent(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t) {
  logEvent(d, c->who.nodeId, "error-code", h->arg, h->length, payload);
  daemonLog(d, "node %u sent error-code event %u (%u bytes)", c->who.nodeId, h->arg, h->length);
}

// The frames each role may send after its hello, and their handlers.
struct FrameHandler {
  uint16_t type;
  uint16_t role;
  void (*handle)(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs);
};

// A frame is accepted only if its type and the sender's role share a row. A new frame type needs a
// row here, or handleFrame closes the connection that sends it.
constexpr FrameHandler s_frameHandlers[] = {
    {CLSMON_REGISTER, CLSMON_ROLE_CLIENT, onRegister},
    {CLSMON_UNREGISTER, CLSMON_ROLE_CLIENT, onUnregister},
    {CLSMON_HB_REPLY, CLSMON_ROLE_CLIENT, onHeartbeatReply},
    {CLSMON_OP_RESULT, CLSMON_ROLE_CLIENT, onOpResult},
    {CLSMON_QUEUE_OP, CLSMON_ROLE_CLIENT, handleQueuedOp},
    {CLSMON_SEND_OPER, CLSMON_ROLE_CLIENT, onSendOper},
    {CLSMON_OPER_REPORT, CLSMON_ROLE_CLIENT, onOperReport},
    {CLSMON_SYS_EVENT, CLSMON_ROLE_CLIENT, onSysEvent},
    {CLSMON_DIRTY_SET, CLSMON_ROLE_CLIENT, onDirtySet},
    {CLSMON_ERROR_EVENT, CLSMON_ROLE_EVENTS, onErrorEvent},
    {CLSMON_CTL_REQ, CLSMON_ROLE_CONTROL, handleControl},
};

const FrameHandler *frameHandler(uint16_t role, uint16_t type) {
  for (const FrameHandler &f : s_frameHandlers) {
    if (f.type == type && f.role == role) {
      return &f;
    }
  }
  return nullptr;
}

// The connection's identity is stored only after every check has passed; until then c->hello stays
// false. Each refusal marks the connection as closing.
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
  if (c->sec != nullptr && (hello.role == CLSMON_ROLE_CONTROL || hello.nodeId != c->sec->peerNode)) {
    // Over TCP a peer speaks only for the node whose address and key it
    // proved; control requests come on the host's Unix socket only.
    daemonLog(d, "connection %llu from %s (node %u) says hello as node %u role %u; closed",
              static_cast<unsigned long long>(c->id), c->sec->peerIp, c->sec->peerNode, hello.nodeId,
              hello.role);
    c->closing = true;
    return;
  }
  // Control connections are exempt, so several may be open at once, while a node has at most one
  // client and one event proxy.
  if (hello.role != CLSMON_ROLE_CONTROL && nodeConn(d, hello.nodeId, hello.role) != nullptr) {
    // A second client claiming a live node is refused until the first is gone.
    daemonLog(d, "node %u already has a %s connection; the new one (pid %u) is refused", hello.nodeId,
              hello.role == CLSMON_ROLE_CLIENT ? "monitor client" : "event proxy", hello.pid);
    c->closing = true;
    return;
  }
  // From here on handleFrame sends this connection's frames through the table, using the role and
  // node kept in c->who.
  c->hello = true;
  c->who = hello;
  if (hello.role == CLSMON_ROLE_CLIENT) {
    daemonLog(d, "node %u monitor client connected (pid %u, sid %u)", hello.nodeId, hello.pid, hello.sid);
    sendView(d, c);
    // Values set for this node before the client connected are sent again, so a client that
    // restarts catches up.
    for (const auto &kv : d->values[hello.nodeId]) {
      sendValue(d, c, kv.first, kv.second);
    }
  } else if (hello.role == CLSMON_ROLE_EVENTS) {
    daemonLog(d, "node %u event proxy connected (pid %u)", hello.nodeId, hello.pid);
  }
}

}  // namespace

void handleFrame(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs) {
  if (!c->hello) {
    handleHello(d, c, h, payload);
    return;
  }
  const FrameHandler *f = frameHandler(c->who.role, h->type);
  if (f != nullptr) {
    f->handle(d, c, h, payload, nowMs);
    return;
  }
  if (c->who.role == CLSMON_ROLE_CLIENT) {
    daemonLog(d, "node %u: frame type %u not expected from a monitor client; closed", c->who.nodeId, h->type);
  } else {
    daemonLog(d, "connection %llu: frame type %u not expected; closed",
              static_cast<unsigned long long>(c->id), h->type);
  }
  // The connection is only marked here, not freed, so the caller's pointer stays valid after the
  // return.
  c->closing = true;
}

}  // namespace clustermon
