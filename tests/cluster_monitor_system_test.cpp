// System tests of a cluster of real kemo servers under the cluster monitor,
// driven through the launcher as users do (up, status, kill, start, ctl,
// down): configure with roles and epoch, heartbeats before and after it,
// failover of the master to a new epoch, the old master back as a standby.
// Every wait is the monitor's own condition wait ("wait serving", "start")
// or a bounded series of status requests; no sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr int kUpTimeoutSeconds = 180;

// The fields of one status line ("cluster ..." or "node=N ...").
using Fields = std::map<std::string, std::string>;

Fields parseLine(const std::string &line) {
  Fields fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return fields;
}

class ClusterMonitor : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_run.path().empty()); }

  void TearDown() override {
    EXPECT_EQ(launcher({"down"}), 0);
    std::string status;
    EXPECT_EQ(launcher({"status"}, &status), 1) << "the monitor still runs after down";
    EXPECT_EQ(status.find(" running pid="), std::string::npos) << status;
  }

  // Runs `kemo-cluster --run RUN ARGS...`; its output in *out.
  int launcher(std::vector<std::string> args, std::string *out = nullptr,
               int timeoutSeconds = g_launcherTimeoutSeconds) {
    args.insert(args.begin(), {"--run", m_run.path()});
    std::string path = m_run.path() + "/launcher-output.txt";
    int status = waitLauncher(startLauncher(args, path), timeoutSeconds);
    if (out != nullptr) {
      *out = readFile(path);
    }
    return status;
  }

  int up(int nodes) {
    std::string out;
    int status = launcher({"up", std::to_string(nodes), "--hb-ms", "100", "--loss-ms", "1500"}, &out,
                          kUpTimeoutSeconds);
    EXPECT_EQ(status, 0) << out << readFile(m_run.path() + "/clustermon.log");
    return status;
  }

  Fields cluster() {
    std::string out;
    EXPECT_EQ(launcher({"status"}, &out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("cluster ", 0) == 0) {
        return parseLine(line);
      }
    }
    ADD_FAILURE() << "no cluster line in: " << out;
    return {};
  }

  Fields node(int id) {
    std::string out;
    EXPECT_EQ(launcher({"ctl", "status"}, &out), 0) << out;
    std::istringstream lines(out);
    std::string line;
    std::string prefix = "node=" + std::to_string(id) + " ";
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) {
        return parseLine(line);
      }
    }
    return {};
  }

  // Asks for the status until pred holds (at most 60 s).
  bool statusUntil(int id, bool (*pred)(const Fields &)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(node(id))) {
        return true;
      }
    }
    return false;
  }

  // The configure line each server logs, for node id.
  std::vector<std::string> confLines(int id) {
    std::vector<std::string> found;
    static const std::regex conf(R"(KEMO_CONF:KEMO server receive a conf msg\(epoch=(\d+), master=(\d+), slave=(\d+))");
    for (const std::string &line : readLines(m_run.nodePath(id, "log/syslog.log"))) {
      std::smatch m;
      if (std::regex_search(line, m, conf)) {
        found.push_back(m[1].str() + "/" + m[2].str() + "/" + m[3].str());
      }
    }
    return found;
  }

  TestRunDir m_run;
};

TEST_F(ClusterMonitor, UpThreeConfiguresEveryNodeWithItsRole) {
  ASSERT_EQ(up(3), 0);
  Fields c = cluster();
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
    Fields n = node(id);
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
  ASSERT_TRUE(statusUntil(1, [](const Fields &n) { return n.count("alive") != 0 && n.at("alive") == "1"; }));
  Fields before = node(1);
  EXPECT_EQ(before["hb_state"], "1");  // ready: initialised, waiting for configure
  EXPECT_EQ(before["hb_epoch"], "0");
  EXPECT_TRUE(confLines(1).size() == 1) << "configured again while configures fail";
  ASSERT_EQ(launcher({"ctl", "fail", "1", "configure", "0"}), 0);
  EXPECT_EQ(waitLauncher(start, g_launcherTimeoutSeconds), 0);
  Fields after = node(1);
  EXPECT_EQ(after["hb_state"], "2");
  EXPECT_EQ(after["hb_epoch"], epoch);
  EXPECT_EQ(after["role"], "slave");
}

TEST_F(ClusterMonitor, KillingTheMasterElectsANewOneAndTheOldComesBackAsStandby) {
  ASSERT_EQ(up(3), 0);
  unsigned long epoch = std::stoul(cluster()["epoch"]);
  ASSERT_EQ(launcher({"kill", "0"}), 0);
  std::string out;
  ASSERT_EQ(launcher({"ctl", "wait", "serving", "nodes=0x6", "timeout=120"}, &out, 150), 0) << out;
  Fields c = cluster();
  EXPECT_EQ(c["master"], "2");  // the lowest live node that is not the slave
  EXPECT_EQ(c["slave"], "1");
  EXPECT_EQ(c["nodemap"], "0x6");
  EXPECT_EQ(std::stoul(c["epoch"]), epoch + 1);
  std::string next = std::to_string(epoch + 1);
  EXPECT_EQ(confLines(2).back(), next + "/2/1");
  EXPECT_EQ(confLines(1).back(), next + "/2/1");
  EXPECT_EQ(node(2)["hb_role"], "1");

  ASSERT_EQ(launcher({"start", "0"}, &out, 150), 0) << out;
  c = cluster();
  EXPECT_EQ(c["master"], "2");
  EXPECT_EQ(c["slave"], "1");
  EXPECT_EQ(c["nodemap"], "0x7");
  EXPECT_EQ(c["epoch"], next);
  Fields old = node(0);
  EXPECT_EQ(old["role"], "standby");
  EXPECT_EQ(old["hb_epoch"], next);
  EXPECT_EQ(old["hb_state"], "2");
  EXPECT_EQ(confLines(0).back(), next + "/2/1");
  std::string oplog;
  ASSERT_EQ(launcher({"ctl", "oplog"}, &oplog), 0);
  EXPECT_NE(oplog.find("node=1 op=sync"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("node=2 op=expand"), std::string::npos) << oplog;
}

}  // namespace
