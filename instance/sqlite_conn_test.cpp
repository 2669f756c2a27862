// Tests of the server's SQLite connections and pools: lending never waits,
// a full pool refuses a connection, and every connection, whoever opens it,
// carries the server's settings.
#include "instance/sqlite_conn.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/test_tmpdir.h"

namespace {

TEST(SqliteConnPool, LendsItsCapacityThenFailsAtOnce) {
  TestTmpDir dir;
  std::string path = dir.join("pool.db");
  DbConnPool pool;
  ASSERT_EQ(0, initConnPoolHead(&pool));
  ASSERT_EQ(0, initConnPool(&pool, KEMO_CONN_POOL_CAPACITY, path.c_str()));
  sqlite3 *lent[KEMO_CONN_POOL_CAPACITY] = {};
  for (sqlite3 *&conn : lent) {
    conn = getConnFromPool(&pool);
    ASSERT_NE(nullptr, conn);
  }
  EXPECT_EQ(nullptr, getConnFromPool(&pool));
  for (sqlite3 *conn : lent) EXPECT_EQ(0, addConnToPool(&pool, conn));
  sqlite3 *extra = createSqliteConn(path.c_str());
  ASSERT_NE(nullptr, extra);
  EXPECT_EQ(-1, addConnToPool(&pool, extra)) << "a full pool refuses";
  EXPECT_EQ(0, destorySqliteConn(extra));
  EXPECT_EQ(-1, addConnToPool(&pool, nullptr));
  EXPECT_EQ(0, destoryConnPool(&pool));
}

TEST(SqliteConn, ConnectionCarriesTheServersSettings) {
  TestTmpDir dir;
  std::string path = dir.join("settings.db");
  sqlite3 *conn = createSqliteConn(path.c_str());
  ASSERT_NE(nullptr, conn);
  struct stat st = {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  sqlite3_stmt *stmt = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, "PRAGMA journal_mode;", -1, &stmt, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
  EXPECT_STREQ("wal", reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn, "CREATE TABLE t(a);", nullptr, nullptr, nullptr));
  EXPECT_NE(SQLITE_OK, sqlite3_exec(conn, "SELECT \"no_such_column\" FROM t;", nullptr, nullptr, nullptr))
      << "a double-quoted name is never taken as a string";
  EXPECT_NE(SQLITE_OK, sqlite3_exec(conn, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '';",
                                    nullptr, nullptr, nullptr))
      << "defensive mode keeps the schema intact";
  EXPECT_EQ(0, destorySqliteConn(conn));
  EXPECT_EQ(nullptr, createSqliteConn(dir.join("no_dir/x.db").c_str()));
}

// Every opener, the pools' and any other (a file copy's), ends with the same
// settings in force; a value of -1 only reads the setting back.
TEST(SqliteConn, HardenedConnectionsReadBackEverySetting) {
  TestTmpDir dir;
  std::string path = dir.join("hardened.db");
  sqlite3 *pooled = createSqliteConn(path.c_str());
  ASSERT_NE(nullptr, pooled);
  sqlite3 *other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr));
  ASSERT_TRUE(hardenConnection(other));
  struct Case {
    int op;
    int expected;
  };
  const Case cases[] = {
      {SQLITE_DBCONFIG_DQS_DML, 0},
      {SQLITE_DBCONFIG_DQS_DDL, 0},
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
  };
  for (sqlite3 *conn : {pooled, other}) {
    for (const Case &c : cases) {
      int now = -1;
      ASSERT_EQ(SQLITE_OK, sqlite3_db_config(conn, c.op, -1, &now)) << c.op;
      EXPECT_EQ(c.expected, now) << "setting " << c.op << (conn == pooled ? " (pool)" : " (other opener)");
    }
  }
  EXPECT_EQ(SQLITE_OK, sqlite3_close(other));
  EXPECT_EQ(0, destorySqliteConn(pooled));
}

}  // namespace
