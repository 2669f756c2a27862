// The Paxos protocol core of one instance (see paxos_core.h and README.md).
//
// Pure state machine: every entry point changes the record, queues log
// records, messages and events in core->out, and returns. The owner calls it
// from one thread at a time; there is no lock and no I/O here.
#include "syslib/paxos/paxos_core.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "syslib/paxos/paxos.h"

namespace {

struct CoreEntry {
  uint64_t ballot;
  PaxosBytes value;
  uint64_t lsn;     // the record holding it; 0 when restored (durable)
  uint8_t flags;    // PAXOS_ENTRY_DECIDED
  uint8_t ackMask;  // master: members known to hold it at the master's ballot
};

struct Deferred {
  uint64_t afterLsn;
  PaxosMsg msg;
};

struct PromiseInfo {
  bool complete;
  uint64_t askedFrom;  // the version the outstanding PREPARE asked from
  uint64_t decided;
  uint64_t base;
  PaxosConfigState cs;
  std::map<uint64_t, PaxosEntry> entries;
};

struct CandidateState {
  uint64_t ballot;
  bool preempted;  // someone promised a higher ballot: try again with a higher round
  bool catchingUp;
  uint8_t completeMask;
  uint64_t lastSend;
  PaxosConfigState required;  // the newest membership seen: its quorum must promise
  PromiseInfo info[PAXOS_MAX_NODES];
};

struct MemberInfo {
  bool heard;
  uint64_t decided;
  uint64_t base;
  uint64_t match;           // every version up to it is held by the member
  uint64_t sent;            // entries up to it were sent after match
  uint64_t ackedByDecided;  // versions up to it are counted as held through decided
  PaxosConfigState cs;
};

struct LeaderState {
  uint64_t ballot;
  uint64_t commit;       // decided by quorum (not necessarily durable here yet)
  uint64_t lastVersion;  // highest version assigned
  uint64_t recoverFrom;  // first version re-proposed by the recovery
  uint64_t recoverTo;    // last one
  bool recovering;
  uint64_t selfAcked;                    // own records up to it are counted
  std::map<uint64_t, uint64_t> pending;  // version -> tag of this term's own proposals
  MemberInfo member[PAXOS_MAX_NODES];
  bool settled;                // the membership is held by a quorum of it
  uint8_t lastSettledMembers;  // 0: none known in this term
  uint64_t settleBaseline;     // commit when the membership was made or adopted
  uint64_t lastResend;
  uint64_t lastProgress;
  bool stallReported;
};

struct CatchUpState {
  bool active;
  bool forStart;
  bool answered;  // some peer answered at all
  uint64_t want;  // catch up to at least this version
  uint8_t source;
  uint8_t trimmedMask;  // peers that no longer hold what is needed
  uint8_t noHelpMask;   // peers that answered without the next version (trimmed or not decided there)
  uint64_t sentTick;
  uint32_t silentRounds;
};

}  // namespace

struct PaxosCore {
  PaxosCoreParams p;
  // The durable state, mirrored from the log.
  uint64_t promised;
  uint64_t promisedLsn;
  PaxosConfigState cs;
  uint64_t csLsn;
  std::map<uint64_t, CoreEntry> log;  // versions above base
  uint64_t base;                      // versions up to it are trimmed
  uint64_t known;                     // versions up to it are decided and their values durable here
  uint64_t decided;                   // as known, with the COMMIT record saying so durable as well
  std::vector<std::pair<uint64_t, uint64_t>> commitMarks;  // (version, lsn) not yet durable
  uint64_t lastLsn;
  uint64_t neededLsn;  // the last record that is not a COMMIT record
  uint64_t durableLsn;
  // Configuration.
  bool configured;
  uint8_t master;
  uint8_t members;  // as configured: the membership a master works towards
  // Run state.
  PaxosRole role;
  bool starting;
  uint64_t now;
  uint64_t nextDeliver;
  uint64_t commitBallot;  // follower: the master ballot of commitIdx
  uint64_t commitIdx;
  uint64_t lastKnownAdvance;
  uint64_t maxRoundSeen;
  uint8_t faulted;  // nodes reported failed: heartbeats only until they answer
  bool reconfPending;
  bool reconfFailed;
  uint8_t reconfAdded;
  uint64_t reconfTag;
  uint64_t retryStart;
  bool queryOutstanding;
  bool consultReported;
  CandidateState cand;
  LeaderState lead;
  CatchUpState cu;
  std::vector<Deferred> deferred;
  PaxosOutput out;
};

namespace {

constexpr int kCatchUpBatches = 4;

uint8_t bitOf(uint8_t node) { return static_cast<uint8_t>(1u << node); }
int countOf(uint8_t mask) { return std::popcount(mask); }
bool hasQuorum(uint8_t holders, uint8_t members) {
  return members != 0 && countOf(holders & members) >= countOf(members) / 2 + 1;
}
uint8_t lowestBit(uint8_t mask) { return static_cast<uint8_t>(mask & (~mask + 1)); }
uint8_t selfBit(const PaxosCore *c) { return bitOf(c->p.selfNode); }

void trace(const PaxosCore *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void trace(const PaxosCore *c, const char *format, ...) {
  if (c->p.trace == nullptr) return;
  char text[256];
  int n = snprintf(text, sizeof(text), "n%u t%llu ", c->p.selfNode, static_cast<unsigned long long>(c->now));
  va_list ap;
  va_start(ap, format);
  vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), format, ap);
  va_end(ap);
  c->p.trace(c->p.traceContext, text);
}

uint8_t effectiveMembers(const PaxosCore *c) { return paxosConfigKnown(c->cs) ? c->cs.members : c->members; }
// The membership the master works towards; it never leaves it itself.
uint8_t wantedMembers(const PaxosCore *c) { return static_cast<uint8_t>(c->members | selfBit(c)); }
uint8_t peerMask(const PaxosCore *c) {
  uint8_t m = static_cast<uint8_t>(c->members | effectiveMembers(c));
  if (c->role == PAXOS_ROLE_CANDIDATE) m |= c->cand.required.members;
  if (c->master < PAXOS_MAX_NODES) m |= bitOf(c->master);
  return static_cast<uint8_t>(m & ~selfBit(c));
}
uint8_t leaderRecipients(const PaxosCore *c) {
  return static_cast<uint8_t>((effectiveMembers(c) | c->members) & ~selfBit(c));
}

// ---- output -----------------------------------------------------------------

uint64_t appendRecord(PaxosCore *c, const PaxosLogRecord &rec) {
  uint64_t lsn = ++c->lastLsn;
  if (rec.type != PAXOS_REC_COMMIT) c->neededLsn = lsn;
  c->out.writes.push_back(PaxosWrite{lsn, rec});
  return lsn;
}

void setPromise(PaxosCore *c, uint64_t ballot) {
  PaxosLogRecord rec{};
  rec.type = PAXOS_REC_PROMISE;
  rec.ballot = ballot;
  c->promised = ballot;
  c->promisedLsn = appendRecord(c, rec);
  if (paxosBallotRound(ballot) > c->maxRoundSeen) c->maxRoundSeen = paxosBallotRound(ballot);
}

void adoptConfig(PaxosCore *c, const PaxosConfigState &cs) {
  PaxosLogRecord rec{};
  rec.type = PAXOS_REC_CONFIG;
  rec.cs = cs;
  c->cs = cs;
  c->csLsn = appendRecord(c, rec);
  trace(c, "config %llu.%u members 0x%02x", static_cast<unsigned long long>(cs.idBallot), cs.idSeq,
        cs.members);
}

