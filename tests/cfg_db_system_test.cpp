// System tests of the metadata database "kemo_metadata.db" on real kemo
// servers under the cluster monitor, through the launcher as users run it:
// every node of a new cluster holds the file with its tables, its version
// and id rows and its Paxos log beside it, and a restarted node keeps what
// the file held; a standby lost and back shrinks and grows the metadata
// database's Paxos membership on the master; in write back the start opens
// the NVRAM copy and no disk file. Files are read read-only from the host;
// waits are the launcher's and the nodes' logs (inotify), never sleeps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

// The store as the node mounts it: its RAID partition stand-in in the node's tree.
constexpr const char *kCfgDir = "QIR/devices/md200/kemo_metadata.db_0/";
constexpr const char *kNvramSepFeature = "12";  // NVRAM and separate deployment

void writeRow(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Lines of lines before the first one holding part (all when none does).
std::vector<std::string> linesBefore(const std::vector<std::string> &lines, const std::string &part) {
  std::vector<std::string> before;
  for (const std::string &line : lines) {
    if (line.find(part) != std::string::npos) break;
    before.push_back(line);
  }
  return before;
}

class CfgDbSystem : public ClusterTest {
 protected:
  std::string cfgFile(int id) const { return m_run.nodePath(id, std::string(kCfgDir) + "kemo_metadata.db"); }

  void expectFreshRows(int id) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::string file = cfgFile(id);
    ASSERT_TRUE(pathExists(file));
    EXPECT_TRUE(pathExists(m_run.nodePath(id, std::string(kCfgDir) + "paxos_kemo_metadata.db")));
    EXPECT_EQ(queryRows(file,
                        "SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                        "('db_instance_record','view_info_record','db_product_sn') ORDER BY name"),
              (std::vector<std::string>{"db_instance_record", "view_info_record"}));
    EXPECT_EQ(queryRows(file, "SELECT version, schema_version FROM db_snapshot_version_tbl"),
              std::vector<std::string>{"0|20170937"});
    EXPECT_EQ(queryRows(file, "SELECT key, value FROM db_info_tbl"), std::vector<std::string>{"dbId|0"});
  }
};

TEST_F(CfgDbSystem, EveryNodeHoldsTheMetadataDatabaseAndARestartKeepsItsRows) {
  ASSERT_EQ(up(3), 0);
  for (int id = 0; id < 3; id++) expectFreshRows(id);

  // Node 1 down: a row of its own goes into its file; after the restart the
  // file is the same one, its rows as they were (none written over).
  ASSERT_EQ(launcher({"kill", "1"}), 0);
  writeRow(cfgFile(1), "INSERT INTO db_info_tbl(key, value) VALUES('probe', 'kept')");
  std::string out;
  ASSERT_EQ(launcher({"start", "1"}, &out, scaledSeconds(150)), 0) << out;
  EXPECT_EQ(logCount(1, "KEMO_START_STOP:kemo start work flow step 2(proc work meta db) is success"), 2u);
  EXPECT_EQ(queryRows(cfgFile(1), "SELECT key, value FROM db_info_tbl ORDER BY key"),
            (std::vector<std::string>{"dbId|0", "probe|kept"}));
  EXPECT_EQ(queryRows(cfgFile(1), "SELECT version, schema_version FROM db_snapshot_version_tbl"),
            std::vector<std::string>{"0|20170937"});
}

// A client reaches the metadata database through the server's DB
// processors: open by name, a scan of its records, close by id; an unknown
// id is refused. A name no ordinary database has may be a virtual
// database's: the virtual DB manager takes it and, started with the server,
// answers 3 (no such virtual database) at once.
TEST_F(CfgDbSystem, ClientOpensScansAndClosesTheMetadataDatabase) {
  ASSERT_EQ(up(1), 0);
  EXPECT_EQ(client(0, {"open-db", "kemo_metadata.db"}), "opened id=0\n");
  std::string scan = client(0, {"scan", "0", "db_instance_record", "count=*:n"});
  EXPECT_NE(scan.find("(1 row)"), std::string::npos) << scan;
  EXPECT_EQ(client(0, {"close-db", "0"}), "ack opcode=22 result=0\n");
  EXPECT_EQ(client(0, {"close-db", "99"}), "error 3\n");
  EXPECT_EQ(client(0, {"scan", "99", "db_instance_record"}), "error 3\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client(0, {"--timeout", "60", "open-db", "nosuch.db"}), "error 3\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "not retried busy";
}

TEST_F(CfgDbSystem, LostAndReturningNodeShrinksAndGrowsTheMetadataInstanceOnTheMaster) {
  ASSERT_EQ(up(3, kNvramSepFeature), 0);
  for (int id = 0; id < 3; id++) expectFreshRows(id);
  ASSERT_EQ(launcher({"kill", "2"}), 0);
  EXPECT_TRUE(logCountReaches(0, "kemo server shrink cfg db instance success.", 1));
  std::string out;
  ASSERT_EQ(launcher({"start", "2"}, &out, scaledSeconds(150)), 0) << out;
  EXPECT_TRUE(logCountReaches(0, "kemo server reconf cfg db instance success.", 1));
  EXPECT_EQ(logCount(0, "kemo server shrink cfg db instance fail."), 0u);
  EXPECT_EQ(logCount(0, "kemo server reconf cfg db instance fail."), 0u);
}

TEST_F(CfgDbSystem, WriteBackStartOpensTheNvramCopyAndNoDiskFile) {
  ASSERT_EQ(up(3, kNvramSepFeature, {"--write-mode", "1"}), 0);
  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    std::vector<std::string> start = linesBefore(nodeLog(id), "(proc work meta db) is success");
    ASSERT_LT(start.size(), nodeLog(id).size()) << "the row never succeeded";
    EXPECT_EQ(
        countLinesWith(start, "create kemo instance mkdir (/QIR/kemo/nvram/kemo_metadata.db_0) success."),
        1u);
    EXPECT_EQ(countLinesWith(start, "/QIR/kemo/store/kemo_metadata.db_0"), 0u);
    EXPECT_TRUE(
        pathExists(m_run.nodePath(id, "QIR/devices/nvram_adapter/kemo_metadata.db_0/kemo_metadata.db")));
  }
}

}  // namespace
