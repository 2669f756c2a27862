// Decisions of the cluster monitor. Everything happens in monCoreStep, which
// first drops nodes whose heartbeats stopped and then, one membership change
// at a time: forms the cluster, replaces a lost master (sync all, new epoch),
// shrinks away lost members, expands to returning nodes, and configures every
// member whose configuration is missing or whose heartbeat shows it gave up.
// Single-threaded: the daemon's loop owns the state.
#include "tools/clustermon/clustermon_core.h"

#include <cstdint>
#include <cstring>

#include "syslib/cluster/cls_monitor.h"

namespace {

uint32_t bit(uint16_t node) { return node < MON_NODES ? 1u << node : 0; }

// The formation time of a cluster that forms again runs from the first node
// back; until then it has no start.
constexpr uint64_t kNotStarted = UINT64_MAX;

// Heartbeat state code of a server that has not finished its init flow.
constexpr uint32_t kHbInitialising = 0;

// A node that may hold a role: its heartbeats arrive and the latest shows
// that it has finished initialising. An initialising node is online but
// takes part in no decision until it is ready.
bool isReady(const MonNode *node) { return node->alive && node->hb.stateCode != kHbInitialising; }

bool isReadyId(const MonState *s, uint16_t node) { return node < MON_NODES && isReady(&s->nodes[node]); }

uint32_t aliveMap(const MonState *s) {
  uint32_t map = 0;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if (s->nodes[n].alive) {
      map |= bit(n);
    }
  }
  return map;
}

uint32_t readyMap(const MonState *s) {
  uint32_t map = 0;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if (isReady(&s->nodes[n])) {
      map |= bit(n);
    }
  }
  return map;
}

// True when ready holds more than half of members (always with no members).
bool majorityOf(uint32_t ready, uint32_t members) {
  return members == 0 || 2 * __builtin_popcount(ready & members) > __builtin_popcount(members);
}

uint16_t lowest(uint32_t map) {
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if ((map & bit(n)) != 0) {
      return n;
    }
  }
  return MON_NO_NODE;
}

// Lowest ready node that is not `other` (the holder of the other role).
uint16_t electOther(const MonState *s, uint16_t other) { return lowest(readyMap(s) & ~bit(other)); }

uint32_t newEpoch(MonState *s) {
  uint32_t e = s->epoch > s->maxSeenEpoch ? s->epoch : s->maxSeenEpoch;
  s->epoch = e + 1;
  return s->epoch;
}

void clearInflight(MonNode *node) {
  node->inflight = MonOpKind::None;
  node->inflightSeq = 0;
}

void lose(MonState *s, uint16_t n, uint64_t nowMs) {
  MonNode *node = &s->nodes[n];
  node->alive = false;
  node->hbFresh = false;
  clearInflight(node);
  node->reconfigure = false;
  node->opDoneMs = nowMs;
  s->phaseWait &= ~bit(n);
  s->phaseFailed &= ~bit(n);
}

size_t emit(MonState *s, uint16_t n, MonOpKind kind, uint32_t slot, MonAction *out, size_t used, size_t max) {
  if (used >= max) {
    return used;
  }
  MonNode *node = &s->nodes[n];
  MonAction *a = &out[used];
  a->node = n;
  a->slot = slot;
  a->seq = ++s->nextSeq;
  monCoreRecord(s, &a->record);
  node->inflight = kind;
  node->inflightSeq = a->seq;
  node->inflightEpoch = s->epoch;
  return used + 1;
}

uint32_t slotOf(MonPhase phase) {
  switch (phase) {
    case MonPhase::Syncing:
      return CLS_MON_OP_SYNC;
    case MonPhase::Shrinking:
      return CLS_MON_OP_SHRINK;
    case MonPhase::Expanding:
      return CLS_MON_OP_EXPAND;
    default:
      return 0;
  }
}

MonOpKind kindOf(MonPhase phase) {
  switch (phase) {
    case MonPhase::Syncing:
      return MonOpKind::Sync;
    case MonPhase::Shrinking:
      return MonOpKind::Shrink;
    case MonPhase::Expanding:
      return MonOpKind::Expand;
    default:
      return MonOpKind::None;
  }
}

