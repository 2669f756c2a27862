// System test of replicated writes on a real three-node cluster under the
// cluster monitor, through the launcher and kemo-client as users run them:
// a database created on the master and a row written to it are decided
// through their Paxos instances and applied on every node, so each node's
// file holds the row and the version row one higher per write; an update
// carrying the next record version is acknowledged, one carrying another
// version is refused with 9. Files are read from the host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr const char *kFile = "QIR/devices/md200/wdb_0/wdb";

class ReplicatedWriteSystem : public ClusterTest {
 protected:
  std::vector<std::string> rows(int node) {
    return queryRows(m_run.nodePath(node, kFile),
                     "SELECT k, v, kemo_resverved_version FROM test_p2_kv ORDER BY k");
  }
  std::string version(int node) {
    std::vector<std::string> v =
        queryRows(m_run.nodePath(node, kFile), "SELECT version FROM db_snapshot_version_tbl");
    return v.size() == 1 ? v[0] : "";
  }
  // Waits until every node's file holds expected rows at version; what
  // each node holds otherwise.
  ::testing::AssertionResult everyNodeHolds(const std::vector<std::string> &expected, uint64_t at) {
    bool done = pollUntil([&] {
      for (int node = 0; node < 3; node++) {
        if (rows(node) != expected || version(node) != std::to_string(at)) return false;
      }
      return true;
    });
    if (done) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (int node = 0; node < 3; node++) {
      failure << "node " << node << ": version " << version(node) << ", rows";
      for (const std::string &row : rows(node)) failure << " " << row;
      failure << "; ";
    }
    return failure;
  }

  // Creates and opens database wdb on the master of a new three-node
  // cluster; its id, empty on failure.
  std::string createDatabase(const std::string &feature, const std::vector<std::string> &options) {
    if (up(3, feature, options) != 0) return "";
    return ClusterTest::createDatabase("wdb", "test_p2");
  }

  // Two writers run while node `victim` is killed mid-stream and started
  // again; then every node's file holds every key exactly once (the key is
  // the row's primary key) with the same rows and version.
  void writersOutliveTheDeathOf(int victim, const std::string &feature = "",
                                const std::vector<std::string> &options = {}) {
    std::string db = createDatabase(feature, options);
    ASSERT_FALSE(db.empty());
    std::atomic<int> written{0};
    std::thread a([&] { writeKeys(db, 1, 30, &written); });
    std::thread b([&] { writeKeys(db, 101, 130, &written); });
    bool midStream = pollUntil([&] { return written.load() >= 10; });
    EXPECT_TRUE(midStream);
    EXPECT_EQ(launcher({"kill", std::to_string(victim)}), 0);
    a.join();
    b.join();
    ASSERT_EQ(written.load(), 60);
    std::string out;
    ASSERT_EQ(launcher({"start", std::to_string(victim)}, &out, scaledSeconds(180)), 0) << out;

    std::vector<std::string> expected;
    for (int key : {1, 101}) {
      for (int i = key; i < key + 30; i++)
        expected.push_back("k" + std::to_string(i) + "|" + std::to_string(i) + "|1");
    }
    std::sort(expected.begin(), expected.end());
    auto sorted = [this](int node) {
      std::vector<std::string> r = rows(node);
      std::sort(r.begin(), r.end());
      return r;
    };
    bool same = pollUntil([&] {
      for (int node = 0; node < 3; node++) {
        if (sorted(node) != expected || version(node) != version(0)) return false;
      }
      return true;
    });
    for (int node = 0; node < 3; node++) {
      std::vector<std::string> held = sorted(node);
      EXPECT_TRUE(same) << "node " << node << ": " << held.size() << " rows, version " << version(node);
      EXPECT_EQ(std::set<std::string>(held.begin(), held.end()).size(), held.size()) << "node " << node;
    }
  }
};

// The master dies while two writers run: they follow the monitor's new
// master, and no acknowledged write is lost or doubled on any node.
TEST_F(ReplicatedWriteSystem, WritersFollowANewMasterAndEveryNodeEndsWithEveryAcknowledgedRow) {
  writersOutliveTheDeathOf(0);
}

// A follower dies while two writers run and catches up when it comes back.
TEST_F(ReplicatedWriteSystem, AFollowerKilledMidStreamCatchesUpWhenStartedAgain) {
  writersOutliveTheDeathOf(1);
}

// The same on NVRAM in write back (feature 12, write mode 1): the disk copies
// are filled from the log.
TEST_F(ReplicatedWriteSystem, InWriteBackWritersFollowANewMasterAndEveryNodeEndsWithEveryAcknowledgedRow) {
  writersOutliveTheDeathOf(0, "12", {"--write-mode", "1"});
}

