// Tests of the diagnose agent through the running channel: command
// registration, the built-in help, output ordering and splitting, prompts,
// the two command tables, removal of a running command, and the output
// functions called outside a command thread.
#include "platform/diag_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/diag_test_support.h"

namespace {

int32_t noopCmd(int32_t, char **) { return 0; }

// Arguments go through the buffer and the name goes out directly, so "echo a b" yields two
// datagrams, "a b " and then "echo\n". Without arguments nothing is buffered and "echo\n" is the
// whole output.
int32_t echoCmd(int32_t argc, char **argv) {
  for (int32_t i = 1; i < argc; i++) {
    DBG_PrintBuf("%s ", argv[i]);
  }
  DBG_Print("%s\n", argv[0]);
  return 0;
}

void echoHelp(const char *name, int32_t verbose) { DBG_Print("usage of %s verbose=%d\n", name, verbose); }

// Fills the buffer with 30 lines of 100 bytes and returns without sending, so the output depends
// on the agent flushing the buffer once the handler is done.
int32_t bigCmd(int32_t, char **) {
  std::string line(99, 'z');
  for (int i = 0; i < 30; i++) {
    DBG_PrintBuf("%s\n", line.c_str());  // 3000 bytes
  }
  return 0;
}

int32_t askCmd(int32_t, char **) {
  char input[64] = {};
  if (DBG_GetInput("name? ", input, sizeof(input)) != 0) {
    DBG_Print("no input\n");
    return -1;
  }
  DBG_Print("got %s\n", input);
  return 0;
}

int32_t usageCmd(int32_t, char **) {
  DBG_ShowUsageAndErrMsg("bad argument");
  return 0;
}

// Two letters, a space and a control byte: the last two show up as dots in the text column of the
// dump.
int32_t dumpCmd(int32_t, char **) {
  const unsigned char bytes[] = {'A', 'B', ' ', 0x01};
  DBG_PrintMemContext(bytes, sizeof(bytes));
  return 0;
}

// A command that holds its thread until the test lets it go.
struct Gate {
  // Guards entered and released. finished is atomic instead, because the removing thread reads it
  // without taking this lock.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<bool> finished{false};
};
// A handler receives nothing but its arguments, so blockCmd finds its gate here. Set it before the
// command is sent, and keep the gate alive until the handler has returned.
Gate *s_gate = nullptr;

// Reports that it is running, then holds its command thread until released. finished is set as the
// last step, so a removal that returns with it still false did not wait for the run.
int32_t blockCmd(int32_t, char **) {
  std::unique_lock<std::mutex> lock(s_gate->lock);
  s_gate->entered = true;
  s_gate->changed.notify_all();
  // The wait gives up the lock, which lets the test set released. The predicate covers spurious
  // wakeups and a release that comes before the wait.
  s_gate->changed.wait(lock, [] { return s_gate->released; });
  s_gate->finished.store(true);
  return 0;
}

// Starts from a zeroed record, and snprintf cuts longer names to 19 characters plus the NUL.
DiagCmdRecord record(const char *name, DiagCmdHandler handler = noopCmd, DiagCmdHelpFn help = nullptr,
                     const char *description = "test command") {
  DiagCmdRecord r = {};
  snprintf(r.name, sizeof(r.name), "%s", name);
  snprintf(r.description, sizeof(r.description), "%s", description);
  r.handler = handler;
  r.help = help;
  return r;
}

// Each test begins with echo in the diagnose table, which takes one of its 256 entries, and with
// m_client attached to the agent.
class AgentTest : public DiagChannelTest {
 protected:
  void SetUp() override {
    DiagChannelTest::SetUp();
    DiagCmdRecord echo = record("echo", echoCmd, echoHelp, "echo the arguments");
    ASSERT_EQ(DBG_RegCmd(&echo), 0);
    attach(m_client);
  }
};

TEST_F(AgentTest, RegistrationAcceptsOnlyValidNewNames) {
  // The order matters: disk_stat is a repeat because Disk_Stat was stored in lower case just
  // before it.
  struct Case {
    const char *name;
    DiagCmdHandler handler;
    int32_t rc;
    const char *logged;
  } cases[] = {
      {"Disk_Stat", noopCmd, 0, nullptr},
      {"disk_stat", noopCmd, -1, "RegCmd: disk_stat fail, repeat register"},
      {"x", noopCmd, -1, "Invalid diagnose pszCmd: x"},
      {"disk-stat", noopCmd, -1, "Invalid diagnose pszCmd: disk-stat"},
      {"help", noopCmd, -1, "cann't register diagnose pszCmd: help"},
      {"LS", noopCmd, -1, "cann't register diagnose pszCmd: ls"},
      {"attach", noopCmd, -1, "cann't register diagnose pszCmd: attach"},
      {"nohandler", nullptr, -1, "Invalid diagnose fnCmd"},
      {"abcdefghijklmnopqrs", noopCmd, 0, nullptr},  // 19 characters
  };
  for (const Case &c : cases) {
    // Drops earlier messages, so that a case cannot pass on the log line of a previous one.
    DbgLogCapture::clear();
    DiagCmdRecord r = record(c.name, c.handler);
    EXPECT_EQ(DBG_RegCmd(&r), c.rc) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(DbgLogCapture::contains(c.logged)) << c.name;
    }
  }
  // Filled by hand because record() would cut the name to 19 characters. That name is already
  // registered above, so the refusal would come from the duplicate and not from the length.
  DiagCmdRecord twenty = {};
  memcpy(twenty.name, "abcdefghijklmnopqrst", sizeof(twenty.name));  // no room for the NUL
  twenty.handler = noopCmd;
  EXPECT_EQ(DBG_RegCmd(&twenty), -1);
  EXPECT_EQ(DBG_RegCmd(nullptr), -1);

