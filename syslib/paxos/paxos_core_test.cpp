#include "syslib/paxos/paxos_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "syslib/paxos/paxos.h"

namespace {

constexpr uint32_t kCluster = 3;

PaxosBytes bytes(const std::string &s) { return paxosMakeBytes(s.data(), s.size()); }
std::string str(const PaxosBytes &b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

// A few cores wired by hand: messages wait in a queue until delivered, log
// records in a list until synced, so that tests decide every ordering.
class Cluster {
 public:
  struct Node {
    PaxosCore *core = nullptr;
    std::vector<PaxosLogRecord> log;  // appended records
    uint64_t lastLsn = 0;
    bool autoSync = true;
    bool up = true;
    std::vector<PaxosEvent> events;
  };

  explicit Cluster(int n, uint64_t keep = 0) : nodes(n) {
    for (int i = 0; i < n; i++) {
      params.clusterId = kCluster;
      params.selfNode = static_cast<uint8_t>(i);
      params.resendTicks = 2;
      params.retryQueryTicks = 20;
      params.stallTicks = 50;
      params.maxPending = 8;
      params.batchEntries = 4;
      params.batchBytes = 1024;
      params.keepVersions = keep;
      nodes[i].core = paxosCoreCreate(params);
    }
  }
  ~Cluster() {
    for (Node &n : nodes) paxosCoreDestroy(n.core);
  }

  void startAll(uint8_t master, uint8_t members) {
    for (size_t i = 0; i < nodes.size(); i++) {
      ASSERT_EQ(paxosCoreConfigure(nodes[i].core, master, members), PAXOS_OK);
      ASSERT_EQ(paxosCoreStart(nodes[i].core, 0), PAXOS_OK);
      pump(static_cast<int>(i));
    }
  }

  void pump(int i) {
    Node &n = nodes[i];
    for (int guard = 0; guard < 50; guard++) {
      PaxosOutput out;
      paxosCoreTakeOutput(n.core, &out);
      if (out.writes.empty() && out.msgs.empty() && out.events.empty()) return;
      for (const PaxosWrite &w : out.writes) {
        n.log.push_back(w.record);
        n.lastLsn = w.lsn;
      }
      for (PaxosMsg &m : out.msgs) net.push_back(m);
      for (PaxosEvent &e : out.events) n.events.push_back(e);
      if (n.autoSync && !out.writes.empty()) paxosCoreDurable(n.core, n.lastLsn);
    }
  }

  void sync(int i) {
    paxosCoreDurable(nodes[i].core, nodes[i].lastLsn);
    pump(i);
  }

  // Delivers queued messages (to nodes that are up) until none is left.
  void settle(int rounds = 200) {
    for (int r = 0; r < rounds && !net.empty(); r++) {
      PaxosMsg m = net.front();
      net.pop_front();
      if (!nodes[m.to].up || !nodes[m.from].up) continue;
      paxosCoreReceive(nodes[m.to].core, m);
      pump(m.to);
    }
  }

  void tick(int times = 1) {
    for (int t = 0; t < times; t++) {
      for (size_t i = 0; i < nodes.size(); i++) {
        if (!nodes[i].up) continue;
        paxosCoreTick(nodes[i].core);
        pump(static_cast<int>(i));
      }
      settle();
    }
  }

  std::vector<PaxosEvent> take(int i, uint8_t kind) {
    std::vector<PaxosEvent> out;
    std::vector<PaxosEvent> rest;
    for (PaxosEvent &e : nodes[i].events) (e.kind == kind ? out : rest).push_back(e);
    nodes[i].events = rest;
    return out;
  }

  uint64_t propose(int i, const std::string &value, uint64_t tag) {
    uint64_t version = 0;
    EXPECT_EQ(paxosCorePropose(nodes[i].core, bytes(value), tag, &version), PAXOS_OK);
    pump(i);
    return version;
  }

  PaxosCoreParams params{};
  std::vector<Node> nodes;
  std::deque<PaxosMsg> net;
};

}  // namespace

TEST(PaxosCore, SingleMemberDecidesAloneOnlyOnceDurable) {
  Cluster c(1);
  c.nodes[0].autoSync = false;
  c.startAll(0, 0x01);
  c.sync(0);
  ASSERT_EQ(paxosCoreRole(c.nodes[0].core), PAXOS_ROLE_LEADER);
  ASSERT_EQ(c.take(0, PAXOS_EV_START_DONE).size(), 1u);
  EXPECT_EQ(c.propose(0, "a", 10), 1u);
  EXPECT_EQ(c.propose(0, "b", 11), 2u);
  EXPECT_TRUE(c.take(0, PAXOS_EV_OWN_RESULT).empty());  // nothing durable yet
  c.sync(0);  // the entries: decided, without waiting for the COMMIT record's sync
  std::vector<PaxosEvent> results = c.take(0, PAXOS_EV_OWN_RESULT);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].version, 1u);
  EXPECT_EQ(results[0].tag, 10u);
  EXPECT_EQ(results[0].result, PAXOS_OK);
  EXPECT_EQ(results[1].version, 2u);
  EXPECT_EQ(paxosCoreMaxVersion(c.nodes[0].core), 2u);
}

