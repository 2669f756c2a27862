// Tests of the server's SQLite connections and pools: lending never waits,
// a full pool refuses a connection, every connection, whoever opens it,
// carries the server's settings, and only damage makes a file malformed.
#include "instance/sqlite_conn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_test_log.h"

namespace {

TEST(SqliteConnPool, LendsItsCapacityThenFailsAtOnce) {
  TestTmpDir dir;
  std::string path = dir.join("pool.db");
  DbConnPool pool;
  ASSERT_EQ(0, initConnPoolHead(&pool));
  ASSERT_EQ(0, initConnPool(&pool, KEMO_CONN_POOL_CAPACITY, path.c_str()));
  auto synchronous = [](sqlite3 *conn) {
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, "PRAGMA synchronous;", -1, &stmt, nullptr));
    int value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  };
  sqlite3 *lent[KEMO_CONN_POOL_CAPACITY] = {};
  for (sqlite3 *&conn : lent) {
    conn = getConnFromPool(&pool);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(1, synchronous(conn)) << "a pool's commits are made durable by the Paxos log (NORMAL)";
  }
  EXPECT_EQ(nullptr, getConnFromPool(&pool));
  for (sqlite3 *conn : lent) EXPECT_EQ(0, addConnToPool(&pool, conn));
  sqlite3 *extra = createSqliteConn(path.c_str());
  ASSERT_NE(nullptr, extra);
  EXPECT_EQ(2, synchronous(extra)) << "a lone connection syncs each commit (FULL)";
  EXPECT_EQ(-1, addConnToPool(&pool, extra)) << "a full pool refuses";
  EXPECT_EQ(0, destorySqliteConn(extra));
  EXPECT_EQ(-1, addConnToPool(&pool, nullptr));
  EXPECT_EQ(0, destoryConnPool(&pool));
}

// A query run for every key is prepared once per connection: an idle kept
// statement comes back with its bindings cleared, a busy one is never shared,
// another holder's statement of the same text is neither handed out nor
// finalized, and the kept ones go with the connection.
TEST(SqliteConn, KeptStatementsArePreparedOncePerConnectionAndGoWithIt) {
  TestTmpDir dir;
  sqlite3 *conn = createSqliteConn(dir.join("kept.db").c_str());
  ASSERT_NE(nullptr, conn);
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(conn, "CREATE TABLE t(a); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr));
  const char *text = "SELECT a FROM t WHERE a = ?1;";
  sqlite3_stmt *foreign = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(conn, text, -1, &foreign, nullptr));
  int rc = -1;
  sqlite3_stmt *first = takeKeptStmt(conn, text, &rc);
  ASSERT_EQ(SQLITE_OK, rc);
  ASSERT_NE(nullptr, first);
  EXPECT_NE(foreign, first);
  ASSERT_EQ(SQLITE_OK, sqlite3_bind_int(first, 1, 1));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(first));
  sqlite3_stmt *second = takeKeptStmt(conn, text, &rc);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second) << "a statement in use is not shared";
  releaseKeptStmt(second);
  releaseKeptStmt(first);
  sqlite3_stmt *again = takeKeptStmt(conn, text, &rc);
  EXPECT_TRUE(again == first || again == second) << "an idle kept statement is used again";
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(again)) << "its bindings were cleared";
  releaseKeptStmt(again);
  EXPECT_EQ(nullptr, takeKeptStmt(conn, "SELECT no_such FROM t;", &rc));
  EXPECT_NE(SQLITE_OK, rc);
  EXPECT_EQ(-1, destorySqliteConn(conn)) << "another holder's statement is left to it";
  EXPECT_EQ(SQLITE_OK, sqlite3_finalize(foreign));
  EXPECT_EQ(0, destorySqliteConn(conn)) << "the kept statements go with the connection";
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

// A database file of several pages in the rollback-journal mode, written
// and closed: a table of 300 rows and an index on it.
void makePlainDb(const std::string &path) {
  sqlite3 *conn = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &conn));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(conn,
                         "PRAGMA page_size = 4096; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                         " INSERT INTO t SELECT i, printf('%0100d', i) FROM n;"
                         "CREATE INDEX tv ON t(v);",
                         nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_close(conn));
}