  // noopCmd prints nothing, so empty text means the command was found; an unknown name would bring
  // a "not found" error.
  EXPECT_EQ(m_client.run({"DISK_STAT"}), "");  // registered lower-cased, found lower-cased
}

TEST_F(AgentTest, The257thCommandIsRefused) {
  // echo holds one entry already.
  for (uint32_t i = 1; i < DIAG_MAX_CMDS; i++) {
    // i runs from 1 to 255, which together with echo fills the 256 entries. The temporary string
    // lives until the end of this statement, and record() has copied the name by then.
    DiagCmdRecord r = record(("cmd_" + std::to_string(i)).c_str());
    ASSERT_EQ(DBG_RegCmd(&r), 0) << i;
  }
  DiagCmdRecord extra = record("one_more");
  EXPECT_EQ(DBG_RegCmd(&extra), -1);
  EXPECT_TRUE(DbgLogCapture::contains("RegCmd: one_more fail, max support cmd num: 256"));
  // Freeing one entry is enough for the refused command to fit.
  ASSERT_EQ(DBG_UnRegCmd("cmd_7"), 0);
  EXPECT_EQ(DBG_RegCmd(&extra), 0);
}

TEST_F(AgentTest, BufferedOutputIsSentBeforeDirectOutput) {
  std::vector<DiagMsgBuf> got = m_client.command({"echo", "a", "b"});
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(std::string(got[0].data, got[0].head.dataLen), "a b ");
  EXPECT_EQ(std::string(got[1].data, got[1].head.dataLen), "echo\n");
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(got[i].head.msgType, DIAG_MSG_DATA);
    EXPECT_EQ(got[i].head.msgOption, DIAG_DATA_AGENT);
    EXPECT_EQ(got[i].head.agentId, 18U);
    EXPECT_EQ(got[i].head.clientId, m_client.clientId());
  }
  EXPECT_EQ(got[2].head.msgOption, DIAG_CMD_DONE);
}

TEST_F(AgentTest, BufferedOutputGoesInPiecesOf1023Bytes) {
  DiagCmdRecord big = record("big", bigCmd);
  ASSERT_EQ(DBG_RegCmd(&big), 0);
  std::vector<DiagMsgBuf> got = m_client.command({"big"});
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0].head.dataLen, 1023U);
  EXPECT_EQ(got[1].head.dataLen, 1023U);
  // 3000 bytes split into 1023 + 1023 + 954; the fourth message is the done message.
  EXPECT_EQ(got[2].head.dataLen, 3000U - 2046U);
  std::string expected;
  for (int i = 0; i < 30; i++) {
    expected += std::string(99, 'z') + "\n";
  }
  // The cuts fall inside lines (byte 1023 is in the 11th line), so the pieces are joined before
  // comparing.
  EXPECT_EQ(DiagTestPeer::text(got), expected);
}

