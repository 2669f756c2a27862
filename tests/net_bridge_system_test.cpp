// System tests of a cluster on a bridged network (`up --net bridge`): the
// nodes share no directory, their buses and their links to the cluster
// monitor talk TCP over two bridges of the host with the cluster key the
// launcher made. A three-node cluster
// forms, replicates writes and publishes them to a subscriber, and copies a
// file between nodes through their copy services; a node started with another key is refused by
// every peer (logged once) and never serves; a cut between the master and a
// follower, made by packet filters in the two nodes, leaves the majority
// writing, and after heal the follower holds every acknowledged write.
// Skipped, with the reason, where the host cannot make veth pairs or has no
// nft.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr const char *kFile = "QIR/devices/md200/wdb_0/wdb";

class NetBridgeSystem : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    std::string why = bridgeUnavailable();
    if (!why.empty()) GTEST_SKIP() << "bridged network not available: " << why;
  }

  int upBridged(int nodes) { return up(nodes, "", {"--net", "bridge"}); }

  std::vector<std::string> rows(int node) {
    if (!pathExists(m_run.nodePath(node, kFile))) return {};
    std::vector<std::string> r = queryRows(m_run.nodePath(node, kFile), "SELECT k, v FROM test_p2_kv");
    std::sort(r.begin(), r.end());
    return r;
  }

  static std::vector<std::string> expectedRows(int first, int last) {
    std::vector<std::string> r;
    for (int key = first; key <= last; key++)
      r.push_back("k" + std::to_string(key) + "|" + std::to_string(key));
    std::sort(r.begin(), r.end());
    return r;
  }

  // Waits until every node's file holds exactly expected.
  ::testing::AssertionResult everyNodeHolds(const std::vector<std::string> &expected, int nodes) {
    if (pollUntil([&] {
          for (int node = 0; node < nodes; node++) {
            if (rows(node) != expected) return false;
          }
          return true;
        })) {
      return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (int node = 0; node < nodes; node++)
      failure << "node " << node << ": " << rows(node).size() << " rows; ";
    return failure;
  }
};