// A newer membership learned from a peer is kept at once: a node that later
// becomes master must count the quorum of the newest membership it ever saw,
// also after a restart. A working master keeps its own (it made the newest).
void learnConfig(PaxosCore *c, const PaxosConfigState &cs) {
  if (c->role == PAXOS_ROLE_LEADER || !paxosConfigKnown(cs) || !paxosConfigNewer(cs, c->cs)) return;
  adoptConfig(c, cs);
}

void writeEntry(PaxosCore *c, uint64_t version, uint64_t ballot, const PaxosBytes &value, uint8_t flags) {
  PaxosLogRecord rec{};
  rec.type = PAXOS_REC_ENTRY;
  rec.flags = flags;
  rec.version = version;
  rec.ballot = ballot;
  rec.value = value;
  uint64_t lsn = appendRecord(c, rec);
  c->log[version] = CoreEntry{ballot, value, lsn, flags, 0};
}

void emit(PaxosCore *c, uint8_t kind, int32_t result, uint64_t version, uint64_t tag, PaxosBytes value) {
  c->out.events.push_back(PaxosEvent{kind, result, version, tag, std::move(value)});
}

PaxosMsg makeMsg(const PaxosCore *c, uint8_t type, uint8_t to) {
  PaxosMsg m{};
  m.type = type;
  m.from = c->p.selfNode;
  m.to = to;
  m.clusterId = c->p.clusterId;
  m.decided = c->decided;
  m.base = c->base;
  m.cs = c->cs;
  return m;
}

void sendNow(PaxosCore *c, PaxosMsg &&m) { c->out.msgs.push_back(std::move(m)); }

// Replies that acknowledge state wait until every record written so far is
// durable: a peer may rely on what they claim surviving a crash.
void sendAfter(PaxosCore *c, PaxosMsg &&m, uint64_t lsn) {
  if (lsn <= c->durableLsn) {
    sendNow(c, std::move(m));
  } else {
    c->deferred.push_back(Deferred{lsn, std::move(m)});
  }
}
void sendDurable(PaxosCore *c, PaxosMsg &&m) { sendAfter(c, std::move(m), c->lastLsn); }

void releaseDeferred(PaxosCore *c) {
  size_t kept = 0;
  for (size_t i = 0; i < c->deferred.size(); i++) {
    if (c->deferred[i].afterLsn <= c->durableLsn) {
      sendNow(c, std::move(c->deferred[i].msg));
    } else {
      if (kept != i) c->deferred[kept] = std::move(c->deferred[i]);
      kept++;
    }
  }
  c->deferred.resize(kept);
}

// ---- shared state steps -------------------------------------------------------

void processMarks(PaxosCore *c) {
  size_t done = 0;
  while (done < c->commitMarks.size() && c->commitMarks[done].second <= c->durableLsn) {
    if (c->commitMarks[done].first > c->decided) c->decided = c->commitMarks[done].first;
    done++;
  }
  c->commitMarks.erase(c->commitMarks.begin(), c->commitMarks.begin() + static_cast<long>(done));
}

// Moves `known` over every following version that is decided and durable
// here, and records the new point with a COMMIT record.
void advanceKnown(PaxosCore *c) {
  uint64_t k = c->known;
  for (;;) {
    auto it = c->log.find(k + 1);
    if (it == c->log.end() || it->second.lsn > c->durableLsn) break;
    const CoreEntry &e = it->second;
    bool decided = (e.flags & PAXOS_ENTRY_DECIDED) != 0 ||
                   (c->role == PAXOS_ROLE_LEADER && e.ballot == c->lead.ballot && k + 1 <= c->lead.commit) ||
                   (c->role == PAXOS_ROLE_FOLLOWER && e.ballot == c->commitBallot && k + 1 <= c->commitIdx);
    if (!decided) break;
    k++;
  }
  if (k == c->known) return;
  c->known = k;
  c->lastKnownAdvance = c->now;
  PaxosLogRecord rec{};
  rec.type = PAXOS_REC_COMMIT;
  rec.version = k;
  c->commitMarks.emplace_back(k, appendRecord(c, rec));
}

uint64_t contiguousEnd(const PaxosCore *c) {
  uint64_t v = c->known > c->base ? c->known : c->base;
  while (c->log.count(v + 1) != 0) v++;
  return v;
}

// Last version of the run of values known decided (durable or not yet).
uint64_t decidedEnd(const PaxosCore *c) {
  uint64_t v = c->known > c->base ? c->known : c->base;
  for (auto it = c->log.find(v + 1); it != c->log.end() && it->first == v + 1; ++it) {
    if ((it->second.flags & PAXOS_ENTRY_DECIDED) == 0) break;
    v++;
  }
  return v;
}

// A value goes out once it is decided and durable here: a quorum holds it
// durably, so it survives every crash whether or not the COMMIT record that
// says so is durable yet. A restart that lost that record still holds the
// value, and learns its fate again from the master's commit point, a peer's
// decided values or its own recovery as master.
void deliver(PaxosCore *c) {
  if (c->role == PAXOS_ROLE_STOPPED) return;
  while (c->nextDeliver <= c->known) {
    uint64_t v = c->nextDeliver;
    auto it = c->log.find(v);
    if (it == c->log.end()) break;  // cannot happen: trims stop below nextDeliver
    auto own = c->lead.pending.find(v);
    if (c->role == PAXOS_ROLE_LEADER && own != c->lead.pending.end()) {
      emit(c, PAXOS_EV_OWN_RESULT, PAXOS_OK, v, own->second, it->second.value);
      c->lead.pending.erase(own);
    } else {
      emit(c, PAXOS_EV_DELIVER, PAXOS_OK, v, 0, it->second.value);
    }
    c->nextDeliver++;
  }
}

// Every pending own proposal fails, newest first.
void failPending(PaxosCore *c) {
  auto &pending = c->lead.pending;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    emit(c, PAXOS_EV_OWN_RESULT, PAXOS_PROPOSE_UNCOMMITTED, it->first, it->second, nullptr);
  }
  if (!pending.empty()) trace(c, "failed %zu pending proposals", pending.size());
  pending.clear();
}

void trimTo(PaxosCore *c, uint64_t version) {
  c->base = version;
  c->log.erase(c->log.begin(), c->log.upper_bound(version));
  if (c->known < version) c->known = version;
  if (c->decided < version) c->decided = version;
  PaxosLogRecord rec{};
  rec.type = PAXOS_REC_TRIM;
  rec.version = version;
  appendRecord(c, rec);
}

void reportConsultFailure(PaxosCore *c, int32_t reason) {
  if (c->consultReported) return;
  c->consultReported = true;
  trace(c, "consult failure %d", reason);
  emit(c, PAXOS_EV_CONSULT_FAILURE, reason, 0, 0, nullptr);
}

void finishStart(PaxosCore *c, int32_t result) {
  if (!c->starting) return;
  c->starting = false;
  trace(c, "start done %d", result);
  emit(c, PAXOS_EV_START_DONE, result, 0, 0, nullptr);
}

void enterStopped(PaxosCore *c) {
  failPending(c);
  if (c->reconfPending) {
    c->reconfPending = false;
    emit(c, PAXOS_EV_RECONF_DONE, PAXOS_ERR_STOPPED, 0, c->reconfTag, nullptr);
  }
  c->role = PAXOS_ROLE_STOPPED;
  c->cand = CandidateState{};
  c->lead = LeaderState{};
  c->cu = CatchUpState{};
  c->deferred.clear();
}

// A start that cannot finish: the instance stops with the result.
void failStart(PaxosCore *c, int32_t result) {
  finishStart(c, result);
  enterStopped(c);
}

// ---- catch-up of decided values from peers -------------------------------------

uint8_t catchUpPeers(const PaxosCore *c) {
  uint8_t peers = peerMask(c);
  if (c->role == PAXOS_ROLE_CANDIDATE) {
    for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
      if (c->cand.info[n].complete && c->cand.info[n].decided > c->known) peers |= bitOf(n);
    }
  }
  return peers;
}

