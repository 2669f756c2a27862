// System tests of a cluster of real kemo servers under the cluster monitor,
// driven through the launcher as users do (up, status, kill, start, ctl,
// down): configure with roles and epoch, heartbeats before and after it,
// failover of the master to a new epoch, the old master back as a standby, and
// a node slowed before its first heartbeat still taking its id's role.
// Every wait is the monitor's own condition wait ("wait serving", "start")
// or a bounded series of status requests; no sleeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class ClusterMonitor : public ClusterTest {
 protected:
  void TearDown() override {
    ClusterTest::TearDown();
    std::string status;
    EXPECT_EQ(launcher({"status"}, &status), 1) << "the monitor still runs after down";
    EXPECT_EQ(status.find(" running pid="), std::string::npos) << status;
  }

  StatusFields cluster() {
    std::string out;
    EXPECT_EQ(launcher({"status"}, &out), 0) << out;
    std::vector<StatusFields> lines = statusLinesWith(out, "cluster ");
    if (lines.empty()) {
      ADD_FAILURE() << "no cluster line in: " << out;
      return {};
    }
    return lines[0];
  }

  // Asks for the status until pred holds (at most 60 s).
  bool statusUntil(int id, bool (*pred)(const StatusFields &)) {
    return pollUntil([&] { return pred(node(id)); });
  }

  // The configure line each server logs, for node id.
  std::vector<std::string> confLines(int id) {
    std::vector<std::string> found;
    static const std::regex conf(
        R"(KEMO_CONF:KEMO server receive a conf msg\(epoch=(\d+), master=(\d+), slave=(\d+))");
    for (const std::string &line : nodeLog(id)) {
      std::smatch m;
      if (std::regex_search(line, m, conf)) {
        found.push_back(m[1].str() + "/" + m[2].str() + "/" + m[3].str());
      }
    }
    return found;
  }
};

TEST_F(ClusterMonitor, UpThreeConfiguresEveryNodeWithItsRole) {
  ASSERT_EQ(up(3), 0);
  StatusFields c = cluster();
  EXPECT_EQ(c["master"], "0");
  EXPECT_EQ(c["slave"], "1");
  EXPECT_EQ(c["nodemap"], "0x7");
  EXPECT_EQ(c["online"], "0x7");
  EXPECT_EQ(c["serving"], "1");
  std::string epoch = c["epoch"];
  const char *roles[] = {"master", "slave", "standby"};
  // Separate deployment: every node but the master reports role code 2.
  const char *roleCodes[] = {"1", "2", "2"};
  for (int id = 0; id < 3; id++) {
    StatusFields n = node(id);
    EXPECT_EQ(n["role"], roles[id]) << id;
    EXPECT_EQ(n["hb_epoch"], epoch) << id;
    EXPECT_EQ(n["hb_state"], "2") << id;
    EXPECT_EQ(n["hb_role"], roleCodes[id]) << id;
    ASSERT_EQ(confLines(id).size(), 1u) << id;
    EXPECT_EQ(confLines(id)[0], epoch + "/0/1") << id;
  }
}

TEST_F(ClusterMonitor, HeartbeatShowsReadyAndEpochZeroUntilTheNodeIsConfigured) {
  ASSERT_EQ(up(2), 0);
  std::string epoch = cluster()["epoch"];
  ASSERT_EQ(launcher({"kill", "1"}), 0);
  // The monitor keeps node 1 unconfigured while its configures fail.
  ASSERT_EQ(launcher({"ctl", "fail", "1", "configure", "100000"}), 0);
  pid_t start = startLauncher({"--run", m_run.path(), "start", "1"}, m_run.path() + "/start-output.txt");
  ASSERT_TRUE(
      statusUntil(1, [](const StatusFields &n) { return n.count("alive") != 0 && n.at("alive") == "1"; }));
  StatusFields before = node(1);
  EXPECT_EQ(before["hb_state"], "1");  // ready: initialised, waiting for configure
  EXPECT_EQ(before["hb_epoch"], "0");
  EXPECT_TRUE(confLines(1).size() == 1) << "configured again while configures fail";
  ASSERT_EQ(launcher({"ctl", "fail", "1", "configure", "0"}), 0);
  EXPECT_EQ(waitLauncher(start, g_launcherTimeoutSeconds), 0);
  StatusFields after = node(1);
  EXPECT_EQ(after["hb_state"], "2");
  EXPECT_EQ(after["hb_epoch"], epoch);
  EXPECT_EQ(after["role"], "slave");
}

TEST_F(ClusterMonitor, KillingTheMasterElectsANewOneAndTheOldComesBackAsStandby) {
  ASSERT_EQ(up(3), 0);
  unsigned long epoch = std::stoul(cluster()["epoch"]);
  ASSERT_EQ(launcher({"kill", "0"}), 0);
  std::string out;
  ASSERT_EQ(launcher({"ctl", "wait", "serving", "nodes=0x6", "timeout=" + std::to_string(scaledSeconds(120))},
                     &out, scaledSeconds(150)),
            0)
      << out;
  StatusFields c = cluster();
  EXPECT_EQ(c["master"], "2");  // the lowest live node that is not the slave
  EXPECT_EQ(c["slave"], "1");
  EXPECT_EQ(c["nodemap"], "0x6");
  EXPECT_EQ(std::stoul(c["epoch"]), epoch + 1);
  std::string next = std::to_string(epoch + 1);
  EXPECT_EQ(confLines(2).back(), next + "/2/1");
  EXPECT_EQ(confLines(1).back(), next + "/2/1");
  EXPECT_EQ(node(2)["hb_role"], "1");

  ASSERT_EQ(launcher({"start", "0"}, &out, scaledSeconds(150)), 0) << out;
  c = cluster();
  EXPECT_EQ(c["master"], "2");
  EXPECT_EQ(c["slave"], "1");
  EXPECT_EQ(c["nodemap"], "0x7");
  EXPECT_EQ(c["epoch"], next);
  StatusFields old = node(0);
  EXPECT_EQ(old["role"], "standby");
  EXPECT_EQ(old["hb_epoch"], next);
  EXPECT_EQ(old["hb_state"], "2");
  EXPECT_EQ(confLines(0).back(), next + "/2/1");
  std::string oplog;
  ASSERT_EQ(launcher({"ctl", "oplog"}, &oplog), 0);
  EXPECT_NE(oplog.find("node=1 op=sync"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("node=2 op=expand"), std::string::npos) << oplog;
}

// Node 0 holds its registration with the monitor (test builds) well past the
// time the others are ready: the first election waits for it, so it still
// becomes the master.
TEST_F(ClusterMonitor, ANodeSlowedBeforeItsFirstHeartbeatStillTakesItsIdsRole) {
  ASSERT_EQ(setenv("KEMO_TEST_DELAY_MON_REGISTER", "0:5000", 1), 0);
  int status = up(3);
  unsetenv("KEMO_TEST_DELAY_MON_REGISTER");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(logCount(0, "registration with the monitor held for 5000 ms"), 1u);
  StatusFields c = cluster();
  EXPECT_EQ(c["master"], "0");
  EXPECT_EQ(c["slave"], "1");
  EXPECT_EQ(c["nodemap"], "0x7");
  std::string epoch = c["epoch"];
  for (int id = 0; id < 3; id++) {
    ASSERT_EQ(confLines(id).size(), 1u) << id;
    EXPECT_EQ(confLines(id)[0], epoch + "/0/1") << id;
  }
}

}  // namespace
