// The request entry of the real kemo server, run as node 0 through the
// launcher, with kemo-client (and, for the one message the client library
// cannot flag compressed, the raw bus client serv_probe) as further programs
// of node 0: a ready standby answers the status query and frees a write or a
// schema query unanswered; made a working master through the test-build
// request, it answers an unknown opcode with error 82 and a compressed write
// with -1.
// Waits on the node's log through inotify and on the launcher through its
// pidfd, always bounded.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

const char *const s_readyLine = "KEMO server init success, wait for start work.";

class ServRpmSystem : public testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_FALSE(m_run.path().empty());
    std::filesystem::create_directories(m_run.nodePath(0, "log"));
    m_server = startLauncher({"--run", m_run.path(), "node", "0", "--", buildProgram("control/kemo")});
    ASSERT_GT(m_server, 0);
    ASSERT_TRUE(waitForLog(s_readyLine)) << readFile(logPath());
  }

  void TearDown() override
  {
    if (m_server > 0) {
      (void)kill(m_server, SIGTERM);
      (void)waitLauncher(m_server, g_launcherTimeoutSeconds);
    }
  }

  std::string logPath() const { return m_run.nodePath(0, "log/syslog.log"); }

  size_t logCount(const std::string &part) const
  {
    size_t n = 0;
    for (const std::string &line : readLines(logPath())) {
      n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Waits until node 0's log holds a line with part, or the server ended, or
  // the bound passed.
  bool waitForLog(const std::string &part)
  {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, m_server, 0));
    if (watch < 0 || pidFd < 0 ||
        inotify_add_watch(watch, m_run.nodePath(0, "log").c_str(), IN_CREATE | IN_MODIFY) < 0) {
      ADD_FAILURE() << "cannot watch the log or the launcher";
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_launcherTimeoutSeconds);
    bool found = false;
    for (;;) {
      if (logCount(part) > 0) {
        found = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd fds[2] = {{watch, POLLIN, 0}, {pidFd, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        break;
      }
      char events[4096];
      while (read(watch, events, sizeof(events)) > 0) {
      }
      if ((fds[1].revents & POLLIN) != 0) {
        found = logCount(part) > 0;
        break;
      }
    }
    close(pidFd);
    close(watch);
    return found;
  }

  // Runs a program of the build as a further program of node 0: its exit
  // status and its output lines.
  int onNode0(const std::string &program, const std::vector<std::string> &args, std::vector<std::string> *lines)
  {
    std::string out = m_run.path() + "/client.out";
    std::vector<std::string> command = {"--run", m_run.path(), "node", "0", "--", buildProgram(program)};
    command.insert(command.end(), args.begin(), args.end());
    int status = runLauncher(command, out);
    *lines = readLines(out);
    return status;
  }

  // kemo-client raw, waiting at most timeout seconds for the reply.
  int client(const std::vector<std::string> &raw, std::vector<std::string> *lines, const std::string &timeout = "8")
  {
    std::vector<std::string> args = {"--timeout", timeout, "raw"};
    args.insert(args.end(), raw.begin(), raw.end());
    return onNode0("tools/kemo-client", args, lines);
  }

  TestRunDir m_run;
  pid_t m_server = -1;
};

TEST_F(ServRpmSystem, StandbyAnswersStatusAndWorkingMasterAnswersErrors)
{
  using Lines = std::vector<std::string>;
  Lines lines;
  // A ready standby: the status query passes the gate and is answered with 4.
  EXPECT_EQ(client({"62", "op=62"}, &lines), 0);
  EXPECT_EQ(lines, (Lines{"reply opcode=62 result=none", "op=62 1:u16=4"}));
  // A write and a schema query need a working master: freed without a reply
  // (exit status 1: no reply within the time-out).
  EXPECT_EQ(client({"45", "op=45"}, &lines, "2"), 1);
  EXPECT_TRUE(waitForLog("KEMO server state is not normal(81), opCode is (45)."));
  EXPECT_EQ(client({"88", "op=88"}, &lines, "2"), 1);

  // Working master, as the monitor's configure and start would leave it.
  const std::string setState = std::to_string(0x4B454D4F0001ULL);
  EXPECT_EQ(client({setState, "op=" + setState, "1:u16=3", "2:u16=1"}, &lines), 0);
  EXPECT_EQ(lines, (Lines{"reply opcode=" + setState + " result=0", "op=" + setState + " 1:i32=0"}));
  EXPECT_EQ(client({"62", "op=62"}, &lines), 0);
  EXPECT_EQ(lines, (Lines{"reply opcode=62 result=none", "op=62 1:u16=3"}));
  EXPECT_EQ(client({"200", "op=200"}, &lines), 0);
  EXPECT_EQ(lines, (Lines{"reply opcode=47 result=82", "op=47 1:i32=82"}));
  EXPECT_TRUE(waitForLog("KEMO Server handle client req fail, unknown commond (200)."));

  EXPECT_EQ(onNode0("tests/serv_probe", {"0", "45", "--flags", "3"}, &lines), 0);
  EXPECT_EQ(lines, (Lines{"reply opcode=47 op=47 i32:1=-1"}));
  // The compressed write never reached its handler.
  EXPECT_EQ(logCount("Add set request info to check queue fail."), 0u);
  EXPECT_EQ(logCount("Add operation to Kemo Check queue failed."), 0u);
}

}  // namespace