void catchUpSend(PaxosCore *c) {
  PaxosMsg m = makeMsg(c, PAXOS_MSG_CATCHUP_REQ, c->cu.source);
  m.version = decidedEnd(c) + 1;
  c->cu.sentTick = c->now;
  sendNow(c, std::move(m));
}

// Picks the next peer to ask: a promiser known to hold more, else the next
// peer (after the current source) that has not yet answered without help,
// else the next that still may hold it; false when every peer said it no
// longer does.
bool catchUpRotate(PaxosCore *c) {
  uint8_t peers = catchUpPeers(c);
  uint8_t usable = static_cast<uint8_t>(peers & ~c->cu.trimmedMask);
  if (usable == 0) return false;
  uint8_t fresh = static_cast<uint8_t>(usable & ~c->cu.noHelpMask);
  if (c->role == PAXOS_ROLE_CANDIDATE) {
    uint64_t best = c->known;
    uint8_t pick = PAXOS_NODE_NONE;
    for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
      const PromiseInfo &info = c->cand.info[n];
      if ((fresh & bitOf(n)) != 0 && info.complete && info.decided > best) {
        best = info.decided;
        pick = n;
      }
    }
    if (pick != PAXOS_NODE_NONE) {
      c->cu.source = pick;
      return true;
    }
  }
  for (uint8_t mask : {fresh, usable}) {
    for (uint8_t i = 1; i <= PAXOS_MAX_NODES; i++) {
      uint8_t n = static_cast<uint8_t>((c->cu.source + i) % PAXOS_MAX_NODES);
      if ((mask & bitOf(n)) != 0) {
        c->cu.source = n;
        return true;
      }
    }
  }
  return false;
}

// Every peer answered that it cannot give the next version, and the master
// (whose log is where decided values come from) no longer holds it.
bool catchUpHopeless(const PaxosCore *c) {
  uint8_t peers = catchUpPeers(c);
  if ((c->cu.noHelpMask & peers) != peers) return false;
  return c->role == PAXOS_ROLE_CANDIDATE || c->master >= PAXOS_MAX_NODES ||
         (c->cu.trimmedMask & bitOf(c->master)) != 0;
}

void catchUpFailed(PaxosCore *c) {
  trace(c, "catch-up failed: versions from %llu are gone",
        static_cast<unsigned long long>(decidedEnd(c) + 1));
  bool forStart = c->cu.forStart;
  c->cu = CatchUpState{};
  if (forStart || c->starting) {
    failStart(c, PAXOS_ERR_VERSIONS_GONE);
  } else {
    reportConsultFailure(c, PAXOS_ERR_VERSIONS_GONE);
  }
}

void catchUpBegin(PaxosCore *c, uint64_t want, bool forStart) {
  if (c->cu.active) {
    if (want > c->cu.want) c->cu.want = want;
    return;
  }
  c->cu = CatchUpState{};
  c->cu.active = true;
  c->cu.forStart = forStart;
  c->cu.want = want;
  c->cu.source = c->master < PAXOS_MAX_NODES && c->master != c->p.selfNode ? c->master : c->p.selfNode;
  if (c->cu.source == c->p.selfNode || c->role == PAXOS_ROLE_CANDIDATE) {
    if (!catchUpRotate(c)) {
      catchUpFailed(c);
      return;
    }
  }
  c->retryStart = c->now;
  trace(c, "catch-up to %llu from n%u", static_cast<unsigned long long>(want), c->cu.source);
  catchUpSend(c);
}

void candidateFinish(PaxosCore *c);

void catchUpCheck(PaxosCore *c) {
  if (!c->cu.active || c->known < c->cu.want || (c->cu.forStart && !c->cu.answered)) return;
  bool forStart = c->cu.forStart;
  c->cu = CatchUpState{};
  trace(c, "caught up to %llu", static_cast<unsigned long long>(c->known));
  if (c->role == PAXOS_ROLE_CANDIDATE && c->cand.catchingUp) {
    c->cand.catchingUp = false;
    if (!c->cand.preempted) candidateFinish(c);
  } else if (forStart) {
    finishStart(c, PAXOS_OK);
  }
}

// Stores decided values a peer sent, each after the one before it.
void storeDecided(PaxosCore *c, const std::vector<PaxosEntry> &entries) {
  for (const PaxosEntry &e : entries) {
    uint64_t v = e.version;
    if (v <= c->known || v <= c->base) continue;
    if (v - 1 > c->known && v - 1 > c->base && c->log.count(v - 1) == 0) break;
    auto it = c->log.find(v);
    if (it != c->log.end() && (it->second.flags & PAXOS_ENTRY_DECIDED) != 0) continue;
    writeEntry(c, v, e.ballot, e.value, PAXOS_ENTRY_DECIDED);
  }
}

void onCatchUp(PaxosCore *c, const PaxosMsg &m) {
  bool fromSource = c->cu.active && m.from == c->cu.source;
  if (!fromSource && !(c->role == PAXOS_ROLE_FOLLOWER && m.from == c->master)) return;
  learnConfig(c, m.cs);
  if (fromSource) {
    c->cu.answered = true;
    c->cu.silentRounds = 0;
    c->retryStart = c->now;
    // A starting member catches up to what the peers it hears from have decided.
    if (c->cu.forStart && m.decided > c->cu.want) c->cu.want = m.decided;
  }
  if ((m.flags & PAXOS_MSGF_TRIMMED) != 0) {
    if (!fromSource) return;
    if (c->nextDeliver > 0 && m.version <= c->nextDeliver - 1 && c->known < c->nextDeliver - 1) {
      // The database already holds the versions this peer dropped: they are
      // decided, and this log no longer needs its own copies of them.
      trace(c, "n%u no longer holds %llu; the database holds up to %llu", m.from,
            static_cast<unsigned long long>(m.version), static_cast<unsigned long long>(c->nextDeliver - 1));
      trimTo(c, c->nextDeliver - 1);
      c->cu.trimmedMask = 0;
      c->cu.noHelpMask = 0;
      if (decidedEnd(c) < c->cu.want) catchUpSend(c);
      return;
    }
    c->cu.trimmedMask |= bitOf(m.from);
    c->cu.noHelpMask |= bitOf(m.from);
    trace(c, "n%u no longer holds %llu (base %llu)", m.from, static_cast<unsigned long long>(m.version),
          static_cast<unsigned long long>(m.base));
    if (!catchUpRotate(c) || catchUpHopeless(c)) {
      catchUpFailed(c);
      return;
    }
    catchUpSend(c);
    return;
  }
  uint64_t before = decidedEnd(c);
  storeDecided(c, m.entries);
  if (!fromSource) return;
  uint64_t after = decidedEnd(c);
  if (after > before) {
    c->cu.trimmedMask = 0;
    c->cu.noHelpMask = 0;
  }
  if (after >= c->cu.want) return;  // done once durable
  if (after > before) {
    catchUpSend(c);
  } else if (m.decided <= after) {
    // This peer has nothing more; another may.
    c->cu.noHelpMask |= bitOf(m.from);
    if (catchUpHopeless(c)) {
      catchUpFailed(c);
      return;
    }
    if (catchUpRotate(c)) catchUpSend(c);
  }
}

void onCatchUpReq(PaxosCore *c, const PaxosMsg &m);

// ---- master: recovery (prepare / promise) ---------------------------------------

void candidateSendPrepares(PaxosCore *c) {
  uint8_t to = static_cast<uint8_t>((c->cand.required.members | c->members) & ~selfBit(c));
  for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
    if ((to & bitOf(n)) == 0 || c->cand.info[n].complete) continue;
    PromiseInfo &info = c->cand.info[n];
    if (info.askedFrom == 0) info.askedFrom = c->known + 1;
    PaxosMsg m = makeMsg(c, PAXOS_MSG_PREPARE, n);
    m.ballot = c->cand.ballot;
    m.version = info.askedFrom;
    sendAfter(c, std::move(m), c->promisedLsn);
  }
  c->cand.lastSend = c->now;
}

