// Publication on a real three-node cluster, driven as users drive it: a
// `kemo-client listen` beside node 2 (sid 12) subscribed to table t1 of a
// database whose type holds t1 and t3; writers on the master touching t1, t3
// or both. Every version touching t1 reaches the listener once, in order,
// each naming the version it confirmed before; a resubscription 500 versions
// back brings the versions it missed, in order, then the live ones; one 1000
// back is refused with 89 and one ahead of the database with -1; a table
// the database does not have is refused with -1 (opcode 10); a listener
// stopped past the bus time-out gets the version again, then the rest; 60
// versions in a row that leave its table alone bring two notices; a
// database held only in the master's memory is refused with 12.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr const char *kSid = "12";

class PublicationSystem : public ClusterTest {
 protected:
  // One publication or notice line of the listener.
  struct Heard {
    bool publication = false;
    bool notice = false;
    std::string table;
    uint64_t registered = 0;
    uint64_t version = 0;
  };

  std::string clientProgram() { return buildProgram("tools/kemo-client"); }

  // Starts the cluster and creates database sdb (tables t1, t3); its id.
  std::string createDatabase() {
    if (up(3) != 0) return "";
    return ClusterTest::createDatabase("sdb", "test_view_src");
  }

  // Reads the listener's output as it comes, so that it never waits on a
  // full pipe (it acknowledges only after printing).
  class Drain {
   public:
    explicit Drain(LauncherProgram &program)
        : m_reader([this, &program] {
            while (!m_stop.load()) {
              std::string line = program.line(1);
              if (line.empty()) continue;
              std::lock_guard<std::mutex> guard(m_lock);
              m_lines.push_back(line);
              m_cv.notify_all();
            }
          }) {}
    ~Drain() {
      m_stop.store(true);
      m_reader.join();
    }
    // The next line, "" when none came within the launcher's time limit.
    std::string line() {
      std::unique_lock<std::mutex> lk(m_lock);
      if (!m_cv.wait_for(lk, std::chrono::seconds(g_launcherTimeoutSeconds),
                         [&] { return !m_lines.empty(); })) {
        return "";
      }
      std::string l = m_lines.front();
      m_lines.pop_front();
      return l;
    }

   private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_lines;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
  };

  // The next publication or notice line, skipping the rest; nothing (both
  // flags false) when none came in time.
  static Heard next(Drain &listener) {
    for (;;) {
      std::string line = listener.line();
      if (line.empty()) return Heard{};
      Heard h;
      char table[80] = "";
      unsigned long long registered = 0;
      unsigned long long version = 0;
      int db = 0;
      if (sscanf(line.c_str(), "publication db=%d table=\"%79[^\"]\" registered=%llu version=%llu", &db,
                 table, &registered, &version) == 4) {
        h.publication = true;
      } else if (sscanf(line.c_str(), "version-notice db=%d table=\"%79[^\"]\" version=%llu", &db, table,
                        &version) == 3) {
        h.notice = true;
      } else {
        continue;
      }
      h.table = table;
      h.registered = registered;
      h.version = version;
      return h;
    }
  }

  // `kemo-write-bench` on the master: count one-row writes to table.
  void bench(const std::string &db, const std::string &table, int count, const std::string &prefix) {
    std::string out;
    EXPECT_EQ(launcher({"exec", "0", "--", buildProgram("tools/kemo-write-bench"), "--db", db, "--table",
                        table, "--prefix", prefix, "--count", std::to_string(count)},
                       &out, scaledSeconds(600)),
              0)
        << out;
  }

  std::string set(const std::string &db, const std::vector<std::string> &ops) {
    std::vector<std::string> words = {"set", db};
    words.insert(words.end(), ops.begin(), ops.end());
    return client(0, words);
  }

  // The t1 publications heard until version `until`; fails on anything out
  // of order. Notices are counted in *notices.
  std::vector<uint64_t> hearUntil(Drain &listener, uint64_t until, uint64_t *confirmed,
                                  size_t *notices = nullptr) {
    std::vector<uint64_t> heard;
    while (heard.empty() || heard.back() < until) {
      Heard h = next(listener);
      if (!h.publication && !h.notice) {
        ADD_FAILURE() << "nothing heard after " << heard.size() << " publications, waiting for " << until;
        break;
      }
      EXPECT_EQ(h.table, "t1");
      if (h.notice) {
        if (notices != nullptr) (*notices)++;
        continue;
      }
      EXPECT_EQ(h.registered, *confirmed) << "version " << h.version;
      *confirmed = h.version;
      heard.push_back(h.version);
    }
    return heard;
  }

