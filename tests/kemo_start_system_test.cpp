// System tests of the kemo server's start-up: the real program run as node 0
// through the cluster launcher. Checks the banner, the init rows logged with
// index and name in table order, the ready state and standby role, the
// server's directories, the single-instance lock against a second server on
// the same node, and the roll-back of a failing init row (test builds make a
// row fail through KEMO_TEST_FAIL_INIT_ROW). Waits on the node's log through
// inotify and on the launcher through its pidfd, always bounded.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

// The init rows in their order, and the rows without a stop function.
const char *const s_initRows[32] = {
    "init kemo log",
    "init serv exception handle",
    "init serv thread check",
    "init debugFrame",
    "init stateMachine",
    "init server feature",
    "init serv state",
    "init check",
    "init serv msg",
    "init paxos",
    "init resoult handle",
    "init db processor",
    "init inst manager",
    "init sqlite",
    "init vask",
    "init session",
    "init publish",
    "init upgrade",
    "init monitor adaptor",
    "init serv manager msg",
    "init log manager",
    "init db manager",
    "init snap manager",
    "init device partition",
    "init kemo dir",
    "init kemo backup",
    "init virManager",
    "init start work print",
    "init reg sys event",
    "init req ctrl",
    "init trace point",
    "init schema manager",
};
const std::set<int> s_rowsWithoutStop = {4, 8, 13, 19};

const char *const s_runningLine = "KEMO server is runing, not need to start again.";

std::string stepLine(int row, const std::string &outcome) {
  return "KEMO_START_STOP:kemo server init flow step " + std::to_string(row) + "(" + s_initRows[row] + ") " +
         outcome;
}

std::string rollbackLine(int row) {
  return "KEMO_TEST:kemo server init flow roll back step " + std::to_string(row) + "(" + s_initRows[row] +
         ").";
}

// The init flow's own lines when row fails: the rows before it, the failure,
// the rows with a stop function undone last first, the outcome.
std::vector<std::string> failedFlowLines(int row) {
  std::vector<std::string> expected = {
      "Init KEMO server module. version:KEMO-2014-12-26-001,schema:20170937",
      "KEMO_STATE_CHANGE:Set KEMO server state(1) successful.",
  };
  for (int done = 0; done < row; done++) {
    expected.push_back(stepLine(done, "exec success."));
  }
  expected.push_back(stepLine(row, "exec fail,ret:-1."));
  for (int undo = row - 1; undo >= 0; undo--) {
    if (s_rowsWithoutStop.count(undo) == 0) {
      expected.push_back(rollbackLine(undo));
    }
  }
  expected.push_back("KEMO_START_STOP:kemo server init fail.");
  expected.push_back("KEMO_STATE_CHANGE:Set KEMO server state(4) successful.");
  expected.push_back("KEMO server init fail.");
  return expected;
}

// The message fields of the server's log lines
// ("[time][id][LEVEL][message][module][function,line][process]").
std::vector<std::string> messagesOf(const std::vector<std::string> &lines) {
  static const std::regex format(R"(\]\[(?:CRI|ERR|WARN|INFO|DBG)\]\[(.*)\]\[([^\]]*)\]\[[^\]]*\]\[kemo\]$)");
  std::vector<std::string> messages;
  for (const std::string &line : lines) {
    std::smatch match;
    // The diagnose channel (module 1023) logs from its own threads in no
    // fixed order; the start-up sequence is the server's own lines.
    if (std::regex_search(line, match, format) && match[2] != "<1023>") {
      messages.push_back(match[1]);
    }
  }
  return messages;
}

// The lines of the init flow itself (banner, state changes, rows, roll-back,
// outcome), without what the rows' own components log on the way.
std::vector<std::string> flowLines(const std::vector<std::string> &messages) {
  static const char *const kPrefixes[] = {
      "Init KEMO server module.",        "KEMO_STATE_CHANGE:",     "KEMO_START_STOP:kemo server init",
      "KEMO_TEST:kemo server init flow", "KEMO server init fail.",
  };
  std::vector<std::string> lines;
  for (const std::string &message : messages) {
    for (const char *prefix : kPrefixes) {
      if (message.rfind(prefix, 0) == 0) {
        lines.push_back(message);
        break;
      }
    }
  }
  return lines;
}

// Position of the first message equal to text at or after from, or -1.
long positionOf(const std::vector<std::string> &messages, const std::string &text, long from = 0) {
  auto it = std::find(messages.begin() + std::min<long>(from, static_cast<long>(messages.size())),
                      messages.end(), text);
  return it == messages.end() ? -1 : static_cast<long>(it - messages.begin());
}

