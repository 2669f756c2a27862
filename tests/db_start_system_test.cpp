// System test of the databases' start on real kemo servers under the
// cluster monitor, through the launcher as users run it. Databases are
// registered the way a restore would leave them: rows written into every
// node's metadata file while the cluster is down (test types of priorities
// 1 to 5, a parent of type test_view_src with a view of its tables t1 and
// t3, a type the catalogue lacks). After the next `up`: every node starts
// each priority, every disk database has its file with tables, version row,
// "dbId" row and Paxos log; the unknown type fails nothing; on the master the
// view file holds exactly t1 and t3 with the parent's rows, and a client
// opens, scans and closes the view, and a flush after the parent changed
// brings its new row. Waits are the launcher's; files are read from the
// host (the parent's one row written there too).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

// The node's /QIR/kemo/store as the host sees it (what the partition
// scripts mount there).
constexpr const char *kStoreDir = "QIR/devices/md200/";
constexpr const char *kCfgFile = "QIR/devices/md200/kemo_metadata.db_0/kemo_metadata.db";

struct TestDb {
  int id;
  const char *type;
  const char *name;
  int priority;
};
const TestDb kDiskDbs[] = {
    {1, "test_p1_wc", "p1db", 1},  {2, "test_p2", "p2db", 2},    {3, "test_p3_rc", "p3db", 3},
    {4, "test_p4_vir", "p4db", 4}, {5, "test_p5_rc", "p5db", 5}, {6, "test_view_src", "srcdb", 2},
};

