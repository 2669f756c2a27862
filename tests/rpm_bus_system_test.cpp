// The message bus between two node sandboxes, run through the launcher as
// users run it: an echo peer on node 1, a client on node 0, over the run's bus
// directory. The client's round trip crosses the nodes' namespaces; killing
// the echo process fails the client's pending send once, long before its
// time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

// One launcher with its standard output on a pipe; killed and waited for
// whatever the test did.
class Peer {
 public:
  Peer(const std::string &run, int node, const std::vector<std::string> &args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> command = {buildProgram("tests/rpm_peer")};
    command.insert(command.end(), args.begin(), args.end());
    m_pid = startLauncher(nodeCommand(run, node, command), "", out[1]);
    close(out[1]);
    m_out = out[0];
  }
  ~Peer() {
    if (m_pid > 0 && m_status == kRunning) {
      kill(-m_pid, SIGKILL);
      waitLauncher(m_pid, g_launcherTimeoutSeconds);
    }
    if (m_out >= 0) {
      close(m_out);
    }
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // The next line of output, "" when none came within the limit.
  std::string line(int limitSeconds = g_launcherTimeoutSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    for (;;) {
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p = {m_out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char chunk[256];
      ssize_t r = read(m_out, chunk, sizeof(chunk));
      if (r <= 0) {
        return "";
      }
      m_buffer.append(chunk, static_cast<size_t>(r));
    }
  }

  int wait() {
    m_status = waitLauncher(m_pid, g_launcherTimeoutSeconds);
    return m_status;
  }

 private:
  static constexpr int kRunning = -2;
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = kRunning;
  std::string m_buffer;
};

}  // namespace

TEST(RpmBusNodes, EchoOnNodeOneAnswersNodeZeroAndItsDeathFailsThePendingSend) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  Peer echo(run.path(), 1, {"echo"});
  std::string ready = echo.line();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << "\n" << readFile(run.nodePath(1, "log/syslog.log"));
  pid_t echoPid = static_cast<pid_t>(std::stol(ready.substr(6)));

  Peer client(run.path(), 0, {"client", "1"});
  EXPECT_EQ(client.line(), "reply 0 12 ping") << readFile(run.nodePath(0, "log/syslog.log"));
  ASSERT_EQ(client.line(), "pending");
  // The echo keeps the request; it dies with it.
  ASSERT_EQ(kill(echoPid, SIGKILL), 0);
  std::string completed = client.line();
  ASSERT_EQ(completed.rfind("completed 104 ", 0), 0u) << completed;  // RPM_ERR_PEER_GONE
  EXPECT_LT(std::stol(completed.substr(14)), 30000);
  EXPECT_EQ(client.line(), "calls 1");
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(echo.wait(), 128 + SIGKILL);
}

namespace {

class RpmBusFaults : public LauncherTest {
 protected:
  // `rpm_peer ping TO 2` run as node from: its output line.
  std::string ping(int from, int to) {
    std::string out;
    int status = launcher(
        {"node", std::to_string(from), "--", buildProgram("tests/rpm_peer"), "ping", std::to_string(to), "2"},
        &out);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }
};

}  // namespace

// The launcher's cut, heal, pause and resume, seen by bus programs of three
// nodes: a cut stops the traffic of that pair of nodes only, in either
// direction, until heal; a paused program answers nothing until resumed.
TEST_F(RpmBusFaults, CutStopsOnlyThatPairUntilHealAndPauseHoldsTheProgram) {
  LauncherProgram echo(nodeCommand(m_run.path(), 1, {buildProgram("tests/rpm_peer"), "echo"}));
  std::string ready = echo.line();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << "\n" << readFile(logPath(1));
  ASSERT_EQ(ping(0, 1), "ping 0");

  ASSERT_EQ(launcher({"cut", "1", "0"}), 0);
  EXPECT_EQ(ping(0, 1), "ping 110");  // RPM_ERR_TIMEOUT: the request vanished
  EXPECT_EQ(ping(2, 1), "ping 0");    // another node still reaches node 1
  ASSERT_EQ(launcher({"cut", "2", "1"}), 0);
  EXPECT_EQ(ping(2, 1), "ping 110");
  EXPECT_TRUE(waitForNodeLog(
      m_run.path(), 1, [&] { return logCount(1, "rpm: bus cut from nodes 0,2 (was 0)") == 1; }, 0))
      << readFile(logPath(1));  // the running echo took both cuts

  ASSERT_EQ(launcher({"heal"}), 0);
  EXPECT_EQ(ping(0, 1), "ping 0");
  EXPECT_EQ(ping(2, 1), "ping 0");

  ASSERT_EQ(launcher({"pause", "1"}), 0);
  EXPECT_EQ(ping(0, 1), "ping 110");
  ASSERT_EQ(launcher({"resume", "1"}), 0);
  EXPECT_EQ(ping(0, 1), "ping 0");
  ASSERT_EQ(launcher({"cut", "0", "1"}), 0);
  // Run as node 1 too, so last: its end removes node 1's pid file, which pause needs.
  EXPECT_EQ(ping(1, 1), "ping 0");  // programs of one node are never cut
  EXPECT_NE(launcher({"cut", "1", "1"}), 0);
  EXPECT_EQ(echo.stop(), 0);
}
