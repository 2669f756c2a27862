// Tests of the storage operations and of write packages: the exact texts a
// file gets from operations 19, 6 and 85 and what a second run keeps; a
// package is all or nothing (rows, version row and registry) and the first
// version is checked; creating a database twice registers it once; a real
// database of the virtual DB manager reloads as such; deleting a view
// removes both of its rows; the instance manager's loaders run over the real
// operations after "init sqlite".
#include "storage/sqlite_ops.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_storage.h"
#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "messaging/wait_context.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "storage/req_dispatch.h"
#include "storage/sql_stmt.h"
#include "storage/storage_handoff.h"

namespace {

constexpr int32_t kCfgPaxosId = 40;
// hostCfgDb registers this as the applied version, so a package has to start at 6, the default
// version of create and remove, unless a test picks another one.
constexpr uint64_t kRealVersion = 5;

// The rows of query in the file at path, each row's columns joined by "|".
std::vector<std::string> fileRows(const std::string &path, const std::string &query) {
  std::vector<std::string> out;
  sqlite3 *conn = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database, so a
  // wrong path fails the test here.
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt *stmt = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, query.c_str(), -1, &stmt, nullptr)) << query;
  // A failed prepare leaves stmt null and the result empty. The expectation above has already
  // failed the test by then, so a test that expects no rows cannot pass because of a bad query.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); i++) {
      const unsigned char *text = sqlite3_column_text(stmt, i);
      // A std::string must not be built from a null pointer, so an SQL NULL is written out as the
      // word NULL. The columns 1, 0 and db_a give "1|0|db_a".
      row +=
          (i != 0 ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
    }
    out.push_back(row);
  }
  // The statement goes first because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

void execOnFile(const std::string &path, const std::string &sql) {
  sqlite3 *conn = nullptr;
  // A failing ASSERT leaves only this helper. The calling test is marked as failed but carries on
  // with its next line.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &conn));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
  sqlite3_close(conn);
}

class SqliteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come before initSqlite: it empties the hand-off records, and initSqlite is
    // what connects the real operations to the instance manager again.
    reset();
    ASSERT_EQ(0, initSqlite());
    instTestSetPathRoot(m_dir.path().c_str());
    m_cfgPath = m_dir.join("kemo_metadata.db");
  }
  void TearDown() override { reset(); }
  static void reset() {
    instTestReset();
    instHandOffsTestClear();
    storageHandOffsTestClear();
    instTestSetPathRoot(nullptr);
    servStateTestReset();
    kemoClsInfoTestReset();
  }

  // Runs opcode with input on a context of its own on the file at path.
  static int32_t runOnFile(const std::string &path, uint64_t opcode, void *input) {
    sqlite3 *conn = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &conn));
    DbProcReqContext *context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
    // The context is created for no registered database, so the connection is lent to it by hand.
    // It is taken back before the context is destroyed, which leaves the closing to this function.
    context->conn = conn;
    int32_t ret = execDbDiskOp(opcode, input, context);
    // A leftover result is released as one block, which fits the operations the tests run this
    // way. A record that owns further memory, such as the table record of operation 97, would need
    // its own release.
    if (context->result != nullptr) freeKemoMemSub(context->result);
    context->result = nullptr;
    context->conn = nullptr;
    destoryDbProcReqContext(context);
    sqlite3_close(conn);
    return ret;
  }

  // The metadata file with its tables and version row, registered as the
  // list record of id 0 with a disk pool, Paxos instance 40 and applied
  // version 5.
  void hostCfgDb() {
    ASSERT_EQ(0, runOnFile(m_cfgPath, KEMO_DISK_OP_CREATE_CFG_DB, nullptr));
    ASSERT_EQ(0, runOnFile(m_cfgPath, KEMO_DISK_OP_INIT_SNAPSHOT, nullptr));
    DbInstance inst{};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", KEMO_CFG_DB_NAME);
    snprintf(inst.dbType, sizeof(inst.dbType), "%s", KEMO_CFG_DB_TYPE);
    inst.dbId = KEMO_CFG_DB_ID;
    inst.paxosId = kCfgPaxosId;
    // This is the number the first version of a package is checked against. It is separate from
    // the version row in the file, which starts at 0 and goes up by one for each applied request.
    inst.realDiskSnapshotVersion = kRealVersion;
    inst.instState = KEMO_DB_INST_READY;
    const char *paths[KEMO_DB_POOL_NUM] = {m_cfgPath.c_str(), nullptr, nullptr};
    ASSERT_EQ(0, instTestAddDbInst(&inst, paths));
  }

  // A write request of the metadata database holding archive.
  struct Request {
    // The DbDiskReq built in runPackage only borrows this archive, so the Request has to live
    // until execDBWriteOp has returned.
    ArchivePtr archive;
    uint64_t version;
    uint32_t source;
  };
  // A view needs a source database, a mode and a table list, and gets db_a, 3 and "t1,t2"; other
  // store types pass none of these. The default version 6 also suits a second package in the same
  // test: several tests send two packages that both start at 6 and expect 0 from each.
  static Request create(const char *name, int32_t storeType = 0, uint64_t version = kRealVersion + 1,
                        int32_t virOption = 0) {
    ArchivePtr built(storeType == KEMO_DB_STORE_VIEW
                         ? createDbDesArch(name, "cfg_type", 1, "db_a", 3, "t1,t2", virOption)
                         : createDbDesArch(name, "cfg_type", storeType, nullptr, 0, nullptr, virOption));
    return {wire(built.get()), version, KEMO_DISK_REQ_SOURCE_REPLICATED};
  }
  static Request remove(const char *name, uint64_t version = kRealVersion + 1) {
    ArchivePtr built(deleteDbDesArch(name));
    return {wire(built.get()), version, KEMO_DISK_REQ_SOURCE_REPLICATED};
  }

  // Runs requests as one write package; every request's result, then the
  // package's.
  static std::vector<int32_t> runPackage(std::vector<Request> requests) {
    KemoReqPackage package{};
    // Sized once before the loop, because the package stores pointers to the elements and a
    // growing vector would move them.
    std::vector<DbDiskReq> reqs(requests.size());
    package.type = KEMO_REQ_PACKAGE_WRITE;
    package.dbId = KEMO_CFG_DB_ID;
    package.processorMode = KEMO_PROC_MODE_DISK;
    for (size_t i = 0; i < requests.size(); i++) {
      reqs[i].dbId = KEMO_CFG_DB_ID;
      reqs[i].version = requests[i].version;
      reqs[i].source = requests[i].source;
      reqs[i].reqType = KEMO_DISK_REQ_WRITE;
      reqs[i].requestArchive = requests[i].archive.get();
      // No test expects this value, so a request that the package leaves without a result shows up
      // in the returned list.
      reqs[i].result = 12345;
      package.requests[package.count++] = &reqs[i];
    }
    int32_t ret = execDBWriteOp(&package);
    std::vector<int32_t> results;
    for (const DbDiskReq &req : reqs) results.push_back(req.result);
    // The package's own code comes last, so two requests give three values and results.back() is
    // the outcome of the whole package.
    results.push_back(ret);
    return results;
  }

  // A row reads as id, store type, name and virtual option: "2|1|view_1|0" is the second row, a
  // view without the option.
  std::vector<std::string> records() {
    return fileRows(m_cfgPath,
                    "SELECT id, db_store_type, db_file_name, config_attribute FROM db_instance_record;");
  }
  std::string versionRow() {
    std::vector<std::string> rows =
        fileRows(m_cfgPath, "SELECT version, schema_version FROM db_snapshot_version_tbl;");
    // Exactly one version row is allowed. With none or several the returned text names the count,
    // so a comparison fails and shows why.
    return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
  }

  TestTmpDir m_dir;
  std::string m_cfgPath;
};

