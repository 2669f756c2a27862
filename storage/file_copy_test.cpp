// Tests of the database file copies: sending and fetching copy locally for
// this node and never run a script, and for another node try its two
// addresses in order; a file backup of a text file gives 26 and leaves no
// descriptor open; an export reads the NVRAM copy of an NVRAM database and
// has no db_info_tbl; the type lookup in an imported metadata database binds
// the name, changes nothing without a row and never creates a file.
#include "storage/file_copy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "instance/inst_conn.h"
#include "platform/test_tmpdir.h"
#include "storage/req_test_support.h"
#include "syslib/cluster/cluster_info.h"

namespace {

// Counts directory entries, including ".", ".." and the descriptor opendir itself holds. That
// surplus is the same in each call, so only the comparison of two counts has a meaning.
size_t openDescriptors() {
  size_t n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) n++;
  if (dir != nullptr) closedir(dir);
  return n;
}

// A missing file gives an empty vector, which is how the tests see that no script was run.
std::vector<std::string> lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Sorted by name, so the result can be compared with a fixed list whatever the order of creation.
std::vector<std::string> tables(const std::string &path) {
  std::vector<std::string> out;
  sqlite3 *conn = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt *stmt = nullptr;
  EXPECT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(conn, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1,
                               &stmt, nullptr));
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

// Replaces the node scripts with small shell scripts in a temporary directory, so that a copy to
// another node runs on this machine and leaves a trace of its calls.
class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::resetRequestPath();
    scripts = m_dir.join("script");
    ASSERT_EQ(0, mkdir(scripts.c_str(), 0700));
    // Both scripts log their arguments; the first address (192.168.10.x) fails
    // when FAIL_FIRST exists, every address when FAIL_ALL exists; otherwise
    // the file is copied into the directory.
    for (const char *name : {"os_put_file.sh", "os_get_file.sh"}) {
      std::string path = scripts + "/" + name;
      // The temporary stream closes at the end of the statement, so the script is completely
      // written before it is made executable and run.
      std::ofstream(path) << "#!/bin/sh\n"
                          << "d=$(dirname \"$0\")\n"
                          << "echo \"$(basename \"$0\") $1 $2 $3 $4\" >> \"$d/calls\"\n"
                          << "[ -e \"$d/FAIL_ALL\" ] && exit 3\n"
                          << "case \"$1\" in 192.168.10.*) [ -e \"$d/FAIL_FIRST\" ] && exit 2;; esac\n"
                          << "exec /bin/cp -- \"$2\" \"$3\"\n";
      ASSERT_EQ(0, chmod(path.c_str(), 0700));
    }
    // Hands over a pointer into the member string, so scripts must not be changed until TearDown
    // resets it.
    fileCopyTestSetScriptDir(scripts.c_str());
    source = m_dir.join("src.db");
    reqtest::makeVersionedFile(source);
    target = m_dir.join("target");
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  }
  void TearDown() override {
    // Must come before the fixture is destroyed, as the copy code would otherwise keep a pointer
    // into a dead string.
    fileCopyTestSetScriptDir(nullptr);
    reqtest::resetRequestPath();
  }

  TestTmpDir m_dir;
  std::string scripts;
  std::string source;
  std::string target;
};

TEST_F(FileCopyTest, PutAndGetCopyLocallyForThisNodeAndTryBothAddressesOfAnother) {
  uint16_t self = getLocalNodeId();
  // Any node number other than this one's: node 1 gets peer 2, every other node gets peer 1. The
  // expected addresses end in the peer number plus one, so 3 for peer 2.
  uint16_t peer = self == 1 ? 2 : 1;
  std::string a = "192.168.10." + std::to_string(peer + 1);
  std::string b = "192.168.20." + std::to_string(peer + 1);
  struct Case {
    const char *what;
    bool put;
    uint16_t node;
    const char *failFlag;  // file that makes the scripts fail, or null
    int32_t result;
    std::vector<std::string> calls;
  };
  // The cases for this node set FAIL_ALL and expect no calls: had a script been run, it would have
  // logged its arguments and failed.
  const std::vector<Case> cases = {
      {"put to this node", true, self, "FAIL_ALL", 0, {}},
      {"get from this node", false, self, "FAIL_ALL", 0, {}},
      {"put, first address fails",
       true,
       peer,
       "FAIL_FIRST",
       0,
       {"os_put_file.sh " + a + " " + source + " " + target + " 10",
        "os_put_file.sh " + b + " " + source + " " + target + " 10"}},
      {"get, first address works",
       false,
       peer,
       nullptr,
       0,
       {"os_get_file.sh " + a + " " + source + " " + target + " 60"}},
      {"put, both fail",
       true,
       peer,
       "FAIL_ALL",
       -1,
       {"os_put_file.sh " + a + " " + source + " " + target + " 10",
        "os_put_file.sh " + b + " " + source + " " + target + " 10"}},
  };
  for (const Case &c : cases) {
    // Each case starts without a call log and without a copied file, so nothing left by the case
    // before can satisfy its checks.
    SCOPED_TRACE(c.what);
    (void)remove((scripts + "/calls").c_str());
    (void)remove((target + "/src.db").c_str());
    if (c.failFlag != nullptr) std::ofstream(scripts + "/" + c.failFlag) << "";
    int32_t result = c.put ? putSqliteFileToDir(source.c_str(), c.node, target.c_str(), 10)
                           : getSqliteFileFormDir(c.node, source.c_str(), target.c_str(), 60);
    // Removed before the checks, so the flag cannot make the scripts fail in the next case.
    if (c.failFlag != nullptr) (void)remove((scripts + "/" + c.failFlag).c_str());
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.calls, lines(scripts + "/calls"));
    // Ties the return code to the file: a copy with version 0 must be in the target exactly when
    // the call reported success.
    EXPECT_EQ(c.result == 0, reqtest::fileVersion(target + "/src.db") == 0);
  }
}