// What the owner must sync: every record but a COMMIT record, and what a
// held-back reply waits for; a COMMIT record alone can wait for a later sync.
TEST(PaxosCore, CommitRecordsAloneAreNotWaitedFor) {
  Cluster c(2);
  c.startAll(0, 0x03);
  c.tick(5);
  ASSERT_EQ(paxosCoreRole(c.nodes[0].core), PAXOS_ROLE_LEADER);
  for (Cluster::Node &n : c.nodes) n.autoSync = false;
  c.propose(0, "x", 1);
  EXPECT_EQ(paxosCoreWaitedLsn(c.nodes[0].core), c.nodes[0].lastLsn);  // the entry
  c.settle();  // the follower writes it; its acknowledgement is held back
  EXPECT_EQ(paxosCoreWaitedLsn(c.nodes[1].core), c.nodes[1].lastLsn);
  c.sync(1);
  c.settle();
  c.sync(0);  // decided: the master's COMMIT record follows
  ASSERT_EQ(c.take(0, PAXOS_EV_OWN_RESULT).size(), 1u);
  ASSERT_EQ(c.nodes[0].log.back().type, PAXOS_REC_COMMIT);
  EXPECT_EQ(paxosCoreWaitedLsn(c.nodes[0].core), c.nodes[0].lastLsn - 1);
}

TEST(PaxosCore, DecidedOnlyWhenDurableOnAMajority) {
  struct Case {
    int members;
    int durableFollowers;
    bool decided;
  } cases[] = {{2, 0, false}, {2, 1, true}, {3, 0, false}, {3, 1, true}, {5, 1, false}, {5, 2, true}};
  for (const Case &k : cases) {
    Cluster c(k.members);
    uint8_t all = static_cast<uint8_t>((1u << k.members) - 1);
    c.startAll(0, all);
    c.tick(5);
    ASSERT_EQ(paxosCoreRole(c.nodes[0].core), PAXOS_ROLE_LEADER) << k.members;
    c.take(0, PAXOS_EV_OWN_RESULT);
    for (int i = 1; i < k.members; i++) c.nodes[i].autoSync = false;
    c.propose(0, "x", 1);
    c.settle();
    for (int i = 1; i <= k.durableFollowers; i++) c.sync(i);
    c.settle();
    std::vector<PaxosEvent> results = c.take(0, PAXOS_EV_OWN_RESULT);
    EXPECT_EQ(results.size(), k.decided ? 1u : 0u) << k.members << " members, " << k.durableFollowers;
  }
}

TEST(PaxosCore, StopFailsEveryPendingProposalNewestFirst) {
  Cluster c(3);
  c.startAll(0, 0x07);
  c.tick(5);
  c.nodes[1].up = false;
  c.nodes[2].up = false;
  for (uint64_t tag = 1; tag <= 4; tag++) c.propose(0, "p" + std::to_string(tag), tag);
  c.settle();
  ASSERT_EQ(paxosCorePendingCount(c.nodes[0].core), 4u);
  ASSERT_EQ(paxosCoreStop(c.nodes[0].core), PAXOS_OK);
  c.pump(0);
  std::vector<PaxosEvent> results = c.take(0, PAXOS_EV_OWN_RESULT);
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(results[i].result, PAXOS_PROPOSE_UNCOMMITTED);
    EXPECT_EQ(results[i].tag, 4 - i);
    EXPECT_EQ(results[i].version, 4 - i);
  }
  EXPECT_EQ(paxosCorePropose(c.nodes[0].core, bytes("late"), 9, nullptr), PAXOS_ERR_NOT_LEADER);
}

