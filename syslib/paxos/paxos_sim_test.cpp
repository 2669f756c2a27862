// Deterministic simulation of Paxos instances: the real protocol core over an
// in-process network and disk driven by a seeded random schedule (drops,
// duplicates, delays, reordering, partitions, crashes that lose unsynced
// writes, restarts, master changes, membership shrink and expand, node-fault
// reports, trims, log rewrites), with agreement, order, durability and
// liveness checked.
//
// Single-threaded. A failing run prints its seed; KEMO_PAXOS_SEED=n replays
// that seed alone with a trace of every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "syslib/paxos/paxos.h"
#include "syslib/paxos/paxos_core.h"
#include "syslib/paxos/paxos_log.h"
#include "syslib/paxos/paxos_msg.h"

namespace {

// Node sets are kept as bits of a uint8_t, so this must not go above 8.
constexpr int kMaxSimNodes = 5;
constexpr uint32_t kCluster = 7;

// The whole schedule is a function of this state. A seed replays only while the code makes the
// same draws in the same order, so an added or removed draw changes what existing seeds do from
// there on.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of 0 it returns 0 without drawing, so the state does not move.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
  bool chance(uint32_t perMille) { return below(1000) < perMille; }
};

std::string text(const PaxosBytes &b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<null>");
}

// A crash keeps at least the first synced bytes and a random part of the rest. The offsets in
// pending and unindexed point into bytes, so both must be emptied whenever the file is cut or
// replaced.
struct SimDisk {
  std::vector<uint8_t> bytes;                                // what was written (page cache)
  size_t synced = 0;                                         // the durable prefix
  std::vector<std::pair<size_t, uint64_t>> pending;          // (end offset, lsn) of unsynced records
  std::vector<std::pair<size_t, PaxosLogRecord>> unindexed;  // records not yet in durable
  std::map<uint64_t, PaxosBytes> durable;                    // version -> value durable on this disk
};

// Lives in proposals_ at the index that equals its tag. results must be exactly 1 at the end,
// unless ownerLost is set.
struct Proposal {
  int node;
  uint64_t incarnation;
  PaxosBytes value;
  int results;
  int32_t result;
  uint64_t version;
  bool ownerLost;  // its process crashed before a result
  size_t csFrom;   // index in its master's membership history when proposed
};

// Holds three kinds of state with different lifetimes. A crash destroys the core, cuts the disk to
// its synced part plus some luck, and cuts app to its first persisted versions. master and members
// are what this node was last told, which may lag behind the monitor's master_ and map_.
struct SimNode {
  int id = 0;
  PaxosCore *core = nullptr;
  bool up = true;        // the process is alive
  bool running = false;  // its instance is started (start may still be pending)
  SimDisk disk;
  std::vector<PaxosBytes> app;  // app[i]: value of version i + 1
  uint64_t persisted = 0;       // versions of app that are durable
  uint64_t incarnation = 0;
  uint8_t master = PAXOS_NODE_NONE;
  uint8_t members = 0;
  // Set when versions are gone from the logs; the next startInstance then copies another node's
  // database first.
  bool needsCopy = false;
  std::map<uint64_t, uint64_t> pending;  // tag -> version of own proposals in flight
  uint64_t termBallot = 0;               // ballot of the last proposal, for the order check
  uint64_t termLastVersion = 0;
  std::vector<uint8_t> csHistory;  // memberships this node's core had, in order
};

// Carries the encoded bytes, so each simulated message passes through the real encoder and
// decoder. It may be delivered from step at on.
struct NetMsg {
  uint64_t at;
  uint64_t seq;
  int from;
  int to;
  std::vector<uint8_t> bytes;
};

// kReconfigure first gives the node the monitor's current master and map and then restarts its
// instance; kRestartInstance restarts it with what the node already has.
enum ActionKind { kReconfigure, kRestartInstance, kRestartProcess };

struct Action {
  uint64_t at;
  int node;
  ActionKind kind;
};

// One object runs one seed, once. setUp draws the settings, stepOnce advances network, cores,
// disks and faults, heal stops the faults and waits for agreement, and finalChecks compares the
// histories. Every output of a core goes through pump, which writes to the simulated disk, sends
// messages and turns events into checks. The first failed check fills failure_, and the loops then
// wind down.
class Sim {
 public:
  Sim(uint64_t seed, bool verbose) : seed_(seed), rng_{seed * 0x2545F4914F6CDD1Dull + 1}, verbose_(verbose) {}

  ~Sim() {
    // A failed run returns with cores still standing; they are freed here.
    for (SimNode &node : nodes_) paxosCoreDestroy(node.core);
  }

  // Runs one whole schedule; empty result when every check passed.
  std::string run() {
    setUp();
    for (step_ = 0; step_ < faultSteps_ && failure_.empty(); step_++) {
      stepOnce(true);
    }
    if (failure_.empty()) heal();
    if (failure_.empty()) finalChecks();
    return failure_;
  }