void candidateBegin(PaxosCore *c) {
  uint64_t round = paxosBallotRound(c->promised);
  if (c->maxRoundSeen > round) round = c->maxRoundSeen;
  uint64_t ballot = paxosBallot(round + 1, c->p.selfNode);
  setPromise(c, ballot);
  c->cand = CandidateState{};
  c->cand.ballot = ballot;
  c->cand.required = c->cs;
  if (!paxosConfigKnown(c->cand.required)) c->cand.required.members = c->members;
  c->role = PAXOS_ROLE_CANDIDATE;
  trace(c, "candidate ballot %llu.%u", static_cast<unsigned long long>(paxosBallotRound(ballot)),
        c->p.selfNode);
  candidateSendPrepares(c);
}

void onPromise(PaxosCore *c, const PaxosMsg &m) {
  if (c->role != PAXOS_ROLE_CANDIDATE) return;
  if ((m.flags & PAXOS_MSGF_REJECT) != 0) {
    if (m.ballot > c->cand.ballot) {
      if (paxosBallotRound(m.ballot) > c->maxRoundSeen) c->maxRoundSeen = paxosBallotRound(m.ballot);
      c->cand.preempted = true;
      trace(c, "prepare refused by n%u (promised %llu.%u)", m.from,
            static_cast<unsigned long long>(paxosBallotRound(m.ballot)),
            static_cast<unsigned>(m.ballot & 0xFF));
    }
    return;
  }
  learnConfig(c, m.cs);
  if (m.ballot != c->cand.ballot || c->cand.preempted) return;
  PromiseInfo &info = c->cand.info[m.from];
  // Only the part answering the outstanding request counts: a duplicate or
  // late part must not complete a promise whose later parts are missing.
  if (info.complete || m.version != info.askedFrom) return;
  if (m.decided > info.decided) info.decided = m.decided;
  info.base = m.base;
  info.cs = m.cs;
  for (const PaxosEntry &e : m.entries) info.entries[e.version] = e;
  c->retryStart = c->now;
  if ((m.flags & PAXOS_MSGF_MORE) != 0) {
    if (m.version2 <= info.askedFrom) return;  // malformed: would not move on
    info.askedFrom = m.version2;
    PaxosMsg next = makeMsg(c, PAXOS_MSG_PREPARE, m.from);
    next.ballot = c->cand.ballot;
    next.version = m.version2;
    sendNow(c, std::move(next));
    return;
  }
  info.complete = true;
  c->cand.completeMask |= bitOf(m.from);
  if (paxosConfigKnown(m.cs) && paxosConfigNewer(m.cs, c->cand.required)) {
    // A newer membership: its own quorum must promise as well.
    c->cand.required = m.cs;
    candidateSendPrepares(c);
  }
}

void candidateCheck(PaxosCore *c) {
  CandidateState &cand = c->cand;
  if (c->role != PAXOS_ROLE_CANDIDATE || cand.catchingUp || cand.preempted) return;
  uint8_t holders = cand.completeMask;
  if (c->promised == cand.ballot && c->promisedLsn <= c->durableLsn) holders |= selfBit(c);
  if (!hasQuorum(holders, cand.required.members)) return;
  uint64_t dmax = c->known;
  for (const PromiseInfo &info : cand.info) {
    if (info.complete && info.decided > dmax) dmax = info.decided;
  }
  if (dmax > c->known) {
    cand.catchingUp = true;
    catchUpBegin(c, dmax, false);
    return;
  }
  candidateFinish(c);
}

void leaderSendFrom(PaxosCore *c, uint8_t n, uint64_t from);
void leaderProgress(PaxosCore *c);

// The quorum promised: adopt the newest membership, re-propose at this ballot
// every version above what is known decided, and replicate.
void candidateFinish(PaxosCore *c) {
  CandidateState &cand = c->cand;
  uint64_t ballot = cand.ballot;
  if (paxosConfigKnown(cand.required) && paxosConfigNewer(cand.required, c->cs))
    adoptConfig(c, cand.required);
  if (c->cs.idBallot == 0) {
    // The first membership a master makes is the one the log started with;
    // it moves to the configured one a member at a time.
    PaxosConfigState first = c->cs;
    first.idBallot = ballot;
    first.idSeq = 1;
    adoptConfig(c, first);
  }
  uint64_t start = c->known + 1;
  uint64_t last = c->known;
  if (!c->log.empty() && c->log.rbegin()->first > last) last = c->log.rbegin()->first;
  for (const PromiseInfo &info : cand.info) {
    if (info.complete && !info.entries.empty() && info.entries.rbegin()->first > last) {
      last = info.entries.rbegin()->first;
    }
  }
  for (uint64_t v = start; v <= last; v++) {
    const PaxosBytes *value = nullptr;
    uint64_t best = 0;
    bool bestDecided = false;
    auto own = c->log.find(v);
    if (own != c->log.end()) {
      value = &own->second.value;
      best = own->second.ballot;
      bestDecided = (own->second.flags & PAXOS_ENTRY_DECIDED) != 0;
    }
    for (const PromiseInfo &info : cand.info) {
      if (!info.complete) continue;
      auto it = info.entries.find(v);
      if (it == info.entries.end() || bestDecided) continue;
      bool isDecided = (it->second.flags & PAXOS_ENTRY_DECIDED) != 0;
      if (value == nullptr || isDecided || it->second.ballot > best) {
        value = &it->second.value;
        best = it->second.ballot;
        bestDecided = isDecided;
      }
    }
    if (value == nullptr) {
      // Members accept only after the version before, so a quorum never holds
      // a later version without this one; stop here rather than guess.
      trace(c, "recovery found no value for %llu below %llu", static_cast<unsigned long long>(v),
            static_cast<unsigned long long>(last));
      last = v - 1;
      break;
    }
    PaxosBytes keep = *value;
    writeEntry(c, v, ballot, keep, 0);
  }
  LeaderState &lead = c->lead;
  lead = LeaderState{};
  lead.ballot = ballot;
  lead.commit = c->known;
  lead.lastVersion = last;
  lead.recoverFrom = start;
  lead.recoverTo = last;
  lead.recovering = true;
  lead.selfAcked = start - 1;
  lead.settleBaseline = c->known;
  lead.lastResend = c->now;
  lead.lastProgress = c->now;
  for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
    const PromiseInfo &info = cand.info[n];
    if (!info.complete) continue;
    lead.member[n].heard = true;
    lead.member[n].decided = info.decided;
    lead.member[n].base = info.base;
    lead.member[n].match = info.decided;
    lead.member[n].cs = info.cs;
  }
  c->role = PAXOS_ROLE_LEADER;
  trace(c, "leading ballot %llu, recovering %llu..%llu",
        static_cast<unsigned long long>(paxosBallotRound(ballot)), static_cast<unsigned long long>(start),
        static_cast<unsigned long long>(last));
  c->cand = CandidateState{};
  uint8_t to = leaderRecipients(c);
  for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
    if ((to & bitOf(n)) != 0) leaderSendFrom(c, n, lead.member[n].heard ? lead.member[n].match + 1 : start);
  }
}

// ---- master: replication ---------------------------------------------------------

void sendHeartbeat(PaxosCore *c, uint8_t n) {
  PaxosMsg m = makeMsg(c, PAXOS_MSG_ACCEPT, n);
  m.ballot = c->lead.ballot;
  m.decided = c->lead.commit;
  sendNow(c, std::move(m));
}

