// System test of the virtual DB manager on a real server: a scan of a
// virtual database id is taken by the manager, which, started with the
// server (status 2), answers error 3 at once for an id it does not know; a
// create without the virtual mode is not taken. On three nodes, as a user
// would: a virtual database created, opened, written, scanned and deleted,
// with its registry row and its table in its real database on every node,
// its writes published to a subscriber under the virtual id and table; and a
// new master serving it after the old one was killed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class VirDbSystem : public ClusterTest {};

double secondsOf(const std::chrono::steady_clock::duration &d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(VirDbSystem, AScanOfAnUnknownVirtualIdIsAnsweredThreeOnceTheManagerStarted) {
  ASSERT_EQ(up(1), 0);
  EXPECT_TRUE(logCountReaches(0, "KEMO_VIR:set virManager status 2.", 1));
  auto start = std::chrono::steady_clock::now();
  std::string out = client(0, {"--timeout", "12", "scan", "-100", "T"});
  double elapsed = secondsOf(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(out, "error 3\n");
  EXPECT_LT(elapsed, 6.0) << "not retried busy";
}

TEST_F(VirDbSystem, ACreateWithoutTheVirtualModeGoesTheOrdinaryWay) {
  ASSERT_EQ(up(1), 0);
  auto start = std::chrono::steady_clock::now();
  std::string out = client(0, {"--timeout", "12", "create-db", "vdb_plain", "test_p4_vir"});
  double elapsed = secondsOf(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(out.find("error 4"), std::string::npos) << out;
  EXPECT_LT(elapsed, 6.0) << "answered by the ordinary create, not retried busy: " << out;
}

// Where every node keeps the registry and the first real database of
// test_vir, which the first virtual database is placed on.
constexpr const char *kVirMetaDb = "QIR/kemo/cache/kemo_vir_metadb/kemo_vir_metadb";
constexpr const char *kRealDb = "QIR/devices/md200/realdb_test_vir_0_0/realdb_test_vir_0";

class VirDbLiveSystem : public ClusterTest {
 protected:
  // Three nodes, given the service schema version as the monitor does: the
  // master's manager then makes its metadata and real databases.
  void upWithSchema() {
    ASSERT_EQ(up(3), 0);
    ctl({"set", "schema_version", "20170937"});
    ctl({"op", "0", "configure"});
    ASSERT_TRUE(logCountReaches(0, "KEMO_VIR:kemo virManager all start work flow exec success.", 1));
  }
  // True once every node's files hold what holds() asks of them.
  bool everyNode(const std::function<bool(int)> &holds) {
    return pollUntil([&] {
      for (int n = 0; n < 3; n++) {
        if (!holds(n)) return false;
      }
      return true;
    });
  }
  std::vector<std::string> registry(int n) {
    return queryRows(m_run.nodePath(n, kVirMetaDb),
                     "SELECT dbid, dbName, status, realDbName FROM vir_db_record");
  }
  std::vector<std::string> tables(int n) {
    return queryRows(m_run.nodePath(n, kRealDb),
                     "SELECT name FROM sqlite_master WHERE name LIKE 'T\\_%' ESCAPE '\\'");
  }
};

TEST_F(VirDbLiveSystem, AVirtualDatabaseLivesInItsRealDatabaseOnEveryNodeUntilItIsDeleted) {
  upWithSchema();
  EXPECT_EQ(client(0, {"create-db", "v1", "test_vir", "virtual"}), "ack opcode=18 result=0\n");
  EXPECT_EQ(client(0, {"open-db", "v1"}), "opened id=-100\n");
  // A listener on node 2 subscribed to the virtual table hears the write
  // under the virtual id and table name.
  LauncherProgram listener(
      {"--run", m_run.path(), "exec", "2", "--", buildProgram("tools/kemo-client"), "--sid", "12", "listen"});
  ASSERT_EQ(listener.line(), "listening node=2 sid=12");
  std::string out = client(2, {"--node", "0", "--sid", "12", "subscribe", "-100", "T"});
  EXPECT_NE(out.find("subscribed db=-100"), std::string::npos) << out;
  EXPECT_EQ(client(0, {"set", "-100", "table=T", "key=a", "insert:v:i64=7"}), "ack opcode=45 result=0\n");
  std::string heard;
  for (std::string line = listener.line(); !line.empty(); line = listener.line()) {
    if (line.rfind("publication ", 0) == 0) {
      heard = line;
      break;
    }
  }
  EXPECT_EQ(heard.rfind("publication db=-100 table=\"T\" ", 0), 0u) << heard;
  EXPECT_EQ(listener.stop(), 0);
  std::string scan = client(0, {"scan", "-100", "T"});
  EXPECT_NE(scan.find("\"a\"  7"), std::string::npos) << scan;
  EXPECT_NE(scan.find("(1 row)"), std::string::npos) << scan;
  const std::vector<std::string> row = {"-100|v1|2|realdb_test_vir_0"};
  const std::vector<std::string> table = {"T_100_0"};
  EXPECT_TRUE(everyNode([&](int n) { return registry(n) == row && tables(n) == table; }));

  EXPECT_EQ(client(0, {"delete-db", "v1"}), "ack opcode=23 result=0\n");
  EXPECT_EQ(client(0, {"open-db", "v1"}), "error 3\n");
  EXPECT_TRUE(everyNode([&](int n) { return registry(n).empty() && tables(n).empty(); }));
  EXPECT_EQ(client(0, {"scan", "-100", "T"}), "error 3\n");
}

TEST_F(VirDbLiveSystem, ANewMasterServesAVirtualDatabaseAfterTheOldOneWasKilled) {
  upWithSchema();
  EXPECT_EQ(client(0, {"create-db", "v1", "test_vir", "virtual"}), "ack opcode=18 result=0\n");
  EXPECT_EQ(client(0, {"set", "-100", "table=T", "key=b", "insert:v:i64=9"}), "ack opcode=45 result=0\n");
  ASSERT_EQ(launcher({"kill", "0"}), 0);
  int master = -1;
  ASSERT_TRUE(pollUntil([&] {
    for (int n = 1; n < 3; n++) {
      if (node(n)["role"] == "master" && node(n)["hb_state"] == "2") master = n;
    }
    return master != -1;
  }));
  std::string scan;
  EXPECT_TRUE(pollUntil([&] {
    scan = client(master, {"scan", "-100", "T"});
    return scan.find("(1 row)") != std::string::npos;
  })) << scan;
  EXPECT_NE(scan.find("\"b\"  9"), std::string::npos) << scan;
  EXPECT_EQ(client(master, {"open-db", "v1"}), "opened id=-100\n");
}

}  // namespace
