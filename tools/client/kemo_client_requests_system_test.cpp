// The request commands of kemo-client between node sandboxes, run through
// the launcher as users run them: the echo peer serves node 1's server
// endpoint and answers every request with the request itself, so what a
// command sent comes back and is printed by the reply printers.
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

// The echo peer as node 1, running until the test ends.
class EchoServer {
 public:
  explicit EchoServer(const std::string &run) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    m_pid =
        startLauncher({"--run", run, "node", "1", "--", buildProgram("tests/rpm_peer"), "echo"}, "", out[1]);
    close(out[1]);
    m_out = out[0];
  }
  ~EchoServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);  // reaches the peer through the launcher
      waitLauncher(m_pid, g_launcherTimeoutSeconds);
    }
    if (m_out >= 0) {
      close(m_out);
    }
  }
  EchoServer(const EchoServer &) = delete;
  EchoServer &operator=(const EchoServer &) = delete;

  // Its first line ("ready PID" once it serves), "" when none came in time.
  std::string firstLine() {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_launcherTimeoutSeconds);
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p = {m_out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(m_out, &c, 1) != 1) {
        return "";
      }
      line.push_back(c);
    }
    line.pop_back();
    return line;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// kemo-client as node 0; its exit status and standard output.
int runClient(const TestRunDir &run, const std::vector<std::string> &args, std::string *out) {
  std::vector<std::string> command = {"--run", run.path(), "node",
                                      "0",     "--",       buildProgram("tools/kemo-client")};
  command.insert(command.end(), args.begin(), args.end());
  std::string outPath = run.path() + "/client.out";
  int status = runLauncher(command, outPath);
  *out = readFile(outPath);
  return status;
}

TEST(KemoClientRequests, CommandsSendTheirPayloadAndPrintTheReply) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  EchoServer echo(run.path());
  std::string ready = echo.firstLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << "\n" << readFile(run.nodePath(1, "log/syslog.log"));

  struct Case {
    std::vector<std::string> args;
    int status;
    const char *printed;
  } cases[] = {
      // A scan echoed is no result set: printed as the operations sent.
      {{"--node", "1", "scan", "5", "t", "where=c:eq:i32=-5", "limit=2"},
       0,
       "reply opcode=25\n"
       "op=26 21:i32=5\n"
       "op=33 32:str=\"t\"\n"
       "op=28 22:str=\"t\" 23:str=\"c\" 24:u32=2 25:u32=2 26:i32=-5\n"
       "op=30 29:u64=0 30:u64=2\n"
       "op=32\n"},
      // The subscriber is this client: its node and its sid.
      {{"--node", "1", "--sid", "9", "subscribe", "4", "users"},
       4,
       "reply opcode=9 cannot be decoded: not a subscription answer\n"
       "op=9 3:i32=4 5:str=\"users\" 15:u16=0 16:u16=9 18:u64=0 44:u64=0 51:str=\"KEMO_DB_DEFAULT_NAME\"\n"},
      // The 16-byte keep comes back as an answer of result 3 (its type).
      {{"--node", "1", "session-keep", "77"}, 0, "session result=3 epoch=77\n"},
      {{"--node", "1", "set", "5", "insert:c:i32=1"}, 2, ""},      // refused before the bus
      {{"--node", "2", "--timeout", "1", "session-join"}, 1, ""},  // no server on node 2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    std::string out;
    EXPECT_EQ(runClient(run, c.args, &out), c.status) << readFile(run.nodePath(0, "log/syslog.log"));
    EXPECT_EQ(out, c.printed);
  }
}

// The serial id's counter (bytes 12-15 of the blob of operation 39) in the
// printed echo of a write; "" when the line is missing.
std::string serialCounter(const std::string &printed) {
  const std::string mark = "op=39 2:u64=0 15:blob=hex:";
  size_t at = printed.find(mark);
  if (at == std::string::npos || printed.size() < at + mark.size() + 32) {
    return "";
  }
  return printed.substr(at + mark.size() + 24, 8);
}

// Each run is a new process: a counter that started at 0 in every run would
// give two writes of one client in the same second the same serial id, and
// the server would take the second for a repeat of the first.
TEST(KemoClientRequests, WritesOfTwoRunsHaveDistinctSerialIds) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  EchoServer echo(run.path());
  ASSERT_EQ(echo.firstLine().rfind("ready ", 0), 0u);
  std::string first;
  std::string second;
  ASSERT_EQ(runClient(run, {"--node", "1", "set", "5", "table=t", "create-table"}, &first), 0);
  ASSERT_EQ(runClient(run, {"--node", "1", "set", "5", "table=t", "create-table"}, &second), 0);
  ASSERT_EQ(first.rfind("reply opcode=45\nop=38 3:i32=5 21:i32=5\n", 0), 0u) << first;
  ASSERT_NE(serialCounter(first), "") << first;
  ASSERT_NE(serialCounter(second), "") << second;
  EXPECT_NE(serialCounter(first), serialCounter(second));
}

}  // namespace