  // The database's versions: one per acknowledged write, from 1 on.
  uint64_t writesSoFar(const std::string &db) {
    std::string out = set(db, {"table=t3", "key=probe" + std::to_string(m_probe++), "insert:v:i64=0"});
    EXPECT_NE(out.find("result=0"), std::string::npos) << out;
    return ++m_versions;
  }

  // The master's publication lines of the versions heard more than once.
  std::string masterLinesOf(const std::vector<uint64_t> &heard) {
    std::set<uint64_t> seen;
    std::string text;
    for (uint64_t v : heard) {
      if (seen.insert(v).second) continue;
      for (const std::string &line : nodeLog(0)) {
        if (line.find("KEMO_PUB_SERV") != std::string::npos &&
            (line.find("pubver=" + std::to_string(v)) != std::string::npos ||
             line.find("pubver(" + std::to_string(v) + ")") != std::string::npos ||
             line.find("needVer=" + std::to_string(v)) != std::string::npos)) {
          text += line + "\n";
        }
      }
    }
    return text;
  }

  int m_probe = 0;
  uint64_t m_versions = 0;
};

TEST_F(PublicationSystem, EveryVersionOfTheTableInOrderThenCatchUpAfterResubscribing) {
  std::string db = createDatabase();
  ASSERT_FALSE(db.empty());
  LauncherProgram listener(
      {"--run", m_run.path(), "exec", "2", "--", clientProgram(), "--sid", kSid, "listen"});
  ASSERT_EQ(listener.line(), "listening node=2 sid=12");
  Drain heardLines(listener);
  std::string out = client(2, {"--node", "0", "--sid", kSid, "subscribe", db, "t1"});
  ASSERT_NE(out.find("subscribed db=" + db), std::string::npos) << out;
  ASSERT_NE(out.find("version=0"), std::string::npos) << out;

  // A table the database does not have; an unsubscribe of nothing subscribed.
  out = client(2, {"--node", "0", "--sid", kSid, "subscribe", db, "t9"});
  EXPECT_NE(out.find("ack opcode=10 result=-1"), std::string::npos) << out;
  out = client(2, {"--node", "0", "--sid", kSid, "unsubscribe", db, "t3"});
  EXPECT_NE(out.find("ack opcode=14 result=0"), std::string::npos) << out;

  // 1000 writes: two writers of one table each, and writes of both tables.
  constexpr int kOneTable = 470;
  constexpr int kBoth = 60;
  std::thread w1([&] { bench(db, "t1", kOneTable, "a"); });
  std::thread w3([&] { bench(db, "t3", kOneTable, "b"); });
  for (int i = 0; i < kBoth; i++) {
    std::string key = "m" + std::to_string(i);
    std::string r =
        set(db, {"table=t1", "key=" + key, "insert:v:i64=1", "table=t3", "key=" + key, "insert:v:i64=2"});
    EXPECT_NE(r.find("result=0"), std::string::npos) << r;
  }
  w1.join();
  w3.join();
  m_versions = 2 * kOneTable + kBoth;
  uint64_t confirmed = 0;
  std::vector<uint64_t> heard;
  while (heard.size() < static_cast<size_t>(kOneTable + kBoth)) {
    Heard h = next(heardLines);
    if (!h.publication && !h.notice) break;
    EXPECT_EQ(h.table, "t1");
    if (h.notice) continue;
    EXPECT_EQ(h.registered, confirmed);
    if (!heard.empty()) {
      EXPECT_GT(h.version, heard.back());
    }
    confirmed = h.version;
    heard.push_back(h.version);
  }
  ASSERT_EQ(std::set<uint64_t>(heard.begin(), heard.end()).size(), heard.size()) << masterLinesOf(heard);
  ASSERT_EQ(heard.size(), static_cast<size_t>(kOneTable + kBoth));
  EXPECT_LE(heard.back(), m_versions);
  std::set<uint64_t> touching(heard.begin(), heard.end());

  // Unsubscribed, then 40 more writes of t1 go by unheard; a resubscription
  // 500 versions back brings every t1 version after that point, in order.
  out = client(2, {"--node", "0", "--sid", kSid, "unsubscribe", db, "t1"});
  ASSERT_NE(out.find("ack opcode=14 result=0"), std::string::npos) << out;
  bench(db, "t1", 40, "c");
  for (uint64_t v = m_versions + 1; v <= m_versions + 40; v++) touching.insert(v);
  m_versions += 40;
  uint64_t from = m_versions - 500;
  out = client(2, {"--node", "0", "--sid", kSid, "resubscribe",
                   db + ":t1:" + std::to_string(from) + ":" + std::to_string(from)});
  ASSERT_NE(out.find("ack opcode=11 result=0"), std::string::npos) << out;
  (void)writesSoFar(db);  // a t3 version: the catch-up passes over it
  std::string r = set(db, {"table=t1", "key=live", "insert:v:i64=1"});
  ASSERT_NE(r.find("result=0"), std::string::npos) << r;
  uint64_t liveT1 = ++m_versions;
  touching.insert(liveT1);
  confirmed = from;
  std::vector<uint64_t> caught = hearUntil(heardLines, liveT1, &confirmed);
  std::vector<uint64_t> expected(touching.upper_bound(from), touching.end());
  EXPECT_EQ(caught, expected);

  // Too far back, or ahead of the database.
  out =
      client(2, {"--node", "0", "--sid", kSid, "resubscribe",
                 db + ":t1:" + std::to_string(m_versions - 1000) + ":" + std::to_string(m_versions - 1000)});
  EXPECT_NE(out.find("ack opcode=11 result=89"), std::string::npos) << out;
  out = client(2, {"--node", "0", "--sid", kSid, "resubscribe",
                   db + ":t1:" + std::to_string(m_versions + 1) + ":" + std::to_string(m_versions + 1)});
  EXPECT_NE(out.find("ack opcode=11 result=-1"), std::string::npos) << out;

  // A listener stopped past the bus time-out gets that version again, then
  // the rest, in order.
  listener.signalGroup(SIGSTOP);
  r = set(db, {"table=t1", "key=stopped", "insert:v:i64=1"});
  ASSERT_NE(r.find("result=0"), std::string::npos) << r;
  uint64_t stopped = ++m_versions;
  bool timedOut = logCountReaches(0, "pubver=" + std::to_string(stopped) + " timeout.", 1);
  listener.signalGroup(SIGCONT);
  ASSERT_TRUE(timedOut);
  r = set(db, {"table=t1", "key=after", "insert:v:i64=1"});
  ASSERT_NE(r.find("result=0"), std::string::npos) << r;
  uint64_t after = ++m_versions;
  std::vector<uint64_t> rest;
  for (;;) {
    Heard h = next(heardLines);
    if (!h.publication && !h.notice) break;
    if (h.notice) continue;
    rest.push_back(h.version);
    if (h.version == after) break;
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), after);
  EXPECT_EQ(rest.front(), stopped);
  // Nothing but the stopped version (once or again) before the next one.
  for (size_t i = 0; i + 1 < rest.size(); i++) EXPECT_EQ(rest[i], stopped);

  // 60 versions in a row that leave t1 alone: a notice on the 30th and on
  // the 60th, then the next t1 version (a notice and a publication are
  // separate sends, so they may arrive in either order).
  bench(db, "t3", 60, "n");
  m_versions += 60;
  r = set(db, {"table=t1", "key=afterskips", "insert:v:i64=1"});
  ASSERT_NE(r.find("result=0"), std::string::npos) << r;
  uint64_t afterSkips = ++m_versions;
  size_t notices = 0;
  bool published = false;
  while (!published || notices < 2) {
    Heard h = next(heardLines);
    if (!h.publication && !h.notice) break;
    EXPECT_EQ(h.table, "t1");
    if (h.notice) {
      notices++;
    } else {
      EXPECT_EQ(h.version, afterSkips);
      published = h.version == afterSkips;
    }
  }
  EXPECT_TRUE(published);
  EXPECT_EQ(notices, 2u);

  // A database that lives only in the master's memory has no log to publish
  // from: its subscriptions are refused with 12.
  out = client(0, {"raw", "18", "op=18", "20:str=memdb", "19:str=test_view_src", "21:i32=2"});
  ASSERT_NE(out.find("result=0"), std::string::npos) << out;
  out = client(0, {"open-db", "memdb"});
  size_t at = out.find("opened id=");
  ASSERT_NE(at, std::string::npos) << out;
  std::string memDb = std::to_string(std::stoi(out.substr(at + 10)));
  out = client(2, {"--node", "0", "--sid", kSid, "subscribe", memDb, "t1"});
  EXPECT_NE(out.find("ack opcode=10 result=12"), std::string::npos) << out;
  EXPECT_EQ(listener.stop(), 0);
}

}  // namespace
