// System tests of the server's side of the cluster monitor, through the
// launcher as users run it: a configure that reaches a node during its init
// flow (a late init row slowed, KEMO_TEST_SLOW_INIT_ROW, test builds) is
// refused until the flow has ended and the node then serves; a standby of a
// shared-storage-only cluster is configured but starts nothing, a
// lease-illegal notice queues one stop until a stop has run, and the master
// reports the node missing from an online map.
// Waits are the monitor's own ("wait serving"), bounded polls of the
// monitor's op log and status, and inotify waits on the nodes' logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class MonitorAdaptorSystem : public ClusterTest {
 protected:
  void TearDown() override {
    unsetenv("KEMO_TEST_SLOW_INIT_ROW");
    ClusterTest::TearDown();
  }

  // Index of the first line of lines holding part; lines.size() when none.
  static size_t firstLineWith(const std::vector<std::string> &lines, const std::string &part) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(part) != std::string::npos) {
        return i;
      }
    }
    return lines.size();
  }

  // Entries of the op log for node id's operation op with the given queued
  // operation number ("0": ordered by the monitor) and done flag.
  size_t oplogCount(int id, const std::string &op, const std::string &queued, const std::string &done) {
    size_t count = 0;
    for (const StatusFields &entry : statusLinesWith(ctl({"oplog"}), "run=")) {
      if (entry.count("node") != 0 && entry.at("node") == std::to_string(id) && entry.at("op") == op &&
          entry.at("queued") == queued && entry.at("done") == done) {
        count++;
      }
    }
    return count;
  }
  size_t queuedStops(int id) { return oplogCount(id, "stop", "2", "1"); }

  bool oplogCountReaches(int id, const std::string &op, const std::string &queued, size_t count) {
    return pollUntil([&] { return oplogCount(id, op, queued, "1") >= count; });
  }

  // Polls the monitor's status until node id's heartbeat shows it working
  // with an epoch again.
  bool workingAgain(int id) {
    return pollUntil([&] {
      StatusFields n = node(id);
      bool settled = n["hb_fresh"] == "1" && n["inflight"] == "none";
      return settled && n["hb_state"] == "2" && n["hb_epoch"] != "0";
    });
  }
};

TEST_F(MonitorAdaptorSystem, ConfigureDuringTheInitFlowIsRefusedUntilItEndsAndTheNodeThenServes) {
  // The last init row takes 10 s longer. The monitor sends nothing to a node
  // whose heartbeat shows it initialising, so the test orders a configure
  // itself while the node is registered but still in its init flow.
  std::string slow = "31," + std::to_string(scaledSeconds(10) * 1000);
  ASSERT_EQ(setenv("KEMO_TEST_SLOW_INIT_ROW", slow.c_str(), 1), 0);
  pid_t up = startLauncher({"--run", m_run.path(), "up", "1", "--feature", "16", "--hb-ms", "100"},
                           m_run.path() + "/up-output.txt");
  // The launcher writes the monitor's pid file once the monitor listens.
  ASSERT_TRUE(pollUntil([&] { return pathExists(m_run.path() + "/clustermon.pid"); }));
  ASSERT_TRUE(pollUntil([&] {
    StatusFields n = node(0);
    return n["registered"] == "1" && n["hb_state"] == "0";
  })) << ctl({"status"});
  ctl({"op", "0", "configure"});
  ASSERT_TRUE(oplogCountReaches(0, "configure", "0", 1));
  EXPECT_EQ(waitLauncher(up, kUpTimeoutSeconds), 0) << readFile(m_run.path() + "/up-output.txt");

  std::vector<std::string> lines = nodeLog(0);
  size_t initEnd = firstLineWith(lines, "KEMO_START_STOP:kemo server all init flow exec success.");
  ASSERT_LT(initEnd, lines.size());
  // The ordered configure came during the init flow and was refused; the
  // configure that ran came after the init flow's end.
  size_t refused = firstLineWith(lines, "refuse monitor operation(configure).");
  EXPECT_LT(refused, initEnd);
  EXPECT_GT(firstLineWith(lines, "KEMO_CONF:KEMO server receive a conf msg"), initEnd);
  EXPECT_EQ(countLinesWith(lines, "KEMO_STATE_START:KEMO server conf success."), 1U);
  std::string oplog = ctl({"oplog"});
  EXPECT_NE(oplog.find("node=0 op=configure queued=0 token=0 done=1 result=-1"), std::string::npos) << oplog;

  // Working master (state 3): the heartbeat shows it, and the status query
  // through the node's own client answers 3.
  StatusFields n = node(0);
  EXPECT_EQ(n["hb_state"], "2");
  EXPECT_NE(n["hb_epoch"], "0");
  std::string out;
  ASSERT_EQ(launcher({"exec", "0", "--", buildProgram("tools/kemo-client"), "raw", "62", "op=62"}, &out), 0)
      << out;
  EXPECT_NE(out.find("op=62 1:u16=3"), std::string::npos) << out;
}

