// Loading the virtual-DB registry from vir_db_record rows through the storage
// operation that reads them: every row becomes a record, a row of an id
// already registered replaces it, a row with a missing name fails the load,
// and nothing is stored while the manager is not initialised; virtual table
// names are formatted apart and refused when they do not fit.
#include "virtualdb/vir_db_info.h"

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "storage/req_context.h"
#include "storage/sqlite_ops.h"
#include "virtualdb/vir_manager.h"

namespace {

class VirDbInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, initSqlite());
    ASSERT_EQ(0, initVirManagerModule());
    m_path = m_dir.join("kemo_vir_metadb");
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &m_conn));
    exec(
        "CREATE TABLE vir_db_record(dbid TEXT PRIMARY KEY, dbName TEXT, status INTEGER, realDbId INTEGER, "
        "realDbName TEXT, dbType TEXT, sn INTEGER);");
  }
  void TearDown() override {
    (void)exitVirManagerModule();
    sqlite3_close(m_conn);
  }
  void exec(const std::string &sql) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_conn, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
  }
  // Storage operation 91 over the file, as the manager's recover flow runs it.
  int32_t load() {
    DbProcReqContext *context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
    context->conn = m_conn;
    int32_t ret = execDbDiskOp(KEMO_DISK_OP_QUERY_VIR_DBS, nullptr, context);
    if (context->result != nullptr) freeKemoMemSub(context->result);
    context->result = nullptr;
    context->conn = nullptr;
    destoryDbProcReqContext(context);
    return ret;
  }
  // "name/real/type/status/sn" of virDbId, or "" when it is not registered.
  static std::string record(int32_t virDbId) {
    readLockVirDbInfoList();
    const VirDbInfo *info = getVirDbInfoByDbId(virDbId);
    std::string text = info == nullptr ? ""
                                       : std::string(info->virDbName) + "/" + info->realDbName + "(" +
                                             std::to_string(info->realDbId) + ")/" + info->dbType + "/" +
                                             std::to_string(info->status) + "/" + std::to_string(info->sn);
    unLockVirDbInfoList();
    return text;
  }

  TestTmpDir m_dir;
  std::string m_path;
  sqlite3 *m_conn = nullptr;
};

TEST_F(VirDbInfoTest, EveryRowBecomesARecordAndAKnownIdIsReplaced) {
  exec(
      "INSERT INTO vir_db_record VALUES ('-100', 'vdb_a', 2, 7, 'realdb_t_1', 't', 0),"
      "('-101', 'vdb_b', 1, 7, 'realdb_t_1', 't', 3);");
  DbgLogCapture log;
  ASSERT_EQ(0, load());
  EXPECT_EQ("vdb_a/realdb_t_1(7)/t/2/0", record(-100));
  EXPECT_EQ("vdb_b/realdb_t_1(7)/t/1/3", record(-101));
  EXPECT_EQ(2, getVirDbInfoCount());
  EXPECT_FALSE(log.contains("is exist"));

  exec("UPDATE vir_db_record SET status = 3, dbName = 'vdb_a2' WHERE dbid = '-100';");
  ASSERT_EQ(0, load());
  EXPECT_EQ("vdb_a2/realdb_t_1(7)/t/3/0", record(-100));
  EXPECT_EQ(2, getVirDbInfoCount()) << "a reload replaces, never duplicates";
  EXPECT_TRUE(log.contains("KEMO_VIR:virDb dbid:-100, virDbName:vdb_a2 is exist."));
}

TEST_F(VirDbInfoTest, ARowWithoutANameFailsTheLoad) {
  exec("INSERT INTO vir_db_record VALUES ('-100', NULL, 2, 7, 'realdb_t_1', 't', 0);");
  DbgLogCapture log;
  EXPECT_NE(0, load());
  EXPECT_TRUE(log.contains("KEMO_VIR:search failed."));
  EXPECT_EQ(0, getVirDbInfoCount());
}

TEST_F(VirDbInfoTest, NothingIsStoredOnceTheManagerHasExited) {
  exec("INSERT INTO vir_db_record VALUES ('-100', 'vdb_a', 2, 7, 'realdb_t_1', 't', 0);");
  ASSERT_EQ(0, load());
  ASSERT_EQ(0, exitVirManagerModule());
  EXPECT_EQ(0, getVirDbInfoCount()) << "exit frees every record";
  EXPECT_NE(0, load());
  EXPECT_EQ("", record(-100));
  ASSERT_EQ(0, initVirManagerModule());
}

TEST(VirTableName, FormattedApartAndRefusedWhenTooLong) {
  struct Case {
    std::string name;
    int32_t virDbId;
    uint64_t sn;
    int32_t ret;
    std::string out;
  };
  const Case cases[] = {
      {"cfg", -101, 0, 0, "cfg_101_0"},
      {"t", -2147483647, 18446744073709551615ULL, 0, "t_2147483647_18446744073709551615"},
      {std::string(121, 'n'), -101, 0, 0, std::string(121, 'n') + "_101_0"},
      {std::string(122, 'n'), -101, 0, -1, std::string(122, 'n')},
  };
  for (const Case &c : cases) {
    char name[KEMO_VIR_NAME_BUF_SIZE] = {};
    c.name.copy(name, sizeof(name) - 1);
    EXPECT_EQ(makeVirDbName(name, c.virDbId, c.sn), c.ret) << c.name;
    EXPECT_EQ(std::string(name), c.out);
  }
  EXPECT_EQ(makeVirDbName(nullptr, -101, 0), -1);
}

}  // namespace
