// System tests of the node sandbox: programs run through the cluster launcher
// as users run them, each test in its own run directory. Checks what a node's
// program sees, what reaches the node's log, and that the host keeps no trace
// (no mount, no file outside the run directory).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

// Host paths a node uses under its own tree; none may appear or vanish.
const char *const s_hostPaths[] = {"/QIR", "/etc/zun", "/startup_disk", "/dev/log"};

class NodeSandbox : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    m_mounts = hostMountTable();
    for (const char *path : s_hostPaths) {
      m_hostHad[path] = pathExists(path);
    }
  }

  // Runs before the run directory is removed.
  void TearDown() override {
    EXPECT_EQ(hostMountTable(), m_mounts) << "the host's mount table changed";
    for (const char *path : s_hostPaths) {
      EXPECT_EQ(pathExists(path), m_hostHad[path]) << path;
    }
  }

  std::vector<std::string> node(int id, const std::vector<std::string> &command) const {
    return nodeCommand(m_run.path(), id, command);
  }

  std::vector<std::string> probe(int id, const std::string &tag = "") const {
    std::vector<std::string> command = {buildProgram("tests/log_probe")};
    if (!tag.empty()) {
      command.push_back(tag);
    }
    return node(id, command);
  }

  // The first line that holds part, copied so that it outlives the lines.
  static std::optional<std::string> findLine(const std::vector<std::string> &lines, const std::string &part) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string &line) { return line.find(part) != std::string::npos; });
    return it == lines.end() ? std::nullopt : std::optional<std::string>(*it);
  }

  std::string m_mounts;
  std::map<std::string, bool> m_hostHad;
};

TEST_F(NodeSandbox, InfoLineArrivesWithItsPriorityAndFixedLayout) {
  ASSERT_EQ(runLauncher(probe(0)), 0);
  std::vector<std::string> lines = nodeLog(0);
  std::optional<std::string> hello = findLine(lines, "[hello]");
  ASSERT_NE(hello, std::nullopt) << "no hello line among " << lines.size() << " lines";
  // "<severity> " from the receiver, glibc's "TIMESTAMP ident: ", then the
  // logging core's line: five-column seconds, id of module 603 with code 258.
  const std::regex layout(R"(<5> [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} log_probe: )"
                          R"(\[( {4}[0-9]| {3}[0-9]{2}| {2}[0-9]{3}| [0-9]{4}|[0-9]{5,})\.[0-9]{6}\])"
                          R"(\[15000025b0102\]\[INFO\]\[hello\]\[<603>\]\[f,10\]\[log_probe\])");
  EXPECT_TRUE(std::regex_match(*hello, layout)) << *hello;
}

TEST_F(NodeSandbox, DebugLineIsNotWrittenAtTheDefaultLevel) {
  ASSERT_EQ(runLauncher(probe(0)), 0);
  // The launcher returns only after the receiver wrote every line, so the
  // lines logged after the debug line are there and the debug line is not.
  std::vector<std::string> lines = nodeLog(0);
  ASSERT_NE(findLine(lines, "[long name]"), std::nullopt);
  EXPECT_EQ(findLine(lines, "debug line"), std::nullopt);
  EXPECT_EQ(findLine(lines, "<7>"), std::nullopt);
}

TEST_F(NodeSandbox, LongFunctionNameIsCutToThirtyTwoCharacters) {
  ASSERT_EQ(runLauncher(probe(0)), 0);
  std::optional<std::string> line = findLine(nodeLog(0), "[long name]");
  ASSERT_NE(line, std::nullopt);
  EXPECT_NE(line->find("][abcdefghijklmnopqrstuvwxyz012..6,12][log_probe]"), std::string::npos) << *line;
}

TEST_F(NodeSandbox, TwoNodesRunAtOnceAndKeepSeparateLogs) {
  pid_t first = startLauncher(probe(0, "from node zero"));
  pid_t second = startLauncher(probe(1, "from node one"));
  EXPECT_EQ(waitLauncher(first, g_launcherTimeoutSeconds), 0);
  EXPECT_EQ(waitLauncher(second, g_launcherTimeoutSeconds), 0);

  std::vector<std::string> zero = nodeLog(0);
  std::vector<std::string> one = nodeLog(1);
  EXPECT_NE(findLine(zero, "[from node zero]"), std::nullopt);
  EXPECT_EQ(findLine(zero, "[from node one]"), std::nullopt);
  EXPECT_NE(findLine(one, "[from node one]"), std::nullopt);
  EXPECT_EQ(findLine(one, "[from node zero]"), std::nullopt);
  // Each node's log holds exactly its own probe's three lines.
  auto probeLines = [](const std::vector<std::string> &lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
      return line.find("][log_probe]") != std::string::npos;
    });
  };
  EXPECT_EQ(probeLines(zero), 3);
  EXPECT_EQ(probeLines(one), 3);
}