 private:
  // ---- set-up --------------------------------------------------------------------
  void setUp() {
    // Repeated sizes act as weights: three nodes come up in 3 of 8 draws, five in 2 of 8, the
    // others in 1 of 8 each.
    static const int kSizes[] = {1, 2, 3, 3, 3, 4, 5, 5};
    n_ = kSizes[rng_.below(8)];
    // About one run in four loses no message at random; the others drop up to 199 in 1000.
    dropPerMille_ = rng_.below(4) == 0 ? 0 : rng_.below(200);
    dupPerMille_ = rng_.below(60);
    maxDelay_ = 1 + rng_.below(8);
    // 5 to 29 faults per 1000 steps, over 600 to 1499 steps. At 10 per 1000 and 1000 steps that is
    // about 10 faults.
    faultPerMille_ = 5 + rng_.below(25);
    faultSteps_ = 600 + rng_.below(900);
    params_ = PaxosCoreParams{};
    params_.clusterId = kCluster;
    params_.resendTicks = 3 + rng_.below(4);
    params_.retryQueryTicks = 40;
    params_.stallTicks = 80;
    // The limits are drawn from small ranges so that runs hit them and not only the path below
    // them.
    params_.maxPending = 1 + rng_.below(64);
    params_.batchEntries = 1 + rng_.below(16);
    params_.batchBytes = 16 + rng_.below(512);
    params_.keepVersions = rng_.below(20);
    params_.trace = verbose_ ? &Sim::traceSink : nullptr;
    // The cores hold this pointer, so the object must stay at its address while they live.
    params_.traceContext = this;
    map_ = static_cast<uint8_t>((1u << n_) - 1);
    master_ = static_cast<int>(rng_.below(static_cast<uint32_t>(n_)));
    log("seed %llu: %d nodes, drop %u, dup %u, delay %u, faults %u, keep %llu, batch %u",
        (unsigned long long)seed_, n_, dropPerMille_, dupPerMille_, maxDelay_, faultPerMille_,
        (unsigned long long)params_.keepVersions, params_.batchEntries);
    for (int i = 0; i < n_; i++) {
      SimNode &node = nodes_[i];
      node.id = i;
      paxosLogEncodeHeader(kCluster, &node.disk.bytes);
      // The header counts as durable from the start, so a crash, which keeps at least the synced
      // prefix, leaves it in place.
      node.disk.synced = node.disk.bytes.size();
      node.master = static_cast<uint8_t>(master_);
      node.members = map_;
      startInstance(node);
    }
  }

  static void traceSink(void *context, const char *line) {
    auto *sim = static_cast<Sim *>(context);
    fprintf(stderr, "[%llu] %s\n", (unsigned long long)sim->now_, line);
  }