// The new master finds a value accepted by a majority but never reported
// decided, re-commits it at the same version, then proposes after it.
TEST(PaxosCore, NewMasterRecommitsWhatAMajorityAccepted) {
  Cluster c(3);
  c.startAll(0, 0x07);
  c.tick(5);
  c.take(0, PAXOS_EV_OWN_RESULT);
  c.nodes[0].autoSync = false;  // the old master never makes it durable itself
  c.propose(0, "accepted", 1);
  c.settle();  // followers 1 and 2 accept and answer
  c.nodes[0].up = false;
  // Master changes to node 1.
  for (int i = 1; i < 3; i++) {
    paxosCoreStop(c.nodes[i].core);
    c.pump(i);
    ASSERT_EQ(paxosCoreConfigure(c.nodes[i].core, 1, 0x07), PAXOS_OK);
    ASSERT_EQ(paxosCoreStart(c.nodes[i].core, 0), PAXOS_OK);
    c.pump(i);
  }
  c.tick(10);
  ASSERT_EQ(paxosCoreRole(c.nodes[1].core), PAXOS_ROLE_LEADER);
  EXPECT_GT(paxosBallotRound(paxosCorePromised(c.nodes[1].core)), 1u);
  PaxosBytes value;
  ASSERT_EQ(paxosCoreRead(c.nodes[1].core, 1, &value), PAXOS_OK);
  EXPECT_EQ(str(value), "accepted");
  std::vector<PaxosEvent> delivered = c.take(1, PAXOS_EV_DELIVER);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].version, 1u);
  EXPECT_EQ(c.propose(1, "next", 2), 2u);
  c.tick(3);
  EXPECT_EQ(paxosCoreMaxVersion(c.nodes[2].core), 2u);
}

namespace {

// Node i (autoSync off) makes its copy of the master's next value durable and
// learns it decided; the COMMIT record that follows stays unsynced. Returns
// what a crash then keeps of its log (up to the entry).
std::vector<PaxosLogRecord> decideWithoutDurableCommit(Cluster &c, int i, const std::string &value) {
  Cluster::Node &node = c.nodes[i];
  size_t before = node.log.size();
  uint64_t version = c.propose(0, value, 100);
  c.settle();
  c.sync(i);  // its entry
  c.tick(2);  // a follower learns the master's commit point
  std::vector<PaxosEvent> got = c.take(i, i == 0 ? PAXOS_EV_OWN_RESULT : PAXOS_EV_DELIVER);
  EXPECT_EQ(got.size(), 1u);
  if (!got.empty()) {
    EXPECT_EQ(got[0].version, version);
  }
  EXPECT_EQ(paxosCoreMaxVersion(node.core), version);
  size_t kept = before;
  while (kept < node.log.size() && node.log[kept].type != PAXOS_REC_COMMIT) kept++;
  EXPECT_LT(kept, node.log.size()) << "no unsynced COMMIT record";
  return std::vector<PaxosLogRecord>(node.log.begin(), node.log.begin() + static_cast<long>(kept));
}

// Node i restarts from the records a crash kept, its database at appVersion.
void restartFrom(Cluster &c, int i, const std::vector<PaxosLogRecord> &durable, uint64_t appVersion) {
  Cluster::Node &node = c.nodes[i];
  paxosCoreDestroy(node.core);
  PaxosCoreParams params = c.params;
  params.selfNode = static_cast<uint8_t>(i);
  node.core = paxosCoreCreate(params);
  node.log = durable;
  node.lastLsn = 0;
  node.events.clear();
  node.autoSync = true;
  node.up = true;
  ASSERT_EQ(paxosCoreRestore(node.core, durable), PAXOS_OK);
  ASSERT_EQ(paxosCoreConfigure(node.core, 0, 0x07), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(node.core, appVersion), PAXOS_OK);
  c.pump(i);
}

}  // namespace

