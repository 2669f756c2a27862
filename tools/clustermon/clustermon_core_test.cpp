// The cluster monitor's decisions as a table: each case is a script of
// events against simulated nodes (which answer the operations they get and
// send heartbeats with what they were told) and the roles, epoch, node map
// and sequence of operations it must end with. Time is the harness's.
#include "tools/clustermon/clustermon_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "syslib/cluster/cls_monitor.h"

namespace {

// With a tick of 100 ms, a silent node is lost after about 10 rounds, formation waits about 20,
// and a failed operation pauses about 3. Scripts pick their waits around these limits: "mute 2;
// wait 1500" outlasts the 1000 ms loss limit, "wait 1500" during formation stays below 2000 and
// "wait 2500" passes it.
constexpr MonTiming kTiming{1000, 2000, 300};  // loss, formation wait, retry (ms)
constexpr uint64_t kTick = 100;                // one harness round

// A simulated server process. The state codes used here are 0 for initialising, 1 for ready and 2
// for working.
struct SimNode {
  bool up;
  bool mute;         // alive but its heartbeats do not arrive
  uint32_t epoch;    // what its heartbeat shows
  uint32_t state;    // heartbeat state code
  bool idleStandby;  // answers configure as a standby that needs no start
  int fails[6];      // by MonOpKind: the next answers that fail
  int quorum;        // a configure ends only once this many nodes hold its epoch
};

// Plays both the daemon and the servers around one MonState. A round is beat(), step(), answer(),
// then now moves one tick. step() puts operations in pending and answer() takes them out, so an
// operation is in flight in between, and a script can kill its node there.
struct Harness {
  MonState s;
  uint64_t now = 1000;
  SimNode nodes[MON_NODES] = {};
  std::vector<MonAction> pending;
  std::vector<std::string> ops;

  // The members have their initial values before this body runs, so now is already 1000 when it
  // becomes the state's start time.
  explicit Harness(uint32_t expected, uint32_t epoch = 0) { monCoreInit(&s, &kTiming, expected, epoch, now); }

  // Shrink has the S, so sync is written Y. An unknown slot becomes '?', which matches no expected
  // text and so fails the case.
  static char letter(uint32_t slot) {
    switch (slot) {
      case CLS_MON_OP_CONFIGURE:
        return 'C';
      case CLS_MON_OP_SYNC:
        return 'Y';
      case CLS_MON_OP_SHRINK:
        return 'S';
      case CLS_MON_OP_EXPAND:
        return 'E';
      default:
        return '?';
    }
  }

  // A node that is down or muted sends nothing, so its last heartbeat ages until the loss timeout.
  // The others answer at once: the time asked and the time received are both now.
  void beat() {
    for (uint16_t n = 0; n < MON_NODES; n++) {
      if (!nodes[n].up || nodes[n].mute) {
        continue;
      }
      ClsMonHbInfo hb;
      memset(&hb, 0, sizeof(hb));
      hb.localNodeId = n;
      hb.epoch = nodes[n].epoch;
      hb.stateCode = nodes[n].state;
      monCoreHeartbeat(&s, n, &hb, now, now);
    }
  }

  // Operations are logged when sent, not when answered. A failed one and its repeat therefore both
  // show, as in "C0 C0", and so does one whose node dies before answering.
  void step() {
    MonAction actions[2 * MON_NODES];
    size_t count = monCoreStep(&s, now, actions, 2 * MON_NODES);
    for (size_t i = 0; i < count; i++) {
      ops.push_back(std::string(1, letter(actions[i].slot)) + std::to_string(actions[i].node));
      pending.push_back(actions[i]);
    }
  }

  // Nodes up and configured in epoch, as their heartbeats would show.
  int holding(uint32_t epoch) const {
    int count = 0;
    for (const SimNode &n : nodes) {
      count += n.up && n.epoch == epoch && n.state == 2 ? 1 : 0;
    }
    return count;
  }