  // The attribute counts the hidden this as argument 1, so the format is argument 2 and the values
  // start at 3.
  void log(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (!verbose_) return;
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "[%llu] sim: ", (unsigned long long)now_);
    vfprintf(stderr, format, ap);
    fprintf(stderr, "\n");
    va_end(ap);
  }

  void fail(const std::string &what) {
    // Keeps only the first failure: later ones are often mere consequences of it, and the first
    // names the step to look at in a replay.
    if (failure_.empty()) {
      char head[96];
      snprintf(head, sizeof(head), "seed %llu step %llu: ", (unsigned long long)seed_,
               (unsigned long long)now_);
      failure_ = head + what;
      log("FAILURE %s", what.c_str());
    }
  }

  // ---- one step of the schedule ----------------------------------------------------
  void stepOnce(bool faults) {
    // The order in a step is fixed: due actions, deliveries, then tick and disk work node by node,
    // then proposals, and a possible fault last. Moving a part changes the draws and with them
    // every seed's schedule.
    now_++;
    runActions();
    deliverMessages();
    for (int i = 0; i < n_ && failure_.empty(); i++) {
      SimNode &node = nodes_[i];
      if (!node.running) continue;
      paxosCoreTick(node.core);
      pump(node);
      // Records stay unsynced for some steps on purpose, so that crashes find something to lose.
      // Healing syncs and persists more often to settle sooner.
      if (rng_.chance(faults ? 500 : 700)) syncDisk(node);
      if (rng_.chance(faults ? 50 : 300)) persistApp(node);
    }
    if (proposing_) propose(faults ? 3 : 2);
    if (faults && rng_.chance(faultPerMille_)) injectFault();
  }

  void injectFault() {
    // Cases 0 to 12 are listed, so default stands for 13 alone: a crash of the master, on top of
    // the random crashes. A fault that does not apply, such as restarting a node that is up, does
    // nothing.
    switch (rng_.below(14)) {
      case 0:
      case 1:
        crashNode(randomNode());
        break;
      case 2:
      case 3:
        restartProcess(randomNode());
        break;
      case 4:
        partition();
        break;
      case 5:
        healPartitions();
        break;
      case 6:
        changeMaster();
        break;
      case 7:
        shrink();
        break;
      case 8:
        expand();
        break;
      case 9:
        trim(randomNode());
        break;
      case 10:
        compact(randomNode());
        break;
      case 11:
        restartInstanceSoon(randomNode(), 1 + rng_.below(10));
        break;
      case 12:
        nodeFault(randomNode());
        break;
      default:
        crashNode(master_);
        break;
    }
  }

  int randomNode() { return static_cast<int>(rng_.below(static_cast<uint32_t>(n_))); }

  // ---- the driver of one core ----------------------------------------------------------
  // Messages leave in one batch per pump, joined as the worker joins them.
  void pump(SimNode &node) {
    // The whole output is collected before anything is joined, so messages from several rounds of
    // pumpInto can merge.
    std::vector<PaxosMsg> batch;
    pumpInto(node, &batch);
    paxosMsgCoalesce(&batch, params_.batchEntries, params_.batchBytes);
    for (PaxosMsg &m : batch) send(node, m);
  }

  void pumpInto(SimNode &node, std::vector<PaxosMsg> *batch) {
    // Handling an event can make the core produce more output, so this repeats until a round comes
    // back empty; the guard bounds a core that never settles. The core is tested in each round
    // because a failed start makes handleEvent stop the instance and destroy it.
    for (int guard = 0; guard < 100 && node.core != nullptr && failure_.empty(); guard++) {
      PaxosOutput out;
      paxosCoreTakeOutput(node.core, &out);
      if (out.writes.empty() && out.msgs.empty() && out.events.empty()) return;
      uint8_t members = paxosCoreConfig(node.core).members;
      // Noted before the events are handled, because checkMajority reads this history while a
      // success is being reported. Only changes are added.
      if (node.csHistory.empty() || node.csHistory.back() != members) node.csHistory.push_back(members);
      for (const PaxosWrite &w : out.writes) {
        paxosLogEncodeRecord(w.record, &node.disk.bytes);
        // Taken after encoding, so the offset is the record's end. A record is durable once synced
        // has reached that offset.
        node.disk.pending.emplace_back(node.disk.bytes.size(), w.lsn);
        node.disk.unindexed.emplace_back(node.disk.bytes.size(), w.record);
      }
      // Messages do not wait for the writes of the same round to be synced. A core that
      // acknowledges a value before paxosCoreDurable has covered it can therefore show up in
      // checkMajority.
      for (PaxosMsg &m : out.msgs) batch->push_back(std::move(m));
      for (PaxosEvent &e : out.events) handleEvent(node, e);
    }
  }

  void syncDisk(SimNode &node) {
    SimDisk &d = node.disk;
    d.synced = d.bytes.size();
    // Must come before the core hears of the sync: paxosCoreDurable and the pump can report a
    // success at once, and checkMajority then looks in this index.
    indexDurable(node);
    if (d.pending.empty()) return;
    uint64_t lsn = d.pending.back().second;
    // Cleared before the core is told, because the pump below can append new unsynced records that
    // have to stay pending. Only the newest lsn is passed on, standing for the earlier ones too.
    d.pending.clear();
    if (node.core != nullptr) {
      paxosCoreDurable(node.core, lsn);
      pump(node);
    }
  }

  void indexDurable(SimNode &node) {
    SimDisk &d = node.disk;
    size_t used = 0;
    // Records were appended in file order, so the first one that ends beyond the synced prefix
    // ends the scan.
    for (; used < d.unindexed.size() && d.unindexed[used].first <= d.synced; used++) {
      applyToIndex(d, d.unindexed[used].second);
    }
    d.unindexed.erase(d.unindexed.begin(), d.unindexed.begin() + static_cast<long>(used));
  }

  static void applyToIndex(SimDisk &d, const PaxosLogRecord &rec) {
    if (rec.type == PAXOS_REC_ENTRY) d.durable[rec.version] = rec.value;
    // Drops the trimmed version itself as well: a trim at 4 over versions 3, 4 and 5 leaves 5.
    if (rec.type == PAXOS_REC_TRIM) d.durable.erase(d.durable.begin(), d.durable.upper_bound(rec.version));
  }

  void rebuildIndex(SimNode &node) {
    SimDisk &d = node.disk;
    std::vector<PaxosLogRecord> records;
    size_t valid = 0;
    // Callers have already cut a torn tail or written a fresh image, so the file must scan clean
    // here. The index is then rebuilt from the whole file, and the old unindexed offsets are
    // dropped as they no longer fit it.
    PaxosLogScan scan = paxosLogDecode(d.bytes.data(), d.bytes.size(), kCluster, &records, &valid);
    if (scan != PAXOS_LOG_CLEAN) fail("log of n" + std::to_string(node.id) + " not clean after repair");
    d.durable.clear();
    d.unindexed.clear();
    for (const PaxosLogRecord &rec : records) applyToIndex(d, rec);
  }

  void send(SimNode &node, PaxosMsg &m) {
    if (m.from != node.id) fail("message with a wrong sender");
    // The range test comes first because blocked_ is indexed by m.to. Nothing tells the sender
    // about the loss.
    if (m.to >= n_ || rng_.chance(dropPerMille_) || blocked_[m.from][m.to]) return;
    // Arrives at the next step at the earliest: with now_ at 10 and maxDelay_ at 3, at step 11, 12
    // or 13.
    NetMsg net{now_ + 1 + rng_.below(maxDelay_), seq_++, m.from, m.to, {}};
    paxosMsgEncode(m, &net.bytes);
    if (rng_.chance(dupPerMille_)) {
      NetMsg copy = net;
      // The duplicate can trail by up to three times the maximum delay, so it may turn up after
      // the core has moved on.
      copy.at += rng_.below(maxDelay_ * 3 + 1);
      copy.seq = seq_++;
      net_.push_back(std::move(copy));
    }
    net_.push_back(std::move(net));
  }

  void deliverMessages() {
    std::vector<NetMsg> due;
    std::vector<NetMsg> later;
    for (NetMsg &m : net_) (m.at <= now_ ? due : later).push_back(std::move(m));
    // Replaced before anything is delivered, because each delivery pumps the receiver and that
    // adds new messages to net_.
    net_ = std::move(later);
    // Shuffles the due messages with draws from rng_, so a replay delivers them in the same order.
    for (size_t i = due.size(); i > 1; i--) std::swap(due[i - 1], due[rng_.below(static_cast<uint32_t>(i))]);
    for (NetMsg &m : due) {
      if (!failure_.empty()) return;
      SimNode &to = nodes_[m.to];
      // Links are tested again on arrival, so a partition also cuts messages already under way. A
      // stopped instance loses what reaches it.
      if (!to.running || blocked_[m.from][m.to]) continue;
      PaxosMsg msg;
      if (paxosMsgDecode(m.bytes.data(), m.bytes.size(), &msg) != PAXOS_OK) {
        fail("a message the core sent does not decode");
        return;
      }
      if (verbose_) {
        log("n%d -> n%d type %u flags %u ballot %llu.%llu v %llu..%llu decided %llu entries %zu", m.from,
            m.to, msg.type, msg.flags, (unsigned long long)paxosBallotRound(msg.ballot),
            (unsigned long long)(msg.ballot & 0xFF), (unsigned long long)msg.version,
            (unsigned long long)msg.version2, (unsigned long long)msg.decided, msg.entries.size());
      }
      paxosCoreReceive(to.core, msg);
      pump(to);
    }
  }

  // ---- the server's side of the callbacks -----------------------------------------------
  void handleEvent(SimNode &node, const PaxosEvent &e) {
    switch (e.kind) {
      case PAXOS_EV_DELIVER:
        apply(node, e.version, e.value);
        break;
      case PAXOS_EV_OWN_RESULT:
        ownResult(node, e);
        break;
      case PAXOS_EV_START_DONE:
        log("n%d start done %d", node.id, e.result);
        // Marked before the stop and restart below, since the copy is made by the startInstance
        // that follows.
        if (e.result == PAXOS_ERR_VERSIONS_GONE) node.needsCopy = true;
        if (e.result != PAXOS_OK && node.running) {  // not the answer to our own stop
          stopInstance(node);
          restartInstanceSoon(node.id, 5 + rng_.below(20));
        }
        break;
      case PAXOS_EV_RECONF_DONE:
        log("n%d membership change done %d", node.id, e.result);
        // Only this result undoes an expand; other failures of a membership change are just
        // traced.
        if (e.result == PAXOS_ERR_MEMBER_NOT_CAUGHT_UP) rollBackExpand(node);
        break;
      case PAXOS_EV_CONSULT_FAILURE:
        log("n%d consult failure %d", node.id, e.result);
        if (e.result == PAXOS_ERR_VERSIONS_GONE) node.needsCopy = true;
        // The instance goes on running until the queued action stops and restarts it, 1 to 10
        // steps later.
        restartInstanceSoon(node.id, 1 + rng_.below(10));
        break;
      case PAXOS_EV_RETRY_QUERY:
        paxosCoreRetryVerdict(node.core, healing_ ? false : rng_.chance(300));
        break;
      default:
        fail("unknown event");
        break;
    }
  }

  void apply(SimNode &node, uint64_t version, const PaxosBytes &value) {
    // Versions must arrive without gaps or repeats: after four applied values only version 5 is
    // accepted. Delivered values and the node's own successes share this check, so they must
    // interleave in one order.
    if (version != node.app.size() + 1) {
      fail("n" + std::to_string(node.id) + " got version " + std::to_string(version) + " after " +
           std::to_string(node.app.size()));
      return;
    }
    checkAgreement(version, value);
    node.app.push_back(value);
  }

  void checkAgreement(uint64_t version, const PaxosBytes &value) {
    // The first report of a version fixes its value, and later reports from any node are compared
    // with it. The reverse map catches one value decided at two versions, which works because
    // propose puts a unique tag in each text.
    auto it = decided_.find(version);
    if (it == decided_.end()) {
      decided_[version] = value;
      auto where = valueVersion_.find(text(value));
      if (where != valueVersion_.end()) {
        fail("value " + text(value) + " decided at " + std::to_string(where->second) + " and " +
             std::to_string(version));
      }
      valueVersion_[text(value)] = version;
    } else if (text(it->second) != text(value)) {
      fail("version " + std::to_string(version) + " decided as " + text(it->second) + " and " + text(value));
    }
  }

  void ownResult(SimNode &node, const PaxosEvent &e) {
    auto mine = node.pending.find(e.tag);
    if (mine == node.pending.end() || e.tag >= proposals_.size()) {
      fail("own result for an unknown proposal " + std::to_string(e.tag));
      return;
    }
    Proposal &p = proposals_[e.tag];
    p.results++;
    p.result = e.result;
    if (p.results > 1) fail("proposal " + std::to_string(e.tag) + " got two results");
    if (e.version != mine->second) fail("own result with another version than proposed");
    if (e.result == PAXOS_OK) {
      if (text(e.value) != text(p.value)) fail("own result with another value");
      // A proposer gets its own value through the result, so it is applied here to keep app
      // without gaps.
      apply(node, e.version, p.value);
      checkMajority(node, p);
    } else {
      if (e.result != PAXOS_PROPOSE_UNCOMMITTED)
        fail("unexpected proposal failure " + std::to_string(e.result));
      // Newest first: nothing of this node still pending may be newer.
      for (const auto &[tag, version] : node.pending) {
        // With versions 5, 6 and 7 pending, the failures must come as 7, 6, 5; a failure of 5
        // while 7 still waits is reported. The entry itself is still in the map but is not greater
        // than its own version.
        if (version > e.version)
          fail("proposal " + std::to_string(tag) + " left pending after a newer failed");
      }
    }
    node.pending.erase(mine);
  }

  // A success must be durable on a quorum of a membership its master had
  // between proposing and reporting it (it was decided under one of them).
  void checkMajority(SimNode &master, const Proposal &p) {
    uint8_t holders = 0;
    for (int i = 0; i < n_; i++) {
      const SimNode &node = nodes_[i];
      // A copy counts when it is in the synced part of the log or in the persisted database. The
      // second is needed because a trim removes versions from the log once the database has them.
      auto it = node.disk.durable.find(p.version);
      bool held = it != node.disk.durable.end() && text(it->second) == text(p.value);
      if (!held && node.persisted >= p.version) held = text(node.app[p.version - 1]) == text(p.value);
      if (held) holders = static_cast<uint8_t>(holders | (1u << i));
    }
    std::string seen;
    for (size_t k = p.csFrom; k < master.csHistory.size(); k++) {
      uint8_t members = master.csHistory[k];
      // More than half of that membership: 2 of 3, 3 of 4, 3 of 5. The mask leaves out holders
      // that are not members of it.
      if (__builtin_popcount(holders & members) >= __builtin_popcount(members) / 2 + 1) return;
      seen += " " + hex(members);
    }
    fail("version " + std::to_string(p.version) + " reported decided but durable only on " + hex(holders) +
         " of memberships" + seen);
  }

  void persistApp(SimNode &node) { node.persisted = node.app.size(); }

  // ---- proposals ------------------------------------------------------------------------------
  void propose(int most) {
    for (int i = 0; i < n_; i++) {
      SimNode &node = nodes_[i];
      // Asks the core and not master_, so an old master that has not yet heard of its replacement
      // goes on proposing next to the new one.
      if (!node.running || paxosCoreRole(node.core) != PAXOS_ROLE_LEADER) continue;
      int count = static_cast<int>(rng_.below(static_cast<uint32_t>(most) + 1));
      for (int k = 0; k < count; k++) {
        // The next free index serves as tag and makes the value text unique. When a proposal is
        // refused nothing is stored, and the same tag is used again later.
        uint64_t tag = proposals_.size();
        char buf[48];
        snprintf(buf, sizeof(buf), "v%llu.n%d", (unsigned long long)tag, i);
        PaxosBytes value = paxosMakeBytes(buf, strlen(buf));
        uint64_t version = 0;
        int32_t ret = paxosCorePropose(node.core, value, tag, &version);
        if (ret != PAXOS_OK) break;
        size_t csFrom = node.csHistory.empty() ? 0 : node.csHistory.size() - 1;
        // The proposal is recorded before the pump below, since that pump can already hand back a
        // result, and ownResult fails on a tag it does not know.
        proposals_.push_back(Proposal{i, node.incarnation, value, 0, -1, version, false, csFrom});
        node.pending[tag] = version;
        uint64_t ballot = paxosCorePromised(node.core);
        // Versions must grow only within one ballot; a new ballot starts the comparison afresh.
        if (ballot == node.termBallot && version <= node.termLastVersion)
          fail("versions not in propose order");
        node.termBallot = ballot;
        node.termLastVersion = version;
        pump(node);
      }
    }
  }

  // ---- instance and process lifecycle ---------------------------------------------------------
  void startInstance(SimNode &node) {
    // Quietly refuses when the process is down, the instance already runs or the monitor's map
    // lacks the node. Callers rely on that and do not test first.
    if (!node.up || node.running || (map_ & (1u << node.id)) == 0) return;
    bool copied = node.needsCopy;
    // Done before the core starts, because the copy raises persisted, the version from which
    // paxosCoreStart continues.
    if (node.needsCopy) copyDatabase(node);
    if (node.core == nullptr) {
      std::vector<PaxosLogRecord> records;
      size_t valid = 0;
      PaxosLogScan scan =
          paxosLogDecode(node.disk.bytes.data(), node.disk.bytes.size(), kCluster, &records, &valid);
      // Crashes alter unsynced bytes only, and such damage has to read as a torn tail. Damage
      // reported anywhere else is therefore a failure of the run.
      if (scan == PAXOS_LOG_CORRUPT || scan == PAXOS_LOG_BAD_HEADER) {
        log("damaged log: scan %d valid %zu size %zu synced %zu", scan, valid, node.disk.bytes.size(),
            node.disk.synced);
        if (verbose_) {
          for (size_t i = valid; i < valid + 32 && i < node.disk.bytes.size(); i++) {
            fprintf(stderr, "%02x ", node.disk.bytes[i]);
          }
          fprintf(stderr, "\n");
        }
        fail("log of n" + std::to_string(node.id) + " reads as damaged");
        return;
      }
      if (scan == PAXOS_LOG_TORN) {
        // Cuts the file after its last valid byte, so that new records follow whole ones. When
        // nothing is valid the header is written again, because the next scan expects one.
        node.disk.bytes.resize(valid);
        if (valid == 0) paxosLogEncodeHeader(kCluster, &node.disk.bytes);
      }
      node.disk.synced = node.disk.bytes.size();  // opening syncs what it read
      node.disk.pending.clear();
      rebuildIndex(node);
      PaxosCoreParams p = params_;
      p.selfNode = static_cast<uint8_t>(node.id);
      node.core = paxosCoreCreate(p);
      // The start with the database ahead is counted, as runShard demands that schedules reach it.
      // A fresh copy is left out, since it puts the database ahead by itself.
      if (paxosCoreRestore(node.core, records) != PAXOS_OK) fail("restore refused");
      // The database took values whose COMMIT record the crash lost.
      if (node.persisted > paxosCoreMaxVersion(node.core) && !copied) aheadStarts_++;
    }
    // Values beyond persisted are forgotten and must be delivered again. With six applied and four
    // persisted, app shrinks to four and apply expects version 5 next.
    node.app.resize(node.persisted);
    node.pending.clear();
    if (paxosCoreConfigure(node.core, node.master, node.members) != PAXOS_OK) fail("configure refused");
    log("n%d start (master %d members 0x%x app %llu)", node.id, node.master, node.members,
        (unsigned long long)node.persisted);
    // Set before the start, because the pump may already return a failed start, and handleEvent
    // reacts to that only while running is true.
    node.running = true;
    node.incarnation++;
    if (paxosCoreStart(node.core, node.persisted) != PAXOS_OK) fail("start refused");
    pump(node);
  }

  // The server stops the instance and destroys it; its file stays.
  void stopInstance(SimNode &node) {
    if (node.core == nullptr) return;
    // Cleared before paxosCoreStop, so that a start cut off by this stop is not taken for a failed
    // one and restarted.
    node.running = false;
    paxosCoreStop(node.core);
    pump(node);
    // An orderly stop has to settle each open proposal; only a crash may leave some without a
    // result.
    for (const auto &[tag, version] : node.pending) {
      (void)version;
      fail("proposal " + std::to_string(tag) + " got no result at stop");
    }
    // Needs the core to be alive still, as it reports the last lsn to it.
    syncDisk(node);  // closing a log leaves it whole in the file
    paxosCoreDestroy(node.core);
    node.core = nullptr;
  }

  void crashNode(int id) {
    SimNode &node = nodes_[id];
    if (!node.up) return;
    log("n%d crash", id);
    // Values go to the database before their COMMIT record is durable: its
    // commit may land just before the crash.
    if (rng_.chance(300)) persistApp(node);
    SimDisk &d = node.disk;
    // Anything from the synced prefix to the whole file may survive: with 100 of 140 bytes synced,
    // 100 to 140 are kept. The cut can fall inside a record.
    size_t keep = d.synced + rng_.below(static_cast<uint32_t>(d.bytes.size() - d.synced + 1));
    log("n%d keeps %zu of %zu bytes (synced %zu)", id, keep, d.bytes.size(), d.synced);
    d.bytes.resize(keep);
    // Garbage stays above the synced prefix: with 110 bytes kept and 100 synced, at most the last
    // 10 are overwritten, even when the draw says 24.
    if (keep > d.synced && rng_.chance(300)) {
      // The last unsynced bytes came back as garbage.
      for (size_t i = keep - std::min<size_t>(keep - d.synced, 1 + rng_.below(24)); i < keep; i++) {
        d.bytes[i] = static_cast<uint8_t>(rng_.next());
      }
    }
    d.pending.clear();
    // Destroyed without a stop or a pump, so whatever the core had not yet handed over is gone, as
    // in a real crash.
    paxosCoreDestroy(node.core);
    node.core = nullptr;
    node.up = false;
    node.running = false;
    for (const auto &[tag, version] : node.pending) {
      (void)version;
      // Excuses the proposal from the final count of results. Its value may still be decided by
      // the other nodes.
      proposals_[tag].ownerLost = true;
    }
    node.pending.clear();
    node.app.resize(node.persisted);
    // Otherwise the node stays down until an injected restart, one queued earlier, or heal.
    if (rng_.chance(200)) restartProcessSoon(id, 1 + rng_.below(30));
  }

  void restartProcess(int id) {
    SimNode &node = nodes_[id];
    if (node.up) return;
    log("n%d process restart", id);
    node.up = true;
    startInstance(node);
  }

  void restartProcessSoon(int id, uint64_t delay) {
    actions_.push_back(Action{now_ + delay, id, kRestartProcess});
  }

  void restartInstanceSoon(int id, uint64_t delay) {
    actions_.push_back(Action{now_ + delay, id, kRestartInstance});
  }

  void runActions() {
    std::vector<Action> due;
    std::vector<Action> later;
    for (const Action &a : actions_) (a.at <= now_ ? due : later).push_back(a);
    // Stored before the actions run, because stopping or starting an instance can queue new ones.
    actions_ = std::move(later);
    for (const Action &a : due) {
      if (!failure_.empty()) return;
      SimNode &node = nodes_[a.node];
      switch (a.kind) {
        case kRestartProcess:
          restartProcess(a.node);
          break;
        case kRestartInstance:
        case kReconfigure:
          if (a.kind == kReconfigure) {
            // Read when the action runs, not when it was queued, so a node that hears late gets
            // the newest master and map. It is stored even while the process is down, for its next
            // start.
            node.master = static_cast<uint8_t>(master_);
            node.members = map_;
          }
          if (node.up) {
            stopInstance(node);
            // Does nothing when the node has left the map in the meantime; its instance then stays
            // stopped.
            startInstance(node);
          }
          break;
      }
    }
  }

  // The database copy a server makes when its versions are gone from every log.
  void copyDatabase(SimNode &node) {
    int source = -1;
    for (int i = 0; i < n_; i++) {
      if (i != node.id && nodes_[i].up && (source < 0 || nodes_[i].persisted > nodes_[source].persisted))
        source = i;
    }
    // Cleared even when no other node has more to offer; another report of lost versions sets it
    // again.
    node.needsCopy = false;
    if (source < 0 || nodes_[source].persisted <= node.persisted) return;
    const SimNode &from = nodes_[source];
    log("n%d copies the database of n%d (%llu versions)", node.id, source,
        (unsigned long long)from.persisted);
    // Takes only what the source has persisted, since the rest could vanish in a crash of the
    // source.
    node.app.assign(from.app.begin(), from.app.begin() + static_cast<long>(from.persisted));
    node.persisted = from.persisted;
  }

  // ---- the monitor's side ------------------------------------------------------------------------
  void changeMaster() {
    std::vector<int> choices;
    for (int i = 0; i < n_; i++) {
      // Only members whose process is up can become master; their instance need not be running.
      if ((map_ & (1u << i)) != 0 && nodes_[i].up) choices.push_back(i);
    }
    if (choices.empty()) return;
    master_ = choices[rng_.below(static_cast<uint32_t>(choices.size()))];
    log("master is now n%d", master_);
    for (int i = 0; i < n_; i++) {
      // Each member learns of the change after its own delay of up to 19 steps, so for a while
      // nodes disagree about who is master.
      if ((map_ & (1u << i)) != 0) actions_.push_back(Action{now_ + rng_.below(20), i, kReconfigure});
    }
  }

  void shrink() {
    if (__builtin_popcount(map_) < 2) return;
    int victim = randomNode();
    // The master is not removed, and the test above keeps at least one member.
    if (victim == master_ || (map_ & (1u << victim)) == 0) return;
    map_ = static_cast<uint8_t>(map_ & ~(1u << victim));
    log("shrink: n%d leaves, map 0x%x", victim, map_);
    changeMembersEverywhere(false);
    // In the remaining cases the removed node keeps running with its old membership, and the
    // others must cope with its messages.
    if (rng_.chance(700)) stopInstance(nodes_[victim]);
  }

  void expand() {
    int joiner = randomNode();
    if ((map_ & (1u << joiner)) != 0) return;
    map_ = static_cast<uint8_t>(map_ | (1u << joiner));
    // Remembered so that rollBackExpand knows which node to take out if it does not catch up.
    expanding_ = joiner;
    log("expand: n%d joins, map 0x%x", joiner, map_);
    changeMembersEverywhere(true);
    SimNode &node = nodes_[joiner];
    node.master = static_cast<uint8_t>(master_);
    node.members = map_;
    // The joiner may still be running since an earlier shrink, so it is stopped first to start
    // with the new map.
    stopInstance(node);
    startInstance(node);
  }

  // The master's membership change goes through its instance; the others
  // learn the new map for their next start (and the slave shrinks too).
  void changeMembersEverywhere(bool expand) {
    for (int i = 0; i < n_; i++) {
      SimNode &node = nodes_[i];
      if ((map_ & (1u << i)) == 0) continue;
      node.members = map_;
      if (!node.running) continue;
      // The master's core is told at once and some others by chance; the rest pick up node.members
      // when they next start.
      if (i == master_ || rng_.chance(300)) {
        int32_t ret = paxosCoreChangeMembers(node.core, map_, expand && i == master_, i);
        // A busy core is accepted and not asked again here, so its membership can differ from map_
        // for a time.
        if (ret != PAXOS_OK && ret != PAXOS_ERR_BUSY) fail("membership change refused");
        pump(node);
      }
    }
  }

  void rollBackExpand(SimNode &master) {
    if (expanding_ < 0) return;
    SimNode &joiner = nodes_[expanding_];
    log("expand of n%d rolled back", expanding_);
    map_ = static_cast<uint8_t>(map_ & ~(1u << expanding_));
    // The joiner has left the map, so a later start begins with a database copy instead of relying
    // on what it had received.
    joiner.needsCopy = true;
    expanding_ = -1;
    for (int i = 0; i < n_; i++) {
      if ((map_ & (1u << i)) != 0) nodes_[i].members = map_;
    }
    if (master.running) {
      paxosCoreChangeMembers(master.core, map_, false, 0);
      pump(master);
    }
    // Done after the map is corrected and the master told, so the stopped joiner can no longer be
    // started as a member.
    stopInstance(joiner);
  }

  // The monitor reports a node as failed to the master's instance (also a
  // node that is in fact alive: the report may be stale).
  void nodeFault(int id) {
    SimNode &m = nodes_[master_];
    if (!m.running || id == master_) return;
    log("node fault n%d reported to n%d", id, master_);
    paxosCoreNodeFault(m.core, static_cast<uint8_t>(id));
    pump(m);
  }

  void partition() {
    int a = randomNode();
    int b = randomNode();
    if (a == b) return;
    log("partition n%d / n%d", a, b);
    blocked_[a][b] = true;
    // In the other cases only one direction is cut, so a node can send to a peer it does not hear.
    if (rng_.chance(700)) blocked_[b][a] = true;
  }

  void healPartitions() {
    for (auto &row : blocked_) {
      for (bool &cell : row) cell = false;
    }
  }

  void trim(int id) {
    SimNode &node = nodes_[id];
    if (!node.running) return;
    // Offers only persisted versions for trimming; later ones would be lost with the log if the
    // node crashed.
    paxosCoreTrim(node.core, node.persisted);
    pump(node);
  }

  void compact(int id) {
    SimNode &node = nodes_[id];
    if (node.core == nullptr) return;
    std::vector<PaxosLogRecord> records;
    uint64_t lsn = 0;
    paxosCoreSnapshot(node.core, &records, &lsn);
    std::vector<uint8_t> image;
    paxosLogEncodeHeader(kCluster, &image);
    for (const PaxosLogRecord &rec : records) paxosLogEncodeRecord(rec, &image);
    // The snapshot replaces the whole file at once and counts as synced. Pending offsets belong to
    // the old file and are dropped; the lsn that came with the snapshot is reported in their
    // place.
    node.disk.bytes = std::move(image);
    node.disk.synced = node.disk.bytes.size();
    node.disk.pending.clear();
    // As in syncDisk, the index has to be current before the core learns that its data is durable.
    rebuildIndex(node);
    paxosCoreDurable(node.core, lsn);
    pump(node);
  }

  // ---- healing and the checks at the end ---------------------------------------------------------
  bool converged() {
    // True when the master leads, has the monitor's map and nothing pending, and every member has
    // applied exactly the versions up to its commit. Any weaker test would let finalChecks compare
    // histories that are still growing.
    if ((map_ & (1u << master_)) == 0) return false;
    SimNode &m = nodes_[master_];
    if (!m.running || paxosCoreRole(m.core) != PAXOS_ROLE_LEADER || paxosCoreStarting(m.core)) return false;
    if (paxosCoreConfig(m.core).members != map_ || paxosCorePendingCount(m.core) != 0) return false;
    uint64_t commit = paxosCoreCommit(m.core);
    if (commit != paxosCoreLastVersion(m.core)) return false;
    for (int i = 0; i < n_; i++) {
      if ((map_ & (1u << i)) == 0) continue;
      SimNode &node = nodes_[i];
      if (!node.running || paxosCoreStarting(node.core) || paxosCoreMaxVersion(node.core) != commit ||
          node.app.size() != commit) {
        return false;
      }
    }
    return true;
  }

  void heal() {
    // Stays true for the rest of the run, which also fixes the answer to retry queries.
    healing_ = true;
    log("healing");
    dropPerMille_ = 0;
    dupPerMille_ = 0;
    healPartitions();
    // Forgotten so that a late failure of an earlier expand cannot take a node out of the full map
    // set below.
    expanding_ = -1;
    // Every process comes back and the monitor expands each returning node
    // into the map again.
    map_ = static_cast<uint8_t>((1u << n_) - 1);
    for (int i = 0; i < n_; i++) {
      SimNode &node = nodes_[i];
      if ((map_ & (1u << i)) == 0) continue;
      if (!node.up) {
        // Only marks the process as up. A crashed node has no running instance, so the test below
        // queues its start.
        node.up = true;
      }
      if (node.master != master_ || node.members != map_ || !node.running) {
        node.master = static_cast<uint8_t>(master_);
        node.members = map_;
        actions_.push_back(Action{now_ + 1 + rng_.below(5), i, kRestartInstance});
      }
    }
    if (nodes_[master_].running) {
      paxosCoreChangeMembers(nodes_[master_].core, map_, false, 0);
      pump(nodes_[master_]);
    }
    // The first round settles what the faults left behind and then proposes for 20 steps; the
    // second requires everything to settle again with those new values.
    for (int round = 0; round < 2 && failure_.empty(); round++) {
      // The allowance grows with the history, since a node may have to catch up on all of it: 100
      // decided versions give 6400 steps.
      uint64_t limit = now_ + 6000 + 4 * decided_.size();
      // Proposals must pause, because converged wants nothing pending and the commit at the last
      // version.
      proposing_ = false;
      while (now_ < limit && failure_.empty() && !converged()) stepOnce(false);
      if (failure_.empty() && !converged()) {
        fail("no convergence after the faults stopped: " + describe());
        return;
      }
      if (round == 0) {
        // New proposals are decided everywhere as well.
        proposing_ = true;
        uint64_t before = decided_.size();
        for (int k = 0; k < 20; k++) stepOnce(false);
        if (decided_.size() == before && proposals_.size() > 0) {
          proposing_ = false;
          // Twenty steps may be too few for a first decision, so those proposals get up to 2000
          // more steps before the run fails.
          uint64_t until = now_ + 2000;
          while (now_ < until && failure_.empty() && !converged()) stepOnce(false);
          if (decided_.size() == before) fail("nothing new decided once healed: " + describe());
        }
      }
    }
  }

  static std::string hex(unsigned v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%02x", v);
    return buf;
  }

  std::string describe() {
    std::string s = "master n" + std::to_string(master_) + " map " + hex(map_) + ";";
    for (int i = 0; i < n_; i++) {
      SimNode &node = nodes_[i];
      s += " n" + std::to_string(i) + (node.up ? "" : " down") + (node.running ? "" : " stopped");
      if (node.core != nullptr) {
        s += " role " + std::to_string(paxosCoreRole(node.core)) + " max " +
             std::to_string(paxosCoreMaxVersion(node.core)) + " commit " +
             std::to_string(paxosCoreCommit(node.core)) + " last " +
             std::to_string(paxosCoreLastVersion(node.core)) + " cs " +
             hex(paxosCoreConfig(node.core).members) + " app " + std::to_string(node.app.size()) + " pend " +
             std::to_string(paxosCorePendingCount(node.core));
      }
      s += ";";
    }
    return s;
  }

  void finalChecks() {
    // Every node in the map holds the same versions.
    for (int i = 0; i < n_; i++) {
      if ((map_ & (1u << i)) == 0) continue;
      const SimNode &node = nodes_[i];
      // Goes over all values again because copied databases were assigned directly and never
      // passed through apply.
      for (size_t v = 0; v < node.app.size(); v++) checkAgreement(v + 1, node.app[v]);
    }
    // Every success survived: its value is at its version in the end.
    const SimNode &m = nodes_[master_];
    for (size_t tag = 0; tag < proposals_.size(); tag++) {
      const Proposal &p = proposals_[tag];
      // Compared with the master's database, which converged has shown to be complete up to the
      // commit.
      if (p.results == 1 && p.result == PAXOS_OK) {
        if (p.version > m.app.size() || text(m.app[p.version - 1]) != text(p.value)) {
          fail("acknowledged " + text(p.value) + " at " + std::to_string(p.version) + " is lost");
        }
      }
    }
    // The stop settles proposals still open, so it has to come before the results are counted.
    for (int i = 0; i < n_; i++) stopInstance(nodes_[i]);
    for (size_t tag = 0; tag < proposals_.size(); tag++) {
      const Proposal &p = proposals_[tag];
      // Both none and two results fail here. Proposals whose process crashed may rightly have
      // none.
      if (!p.ownerLost && p.results != 1) {
        fail("proposal " + std::to_string(tag) + " got " + std::to_string(p.results) + " results");
      }
    }
    // Guards against a run that passes because nothing happened in it.
    if (failure_.empty() && decided_.empty()) fail("nothing was decided");
  }

  uint64_t seed_;
  Rng rng_;
  bool verbose_;
  int n_ = 0;
  SimNode nodes_[kMaxSimNodes];
  PaxosCoreParams params_{};
  std::vector<NetMsg> net_;
  std::vector<Action> actions_;
  // Indexed as [from][to], so each direction can be cut on its own.
  bool blocked_[kMaxSimNodes][kMaxSimNodes] = {};
  uint32_t dropPerMille_ = 0;
  uint32_t dupPerMille_ = 0;
  uint32_t maxDelay_ = 1;
  uint32_t faultPerMille_ = 0;
  uint64_t faultSteps_ = 0;
  uint64_t step_ = 0;
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  // The monitor's member set, bit i for node i. Nodes learn it later, through actions or
  // membership changes.
  uint8_t map_ = 0;
  int master_ = 0;
  // Node of the latest expand, or -1 when there is none to roll back.
  int expanding_ = -1;
  bool healing_ = false;
  bool proposing_ = true;
  std::map<uint64_t, PaxosBytes> decided_;
  std::map<std::string, uint64_t> valueVersion_;
  std::vector<Proposal> proposals_;
  std::string failure_;
  uint64_t aheadStarts_ = 0;

 public:
  uint64_t aheadStarts() const { return aheadStarts_; }
};

