// Tests of the server's diagnose hook through the running channel: the
// "kemo" command as the server registers it, its help, the simulated
// online-upgrade sub-command once a frame row enables it, whole-line output
// datagrams and each command thread's own line buffer.
#include "platform/kemo_dbg.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diag_relay.h"
#include "platform/diag_test_support.h"

namespace {

// Drives the hook from the client's side: SetUp starts it, logs a test peer in and attaches it to
// application 18, and the tests compare the text or raw messages that come back. Tests that need a
// sub-command register their own frame rows and remove them again. TearDown unregisters the
// command before it destroys the agent and stops the relay, then restores the port for later
// tests. The sub-command list is emptied at each start, but the upgrade switch is not, so a test
// that turns it on must turn it off.
class KemoDbgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag_serverTestSetPort(0);
    ASSERT_EQ(kemoDbgInit(), 0);
    ASSERT_EQ(m_client.login(), DIAG_CTRL_LOGIN_OK);
    ASSERT_EQ(m_client.run({"attach", "18"}), "Attach AppId<18> success\n");
  }
  void TearDown() override {
    EXPECT_EQ(kemoDbgExit(), 0);
    (void)DBG_DiagnoseAgentDestroy();  // the server never stops the channel; tests do
    diag_serverTestStop();
    diag_serverTestSetPort(DIAG_RELAY_PORT);
  }

  DbgLogCapture m_log;
  DiagTestClock m_clock;
  DiagTestPeer m_client;
};

TEST_F(KemoDbgTest, ServerAgentIsListedAndItsCommandPrintsNothing) {
  ASSERT_EQ(m_client.run({"attach", "0"}), "Detach success\n");
  EXPECT_NE(m_client.run({"ls"}).find(" 18               1                kemo\n"), std::string::npos);
  ASSERT_EQ(m_client.run({"attach", "18"}), "Attach AppId<18> success\n");
  for (const std::vector<std::string> &line :
       std::vector<std::vector<std::string>>{{"kemo"}, {"kemo", "help"}, {"KEMO", "x", "y"}}) {
    // command() returns the raw messages, which shows that no empty data message is sent: with no
    // sub-commands, each of these lines ends in the help of an empty list, and kemoDiagFlush skips
    // an empty buffer.
    std::vector<DiagMsgBuf> got = m_client.command(line);
    ASSERT_EQ(got.size(), 1U) << line.size();  // only the done message
    EXPECT_EQ(got[0].head.msgType, DIAG_MSG_CMD);
    EXPECT_EQ(got[0].head.msgOption, DIAG_CMD_DONE);
  }
}

TEST_F(KemoDbgTest, HelpExplainsTheKemoCommandAndNothingMore) {
  EXPECT_EQ(m_client.run({"help", "-c", "kemo"}), "NAME\n        kemo - kemo process diagnose command\n\n");
  EXPECT_EQ(m_client.run({"help"}),
            "<command>        <description>\n kemo             kemo process diagnose command\n");
}

TEST_F(KemoDbgTest, SimulationStaysOffWithTheShippedFrameTable) {
  // The row is disabled, so the name is not found and the empty help list is printed instead.
  EXPECT_EQ(m_client.run({"kemo", "simulate_online_upgrade", "on", "V1"}), "");
  EXPECT_EQ(isSimulateOnlineUpgrade(), 0);
  char version[129] = {};
  EXPECT_EQ(setSimulateOnlineUpgradeSrcVer(version, 128), 0);
  // Compares all 129 bytes instead of stopping at the first NUL, so a stray write anywhere in the
  // buffer would show.
  EXPECT_EQ(std::string(version, sizeof(version)), std::string(sizeof(version), '\0'));
  EXPECT_EQ(setSimulateOnlineUpgradeSrcVer(nullptr, 128), -1);
}