// Sends the phase's operation to every node of targets that is ready.
size_t startPhase(MonState *s, MonPhase phase, uint32_t targets, MonAction *out, size_t used, size_t max) {
  s->phase = phase;
  s->phaseWait = 0;
  s->phaseFailed = 0;
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if ((targets & bit(n)) == 0 || !isReady(&s->nodes[n])) {
      continue;
    }
    size_t before = used;
    used = emit(s, n, kindOf(phase), slotOf(phase), out, used, max);
    if (used > before) {
      s->phaseWait |= bit(n);
    }
  }
  return used;
}

// A running phase: wait for its answers, resend failed ones a few times,
// then leave the failed nodes to configure. True while the phase goes on.
bool continuePhase(MonState *s, uint64_t nowMs, MonAction *out, size_t *used, size_t max) {
  if (s->phase == MonPhase::Idle) {
    return false;
  }
  if (s->phaseWait != 0) {
    return true;
  }
  if (s->phaseFailed != 0 && s->phaseTries + 1 < MON_PHASE_TRIES) {
    if (nowMs < s->phaseRetryAtMs) {
      return true;
    }
    uint32_t failed = s->phaseFailed;
    s->phaseTries++;
    MonPhase phase = s->phase;
    uint32_t tries = s->phaseTries;
    *used = startPhase(s, phase, failed, out, *used, max);
    s->phaseTries = tries;
    return true;
  }
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if ((s->phaseFailed & bit(n)) != 0) {
      s->nodes[n].appliedEpoch = 0;
    }
  }
  s->phase = MonPhase::Idle;
  s->phaseFailed = 0;
  s->phaseTries = 0;
  return false;
}

bool needsConfigure(const MonState *s, const MonNode *node) {
  if (node->appliedEpoch != s->epoch) {
    return true;
  }
  if (!node->hbFresh) {
    return false;
  }
  if (node->hb.epoch != s->epoch) {
    return true;  // it gave up work (epoch 0) or holds another epoch
  }
  return node->hb.stateCode == 1 && !node->idleStandby;
}

// The master starts again (its start failed, or it gave up work): the
// other members' starts met the one it left, and its new start waits for
// every member to report its databases once more. Each member is configured
// again once the master's configure runs; one still configuring is when its
// configure ends.
void restartWithMaster(MonState *s) {
  for (uint16_t n = 0; n < MON_NODES; n++) {
    MonNode *node = &s->nodes[n];
    if (n == s->master || (s->nodeMap & bit(n)) == 0) {
      continue;
    }
    if (node->inflight == MonOpKind::Configure) {
      node->reconfigure = true;
    } else {
      node->appliedEpoch = 0;
    }
  }
}

size_t configureMembers(MonState *s, uint64_t nowMs, MonAction *out, size_t used, size_t max) {
  // The master first; the others once its configure runs (or ran): their
  // starts and the master's meet (a replicated database's instance on the
  // master starts only once a quorum of its members answers).
  const MonNode *master = &s->nodes[s->master];
  bool masterReady = master->inflight == MonOpKind::Configure ||
                     (master->appliedEpoch == s->epoch && !needsConfigure(s, master));
  for (uint16_t n = 0; n < MON_NODES; n++) {
    MonNode *node = &s->nodes[n];
    if ((s->nodeMap & bit(n)) == 0 || !isReady(node) || node->inflight != MonOpKind::None ||
        nowMs < node->retryAtMs || !needsConfigure(s, node)) {
      continue;
    }
    if (n != s->master && !masterReady) {
      continue;
    }
    node->idleStandby = false;
    used = emit(s, n, MonOpKind::Configure, CLS_MON_OP_CONFIGURE, out, used, max);
    if (n == s->master) {
      restartWithMaster(s);
    }
  }
  return used;
}

}  // namespace

