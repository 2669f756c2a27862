// System test of replicated writes on a real three-node cluster under the
// cluster monitor, through the launcher and kemo-client as users run them:
// a database created on the master and a row written to it are decided
// through their Paxos instances and applied on every node, so each node's
// file holds the row and the version row one higher per write; an update
// carrying the next record version is acknowledged, one carrying another
// version is refused with 9. Files are read from the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr const char *kFile = "QIR/devices/md200/wdb_0/wdb";

class ReplicatedWriteSystem : public ClusterTest {
 protected:
  std::vector<std::string> rows(int node) {
    return queryRows(m_run.nodePath(node, kFile), "SELECT k, v, kemo_resverved_version FROM test_p2_kv");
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
};

TEST_F(ReplicatedWriteSystem, WritesOnTheMasterReachEveryNodesFileAndRecordVersionsAreChecked) {
  ASSERT_EQ(up(3), 0);
  // The service's schema version, as the monitor gives it with a configure.
  ctl({"set", "schema_version", "20170937"});
  ctl({"op", "0", "configure"});
  std::string out;
  ASSERT_TRUE(pollUntil([&] {
    out = client(0, {"create-db", "wdb", "test_p2"});
    return out.find("result=0") != std::string::npos;
  })) << out;
  out = client(0, {"open-db", "wdb"});
  size_t at = out.find("opened id=");
  ASSERT_NE(at, std::string::npos) << out;
  std::string id = std::to_string(std::stoi(out.substr(at + 10)));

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
}

}  // namespace
