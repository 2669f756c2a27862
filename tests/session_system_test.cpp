// Client sessions on a real master: a kemo-client on node 2 joins and keeps a
// session with the master (node 0) of a three-node cluster; the monitor's
// configure renews every epoch, so the next checked keep is reset; a client
// that stops keeping loses its session after six seconds. A session that
// ends, by a reset or a time-out, takes the client's subscriptions with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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

  // One publication line of a listener: the version it confirms, its own.
  struct Heard {
    uint64_t registered = 0;
    uint64_t version = 0;
    bool operator==(const Heard &o) const { return registered == o.registered && version == o.version; }
  };

  // The publications of table t1 in a listener's output so far, in order.
  static std::vector<Heard> publications(const std::string &path) {
    std::vector<Heard> heard;
    for (const std::string &line : readLines(path)) {
      int db = 0;
      char table[80] = "";
      unsigned long long registered = 0;
      unsigned long long version = 0;
      if (sscanf(line.c_str(), "publication db=%d table=\"%79[^\"]\" registered=%llu version=%llu", &db,
                 table, &registered, &version) == 4 &&
          std::string(table) == "t1") {
        heard.push_back(Heard{registered, version});
      }
    }
    return heard;
  }

  // Waits until the listener has heard count publications; all it heard.
  std::vector<Heard> hear(const std::string &path, size_t count) {
    std::vector<Heard> heard;
    EXPECT_TRUE(pollUntil([&] {
      heard = publications(path);
      return heard.size() >= count;
    })) << readFile(path);
    return heard;
  }

  // A row of t1 written on the master and acknowledged.
  void write(const std::string &db, const std::string &key) {
    std::string out;
    EXPECT_TRUE(writeToMaster({db, "table=t1", "key=" + key, "insert:v:i64=1"}, &out)) << out;
  }

  std::string resubscribe(uint16_t sid, uint64_t epoch, const std::vector<std::string> &entries) {
    std::vector<std::string> words = {
        "--node", "0", "--sid", std::to_string(sid), "resubscribe", "epoch=" + std::to_string(epoch)};
    words.insert(words.end(), entries.begin(), entries.end());
    return client(2, words);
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

namespace {

// A listener on node 2 (sid 24) subscribed to t1 under a session. The
// configure's reset ends the session and its subscription: the next write
// reaches the listener only through the resubscription with the new epoch,
// which brings again every version after the one it reports. The ended
// epoch's resubscription is refused with 92 and registers none of its
// entries. The session not kept is lost after six seconds, and its
// subscription with it.
TEST_F(SessionSystem, AnEndedSessionTakesItsSubscriptionsWithIt) {
  ASSERT_EQ(up(3), 0);
  std::string db = createDatabase("sdb", "test_view_src");
  ASSERT_FALSE(db.empty());
  constexpr uint16_t sid = 24;
  const std::string listenPath = m_run.path() + "/listen.out";
  pid_t listener = startLauncher({"--run", m_run.path(), "exec", "2", "--", buildProgram("tools/kemo-client"),
                                  "--sid", std::to_string(sid), "listen"},
                                 listenPath);
  ASSERT_GT(listener, 0);
  ASSERT_TRUE(
      pollUntil([&] { return countLinesWith(readLines(listenPath), "listening node=2 sid=24") == 1; }));

  Answer joined = session(sid, {"session-join", "5"});
  ASSERT_EQ(joined.result, 1);
  std::string out = client(2, {"--node", "0", "--sid", std::to_string(sid), "subscribe", db, "t1"});
  unsigned long long start = 0;
  ASSERT_NE(out.find("subscribed db=" + db), std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + out.find("version="), "version=%llu", &start), 1) << out;
  write(db, "a");
  std::vector<Heard> heard = hear(listenPath, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].registered, start);
  const uint64_t first = heard[0].version;

  ctl({"op", "0", "configure"});
  ASSERT_TRUE(
      logCountReaches(0, "KEMO_SESSION_SERV: KEMO server update (local stie QX-2, 2-24) session epoch", 1));
  Answer reset = session(sid, {"session-keep", std::to_string(joined.epoch)});
  EXPECT_EQ(reset.result, 2);
  write(db, "b");

  // Both entries carry the ended epoch: refused, neither registered.
  const std::string back = std::to_string(first - 1);
  out = resubscribe(sid, joined.epoch, {db + ":t1:" + back + ":" + back, db + ":t3:" + back + ":" + back});
  EXPECT_NE(out.find("ack opcode=11 result=92"), std::string::npos) << out;
  EXPECT_EQ(logCount(0, "nid(2),sid(24)."), 0u);  // no catch-up started

  Answer again = session(sid, {"session-join", "5"});
  ASSERT_EQ(again.result, 1);
  EXPECT_NE(again.epoch, joined.epoch);
  out = resubscribe(sid, again.epoch, {db + ":t1:" + back + ":" + back});
  EXPECT_NE(out.find("ack opcode=11 result=0"), std::string::npos) << out;
  EXPECT_EQ(logCount(0, "nid(2),sid(24)."), 1u);
  Answer kept = session(sid, {"session-keep", std::to_string(again.epoch)});
  auto keptAt = std::chrono::steady_clock::now();
  EXPECT_EQ(kept.result, 4);
  // The first version again, from the one reported, then b's: b was not
  // delivered under the ended subscription.
  heard = hear(listenPath, 3);
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard[1], (Heard{first - 1, first}));
  EXPECT_EQ(heard[2].registered, first);
  const uint64_t second = heard[2].version;
  EXPECT_GT(second, first);

  // No more keeps: the session ends after six seconds, and its subscription
  // with it: c reaches the listener only through a new resubscription.
  // The time-out is logged once the subscriptions are gone.
  ASSERT_TRUE(logCountReaches(0, "KEMO_SESSION_SERV: session (site=local stie QX-2,nid=2,sid=24,pid=", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - keptAt, std::chrono::milliseconds(5000));
  write(db, "c");
  const std::string behind = std::to_string(second - 1);
  out = resubscribe(sid, 0, {db + ":t1:" + behind + ":" + behind});
  EXPECT_NE(out.find("ack opcode=11 result=0"), std::string::npos) << out;
  heard = hear(listenPath, 5);
  ASSERT_GE(heard.size(), 5u);
  EXPECT_EQ(heard[3], (Heard{second - 1, second}));
  EXPECT_EQ(heard[4].registered, second);
  EXPECT_EQ(heard.size(), 5u) << readFile(listenPath);
  kill(listener, SIGTERM);
  EXPECT_EQ(waitLauncher(listener, g_launcherTimeoutSeconds), 0);
}

}  // namespace