void monCoreInit(MonState *state, const MonTiming *timing, uint32_t expectedMap, uint32_t epoch,
                 uint64_t nowMs) {
  memset(state, 0, sizeof(*state));
  state->timing = *timing;
  state->expectedMap = expectedMap & ((1u << MON_NODES) - 1);
  state->startMs = nowMs;
  state->master = MON_NO_NODE;
  state->slave = MON_NO_NODE;
  state->epoch = epoch;
  state->base.masterId = MON_NO_NODE;
  state->base.slaveId = MON_NO_NODE;
}

void monCoreRegistered(MonState *state, uint16_t node, uint64_t nowMs) {
  if (node >= MON_NODES) {
    return;
  }
  MonNode *n = &state->nodes[node];
  if (n->alive) {
    lose(state, node, nowMs);
  }
  n->registered = true;
  memset(&n->hb, 0, sizeof(n->hb));  // nothing known of this process yet
  n->hbFresh = false;
  n->appliedEpoch = 0;
  n->idleStandby = false;
  n->retryAtMs = 0;
}

void monCoreGone(MonState *state, uint16_t node, uint64_t nowMs) {
  if (node >= MON_NODES) {
    return;
  }
  state->nodes[node].registered = false;
  if (state->nodes[node].alive) {
    lose(state, node, nowMs);
  }
}

void monCoreHeartbeat(MonState *state, uint16_t node, const ClsMonHbInfo *hb, uint64_t askedMs,
                      uint64_t nowMs) {
  if (node >= MON_NODES || !state->nodes[node].registered) {
    return;
  }
  MonNode *n = &state->nodes[node];
  n->alive = true;
  n->lastHbMs = nowMs;
  n->hb = *hb;
  n->hbFresh = askedMs >= n->opDoneMs;
  if (hb->epoch > state->maxSeenEpoch) {
    state->maxSeenEpoch = hb->epoch;
  }
}

void monCoreResult(MonState *state, uint16_t node, uint64_t seq, int32_t result, uint64_t nowMs) {
  if (node >= MON_NODES) {
    return;
  }
  MonNode *n = &state->nodes[node];
  if (n->inflight == MonOpKind::None || n->inflightSeq != seq) {
    return;
  }
  MonOpKind kind = n->inflight;
  clearInflight(n);
  bool again = n->reconfigure;
  n->reconfigure = false;
  n->opDoneMs = nowMs;
  n->hbFresh = false;
  switch (kind) {
    case MonOpKind::Configure:
      if (result == 0 && again) {
        n->appliedEpoch = 0;  // configured again with the members it does not know yet
      } else if (result == 0) {
        n->appliedEpoch = n->inflightEpoch;
      } else {
        n->appliedEpoch = 0;
        n->retryAtMs = nowMs + state->timing.retryMs;
      }
      break;
    case MonOpKind::Sync:
      n->appliedEpoch = 0;  // stopped: it starts again with the next configure
      [[fallthrough]];
    case MonOpKind::Shrink:
    case MonOpKind::Expand:
      state->phaseWait &= ~bit(node);
      if (result != 0) {
        state->phaseFailed |= bit(node);
        state->phaseRetryAtMs = nowMs + state->timing.retryMs;
      }
      break;
    case MonOpKind::None:
      break;
  }
}

void monCoreReport(MonState *state, uint16_t node, uint32_t slot, int32_t result) {
  if (node < MON_NODES && slot == CLS_MON_OP_CONFIGURE && result == CLS_MON_RESULT_STANDBY_IDLE) {
    state->nodes[node].idleStandby = true;
  }
}