// A value is reported decided once a quorum holds it durably, before the
// COMMIT record saying so is durable. A crash that loses that record loses no
// decision: the restarted node keeps the value, learns its fate again and
// never hands the database a version twice.
TEST(PaxosCore, DecidedBeforeTheCommitRecordIsDurableSurvivesItsLoss) {
  for (int restarted : {0, 1}) {  // the master, then a follower
    SCOPED_TRACE(restarted);
    Cluster c(3);
    c.startAll(0, 0x07);
    c.tick(5);
    c.take(0, PAXOS_EV_OWN_RESULT);
    c.nodes[restarted].autoSync = false;
    std::vector<PaxosLogRecord> durable = decideWithoutDurableCommit(c, restarted, "x");
    c.net.clear();
    restartFrom(c, restarted, durable, 1);  // the database holds version 1
    PaxosCore *core = c.nodes[restarted].core;
    c.tick(10);
    EXPECT_EQ(paxosCoreBase(core), 0u);  // its copy is kept, not dropped
    EXPECT_EQ(paxosCoreMaxVersion(core), 1u);
    PaxosBytes value;
    ASSERT_EQ(paxosCoreRead(core, 1, &value), PAXOS_OK);
    EXPECT_EQ(str(value), "x");
    EXPECT_TRUE(c.take(restarted, PAXOS_EV_DELIVER).empty());
    ASSERT_EQ(paxosCoreRole(c.nodes[0].core), PAXOS_ROLE_LEADER);
    EXPECT_EQ(c.propose(0, "y", 2), 2u);
    c.tick(3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(paxosCoreMaxVersion(c.nodes[i].core), 2u) << i;
    std::vector<PaxosEvent> next = c.take(restarted, restarted == 0 ? PAXOS_EV_OWN_RESULT : PAXOS_EV_DELIVER);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].version, 2u);
  }
}

// The same restart of a follower after a new term and after its peers trimmed
// the versions its database already holds: it drops its own copies of them
// and catches up from there.
TEST(PaxosCore, RestartAheadOfItsLogCatchesUpPastVersionsPeersTrimmed) {
  Cluster c(3);
  c.startAll(0, 0x07);
  c.tick(5);
  c.nodes[1].autoSync = false;
  std::vector<PaxosLogRecord> durable = decideWithoutDurableCommit(c, 1, "x");
  c.nodes[1].up = false;
  // A new term: node 1's entry no longer matches the master's commit point.
  paxosCoreStop(c.nodes[0].core);
  c.pump(0);
  ASSERT_EQ(paxosCoreConfigure(c.nodes[0].core, 0, 0x07), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(c.nodes[0].core, 1), PAXOS_OK);
  c.pump(0);
  c.tick(5);
  ASSERT_EQ(paxosCoreRole(c.nodes[0].core), PAXOS_ROLE_LEADER);
  c.propose(0, "y", 2);
  c.propose(0, "z", 3);
  c.tick(3);
  for (int i : {0, 2}) ASSERT_EQ(paxosCoreTrim(c.nodes[i].core, 1), PAXOS_OK);
  c.net.clear();
  restartFrom(c, 1, durable, 1);
  c.tick(10);
  std::vector<PaxosEvent> done = c.take(1, PAXOS_EV_START_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_OK);
  EXPECT_EQ(paxosCoreBase(c.nodes[1].core), 1u);
  std::vector<uint64_t> versions;
  for (const PaxosEvent &e : c.take(1, PAXOS_EV_DELIVER)) versions.push_back(e.version);
  EXPECT_EQ(versions, (std::vector<uint64_t>{2, 3}));
}

