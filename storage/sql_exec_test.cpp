// Tests of the SQL executor and the bookkeeping statements: commands without
// a row touch nothing, a failing statement leaves the earlier ones executed,
// a failed step raises the exception of its code through the hand-off,
// request names and values reach the file exactly as given, an upgrade text
// too long to run fails, and the metadata statements write the exact schema.
#include "storage/sql_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/inst_manager.h"
#include "instance/sqlite_conn.h"
#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "messaging/serv_handoff.h"
#include "messaging/set_payload.h"
#include "platform/kemo_mem.h"
#include "platform/test_tmpdir.h"
#include "state/serv_test_log.h"
#include "storage/sql_stmt.h"
#include "storage/table_schema.h"

namespace {

// A context of its own on a connection the test opens (as the server's own
// loaders do): database id -1 borrows nothing and returns nothing.
class SqlExecTest : public ::testing::Test {
 protected:
  // Opens the fixture's own database, which most tests use directly. A fatal assertion inside
  // open() only leaves open(), not SetUp() or the test that called it.
  void SetUp() override {
    m_path = m_dir.join("exec.db");
    open(createSqliteConn(m_path.c_str()));
  }
  void TearDown() override {
    close();
    instTestReset();
    schemaTestClear();
  }

  // From here the context holds the connection until close() gives both up. open() overwrites
  // m_context without looking at it, so a test that wants another connection has to call close()
  // first.
  void open(sqlite3 *conn) {
    ASSERT_NE(nullptr, conn);
    m_context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
    ASSERT_NE(nullptr, m_context);
    m_context->conn = conn;
  }
  // Safe to call twice: a null m_context means nothing is open. A test may therefore close early,
  // for example to let another process read the file, and TearDown() can still run.
  void close() {
    if (m_context == nullptr) return;
    sqlite3_close(m_context->conn);
    // Some tests set dbId to 42 or 9 for the log text or the schema lookup. The id goes back to
    // KEMO_NO_DB_ID and conn to null before the context is destroyed, because the connection was
    // opened by the test and has already been closed above.
    m_context->dbId = KEMO_NO_DB_ID;
    m_context->conn = nullptr;
    destoryDbProcReqContext(m_context);
    m_context = nullptr;
  }

  // Runs command 21 with text.
  int32_t runText(const std::string &text) {
    // Command 21 reads its text from the context's result field and not from the input argument,
    // as processSqlUpgrade shows. The cast only satisfies the field's type; the string stays the
    // caller's.
    m_context->result = const_cast<char *>(text.c_str());
    int32_t ret = execSqliteCmd(KEMO_SQL_UPGRADE, nullptr, m_context);
    // The pointer belongs to a std::string. Left in place, it would be passed to freeKemoMemSub by
    // the next row handler that stores a result through storeResult.
    m_context->result = nullptr;
    return ret;
  }