size_t monCoreStep(MonState *s, uint64_t nowMs, MonAction *out, size_t max) {
  for (uint16_t n = 0; n < MON_NODES; n++) {
    MonNode *node = &s->nodes[n];
    if (node->alive && nowMs - node->lastHbMs > s->timing.lossTimeoutMs) {
      lose(s, n, nowMs);
    }
  }
  size_t used = 0;
  uint32_t ready = readyMap(s);

  if (!s->formed) {
    // The first election waits until every expected node has finished
    // initialising, so that each takes its id's role, or until the
    // formation time is up; then it forms with the ready ones.
    if (ready == 0) {
      return 0;
    }
    if (s->startMs == kNotStarted) {
      s->startMs = nowMs;
    }
    if ((s->expectedMap & ~ready) != 0 && nowMs - s->startMs < s->timing.formWaitMs) {
      return 0;
    }
    // A cluster that forms again waits, past the formation time, for a
    // majority of its nodes and of the members it last served with: their
    // databases' replicas can decide nothing with fewer, and a node started
    // alone would wait on them while they wait on its answer. (Members that
    // die one after another leave the last one serving alone: it is needed.)
    s->quorumWait =
        s->lastMembers != 0 && (!majorityOf(ready, s->lastMembers) || !majorityOf(ready, s->expectedMap));
    if (s->quorumWait) {
      return 0;
    }
    s->master = lowest(ready);
    s->slave = electOther(s, s->master);
    s->nodeMap = ready;
    newEpoch(s);
    s->formed = true;
    return configureMembers(s, nowMs, out, used, max);
  }
  if (s->phase == MonPhase::Idle && s->nodeMap != 0 && monCoreServing(s, s->nodeMap)) {
    // The members whose databases hold the latest versions: whatever the
    // losses that follow do to the node map, a cluster formed again needs a
    // majority of these.
    s->lastMembers = s->nodeMap;
  }
  if (continuePhase(s, nowMs, out, &used, max)) {
    // A returning node is configured while the old members expand to it:
    // their growth completes once its replicas answer.
    if (s->phase == MonPhase::Expanding) used = configureMembers(s, nowMs, out, used, max);
    return used;
  }
  if (ready == 0) {
    // Every member is gone or starting again: the cluster forms again as at
    // the start, waiting for the expected nodes from the first that is back
    // (otherwise that node would start alone with databases whose other
    // members are on their way).
    s->formed = false;
    s->master = MON_NO_NODE;
    s->slave = MON_NO_NODE;
    s->nodeMap = 0;
    s->startMs = kNotStarted;
    return 0;
  }

  if (!isReadyId(s, s->master)) {
    // A new master is the lowest ready node that does not hold the slave's
    // role; only when there is none does the slave take over.
    uint16_t slave = isReadyId(s, s->slave) ? s->slave : MON_NO_NODE;
    uint16_t master = electOther(s, slave);
    if (master == MON_NO_NODE) {
      master = slave;
      slave = MON_NO_NODE;
    }
    if (slave == MON_NO_NODE) {
      slave = electOther(s, master);
    }
    s->master = master;
    s->slave = slave;
    s->nodeMap = ready;
    newEpoch(s);
    return startPhase(s, MonPhase::Syncing, ready, out, used, max);
  }

  uint32_t lost = s->nodeMap & ~ready;
  if (lost != 0) {
    if (!isReadyId(s, s->slave)) {
      s->slave = electOther(s, s->master);
    }
    s->nodeMap &= ready;
    return startPhase(s, MonPhase::Shrinking, s->nodeMap, out, used, max);
  }

  uint32_t joining = ready & ~s->nodeMap;
  if (joining != 0) {
    // A returning node takes no role back; it fills only a free one.
    if (s->slave == MON_NO_NODE) {
      s->slave = electOther(s, s->master);
    }
    uint32_t members = s->nodeMap;
    s->nodeMap |= joining;
    for (uint16_t n = 0; n < MON_NODES; n++) {
      if ((joining & bit(n)) != 0) {
        s->nodes[n].appliedEpoch = 0;
      }
    }
    // A member still running its configure (a restarted cluster whose first
    // node waits for a quorum of its databases' members) takes no expand: the
    // returning nodes are configured at once, so that its start can end, and
    // it is configured again with them afterwards.
    uint32_t configuring = 0;
    for (uint16_t n = 0; n < MON_NODES; n++) {
      if ((members & bit(n)) != 0 && s->nodes[n].inflight == MonOpKind::Configure) {
        s->nodes[n].reconfigure = true;
        configuring |= bit(n);
      }
    }
    used = startPhase(s, MonPhase::Expanding, members & ~configuring, out, used, max);
    if (s->phaseWait == 0) {
      s->phase = MonPhase::Idle;  // no old member to tell: configure at once
      return configureMembers(s, nowMs, out, used, max);
    }
    return used;
  }

  return configureMembers(s, nowMs, out, used, max);
}