TEST_F(NodeSandbox, ProgramSeesItsNodeTreeAndOnlyLoopback) {
  std::string marker = "kemo-marker-" + std::filesystem::path(m_run.path()).filename().string();
  std::string script = "for d in /QIR /tmp /dev/shm /etc/zun /startup_disk; do echo x > \"$d/" + marker +
                       "\" || exit 1; done; ip -o link show > /QIR/links || exit 1; exit 7";
  ASSERT_EQ(runLauncher(node(2, {"/bin/sh", "-c", script})), 7);

  for (const char *dir : {"QIR", "tmp", "shm", "etc_zun", "startup_disk"}) {
    EXPECT_TRUE(pathExists(m_run.nodePath(2, std::string(dir) + "/" + marker))) << dir;
  }
  EXPECT_FALSE(pathExists("/tmp/" + marker));
  EXPECT_FALSE(pathExists("/dev/shm/" + marker));

  std::vector<std::string> links = readLines(m_run.nodePath(2, "QIR/links"));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_NE(links[0].find(" lo: "), std::string::npos) << links[0];
  EXPECT_NE(links[0].find("UP"), std::string::npos) << links[0];
}

TEST_F(NodeSandbox, TerminationReachesTheProgramAndItsLastLinesAreKept) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The program says it is up on the pipe, then waits; on SIGTERM it logs a
  // last line and exits with 9.
  std::string script =
      "trap '/usr/bin/logger -p user.err last-words; exit 9' TERM; echo up; "
      "while :; do /bin/sleep 1 & wait $!; done";
  pid_t launcher = startLauncher(node(3, {"/bin/sh", "-c", script}), "", out[1]);
  close(out[1]);

  pollfd ready = {out[0], POLLIN, 0};
  char buffer[8] = {};
  bool up = poll(&ready, 1, g_launcherTimeoutSeconds * 1000) == 1 && read(out[0], buffer, 3) == 3;
  close(out[0]);

  // Signalled and waited for in every case, so that no node outlives the test.
  EXPECT_EQ(kill(launcher, SIGTERM), 0);
  int status = waitLauncher(launcher, g_launcherTimeoutSeconds);
  ASSERT_TRUE(up);
  EXPECT_STREQ(buffer, "up\n");
  EXPECT_EQ(status, 9);
  std::optional<std::string> last = findLine(nodeLog(3), "last-words");
  ASSERT_NE(last, std::nullopt);
  EXPECT_EQ(last->rfind("<3> ", 0), 0u) << *last;
}

TEST_F(NodeSandbox, LogsPrintsTheNodeLog) {
  ASSERT_EQ(runLauncher(probe(4)), 0);
  std::string out = m_run.path() + "/logs.out";
  ASSERT_EQ(runLauncher({"--run", m_run.path(), "logs", "4"}, out), 0);
  EXPECT_EQ(readFile(out), readFile(logPath(4)));
  EXPECT_NE(readFile(out).find("[hello]"), std::string::npos);

  EXPECT_EQ(runLauncher({"--run", m_run.path(), "logs", "5"}, out), 125);
}

TEST_F(NodeSandbox, ProgramUnderTheHostTmpRunsUnderItsOwnName) {
  // The run directory lies in the host's /tmp, which the node replaces.
  std::string copy = m_run.path() + "/log_probe";
  std::filesystem::copy_file(buildProgram("tests/log_probe"), copy);
  ASSERT_EQ(runLauncher(node(5, {copy, "copied probe"})), 0);
  std::optional<std::string> line = findLine(nodeLog(5), "[copied probe]");
  ASSERT_NE(line, std::nullopt);
  EXPECT_TRUE(line->ends_with("][log_probe]")) << *line;
}

TEST_F(NodeSandbox, LauncherRefusesBadCommandsWithoutRunningAnything) {
  struct BadCommand {
    const char *name;
    std::vector<std::string> args;
  };
  const std::string run = m_run.path();
  const BadCommand cases[] = {
      {"node id above 7", {"--run", run, "node", "8", "--", "/bin/true"}},
      {"node id not a number", {"--run", run, "node", "x", "--", "/bin/true"}},
      {"negative node id", {"--run", run, "node", "-1", "--", "/bin/true"}},
      {"no -- before the program", {"--run", run, "node", "0", "/bin/true"}},
      {"no program", {"--run", run, "node", "0", "--"}},
      {"unknown program", {"--run", run, "node", "0", "--", "kemo-no-such-program"}},
      {"program not executable", {"--run", run, "node", "0", "--", "/proc/version"}},
      {"program is a directory", {"--run", run, "node", "0", "--", "/usr/bin"}},
      {"internal command outside a namespace", {"_sandbox", run, "0", "/bin/true", "/bin/true"}},
      {"unknown command", {"--run", run, "start-everything"}},
      {"unknown option", {"--frobnicate", "logs", "0"}},
      {"logs without a node", {"--run", run, "logs"}},
  };
  for (const BadCommand &c : cases) {
    EXPECT_EQ(runLauncher(c.args), 125) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(run)) << "a refused command made a node tree";
}

}  // namespace