  // The rows of query, each row's columns joined by "|".
  std::vector<std::string> rows(const std::string &query) {
    // Runs query directly on the connection, past the executor, so it leaves lastSqliteResult and
    // result untouched and can be used between a command and the checks on them.
    std::vector<std::string> out;
    sqlite3_stmt *stmt = nullptr;
    // This is EXPECT because a fatal assertion cannot be used in a function that returns a value.
    // When the prepare fails, stmt stays null, the loop is skipped, finalizing null does nothing,
    // and the caller gets an empty list.
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_context->conn, query.c_str(), -1, &stmt, nullptr)) << query;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        const unsigned char *text = sqlite3_column_text(stmt, i);
        // A NULL column is shown as the word NULL, so it stays distinct from an empty text, which
        // adds nothing between the separators.
        row += (i != 0 ? "|" : "") +
               std::string(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  TestTmpDir m_dir;
  std::string m_path;
  DbProcReqContext *m_context = nullptr;
};

// Trace callback for sqlite3_trace_v2, which passes the pointer given at registration as the
// second argument. SQLITE_TRACE_STMT fires when a statement starts to run, so the counter stays at
// 0 as long as nothing is executed on the connection.
int countStatements(unsigned, void *counter, void *, void *) {
  ++*static_cast<int *>(counter);
  return 0;
}

TEST_F(SqlExecTest, CommandsWithoutARowFailWithoutTouchingSqlite) {
  int prepared = 0;
  sqlite3_trace_v2(m_context->conn, SQLITE_TRACE_STMT, countStatements, &prepared);
  // The first six are gaps inside the table. 47 and 1000 must lie beyond KEMO_SQL_SINGLE_INDEX,
  // because the second loop expects a builder for every command up to that index except those six.
  for (uint64_t command : {5, 8, 9, 11, 12, 16, 47, 1000}) {
    ServLogCapture log;
    EXPECT_EQ(-1, execSqliteCmd(command, nullptr, m_context)) << command;
    EXPECT_EQ(
        1u, ServLogCapture::count("there is no create sql func of opcode(" + std::to_string(command) + ")"));
  }
  EXPECT_EQ(0, prepared);
  SqlCreateFunc create = nullptr;
  SqlStmtFunc pre = nullptr, row = nullptr, done = nullptr;
  for (uint64_t command = 0; command <= KEMO_SQL_SINGLE_INDEX; command++) {
    bool without =
        command == 5 || command == 8 || command == 9 || command == 11 || command == 12 || command == 16;
    // Cleared on each pass, so a builder found for the previous command cannot be mistaken for one
    // of the current command.
    create = nullptr;
    EXPECT_EQ(without ? -1 : 0, searchSqlHandleFunc(command, &create, &pre, &row, &done)) << command;
    EXPECT_EQ(without, create == nullptr) << "every row has a builder: " << command;
  }
  // The zeroed context has no connection. BEGIN does have a builder, so the -1 here comes from the
  // missing connection and not from a missing row.
  DbProcReqContext noConn{};
  EXPECT_EQ(-1, execSqliteCmd(KEMO_SQL_BEGIN_TRAN, nullptr, &noConn));
}

TEST_F(SqlExecTest, StatementsRunInOrderAndAFailedOneKeepsTheEarlier) {
  ServLogCapture log;
  // The text holds two statements. The first runs to its end, then "CREATE TABLE b(" fails to
  // prepare: the executor returns -1, while SQLite's own code is kept in lastSqliteResult.
  EXPECT_EQ(-1, runText("CREATE TABLE a(x);CREATE TABLE b("));
  EXPECT_EQ(SQLITE_ERROR, m_context->lastSqliteResult);
  EXPECT_EQ(std::vector<std::string>{"a"}, rows("SELECT name FROM sqlite_master WHERE type = 'table';"))
      << "the first statement stays executed";
  // Clears the SQLITE_ERROR from above. The last check of the test then shows that a successful
  // run writes nothing there, not even SQLITE_DONE.
  m_context->lastSqliteResult = 0;
  // An empty text is a success that runs no statement. Only a null text is refused by
  // processSqlUpgrade.
  EXPECT_EQ(0, runText(""));
  // The three spaces left after the last semicolon hold no statement. They are reported in the log
  // and do not turn the result into a failure.
  EXPECT_EQ(0, runText("CREATE TABLE c(x);INSERT INTO c VALUES(1);   "));
  EXPECT_TRUE(ServLogCapture::contains("May contain spaces at the end of sql when exec sql(="));
  EXPECT_EQ(std::vector<std::string>{"1"}, rows("SELECT x FROM c;"));
  EXPECT_EQ(0, m_context->lastSqliteResult) << "success leaves it as it was";
}

// An upgrade text that does not fit the statement buffer is refused whole.
TEST_F(SqlExecTest, UpgradeTextOver4095CharactersFails) {
  std::string statement = "CREATE TABLE u(x);";
  // The statement has 18 characters, so 4077 spaces bring it to 4095, the longest text that leaves
  // room for the NUL in 4096 bytes. One more space makes the text too long.
  std::string fits = statement + std::string(4095 - statement.size(), ' ');
  std::string tooLong = statement + std::string(4096 - statement.size(), ' ');
  // The long text goes first. Run after the fitting one, it would find table u already there, and
  // the empty schema could no longer show that nothing was executed.
  EXPECT_EQ(-1, runText(tooLong));
  EXPECT_TRUE(rows("SELECT name FROM sqlite_master;").empty()) << "nothing ran";
  EXPECT_EQ(0, runText(fits));
  EXPECT_EQ(std::vector<std::string>{"u"}, rows("SELECT name FROM sqlite_master;"));
}

struct RaisedException {
  int calls = 0;
  // Starts at 99 because 0 is an expected type, the one for a busy file. With 0 as the default, a
  // hand-off that was not called would look like that case.
  uint32_t type = 99;
  void *argument = nullptr;
};
// Global because the hand-off is a plain function that gets only the type and the context, with no
// place for a pointer to the test. Each check resets it first.
RaisedException s_raised;

int32_t recordException(uint32_t type, void *argument) {
  s_raised.calls++;
  s_raised.type = type;
  s_raised.argument = argument;
  return 0;
}

// A database of the version table and a table t of 300 rows, rollback journal.
void makeFile(const std::string &path) {
  sqlite3 *conn = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &conn));
  ASSERT_EQ(
      SQLITE_OK,
      sqlite3_exec(
          conn,
          "PRAGMA page_size = 4096; CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version "
          "INTEGER); INSERT INTO db_snapshot_version_tbl VALUES(0, 1); CREATE TABLE t(k INTEGER PRIMARY "
          "KEY, v TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
          "INSERT INTO t SELECT i, printf('%0100d', i) FROM n;",
          nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_close(conn));
}