TEST_F(AgentTest, HelpListsExplainsAndReportsUsageErrorsOnce) {
  // The last case below expects this text once: the first echo is explained, -x ends the parsing,
  // and the second "-c echo" is not reached.
  const std::string usage = "Error help:\nUsage: help [-c command[*]]\n";
  struct Case {
    std::vector<std::string> line;
    std::string text;
  } cases[] = {
      {{"help"}, "<command>        <description>\n echo             echo the arguments\n"},
      {{"help", "-c", "ECHO"}, "NAME\n        echo - echo the arguments\n\nusage of echo verbose=1\n"},
      {{"help", "-cecho"}, "NAME\n        echo - echo the arguments\n\nusage of echo verbose=1\n"},
      {{"help", "-c", "nosuch"}, "Error help: command `nosuch` not found\n"},
      {{"help", "-c"}, usage},
      {{"help", "-x"}, usage},
      {{"help", "stat"}, usage},
      {{"help", "-c", "echo", "-x", "-c", "echo"},
       "NAME\n        echo - echo the arguments\n\nusage of echo verbose=1\n" + usage},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(m_client.run(c.line), c.text) << c.line.size();
  }
}

TEST_F(AgentTest, HelpHidesACommandBeingRemovedAndRemovalWaitsForItsRun) {
  Gate gate;
  s_gate = &gate;
  DiagCmdRecord block = record("block", blockCmd);
  ASSERT_EQ(DBG_RegCmd(&block), 0);
  // Sent without collecting the reply, since the command cannot finish before the gate opens. Its
  // done message is read near the end of the test.
  ASSERT_TRUE(m_client.send(DIAG_MSG_CMD, DIAG_CMD_DIAGNOSE, 0, std::string("block") + '\0'));
  {
    std::unique_lock<std::mutex> lock(gate.lock);
    // The removal must start while the handler is running; otherwise there would be no run for it
    // to wait for.
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  std::atomic<bool> finishedBeforeReturn{false};
  // DBG_UnRegCmd blocks until the handler returns, so it needs its own thread while this one goes
  // on to open the gate. finished is sampled right after the call returns.
  std::thread remover([&] {
    (void)DBG_UnRegCmd("block");
    finishedBeforeReturn.store(gate.finished.load());
  });

  // The removal has begun once help no longer lists the command.
  DiagTestPeer other;
  ASSERT_EQ(other.login(), DIAG_CTRL_LOGIN_OK);
  attach(other);
  std::string listing;
  // The remover thread may not have reached the table yet, so help is asked again, up to 100
  // times, until block disappears.
  for (int i = 0; i < 100; i++) {
    listing = other.run({"help"});
    if (listing.find("block") == std::string::npos) {
      break;
    }
  }
  EXPECT_EQ(listing.find("block"), std::string::npos);
  EXPECT_EQ(other.run({"block"}), "");  // being removed: found, not run

  {
    std::lock_guard<std::mutex> lock(gate.lock);
    gate.released = true;
    gate.changed.notify_all();
  }
  // Joined before gate goes out of scope, as the thread uses it.
  remover.join();
  EXPECT_TRUE(finishedBeforeReturn.load());
  DiagMsgBuf done;
  ASSERT_TRUE(m_client.recv(&done));
  EXPECT_EQ(done.head.msgOption, DIAG_CMD_DONE);
  // With the removal complete, the name is unknown, unlike the silent answer during the removal.
  EXPECT_EQ(other.run({"block"}), "Error: command `block` not found.\n");
  s_gate = nullptr;
}

TEST_F(AgentTest, DiagnoseAndCliTablesAreSeparate) {
  DiagCmdRecord cli = record("clicmd", echoCmd);
  ASSERT_EQ(DBG_RegCmdToCLI(&cli), 0);
  EXPECT_EQ(m_client.run({"clicmd", "x"}, DIAG_CMD_DIAGNOSE), "Error: command `clicmd` not found.\n");
  EXPECT_EQ(m_client.run({"clicmd", "x"}, DIAG_CMD_CLI), "x clicmd\n");
  EXPECT_EQ(m_client.run({"echo"}, DIAG_CMD_CLI), "Error: command `echo` not found.\n");
  // The diagnose table has no such entry, and the failed call leaves the CLI entry in place for
  // the next line to remove.
  EXPECT_EQ(DBG_UnRegCmd("clicmd"), -1);
  EXPECT_EQ(DBG_UnRegCmdToCLI("CLICMD"), 0);
  EXPECT_EQ(m_client.run({"clicmd"}, DIAG_CMD_CLI), "Error: command `clicmd` not found.\n");
}

TEST_F(AgentTest, PromptInputReachesTheWaitingCommand) {
  DiagCmdRecord ask = record("ask", askCmd);
  ASSERT_EQ(DBG_RegCmd(&ask), 0);
  // The last argument is the operator's answer to the prompt, sent with its NUL.
  std::vector<DiagMsgBuf> got = m_client.command({"ask"}, DIAG_CMD_DIAGNOSE, std::string("bob") + '\0');
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].head.msgType, DIAG_MSG_PROMPT);
  EXPECT_EQ(std::string(got[0].data, got[0].head.dataLen), "name? ");
  EXPECT_EQ(DiagTestPeer::text(got), "got bob\n");
}