TEST_F(SqliteOpsTest, OperationsWriteTheExactTextsAndASecondRunKeepsThem) {
  const std::string path = m_dir.join("kemo_metadata.db");
  DbInfoKeyValue first{};
  snprintf(first.key, sizeof(first.key), "dbId");
  snprintf(first.value, sizeof(first.value), "0");
  DbInfoKeyValue second = first;
  snprintf(second.value, sizeof(second.value), "9");
  // The second round offers the value 9 for the same key. The file must still say "dbId|0",
  // because an existing key keeps its value, and the version table must still hold one row.
  for (DbInfoKeyValue *info : {&first, &second}) {
    ASSERT_EQ(0, runOnFile(path, KEMO_DISK_OP_CREATE_CFG_DB, nullptr));
    ASSERT_EQ(0, runOnFile(path, KEMO_DISK_OP_INIT_SNAPSHOT, nullptr));
    ASSERT_EQ(0, runOnFile(path, KEMO_DISK_OP_SET_DB_INFO, info));
    EXPECT_EQ(std::vector<std::string>{"0|20170937"},
              fileRows(path, "SELECT * FROM db_snapshot_version_tbl;"));
    EXPECT_EQ(std::vector<std::string>{"dbId|0"}, fileRows(path, "SELECT * FROM db_info_tbl;"));
  }
  std::vector<std::string> shown;
  // The sqlite3 shell prints each stored CREATE statement as it was written, which lets the test
  // compare the text itself and not just the columns. The test needs that program at this path.
  FILE *shell = popen(("/usr/bin/sqlite3 '" + path + "' .schema").c_str(), "r");
  ASSERT_NE(nullptr, shell);
  char buffer[1024];
  // Each statement expected below fits the buffer. A line of 1024 characters or more would arrive
  // in pieces and be stored as several entries.
  while (fgets(buffer, sizeof(buffer), shell) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    shown.push_back(line);
  }
  ASSERT_EQ(0, pclose(shell));
  // Spacing counts, including the double spaces before config_attribute and before the type of
  // value. SQLite adds sqlite_sequence by itself when the first table with an autoincrement key is
  // created, hence its place in second position.
  const std::vector<std::string> expected = {
      "CREATE TABLE db_instance_record(id integer primary key autoincrement, db_store_type INTEGER, db_type "
      "nvarchar(32), db_file_name nvarchar(32) UNIQUE, db_file_path nvarchar(64), paxos_log_file_name "
      "nvarchar(32), paxos_log_file_path nvarchar(64), import_seq integer DEFAULT 0, is_support_export "
      "INTEGER DEFAULT 1,  config_attribute INTEGER DEFAULT 0, kemo_resverved_version INTEGER DEFAULT 0);",
      "CREATE TABLE sqlite_sequence(name,seq);",
      "CREATE TABLE view_info_record(db_file_name nvarchar(32) UNIQUE, src_db_name nvarchar(32), view_mode "
      "integer, view_tables nvarchar(1000), kemo_resverved_version INTEGER DEFAULT 0);",
      "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);",
      "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value  nvarchar(256));",
  };
  EXPECT_EQ(expected, shown);
}

// A package is all or nothing; each of its requests gets the package's code.
TEST_F(SqliteOpsTest, AFailingThirdRequestLeavesFileAndRegistryAsTheyWere) {
  hostCfgDb();
  // The trigger fails the INSERT of bad_db only, so the first two requests have already run inside
  // the transaction when the third one breaks it. RAISE(ABORT) is reported as SQLITE_CONSTRAINT.
  execOnFile(m_cfgPath,
             "CREATE TRIGGER refuse BEFORE INSERT ON db_instance_record WHEN NEW.db_file_name = 'bad_db' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<Request> requests;
  requests.push_back(create("db_a"));
  requests.push_back(create("db_b"));
  requests.push_back(create("bad_db"));
  EXPECT_EQ(
      (std::vector<int32_t>{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT, SQLITE_CONSTRAINT, SQLITE_CONSTRAINT}),
      runPackage(std::move(requests)));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ("0|20170937", versionRow());
  EXPECT_EQ(0, checkDbIsExist("db_a")) << "a rolled-back create registers nothing";
  EXPECT_EQ(0, checkDbIsExist("db_b"));

  requests.clear();
  requests.push_back(create("db_a"));
  requests.push_back(create("db_b"));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), runPackage(std::move(requests)));
  // The ids start at 1 although two rows had been inserted before the failure: the rollback also
  // took back the autoincrement counter, which SQLite keeps in an ordinary table.
  EXPECT_EQ((std::vector<std::string>{"1|0|db_a|0", "2|0|db_b|0"}), records());
  EXPECT_EQ("2|20170937", versionRow()) << "one version per request";
  DbInstance inst{};
  ASSERT_EQ(0, dumpKemoInstByDbName("db_b", &inst));
  // The registered id is the id of the row in db_instance_record, and db_b is the second row.
  EXPECT_EQ(2, inst.dbId);
  EXPECT_EQ(20170937u, inst.schemaVersion);
  EXPECT_EQ(1, inst.isStarting);
}