class KemoStart : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    // The launcher makes the same directories; having the log directory now
    // lets the test watch it before the node starts.
    std::filesystem::create_directories(m_run.nodePath(0, "log"));
  }

  void TearDown() override {
    unsetenv("KEMO_TEST_FAIL_INIT_ROW");
    unsetenv("KEMO_TEST_VASK_CATALOGUE");
    for (pid_t server : m_servers) {
      (void)kill(server, SIGTERM);
      (void)waitLauncher(server, g_launcherTimeoutSeconds);
    }
  }

  std::vector<std::string> kemoOnNode0() const {
    return nodeCommand(m_run.path(), 0, {buildProgram("control/kemo")});
  }

  // Starts a server that the test stops (SIGTERM through the launcher) at its end.
  pid_t startServer() {
    pid_t launcher = startLauncher(kemoOnNode0());
    if (launcher > 0) {
      m_servers.push_back(launcher);
    }
    return launcher;
  }

  std::vector<std::string> messages(size_t fromLine = 0) const {
    std::vector<std::string> lines = readLines(logPath(0));
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(fromLine, lines.size())));
    return messagesOf(lines);
  }

  // Waits until node 0's log holds a message equal to text, or the launcher
  // ended, or timeoutSeconds passed. True when the message is there.
  bool waitForMessage(const std::string &text, pid_t launcher,
                      int timeoutSeconds = g_launcherTimeoutSeconds) {
    return waitForNodeLog(
        m_run.path(), 0, [&] { return positionOf(messages(), text) >= 0; }, launcher, timeoutSeconds);
  }

  static bool stillRunning(pid_t launcher) {
    int status = 0;
    return waitpid(launcher, &status, WNOHANG) == 0;
  }

  std::vector<pid_t> m_servers;
};