void execSql(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class DbStartSystem : public ClusterTest {
 protected:
  // The records of every test database, the view's row and the parent's
  // file (tables t1, t2, t3 with rows, its own "dbId" row), on node id.
  void registerDatabases(int id, const std::string &viewTables = "t1,t3") {
    std::string rows = "BEGIN;";
    for (const TestDb &db : kDiskDbs) {
      rows += "INSERT INTO db_instance_record(id, db_store_type, db_type, db_file_name) VALUES(" +
              std::to_string(db.id) + ", 0, '" + db.type + "', '" + db.name + "');";
    }
    rows +=
        "INSERT INTO db_instance_record(id, db_store_type, db_type, db_file_name) "
        "VALUES(7, 1, 'test_view_src', 'vdb');"
        "INSERT INTO db_instance_record(id, db_store_type, db_type, db_file_name) "
        "VALUES(8, 0, 'no_such_type', 'ghost');"
        "INSERT INTO view_info_record(db_file_name, src_db_name, view_mode, view_tables) "
        "VALUES('vdb', 'srcdb', 1, '" +
        viewTables +
        "');"
        "COMMIT;";
    execSql(m_run.nodePath(id, kCfgFile), rows);
    std::string dir = m_run.nodePath(id, std::string(kStoreDir) + "srcdb_0");
    ASSERT_EQ(system(("mkdir -p -- '" + dir + "'").c_str()), 0);
    execSql(dir + "/srcdb",
            "CREATE TABLE t1(k TEXT PRIMARY KEY, v INTEGER, kemo_resverved_version INTEGER DEFAULT 1);"
            "CREATE TABLE t2(k TEXT PRIMARY KEY, kemo_resverved_version INTEGER DEFAULT 1);"
            "CREATE TABLE t3(k TEXT PRIMARY KEY, v INTEGER, kemo_resverved_version INTEGER DEFAULT 1);"
            "INSERT INTO t1(k, v) VALUES('a', 1), ('b', 2); INSERT INTO t2(k) VALUES('x');"
            "INSERT INTO t3(k, v) VALUES('c', 3);"
            "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
            "INSERT INTO db_info_tbl VALUES('dbId', '6');");
  }
};

TEST_F(DbStartSystem, EveryPriorityStartsItsDatabasesAndTheMasterServesTheView) {
  ASSERT_EQ(up(3), 0);
  ASSERT_EQ(launcher({"down"}), 0);
  for (int id = 0; id < 3; id++) registerDatabases(id);
  ASSERT_EQ(up(3), 0);

  for (int id = 0; id < 3; id++) {
    SCOPED_TRACE("node " + std::to_string(id));
    for (int priority = 1; priority <= 5; priority++) {
      EXPECT_GE(logCount(id, "(proc db instance) of priority:" + std::to_string(priority) + " is success"),
                1u)
          << priority;
    }
    EXPECT_EQ(logCount(id, "table failed"), 0u);
    for (const TestDb &db : kDiskDbs) {
      SCOPED_TRACE(db.name);
      std::string dir = std::string(kStoreDir) + db.name + "_0/";
      std::string file = m_run.nodePath(id, dir + db.name);
      ASSERT_TRUE(pathExists(file));
      EXPECT_TRUE(pathExists(m_run.nodePath(id, dir + "paxos_" + db.name)));
      EXPECT_EQ(queryRows(file, "SELECT value FROM db_info_tbl WHERE key = 'dbId'"),
                std::vector<std::string>{std::to_string(db.id)});
      EXPECT_EQ(queryRows(file, "SELECT count(*) FROM db_snapshot_version_tbl").size(), 1u);
      EXPECT_GE(queryRows(file, "SELECT name FROM sqlite_master WHERE type = 'table'").size(), 3u);
    }
    // The unknown type is registered and started by no priority.
    EXPECT_FALSE(pathExists(m_run.nodePath(id, std::string(kStoreDir) + "ghost_0/ghost")));
  }

  // Every disk database is ready on the master (state 2: it opens).
  for (const TestDb &db : kDiskDbs) {
    EXPECT_NE(client(0, {"open-db", db.name}).find("opened id=" + std::to_string(db.id)), std::string::npos)
        << db.name;
  }
  // The view: exactly t1 and t3, with the parent's rows.
  std::string view = m_run.nodePath(0, "QIR/kemo/cache/vdb/vdb");
  EXPECT_EQ(queryRows(view, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(queryRows(view, "SELECT k, v FROM t1 ORDER BY k"), (std::vector<std::string>{"a|1", "b|2"}));
  EXPECT_EQ(queryRows(view, "SELECT k, v FROM t3"), std::vector<std::string>{"c|3"});
  EXPECT_NE(client(0, {"open-db", "vdb"}).find("opened id=7"), std::string::npos);
  std::string scan = client(0, {"scan", "7", "t1"});
  EXPECT_NE(scan.find("\"a\""), std::string::npos) << scan;
  EXPECT_NE(scan.find("\"b\""), std::string::npos) << scan;
  EXPECT_NE(client(0, {"close-db", "7"}).find("result=0"), std::string::npos);

  // A flush is answered once the view holds the parent's rows of now.
  execSql(m_run.nodePath(0, std::string(kStoreDir) + "srcdb_0/srcdb"),
          "INSERT INTO t1(k, v) VALUES('n', 9);");
  EXPECT_NE(client(0, {"flush-db", "7"}).find("result=0"), std::string::npos);
  EXPECT_EQ(queryRows(view, "SELECT k, v FROM t1 ORDER BY k"),
            (std::vector<std::string>{"a|1", "b|2", "n|9"}));
}

// Only the master loads the conflict index (the followers say they are not
// master); a view whose table list names a table its type lacks fails the
// master's start row, and the flows undo the rows before it (the cluster
// then never serves: `up` gives up after 5 s and leaves it running).
TEST_F(DbStartSystem, FollowersLoadNoIndexAndAViewOfAMissingTableRollsTheMastersStartBack) {
  ASSERT_EQ(up(3), 0);
  ASSERT_EQ(launcher({"down"}), 0);
  for (int id = 0; id < 3; id++) registerDatabases(id, "t1,t9");
  std::string out;
  EXPECT_NE(launcher({"up", "3", "--hb-ms", "100", "--loss-ms", std::to_string(scaledSeconds(15) * 100),
                      "--timeout", std::to_string(scaledSeconds(5))},
                     &out, scaledSeconds(90)),
            0)
      << out;
  // The master fails the row and undoes the rows of the priority, then the
  // start flow's rows before the database service.
  for (const char *line :
       {"KEMO serv view db load hash tabel data failed.",
        "KEMO_START_STOP_DBSERVICE:kemo server start work flow step 8(proc view hash table) of "
        "priority:2 exec fail.",
        "KEMO_START_STOP_DBSERVICE:kemo server stop step 7(proc view) exec success",
        "KEMO_START_STOP:kemo server start work flow step 6(prc db service) exec fail",
        "KEMO_START_STOP:kemo server stop step 0(mount md200) exec success"}) {
    EXPECT_TRUE(logCountReaches(0, line, 1)) << line;
  }
  for (int id : {1, 2}) {
    SCOPED_TRACE("node " + std::to_string(id));
    EXPECT_TRUE(logCountReaches(
        id, "KEMO serv know this is not master(nodeId:" + std::to_string(id) + ",masterId:0)", 1));
    EXPECT_EQ(logCount(id, "load hash tabel data failed."), 0u);
  }
}

}  // namespace