// Sends member n what it lacks from version `from` on: decided values below
// this term's first version as catch-up, this term's entries as ACCEPT.
void leaderSendFrom(PaxosCore *c, uint8_t n, uint64_t from) {
  LeaderState &lead = c->lead;
  if (from <= c->base) {
    if ((c->reconfAdded & bitOf(n)) != 0 && c->reconfPending) c->reconfFailed = true;
    sendHeartbeat(c, n);
    return;
  }
  if (from < lead.recoverFrom) {
    // Pushed as catch-up; the heartbeat makes the member report how far it got.
    if (from <= c->decided) {
      PaxosMsg req{};
      req.from = n;
      req.version = from;
      onCatchUpReq(c, req);
    }
    sendHeartbeat(c, n);
    return;
  }
  PaxosMsg m = makeMsg(c, PAXOS_MSG_ACCEPT, n);
  m.ballot = lead.ballot;
  m.decided = lead.commit;
  uint64_t bytes = 0;
  for (auto it = c->log.lower_bound(from); it != c->log.end() && it->first <= lead.lastVersion; ++it) {
    if (it->second.ballot != lead.ballot) break;
    size_t size = it->second.value ? it->second.value->size() : 0;
    if (!m.entries.empty() && (m.entries.size() >= c->p.batchEntries || bytes + size > c->p.batchBytes))
      break;
    m.entries.push_back(PaxosEntry{it->first, lead.ballot, 0, it->second.value});
    bytes += size;
  }
  if (!m.entries.empty()) lead.member[n].sent = m.entries.back().version;
  sendNow(c, std::move(m));
}

void leaderPreempted(PaxosCore *c, uint64_t higher) {
  if (paxosBallotRound(higher) > c->maxRoundSeen) c->maxRoundSeen = paxosBallotRound(higher);
  trace(c, "preempted by ballot %llu.%u", static_cast<unsigned long long>(paxosBallotRound(higher)),
        static_cast<unsigned>(higher & 0xFF));
  failPending(c);
  c->lead = LeaderState{};
  c->cand = CandidateState{};
  c->role = PAXOS_ROLE_CANDIDATE;
  c->cand.preempted = true;  // try again with a higher round after a resend period
  c->cand.lastSend = c->now;
  c->retryStart = c->now;
}

void membershipStep(PaxosCore *c) {
  LeaderState &lead = c->lead;
  uint8_t members = c->cs.members;
  if (!lead.settled) {
    uint8_t cfg = c->csLsn <= c->durableLsn ? selfBit(c) : 0;
    uint8_t data = c->decided >= lead.settleBaseline ? selfBit(c) : 0;
    for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
      const MemberInfo &mi = lead.member[n];
      if (!mi.heard || (members & bitOf(n)) == 0) continue;
      if (!paxosConfigNewer(c->cs, mi.cs)) cfg |= bitOf(n);
      if (mi.decided >= lead.settleBaseline) data |= bitOf(n);
    }
    if (hasQuorum(cfg, members) && hasQuorum(data, members)) {
      lead.settled = true;
      lead.lastSettledMembers = members;
      trace(c, "membership 0x%02x settled", members);
    }
  }
  uint8_t wanted = wantedMembers(c);
  if (members == wanted) return;
  // One member per step: the master itself first (so a membership is never
  // empty), then removals, then additions. A step waits until the one before
  // it is settled, except a step back to the last settled membership.
  uint8_t extra = static_cast<uint8_t>(members & ~wanted);
  uint8_t missing = static_cast<uint8_t>(wanted & ~members);
  uint8_t next;
  if ((members & selfBit(c)) == 0) {
    next = static_cast<uint8_t>(members | selfBit(c));
  } else if (extra != 0) {
    next = static_cast<uint8_t>(members & ~lowestBit(extra));
  } else {
    next = static_cast<uint8_t>(members | lowestBit(missing));
  }
  if (!lead.settled && next != lead.lastSettledMembers) return;
  PaxosConfigState cs{};
  cs.idBallot = lead.ballot;
  cs.idSeq = c->cs.idBallot == lead.ballot ? c->cs.idSeq + 1 : 1;
  cs.members = next;
  adoptConfig(c, cs);
  lead.settled = false;
  lead.settleBaseline = lead.commit;
  uint8_t to = leaderRecipients(c);
  for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
    if ((to & bitOf(n)) != 0) sendHeartbeat(c, n);
  }
}

void reconfCheck(PaxosCore *c) {
  if (!c->reconfPending || c->role != PAXOS_ROLE_LEADER || c->lead.recovering) return;
  if (c->reconfFailed) {
    c->reconfPending = false;
    emit(c, PAXOS_EV_RECONF_DONE, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP, 0, c->reconfTag, nullptr);
    return;
  }
  if (c->cs.members == wantedMembers(c) && c->lead.settled) {
    c->reconfPending = false;
    emit(c, PAXOS_EV_RECONF_DONE, PAXOS_OK, 0, c->reconfTag, nullptr);
  }
}

void leaderProgress(PaxosCore *c) {
  LeaderState &lead = c->lead;
  for (uint64_t v = lead.selfAcked + 1; v <= lead.lastVersion; v++) {
    auto it = c->log.find(v);
    if (it == c->log.end() || it->second.ballot != lead.ballot || it->second.lsn > c->durableLsn) break;
    it->second.ackMask |= selfBit(c);
    lead.selfAcked = v;
  }
  uint8_t members = c->cs.members;
  while (lead.commit < lead.lastVersion) {
    auto it = c->log.find(lead.commit + 1);
    if (it == c->log.end() || it->second.ballot != lead.ballot || !hasQuorum(it->second.ackMask, members))
      break;
    lead.commit++;
    lead.lastProgress = c->now;
    lead.stallReported = false;
  }
  advanceKnown(c);
  if (lead.recovering && lead.commit >= lead.recoverTo) {
    lead.recovering = false;
    trace(c, "recovery done at %llu", static_cast<unsigned long long>(lead.commit));
    finishStart(c, PAXOS_OK);
  }
  if (!lead.recovering) membershipStep(c);
  reconfCheck(c);
}

// What a member reports about itself. Versions it holds as decided count as
// held at this ballot too: they are chosen, and the value this master
// re-proposed for a chosen version is the chosen one.
void noteMember(PaxosCore *c, const PaxosMsg &m) {
  LeaderState &lead = c->lead;
  MemberInfo &mi = lead.member[m.from];
  mi.heard = true;
  mi.decided = m.decided;
  mi.base = m.base;
  mi.cs = m.cs;
  if (m.decided > mi.match) mi.match = m.decided;
  c->faulted &= static_cast<uint8_t>(~bitOf(m.from));
  uint64_t from = mi.ackedByDecided + 1 > lead.recoverFrom ? mi.ackedByDecided + 1 : lead.recoverFrom;
  uint64_t to = m.decided < lead.lastVersion ? m.decided : lead.lastVersion;
  for (auto it = c->log.lower_bound(from); it != c->log.end() && it->first <= to; ++it) {
    if (it->second.ballot == lead.ballot) it->second.ackMask |= bitOf(m.from);
  }
  if (to > mi.ackedByDecided) mi.ackedByDecided = to;
}