TEST_F(KemoStart, RunsEveryInitRowInOrderAndWaitsAsAReadyStandby) {
  pid_t server = startServer();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(waitForMessage(g_kemoReadyLine, server)) << readFile(logPath(0));
  EXPECT_TRUE(stillRunning(server)) << "the server must wait for work, not end";

  std::vector<std::string> all = messages();
  std::vector<std::string> steps;
  std::copy_if(all.begin(), all.end(), std::back_inserter(steps), [](const std::string &m) {
    return m.rfind("KEMO_START_STOP:kemo server init flow step", 0) == 0;
  });
  std::vector<std::string> expectedSteps;
  for (int row = 0; row < 32; row++) {
    expectedSteps.push_back(stepLine(row, "exec success."));
  }
  EXPECT_EQ(steps, expectedSteps);

  // The milestones in their order around the rows.
  const std::vector<std::string> milestones = {
      "Init KEMO server module. version:KEMO-2014-12-26-001,schema:20170937",
      "KEMO_STATE_CHANGE:Set KEMO server state(1) successful.",
      stepLine(0, "exec success."),
      stepLine(31, "exec success."),
      "KEMO_START_STOP:kemo server all init flow exec success.",
      "KEMO_STATE_CHANGE:Set KEMO server state(2) successful.",
      "Set KEMO server master role(3) successful.",
      "KEMO_START_STOP:kemo server init success.",
      g_kemoReadyLine,
  };
  long at = 0;
  for (const std::string &milestone : milestones) {
    long found = positionOf(all, milestone, at);
    EXPECT_GE(found, at) << "missing or out of order: " << milestone;
    at = std::max(at, found);
  }
  EXPECT_EQ(positionOf(all, "KEMO server init fail."), -1);

  // Row "init kemo dir" and the lock file, in the node's own /QIR.
  struct stat st {};
  ASSERT_EQ(stat(m_run.nodePath(0, "QIR/kemo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_TRUE(std::filesystem::is_directory(m_run.nodePath(0, "QIR/kemo/store")));
  EXPECT_TRUE(std::filesystem::is_directory(m_run.nodePath(0, "QIR/kemo/cache")));
  EXPECT_TRUE(pathExists(m_run.nodePath(0, "QIR/data/Infrastructure/kemo/tmp/kemo_runing_lock_file")));

  EXPECT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(waitLauncher(server, g_launcherTimeoutSeconds), 128 + SIGTERM);
  m_servers.clear();
}

TEST_F(KemoStart, SecondServerOnTheSameNodeEndsWithoutDoingAnything) {
  pid_t first = startServer();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitForMessage(g_kemoReadyLine, first)) << readFile(logPath(0));
  size_t before = readLines(logPath(0)).size();

  EXPECT_EQ(runLauncher(kemoOnNode0()), 255);

  const std::vector<std::string> expected = {
      "KEMO server lock file fail, filename=/QIR/data/Infrastructure/kemo/tmp/kemo_runing_lock_file ret=-1.",
      s_runningLine,
  };
  EXPECT_EQ(messages(before), expected) << "the second server may only say that one runs";
  EXPECT_TRUE(stillRunning(first));
}

TEST_F(KemoStart, FailingInitRowUndoesTheRowsBeforeItLastFirstAndEndsWith255) {
  for (int row : {0, 12, 25, 31}) {
    SCOPED_TRACE("failing row " + std::to_string(row));
    size_t before = readLines(logPath(0)).size();
    setenv("KEMO_TEST_FAIL_INIT_ROW", std::to_string(row).c_str(), 1);
    EXPECT_EQ(runLauncher(kemoOnNode0()), 255);
    unsetenv("KEMO_TEST_FAIL_INIT_ROW");

    EXPECT_EQ(flowLines(messages(before)), failedFlowLines(row));

    if (row == 25) {
      // Undoing "init kemo dir" removed the cache copies' directory only.
      EXPECT_FALSE(pathExists(m_run.nodePath(0, "QIR/kemo/cache")));
      EXPECT_TRUE(std::filesystem::is_directory(m_run.nodePath(0, "QIR/kemo/store")));
    }
  }
}

// A catalogue with a bad line makes row "init vask" fail: the file and line
// are logged, the rows before it are undone, and the server ends with 255.
TEST_F(KemoStart, BrokenCatalogueFailsRowInitVaskAndRollsTheFlowBack) {
  const int vaskRow = 14;
  ASSERT_STREQ(s_initRows[vaskRow], "init vask");
  std::filesystem::create_directories(m_run.nodePath(0, "QIR/conf"));
  {
    std::ofstream out(m_run.nodePath(0, "QIR/conf/broken.catalogue"));
    out << "catalogue 1\ntype kemo_metadata priority=0\ntype DLMDB priority=9\n";
  }
  // Test builds read the catalogue from this path of the node's tree.
  setenv("KEMO_TEST_VASK_CATALOGUE", "/QIR/conf/broken.catalogue", 1);
  EXPECT_EQ(runLauncher(kemoOnNode0()), 255);

  std::vector<std::string> all = messages();
  EXPECT_EQ(flowLines(all), failedFlowLines(vaskRow));
  long bad = positionOf(
      all, "vask: catalogue /QIR/conf/broken.catalogue line 3: priority must be 0-5; nothing loaded");
  EXPECT_GE(bad, 0) << readFile(logPath(0));
  EXPECT_LT(bad, positionOf(all, stepLine(vaskRow, "exec fail,ret:-1.")));
  EXPECT_EQ(countLinesWith(readLines(logPath(0)), "vask: type "), 0u) << "no type was loaded";
}

// "up" installs the shipped catalogue in the node's tree and the node's row
// "init vask" loads it, one line per type, before the row reports success.
class KemoCatalogue : public ClusterTest {};

TEST_F(KemoCatalogue, UpLogsTheShippedCatalogueInRowInitVask) {
  ASSERT_EQ(up(1), 0);
  EXPECT_EQ(readFile(m_run.nodePath(0, "QIR/conf/kemo_vask.catalogue")),
            readFile(std::string(KEMO_SOURCE_DIR) + "/tools/kemo_vask.catalogue"));
  std::vector<std::string> all = messagesOf(nodeLog(0));
  const std::vector<std::string> expected = {
      stepLine(13, "exec success."),
      "vask: type kemo_metadata priority 0 flags read-cache,write-cache tables 3",
      "vask: type kemo_vir_metadata priority 2 flags read-cache tables 1",
      "vask: type cfg_database priority 2 flags read-cache,import-export tables 1",
      "vask: type DLMDB priority 1 flags read-cache,write-cache tables 1",
      "vask: type test_p1_wc priority 1 flags read-cache,write-cache tables 1",
      "vask: type test_p2 priority 2 flags none tables 1",
      "vask: type test_p3_rc priority 3 flags read-cache,import-export tables 1",
      "vask: type test_p4_vir priority 4 flags import-export,virtual-db,real-db tables 1",
      "vask: type test_vir priority 2 flags virtual-db,real-db tables 1",
      "vask: type test_p5_rc priority 5 flags read-cache tables 1",
      "vask: type test_view_src priority 2 flags none tables 3",
      "vask: catalogue /QIR/conf/kemo_vask.catalogue loaded: 11 types, 15 tables",
      stepLine(14, "exec success."),
  };
  long at = 0;
  for (const std::string &line : expected) {
    long found = positionOf(all, line, at);
    EXPECT_GE(found, at) << "missing or out of order: " << line;
    at = std::max(at, found);
  }
  EXPECT_EQ(countLinesWith(nodeLog(0), "vask: type "), 11u);
}

}  // namespace
