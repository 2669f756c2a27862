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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/flow_step_test_util.h"
#include "tests/system_test_util.h"

namespace {

constexpr int kUpTimeoutSeconds = 180;
constexpr const char *kNoNvramFeature = "16";  // page checksums only: no NVRAM, no separate deployment

const std::vector<std::string> kDiskFlow = {
    "mount md200",      "sync meta db snapshot", "proc work meta db", "load db instance",
    "sync db snapshot", "set kemo state ok",     "prc db service",    "proc delete log",
    "vir db upgrade",   "start virManager ok",   "proc kemo backup"};

using Fields = std::map<std::string, std::string>;

Fields parseLine(const std::string &line)
{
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

std::vector<std::string> named(const std::vector<int> &indexes)
{
  std::vector<std::string> rows;
  for (int index : indexes) {
    rows.push_back(std::to_string(index) + "(" + kDiskFlow[index] + ")");
  }
  return rows;
}

size_t countIn(const std::vector<std::string> &lines, const std::string &part)
{
  size_t count = 0;
  for (const std::string &line : lines) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

class StartFlowSystem : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_run.path().empty()); }
  void TearDown() override
  {
    unsetenv("KEMO_TEST_FAIL_START_ROW");
    EXPECT_EQ(launcher({"down"}), 0);
  }

  int launcher(std::vector<std::string> args, std::string *out = nullptr,
               int timeoutSeconds = g_launcherTimeoutSeconds)
  {
    args.insert(args.begin(), {"--run", m_run.path()});
    std::string path = m_run.path() + "/launcher-output.txt";
    int status = waitLauncher(startLauncher(args, path), timeoutSeconds);
    if (out != nullptr) {
      *out = readFile(path);
    }
    return status;
  }

  int up(int nodes, const std::string &feature)
  {
    std::string out;
    int status = launcher({"up", std::to_string(nodes), "--feature", feature, "--hb-ms", "100", "--loss-ms", "1500"},
                          &out, kUpTimeoutSeconds);
    EXPECT_EQ(status, 0) << out << readFile(m_run.path() + "/clustermon.log");
    return status;
  }

  Fields node(int id)
  {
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

  std::vector<std::string> log(int id) { return readLines(m_run.nodePath(id, "log/syslog.log")); }

  TestRunDir m_run;
};

TEST_F(StartFlowSystem, MasterSlaveAndStandbyEachRunEveryRowOfTheDiskFlowInOrder)
{
  ASSERT_EQ(up(3, kNoNvramFeature), 0);
  const char *roles[] = {"master", "slave", "standby"};
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE(roles[id]);
    EXPECT_EQ(node(id)["role"], roles[id]);
    std::vector<std::string> lines = log(id);
    EXPECT_EQ(flowRowsLogged(lines, "KEMO_START_STOP:kemo start work flow step ", "is success"),
              named({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(countIn(lines, "start mode (role=" + std::to_string(id + 1) + ",fru=0,ractics=0"), 1u);
    for (int priority = 1; priority <= 5; priority++) {
      EXPECT_EQ(countIn(lines, "of priority:" + std::to_string(priority) + " is success"), 11u) << priority;
    }
    EXPECT_EQ(countIn(lines, "KEMO_START_STOP:kemo server all start work flow exec success."), 1u);
    EXPECT_EQ(countIn(lines, "KEMO_STATE_START:KEMO server conf success."), 1u);
  }
  // Only the master announces the master change.
  EXPECT_EQ(countIn(log(0), "KEMO sendKemoClusterSysEvent (EVENT_KEMO_MASTER_CHANGE) end"), 1u);
  EXPECT_EQ(countIn(log(1), "EVENT_KEMO_MASTER_CHANGE"), 0u);
}

TEST_F(StartFlowSystem, FailingRowIsUndoneAndTheMonitorConfiguresTheNodeAgain)
{
  // Row 4 ("sync db snapshot") fails in the first start of every node.
  ASSERT_EQ(setenv("KEMO_TEST_FAIL_START_ROW", "4,1", 1), 0);
  ASSERT_EQ(up(3, kNoNvramFeature), 0);
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::vector<std::string> lines = log(id);
    EXPECT_EQ(countIn(lines, "kemo server start work flow step 4(sync db snapshot) exec fail"), 1u);
    // The failed start undid rows 3 .. 0, the next configure first stopped
    // everything the failed start may have left, then started in full.
    std::vector<std::string> stops = flowRowsLogged(lines, "KEMO_START_STOP:kemo server stop step ", "exec success");
    std::vector<std::string> expectedStops = named({3, 2, 1, 0, 10, 9, 8, 7, 6, 4, 3, 2, 1, 0});
    EXPECT_EQ(stops, expectedStops);
    EXPECT_EQ(countIn(lines, "KEMO_STATE_START:KEMO server conf fail."), 1u);
    EXPECT_GE(countIn(lines, "KEMO_CONF:KEMO server receive a conf msg"), 2u);
    EXPECT_EQ(countIn(lines, "KEMO_START_STOP:kemo server all start work flow exec success."), 1u);
    EXPECT_EQ(node(id)["hb_state"], "2");  // working again
  }
}

}  // namespace