TEST_F(SqlExecTest, AFailedStepRaisesTheExceptionOfItsCode) {
  // Drops the connection SetUp() made, since every case below opens one of its own and open()
  // would overwrite the context.
  close();
  struct Case {
    const char *name;
    int expectedStep;
    uint32_t expectedType;
    // Opens the connection and gives the text of command 21 that fails; may
    // leave a holder connection.
    std::function<std::string(const std::string &, sqlite3 **conn, sqlite3 **holder)> setup;
  };
  // The expected return is the SQLite step code itself, not -1, which is what a failed prepare
  // gives. Each setup must therefore let the statement prepare and fail only when it is stepped.
  const Case cases[] = {
      {"read-only file", SQLITE_READONLY, 3,
       [](const std::string &path, sqlite3 **conn, sqlite3 **) {
         // The UPDATE still prepares on a read-only connection. SQLite refuses it when the step
         // tries to start writing.
         EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), conn, SQLITE_OPEN_READONLY, nullptr));
         return std::string("UPDATE db_snapshot_version_tbl SET version = version+1;");
       }},
      {"corrupt page", SQLITE_CORRUPT, 6,
       [](const std::string &path, sqlite3 **conn, sqlite3 **) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         std::string junk(1024, '\xA5');
         // Page index 2 is the third page of the file, so the first junk block covers bytes 8200
         // to 9223. The first two pages, with the schema on the first, stay whole, which lets the
         // SELECT prepare. Skipping 8 bytes keeps the start of each b-tree page header, so the
         // damage is in what follows it.
         for (off_t page = 2; page < 8; page++)
           EXPECT_EQ(1024, pwrite(fd, junk.data(), junk.size(), page * 4096 + 8));
         ::close(fd);
         EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), conn, SQLITE_OPEN_READWRITE, nullptr));
         // count(v) has to look at v in each row, since v may be NULL, and so it walks into the
         // damaged pages of t.
         return std::string("SELECT count(v) FROM t;");
       }},
      {"full medium", SQLITE_FULL, 5,
       [](const std::string &path, sqlite3 **conn, sqlite3 **) {
         EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), conn, SQLITE_OPEN_READWRITE, nullptr));
         // The limit belongs to the connection and is not stored in the file, so it is set on the
         // connection under test. Twelve pages are 49,152 bytes, while the INSERT wants to add 300
         // values of 200 characters, 60,000 bytes on its own.
         EXPECT_EQ(SQLITE_OK, sqlite3_exec(*conn, "PRAGMA max_page_count = 12;", nullptr, nullptr, nullptr));
         return std::string("INSERT INTO t(v) SELECT v || v FROM t;");
       }},
      {"file held by another writer", SQLITE_BUSY, 0,
       [](const std::string &path, sqlite3 **conn, sqlite3 **holder) {
         EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), conn, SQLITE_OPEN_READWRITE, nullptr));
         // Makes this connection read the schema before the holder locks the file. Without it the
         // prepare itself would meet the lock, and the case would end as a failed prepare instead
         // of a failed step.
         EXPECT_EQ(SQLITE_OK, sqlite3_exec(*conn, "SELECT 1 FROM t LIMIT 1;", nullptr, nullptr, nullptr));
         EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), holder));
         // The transaction is left open on purpose: its exclusive lock has to last while the
         // command under test runs. Closing the holder at the end of the case rolls the
         // transaction back.
         EXPECT_EQ(SQLITE_OK, sqlite3_exec(*holder, "BEGIN EXCLUSIVE; DELETE FROM t WHERE k = 1;", nullptr,
                                           nullptr, nullptr));
         return std::string("UPDATE db_snapshot_version_tbl SET version = version+1;");
       }},
  };
  setServHandOff(g_servHandOffs.processException, recordException, true);
  int index = 0;
  for (const Case &c : cases) {
    // Each case gets a fresh file, because the setups damage, fill or lock the one they are given.
    std::string path = m_dir.join("fault" + std::to_string(index++) + ".db");
    makeFile(path);
    sqlite3 *conn = nullptr;
    sqlite3 *holder = nullptr;
    std::string text = c.setup(path, &conn, &holder);
    open(conn);
    // Chosen so that the log line can be checked for dbId=42 and opCode=2. close() puts the
    // database id back before the context is destroyed.
    m_context->dbId = 42;
    m_context->opType = 2;
    s_raised = RaisedException{};
    ServLogCapture log;
    EXPECT_EQ(c.expectedStep, runText(text)) << c.name;
    EXPECT_EQ(c.expectedStep, m_context->lastSqliteResult) << c.name;
    EXPECT_EQ(1, s_raised.calls) << c.name;
    EXPECT_EQ(c.expectedType, s_raised.type) << c.name;
    // The hand-off receives the request's own context, so its handler can find the database and
    // the connection concerned.
    EXPECT_EQ(static_cast<void *>(m_context), s_raised.argument) << c.name;
    EXPECT_TRUE(ServLogCapture::contains("sqlite step sql fail, dbId=42, opCode=2, (return code=" +
                                         std::to_string(c.expectedStep)))
        << c.name;
    close();
    if (holder != nullptr) sqlite3_close(holder);
  }
  setServHandOff(g_servHandOffs.processException, recordException, false);
  // A prepare failure raises nothing.
  open(createSqliteConn(m_path.c_str()));
  // Cleared again, since the last case left one call recorded and the check below expects none.
  s_raised = RaisedException{};
  setServHandOff(g_servHandOffs.processException, recordException, true);
  // The missing table is noticed while preparing, so no step runs. That gives -1 and leaves the
  // exception hand-off alone.
  EXPECT_EQ(-1, runText("SELECT * FROM no_such_table;"));
  EXPECT_EQ(0, s_raised.calls);
  setServHandOff(g_servHandOffs.processException, recordException, false);
}