// Seeds per shard; fewer under the sanitizers, which run several times slower.
#if defined(KEMO_SANITIZER_BUILD)
constexpr uint64_t kSeedsPerShard = 60;
#else
constexpr uint64_t kSeedsPerShard = 500;
#endif

void runShard(uint64_t shard) {
  const char *one = getenv("KEMO_PAXOS_SEED");
  if (one != nullptr && one[0] != '\0') {
    uint64_t seed = strtoull(one, nullptr, 10);
    // Leaves runShard at once, so a replay runs the seed in one shard and not eight times over.
    if (shard != 0) GTEST_SKIP() << "replaying seed " << seed << " in shard 0";
    Sim sim(seed, true);
    std::string failure = sim.run();
    EXPECT_TRUE(failure.empty()) << failure;
    return;
  }
  // Longer soaks: KEMO_PAXOS_SEED_BASE moves the range, KEMO_PAXOS_SEEDS_PER_SHARD widens it.
  const char *baseText = getenv("KEMO_PAXOS_SEED_BASE");
  const char *countText = getenv("KEMO_PAXOS_SEEDS_PER_SHARD");
  uint64_t base = baseText != nullptr ? strtoull(baseText, nullptr, 10) : 0;
  uint64_t count = countText != nullptr ? strtoull(countText, nullptr, 10) : kSeedsPerShard;
  uint64_t aheadStarts = 0;
  // Shards take neighbouring ranges without overlap: with base 0 and 500 seeds, shard 3 runs seeds
  // 1500 to 1999.
  for (uint64_t seed = base + shard * count; seed < base + (shard + 1) * count; seed++) {
    Sim sim(seed, false);
    std::string failure = sim.run();
    // Stops the shard at its first failing seed. This assertion returns from the function, so
    // runShard has to stay void.
    ASSERT_TRUE(failure.empty()) << failure << "\nreplay: KEMO_PAXOS_SEED=" << seed;
    aheadStarts += sim.aheadStarts();
  }
  printf("shard %llu: %llu restarts with the database ahead of the log's decided point\n",
         (unsigned long long)shard, (unsigned long long)aheadStarts);
  // The schedules must keep reaching that case.
  if (count >= kSeedsPerShard) {
    // Demanded only of full-size runs, because a shorter range can miss the case by chance.
    EXPECT_GT(aheadStarts, 0u);
  }
}

}  // namespace

// Separate tests without shared state, so a test runner can spread them over several processes.
TEST(PaxosSim, Shard0) { runShard(0); }
TEST(PaxosSim, Shard1) { runShard(1); }
TEST(PaxosSim, Shard2) { runShard(2); }
TEST(PaxosSim, Shard3) { runShard(3); }
TEST(PaxosSim, Shard4) { runShard(4); }
TEST(PaxosSim, Shard5) { runShard(5); }
TEST(PaxosSim, Shard6) { runShard(6); }
TEST(PaxosSim, Shard7) { runShard(7); }