TEST_F(MonitorAdaptorSystem, StandbyOfASharedStorageOnlyClusterIsConfiguredButStartsNothing) {
  ASSERT_EQ(up(3, "2"), 0);
  StatusFields standby = node(2);
  EXPECT_EQ(standby["hb_state"], "1");  // ready, not working
  EXPECT_EQ(standby["hb_role"], "3");
  EXPECT_EQ(standby["idle_standby"], "1");
  EXPECT_NE(standby["hb_epoch"], "0");
  EXPECT_EQ(logCount(2, "KEMO_STATE_START:Standby kemo node do not need to start work, return OK."), 1U);
  EXPECT_EQ(logCount(2, "KEMO_STATE_START:KEMO server conf success."), 0U);
  for (int id : {0, 1}) {
    StatusFields working = node(id);
    EXPECT_EQ(working["hb_state"], "2") << id;
    EXPECT_EQ(working["hb_epoch"], standby["hb_epoch"]) << id;
  }
  std::string oplog = ctl({"oplog"});
  EXPECT_NE(oplog.find("node=2 op=configure queued=0 token=0 done=1 result=6"), std::string::npos) << oplog;
}

TEST_F(MonitorAdaptorSystem, LeaseIllegalQueuesOneStopUntilAStopHasRun) {
  ASSERT_EQ(up(2, "8"), 0);
  // The queued stop is answered without running, so nothing clears the
  // server's record of it: a second notice must queue nothing.
  ctl({"fail", "1", "stop", "1"});
  ctl({"op", "1", "lease-illegal", "0"});
  ctl({"op", "1", "lease-illegal", "0"});
  ASSERT_TRUE(oplogCountReaches(1, "lease-illegal", "0", 2));
  ASSERT_TRUE(oplogCountReaches(1, "stop", "2", 1));
  // The monitor's own stop clears it; the node is configured again.
  ctl({"op", "1", "stop"});
  ASSERT_TRUE(oplogCountReaches(1, "stop", "0", 1));
  ASSERT_TRUE(workingAgain(1));
  EXPECT_EQ(queuedStops(1), 1U);

  ctl({"op", "1", "lease-illegal", "0"});
  EXPECT_TRUE(oplogCountReaches(1, "stop", "2", 2));
  EXPECT_EQ(logCount(1, "KEMO_STATE_STOP:monitor notify KEMO server stop."), 2U);
  EXPECT_TRUE(workingAgain(1));
}

TEST_F(MonitorAdaptorSystem, MasterReportsTheLowestNodeMissingFromTheOnlineMap) {
  ASSERT_EQ(up(3, "8"), 0);
  size_t before = logCount(0, "node:2 is fault.");
  size_t ignoredBefore = logCount(1, "this node is not master,ignore.");
  ctl({"event", "22", "03000000"});  // online: nodes 0 and 1
  ASSERT_TRUE(logCountReaches(0, "node:2 is fault.", before + 1));
  ASSERT_TRUE(logCountReaches(1, "this node is not master,ignore.", ignoredBefore + 1));
  EXPECT_EQ(logCount(1, "is fault."), 0U);
}

}  // namespace