TEST_F(NetBridgeSystem, ThreeNodesWithNoSharedBusDirectoryFormReplicateAndPublish) {
  ASSERT_EQ(upBridged(3), 0);
  // The run's directory holds only the monitor's socket; each node's bus is
  // its own directory, its transport TCP with the run's key.
  for (int node = 0; node < 3; node++) {
    std::string conf = readFile(m_run.nodePath(node, "QIR/conf/kemo_platform.conf"));
    EXPECT_NE(conf.find("bus_transport = tcp"), std::string::npos) << conf;
    struct stat st {};
    ASSERT_EQ(stat(m_run.nodePath(node, "QIR/conf/kemo_cluster.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // The run's directory holds only the monitor's control socket, for the
  // launcher on the host: no node sees it. The nodes reach the monitor over
  // TCP at the host's address on the bridges, proving the run's key.
  std::vector<std::string> shared = commandLines("ls -A '" + m_run.path() + "/bus'");
  EXPECT_EQ(shared, std::vector<std::string>{"kemo-clustermon.sock"});
  for (int node = 0; node < 3; node++) {
    std::string conf = readFile(m_run.nodePath(node, "QIR/conf/kemo_platform.conf"));
    EXPECT_NE(conf.find("clsmon_port = "), std::string::npos) << conf;
    std::string out;
    EXPECT_EQ(launcher({"exec", std::to_string(node), "--", "ls", "-A", "/.kemo-bus"}, &out), 0) << out;
    EXPECT_EQ(out.find("kemo-clustermon"), std::string::npos) << "node " << node << ": " << out;
    EXPECT_NE(launcher({"exec", std::to_string(node), "--", "ls", "-d", "/.kemo-mon"}, &out), 0)
        << "node " << node << ": " << out;
  }
  std::vector<std::string> monLog = readLines(m_run.path() + "/clustermon.log");
  EXPECT_EQ(countLinesWith(monLog, ".254:26998 for nodes over TCP"), 2u);
  for (int node = 0; node < 3; node++) {
    EXPECT_EQ(countLinesWith(monLog, "node " + std::to_string(node) + " monitor client connected"), 1u);
  }

  std::string db = createDatabase("wdb", "test_p2");
  ASSERT_FALSE(db.empty());
  // A subscriber on node 2 hears every write on the master.
  const std::string followPath = m_run.path() + "/follow.out";
  pid_t follower =
      startLauncher({"--run", m_run.path(), "exec", "2", "--", buildProgram("tools/kemo-client"), "--node",
                     std::to_string(master()), "--sid", "31", "--timeout", "2", "follow", db + ":test_p2_kv"},
                    followPath);
  ASSERT_GT(follower, 0);
  auto heard = [&](const std::string &part) { return countLinesWith(readLines(followPath), part); };
  EXPECT_TRUE(pollUntil([&] { return heard("subscribed db=" + db) == 1; })) << readFile(followPath);
  std::atomic<int> written{0};
  writeKeys(db, 1, 5, &written);
  EXPECT_TRUE(everyNodeHolds(expectedRows(1, 5), 3));
  for (int key = 1; key <= 5; key++) {
    const std::string line = "insert table=\"test_p2_kv\" key=\"k" + std::to_string(key) + "\"";
    EXPECT_TRUE(pollUntil([&] { return heard(line) == 1; })) << line << "\n" << readFile(followPath);
  }
  EXPECT_EQ(heard("publication db=" + db), 5u) << readFile(followPath);
  kill(-follower, SIGTERM);
  EXPECT_EQ(waitLauncher(follower, g_launcherTimeoutSeconds), 0);

  // A copy between nodes (an export to the client's node) goes through the
  // nodes' copy services: the package lands on node 2.
  ASSERT_EQ(mkdir(m_run.nodePath(2, "tmp/exp").c_str(), 0700), 0);
  std::string out =
      client(2, {"--node", std::to_string(master()), "--timeout", "120", "export-db", "wdb", "/tmp/exp"});
  EXPECT_NE(out.find("ack opcode=55 result=0"), std::string::npos) << out;
  EXPECT_TRUE(pathExists(m_run.nodePath(2, "tmp/exp/wdb.tgz")));
  EXPECT_EQ(logCount(2, "filecopy: node " + std::to_string(master()) + " put /tmp/exp/wdb.tgz"), 1u);
}

// Node 2 starts again with a key of its own. The cluster monitor refuses
// its link, so it never joins; clients beside the master and node 2 send to
// each other's server: each refuses the other at both of its addresses,
// each refusal logged once (per address, a minute), and node 2 never serves.
TEST_F(NetBridgeSystem, ANodeWithAnotherKeyIsRefusedAtBothAddressesAndNeverServes) {
  ASSERT_EQ(upBridged(3), 0);
  int m = master();
  ASSERT_TRUE(m == 0 || m == 1) << m;
  ASSERT_EQ(launcher({"kill", "2"}), 0);
  const std::string otherKey = m_run.path() + "/other.key";
  {
    std::vector<char> bytes(32);
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read(fd, bytes.data(), bytes.size()), 32);
    close(fd);
    fd = open(otherKey.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 32);
    close(fd);
  }
  LauncherProgram start({"--run", m_run.path(), "start", "2", "--key", otherKey});
  auto addresses = [this](int node) {
    std::string conf = readFile(m_run.nodePath(0, "QIR/conf/kemo_platform.conf"));
    std::string key = "node_addr_" + std::to_string(node) + " = ";
    size_t at = conf.find(key);
    std::string both =
        at == std::string::npos ? "," : conf.substr(at + key.size(), conf.find('\n', at) - at - key.size());
    return std::vector<std::string>{both.substr(0, both.find(',')), both.substr(both.find(',') + 1)};
  };
  auto refusedFrom = [](const std::string &ip, int node) {
    return "connection from " + ip + " (claims node " + std::to_string(node) +
           ") refused: it does not prove the cluster key";
  };
  const auto startedAt = std::chrono::steady_clock::now();
  // Node 2 never joins: the cluster monitor refuses it too, so nothing of
  // the cluster sends to it or makes it send. A client beside each of the
  // two sends to the other's server, once both run.
  const std::string clientProgram = buildProgram("tools/kemo-client");
  auto sendFrom = [&](int from, int to) {
    std::string ignored;
    launcher({"exec", std::to_string(from), "--", clientProgram, "--node", std::to_string(to), "--timeout",
              "2", "open-db", "wdb"},
             &ignored);
  };
  EXPECT_TRUE(pollUntil([&] {
    sendFrom(2, m);
    sendFrom(m, 2);
    return logCount(m, refusedFrom(addresses(2)[1], 2)) >= 1 &&
           logCount(2, refusedFrom(addresses(m)[1], m)) >= 1;
  })) << "node 2 and the master never tried each other";
  for (const std::string &ip : addresses(2)) {
    EXPECT_TRUE(logCountReaches(m, refusedFrom(ip, 2), 1)) << "the master did not refuse node 2 at " << ip;
  }
  for (const std::string &ip : addresses(m)) {
    EXPECT_TRUE(logCountReaches(2, refusedFrom(ip, m), 1)) << "node 2 did not refuse the master at " << ip;
    // Node 2 tried the master's second address after its first.
    EXPECT_TRUE(logCountReaches(2, "unreachable at " + ip + ":", 1));
  }
  std::string out;
  EXPECT_EQ(launcher({"ctl", "wait", "serving", "nodes=0x4", "timeout=1"}, &out), 1)
      << "node 2 serves with another key: " << out;
  // The cluster monitor refuses it too, at both of its addresses.
  const std::string monLog = m_run.path() + "/clustermon.log";
  for (const std::string &ip : addresses(2)) {
    EXPECT_TRUE(pollUntil([&] { return countLinesWith(readLines(monLog), refusedFrom(ip, 2)) >= 1; }))
        << "the monitor did not refuse node 2 at " << ip;
  }
  // Refused again at every try, logged once a minute per address.
  if (std::chrono::steady_clock::now() - startedAt < std::chrono::seconds(50)) {
    EXPECT_EQ(logCount(m, "(claims node 2) refused: it does not prove the cluster key"), 2u);
    EXPECT_EQ(countLinesWith(readLines(monLog), "(claims node 2) refused: it does not prove the cluster key"),
              2u);
  }
}

TEST_F(NetBridgeSystem, ACutFollowerLetsTheMajorityWriteAndCatchesUpAfterHeal) {
  ASSERT_EQ(upBridged(3), 0);
  std::string db = createDatabase("wdb", "test_p2");
  ASSERT_FALSE(db.empty());
  int m = master();
  ASSERT_GE(m, 0);
  int follower = (m + 1) % 3;
  std::atomic<int> written{0};
  std::thread writer([&] { writeKeys(db, 1, 30, &written); });
  EXPECT_TRUE(pollUntil([&] { return written.load() >= 5; }));
  ASSERT_EQ(launcher({"cut", std::to_string(m), std::to_string(follower)}), 0);
  const int atCut = written.load();
  // Writes go on while the cut holds.
  EXPECT_TRUE(pollUntil([&] { return written.load() >= atCut + 10 || written.load() == 30; }));
  writer.join();
  ASSERT_EQ(written.load(), 30);
  EXPECT_LT(rows(follower).size(), 30u) << "the cut follower got every write through the cut";
  ASSERT_EQ(launcher({"heal"}), 0);
  EXPECT_TRUE(everyNodeHolds(expectedRows(1, 30), 3));
}

}  // namespace
