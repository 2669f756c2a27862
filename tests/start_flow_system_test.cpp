// System tests of the start-work flows of real kemo servers under the cluster
// monitor, through the launcher as users run it: a cluster without separate
// deployment has a master, a slave and a standby, and each node's log shows
// every row of its flow in order (and the DB-service rows of every
// priority); a start row made to fail (KEMO_TEST_FAIL_START_ROW, test
// builds) undoes the rows before it, gives the epoch up, and the monitor
// configures the node again until it serves. Waits are the monitor's own
// ("up" waits until the cluster serves); no sleeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "control/flow_step_test_util.h"
#include "tests/system_test_util.h"

namespace {

constexpr const char *kNoNvramFeature = "16";  // page checksums only: no NVRAM, no separate deployment

const std::vector<std::string> kDiskFlow = {
    "mount md200",      "sync meta db snapshot", "proc work meta db", "load db instance",
    "sync db snapshot", "set kemo state ok",     "prc db service",    "proc delete log",
    "vir db upgrade",   "start virManager ok",   "proc kemo backup"};

std::vector<std::string> named(const std::vector<int> &indexes) {
  std::vector<std::string> rows;
  for (int index : indexes) {
    rows.push_back(std::to_string(index) + "(" + kDiskFlow[index] + ")");
  }
  return rows;
}

class StartFlowSystem : public ClusterTest {
 protected:
  void TearDown() override {
    unsetenv("KEMO_TEST_FAIL_START_ROW");
    ClusterTest::TearDown();
  }
};

TEST_F(StartFlowSystem, MasterSlaveAndStandbyEachRunEveryRowOfTheDiskFlowInOrder) {
  ASSERT_EQ(up(3, kNoNvramFeature), 0);
  const char *roles[] = {"master", "slave", "standby"};
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE(roles[id]);
    EXPECT_EQ(node(id)["role"], roles[id]);
    std::vector<std::string> lines = nodeLog(id);
    EXPECT_EQ(flowRowsLogged(lines, "KEMO_START_STOP:kemo start work flow step ", "is success"),
              named({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(countLinesWith(lines, "start mode (role=" + std::to_string(id + 1) + ",fru=0,ractics=0"), 1u);
    for (int priority = 1; priority <= 5; priority++) {
      EXPECT_EQ(countLinesWith(lines, "of priority:" + std::to_string(priority) + " is success"), 11u)
          << priority;
    }
    EXPECT_EQ(countLinesWith(lines, "KEMO_START_STOP:kemo server all start work flow exec success."), 1u);
    EXPECT_EQ(countLinesWith(lines, "KEMO_STATE_START:KEMO server conf success."), 1u);
  }
  // Only the master announces the master change.
  EXPECT_EQ(countLinesWith(nodeLog(0), "KEMO sendKemoClusterSysEvent (EVENT_KEMO_MASTER_CHANGE) end"), 1u);
  EXPECT_EQ(countLinesWith(nodeLog(1), "EVENT_KEMO_MASTER_CHANGE"), 0u);
}

// The outcome of each start a node's log shows, in order: the row that
// failed, or -1 for a start that ran every row.
std::vector<int> startOutcomes(const std::vector<std::string> &lines) {
  const std::string failMarker = "kemo server start work flow step ";
  std::vector<int> outcomes;
  for (const std::string &line : lines) {
    size_t at = line.find(failMarker);
    if (at != std::string::npos && line.find(") exec fail") != std::string::npos) {
      outcomes.push_back(std::atoi(line.c_str() + at + failMarker.size()));
    } else if (line.find("KEMO_START_STOP:kemo server all start work flow exec success.") !=
               std::string::npos) {
      outcomes.push_back(-1);
    }
  }
  return outcomes;
}

TEST_F(StartFlowSystem, FailingRowIsUndoneAndTheMonitorConfiguresTheNodeAgain) {
  // Row 4 ("sync db snapshot") fails in the first start of every node.
  ASSERT_EQ(setenv("KEMO_TEST_FAIL_START_ROW", "4,1", 1), 0);
  ASSERT_EQ(up(3, kNoNvramFeature), 0);
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::vector<std::string> lines = nodeLog(id);
    // The first start fails at row 4 and the last one runs every row. In
    // between, a follower may start again: its start can meet the master's
    // failing one, or end before the master starts again.
    std::vector<int> outcomes = startOutcomes(lines);
    ASSERT_GE(outcomes.size(), 2u);
    EXPECT_EQ(outcomes.front(), 4);
    EXPECT_EQ(outcomes.back(), -1);
    EXPECT_EQ(countLinesWith(lines, "kemo server start work flow step 4(sync db snapshot) exec fail"), 1u);
    // A failed start undoes the rows before the failing one, in reverse;
    // every later configure first stops everything the start before it may
    // have left.
    // (Row 5 has no stop function.)
    const std::vector<int> stopOrder = {10, 9, 8, 7, 6, 4, 3, 2, 1, 0};
    std::vector<int> expectedRows;
    size_t failed = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
      if (i > 0) {
        expectedRows.insert(expectedRows.end(), stopOrder.begin(), stopOrder.end());
      }
      if (outcomes[i] >= 0) {
        failed++;
        for (int row : stopOrder) {
          if (row < outcomes[i]) expectedRows.push_back(row);
        }
      }
    }
    std::vector<std::string> expectedStops = named(expectedRows);
    EXPECT_EQ(flowRowsLogged(lines, "KEMO_START_STOP:kemo server stop step ", "exec success"), expectedStops);
    EXPECT_EQ(countLinesWith(lines, "KEMO_STATE_START:KEMO server conf fail."), failed);
    EXPECT_GE(countLinesWith(lines, "KEMO_CONF:KEMO server receive a conf msg"), outcomes.size());
    EXPECT_EQ(node(id)["hb_state"], "2");  // working again
  }
}

}  // namespace