  // Goes through pending in sending order, and each answer changes the node at once, so a later
  // operation in the same pass already sees it. Operations of a node that is down are dropped
  // without a result; the monitor learns of that loss from monCoreGone().
  void answer() {
    std::vector<MonAction> held;
    for (const MonAction &a : pending) {
      SimNode &node = nodes[a.node];
      if (!node.up) {
        continue;
      }
      bool behind = false;  // a server runs its operations one after another
      for (const MonAction &h : held) behind = behind || h.node == a.node;
      // The + 1 counts the node itself. With "quorum 0 2", C0 is held while no other node has the
      // epoch (0 + 1 < 2) and ends once node 1 has it (1 + 1 = 2). Those cases can only pass if
      // the monitor sends C1 while C0 is still unanswered. State 0 is exempt so that an
      // initialising node refuses at once instead of being held.
      if (behind || (a.slot == CLS_MON_OP_CONFIGURE && node.quorum > 0 && node.state != 0 &&
                     holding(a.record.epoch) + 1 < node.quorum)) {
        held.push_back(a);  // its databases wait for their members
        continue;
      }
      // The kind is the index into fails. Any slot other than the first three counts as an expand
      // here; a wrong slot is caught by letter() instead.
      MonOpKind kind = a.slot == CLS_MON_OP_CONFIGURE ? MonOpKind::Configure
                       : a.slot == CLS_MON_OP_SYNC    ? MonOpKind::Sync
                       : a.slot == CLS_MON_OP_SHRINK  ? MonOpKind::Shrink
                                                      : MonOpKind::Expand;
      int32_t result = 0;
      // Comes before the fails check, so a refusal while initialising does not use up a failure
      // the script ordered.
      if (node.state == 0) {
        result = -1;  // a server still initialising refuses every operation
      } else if (node.fails[static_cast<int>(kind)] > 0) {
        node.fails[static_cast<int>(kind)]--;
        result = -1;
      } else if (kind == MonOpKind::Configure) {
        node.epoch = a.record.epoch;
        node.state = node.idleStandby ? 1 : 2;
        if (node.idleStandby) {
          monCoreReport(&s, a.node, CLS_MON_OP_CONFIGURE, CLS_MON_RESULT_STANDBY_IDLE);
        }
      } else if (kind == MonOpKind::Sync) {
        // In its heartbeats a synced node now looks just like a configured one. The cases still
        // expect a configure after it ("Y1 Y2 C2 C1"), so the monitor cannot go by the heartbeat
        // alone.
        node.epoch = a.record.epoch;  // stored, state 5 (code 2), nothing started
        node.state = 2;
      }
      // Shrink and expand reach this with the node's epoch and state unchanged. The result carries
      // the current time, and both round loops advance now before the next beat(), so the next
      // heartbeat is asked for after the operation ended.
      monCoreResult(&s, a.node, a.seq, result, now);
    }
    pending = held;
  }

  // Rounds of heartbeats, decisions and answers until the cluster serves
  // with nothing left to do (bounded).
  void settle() {
    // 80 rounds are 8000 ms, enough for the formation wait and several retries. Running out is not
    // a failure here, because some scripts settle with every node dead; the checks at the end of
    // the case must catch a cluster that should serve and does not.
    for (int round = 0; round < 80; round++) {
      beat();
      step();
      // Tested after step(), so that a decision just made shows in pending or phase and is not
      // missed. It returns before now moves.
      if (pending.empty() && s.phase == MonPhase::Idle && s.formed && monCoreServing(&s, s.nodeMap)) {
        return;
      }
      answer();
      now += kTick;
    }
  }

  // Unlike settle(), this runs its full time even when nothing is left to do, which is what lets a
  // script cross a timeout. The time is rounded up to whole ticks: 500 ms is five rounds.
  void wait(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += kTick) {
      beat();
      step();
      answer();
      now += kTick;
    }
  }