TEST_F(SqliteOpsTest, OnlyTheFirstVersionOfAPackageIsChecked) {
  struct Case {
    uint64_t firstVersion;
    int32_t expected;
  };
  // With 5 applied, 6 is the next version and passes, 7 would leave a gap, and 5 has been applied
  // already. 20170937, the number the version row holds as schema version, passes although it does
  // not follow 5, while 0 is refused.
  const Case cases[] = {
      {kRealVersion + 1, 0}, {kRealVersion + 2, -1}, {kRealVersion, -1}, {20170937, 0}, {0, -1},
  };
  for (const Case &c : cases) {
    reset();
    ASSERT_EQ(0, initSqlite());
    // The fixture has a remove of its own, so the C function needs the leading colons. The -wal
    // and -shm files belong to the old database and must go with it; the result is ignored because
    // the files may not exist.
    for (const char *suffix : {"", "-wal", "-shm"}) (void)::remove((m_cfgPath + suffix).c_str());
    hostCfgDb();
    std::vector<Request> requests;
    requests.push_back(create("db_a", 0, c.firstVersion));
    requests.push_back(create("db_b", 0, 999));  // later versions are the queue's order, not checked
    std::vector<int32_t> results = runPackage(std::move(requests));
    EXPECT_EQ(c.expected, results.back()) << c.firstVersion;
    EXPECT_EQ(c.expected == 0 ? 2u : 0u, records().size()) << c.firstVersion;
    // After versions 6 and 999 the row says 2: it counts the requests and does not store their
    // version numbers.
    EXPECT_EQ(c.expected == 0 ? "2|20170937" : "0|20170937", versionRow()) << c.firstVersion;
  }
}

TEST_F(SqliteOpsTest, CreatingTwiceKeepsOneRowAndOneRecord) {
  hostCfgDb();
  // The capture has to exist before the packages run. Both creations return 0, so the log line
  // checked at the end is what shows that one of them inserted no row.
  DbgLogCapture log;
  for (int i = 0; i < 2; i++) {
    std::vector<Request> requests;
    requests.push_back(create("db_x"));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), runPackage(std::move(requests)));
  }
  EXPECT_EQ(std::vector<std::string>{"1|0|db_x|0"}, records());
  list_head all;
  ASSERT_EQ(0, getAllDBInsts(&all));
  size_t named = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &all) named += std::string(list_entry(pos, DbInstElement, list)->inst.dbName) == "db_x";
  // The list filled by getAllDBInsts belongs to the caller and is freed here, after the last use
  // of its elements.
  freeInstElementList(&all);
  EXPECT_EQ(1u, named);
  EXPECT_TRUE(log.contains("KEMO server update DB instance fail, no row insert into cfg db."));
}

TEST_F(SqliteOpsTest, ARealDatabaseOfTheVirtualManagerReloadsAsSuch) {
  hostCfgDb();
  std::vector<Request> requests;
  requests.push_back(create("db_v", 0, kRealVersion + 1, DBCTL_VIR_OPTION_REAL_DB));
  ASSERT_EQ((std::vector<int32_t>{0, 0}), runPackage(std::move(requests)));
  EXPECT_EQ(std::vector<std::string>{"1|0|db_v|1"}, records());
  // The create has already registered db_v. Dropping that record first makes sure that the option
  // checked below was read from the file and is not left over from the create.
  ASSERT_EQ(0, destoryDbInst("db_v"));
  ASSERT_EQ(0, instTestOpenCfgDb(m_cfgPath.c_str()));
  ASSERT_EQ(0, getSingleDbinstFromCfgDb("db_v"));
  DbInstance inst{};
  ASSERT_EQ(0, dumpKemoInstByDbName("db_v", &inst));
  EXPECT_EQ(1, inst.dbId);
  EXPECT_EQ(KEMO_DB_VIR_OPTION_REAL, inst.virOption);
}