TEST_F(ReplicatedWriteSystem, WritesOnTheMasterReachEveryNodesFileAndRecordVersionsAreChecked) {
  std::string id = createDatabase("", {});
  ASSERT_FALSE(id.empty());
  std::string out;

  std::string before;
  ASSERT_TRUE(pollUntil([&] {
    for (int node = 0; node < 3; node++) {
      if (!pathExists(m_run.nodePath(node, kFile)) || version(node).empty()) return false;
    }
    before = version(0);
    return version(1) == before && version(2) == before;
  })) << "every node's file with one version";
  uint64_t base = std::stoull(before);

  out = client(0, {"set", id, "table=test_p2_kv", "key=a", "insert:v:i64=1"});
  EXPECT_NE(out.find("ack opcode=45 result=0"), std::string::npos) << out;
  EXPECT_TRUE(everyNodeHolds({"a|1|1"}, base + 1));

  out = client(0, {"set", id, "table=test_p2_kv", "key=a", "update:kemo_resverved_version:u64=2"});
  EXPECT_NE(out.find("ack opcode=45 result=0"), std::string::npos) << out;
  out = client(0, {"set", id, "table=test_p2_kv", "key=a", "update:kemo_resverved_version:u64=5"});
  EXPECT_NE(out.find("error 9"), std::string::npos) << out;
  EXPECT_TRUE(everyNodeHolds({"a|1|2"}, base + 2));

  // A write sent twice with one serial id (a client resending after a lost
  // answer) is answered OK both times and changes the files once.
  out = client(0, {"--send", "2", "set", id, "table=test_p2_kv", "key=b", "insert:v:i64=2"});
  size_t first = out.find("ack opcode=45 result=0");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("ack opcode=45 result=0", first + 1), std::string::npos) << out;
  EXPECT_TRUE(everyNodeHolds({"a|1|2", "b|2|1"}, base + 3));
}

// Every node dies and all start again at once: the cluster forms again (new
// epoch) rather than leaving the first node back to start alone, and serves
// every acknowledged row.
TEST_F(ReplicatedWriteSystem, AClusterWhoseNodesAllDieFormsAgainWithEveryAcknowledgedRow) {
  std::string db = createDatabase("", {});
  ASSERT_FALSE(db.empty());
  std::atomic<int> written{0};
  writeKeys(db, 1, 5, &written);
  ASSERT_EQ(written.load(), 5);
  std::string epoch = node(0)["hb_epoch"];
  for (int n = 0; n < 3; n++) {
    ASSERT_EQ(launcher({"kill", std::to_string(n)}), 0);
  }
  int status[3] = {-1, -1, -1};
  std::string outs[3];
  std::vector<std::thread> starts;
  for (int n = 0; n < 3; n++) {
    starts.emplace_back([&, n] {
      status[n] = launcher({"start", std::to_string(n)}, &outs[n], scaledSeconds(180));
    });
  }
  for (std::thread &t : starts) t.join();
  for (int n = 0; n < 3; n++) {
    EXPECT_EQ(status[n], 0) << "node " << n << ": " << outs[n];
  }
  EXPECT_NE(node(0)["hb_epoch"], epoch);
  writeKeys(db, 6, 6, &written);
  std::vector<std::string> expected;
  for (int key = 1; key <= 6; key++) {
    expected.push_back("k" + std::to_string(key) + "|" + std::to_string(key) + "|1");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(pollUntil([&] {
    for (int n = 0; n < 3; n++) {
      if (rows(n) != expected || version(n) != version(0)) return false;
    }
    return true;
  })) << "node 0: "
      << rows(0).size() << " rows, node 1: " << rows(1).size() << ", node 2: " << rows(2).size();
}

// Every node dies and the first one back waits alone past the formation
// time: it is not started alone (its databases' other replicas would wait on
// it while it waits on them); the second one back forms the cluster with it,
// and the third joins later as a standby. Every acknowledged row is on every
// node.
TEST_F(ReplicatedWriteSystem, AfterEveryNodeDiedTheFirstBackWaitsForAMajority) {
  const int formSeconds = scaledSeconds(5);
  std::string db = createDatabase("", {"--form-ms", std::to_string(formSeconds * 1000)});
  ASSERT_FALSE(db.empty());
  std::atomic<int> written{0};
  writeKeys(db, 1, 3, &written);
  ASSERT_EQ(written.load(), 3);
  // One after another: node 2 is the last to serve, so it must be among
  // the nodes that form the cluster again.
  for (int n = 0; n < 3; n++) {
    ASSERT_EQ(launcher({"kill", std::to_string(n)}), 0);
  }
  int status[3] = {-1, -1, -1};
  std::string outs[3];
  std::thread first([&] { status[2] = launcher({"start", "2"}, &outs[2], scaledSeconds(180)); });
  // The monitor says it waits for a majority once the formation time is up.
  auto cluster = [&] {
    std::vector<StatusFields> lines = statusLinesWith(ctl({"status"}), "cluster");
    return lines.empty() ? StatusFields{} : lines[0];
  };
  EXPECT_TRUE(pollUntil([&] { return cluster()["quorumwait"] == "1"; })) << ctl({"status"});
  EXPECT_EQ(cluster()["formed"], "0");
  EXPECT_EQ(node(2)["role"], "none") << ctl({"status"});
  status[1] = launcher({"start", "1"}, &outs[1], scaledSeconds(180));
  first.join();
  EXPECT_EQ(status[2], 0) << outs[2];
  EXPECT_EQ(status[1], 0) << outs[1];
  EXPECT_EQ(master(), 1) << ctl({"status"});
  status[0] = launcher({"start", "0"}, &outs[0], scaledSeconds(180));
  EXPECT_EQ(status[0], 0) << outs[0];
  writeKeys(db, 4, 4, &written);
  std::vector<std::string> expected;
  for (int key = 1; key <= 4; key++) {
    expected.push_back("k" + std::to_string(key) + "|" + std::to_string(key) + "|1");
  }
  EXPECT_TRUE(pollUntil([&] {
    for (int n = 0; n < 3; n++) {
      if (rows(n) != expected || version(n) != version(1)) return false;
    }
    return true;
  })) << "node 0: "
      << rows(0).size() << " rows, node 1: " << rows(1).size() << ", node 2: " << rows(2).size();
}

// Cuts the last `commits` transactions off the write-ahead log at `wal`, as
// a power loss takes what was written but never synced: the log keeps only
// its frames up to an earlier commit frame (frames of the header's salt, in
// order). The shared-memory index beside it goes too. The number of commit
// frames that were there, 0 when the file could not be cut.
size_t cutWalTail(const std::string &wal, size_t commits) {
  std::string bytes = readFile(wal);
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  constexpr size_t kHeader = 32, kFrameHeader = 24;
  if (bytes.size() < kHeader) return 0;
  size_t pageSize = be32(8) == 1 ? 65536 : be32(8);
  if (pageSize < 512) return 0;
  std::vector<size_t> commitEnds;  // file length just after each commit frame
  for (size_t at = kHeader; at + kFrameHeader + pageSize <= bytes.size(); at += kFrameHeader + pageSize) {
    if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20)) break;  // a stale frame of an older log
    if (be32(at + 4) != 0) commitEnds.push_back(at + kFrameHeader + pageSize);
  }
  if (commitEnds.size() <= commits) return 0;
  if (truncate(wal.c_str(), static_cast<off_t>(commitEnds[commitEnds.size() - 1 - commits])) != 0) return 0;
  (void)unlink((wal.substr(0, wal.size() - 4) + "-shm").c_str());
  return commitEnds.size();
}