  // Commands are split at ';' and their words at white space. Most verbs take no time: "up 0; up
  // 1; up 2" registers all three at the same moment, before the monitor decides anything. Only
  // settle and wait move the clock. A verb needs all its arguments, except for the epoch of up and
  // init.
  void run(const std::string &script) {
    std::stringstream commands(script);
    std::string command;
    while (std::getline(commands, command, ';')) {
      std::stringstream words(command);
      std::string verb;
      words >> verb;
      std::vector<uint64_t> args;
      uint64_t v;
      while (words >> v) {
        args.push_back(v);
      }
      if (verb == "up" || verb == "init") {  // up|init N [EPOCH]: a fresh process registers
        uint16_t n = static_cast<uint16_t>(args[0]);
        nodes[n] = SimNode{};
        nodes[n].up = true;
        // A given epoch stands for a server that outlived the daemon. With "up 0 7; up 1 7" the
        // monitor starts from 0 but must form with epoch 8.
        nodes[n].epoch = args.size() > 1 ? static_cast<uint32_t>(args[1]) : 0;
        nodes[n].state = verb == "up" ? 1 : 0;  // ready, or still in its init flow
        monCoreRegistered(&s, n, now);
      } else if (verb == "ready") {  // its init flow has ended
        nodes[args[0]].state = 1;
      } else if (verb == "kill") {
        // A kill also ends the connection, so the monitor hears of it at once. A mute tells it
        // nothing and is found only through the loss timeout.
        nodes[args[0]].up = false;
        monCoreGone(&s, static_cast<uint16_t>(args[0]), now);
      } else if (verb == "mute") {
        nodes[args[0]].mute = true;
      } else if (verb == "giveup") {  // the server gives up work: state 2, epoch 0
        nodes[args[0]].epoch = 0;
        nodes[args[0]].state = 1;
      } else if (verb == "quorum") {  // quorum N Q: N's configure waits for Q nodes in its epoch
        nodes[args[0]].quorum = static_cast<int>(args[1]);
      } else if (verb == "idle") {
        nodes[args[0]].idleStandby = true;
      } else if (verb == "fail") {  // fail NODE KIND COUNT (kind: 1 configure .. 4 expand)
        // "fail 0 3 3" makes the next three shrinks of node 0 fail. That is MON_PHASE_TRIES, so S0
        // is sent three times before C0.
        nodes[args[0]].fails[args[1]] = static_cast<int>(args[2]);
      } else if (verb == "settle") {
        settle();
      } else if (verb == "wait") {
        wait(args[0]);
      } else if (verb == "step") {
        // Decides without answering or moving time, so what is sent stays in flight. "kill 0;
        // step; kill 1; step" thus shows the monitor each loss separately, with the operations of
        // the first still unanswered.
        beat();
        step();
      } else if (!verb.empty()) {
        ADD_FAILURE() << "unknown script verb " << verb;
      }
    }
  }

  std::string opsText() const {
    std::string text;
    for (const std::string &op : ops) {
      text += (text.empty() ? "" : " ") + op;
    }
    return text;
  }
};

// What a script must end with. A master or slave of -1 means none, nodeMap has one bit per node
// (0x6 is nodes 1 and 2), and ops lists the operations in sending order, each a letter from
// letter() and a node number.
struct Case {
  const char *name;
  uint32_t expected;
  const char *script;
  int master;
  int slave;
  uint32_t epoch;
  uint32_t nodeMap;
  const char *ops;
};