// Overwrites length bytes at offset of the file with garbage.
void scribble(const std::string &path, off_t offset, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string junk(length, '\xA5');
  ASSERT_EQ(static_cast<ssize_t>(length), pwrite(fd, junk.data(), length, offset));
  close(fd);
}

// Runs the check on a plain connection to path (no pragma of the server's,
// which a held file would refuse) in both modes; both must agree.
int32_t checkFile(const std::string &path) {
  sqlite3 *conn = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr));
  int32_t quick = sqliteConnMalformedCheck(conn, path.c_str(), 0);
  int32_t full = sqliteConnMalformedCheck(conn, path.c_str(), 1);
  EXPECT_EQ(quick, full) << path;
  sqlite3_close(conn);
  return quick;
}

TEST(SqliteMalformedCheck, OnlyDamageMakesAFileMalformed) {
  struct Case {
    const char *name;
    std::function<void(const std::string &)> make;
    int32_t expected;
  };
  const Case cases[] = {
      {"a sound database", makePlainDb, 0},
      {"a text file (not a database)",
       [](const std::string &path) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         std::string text(8192, 'x');
         ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
         close(fd);
       },
       1},
      {"a database with a corrupted page",
       [](const std::string &path) {
         makePlainDb(path);
         scribble(path, 4096 * 2 + 8, 512);
       },
       1},
  };
  for (const Case &c : cases) {
    TestTmpDir dir;
    std::string path = dir.join("check.db");
    c.make(path);
    EXPECT_EQ(c.expected, checkFile(path)) << c.name;
  }
}

// A file another connection holds for writing answers BUSY, which says
// nothing about its pages: the checker has read the schema before, so the
// check is prepared and its step is the one refused.
TEST(SqliteMalformedCheck, AFileHeldByAnotherWriterIsNotMalformed) {
  TestTmpDir dir;
  std::string path = dir.join("held.db");
  makePlainDb(path);
  sqlite3 *checker = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &checker, SQLITE_OPEN_READWRITE, nullptr));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(checker, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr));
  sqlite3 *writer = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &writer));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t(v) VALUES('x');", nullptr,
                                    nullptr, nullptr));
  for (int32_t full : {0, 1}) {
    ServLogCapture log;
    EXPECT_EQ(0, sqliteConnMalformedCheck(checker, path.c_str(), full));
    EXPECT_FALSE(ServLogCapture::contains("sqlite is corrupt!"));
    EXPECT_TRUE(ServLogCapture::contains("sqliteMalformedCheck iRet=5,dbpath:")) << "the step met the lock";
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr));
  sqlite3_close(writer);
  EXPECT_EQ(0, sqliteConnMalformedCheck(checker, path.c_str(), 0)) << "free again and sound";
  sqlite3_close(checker);
  EXPECT_EQ(0, sqliteConnMalformedCheck(nullptr, path.c_str(), 0));
}

TEST(SqliteConn, PageChecksumHookLogsItsResultOnlyWithTheFeature) {
  TestTmpDir dir;
  uint64_t saved = 0;
  (void)getServerStartWorkFeature(&saved);
  for (uint64_t feature : {uint64_t{0}, uint64_t{0x10}}) {
    setServerStartWorkFeature(feature);
    ServLogCapture log;
    sqlite3 *conn = createSqliteConn(dir.join("crc.db").c_str());
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(feature != 0 ? 1u : 0u, ServLogCapture::count("crc.db crc check.result is (0)"));
    EXPECT_EQ(0, sqlite3_GetReservePages(conn)) << "nothing keys a connection";
    EXPECT_EQ(0, destorySqliteConn(conn));
  }
  setServerStartWorkFeature(saved);
}

TEST(SqliteConn, ReservePagesReadsTheFilesReservedBytes) {
  TestTmpDir dir;
  std::string path = dir.join("reserved.db");
  sqlite3 *conn = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &conn));
  int reserve = 32;
  ASSERT_EQ(SQLITE_OK, sqlite3_file_control(conn, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(conn, "CREATE TABLE t(a);", nullptr, nullptr, nullptr));
  EXPECT_EQ(32, sqlite3_GetReservePages(conn));
  sqlite3_close(conn);
  EXPECT_EQ(0, sqlite3_GetReservePages(nullptr));
}

}  // namespace