TEST_F(KemoDbgTest, EnabledSimulateRowSwitchesAndReports) {
  const KemoDbgCmdFrame rows[] = {
      {"simulate_online_upgrade", kemoDiagCmdSimulateOnlineUpgrade, 1,
       "simulate_online_upgrade  {on/off} {src_version}"},
  };
  ASSERT_EQ(kemoDiagCmdReg(rows, 1), 0);
  EXPECT_EQ(kemoDiagCmdReg(rows, 1), -1);
  EXPECT_TRUE(DbgLogCapture::contains("KEMO_DEBUG_FRAME: cmd(simulate_online_upgrade) is exist already"));

  // The cases run in order and build on each other: the invalid ones expect the version set by the
  // first case to survive. The 200-character version comes back cut to 127, and the closing "off"
  // leaves the switch clear for other tests.
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int32_t on;
    std::string version;
  } cases[] = {
      {{"on", "V100R001C00"}, "Simulate upgrade ON,src:V100R001C00\n", 1, "V100R001C00"},
      {{"on"}, "Invalid para\n", 1, "V100R001C00"},
      {{"maybe"}, "Invalid para\n", 1, "V100R001C00"},
      {{}, "Invalid para\n", 1, "V100R001C00"},
      {{"offline"}, "Simulate upgrade off\n", 0, ""},
      {{"on", std::string(200, 'v')},
       "Simulate upgrade ON,src:" + std::string(127, 'v') + "\n",
       1,
       std::string(127, 'v')},
      {{"off"}, "Simulate upgrade off\n", 0, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> line = {"kemo", "simulate_online_upgrade"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(m_client.run(line), c.text) << c.text;
    EXPECT_EQ(isSimulateOnlineUpgrade(), c.on) << c.text;
    // One byte more than the size passed below, because the copied text carries no NUL of its own.
    char version[129] = {};
    ASSERT_EQ(setSimulateOnlineUpgradeSrcVer(version, 128), 0);
    EXPECT_EQ(std::string(version), c.version);
  }
  // The name is longer than the 16-character column, so just one space separates it from the
  // description.
  const std::string listing = "  simulate_online_upgrade simulate_online_upgrade  {on/off} {src_version}\n";
  EXPECT_EQ(m_client.run({"kemo"}), listing);
  EXPECT_EQ(m_client.run({"kemo", "nosuch"}), listing);
  EXPECT_EQ(m_client.run({"help", "-c", "kemo"}),
            "NAME\n        kemo - kemo process diagnose command\n\n" + listing);
  EXPECT_EQ(kemoDiagCmdUnreg(rows, 1), 0);
  EXPECT_EQ(m_client.run({"kemo"}), "");
}

int32_t manyLines(int32_t, char **) {
  for (int i = 0; i < 30; i++) {
    // Two digits, 47 dashes and the newline make 50 bytes, so 30 lines give 1500.
    kemoDiagPrint("%02d%s", i, std::string(47, '-').c_str());  // 50 bytes with the newline
  }
  return 0;
}

TEST_F(KemoDbgTest, LongOutputGoesInSeveralDatagramsOfWholeLines) {
  const KemoDbgCmdFrame rows[] = {{"lines", manyLines, 1, "many lines"}};
  ASSERT_EQ(kemoDiagCmdReg(rows, 1), 0);
  std::vector<DiagMsgBuf> got = m_client.command({"kemo", "lines"});
  std::string all;
  int datagrams = 0;
  for (const DiagMsgBuf &m : got) {
    if (m.head.msgType != DIAG_MSG_DATA) {
      continue;
    }
    datagrams++;
    EXPECT_LT(m.head.dataLen, KEMO_DBG_BUF_LEN);
    // A remainder would mean that a line was split between two datagrams.
    EXPECT_EQ(m.head.dataLen % 50, 0);
    EXPECT_EQ(m.data[m.head.dataLen - 1], '\n');
    all.append(m.data, m.head.dataLen);
  }
  // The first datagram carries 19 lines (950 bytes), as a 20th would reach the buffer's 1000; the
  // other 11 lines (550 bytes) follow at the final flush.
  EXPECT_EQ(datagrams, 2);
  EXPECT_EQ(all.size(), 1500U);
  EXPECT_EQ(all.substr(0, 3), "00-");
  EXPECT_EQ(all.substr(1450, 3), "29-");
  EXPECT_EQ(kemoDiagCmdUnreg(rows, 1), 0);
}

// Lets two commands go on only once both have printed their first line.
struct Meeting {
  std::mutex lock;
  std::condition_variable arrived;
  int count = 0;
  void arriveAndWait() {
    std::unique_lock<std::mutex> guard(lock);
    count++;
    arrived.notify_all();
    // Waiting on the count, not just the signal, lets the second arrival pass at once and ignores
    // spurious wake-ups. The count is never lowered, so only the first two arrivals are held
    // together.
    arrived.wait(guard, [this] { return count >= 2; });
  }
};
Meeting s_bothPrinted;

int32_t tagged(int32_t, char **argv) {
  // argv[0] is the sub-command's own name, so the tag from the client is argv[1].
  kemoDiagPrint("%s-1", argv[1]);
  s_bothPrinted.arriveAndWait();  // both commands hold a line before either flushes
  kemoDiagPrint("%s-2", argv[1]);
  return 0;
}

TEST_F(KemoDbgTest, TwoCommandsAtOnceKeepTheirLinesApart) {
  const KemoDbgCmdFrame rows[] = {{"tagged", tagged, 1, "tagged lines"}};
  ASSERT_EQ(kemoDiagCmdReg(rows, 1), 0);
  DiagTestPeer other;
  ASSERT_EQ(other.login(), DIAG_CTRL_LOGIN_OK);
  ASSERT_EQ(other.run({"attach", "18"}), "Attach AppId<18> success\n");

  // The first command cannot finish until the second one arrives, so it is sent from another
  // thread. With one shared buffer, the lines of "a" and "b" would end up in the same output.
  auto first = std::async(std::launch::async, [&] { return m_client.run({"kemo", "tagged", "a"}); });
  std::string second = other.run({"kemo", "tagged", "b"});
  EXPECT_EQ(first.get(), "a-1\na-2\n");
  EXPECT_EQ(second, "b-1\nb-2\n");
  EXPECT_EQ(kemoDiagCmdUnreg(rows, 1), 0);
}

TEST_F(KemoDbgTest, ExitRemovesTheCommand) {
  // TearDown calls kemoDbgExit once more and also expects 0, so removing an absent command must
  // not count as a failure.
  EXPECT_EQ(kemoDbgExit(), 0);
  EXPECT_EQ(m_client.run({"kemo"}), "Error: command `kemo` not found.\n");
}

TEST(KemoDbgStart, TakenRelayPortFailsTheRow) {
  DbgLogCapture log;
  DiagTestPeer holder;
  // The peer already occupies this port, so the relay cannot open it and kemoDbgInit stops before
  // registering the command.
  diag_serverTestSetPort(holder.port());
  EXPECT_EQ(kemoDbgInit(), -1);
  diag_serverTestSetPort(DIAG_RELAY_PORT);
  EXPECT_TRUE(DbgLogCapture::contains("KEMO_DEBUG_FRAME: init diagnose agent fail(-1)"));
}

TEST(KemoDbgFrame, RowsAreCheckedBeforeTheyAreAdded) {
  DbgLogCapture log;
  const KemoDbgCmdFrame noHandler[] = {{"x", nullptr, 1, "x"}};
  EXPECT_EQ(kemoDiagCmdReg(nullptr, 1), -1);
  EXPECT_TRUE(DbgLogCapture::contains("KEMO_DEBUG_FRAME: Assert fail: (NULL != cmdList)"));
  EXPECT_EQ(kemoDiagCmdReg(noHandler, 0), -1);
  EXPECT_TRUE(DbgLogCapture::contains("KEMO_DEBUG_FRAME: Assert fail: (0 != cmdNum)"));
  // The same table as above, now with a count of 1: this time the missing handler is what gets
  // rejected.
  EXPECT_EQ(kemoDiagCmdReg(noHandler, 1), -1);
  EXPECT_TRUE(DbgLogCapture::contains("KEMO_DEBUG_FRAME: input debug command invalid"));
  const KemoDiagField fields[] = {{1, "one"}, {2, "two"}};
  EXPECT_STREQ(kemoDiagFieldMap(fields, 2, 2), "two");
  EXPECT_STREQ(kemoDiagFieldMap(fields, 2, 3), "-");
}

}  // namespace