TEST(PaxosCore, FollowerRefusesOlderBallotsNonMastersAndNonMembers) {
  Cluster c(3);
  c.startAll(0, 0x03);  // node 2 is not a member
  c.tick(5);
  uint64_t promised = paxosCorePromised(c.nodes[1].core);
  ASSERT_NE(promised, 0u);
  struct Case {
    const char *what;
    uint8_t from;
    uint64_t ballot;
    bool answered;
  } cases[] = {
      {"older ballot from the master", 0, promised - 0x100, true},
      {"member that is not the master", 2, promised + 0x100, false},
  };
  for (const Case &k : cases) {
    PaxosMsg m{};
    m.type = PAXOS_MSG_ACCEPT;
    m.from = k.from;
    m.to = 1;
    m.clusterId = kCluster;
    m.ballot = k.ballot;
    m.entries.push_back(PaxosEntry{1, k.ballot, 0, bytes("bad")});
    paxosCoreReceive(c.nodes[1].core, m);
    c.pump(1);
    if (k.answered) {
      ASSERT_EQ(c.net.size(), 1u) << k.what;
      EXPECT_EQ(c.net.front().flags, PAXOS_MSGF_REJECT) << k.what;
      EXPECT_EQ(c.net.front().ballot, promised) << k.what;
    } else {
      EXPECT_TRUE(c.net.empty()) << k.what;
    }
    c.net.clear();
    EXPECT_EQ(paxosCorePromised(c.nodes[1].core), promised) << k.what;
    PaxosBytes value;
    EXPECT_NE(paxosCoreRead(c.nodes[1].core, 1, &value), PAXOS_OK) << k.what;
  }
  // Another cluster's message is ignored.
  PaxosMsg other{};
  other.type = PAXOS_MSG_PREPARE;
  other.from = 0;
  other.to = 1;
  other.clusterId = kCluster + 1;
  other.ballot = promised + 0x100;
  paxosCoreReceive(c.nodes[1].core, other);
  c.pump(1);
  EXPECT_TRUE(c.net.empty());
}

TEST(PaxosCore, ReadAndTrimFollowDecidedAndPersistedVersions) {
  Cluster c(1, 2);  // keeps 2 versions below the persisted one
  c.startAll(0, 0x01);
  for (int v = 1; v <= 6; v++) c.propose(0, "v" + std::to_string(v), v);
  PaxosCore *core = c.nodes[0].core;
  ASSERT_EQ(paxosCoreMaxVersion(core), 6u);
  struct TrimCase {
    uint64_t persisted;
    int32_t result;
    uint64_t base;
  } trims[] = {
      {2, PAXOS_NOTHING_TO_REMOVE, 0}, {5, PAXOS_OK, 3}, {5, PAXOS_NOTHING_TO_REMOVE, 3}, {9, PAXOS_OK, 4}};
  for (const TrimCase &t : trims) {
    EXPECT_EQ(paxosCoreTrim(core, t.persisted), t.result) << t.persisted;
    EXPECT_EQ(paxosCoreBase(core), t.base) << t.persisted;
  }
  struct ReadCase {
    uint64_t version;
    int32_t result;
    const char *value;
  } reads[] = {{1, PAXOS_ERR_VERSION_TRIMMED, ""},
               {4, PAXOS_ERR_VERSION_TRIMMED, ""},
               {5, PAXOS_OK, "v5"},
               {6, PAXOS_OK, "v6"},
               {7, PAXOS_ERR_NOT_DECIDED, ""}};
  for (const ReadCase &r : reads) {
    PaxosBytes value;
    EXPECT_EQ(paxosCoreRead(core, r.version, &value), r.result) << r.version;
    if (r.result == PAXOS_OK) {
      EXPECT_EQ(str(value), r.value);
    }
  }
}

// What a restart finds in the log: the decided versions come back and are
// delivered again above the database's version, once each and in order.
TEST(PaxosCore, RestoredLogRedeliversAboveTheDatabaseVersion) {
  Cluster c(1);
  c.startAll(0, 0x01);
  for (int v = 1; v <= 4; v++) c.propose(0, "v" + std::to_string(v), v);
  std::vector<PaxosLogRecord> log = c.nodes[0].log;
  PaxosCore *again = paxosCoreCreate(c.params);
  ASSERT_EQ(paxosCoreRestore(again, log), PAXOS_OK);
  EXPECT_EQ(paxosCoreMaxVersion(again), 4u);
  ASSERT_EQ(paxosCoreConfigure(again, 0, 0x01), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(again, 2), PAXOS_OK);
  PaxosOutput out;
  paxosCoreTakeOutput(again, &out);
  std::vector<uint64_t> versions;
  for (const PaxosEvent &e : out.events) {
    if (e.kind == PAXOS_EV_DELIVER) versions.push_back(e.version);
  }
  EXPECT_EQ(versions, (std::vector<uint64_t>{3, 4}));
  EXPECT_GT(paxosBallotRound(paxosCorePromised(again)), paxosBallotRound(paxosCorePromised(c.nodes[0].core)));
  paxosCoreDestroy(again);
}