// Take "kill 0" after three nodes formed: node 1 keeps the slave role, so node 2 leads; the epoch
// goes from 1 to 2 and the map from 0x7 to 0x6. Both sync (Y1 Y2), then the master is configured
// before the slave (C2 C1). When the cluster forms again, the last members count too: if node 2
// served last and alone, nodes 0 and 1 are two of three but still wait for it.
const Case kCases[] = {
    {"three nodes form: lowest is master, next is slave, master configured first", 0x7,
     "up 0; up 1; up 2; settle", 0, 1, 1, 0x7, "C0 C1 C2"},
    {"formation waits for the expected nodes, then forms with those alive", 0x7,
     "up 0; up 1; step; wait 2000; settle", 0, 1, 1, 0x3, "C0 C1"},
    {"a late node is expanded to and configured as a standby", 0x7,
     "up 0; up 1; wait 2000; settle; up 2; settle", 0, 1, 1, 0x7, "C0 C1 E0 E1 C2"},
    {"master lost: the lowest live node without the slave's role leads, all sync, new epoch", 0x7,
     "up 0; up 1; up 2; settle; kill 0; settle", 2, 1, 2, 0x6, "C0 C1 C2 Y1 Y2 C2 C1"},
    {"the old master returns as a standby and takes no role back", 0x7,
     "up 0; up 1; up 2; settle; kill 0; settle; up 0; settle", 2, 1, 2, 0x7, "C0 C1 C2 Y1 Y2 C2 C1 E1 E2 C0"},
    {"two nodes: with no other live node the slave takes over", 0x3, "up 0; up 1; settle; kill 0; settle", 1,
     -1, 2, 0x2, "C0 C1 Y1 C1"},
    {"a returning node fills a free slave role", 0x3, "up 0; up 1; settle; kill 0; settle; up 0; settle", 1,
     0, 2, 0x3, "C0 C1 Y1 C1 E1 C0"},
    {"slave lost: members shrink, the lowest live standby becomes slave, same epoch", 0x7,
     "up 0; up 1; up 2; settle; kill 1; settle", 0, 2, 1, 0x5, "C0 C1 C2 S0 S2"},
    {"heartbeats that stop count as a loss", 0x7, "up 0; up 1; up 2; settle; mute 2; wait 1500; settle", 0, 1,
     1, 0x3, "C0 C1 C2 S0 S1"},
    {"a node whose heartbeat shows epoch 0 is configured again in the same epoch", 0x3,
     "up 0; up 1; settle; giveup 1; settle", 0, 1, 1, 0x3, "C0 C1 C1"},
    {"a master that gives up work is configured again, and every member with it", 0x7,
     "up 0; up 1; up 2; settle; giveup 0; settle", 0, 1, 1, 0x7, "C0 C1 C2 C0 C1 C2"},
    {"a failed configure is sent again after the pause", 0x1, "up 0; fail 0 1 1; settle", 0, -1, 1, 0x1,
     "C0 C0"},
    {"the other members wait until the master is configured", 0x3, "up 0; fail 0 1 1; up 1; settle", 0, 1, 1,
     0x3, "C0 C0 C1"},
    {"a shrink that keeps failing is sent three times, then the node is configured (a master: every member "
     "with it)",
     0x7, "up 0; up 1; up 2; settle; fail 0 3 3; kill 2; settle", 0, 1, 1, 0x3, "C0 C1 C2 S0 S1 S0 S0 C0 C1"},
    {"a new epoch is above every epoch a heartbeat showed (daemon restarted)", 0x3, "up 0 7; up 1 7; settle",
     0, 1, 8, 0x3, "C0 C1"},
    {"a standby that reports it needs no start stays ready and is not configured again", 0x3,
     "idle 1; up 0; up 1; settle; wait 1000; settle", 0, 1, 1, 0x3, "C0 C1"},
    {"everybody lost: the first node back waits past the formation time for a majority of the last members; "
     "the second forms the cluster again with a new epoch",
     0x3, "up 0; up 1; settle; kill 0; kill 1; settle; up 1; wait 2500; up 0; settle", 0, 1, 2, 0x3,
     "C0 C1 C0 C1"},
    {"a registered node still initialising delays formation; once ready it takes its id's role", 0x7,
     "init 0; up 1; up 2; wait 1500; ready 0; settle", 0, 1, 1, 0x7, "C0 C1 C2"},
    {"at the formation time the ready nodes form without the initialising one", 0x7,
     "init 0; up 1; up 2; wait 2500; settle", 1, 2, 1, 0x6, "C1 C2"},
    {"a node initialising past the formation time joins as a standby once ready", 0x7,
     "init 0; up 1; up 2; wait 2500; settle; wait 1000; ready 0; settle", 1, 2, 1, 0x7, "C1 C2 E1 E2 C0"},
    {"a returning node is configured while an old member's expand is still going on", 0x7,
     "up 0; up 1; wait 2000; settle; fail 0 4 1; up 2; settle", 0, 1, 1, 0x7, "C0 C1 E0 E1 C2 E0"},
    {"a whole cluster restarted one by one within the formation time forms again with every node, new epoch",
     0x7,
     "up 0; up 1; up 2; settle; kill 0; kill 1; kill 2; settle; up 0; quorum 0 2; wait 500; up 1; up 2; "
     "settle",
     0, 1, 2, 0x7, "C0 C1 C2 C0 C1 C2"},
    {"nodes back after the formation time: the first node back is not configured alone; the cluster forms "
     "with all of them",
     0x7,
     "up 0; up 1; up 2; settle; kill 0; kill 1; kill 2; settle; up 0; quorum 0 2; wait 2500; up 1; up 2; "
     "settle",
     0, 1, 2, 0x7, "C0 C1 C2 C0 C1 C2"},
    {"a majority back forms again at once past the formation time; the last node back is expanded to", 0x7,
     "up 0; up 1; up 2; settle; kill 0; kill 1; kill 2; settle; up 2; quorum 2 2; wait 2500; up 1; settle; "
     "up 0; settle",
     1, 2, 2, 0x7, "C0 C1 C2 C1 C2 E1 E2 C0"},
    {"members lost one after another: the last one serving alone, back alone, still waits for a majority "
     "of the nodes",
     0x7,
     "up 0; up 1; up 2; settle; kill 0; step; kill 1; step; kill 2; settle; up 2; wait 2500; up 1; settle", 1,
     2, 3, 0x6, "C0 C1 C2 Y1 Y2 C1 C2"},
    {"members shrunk away before the loss: a majority of the remaining members is enough", 0x7,
     "up 0; up 1; up 2; settle; kill 2; settle; kill 0; kill 1; settle; up 0; wait 2500; up 1; settle", 0, 1,
     2, 0x3, "C0 C1 C2 S0 S1 C0 C1"},
    {"the member that served last is needed: a majority of the nodes without it waits", 0x7,
     "up 0; up 1; up 2; settle; kill 0; settle; kill 1; settle; kill 2; settle; up 0; up 1; wait 2500; up 2; "
     "settle",
     0, 1, 3, 0x7, "C0 C1 C2 Y1 Y2 C2 C1 S2 C0 C1 C2"},
    {"a member that restarts gets no operation while it initialises", 0x3,
     "up 0; up 1; settle; kill 1; settle; init 1; wait 1500; ready 1; settle", 0, 1, 1, 0x3,
     "C0 C1 S0 E0 C1"},
};