TEST_F(SqliteOpsTest, DeletingAViewRemovesBothOfItsRows) {
  hostCfgDb();
  std::vector<Request> requests;
  requests.push_back(create("db_a"));
  requests.push_back(create("view_1", KEMO_DB_STORE_VIEW));
  ASSERT_EQ((std::vector<int32_t>{0, 0, 0}), runPackage(std::move(requests)));
  // The view takes an ordinary row in db_instance_record, with store type 1, besides its row in
  // view_info_record.
  EXPECT_EQ((std::vector<std::string>{"1|0|db_a|0", "2|1|view_1|0"}), records());
  EXPECT_EQ(
      std::vector<std::string>{"view_1|db_a|3|t1,t2"},
      fileRows(m_cfgPath, "SELECT db_file_name, src_db_name, view_mode, view_tables FROM view_info_record;"));
  EXPECT_EQ(1, checkDbIsExist("view_1")) << "registered, not started outside states 3 and 6";

  requests.clear();
  // The request carries only the name, so the delete has to clear both tables by it. The row of
  // db_a, the source of the view, must stay.
  requests.push_back(remove("view_1"));
  ASSERT_EQ((std::vector<int32_t>{0, 0}), runPackage(std::move(requests)));
  EXPECT_EQ(std::vector<std::string>{"1|0|db_a|0"}, records());
  EXPECT_TRUE(fileRows(m_cfgPath, "SELECT * FROM view_info_record;").empty());
  EXPECT_EQ(0, checkDbIsExist("view_1"));
}

// "init sqlite" hands the real operations to the instance manager's loaders.
TEST_F(SqliteOpsTest, RegistryLoadersRunOverTheRealOperations) {
  ASSERT_EQ(0, runOnFile(m_cfgPath, KEMO_DISK_OP_CREATE_CFG_DB, nullptr));
  ASSERT_EQ(0, runOnFile(m_cfgPath, KEMO_DISK_OP_INIT_SNAPSHOT, nullptr));
  // The rows are written with plain SQL, past the write packages, so the registry knows neither
  // database until the loader runs. The ids come out as 1 for db_a and 2 for db_b.
  execOnFile(
      m_cfgPath,
      "INSERT INTO db_instance_record(db_store_type, db_type, db_file_name, import_seq, config_attribute) "
      "VALUES (0, 'cfg_type', 'db_a', 3, 0), (0, 'cfg_type', 'db_b', 0, 1);"
      "UPDATE db_snapshot_version_tbl SET version = 17;");
  ASSERT_EQ(0, instTestOpenCfgDb(m_cfgPath.c_str()));
  ASSERT_EQ(0, getAllInstFromCfgDb(KEMO_MEDIA_FILTER_ALL));
  DbInstance a{};
  DbInstance b{};
  ASSERT_EQ(0, dumpKemoInstByDbName("db_a", &a));
  ASSERT_EQ(0, dumpKemoInstByDbName("db_b", &b));
  EXPECT_EQ(1, a.dbId);
  EXPECT_EQ(3u, a.importSeq);
  EXPECT_EQ(0u, a.virOption);
  EXPECT_EQ(KEMO_DB_VIR_OPTION_REAL, b.virOption);
  // A second load replaces the records instead of adding more.
  ASSERT_EQ(0, getAllInstFromCfgDb(KEMO_MEDIA_FILTER_ALL));
  list_head all;
  ASSERT_EQ(0, getAllDBInsts(&all));
  size_t count = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &all) count++;
  freeInstElementList(&all);
  EXPECT_EQ(2u, count);

  uint64_t version = 0;
  ASSERT_EQ(0, querySnapshotByDBName(m_cfgPath.c_str(), &version));
  EXPECT_EQ(17u, version);
  uint64_t snapshot = 0, realCache = 0, realDisk = 0;
  uint32_t schema = 0;
  ASSERT_EQ(0, queryCfgVersion(KEMO_CFG_DB_ID, &snapshot, &realCache, &realDisk, &schema));
  // 17 was written to the version row above and differs from the initial 0, so this value must
  // come from the file.
  EXPECT_EQ(17u, realDisk);
  EXPECT_EQ(20170937u, schema);
  char value[KEMO_DB_INFO_SIZE] = {};
  EXPECT_EQ(-1, queryDbInfo(m_cfgPath.c_str(), "dbId", value)) << "no db_info_tbl yet";
}

}  // namespace
