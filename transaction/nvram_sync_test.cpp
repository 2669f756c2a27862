// Tests of the NVRAM and disk copy reconciliation over crafted files: a table
// of cases for each routine (NVRAM copy valid or to be renewed, identities,
// versions, a store file that is not a database, the Paxos logs by the
// NVRAM-copy flag), an unreadable identity that removes nothing and a copy
// failing half-way that leaves the old file as it was.
#include "transaction/nvram_sync.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "storage/sqlite_ops.h"
#include "syslib/cluster/platform_conf.h"

namespace {

// Both markers are negative so that they cannot collide with a crafted version, which is 0 or
// more; craft tests for them before it opens a database.
constexpr int64_t kNoFile = -1;  // no file at all
constexpr int64_t kText = -2;    // a file that is not a database

// One crafted copy: version (or kNoFile / kText), identity (0: no db_info_tbl row), marker.
struct Copy {
  int64_t version;
  // With 0 the table db_info_tbl is still created but stays empty, which is how the cases stage an
  // identity that cannot be read.
  int64_t dbId;
  const char *marker;
};

// A missing file reads as an empty string, so a log that has vanished shows up as a failed
// comparison and not as an exception.
std::string readText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A directory counts as existing too, since stat succeeds on it.
bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class NvramSyncTest : public testing::Test {
 protected:
  // The node_id of 0 goes together with the _0 ending of both directories and with slot 0 in
  // setNvramFlag; change one and the others must follow.
  void SetUp() override {
    instTestReset();
    instTestSetPathRoot(m_root.path().c_str());
    ASSERT_EQ(initSqlite(), 0);
    ASSERT_EQ(platformConfTestSet("node_id", "0"), 0);
    m_nvramDir = m_root.path() + "/QIR/kemo/nvram/a.db_0";
    m_storeDir = m_root.path() + "/QIR/kemo/store/a.db_0";
  }
  // The path root is withdrawn here, while m_root still exists: the members of the fixture are
  // destroyed after TearDown.
  void TearDown() override {
    instTestSetPathRoot(nullptr);
    kemoClsInfoTestReset();
    platformConfTestReset();
    instTestReset();
  }

  // This node's NVRAM-copy flag: 1 valid, 2 to be renewed.
  static void setNvramFlag(uint8_t flag) {
    // Node 0 is the master and the one bit set in the node map, so slot 0 of the NVRAM flags
    // belongs to this node.
    KemoClsInfo info = kemoClsInfoInitial(0);
    info.masterId = 0;
    info.nodeMap = 0x1;
    info.epoch = 3;
    info.dirtyFlags.flag[KEMO_DIRTY_TYPE_NVRAM][0] = flag;
    kemoClsInfoTestSet(&info);
  }

  // The directory is made even for kNoFile, because the tests go on to write log files beside the
  // absent database. A failing ASSERT leaves this helper and not the calling test.
  static void craft(const std::string &dir, const Copy &copy) {
    ASSERT_EQ(kemoMkdir(dir.c_str()), 0);
    std::string path = dir + "/a.db";
    if (copy.version == kNoFile) return;
    if (copy.version == kText) {
      std::ofstream(path) << "this store file holds text, no database pages at all, " << copy.marker;
      return;
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // For {5, 7, "nv"} this gives the version row (5, 1), the marker 'nv' and the dbId '7'. The
    // marker is pasted in unescaped, so it must not contain a single quote.
    std::string sql =
        "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);"
        "INSERT INTO db_snapshot_version_tbl VALUES(" +
        std::to_string(copy.version) +
        ", 1);CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
        "CREATE TABLE marker(m TEXT);INSERT INTO marker VALUES('" +
        copy.marker + "');";
    if (copy.dbId != 0) sql += "INSERT INTO db_info_tbl VALUES('dbId', '" + std::to_string(copy.dbId) + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // The marker of the database at dir/a.db; "" when there is none.
  static std::string markerIn(const std::string &dir) {
    std::string path = dir + "/a.db";
    if (!exists(path)) return "";
    sqlite3 *db = nullptr;
    std::string out;
    // Opening read-only keeps the look at the result from creating or changing a database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT m FROM marker;", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        // The text is copied into out before the finalize below, which ends the life of SQLite's
        // column pointer.
        out = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    // The close is outside the if because SQLite can hand back a handle even when the open fails;
    // closing a null handle does nothing.
    sqlite3_close(db);
    // A file without a readable marker yields "?", so a text file left in place is not mistaken
    // for a removed one, which yields "".
    return out.empty() ? "?" : out;
  }

  // Removing the whole tree gives each case a fresh start, including the directory that may stand
  // at backup_a.db. craft has to create all the levels again afterwards.
  void reset() {
    std::string tree = m_root.path() + "/QIR";
    ASSERT_EQ(system(("rm -rf -- '" + tree + "'").c_str()), 0);
  }

  TestTmpDir m_root;
  std::string m_nvramDir;
  std::string m_storeDir;
};

TEST_F(NvramSyncTest, NvramCopyIsRefreshedByTheTable) {
  struct Case {
    const char *what;
    uint8_t flag;
    Copy nvram;
    Copy store;
    int32_t wantRet;
    const char *wantNvram;  // marker afterwards, "" no file
    const char *wantStore;
  };
  // Where both copies exist under flag 1, the store has version 9 against 5 in NVRAM, so a copy
  // made by version alone would show as marker "st" in NVRAM. The flag 2 rows then let the
  // versions decide: 12 over 10 is copied, 12 over 12 is not.
  const Case cases[] = {
      {"valid, same identity: nothing copied whatever the versions",
       1,
       {5, 7, "nv"},
       {9, 7, "st"},
       0,
       "nv",
       "st"},
      {"valid, identities differ: the store copy is dropped", 1, {5, 7, "nv"}, {9, 8, "st"}, 0, "nv", ""},
      {"valid, NVRAM identity unreadable: the row stops, nothing removed",
       1,
       {5, 0, "nv"},
       {9, 8, "st"},
       -1,
       "nv",
       "st"},
      {"valid, store identity unreadable: the row stops, nothing removed",
       1,
       {5, 7, "nv"},
       {9, 0, "st"},
       -1,
       "nv",
       "st"},
      {"valid, no store file: nothing to drop", 1, {5, 7, "nv"}, {kNoFile, 0, ""}, 0, "nv", ""},
      {"valid, no NVRAM file: the store copy is kept", 1, {kNoFile, 0, ""}, {9, 8, "st"}, 0, "", "st"},
      {"renew, NVRAM 10 store 12: the store copy replaces NVRAM",
       2,
       {10, 7, "nv"},
       {12, 7, "st"},
       0,
       "st",
       "st"},
      {"renew, both 12: nothing", 2, {12, 7, "nv"}, {12, 7, "st"}, 0, "nv", "st"},
      {"renew, no NVRAM file: the store copy is taken", 2, {kNoFile, 0, ""}, {3, 7, "st"}, 0, "st", "st"},
      {"renew, both 0 and a store file that is not a database: it is removed",
       2,
       {kNoFile, 0, ""},
       {kText, 0, "text"},
       0,
       "",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    setNvramFlag(c.flag);
    craft(m_nvramDir, c.nvram);
    craft(m_storeDir, c.store);
    // The log is planted even when there is no NVRAM database, so the case that takes the store
    // copy into an empty place also has a stale log to clear.
    std::ofstream(m_nvramDir + "/a.db-wal") << "stale log";
    EXPECT_EQ(flushNvramDbSnap("a.db"), c.wantRet);
    EXPECT_EQ(markerIn(m_nvramDir), c.wantNvram);
    EXPECT_EQ(markerIn(m_storeDir), c.wantStore);
    EXPECT_FALSE(exists(m_nvramDir + "/backup_a.db")) << "no temporary left";
    // A changed marker means that the copy was replaced, for example "nv" to "st" or "" to "st".
    // Both sides become std::string because comparing the char pointers would compare addresses.
    if (std::string(c.wantNvram) != std::string(c.nvram.marker)) {
      EXPECT_FALSE(exists(m_nvramDir + "/a.db-wal")) << "the replaced copy's log is gone";
    }
  }
}

TEST_F(NvramSyncTest, DiskCopyIsRefreshedByTheTable) {
  struct Case {
    const char *what;
    uint8_t flag;
    Copy nvram;
    Copy store;
    bool blockTemporary;  // the temporary name is taken by a directory: the copy fails half-way
    int32_t wantRet;
    const char *wantStore;
    const char *wantStoreLog;  // the store's Paxos log afterwards
  };
  // The first two rows differ in the flag alone, which isolates its effect on the logs. The last
  // row repeats the second with the temporary name blocked, so its -1 can come from nothing else
  // in the table.
  const Case cases[] = {
      {"NVRAM 20 over store 15, flag 2: the store file is replaced, logs untouched",
       2,
       {20, 7, "nv"},
       {15, 7, "st"},
       false,
       0,
       "nv",
       "old log"},
      {"NVRAM 20 over store 15, flag 1: the logs are copied too",
       1,
       {20, 7, "nv"},
       {15, 7, "st"},
       false,
       0,
       "nv",
       "new log"},
      {"store not older: nothing", 1, {15, 7, "nv"}, {20, 7, "st"}, false, 0, "st", "old log"},
      {"a copy failing half-way leaves the old store file",
       1,
       {20, 7, "nv"},
       {15, 7, "st"},
       true,
       -1,
       "st",
       "old log"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    setNvramFlag(c.flag);
    craft(m_nvramDir, c.nvram);
    craft(m_storeDir, c.store);
    // The two logs have different contents, so reading the store's log afterwards tells whether it
    // was copied.
    std::ofstream(m_nvramDir + "/paxos_a.db") << "new log";
    std::ofstream(m_storeDir + "/paxos_a.db") << "old log";
    std::ofstream(m_storeDir + "/a.db-wal") << "stale log";
    // This name begins with "a.db" like the database's own files, so a removal by prefix would
    // take it along and fail the test.
    std::ofstream(m_storeDir + "/a.db.keep") << "another file";
    // A directory cannot be opened for writing as a file, even by root, so the failure does not
    // depend on who runs the test.
    if (c.blockTemporary) {
      ASSERT_EQ(kemoMkdir((m_storeDir + "/backup_a.db").c_str()), 0);
    }
    EXPECT_EQ(flushDiskDbSnap("a.db"), c.wantRet);
    EXPECT_EQ(markerIn(m_storeDir), c.wantStore);
    EXPECT_EQ(readText(m_storeDir + "/paxos_a.db"), c.wantStoreLog);
    EXPECT_TRUE(exists(m_storeDir + "/a.db.keep")) << "only the database's own files are touched";
    // The log has to stay exactly when the old file "st" stays. A write-ahead log describes pages
    // of the file it was written for and must not be left beside a replacement.
    EXPECT_EQ(exists(m_storeDir + "/a.db-wal"), std::string(c.wantStore) == "st")
        << "the old log goes with its file";
  }
}

}  // namespace