class MonCoreTable : public ::testing::TestWithParam<Case> {};

TEST_P(MonCoreTable, EndsWithTheRolesEpochAndOperations) {
  const Case &c = GetParam();
  Harness h(c.expected);
  h.run(c.script);
  // The table writes -1 where the state holds MON_NO_NODE (0xFFFF).
  EXPECT_EQ(h.s.master == MON_NO_NODE ? -1 : h.s.master, c.master);
  EXPECT_EQ(h.s.slave == MON_NO_NODE ? -1 : h.s.slave, c.slave);
  EXPECT_EQ(h.s.epoch, c.epoch);
  EXPECT_EQ(h.s.nodeMap, c.nodeMap);
  EXPECT_EQ(h.opsText(), c.ops);
  // settle() gives up silently, so this is what fails a case whose roles are right but whose nodes
  // never got to work.
  EXPECT_TRUE(monCoreServing(&h.s, h.s.nodeMap)) << "the cluster does not serve";
}

INSTANTIATE_TEST_SUITE_P(Cases, MonCoreTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // sentence in name cannot serve. The index does, which means a case
                           // inserted in the middle renames those after it.
                           return "case" + std::to_string(info.index);
                         });

// A heartbeat asked for before a configure ended shows the old state; it
// must not make the monitor configure the node again.
TEST(MonCore, HeartbeatAskedBeforeTheConfigureEndedIsNotActedOn) {
  // With one expected node the cluster forms in the first step, without the formation wait.
  Harness h(0x1);
  h.run("up 0");
  h.beat();
  h.step();
  ASSERT_EQ(h.opsText(), "C0");
  // The heartbeat is asked for at 1000, the configure ends at 1100, and the answer arrives at 1100
  // with the state from before.
  uint64_t askedBefore = h.now;
  h.now += kTick;
  MonAction configure = h.pending[0];
  // The result is given by hand below, so answer() must not see this operation again. The
  // simulated node therefore still shows epoch 0.
  h.pending.clear();
  monCoreResult(&h.s, 0, configure.seq, 0, h.now);
  ClsMonHbInfo stale;
  memset(&stale, 0, sizeof(stale));
  stale.stateCode = 1;  // epoch 0, ready: as before the configure
  monCoreHeartbeat(&h.s, 0, &stale, askedBefore, h.now);
  // No beat() before this step: it would bring a fresh heartbeat with epoch 0, which is a valid
  // reason to configure again.
  h.step();
  EXPECT_EQ(h.opsText(), "C0");
  EXPECT_FALSE(monCoreServing(&h.s, 0x1));  // no fresh heartbeat yet
  h.nodes[0].epoch = 1;
  h.nodes[0].state = 2;
  // now has not moved since the configure ended, so a heartbeat asked for in that same millisecond
  // must count as fresh.
  h.beat();
  EXPECT_TRUE(monCoreServing(&h.s, 0x1));
}