void onAccepted(PaxosCore *c, const PaxosMsg &m) {
  if (c->role != PAXOS_ROLE_LEADER) return;
  LeaderState &lead = c->lead;
  if ((m.flags & PAXOS_MSGF_REJECT) != 0) {
    if (m.ballot > lead.ballot) leaderPreempted(c, m.ballot);
    return;
  }
  if (m.ballot != lead.ballot) return;
  noteMember(c, m);
  MemberInfo &mi = lead.member[m.from];
  if ((m.flags & PAXOS_MSGF_NEED) != 0) {
    if (m.version > 0 && m.version - 1 < mi.match) mi.match = m.version - 1;
    leaderSendFrom(c, m.from, m.version);
    return;
  }
  if (m.version == 0 || m.version2 < m.version) return;
  uint64_t lo = m.version < lead.recoverFrom ? lead.recoverFrom : m.version;
  uint64_t hi = m.version2 < lead.lastVersion ? m.version2 : lead.lastVersion;
  for (auto it = c->log.lower_bound(lo); it != c->log.end() && it->first <= hi; ++it) {
    if (it->second.ballot == lead.ballot) it->second.ackMask |= bitOf(m.from);
  }
  for (;;) {
    auto it = c->log.find(mi.match + 1);
    if (it == c->log.end() || it->second.ballot != lead.ballot || (it->second.ackMask & bitOf(m.from)) == 0)
      break;
    mi.match++;
  }
}

// ---- members: answering the master ----------------------------------------------

void onPrepare(PaxosCore *c, const PaxosMsg &m) {
  if (c->role != PAXOS_ROLE_FOLLOWER || m.from != c->master) return;
  PaxosMsg r = makeMsg(c, PAXOS_MSG_PROMISE, m.from);
  if (m.ballot < c->promised) {
    r.flags = PAXOS_MSGF_REJECT;
    r.ballot = c->promised;
    sendNow(c, std::move(r));
    return;
  }
  if (m.ballot > c->promised) setPromise(c, m.ballot);
  r.ballot = m.ballot;
  r.version = m.version;  // names the request this part answers
  uint64_t from = m.version > c->decided ? m.version : c->decided + 1;
  uint64_t bytes = 0;
  for (auto it = c->log.lower_bound(from); it != c->log.end(); ++it) {
    size_t size = it->second.value ? it->second.value->size() : 0;
    if (!r.entries.empty() && (r.entries.size() >= c->p.batchEntries || bytes + size > c->p.batchBytes)) {
      r.flags = PAXOS_MSGF_MORE;
      r.version2 = it->first;
      break;
    }
    r.entries.push_back(PaxosEntry{it->first, it->second.ballot, it->second.flags, it->second.value});
    bytes += size;
  }
  sendDurable(c, std::move(r));
}

void onAccept(PaxosCore *c, const PaxosMsg &m) {
  if (c->role != PAXOS_ROLE_FOLLOWER || m.from != c->master) return;
  PaxosMsg r = makeMsg(c, PAXOS_MSG_ACCEPTED, m.from);
  if (m.ballot < c->promised) {
    r.flags = PAXOS_MSGF_REJECT;
    r.ballot = c->promised;
    sendNow(c, std::move(r));
    return;
  }
  if (m.ballot > c->promised) setPromise(c, m.ballot);
  learnConfig(c, m.cs);
  if (m.ballot > c->commitBallot) {
    c->commitBallot = m.ballot;
    c->commitIdx = m.decided;
  } else if (m.ballot == c->commitBallot && m.decided > c->commitIdx) {
    c->commitIdx = m.decided;
  }
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t need = 0;
  for (const PaxosEntry &e : m.entries) {
    uint64_t v = e.version;
    if (e.ballot != m.ballot || (lo != 0 && v != hi + 1)) break;
    if (v > c->known && v > c->base) {
      if (v - 1 > c->known && v - 1 > c->base && c->log.count(v - 1) == 0) {
        need = contiguousEnd(c) + 1;
        break;
      }
      auto it = c->log.find(v);
      if (it == c->log.end() || it->second.ballot != m.ballot) {
        uint8_t flags = it != c->log.end() ? static_cast<uint8_t>(it->second.flags & PAXOS_ENTRY_DECIDED) : 0;
        writeEntry(c, v, m.ballot, e.value, flags);
      }
    }
    if (lo == 0) lo = v;
    hi = v;
  }
  r.ballot = m.ballot;
  if (need != 0) {
    PaxosMsg n = r;
    n.flags = PAXOS_MSGF_NEED;
    n.version = need;
    sendDurable(c, std::move(n));
  }
  if (lo != 0 || m.entries.empty()) {
    r.version = lo;
    r.version2 = hi;
    sendDurable(c, std::move(r));
  }
}

void onCatchUpReq(PaxosCore *c, const PaxosMsg &m) {
  if (m.type == PAXOS_MSG_CATCHUP_REQ) learnConfig(c, m.cs);
  if (c->role == PAXOS_ROLE_LEADER && m.type == PAXOS_MSG_CATCHUP_REQ) {
    noteMember(c, m);
    if (m.version <= c->base && (c->reconfAdded & bitOf(m.from)) != 0 && c->reconfPending)
      c->reconfFailed = true;
  }
  if (m.version <= c->base) {
    PaxosMsg r = makeMsg(c, PAXOS_MSG_CATCHUP, m.from);
    r.version = m.version;
    r.flags = PAXOS_MSGF_TRIMMED;
    sendNow(c, std::move(r));
    return;
  }
  // A few batches per request, so that a member far behind needs fewer round trips.
  auto it = c->log.lower_bound(m.version);
  uint64_t from = m.version;
  for (int batch = 0; batch < kCatchUpBatches; batch++) {
    PaxosMsg r = makeMsg(c, PAXOS_MSG_CATCHUP, m.from);
    r.version = from;
    uint64_t bytes = 0;
    for (; it != c->log.end() && it->first <= c->decided; ++it) {
      size_t size = it->second.value ? it->second.value->size() : 0;
      if (!r.entries.empty() && (r.entries.size() >= c->p.batchEntries || bytes + size > c->p.batchBytes))
        break;
      r.entries.push_back(PaxosEntry{it->first, it->second.ballot, PAXOS_ENTRY_DECIDED, it->second.value});
      bytes += size;
    }
    bool last = r.entries.empty() || it == c->log.end() || it->first > c->decided;
    if (!r.entries.empty()) from = r.entries.back().version + 1;
    if (batch > 0 && r.entries.empty()) break;
    sendNow(c, std::move(r));
    if (last) break;
  }
}

// ---- the step after every input ----------------------------------------------------

void finish(PaxosCore *c) {
  processMarks(c);
  for (int round = 0; round < 4; round++) {
    PaxosRole before = c->role;
    advanceKnown(c);
    if (c->role == PAXOS_ROLE_LEADER) leaderProgress(c);
    if (c->role == PAXOS_ROLE_CANDIDATE) candidateCheck(c);
    catchUpCheck(c);
    if (c->role == before) break;
  }
  releaseDeferred(c);
  deliver(c);
}

bool retrying(const PaxosCore *c) { return c->role == PAXOS_ROLE_CANDIDATE || c->cu.active; }

}  // namespace

// ---- entry points ------------------------------------------------------------------

PaxosCore *paxosCoreCreate(const PaxosCoreParams &params) {
  if (params.selfNode >= PAXOS_MAX_NODES) return nullptr;
  auto *c = new PaxosCore{};
  c->p = params;
  if (c->p.resendTicks == 0) c->p.resendTicks = 1;
  if (c->p.retryQueryTicks == 0) c->p.retryQueryTicks = 1;
  if (c->p.stallTicks == 0) c->p.stallTicks = 1;
  if (c->p.maxPending == 0) c->p.maxPending = 1;
  if (c->p.batchEntries == 0) c->p.batchEntries = 1;
  c->master = PAXOS_NODE_NONE;
  c->role = PAXOS_ROLE_STOPPED;
  return c;
}

void paxosCoreDestroy(PaxosCore *core) { delete core; }