void monCoreRecord(const MonState *state, ClsMonRecord *out) {
  *out = state->base;
  out->masterId = state->master;
  out->slaveId = state->slave;
  out->nodeMap = state->nodeMap;
  out->epoch = state->epoch;
  out->initTimeMs = 0;
}

uint32_t monCoreOnlineMap(const MonState *state) { return aliveMap(state); }

bool monCoreNodeServing(const MonState *s, uint16_t n, const char **why) {
  static const char *const kStateWhy[] = {"its heartbeat shows it initialising",
                                          "its heartbeat shows it ready but not working", "",
                                          "its heartbeat shows it abnormal"};
  const char *reason = nullptr;
  const MonNode *node = n < MON_NODES ? &s->nodes[n] : nullptr;
  bool working =
      node != nullptr && (node->hb.stateCode == 2 || (node->idleStandby && node->hb.stateCode == 1));
  if (node == nullptr) {
    reason = "no such node";
  } else if (!node->registered) {
    reason = "not registered with the monitor (not started, or its monitor client is not connected)";
  } else if (!node->alive) {
    reason = "registered, but no heartbeat answer";
  } else if (node->hb.stateCode == kHbInitialising) {
    reason = kStateWhy[0];
  } else if (!s->formed) {
    reason = "the cluster is not formed yet";
  } else if (s->phase != MonPhase::Idle) {
    reason = "the cluster is changing its membership";
  } else if ((s->nodeMap & bit(n)) == 0) {
    reason = "not a member of the cluster";
  } else if (node->inflight != MonOpKind::None) {
    reason = "an operation of the monitor is running there";
  } else if (node->appliedEpoch != s->epoch && n != s->master &&
             s->nodes[s->master].appliedEpoch != s->epoch &&
             s->nodes[s->master].inflight != MonOpKind::Configure) {
    reason = "waits until the master is configured";
  } else if (node->appliedEpoch != s->epoch) {
    reason = "not configured in the current epoch (its last configure failed, or none was sent)";
  } else if (!node->hbFresh) {
    reason = "no heartbeat yet since its last operation";
  } else if (node->hb.epoch != s->epoch) {
    reason = "its heartbeat shows another epoch (it gave up work)";
  } else if (!working) {
    reason = node->hb.stateCode < 4 ? kStateWhy[node->hb.stateCode] : "its heartbeat shows an unknown state";
  }
  if (why != nullptr) {
    *why = reason;
  }
  return reason == nullptr;
}

bool monCoreServing(const MonState *s, uint32_t nodes) {
  for (uint16_t n = 0; n < MON_NODES; n++) {
    if ((nodes & bit(n)) != 0 && !monCoreNodeServing(s, n, nullptr)) {
      return false;
    }
  }
  return true;
}

uint32_t monCoreRole(const MonState *state, uint16_t node) {
  if (node >= MON_NODES || (state->nodeMap & bit(node)) == 0) {
    return 0;
  }
  if (node == state->master) {
    return 1;
  }
  return node == state->slave ? 2 : 3;
}

const char *monPhaseName(MonPhase phase) {
  switch (phase) {
    case MonPhase::Idle:
      return "idle";
    case MonPhase::Syncing:
      return "syncing";
    case MonPhase::Shrinking:
      return "shrinking";
    case MonPhase::Expanding:
      return "expanding";
  }
  return "?";
}

const char *monOpKindName(MonOpKind kind) {
  switch (kind) {
    case MonOpKind::None:
      return "none";
    case MonOpKind::Configure:
      return "configure";
    case MonOpKind::Sync:
      return "sync";
    case MonOpKind::Shrink:
      return "shrink";
    case MonOpKind::Expand:
      return "expand";
  }
  return "?";
}