// The sqlite_master texts of the metadata statements, and what the sqlite3
// shell shows of the file.
TEST_F(SqlExecTest, MetadataStatementsWriteTheExactSchema) {
  // The version table comes before its default row, which needs it. KEMO_SQL_CREATE_CFG_DB creates
  // two tables in one text, and its AUTOINCREMENT column makes SQLite add sqlite_sequence.
  for (uint64_t command : {KEMO_SQL_CREATE_VERS_TBL, KEMO_SQL_SET_DEFAULT_VERSION, KEMO_SQL_CREATE_CFG_DB,
                           KEMO_SQL_CREATE_PRO_SN_TBL, KEMO_SQL_CREATE_DB_INFO_TBL}) {
    ASSERT_EQ(0, execSqliteCmd(command, nullptr, m_context)) << command;
  }
  // SQLite stores the text without IF NOT EXISTS and without the closing semicolon, but keeps the
  // spacing inside the parentheses. That is why the double spaces before config_attribute and
  // after value appear here. sqlite_sequence stands second because it is created along with
  // db_instance_record, before view_info_record.
  const std::vector<std::string> expected = {
      "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER)",
      "CREATE TABLE db_instance_record(id integer primary key autoincrement, db_store_type INTEGER, db_type "
      "nvarchar(32), db_file_name nvarchar(32) UNIQUE, db_file_path nvarchar(64), paxos_log_file_name "
      "nvarchar(32), "
      "paxos_log_file_path nvarchar(64), import_seq integer DEFAULT 0, is_support_export INTEGER DEFAULT 1,  "
      "config_attribute INTEGER DEFAULT 0, kemo_resverved_version INTEGER DEFAULT 0)",
      "CREATE TABLE sqlite_sequence(name,seq)",
      "CREATE TABLE view_info_record(db_file_name nvarchar(32) UNIQUE, src_db_name nvarchar(32), view_mode "
      "integer, "
      "view_tables nvarchar(1000), kemo_resverved_version INTEGER DEFAULT 0)",
      "CREATE TABLE db_product_sn(product_sn nvarchar(32))",
      "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value  nvarchar(256))",
  };
  std::vector<std::string> stored =
      rows("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid;");
  EXPECT_EQ(expected, stored);
  // The fixture's connection is closed before a separate process opens the file. TearDown() then
  // finds nothing left to close.
  close();
  std::vector<std::string> shown;
  FILE *shell = popen(("/usr/bin/sqlite3 '" + m_path + "' .schema").c_str(), "r");
  ASSERT_NE(nullptr, shell);
  char buffer[1024];
  // fgets returns at most 1023 characters at a time, so a longer line would arrive in pieces and
  // fail the comparison. The expected statements are all well below that.
  while (fgets(buffer, sizeof(buffer), shell) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    shown.push_back(line);
  }
  // A non-zero status also covers a shell program that could not be started, which would otherwise
  // look like an empty schema.
  ASSERT_EQ(0, pclose(shell));
  std::vector<std::string> expectedShown;
  for (const std::string &text : expected) expectedShown.push_back(text + ";");
  // Both lists are sorted, so the check does not depend on the order in which the shell prints the
  // tables.
  std::sort(shown.begin(), shown.end());
  std::sort(expectedShown.begin(), expectedShown.end());
  EXPECT_EQ(expectedShown, shown);
}

