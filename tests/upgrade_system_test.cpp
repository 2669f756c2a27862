// System test of the online-upgrade events on a real server under the
// cluster monitor: the monitor injects event 53 and then event 54 (commit),
// the server moves to the upgrade state and back, queues the commit
// operation (30) with the monitor and raises its service schema version.
// Every wait is an inotify wait on the node's log or a bounded series of
// reads of the monitor's op log; no sleeps.
#include <gtest/gtest.h>

#include <string>

#include "tests/system_test_util.h"

namespace {

class UpgradeEvents : public ClusterTest {
 protected:
  size_t logCount(const std::string &part) { return ClusterTest::logCount(0, part); }
  // Waits until node 0's log holds part.
  bool logUntil(const std::string &part) { return logCountReaches(0, part, 1); }

  // Asks for the op log until it holds part (at most 60 s).
  bool oplogUntil(const std::string &part, std::string *oplog) {
    return pollUntil([&] {
      return launcher({"ctl", "oplog"}, oplog) == 0 && oplog->find(part) != std::string::npos;
    });
  }
};

TEST_F(UpgradeEvents, CommittedOnlineUpgradeRaisesTheSchemaAndTellsTheMonitor) {
  std::string out;
  ASSERT_EQ(up(1), 0);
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