TEST(PaxosCore, StartReportsVersionsGoneWhenNoLogHoldsThem) {
  // The database is older than the log's base.
  Cluster one(1);
  one.startAll(0, 0x01);
  for (int v = 1; v <= 3; v++) one.propose(0, "v", v);
  ASSERT_EQ(paxosCoreTrim(one.nodes[0].core, 3), PAXOS_OK);
  paxosCoreStop(one.nodes[0].core);
  one.pump(0);
  one.take(0, PAXOS_EV_START_DONE);
  ASSERT_EQ(paxosCoreStart(one.nodes[0].core, 1), PAXOS_OK);
  one.pump(0);
  std::vector<PaxosEvent> done = one.take(0, PAXOS_EV_START_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_ERR_VERSIONS_GONE);

  // A new member whose peers trimmed what it needs.
  Cluster c(3);
  c.startAll(0, 0x03);
  c.tick(5);
  for (int v = 1; v <= 5; v++) c.propose(0, "v", v);
  c.tick(3);
  for (int i = 0; i < 2; i++) ASSERT_EQ(paxosCoreTrim(c.nodes[i].core, 5), PAXOS_OK);
  ASSERT_EQ(paxosCoreChangeMembers(c.nodes[0].core, 0x07, false, 0), PAXOS_OK);
  c.pump(0);
  PaxosCore *fresh = c.nodes[2].core;
  paxosCoreStop(fresh);
  c.pump(2);
  c.take(2, PAXOS_EV_START_DONE);
  ASSERT_EQ(paxosCoreConfigure(fresh, 0, 0x07), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(fresh, 0), PAXOS_OK);
  c.pump(2);
  c.tick(15);
  done = c.take(2, PAXOS_EV_START_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_ERR_VERSIONS_GONE);
}

TEST(PaxosCore, ExpansionReportsAMemberThatCannotCatchUp) {
  Cluster c(3);
  c.startAll(0, 0x03);
  c.tick(5);
  for (int v = 1; v <= 5; v++) c.propose(0, "v", v);
  c.tick(3);
  for (int i = 0; i < 2; i++) ASSERT_EQ(paxosCoreTrim(c.nodes[i].core, 5), PAXOS_OK);
  c.take(0, PAXOS_EV_RECONF_DONE);
  ASSERT_EQ(paxosCoreChangeMembers(c.nodes[0].core, 0x07, true, 77), PAXOS_OK);
  c.pump(0);
  // The joiner starts with an empty database and log.
  PaxosCore *joiner = c.nodes[2].core;
  paxosCoreStop(joiner);
  c.pump(2);
  ASSERT_EQ(paxosCoreConfigure(joiner, 0, 0x07), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(joiner, 0), PAXOS_OK);
  c.pump(2);
  c.tick(10);
  std::vector<PaxosEvent> done = c.take(0, PAXOS_EV_RECONF_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP);
  EXPECT_EQ(done[0].tag, 77u);
}