TEST_F(SqlExecTest, DefaultVersionRowIsInsertedOnce) {
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_CREATE_VERS_TBL, nullptr, m_context));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_SET_DEFAULT_VERSION, nullptr, m_context));
  // Moves the version from 0 to 1 between the two default inserts. If the second insert added or
  // replaced a row, the result would no longer be the single row 1|20170937.
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_UPDATE_VERSION, nullptr, m_context));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_SET_DEFAULT_VERSION, nullptr, m_context));
  EXPECT_EQ(std::vector<std::string>{"1|20170937"},
            rows("SELECT version, schema_version FROM db_snapshot_version_tbl;"));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_QUERY_VERSION, nullptr, m_context));
  // The row handler allocated this record and left it in the context. The test takes it over,
  // frees it, and clears the field so that nothing else uses the freed pointer.
  auto *record = static_cast<SqlVersionRecord *>(m_context->result);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(1u, record->version);
  EXPECT_EQ(20170937u, record->schemaVersion);
  freeKemoMemSub(record);
  m_context->result = nullptr;
}

// Names with a double quote and values with a single quote reach the file
// exactly as given, whichever command carries them.
TEST_F(SqlExecTest, QuotedNamesAndValuesLandExactly) {
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_CREATE_CFG_DB, nullptr, m_context));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_CREATE_DB_INFO_TBL, nullptr, m_context));
  const std::string viewName = "v'iew\"db";
  const std::string diskName = "d'isk\"db";

  // Command 14: a view (two rows) and a disk database of the virtual DB manager.
  ArchivePtr view =
      wire(ArchivePtr(createDbDesArch(viewName.c_str(), "t'ype", 1, "s'rc\"db", 3, "t'1,t\"2", 0)).get());
  ArchivePtr disk =
      wire(ArchivePtr(createDbDesArch(diskName.c_str(), "cfg'type", 0, nullptr, 0, nullptr, 2)).get());
  ASSERT_NE(nullptr, view);
  ASSERT_NE(nullptr, disk);
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_INSERT_CFG_DB_INFO, view.get(), m_context));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_INSERT_CFG_DB_INFO, disk.get(), m_context));
  // This archive was already parsed by the insert above, so its operation position is moved back
  // to the first one before the builder parses it again.
  mvArchiveObjFristOperPos(disk.get());
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_INSERT_CFG_DB_INFO, disk.get(), m_context))
      << "a second create adds no row";
  EXPECT_EQ((std::vector<std::string>{"v'iew\"db|s'rc\"db|3|t'1,t\"2"}),
            rows("SELECT db_file_name, src_db_name, view_mode, view_tables FROM view_info_record;"));
  // The view has store type 1 and config_attribute 0, the column's default. The disk database was
  // created with option 2, which is stored as config_attribute 1.
  EXPECT_EQ((std::vector<std::string>{
                "1|1|t'ype|v'iew\"db|/QIR/kemo/store|paxos_v'iew\"db|/QIR/kemo/store|0",
                "2|0|cfg'type|d'isk\"db|/QIR/kemo/store|paxos_d'isk\"db|/QIR/kemo/store|1",
            }),
            rows("SELECT id, db_store_type, db_type, db_file_name, db_file_path, paxos_log_file_name, "
                 "paxos_log_file_path, config_attribute FROM db_instance_record ORDER BY id;"));

  // Command 34 reads one record back into the registry.
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_QUERY_SINGLE_DB_INST, const_cast<char *>(viewName.c_str()), m_context));
  list_head found;
  ASSERT_EQ(0, getDbInstanceByName(viewName.c_str(), &found));
  // The reference points into the found list, so it may be used only until freeInstElementList
  // releases the list below.
  const DbInstance &inst = list_first_entry(&found, DbInstElement, list)->inst;
  EXPECT_EQ(1, inst.dbId);
  EXPECT_EQ(KEMO_DB_STORE_VIEW, inst.storeType);
  EXPECT_STREQ("t'ype", inst.dbType);
  freeInstElementList(&found);
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_QUERY_SINGLE_DB_INST, const_cast<char *>(diskName.c_str()), m_context));
  ASSERT_EQ(0, getDbInstanceByName(diskName.c_str(), &found));
  EXPECT_EQ(KEMO_DB_VIR_OPTION_REAL, list_first_entry(&found, DbInstElement, list)->inst.virOption)
      << "config_attribute bit 0 gives option 2";
  freeInstElementList(&found);

  // Command 15: the registered view loses both rows, the disk database its one.
  ArchivePtr delView = wire(ArchivePtr(deleteDbDesArch(viewName.c_str())).get());
  ArchivePtr delDisk = wire(ArchivePtr(deleteDbDesArch(diskName.c_str())).get());
  // Depends on command 34 above having registered the view. The delete builder asks the registry
  // for the store type, and for an unregistered name it would remove only the db_instance_record
  // row.
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_DELETE_CFG_DB_INFO, delView.get(), m_context));
  EXPECT_TRUE(rows("SELECT * FROM view_info_record;").empty());
  EXPECT_EQ(std::vector<std::string>{"d'isk\"db"}, rows("SELECT db_file_name FROM db_instance_record;"));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_DELETE_CFG_DB_INFO, delDisk.get(), m_context));
  EXPECT_TRUE(rows("SELECT * FROM db_instance_record;").empty());

  // Commands 29 and 30: a key is inserted once, its value read back.
  DbInfoKeyValue first{"k'e\"y", "v'al'ue"};
  // Same key, other value. The second insert succeeds but changes nothing, so the first value is
  // the one read back.
  DbInfoKeyValue second{"k'e\"y", "other"};
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_SET_DB_INFO, &first, m_context));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_SET_DB_INFO, &second, m_context));
  EXPECT_EQ(std::vector<std::string>{"k'e\"y|v'al'ue"}, rows("SELECT key, value FROM db_info_tbl;"));
  ASSERT_EQ(0, execSqliteCmd(KEMO_SQL_QUERY_DB_INFO, first.key, m_context));
  ASSERT_NE(nullptr, m_context->result);
  EXPECT_STREQ("v'al'ue", static_cast<char *>(m_context->result));
  freeKemoMemSub(m_context->result);
  m_context->result = nullptr;
}

