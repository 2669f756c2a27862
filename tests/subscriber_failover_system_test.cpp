// A subscriber that follows a master failover, as a client library does: a
// `kemo-client follow` on node 2 keeps its session with the master (node 0)
// of a three-node cluster while two writers insert rows of its table; the
// master is killed with SIGKILL mid-stream. The follower joins the new master
// and resubscribes with the versions it received, and ends with every row the
// writers had acknowledged, once each, in one chain of versions (each
// publication confirms the one before it).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class SubscriberFailoverSystem : public ClusterTest {
 protected:
  // What the follower kept: its publications of t1 in order, with the keys
  // their transactions inserted.
  struct Publication {
    uint64_t registered = 0;
    uint64_t version = 0;
    std::vector<std::string> keys;
  };

  static std::vector<Publication> publications(const std::vector<std::string> &lines) {
    std::vector<Publication> heard;
    std::vector<std::string> keys;
    for (const std::string &line : lines) {
      char key[80] = "";
      int db = 0;
      char table[80] = "";
      unsigned long long registered = 0;
      unsigned long long version = 0;
      if (line.rfind("message opcode=", 0) == 0) {
        keys.clear();
      } else if (sscanf(line.c_str(), "insert table=\"t1\" key=\"%79[^\"]\"", key) == 1) {
        keys.push_back(key);
      } else if (sscanf(line.c_str(), "publication db=%d table=\"%79[^\"]\" registered=%llu version=%llu",
                        &db, table, &registered, &version) == 4) {
        heard.push_back(Publication{registered, version, keys});
      }
    }
    return heard;
  }

  // Inserts keys PREFIX1..PREFIXcount, each acknowledged by whichever node is
  // master; counts them in *written.
  void writeKeys(const std::string &db, const std::string &prefix, int count, std::atomic<int> *written) {
    for (int i = 1; i <= count; i++) {
      std::string out;
      ASSERT_TRUE(
          writeToMaster({db, "table=t1", "key=" + prefix + std::to_string(i), "insert:v:i64=1"}, &out))
          << prefix << i << ": " << out;
      written->fetch_add(1);
    }
  }
};

TEST_F(SubscriberFailoverSystem, AFollowerEndsWithEveryAcknowledgedVersionAfterTheMasterDies) {
  ASSERT_EQ(up(3), 0);
  std::string db = createDatabase("fdb", "test_view_src");
  ASSERT_FALSE(db.empty());
  const std::string outPath = m_run.path() + "/follow.out";
  pid_t follower =
      startLauncher({"--run", m_run.path(), "exec", "2", "--", buildProgram("tools/kemo-client"), "--node",
                     "0", "--sid", "31", "--timeout", "2", "follow", "nodes=1,2", db + ":t1"},
                    outPath);
  ASSERT_GT(follower, 0);
  auto count = [&](const std::string &part) { return countLinesWith(readLines(outPath), part); };
  ASSERT_TRUE(pollUntil([&] { return count("session result=4") >= 1; })) << readFile(outPath);
  std::vector<std::string> lines = readLines(outPath);
  unsigned long long start = 0;
  for (const std::string &line : lines) {
    if (line.rfind("subscribed db=", 0) == 0) {
      ASSERT_EQ(sscanf(line.c_str() + line.find("version="), "version=%llu", &start), 1) << line;
    }
  }
  ASSERT_EQ(count("subscribed db=" + db), 1u) << readFile(outPath);

  constexpr int kEach = 40;
  std::atomic<int> written{0};
  std::thread a([&] { writeKeys(db, "a", kEach, &written); });
  std::thread b([&] { writeKeys(db, "b", kEach, &written); });
  EXPECT_TRUE(pollUntil([&] { return written.load() >= 15; }));
  EXPECT_EQ(launcher({"kill", "0"}), 0);
  a.join();
  b.join();
  ASSERT_EQ(written.load(), 2 * kEach);

  // Every acknowledged row, once.
  std::vector<Publication> heard;
  std::map<std::string, int> keys;
  bool all = pollUntil([&] {
    heard = publications(readLines(outPath));
    keys.clear();
    for (const Publication &p : heard) {
      for (const std::string &k : p.keys) keys[k]++;
    }
    return keys.size() >= static_cast<size_t>(2 * kEach);
  });
  ASSERT_TRUE(all) << keys.size() << " rows heard\n" << readFile(outPath);
  for (const char *prefix : {"a", "b"}) {
    for (int i = 1; i <= kEach; i++) {
      std::string key = prefix + std::to_string(i);
      EXPECT_EQ(keys[key], 1) << key;
    }
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(2 * kEach));
  // One chain of versions from the subscription on: no gap, no repeat.
  uint64_t confirmed = start;
  for (const Publication &p : heard) {
    EXPECT_EQ(p.registered, confirmed) << "version " << p.version;
    EXPECT_GT(p.version, confirmed);
    confirmed = p.version;
  }

  // The new master answered the join and the resubscription.
  int now = master();
  ASSERT_GT(now, 0);
  std::string joinedThere;
  for (const std::string &line : readLines(outPath)) {
    unsigned long long epoch = 0;
    int node = -1;
    if (sscanf(line.c_str(), "session result=1 epoch=%llu node=%d", &epoch, &node) == 2 && node == now) {
      joinedThere = line;
      EXPECT_EQ(epoch >> 48, static_cast<unsigned long long>(now)) << line;
    }
  }
  EXPECT_FALSE(joinedThere.empty()) << readFile(outPath);
  EXPECT_GE(count("ack opcode=11 result=0"), 1u) << readFile(outPath);
  kill(follower, SIGTERM);
  EXPECT_EQ(waitLauncher(follower, g_launcherTimeoutSeconds), 0);
}

}  // namespace
