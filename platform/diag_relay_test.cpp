// Tests of the diagnose relay over real UDP on loopback: the relay runs on a
// free port with the process's own agent (application 18 "kemo"); clients and
// stand-in agents are test sockets. The relay's clock stands still unless a
// test advances it, so expiry happens exactly when a test asks for it.
#include "platform/diag_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/diag_agent.h"
#include "platform/diag_test_support.h"

namespace {

// Counts runs of the echo command across the whole process. It keeps its value from one test to
// the next, so a test that checks it has to reset it first.
std::atomic<int> s_echoRuns{0};

// Starts at argv[1], so the command name is not printed, and puts a space after each argument. An
// empty argument therefore shows as one extra space, and the output ends with a space before the
// newline.
int32_t relayEchoCmd(int32_t argc, char **argv) {
  s_echoRuns.fetch_add(1);
  for (int32_t i = 1; i < argc; i++) {
    DBG_PrintBuf("%s ", argv[i]);
  }
  DBG_Print("\n");
  return 0;
}

// ASSERT_EQ needs a void function and leaves just this helper when it fails; the calling test is
// marked failed but runs on.
void registerEcho() {
  DiagCmdRecord echo = {"echo", "echo the arguments", relayEchoCmd, nullptr};
  ASSERT_EQ(DBG_RegCmd(&echo), 0);
}

// Builds one row of the "ls" table: a space, the id padded to 16 columns, the state, here fixed at
// 1 and padded the same way, then the name. These columns take 35 characters, so a name longer
// than 91 would be cut by the 128-byte buffer.
std::string lsLine(uint32_t appId, const std::string &name) {
  char line[128];
  snprintf(line, sizeof(line), " %-16u %-16u %s\n", appId, 1U, name.c_str());
  return line;
}

const std::string kLsHead = "<AppId>        <State>            <AppName>\n";

using RelayTest = DiagChannelTest;

TEST_F(RelayTest, LoginGivesTheClientItsUdpPortAsId) {
  EXPECT_EQ(m_client.lastAnswer().msgType, DIAG_MSG_CONTROL);
  EXPECT_EQ(m_client.lastAnswer().msgOption, DIAG_CTRL_LOGIN_OK);
  // The peer logs in with client id 0 and takes its id from the answer, so this checks the number
  // the relay handed out against the port of the peer's own socket.
  EXPECT_EQ(m_client.clientId(), m_client.port());
  // The relay logs after answering; one more round trip and the line is there.
  (void)m_client.run({"ls"});
  EXPECT_TRUE(DbgLogCapture::contains("client login success, clientId: " + std::to_string(m_client.port())));
}

TEST_F(RelayTest, LsListsTheLoggedInAgentByItsBaseName) {
  // The row is spelled out here instead of being built by lsLine, which pins the column widths
  // independently of the helper. The upper-case run below must give the same table.
  EXPECT_EQ(m_client.run({"ls"}), kLsHead + " 18               1                kemo\n");
  EXPECT_EQ(m_client.run({"LS"}), kLsHead + lsLine(18, "kemo"));
}

TEST_F(RelayTest, AttachAnswersOutputThenControlThenDone) {
  std::vector<DiagMsgBuf> got = m_client.command({"attach", "18"});
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(std::string(got[0].data, got[0].head.dataLen), "Attach AppId<18> success\n");
  EXPECT_EQ(got[0].head.msgType, DIAG_MSG_DATA);
  EXPECT_EQ(got[0].head.msgOption, DIAG_DATA_RELAY);
  EXPECT_EQ(got[1].head.msgType, DIAG_MSG_CONTROL);
  EXPECT_EQ(got[1].head.msgOption, DIAG_CTRL_ATTACH_OK);
  EXPECT_EQ(got[1].head.agentId, 18U);
  EXPECT_EQ(got[2].head.msgType, DIAG_MSG_CMD);
  EXPECT_EQ(got[2].head.msgOption, DIAG_CMD_DONE);
  // Agent id 0 marks a done message the relay made itself; one that comes from the agent carries
  // the agent's id, 18 in the unknown-command test.
  EXPECT_EQ(got[2].head.agentId, 0U);
  EXPECT_EQ(got[2].head.clientId, m_client.clientId());

  // Id 0 detaches. The control message is still the attach-ok option, now with agent id 0, and the
  // "status" line after it must be turned away for want of an agent.
  got = m_client.command({"attach", "0"});
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(DiagTestPeer::text(got), "Detach success\n");
  EXPECT_EQ(got[1].head.msgOption, DIAG_CTRL_ATTACH_OK);
  EXPECT_EQ(got[1].head.agentId, 0U);
  EXPECT_EQ(m_client.run({"status"}), "Please exec `attach <AppId>` first.\n");
}

TEST_F(RelayTest, AttachErrorsPrintTheirTextAndOnlyAnUnknownAgentIsRefused) {
  const std::string unknown =
      "Error attach: beyond domanial argument.\nUsage: attach AppId.\nTry `ls` to find available AppId.\n";
  // Malformed arguments yield just text and done, while a well-formed id with no agent behind it,
  // 99, also brings the refusal. 2147483648 is one above the largest int32_t and counts as
  // malformed, not as unknown.
  struct Case {
    std::vector<std::string> line;
    std::string text;
    bool refused;  // Control option 9 before the done message
  } cases[] = {
      {{"attach"}, "Invalid Arg number,you can only input two args.\n", false},
      {{"attach", "18", "19"}, "Invalid Arg number,you can only input two args.\n", false},
      {{"attach", "abc"}, "Invalid AppId.\n", false},
      {{"attach", "-1"}, "Invalid AppId.\n", false},
      {{"attach", ""}, "Invalid AppId.\n", false},
      {{"attach", "2147483648"}, "Invalid AppId.\n", false},
      {{"attach", "99"}, unknown, true},
  };
  for (const Case &c : cases) {
    std::vector<DiagMsgBuf> got = m_client.command(c.line);
    // An empty result means no done message came; stopping here keeps got.back() below from
    // reading an empty vector.
    ASSERT_FALSE(got.empty()) << c.line.size();
    EXPECT_EQ(DiagTestPeer::text(got), c.text);
    int controls = 0;
    for (const DiagMsgBuf &m : got) {
      if (m.head.msgType == DIAG_MSG_CONTROL) {
        controls++;
        EXPECT_EQ(m.head.msgOption, DIAG_CTRL_ATTACH_REFUSED);
      }
    }
    EXPECT_EQ(controls, c.refused ? 1 : 0) << c.text;
    EXPECT_EQ(got.back().head.msgOption, DIAG_CMD_DONE);
  }
  // None of the failed attaches may have left the client attached, so the relay still asks for
  // one.
  EXPECT_EQ(m_client.run({"status"}), "Please exec `attach <AppId>` first.\n");
}

TEST_F(RelayTest, HelpListsRelayCommandsUntilAttachedThenTheAgentAnswers) {
  // Registered before the first "help", so that the relay's list is shown to leave out agent
  // commands even when one exists.
  registerEcho();
  EXPECT_EQ(m_client.run({"help"}),
            "<command>        <description>\n"
            " ls               list Id of registed App\n"
            " attach           attach to a running AppId\n"
            " help             show help information\n");
  attach(m_client);
  EXPECT_EQ(m_client.run({"help"}),
            "<command>        <description>\n"
            " echo             echo the arguments\n");
}

TEST_F(RelayTest, UnknownCommandPrintsTheErrorTextThenTheAgentsDone) {
  attach(m_client);
  std::vector<DiagMsgBuf> got = m_client.command({"NoSuch", "x"});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(DiagTestPeer::text(got), "Error: command `nosuch` not found.\n");
  EXPECT_EQ(got.back().head.msgType, DIAG_MSG_CMD);
  EXPECT_EQ(got.back().head.msgOption, DIAG_CMD_DONE);
  EXPECT_EQ(got.back().head.agentId, 18U);
}

TEST_F(RelayTest, ForwardedLineReachesTheAgentWithItsNameLowerCased) {
  registerEcho();
  attach(m_client);
  // Only the command name changes case. The empty argument survives because the line is sent with
  // a NUL after each argument, so two NULs in a row still delimit one.
  EXPECT_EQ(m_client.run({"ECHO", "Hello", "", "World"}), "Hello  World \n");
}

TEST_F(RelayTest, FifthClientIsRefusedUntilASilentOneExpires) {
  // The fixture's client already holds one of the 4 entries, so second, third and fourth fill the
  // table and fifth finds it full.
  DiagTestPeer second, third, fourth, fifth;
  ASSERT_EQ(second.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_EQ(third.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_EQ(fourth.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_EQ(fifth.login(), DIAG_CTRL_LOGIN_REFUSED);
  EXPECT_EQ(fifth.lastAnswer().clientId, 0U);

  // The clock has stood still since the logins, so this one step makes all four entries 10001 ms
  // silent, just past the 10000 ms limit.
  DiagTestClock::advance(DIAG_ALIVE_EXPIRY_MS + 1);
  ASSERT_EQ(fifth.login(), DIAG_CTRL_LOGIN_OK);
  EXPECT_EQ(fifth.clientId(), fifth.port());
}

TEST_F(RelayTest, LogoutFreesTheClientsEntry) {
  DiagTestPeer second, third, fourth, fifth;
  ASSERT_EQ(second.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_EQ(third.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_EQ(fourth.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_TRUE(second.send(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGOUT, 0));
  DiagMsgBuf answer;
  // Waiting for the answer makes sure the relay has handled the logout before fifth logs in. The
  // clock is not advanced here, so the free entry can come only from the logout.
  ASSERT_TRUE(second.recv(&answer));
  EXPECT_EQ(answer.head.msgOption, DIAG_CTRL_LOGOUT_DONE);
  EXPECT_EQ(fifth.login(), DIAG_CTRL_LOGIN_OK);
}

TEST_F(RelayTest, DatagramWithWrongChecksumIsIgnoredAndTheNextIsServed) {
  DiagTestPeer peer;
  // A login that would attach to 99 at once, its checksum spoilt.
  DiagMsgBuf bad;
  diag_initMsgHead(&bad.head);
  bad.head.msgType = DIAG_MSG_CONTROL;
  bad.head.msgOption = DIAG_CTRL_CLIENT_LOGIN;
  bad.head.agentId = 99;
  // Computed after the other fields are set, then one bit is flipped: the result is sure to differ
  // from the right checksum, and nothing else in the head is wrong.
  bad.head.crc32 = diag_createCrc32(&bad, DIAG_HEAD_LEN) ^ 1U;
  ASSERT_TRUE(peer.sendRaw(&bad, DIAG_HEAD_LEN));

  ASSERT_EQ(peer.login(0), DIAG_CTRL_LOGIN_OK);  // the first answer is for the valid login
  // The spoilt login asked for agent 99; a 0 here and the refused "status" below show that nothing
  // of it was kept.
  EXPECT_EQ(peer.lastAnswer().agentId, 0U);
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose recv msg check crc fail"));
  EXPECT_EQ(peer.run({"status"}), "Please exec `attach <AppId>` first.\n");
}

TEST_F(RelayTest, LiveAgentIdIsNotTakenOverFromAnotherAddressUntilItExpires) {
  DiagTestPeer first, second;
  // Logs a peer in as agent 77, with the NUL-terminated name as data, and gives the answer's
  // option. It returns -1 on failure rather than asserting, since gtest's fatal assertions cannot
  // be used in a function that returns a value.
  auto agentLogin = [](DiagTestPeer &agent, const char *name) {
    std::string data(name);
    data.push_back('\0');
    if (!agent.send(DIAG_MSG_CONTROL, DIAG_CTRL_AGENT_LOGIN, 77, data, 0)) {
      return -1;
    }
    DiagMsgBuf answer;
    return agent.recv(&answer) ? static_cast<int>(answer.head.msgOption) : -1;
  };
  ASSERT_EQ(agentLogin(first, "alpha"), DIAG_CTRL_LOGIN_OK);
  EXPECT_EQ(agentLogin(second, "beta"), DIAG_CTRL_LOGIN_REFUSED);
  EXPECT_NE(m_client.run({"ls"}).find(lsLine(77, "alpha")), std::string::npos);

  // Nor does a keep-alive from the other address take it.
  ASSERT_TRUE(second.send(DIAG_MSG_ALIVE, DIAG_ALIVE_AGENT, 77, std::string("beta") + '\0', 0));
  // The keep-alive's outcome is read from the table: this "ls" is sent after it and handled by the
  // same relay thread, so its listing shows whether beta got in.
  std::string listing = m_client.run({"ls"});
  EXPECT_NE(listing.find(lsLine(77, "alpha")), std::string::npos) << listing;
  EXPECT_EQ(listing.find("beta"), std::string::npos) << listing;

  // This ages the entry of m_client as well, yet its "ls" below is still expected to be answered
  // without a new login.
  DiagTestClock::advance(DIAG_ALIVE_EXPIRY_MS + 1);
  EXPECT_EQ(agentLogin(second, "beta"), DIAG_CTRL_LOGIN_OK);
  listing = m_client.run({"ls"});
  EXPECT_NE(listing.find(lsLine(77, "beta")), std::string::npos) << listing;
  EXPECT_EQ(listing.find("alpha"), std::string::npos) << listing;
}

TEST_F(RelayTest, LiveClientIdIsNotTakenOverFromAnotherAddressUntilItExpires) {
  // Attached first, so that the "nosuch" line further down can tell whether the intruder's "attach
  // 0" detached this client: only an attached client gets the agent's error text.
  attach(m_client);
  // Same port on another loopback address: the same client id, claimed from elsewhere.
  DiagTestPeer intruder("127.0.0.2", m_client.port());
  ASSERT_TRUE(intruder.ok());
  EXPECT_EQ(intruder.login(), DIAG_CTRL_LOGIN_REFUSED);

  // The refused login left the intruder with id 0, so the id is set by hand to send commands under
  // the other client's number. The relay must compare the address too, and still end each refused
  // line with a done message.
  intruder.setClientId(m_client.clientId());
  EXPECT_EQ(intruder.run({"attach", "0"}),
            "Invalid client Id<" + std::to_string(m_client.clientId()) + ">, please login again.\n");
  EXPECT_EQ(intruder.run({"status"}),
            "Invalid client Id<" + std::to_string(m_client.clientId()) + ">, please login again.\n");
  EXPECT_EQ(m_client.run({"nosuch"}), "Error: command `nosuch` not found.\n");  // still attached

  DiagTestClock::advance(DIAG_ALIVE_EXPIRY_MS + 1);
  EXPECT_EQ(intruder.login(), DIAG_CTRL_LOGIN_OK);
  EXPECT_EQ(intruder.clientId(), m_client.port());
}

TEST_F(RelayTest, LineThatCannotBeSplitRunsNothingAndEndsWithDone) {
  registerEcho();
  attach(m_client);
  // The command name takes a slot as well, so this line has 128 arguments, one more than is
  // accepted. The single datagram expected back is the done message, without any output.
  std::vector<std::string> line(DIAG_ARGV_SLOTS, "x");
  line[0] = "echo";
  std::vector<DiagMsgBuf> got = m_client.command(line);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].head.msgType, DIAG_MSG_CMD);
  EXPECT_EQ(got[0].head.msgOption, DIAG_CMD_DONE);
  EXPECT_TRUE(DbgLogCapture::contains("input cmd has too much argc<128>"));

  line.pop_back();  // 127 arguments are taken
  // Earlier tests in the same process may have run echo already.
  s_echoRuns.store(0);
  std::string expected;
  // Starts at 1 to skip the name: 127 arguments give 126 times "x ".
  for (size_t i = 1; i < line.size(); i++) {
    expected += "x ";
  }
  EXPECT_EQ(m_client.run(line), expected + "\n");
  EXPECT_EQ(s_echoRuns.load(), 1);
}

// Does not use the fixture, whose SetUp would already have started a relay; hence the log capture
// of its own.
TEST(RelayStart, PortAlreadyBoundFailsTheStartWithItsLogLine) {
  DbgLogCapture log;
  // Keeps a free port bound for the whole test, so the relay's bind to the same address and port
  // fails with errno 98, EADDRINUSE on Linux.
  DiagTestPeer holder;
  ASSERT_TRUE(holder.ok());
  diag_serverTestSetPort(holder.port());
  EXPECT_EQ(DBG_DiagnoseAgentInit(18, "kemo"), -1);
  // The port setting outlives the test, so the default is put back.
  diag_serverTestSetPort(DIAG_RELAY_PORT);
  EXPECT_TRUE(DbgLogCapture::contains("Diagnose can not bind to local address, errno(98)."));
  DiagCmdRecord record = {"stat", "", [](int32_t, char **) { return 0; }, nullptr};
  EXPECT_EQ(DBG_RegCmd(&record), -1);  // no agent either
  EXPECT_TRUE(DbgLogCapture::contains("Agent is not init"));
}

}  // namespace