// Command 10 writes a row's record version into a table whose names need
// quoting, finding the row by a key bound by its type; a number key that
// does not parse whole is refused.
TEST_F(SqlExecTest, RecordVersionReachesTheRowOfItsKey) {
  // Must match the id used in the schema calls below, because the command looks up the key column
  // by the context's database id.
  m_context->dbId = 9;
  ASSERT_EQ(
      0, runText(
             "CREATE TABLE \"ta\"\"ble\"(\"k\"\"ey\" TEXT, kemo_resverved_version INTEGER);"
             "INSERT INTO \"ta\"\"ble\" VALUES('it''s', 1), ('other', 1);"
             "CREATE TABLE nums(k INTEGER, kemo_resverved_version INTEGER);INSERT INTO nums VALUES(12, 1);"));
  ASSERT_EQ(0, schemaTestAddField(9, "ta\"ble", "k\"ey", KEMO_VALUE_STRING, 64));
  ASSERT_EQ(0, schemaTestSetKey(9, "ta\"ble", "k\"ey"));
  ASSERT_EQ(0, schemaTestAddField(9, "nums", "k", KEMO_VALUE_INT64, 8));
  ASSERT_EQ(0, schemaTestSetKey(9, "nums", "k"));
  struct Case {
    const char *table;
    const char *key;
    uint64_t version;
    int32_t expected;
    const char *query;
    std::vector<std::string> rows;
  };
  // The cases share one database and run in order. The second writes version 5, and the refused
  // ones after it must leave 12|5 as it is. The number of twenty nines is above INT64_MAX, and
  // no_table has no key in the schema list.
  const Case cases[] = {
      {"ta\"ble",
       "it's",
       2,
       0,
       "SELECT \"k\"\"ey\", kemo_resverved_version FROM \"ta\"\"ble\" ORDER BY 1;",
       {"it's|2", "other|1"}},
      {"nums", "12", 5, 0, "SELECT k, kemo_resverved_version FROM nums;", {"12|5"}},
      {"nums", "12abc", 6, -1, "SELECT k, kemo_resverved_version FROM nums;", {"12|5"}},
      {"nums", "99999999999999999999", 6, -1, "SELECT k, kemo_resverved_version FROM nums;", {"12|5"}},
      {"no_table", "12", 6, -1, "SELECT k, kemo_resverved_version FROM nums;", {"12|5"}},
  };
  for (const Case &c : cases) {
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(nullptr, des);
    KemoValue value{KEMO_VALUE_UINT64, {}, 8};
    value.value.u64 = c.version;
    ASSERT_EQ(0, createKemoSetOp(des, c.table, c.key, "kemo_resverved_version", &value, SET_OP_VERSION));
    // Taken before the description that holds the original archive is destroyed. The command below
    // works on this one.
    ArchivePtr archive = wire(des->archive);
    destorySetOpDes(des);
    EXPECT_EQ(c.expected, execSqliteCmd(KEMO_SQL_UPDATE_TBL_VERSION, archive.get(), m_context)) << c.key;
    EXPECT_EQ(c.rows, rows(c.query)) << c.key;
  }
}