TEST_F(FileCopyTest, BackupOfATextFileGives26AndLeavesNoConnection) {
  std::string text = m_dir.join("notes.txt");
  // 4096 bytes of 'x' carry no SQLite header, so SQLite reports SQLITE_NOTADB once it reads the
  // file.
  std::ofstream(text) << std::string(4096, 'x');
  // Taken before the first call; equal counts after both failing calls show that neither left a
  // connection open.
  size_t before = openDescriptors();
  EXPECT_EQ(KEMO_SQLITE_NOT_A_DB, backupSqliteFile(text.c_str(), m_dir.join("copy.db").c_str()));
  EXPECT_EQ(before, openDescriptors());
  // A missing source is an error and creates nothing.
  EXPECT_EQ(-1, backupSqliteFile(m_dir.join("missing.db").c_str(), m_dir.join("copy2.db").c_str()));
  EXPECT_FALSE(exists(m_dir.join("missing.db")));
  EXPECT_EQ(before, openDescriptors());
}

TEST_F(FileCopyTest, ExportReadsTheNvramCopyAndDropsTheIdentityTable) {
  std::string disk = m_dir.join("disk.db");
  std::string nvram = m_dir.join("nvram.db");
  reqtest::makeVersionedFile(disk);
  reqtest::makeVersionedFile(nvram);
  // Only the NVRAM file gets version 7 and the identity table, so the version found in the export
  // tells which of the two files was read.
  reqtest::execOnFile(nvram,
                      "UPDATE db_snapshot_version_tbl SET version = 7;"
                      "CREATE TABLE db_info_tbl(key nvarchar(256) UNIQUE, value nvarchar(256));"
                      "INSERT INTO db_info_tbl VALUES('dbId', '4');");
  DbInstance inst{};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "exp_db");
  inst.dbId = 4;
  inst.mediaType = KEMO_DB_MEDIA_NVRAM;
  inst.instState = KEMO_DB_INST_READY;
  // Indexed by pool: 0 is the disk file, 1 the NVRAM file, and the last one has no file.
  const char *paths[KEMO_DB_POOL_NUM] = {disk.c_str(), nvram.c_str(), nullptr};
  ASSERT_EQ(0, instTestAddDbInst(&inst, paths));

  ASSERT_EQ(0, exportSqliteFile("exp_db", target.c_str()));
  EXPECT_EQ(7, reqtest::fileVersion(target + "/exp_db"));
  EXPECT_EQ(std::vector<std::string>{"db_snapshot_version_tbl"}, tables(target + "/exp_db"));
  // The drop must reach the copy only, so the source still lists both tables.
  EXPECT_EQ(std::vector<std::string>({"db_info_tbl", "db_snapshot_version_tbl"}), tables(nvram));
  // The borrowed connection went back: the pool lends all four again.
  sqlite3 *lent[4] = {};
  for (sqlite3 *&conn : lent) {
    conn = getDbConnOfDbInstance(4, 1);
    EXPECT_NE(nullptr, conn);
  }
  for (sqlite3 *conn : lent) addDbConnToDbInst(4, conn, 1);

  // None of these names may be exported: a path leading out of the directory, an empty name, and a
  // well-formed name that is not registered.
  for (const char *name : {"../exp_db", "", "nobody"}) {
    EXPECT_EQ(-1, exportSqliteFile(name, target.c_str())) << name;
  }
}

TEST_F(FileCopyTest, DbTypeOfAnImportedEntryIsReadWithTheNameBound) {
  std::string meta = m_dir.join("meta.db");
  // The type of b.db is 40 characters long, more than the 31 that fit in the output beside the
  // terminator, so the expected text ends after "name_of".
  reqtest::execOnFile(
      meta,
      "CREATE TABLE db_instance_record(db_file_name TEXT, db_type TEXT);"
      "INSERT INTO db_instance_record VALUES('a.db', 'type_a');"
      "INSERT INTO db_instance_record VALUES('b.db', 'type_b_is_a_rather_long_name_of_40_chars');");
  struct Case {
    const char *name;
    int32_t result;
    const char *type;
  };
  // The last name would match every row if it were pasted into the SQL text. Bound as a value it
  // matches none, so the output keeps its initial text, just as for the unknown c.db.
  const Case cases[] = {
      {"a.db", 0, "type_a"},
      {"b.db", 0, "type_b_is_a_rather_long_name_of"},
      {"c.db", 0, "unchanged"},
      {"x' OR '1'='1", 0, "unchanged"},
  };
  for (const Case &c : cases) {
    // Filled anew for each case, so that "unchanged" afterwards proves nothing was written.
    char type[KEMO_DB_TYPE_TEXT_SIZE] = "unchanged";
    EXPECT_EQ(c.result, getDbTypeFromImportMetaDb(meta.c_str(), c.name, type)) << c.name;
    EXPECT_STREQ(c.type, type) << c.name;
  }
  char type[KEMO_DB_TYPE_TEXT_SIZE] = "unchanged";
  // A missing metadata file must fail, and the read-only open must not create it.
  EXPECT_EQ(-1, getDbTypeFromImportMetaDb(m_dir.join("none.db").c_str(), "a.db", type));
  EXPECT_FALSE(exists(m_dir.join("none.db")));
}

}  // namespace
