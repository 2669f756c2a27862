// Tests of view databases with the platform's view scripts (tools/, over
// the sqlite3 program) installed below a private root: a view holds
// exactly its tables with the parent's rows, a flush shows the parent's
// new rows, a failing clean script leaves the view flushing and no export
// file behind, a link planted at the export path is never written through,
// a standby counts no parent, and the "proc view" step opens the views'
// memory pools.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "instance/inst_list.h"
#include "instance/inst_test_support.h"
#include "instance/view_db.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"

namespace {

std::string repoDir() {
  std::string file = __FILE__;
  file = file.substr(0, file.rfind('/'));  // instance/
  return file.substr(0, file.rfind('/'));
}

std::string query(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out += out.empty() ? "" : ",";
        out += reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
  }
  sqlite3_close(db);
  return out;
}

void exec(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class ViewDb : public InstTest {
 protected:
  void SetUp() override {
    InstTest::SetUp();
    ASSERT_FALSE(m_root.path().empty());
    instTestSetPathRoot(m_root.path().c_str());
    setKemoServRunMode(0);
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
    ASSERT_EQ(kemoMkdir(path("/QIR/script").c_str()), 0);
    ASSERT_EQ(kemoMkdir(path("/tmp").c_str()), 0);
    ASSERT_EQ(kemoMkdir(path("/status").c_str()), 0);
    for (const char *script : {"kemo_export_view_file.sh", "kemo_clean_view_file.sh", "kemo_import_db.sh",
                               "kemo_view_script_lib.sh"}) {
      ASSERT_EQ(DRUK_CmdCp((repoDir() + "/tools/" + script).c_str(),
                           path(std::string("/QIR/script/") + script).c_str(), 0),
                0)
          << script;
    }
    ASSERT_EQ(setenv("KEMO_SCRIPT_STATUS_DIR", path("/status").c_str(), 1), 0);
    ASSERT_EQ(kemoMkdir(path("/QIR/kemo/store/par_0").c_str()), 0);
    exec(parentFile(),
         "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT); CREATE TABLE t2(x); CREATE TABLE t3(c);"
         "INSERT INTO t1 VALUES(1, 'one'); INSERT INTO t2 VALUES(2); INSERT INTO t3 VALUES(3);");
    ASSERT_EQ(add("par", 10), 10);
    ASSERT_EQ(add("vw", 60, KEMO_DB_STORE_VIEW), 60);
  }
  void TearDown() override {
    unsetenv("KEMO_SCRIPT_STATUS_DIR");
    InstTest::TearDown();
  }

  std::string path(const std::string &rel) const { return m_root.path() + rel; }
  std::string parentFile() const { return path("/QIR/kemo/store/par_0/par"); }
  std::string viewFile() const { return path("/QIR/kemo/cache/vw/vw"); }
  std::string tables() const {
    return query(viewFile(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
  }

  TestTmpDir m_root;
};

TEST_F(ViewDb, AFlushShowsTheParentsNewRowsAndNeverWritesThroughALink) {
  ASSERT_EQ(saveViewInfoToDbList("vw", "par", 1, "t1,t3"), 0);
  EXPECT_EQ(record("par").refCount, 1);
  DbInstance view = record("vw");
  ASSERT_EQ(prepareViewFileOfInst(&view), 0);
  EXPECT_EQ(tables(), "t1,t3");
  EXPECT_EQ(query(viewFile(), "SELECT b FROM t1;"), "one");
  EXPECT_FALSE(testPathExists(path("/tmp/vw")));

  exec(parentFile(), "INSERT INTO t1 VALUES(2, 'two'); DELETE FROM t3; INSERT INTO t3 VALUES(33);");
  writeTestFile(path("/victim"), "keep");
  ASSERT_EQ(symlink(path("/victim").c_str(), path("/tmp/vw").c_str()), 0);
  EXPECT_EQ(flushDbInst(60), 0);
  EXPECT_EQ(record("vw").instState, KEMO_DB_INST_READY);
  EXPECT_EQ(tables(), "t1,t3");
  EXPECT_EQ(query(viewFile(), "SELECT b FROM t1 ORDER BY a;"), "one,two");
  EXPECT_EQ(query(viewFile(), "SELECT c FROM t3;"), "33");
  EXPECT_EQ(readTestFile(path("/victim")), "keep");
  EXPECT_FALSE(testPathExists(path("/tmp/vw")));

  // A slave answers success and touches nothing.
  setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  setDbInstState(60, KEMO_DB_INST_RECOVERING);
  EXPECT_EQ(flushDbInst(60), 0);
  EXPECT_EQ(record("vw").instState, KEMO_DB_INST_RECOVERING);
}

// A failing script leaves the view flushing (3), neither readable nor
// writable; after a failed clean no export file stays behind.
TEST_F(ViewDb, AFailingFlushLeavesTheViewFlushing) {
  ASSERT_EQ(saveViewInfoToDbList("vw", "par", 1, "t1,t3"), 0);
  DbInstance view = record("vw");
  ASSERT_EQ(prepareViewFileOfInst(&view), 0);
  for (const char *script : {"kemo_clean_view_file.sh", "kemo_import_db.sh", "kemo_export_view_file.sh"}) {
    SCOPED_TRACE(script);
    writeTestFile(path(std::string("/status/") + script), "1\n");
    setDbInstState(60, KEMO_DB_INST_READY);
    DbgLogCapture log;
    EXPECT_EQ(flushDbInst(60), -1);
    EXPECT_EQ(record("vw").instState, KEMO_DB_INST_FLUSHING);
    EXPECT_TRUE(log.contains("flush db instance fail, reload view file fail.(db id:60)."));
    EXPECT_TRUE(log.contains("KEMO server execut cmd fail, ret(256)"));
    uint8_t canRead = 1;
    EXPECT_EQ(checkDbInstCanReadById(60, &canRead), 0);
    EXPECT_EQ(canRead, 0);
    if (std::string(script) != "kemo_export_view_file.sh") {
      EXPECT_FALSE(testPathExists(path("/tmp/vw")));
    }
    ASSERT_EQ(::unlink(path(std::string("/status/") + script).c_str()), 0);
  }
  EXPECT_EQ(flushDbInst(60), 0);
  EXPECT_EQ(record("vw").instState, KEMO_DB_INST_READY);
}

// A standby stores no view fields and counts no parent; deleting a view
// whose parent's count is already 0 leaves it at 0.
TEST_F(ViewDb, TheParentsCountFollowsTheRoleAndNeverGoesBelowZero) {
  setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  EXPECT_EQ(saveViewInfoToDbList("vw", "par", 1, "t1,t3"), 0);
  EXPECT_EQ(record("par").refCount, 0);
  EXPECT_STREQ(record("vw").parentDbName, "");
  setKemoServRole(KEMO_SERV_MASTER_ROLE);
  EXPECT_EQ(saveViewInfoToDbList("nope", "par", 1, "t1"), -1);  // no such view: nothing counted
  EXPECT_EQ(saveViewInfoToDbList("vw", "par", 1, "t1,t3"), 0);
  EXPECT_EQ(record("par").refCount, 1);
  EXPECT_EQ(delParentDbInstdbRefCount("vw"), 0);
  EXPECT_EQ(delParentDbInstdbRefCount("vw"), 0);
  EXPECT_EQ(record("par").refCount, 0);
  EXPECT_EQ(stopViewDbInst("vw"), 0);
  EXPECT_EQ(isDbInstExistByName("vw"), 0);
  EXPECT_EQ(record("par").refCount, 0);
}

// "proc view" builds the files and opens the memory pools of the views of
// its priority (one whose parent file is missing too), passing over a view
// still starting; its stop closes every pool but the in-memory databases'.
TEST_F(ViewDb, ProcViewOpensTheViewsOfItsPriority) {
  ASSERT_EQ(saveViewInfoToDbList("vw", "par", 1, "t1,t3"), 0);
  ASSERT_EQ(add("orphan", 61, KEMO_DB_STORE_VIEW), 61);
  ASSERT_EQ(add("later", 62, KEMO_DB_STORE_VIEW), 62);
  ASSERT_EQ(add("dd_database1", 0, KEMO_DB_STORE_MEM), -2);
  const uint8_t priority = record("vw").startPriority;
  {
    InstWriteGuard guard;
    findInstByName("later")->isStarting = 1;
  }
  EXPECT_EQ(startDbViewConnect(priority), 0);
  EXPECT_EQ(record("vw").connReady[2], 1);
  EXPECT_EQ(record("orphan").connReady[2], 1);
  EXPECT_EQ(record("later").connReady[2], 0);
  EXPECT_EQ(tables(), "t1,t3");
  {
    InstWriteGuard guard;
    ASSERT_EQ(initConnMemOfInst(findInstByName("dd_database1"), 4), 0);
  }
  EXPECT_EQ(stopDbViewConnect(), 0);
  EXPECT_EQ(record("vw").connReady[2], 0);
  EXPECT_EQ(record("orphan").connReady[2], 0);
  EXPECT_EQ(record("dd_database1").connReady[2], 1);
  EXPECT_FALSE(testPathExists(path("/QIR/kemo/cache/vw")));
}

}  // namespace