int32_t paxosCoreRestore(PaxosCore *c, const std::vector<PaxosLogRecord> &records) {
  if (c->role != PAXOS_ROLE_STOPPED || c->lastLsn != 0) return PAXOS_ERR_STATE;
  uint64_t mark = 0;
  for (const PaxosLogRecord &rec : records) {
    switch (rec.type) {
      case PAXOS_REC_PROMISE:
        if (rec.ballot > c->promised) c->promised = rec.ballot;
        break;
      case PAXOS_REC_CONFIG:
        if (paxosConfigNewer(rec.cs, c->cs)) c->cs = rec.cs;
        break;
      case PAXOS_REC_ENTRY: {
        if (rec.version <= c->base) break;
        uint8_t flags = static_cast<uint8_t>(rec.flags & PAXOS_ENTRY_DECIDED);
        auto it = c->log.find(rec.version);
        if (it != c->log.end()) flags |= it->second.flags;
        c->log[rec.version] = CoreEntry{rec.ballot, rec.value, 0, flags, 0};
        break;
      }
      case PAXOS_REC_COMMIT:
        if (rec.version > mark) mark = rec.version;
        break;
      case PAXOS_REC_TRIM:
        if (rec.version > c->base) {
          c->base = rec.version;
          c->log.erase(c->log.begin(), c->log.upper_bound(rec.version));
        }
        break;
      default:
        return PAXOS_ERR_INVALID;
    }
  }
  uint64_t known = c->base;
  while (known < mark && c->log.count(known + 1) != 0) known++;
  for (auto it = c->log.find(known + 1);
       it != c->log.end() && it->first == known + 1 && (it->second.flags & PAXOS_ENTRY_DECIDED) != 0; ++it) {
    known++;
  }
  c->known = known;
  c->decided = known;
  c->maxRoundSeen = paxosBallotRound(c->promised);
  trace(c, "restored base %llu decided %llu entries %zu promised %llu.%u",
        static_cast<unsigned long long>(c->base), static_cast<unsigned long long>(known), c->log.size(),
        static_cast<unsigned long long>(paxosBallotRound(c->promised)),
        static_cast<unsigned>(c->promised & 0xFF));
  return PAXOS_OK;
}

int32_t paxosCoreConfigure(PaxosCore *c, uint8_t master, uint8_t members) {
  if (c->role != PAXOS_ROLE_STOPPED) return PAXOS_ERR_STATE;
  if ((master != PAXOS_NODE_NONE && master >= PAXOS_MAX_NODES) || members == 0) return PAXOS_ERR_INVALID;
  c->configured = true;
  c->master = master;
  c->members = members;
  return PAXOS_OK;
}

int32_t paxosCoreStart(PaxosCore *c, uint64_t appVersion) {
  if (!c->configured || c->role != PAXOS_ROLE_STOPPED || c->starting) return PAXOS_ERR_STATE;
  c->starting = true;
  c->consultReported = false;
  c->queryOutstanding = false;
  c->retryStart = c->now;
  c->faulted = 0;
  c->commitBallot = 0;
  c->commitIdx = 0;
  c->reconfFailed = false;
  c->lastKnownAdvance = c->now;
  trace(c, "start app %llu base %llu known %llu master %u members 0x%02x",
        static_cast<unsigned long long>(appVersion), static_cast<unsigned long long>(c->base),
        static_cast<unsigned long long>(c->known), c->master, c->members);
  if (appVersion < c->base) {
    // The database is older than what this log still holds: only a copy of
    // another node's database can bring it forward.
    finishStart(c, PAXOS_ERR_VERSIONS_GONE);
    return PAXOS_OK;
  }
  if (!paxosConfigKnown(c->cs)) {
    // A log that never learned a membership keeps the members it first started
    // with. A master must count their quorum until it learns a newer
    // membership, so that a node with an empty log never leads alone over
    // versions that other members decided before it heard of them.
    PaxosConfigState first{};
    first.idSeq = 1;
    first.members = c->members;
    adoptConfig(c, first);
  }
  if (appVersion > c->known) {
    // The database is ahead of what this log knows as decided. Either the
    // COMMIT record of values the database was given did not survive a crash:
    // the log holds every one of those versions, kept as accepted values until
    // their fate is learned again. Or the database was copied from a node
    // further on: what this log holds up to there may be values never decided,
    // and versions are missing, so it is dropped.
    uint64_t held = c->known;
    while (held < appVersion && c->log.count(held + 1) != 0) held++;
    if (held < appVersion) trimTo(c, appVersion);
  }
  c->nextDeliver = appVersion + 1;
  if (c->master == PAXOS_NODE_NONE || (c->members & selfBit(c)) == 0) {
    c->role = PAXOS_ROLE_IDLE;
    finishStart(c, PAXOS_OK);
  } else if (c->master == c->p.selfNode) {
    candidateBegin(c);
  } else {
    c->role = PAXOS_ROLE_FOLLOWER;
    catchUpBegin(c, c->known, true);
  }
  finish(c);
  return PAXOS_OK;
}

int32_t paxosCoreStop(PaxosCore *c) {
  trace(c, "stop");
  finishStart(c, PAXOS_ERR_STOPPED);
  enterStopped(c);
  return PAXOS_OK;
}

int32_t paxosCorePropose(PaxosCore *c, const PaxosBytes &value, uint64_t tag, uint64_t *version) {
  if (c->role != PAXOS_ROLE_LEADER || c->lead.recovering) return PAXOS_ERR_NOT_LEADER;
  if (!value || value->size() > PAXOS_MAX_VALUE_BYTES) return PAXOS_ERR_INVALID;
  LeaderState &lead = c->lead;
  if (lead.pending.size() >= c->p.maxPending) return PAXOS_ERR_BUSY;
  uint64_t v = ++lead.lastVersion;
  writeEntry(c, v, lead.ballot, value, 0);
  if (lead.pending.empty()) lead.lastProgress = c->now;
  lead.pending[v] = tag;
  if (version != nullptr) *version = v;
  uint8_t to = static_cast<uint8_t>(leaderRecipients(c) & ~c->faulted);
  for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
    // A member that was not sent everything before v gets it in order from
    // the resend instead.
    MemberInfo &mi = lead.member[n];
    if ((to & bitOf(n)) == 0 || !mi.heard || (mi.sent + 1 != v && mi.match + 1 != v)) continue;
    mi.sent = v;
    PaxosMsg m = makeMsg(c, PAXOS_MSG_ACCEPT, n);
    m.ballot = lead.ballot;
    m.decided = lead.commit;
    m.entries.push_back(PaxosEntry{v, lead.ballot, 0, value});
    sendNow(c, std::move(m));
  }
  finish(c);
  return PAXOS_OK;
}

int32_t paxosCoreChangeMembers(PaxosCore *c, uint8_t members, bool notify, uint64_t tag) {
  if (members == 0) return PAXOS_ERR_INVALID;
  bool master = c->role == PAXOS_ROLE_LEADER || c->role == PAXOS_ROLE_CANDIDATE;
  if (notify && master && c->reconfPending) return PAXOS_ERR_BUSY;
  trace(c, "members 0x%02x%s", members, notify ? " (notify)" : "");
  uint8_t before = effectiveMembers(c);
  c->members = members;
  if (notify) {
    if (master) {
      c->reconfPending = true;
      c->reconfFailed = false;
      c->reconfTag = tag;
      c->reconfAdded = static_cast<uint8_t>(members & ~before);
    } else {
      emit(c, PAXOS_EV_RECONF_DONE, PAXOS_OK, 0, tag, nullptr);
    }
  }
  finish(c);
  return PAXOS_OK;
}

void paxosCoreNodeFault(PaxosCore *c, uint8_t node) {
  if (node < PAXOS_MAX_NODES && node != c->p.selfNode) c->faulted |= bitOf(node);
}

