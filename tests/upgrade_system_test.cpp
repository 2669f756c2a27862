// System test of the online-upgrade events on a real server under the
// cluster monitor: the monitor injects event 53 and then event 54 (commit),
// the server moves to the upgrade state and back, queues the commit
// operation (30) with the monitor and raises its service schema version.
// Every wait is a bounded series of reads of the node's log or the
// monitor's op log; no sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr int kUpTimeoutSeconds = 180;

class UpgradeEvents : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_run.path().empty()); }
  void TearDown() override { EXPECT_EQ(launcher({"down"}), 0); }

  int launcher(std::vector<std::string> args, std::string *out = nullptr,
               int timeoutSeconds = g_launcherTimeoutSeconds)
  {
    args.insert(args.begin(), {"--run", m_run.path()});
    std::string path = m_run.path() + "/launcher-output.txt";
    int status = waitLauncher(startLauncher(args, path), timeoutSeconds);
    if (out != nullptr) *out = readFile(path);
    return status;
  }

  size_t logCount(const std::string &part)
  {
    size_t n = 0;
    for (const std::string &line : readLines(m_run.nodePath(0, "log/syslog.log"))) {
      n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Reads node 0's log until it holds part (at most 60 s).
  bool logUntil(const std::string &part)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (logCount(part) != 0) return true;
    }
    return false;
  }

  // Asks for the op log until it holds part (at most 60 s).
  bool oplogUntil(const std::string &part, std::string *oplog)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (launcher({"ctl", "oplog"}, oplog) == 0 && oplog->find(part) != std::string::npos) return true;
    }
    return false;
  }

  TestRunDir m_run;
};

TEST_F(UpgradeEvents, CommittedOnlineUpgradeRaisesTheSchemaAndTellsTheMonitor)
{
  std::string out;
  ASSERT_EQ(launcher({"up", "1", "--hb-ms", "100", "--loss-ms", "1500"}, &out, kUpTimeoutSeconds), 0) << out;
  ASSERT_TRUE(logUntil("KEMO_STATE_START:KEMO server conf success."));

  // Event 53 names node 0 in its bitmap: the working master enters the upgrade state.
  ASSERT_EQ(launcher({"ctl", "event", "53", "01000000"}, &out), 0) << out;
  ASSERT_TRUE(logUntil("Process upgrade bitmap(1) OK."));
  EXPECT_EQ(1u, logCount("KEMO master get upgrade Event."));
  EXPECT_EQ(1u, logCount("Set KEMO server state(6) successful."));

  // Event 54 {state 2, type 0, flag 0}: the upgrade is committed.
  size_t normalBefore = logCount("Set KEMO server state(3) successful.");
  ASSERT_EQ(launcher({"ctl", "event", "54", "020000000000000000000000"}, &out), 0) << out;
  ASSERT_TRUE(logUntil("Process upgrade state(2) and type(0) OK."));
  EXPECT_EQ(1u, logCount("Set new service schema version (20170937) success."));
  std::string oplog;
  EXPECT_TRUE(oplogUntil("upgrade-commit", &oplog)) << oplog;
  EXPECT_NE(std::string::npos, oplog.find("node=0")) << oplog;
  EXPECT_EQ(normalBefore + 1, logCount("Set KEMO server state(3) successful."));

  // A malformed event 54 (8 bytes) changes nothing.
  ASSERT_EQ(launcher({"ctl", "event", "54", "0200000000000000"}, &out), 0) << out;
  EXPECT_TRUE(logUntil("Event EVENT_CLS_SET_UPGRADE_STATUS parameter error."));
}

}  // namespace