TEST(PaxosCore, ExpansionOfACurrentMemberCompletesWhenSettled) {
  Cluster c(3);
  c.startAll(0, 0x03);
  c.tick(5);
  c.propose(0, "v1", 1);
  // Node 2 starts as a member before the master adds it.
  paxosCoreStop(c.nodes[2].core);
  c.pump(2);
  ASSERT_EQ(paxosCoreConfigure(c.nodes[2].core, 0, 0x07), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(c.nodes[2].core, 0), PAXOS_OK);
  c.pump(2);
  ASSERT_EQ(paxosCoreChangeMembers(c.nodes[0].core, 0x07, true, 5), PAXOS_OK);
  c.pump(0);
  c.tick(10);
  std::vector<PaxosEvent> done = c.take(0, PAXOS_EV_RECONF_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_OK);
  EXPECT_EQ(paxosCoreConfig(c.nodes[0].core).members, 0x07);
  EXPECT_EQ(paxosCoreMaxVersion(c.nodes[2].core), 1u);
  // Now all three count: with two down nothing is decided.
  c.nodes[1].up = false;
  c.nodes[2].up = false;
  c.propose(0, "v2", 2);
  c.tick(5);
  EXPECT_EQ(paxosCoreMaxVersion(c.nodes[0].core), 1u);
  // A member change on a follower completes at once.
  c.take(1, PAXOS_EV_RECONF_DONE);
  ASSERT_EQ(paxosCoreChangeMembers(c.nodes[1].core, 0x07, true, 6), PAXOS_OK);
  c.pump(1);
  done = c.take(1, PAXOS_EV_RECONF_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_OK);
}

TEST(PaxosCore, RetryQueryStopsAStartWithoutQuorum) {
  Cluster c(3);
  c.nodes[1].up = false;
  c.nodes[2].up = false;
  ASSERT_EQ(paxosCoreConfigure(c.nodes[0].core, 0, 0x07), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(c.nodes[0].core, 0), PAXOS_OK);
  c.pump(0);
  std::vector<PaxosEvent> queries;
  for (int t = 0; t < 30 && queries.empty(); t++) {
    c.tick();
    queries = c.take(0, PAXOS_EV_RETRY_QUERY);
  }
  ASSERT_EQ(queries.size(), 1u);
  paxosCoreRetryVerdict(c.nodes[0].core, false);
  c.pump(0);
  EXPECT_TRUE(c.take(0, PAXOS_EV_START_DONE).empty());
  queries.clear();
  for (int t = 0; t < 30 && queries.empty(); t++) {
    c.tick();
    queries = c.take(0, PAXOS_EV_RETRY_QUERY);
  }
  ASSERT_EQ(queries.size(), 1u);
  paxosCoreRetryVerdict(c.nodes[0].core, true);
  c.pump(0);
  std::vector<PaxosEvent> done = c.take(0, PAXOS_EV_START_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, PAXOS_ERR_NO_QUORUM);
  EXPECT_EQ(paxosCoreRole(c.nodes[0].core), PAXOS_ROLE_STOPPED);
}

// A master whose log learned a membership without it ({0}) while it is now
// configured alone ({1}): it adds itself first, then drops node 0, and never
// writes an empty membership.
TEST(PaxosCore, MembershipStepsNeverPassThroughAnEmptySet) {
  Cluster c(2);
  PaxosLogRecord learned{};
  learned.type = PAXOS_REC_CONFIG;
  learned.cs.idBallot = paxosBallot(1, 0);
  learned.cs.idSeq = 1;
  learned.cs.members = 0x01;
  ASSERT_EQ(paxosCoreRestore(c.nodes[1].core, {learned}), PAXOS_OK);
  ASSERT_EQ(paxosCoreConfigure(c.nodes[0].core, 1, 0x03), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(c.nodes[0].core, 0), PAXOS_OK);
  c.pump(0);
  ASSERT_EQ(paxosCoreConfigure(c.nodes[1].core, 1, 0x02), PAXOS_OK);
  ASSERT_EQ(paxosCoreStart(c.nodes[1].core, 0), PAXOS_OK);
  c.pump(1);
  c.tick(20);
  ASSERT_EQ(paxosCoreRole(c.nodes[1].core), PAXOS_ROLE_LEADER);
  EXPECT_EQ(paxosCoreConfig(c.nodes[1].core).members, 0x02);
  std::vector<uint8_t> steps;
  for (const PaxosLogRecord &r : c.nodes[1].log) {
    if (r.type == PAXOS_REC_CONFIG) steps.push_back(r.cs.members);
  }
  EXPECT_EQ(steps, (std::vector<uint8_t>{0x03, 0x02}));
  // Alone now: it decides without node 0.
  c.nodes[0].up = false;
  EXPECT_EQ(c.propose(1, "solo", 1), 1u);
  c.tick(2);
  EXPECT_EQ(paxosCoreMaxVersion(c.nodes[1].core), 1u);
}