void paxosCoreReceive(PaxosCore *c, const PaxosMsg &m) {
  if (m.to != c->p.selfNode || m.clusterId != c->p.clusterId || m.from >= PAXOS_MAX_NODES ||
      m.from == c->p.selfNode) {
    return;
  }
  if (c->role == PAXOS_ROLE_STOPPED || c->role == PAXOS_ROLE_IDLE) return;
  if ((peerMask(c) & bitOf(m.from)) == 0) {
    trace(c, "message %u from non-member n%u dropped", m.type, m.from);
    return;
  }
  switch (m.type) {
    case PAXOS_MSG_PREPARE:
      onPrepare(c, m);
      break;
    case PAXOS_MSG_PROMISE:
      onPromise(c, m);
      break;
    case PAXOS_MSG_ACCEPT:
      onAccept(c, m);
      break;
    case PAXOS_MSG_ACCEPTED:
      onAccepted(c, m);
      break;
    case PAXOS_MSG_CATCHUP_REQ:
      onCatchUpReq(c, m);
      break;
    case PAXOS_MSG_CATCHUP:
      onCatchUp(c, m);
      break;
    default:
      break;
  }
  finish(c);
}

void paxosCoreTick(PaxosCore *c) {
  c->now++;
  uint64_t period = c->p.resendTicks;
  if (c->role == PAXOS_ROLE_CANDIDATE && !c->cand.catchingUp && c->now - c->cand.lastSend >= period) {
    if (c->cand.preempted) {
      candidateBegin(c);
    } else {
      candidateSendPrepares(c);
    }
  } else if (c->role == PAXOS_ROLE_LEADER) {
    LeaderState &lead = c->lead;
    if (c->now - lead.lastResend >= period) {
      lead.lastResend = c->now;
      // A member reported failed gets heartbeats only, until it answers one.
      uint8_t to = leaderRecipients(c);
      for (uint8_t n = 0; n < PAXOS_MAX_NODES; n++) {
        if ((to & bitOf(n)) == 0) continue;
        const MemberInfo &mi = lead.member[n];
        if (mi.heard && mi.match < lead.lastVersion && (c->faulted & bitOf(n)) == 0) {
          leaderSendFrom(c, n, mi.match + 1);
        } else {
          sendHeartbeat(c, n);
        }
      }
    }
    if (!lead.pending.empty() && !lead.stallReported && c->now - lead.lastProgress >= c->p.stallTicks) {
      lead.stallReported = true;
      c->consultReported = false;
      reportConsultFailure(c, PAXOS_ERR_NO_QUORUM);
    }
  } else if (c->role == PAXOS_ROLE_FOLLOWER && !c->cu.active && c->known < c->commitIdx &&
             c->now - c->lastKnownAdvance >= 2 * period) {
    catchUpBegin(c, c->commitIdx, false);
  }
  if (c->cu.active && c->now - c->cu.sentTick >= period) {
    if (++c->cu.silentRounds >= 2) {
      c->cu.silentRounds = 0;
      catchUpRotate(c);
    }
    catchUpSend(c);
  }
  if (retrying(c) && !c->queryOutstanding && c->now - c->retryStart >= c->p.retryQueryTicks) {
    c->queryOutstanding = true;
    emit(c, PAXOS_EV_RETRY_QUERY, 0, 0, 0, nullptr);
  }
  finish(c);
}

void paxosCoreRetryVerdict(PaxosCore *c, bool stop) {
  c->queryOutstanding = false;
  c->retryStart = c->now;
  if (!stop || !retrying(c)) return;
  trace(c, "told to stop retrying");
  if (c->starting) {
    failStart(c, PAXOS_ERR_NO_QUORUM);
  } else {
    reportConsultFailure(c, PAXOS_ERR_NO_QUORUM);
  }
  finish(c);
}

void paxosCoreDurable(PaxosCore *c, uint64_t lsn) {
  if (lsn > c->lastLsn) lsn = c->lastLsn;
  if (lsn <= c->durableLsn) return;
  c->durableLsn = lsn;
  finish(c);
}

int32_t paxosCoreRead(const PaxosCore *c, uint64_t version, PaxosBytes *value) {
  if (version <= c->base) return PAXOS_ERR_VERSION_TRIMMED;
  if (version > c->known) return PAXOS_ERR_NOT_DECIDED;
  auto it = c->log.find(version);
  if (it == c->log.end()) return PAXOS_ERR_NOT_DECIDED;
  *value = it->second.value;
  return PAXOS_OK;
}

uint64_t paxosCoreMaxVersion(const PaxosCore *c) { return c->known; }

uint64_t paxosCoreWaitedLsn(const PaxosCore *c) {
  uint64_t lsn = c->neededLsn;
  for (const Deferred &d : c->deferred) lsn = std::max(lsn, d.afterLsn);
  return lsn;
}

int32_t paxosCoreTrim(PaxosCore *c, uint64_t persistedVersion) {
  uint64_t limit = persistedVersion < c->decided ? persistedVersion : c->decided;
  // Never trim what the database has not been given yet.
  if (c->role != PAXOS_ROLE_STOPPED && c->nextDeliver > 0 && limit > c->nextDeliver - 1)
    limit = c->nextDeliver - 1;
  if (limit <= c->p.keepVersions) return PAXOS_NOTHING_TO_REMOVE;
  uint64_t to = limit - c->p.keepVersions;
  if (to <= c->base) return PAXOS_NOTHING_TO_REMOVE;
  trace(c, "trim to %llu", static_cast<unsigned long long>(to));
  trimTo(c, to);
  return PAXOS_OK;
}

void paxosCoreTakeOutput(PaxosCore *c, PaxosOutput *out) {
  out->writes.clear();
  out->msgs.clear();
  out->events.clear();
  std::swap(*out, c->out);
}

void paxosCoreSnapshot(const PaxosCore *c, std::vector<PaxosLogRecord> *records, uint64_t *lsn) {
  records->clear();
  PaxosLogRecord rec{};
  if (c->promised != 0) {
    rec.type = PAXOS_REC_PROMISE;
    rec.ballot = c->promised;
    records->push_back(rec);
  }
  if (paxosConfigKnown(c->cs)) {
    rec = PaxosLogRecord{};
    rec.type = PAXOS_REC_CONFIG;
    rec.cs = c->cs;
    records->push_back(rec);
  }
  if (c->base != 0) {
    rec = PaxosLogRecord{};
    rec.type = PAXOS_REC_TRIM;
    rec.version = c->base;
    records->push_back(rec);
  }
  for (const auto &[version, e] : c->log) {
    rec = PaxosLogRecord{};
    rec.type = PAXOS_REC_ENTRY;
    rec.flags = e.flags;
    rec.version = version;
    rec.ballot = e.ballot;
    rec.value = e.value;
    records->push_back(rec);
  }
  if (c->known > c->base) {
    rec = PaxosLogRecord{};
    rec.type = PAXOS_REC_COMMIT;
    rec.version = c->known;
    records->push_back(rec);
  }
  *lsn = c->lastLsn;
}

PaxosRole paxosCoreRole(const PaxosCore *c) { return c->role; }
uint64_t paxosCoreBase(const PaxosCore *c) { return c->base; }
uint64_t paxosCoreCommit(const PaxosCore *c) {
  return c->role == PAXOS_ROLE_LEADER ? c->lead.commit : c->decided;
}
uint64_t paxosCoreLastVersion(const PaxosCore *c) {
  return c->role == PAXOS_ROLE_LEADER ? c->lead.lastVersion
                                      : (c->log.empty() ? c->base : c->log.rbegin()->first);
}
uint64_t paxosCorePromised(const PaxosCore *c) { return c->promised; }
size_t paxosCorePendingCount(const PaxosCore *c) { return c->lead.pending.size(); }
PaxosConfigState paxosCoreConfig(const PaxosCore *c) { return c->cs; }
uint8_t paxosCoreMembers(const PaxosCore *c) { return c->members; }
bool paxosCoreStarting(const PaxosCore *c) { return c->starting; }