// A follower's database loses the tail of its applied versions (its
// write-ahead log cut back by several commits while the server is down, as
// a power loss can leave it): started again, it gets them back from its
// Paxos log and ends with every row at the master's version.
TEST_F(ReplicatedWriteSystem, AFollowerWhoseDatabaseLostItsLastVersionsGetsThemBackFromItsLog) {
  std::string db = createDatabase("", {});
  ASSERT_FALSE(db.empty());
  std::atomic<int> written{0};
  writeKeys(db, 1, 20, &written);
  ASSERT_EQ(written.load(), 20);
  std::vector<std::string> expected;
  for (int key = 1; key <= 20; key++)
    expected.push_back("k" + std::to_string(key) + "|" + std::to_string(key) + "|1");
  std::sort(expected.begin(), expected.end());
  auto sorted = [this](int n) {
    std::vector<std::string> r = rows(n);
    std::sort(r.begin(), r.end());
    return r;
  };
  ASSERT_TRUE(pollUntil([&] { return sorted(1) == expected && version(1) == version(0); }));
  std::string applied = version(0);
  int victim = master() == 1 ? 2 : 1;

  ASSERT_EQ(launcher({"kill", std::to_string(victim)}), 0);
  ASSERT_GT(cutWalTail(m_run.nodePath(victim, std::string(kFile) + "-wal"), 5), 5u);
  ASSERT_LT(std::stoull(version(victim)), std::stoull(applied)) << "the cut took versions away";
  ASSERT_LT(sorted(victim).size(), expected.size()) << "the cut took rows away";

  std::string out;
  ASSERT_EQ(launcher({"start", std::to_string(victim)}, &out, scaledSeconds(180)), 0) << out;
  EXPECT_TRUE(pollUntil([&] { return sorted(victim) == expected && version(victim) == applied; }))
      << "node " << victim << ": " << sorted(victim).size() << " rows, version " << version(victim) << " of "
      << applied;
}

}  // namespace