TEST_F(AgentTest, UsageErrorPrintsMessageUsageAndHint) {
  DiagCmdRecord usage = record("usage", usageCmd, echoHelp);
  ASSERT_EQ(DBG_RegCmd(&usage), 0);
  EXPECT_EQ(m_client.run({"usage"}),
            "bad argument\nUsage: usage of usage verbose=0\n\nTry `help -c usage` for more information\n");
}

TEST_F(AgentTest, MemoryDumpPadsShortLines) {
  DiagCmdRecord dump = record("dump", dumpCmd);
  ASSERT_EQ(DBG_RegCmd(&dump), 0);
  std::string expected = "0000h: 41 42 20 01 ";
  // Four of the 16 columns hold bytes; the other 12 are three blanks each, which keeps the text
  // column aligned.
  for (int i = 0; i < 12; i++) {
    expected += "   ";
  }
  expected += "; AB..............\n";
  EXPECT_EQ(m_client.run({"dump"}), expected);
}

TEST_F(AgentTest, OutputOutsideACommandThreadOnlyLogs) {
  DBG_Print("stray %d", 1);
  DBG_PrintBuf("stray");
  EXPECT_EQ(DBG_AgtSyncStatus(), -1);
  // The log carries the format string itself, with %d not filled in.
  EXPECT_TRUE(DbgLogCapture::contains("Invalid diagnose context: stray %d"));
  EXPECT_TRUE(DbgLogCapture::contains("DBG_PrintBuf: pCmdThrd is null"));
  EXPECT_EQ(m_client.run({"echo"}), "echo\n");  // nothing stray reached the client
}

TEST_F(AgentTest, SecondStartOnlyCounts) {
  EXPECT_EQ(DBG_DiagnoseAgentInit(99, "other"), 0);
  // Detaches the client so that ls can list the agents; it is attached again below before echo is
  // run.
  ASSERT_EQ(m_client.run({"attach", "0"}), "Detach success\n");
  std::string listing = m_client.run({"ls"});
  EXPECT_NE(listing.find("kemo"), std::string::npos);
  EXPECT_EQ(listing.find("other"), std::string::npos);
  EXPECT_EQ(DBG_DiagnoseAgentDestroy(), 0);  // back to one start: the agent still runs
  attach(m_client);
  EXPECT_EQ(m_client.run({"echo"}), "echo\n");
}

TEST_F(AgentTest, StoppedAgentLogsOutAndStopsAnswering) {
  ASSERT_EQ(DBG_DiagnoseAgentDestroy(), 0);
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose agent exit. agentId: 18 agentName: kemo"));
  // The relay outlives the agent and answers in its place.
  EXPECT_EQ(m_client.run({"echo"}),
            "Can't find attached AppId<18>. make sure the agent is alive, and try again.\n");
  // The relay handled the logout before this later command.
  EXPECT_TRUE(DbgLogCapture::contains("agent logout success, AppId: 18, name: kemo"));
  EXPECT_EQ(DBG_RegCmd(nullptr), -1);
  // A null record is refused in any state, so this valid one shows that registration is closed
  // after the stop.
  DiagCmdRecord r = record("late");
  EXPECT_EQ(DBG_RegCmd(&r), -1);
}

}  // namespace
