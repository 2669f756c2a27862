// The request entry of the real kemo server, run as node 0 through the
// launcher, with kemo-client (and, for the one message the client library
// cannot flag compressed, the raw bus client serv_probe) as further programs
// of node 0: a ready standby answers the status query and frees a write or a
// schema query unanswered; made a working master through the test-build
// request, it answers an unknown opcode with error 82 and a compressed write
// with -1.
// Waits on the node's log through inotify and on the launcher through its
// pidfd, always bounded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

class ServRpmSystem : public ServerNodeTest {
 protected:
  size_t logCount(const std::string &part) const { return ServerNodeTest::logCount(0, part); }

  // Runs a program of the build as a further program of node 0: its exit
  // status and its output lines.
  int onNode0(const std::string &program, const std::vector<std::string> &args,
              std::vector<std::string> *lines) {
    std::string out = m_run.path() + "/client.out";
    std::vector<std::string> command = {buildProgram(program)};
    command.insert(command.end(), args.begin(), args.end());
    int status = runLauncher(nodeCommand(m_run.path(), 0, command), out);
    *lines = readLines(out);
    return status;
  }

  // kemo-client raw, waiting at most timeout seconds for the reply.
  int client(const std::vector<std::string> &raw, std::vector<std::string> *lines,
             const std::string &timeout = "8") {
    std::vector<std::string> args = {"--timeout", timeout, "raw"};
    args.insert(args.end(), raw.begin(), raw.end());
    return onNode0("tools/kemo-client", args, lines);
  }
};

TEST_F(ServRpmSystem, StandbyAnswersStatusAndWorkingMasterAnswersErrors) {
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
