// Client sessions on a real master: a kemo-client on node 2 joins and keeps a
// session with the master (node 0) of a three-node cluster; the monitor's
// configure renews every epoch, so the next checked keep is reset; a client
// that stops keeping loses its session after six seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class SessionSystem : public ClusterTest {
 protected:
  struct Answer {
    int result = -1;
    uint64_t epoch = 0;
  };

  // One session command of a client (node 2, sid) to the master.
  Answer session(uint16_t sid, const std::vector<std::string> &command) {
    std::vector<std::string> words = {"--node", "0", "--sid", std::to_string(sid)};
    words.insert(words.end(), command.begin(), command.end());
    std::string out = client(2, words);
    Answer a;
    unsigned long long epoch = 0;
    EXPECT_EQ(sscanf(out.c_str(), "session result=%d epoch=%llu", &a.result, &epoch), 2) << out;
    a.epoch = epoch;
    return a;
  }
};

TEST_F(SessionSystem, JoinKeepAndResetAfterConfigure) {
  ASSERT_EQ(up(3), 0);
  constexpr uint16_t sid = 21;
  Answer joined = session(sid, {"session-join", "5"});
  ASSERT_EQ(joined.result, 1);
  EXPECT_NE(joined.epoch, 0u);
  EXPECT_EQ(joined.epoch >> 48, 0u);  // the master's node id
  Answer kept = session(sid, {"session-keep", std::to_string(joined.epoch)});
  EXPECT_EQ(kept.result, 4);
  EXPECT_EQ(kept.epoch, joined.epoch);

  ctl({"op", "0", "configure"});
  ASSERT_TRUE(
      logCountReaches(0, "KEMO_SESSION_SERV: KEMO server update (local stie QX-2, 2-21) session epoch", 1));
  Answer reset = session(sid, {"session-keep", std::to_string(joined.epoch)});
  EXPECT_EQ(reset.result, 2);
  EXPECT_EQ(reset.epoch, 0u);

  Answer again = session(sid, {"session-join", "5"});
  EXPECT_EQ(again.result, 1);
  EXPECT_NE(again.epoch, 0u);
  EXPECT_NE(again.epoch, joined.epoch);

  // A resubscription carrying the ended session's epoch is refused with 92;
  // the new epoch passes that check.
  auto resubscribe = [&](uint64_t epoch) {
    return client(2, {"--node", "0", "--sid", std::to_string(sid), "resubscribe",
                      "epoch=" + std::to_string(epoch), "0:db_instance_record:1:1"});
  };
  std::string stale = resubscribe(joined.epoch);
  EXPECT_NE(stale.find("ack opcode=11 result=92"), std::string::npos) << stale;
  std::string current = resubscribe(again.epoch);
  EXPECT_NE(current.find("ack opcode=11 result="), std::string::npos) << current;
  EXPECT_EQ(current.find("result=92"), std::string::npos) << current;
}

TEST_F(SessionSystem, SessionNotKeptIsLostAfterSixSeconds) {
  ASSERT_EQ(up(3), 0);
  constexpr uint16_t sid = 22;
  auto start = std::chrono::steady_clock::now();
  Answer joined = session(sid, {"session-join", "6"});
  ASSERT_EQ(joined.result, 1);
  ASSERT_TRUE(logCountReaches(0, "KEMO_SESSION_SERV: session (site=local stie QX-2,nid=2,sid=22,pid=", 1));
  auto lost = std::chrono::steady_clock::now() - start;
  EXPECT_GE(lost, std::chrono::milliseconds(6000));
  EXPECT_GE(logCount(0,
                     "KEMO_SESSION_SERV: KEMO server receive client with site(local stie QX-2) nodeid(2) "
                     "sid(22) session status is down."),
            1u);
  Answer keep = session(sid, {"session-keep"});
  EXPECT_EQ(keep.result, 2);
  EXPECT_EQ(keep.epoch, 0u);
}

// kemo-client session-hold keeps its session across the time-out window and,
// after a configure renewed the epochs, is reset once and joins again.
TEST_F(SessionSystem, HeldSessionOutlivesTheTimeOutAndJoinsAgainAfterAReset) {
  ASSERT_EQ(up(3), 0);
  std::string outPath = m_run.path() + "/hold.out";
  pid_t hold = startLauncher({"--run", m_run.path(), "exec", "2", "--", buildProgram("tools/kemo-client"),
                              "--node", "0", "--sid", "23", "session-hold", "4"},
                             outPath);
  ASSERT_GT(hold, 0);
  auto count = [&](const std::string &part) { return countLinesWith(readLines(outPath), part); };
  // Four kept answers: at least 8 s since the join, past the 6 s time-out.
  ASSERT_TRUE(pollUntil([&] { return count("session result=4") >= 4; })) << readFile(outPath);
  EXPECT_EQ(count("session result=1"), 1u);
  EXPECT_EQ(logCount(0, "KEMO_SESSION_SERV: session (site=local stie QX-2,nid=2,sid=23,"), 0u);

  ctl({"op", "0", "configure"});
  ASSERT_TRUE(pollUntil([&] { return count("session result=2") >= 1 && count("session result=1") >= 2; }))
      << readFile(outPath);
  kill(hold, SIGTERM);  // reaches the client through the launcher
  EXPECT_EQ(waitLauncher(hold, g_launcherTimeoutSeconds), 0);
  std::vector<std::string> lines = readLines(outPath);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("session result=1 epoch=", 0), 0u) << readFile(outPath);
}

}  // namespace