// What the monitor says of a node that does not serve, through formation.
TEST(MonCore, NotServingSaysWhy) {
  Harness h(0x7);
  h.run("init 0; up 1; step");
  const char *why = nullptr;
  EXPECT_FALSE(monCoreNodeServing(&h.s, 0, &why));
  EXPECT_STREQ(why, "its heartbeat shows it initialising");
  EXPECT_FALSE(monCoreNodeServing(&h.s, 1, &why));
  EXPECT_STREQ(why, "the cluster is not formed yet");
  EXPECT_FALSE(monCoreNodeServing(&h.s, 2, &why));
  EXPECT_STREQ(why, "not registered with the monitor (not started, or its monitor client is not connected)");
  // Past the 2000 ms formation wait node 1 forms the cluster alone, as node 0 is still
  // initialising and node 2 never registered.
  h.run("wait 2500; settle");
  EXPECT_TRUE(monCoreNodeServing(&h.s, 1, &why));
  EXPECT_EQ(why, nullptr);
  EXPECT_FALSE(monCoreNodeServing(&h.s, 0, &why));
  EXPECT_STREQ(why, "its heartbeat shows it initialising");
  // Node 1 serves, but every node in the map has to.
  EXPECT_FALSE(monCoreServing(&h.s, 0x3));
  Harness failing(0x3);
  // 100 failures cannot run out in the five rounds of this wait, so the master stays unconfigured
  // and node 1 is kept waiting.
  failing.run("up 0; up 1; fail 0 1 100; wait 500");
  EXPECT_FALSE(monCoreNodeServing(&failing.s, 0, &why));
  EXPECT_STREQ(why, "not configured in the current epoch (its last configure failed, or none was sent)");
  EXPECT_FALSE(monCoreNodeServing(&failing.s, 1, &why));
  EXPECT_STREQ(why, "waits until the master is configured");
}

// The record of every operation carries the cluster's current view and the
// fields the daemon keeps (write mode, dirty flags).
TEST(MonCore, OperationsCarryTheCurrentRecord) {
  Harness h(0x3);
  // Set before the first step, because an operation takes its copy of the record when it is sent.
  h.s.base.writeMode = 2;
  h.s.base.dirtyFlags[3] = 2;
  h.run("up 0; up 1");
  // One round without answer() leaves the operation in pending, where its record can be read.
  h.beat();
  h.step();
  // Two nodes are registered, but only the master's configure goes out in the first step. It is an
  // ASSERT because the next line reads pending[0].
  ASSERT_EQ(h.pending.size(), 1u);
  const ClsMonRecord &r = h.pending[0].record;
  EXPECT_EQ(r.masterId, 0);
  EXPECT_EQ(r.slaveId, 1);
  EXPECT_EQ(r.nodeMap, 0x3u);
  EXPECT_EQ(r.epoch, 1u);
  EXPECT_EQ(r.writeMode, 2);
  EXPECT_EQ(r.dirtyFlags[3], 2);
  EXPECT_EQ(monCoreRole(&h.s, 0), 1u);
  EXPECT_EQ(monCoreRole(&h.s, 1), 2u);
  EXPECT_EQ(monCoreRole(&h.s, 2), 0u);
}

}  // namespace