TEST(SqlKeyParse, NumbersParseOnlyWhole) {
  struct Case {
    const char *text;
    int32_t u64Ret;
    uint64_t u64;
    int32_t s64Ret;
    int64_t s64;
  };
  // 18446744073709551615 is 2^64 - 1 and fits only the unsigned parser; 9223372036854775808 is one
  // above INT64_MAX. A minus sign is refused for unsigned keys, hex is accepted by both, and a
  // leading space is refused although strtoull would skip it.
  const Case cases[] = {
      {"0", 0, 0, 0, 0},
      {"18446744073709551615", 0, UINT64_MAX, -1, 0},
      {"18446744073709551616", -1, 0, -1, 0},
      {"-9223372036854775808", -1, 0, 0, INT64_MIN},
      {"9223372036854775808", 0, 9223372036854775808ULL, -1, 0},
      {"0x1F", 0, 31, 0, 31},
      {"12abc", -1, 0, -1, 0},
      {" 12", -1, 0, -1, 0},
      {"", -1, 0, -1, 0},
      {"-", -1, 0, -1, 0},
  };
  for (const Case &c : cases) {
    uint64_t u = 0;
    int64_t s = 0;
    uint32_t length = static_cast<uint32_t>(strlen(c.text));
    EXPECT_EQ(c.u64Ret, kemoParseKeyU64(c.text, length, &u)) << c.text;
    // The output is compared only after a success. The zeros beside -1 in the table are fillers
    // and promise nothing about the output on failure.
    if (c.u64Ret == 0) {
      EXPECT_EQ(c.u64, u) << c.text;
    }
    EXPECT_EQ(c.s64Ret, kemoParseKeyS64(c.text, length, &s)) << c.text;
    if (c.s64Ret == 0) {
      EXPECT_EQ(c.s64, s) << c.text;
    }
  }
}

}  // namespace
