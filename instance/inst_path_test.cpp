// Tests of the database file layout: the names of directories, files and
// Paxos logs by kind and run mode, the refusals (no base, unsafe names) and
// the removal of older import generations in a private directory tree.
#include <sys/stat.h>

#include <string>

#include "instance/inst_test_support.h"
#include "platform/kemo_util.h"
#include "platform/test_tmpdir.h"
#include "state/start_feature.h"

namespace {

using InstPath = InstTest;

// Outside the values handed to the setter: it stands for the state before a run mode is chosen, in
// which no base directory exists and path calls return -1.
constexpr uint32_t kNoRunMode = 7;

// Mode 7 is reached by resetting the server state, since it means that no mode was set. The mode
// outlasts a single call, so the table loops set it again for each row.
void setRunMode(uint32_t mode) {
  if (mode == kNoRunMode) {
    servStateTestReset();
  } else {
    setKemoServRunMode(mode);
  }
}

// Only "imported" is registered, with import sequence 3, so its paths end in _3. The other
// accepted names are unknown to the registry and get sequence 0, as in cfg_a_0.
TEST_F(InstPath, DirectoriesAndFilesByKindAndRunMode) {
  ASSERT_EQ(add("imported", 4, KEMO_DB_STORE_DISK, KEMO_DB_INST_READY, 3), 4);
  // A null dir marks a row that both path calls must refuse. Kind 2 leads to the NVRAM base in run
  // mode 2 but falls back to the store in mode 0. A name starting with dd_database goes to the
  // cache base whichever of the two kinds is asked for, and there it keeps its _0 suffix, unlike
  // the cache kind itself.
  const struct {
    uint32_t runMode;
    uint32_t kind;
    const char *name;
    const char *dir;
    const char *file;
  } cases[] = {
      {0, 2, "cfg_a", "/QIR/kemo/store/cfg_a_0", "/QIR/kemo/store/cfg_a_0/cfg_a"},
      {2, 2, "cfg_a", "/QIR/kemo/nvram/cfg_a_0", "/QIR/kemo/nvram/cfg_a_0/cfg_a"},
      {6, 0, "cfg_a", "/QIR/kemo/store/cfg_a_0", "/QIR/kemo/store/cfg_a_0/cfg_a"},
      {2, 0, "dd_database_1", "/QIR/kemo/cache/dd_database_1_0",
       "/QIR/kemo/cache/dd_database_1_0/dd_database_1"},
      {0, 2, "dd_database_1", "/QIR/kemo/cache/dd_database_1_0",
       "/QIR/kemo/cache/dd_database_1_0/dd_database_1"},
      {0, 0, "imported", "/QIR/kemo/store/imported_3", "/QIR/kemo/store/imported_3/imported"},
      {0, 0, "kemo_metadata.db", "/QIR/kemo/store/kemo_metadata.db_0",
       "/QIR/kemo/store/kemo_metadata.db_0/kemo_metadata.db"},
      {kNoRunMode, 0, "cfg_a", nullptr, nullptr},
      {0, 3, "cfg_a", nullptr, nullptr},
      {0, 0, "../etc", nullptr, nullptr},
      {0, 0, "a/b", nullptr, nullptr},
      {0, 0, "-rf", nullptr, nullptr},
      {0, 0, "", nullptr, nullptr},
  };
  // The cache kind gives the same path in run modes 0 to 6 and carries no sequence suffix. Mode 7
  // is left out because it has no base.
  for (uint32_t runMode = 0; runMode <= 6; runMode++) {
    setRunMode(runMode);
    char dir[KEMO_DB_PATH_SIZE] = {};
    char file[KEMO_DB_PATH_SIZE] = {};
    EXPECT_EQ(getDbDirPath(KEMO_DB_PATH_CACHE, "cfg_a", dir), 0);
    EXPECT_EQ(getDbFilePath(KEMO_DB_PATH_CACHE, "cfg_a", file), 0);
    EXPECT_STREQ(dir, "/QIR/kemo/cache/cfg_a") << runMode;
    EXPECT_STREQ(file, "/QIR/kemo/cache/cfg_a/cfg_a") << runMode;
  }
  for (const auto &c : cases) {
    setRunMode(c.runMode);
    char dir[KEMO_DB_PATH_SIZE] = {};
    char file[KEMO_DB_PATH_SIZE] = {};
    int32_t expected = c.dir != nullptr ? 0 : -1;
    EXPECT_EQ(getDbDirPath(c.kind, c.name, dir), expected) << c.name << " " << c.runMode << "/" << c.kind;
    EXPECT_EQ(getDbFilePath(c.kind, c.name, file), expected) << c.name << " " << c.runMode << "/" << c.kind;
    // After a refusal only the return value is checked; what the buffers hold then is not part of
    // the contract.
    if (c.dir != nullptr) {
      EXPECT_STREQ(dir, c.dir);
      EXPECT_STREQ(file, c.file);
    }
  }
}

// The media type is used as the path kind for the first result, while the second is the disk side.
// In these rows the two differ only for media type 2 in run mode 2; in mode 0 the NVRAM side falls
// back to the store, and an in-memory database has both in the cache.
TEST_F(InstPath, PaxosLogPathsByMediaType) {
  setServerStartWorkFeature(0);
  const struct {
    uint32_t runMode;
    int32_t mediaType;
    const char *name;
    const char *nvram;
    const char *disk;
  } cases[] = {
      {2, 2, "wc", "/QIR/kemo/nvram/wc_0/paxos_wc", "/QIR/kemo/store/wc_0/paxos_wc"},
      {2, 1, "rc", "/QIR/kemo/store/rc_0/paxos_rc", "/QIR/kemo/store/rc_0/paxos_rc"},
      {0, 2, "wc", "/QIR/kemo/store/wc_0/paxos_wc", "/QIR/kemo/store/wc_0/paxos_wc"},
      {2, 0, "dd_database_1", "/QIR/kemo/cache/dd_database_1_0/paxos_dd_database_1",
       "/QIR/kemo/cache/dd_database_1_0/paxos_dd_database_1"},
      {kNoRunMode, 0, "wc", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    setRunMode(c.runMode);
    // The record is built on the stack and not registered. Zeroing it leaves import sequence 0,
    // which agrees with the _0 in the expected paths.
    DbInstance inst = {};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", c.name);
    char nvram[KEMO_DB_PATH_SIZE] = {};
    char disk[KEMO_DB_PATH_SIZE] = {};
    EXPECT_EQ(getPaxosDbFilePath(c.mediaType, &inst, nvram, disk), c.nvram != nullptr ? 0 : -1) << c.name;
    if (c.nvram != nullptr) {
      EXPECT_STREQ(nvram, c.nvram) << c.name << " " << c.runMode;
      EXPECT_STREQ(disk, c.disk) << c.name << " " << c.runMode;
    }
  }
}

// The root comes from the caller, so no run mode is set here; the sequence still comes from the
// registry, hence imported_3.
TEST_F(InstPath, BuildUnderAGivenRootRefusesUnsafeNamesAndShortBuffers) {
  ASSERT_EQ(add("imported", 4, KEMO_DB_STORE_DISK, KEMO_DB_INST_READY, 3), 4);
  char out[KEMO_DB_PATH_SIZE] = {};
  EXPECT_EQ(buildDbFilePath("/QIR/kemo/nvram", "imported", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/QIR/kemo/nvram/imported_3");
  EXPECT_EQ(buildDbFilePath("/QIR/kemo/nvram", "..", out, sizeof(out)), -1);
  EXPECT_EQ(buildDbFilePath("", "imported", out, sizeof(out)), -1);
  // The full path has 26 characters and needs 27 bytes with its terminator, so a size of 10 must
  // fail.
  EXPECT_EQ(buildDbFilePath("/QIR/kemo/nvram", "imported", out, 10), -1) << "never a cut path";
}

// stat follows links, so a link to a directory counts as one; a missing path gives false.
bool isDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Import sequence 3: generations 0 to 2 go in store and NVRAM; the current
// one and every other entry stay, whatever its name shares with the database.
TEST_F(InstPath, OlderImportGenerationsAreRemovedExactly) {
  TestTmpDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // This must come before any cleaning call: the base directories are absolute, and without the
  // root the removal would work on the real /QIR/kemo tree.
  instTestSetPathRoot(tmp.path().c_str());
  // The suffix is compared as a number, so db_02 is generation 2 and goes as well.
  const char *removed[] = {"db_0", "db_1", "db_2", "db_02"};
  // db_10 stays because 10 is not below 3, although it sorts before "3" as text. db_1-wal and
  // db_1_0 have more than digits after the underscore, and db_ has none.
  const char *kept[] = {"db_3", "db_10", "db_x", "db_", "db_1-wal", "db_1_0", "other_1", "paxos_db", "db"};
  for (const char *base : {"/QIR/kemo/store", "/QIR/kemo/nvram"}) {
    std::string root = tmp.path() + base;
    ASSERT_EQ(kemoMkdir(root.c_str()), 0);
    // Each old generation holds a subdirectory with a file in it, so a removal that does not
    // descend would leave the directory behind.
    for (const char *name : removed) {
      ASSERT_EQ(kemoMkdir((root + "/" + name + "/sub").c_str()), 0);
      writeTestFile(root + "/" + name + "/sub/db", "x");
    }
    for (const char *name : kept) ASSERT_EQ(kemoMkdir((root + "/" + name).c_str()), 0);
  }
  std::string outside = tmp.path() + "/outside";
  ASSERT_EQ(kemoMkdir(outside.c_str()), 0);
  writeTestFile(outside + "/keep", "x");
  // The link sits inside db_1, which is removed. Following it would delete the file "keep" outside
  // the tree.
  ASSERT_EQ(symlink(outside.c_str(), (tmp.path() + "/QIR/kemo/store/db_1/link").c_str()), 0);

  DbInstance inst = {};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "db");
  inst.importSeq = 3;
  cleanLastImportDbFile(&inst);

  for (const char *base : {"/QIR/kemo/store", "/QIR/kemo/nvram"}) {
    std::string root = tmp.path() + base;
    for (const char *name : removed) EXPECT_FALSE(testPathExists(root + "/" + name)) << base << " " << name;
    for (const char *name : kept) EXPECT_TRUE(isDir(root + "/" + name)) << base << " " << name;
  }
  EXPECT_EQ(readTestFile(outside + "/keep"), "x") << "a link inside is removed, not followed";

  // The metadata database and sequence 0 are never cleaned.
  ASSERT_EQ(kemoMkdir((tmp.path() + "/QIR/kemo/store/kemo_metadata.db_0").c_str()), 0);
  // importSeq is still 3 here, so kemo_metadata.db_0 counts as an older generation by number and
  // only the check of the name keeps it.
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "kemo_metadata.db");
  cleanLastImportDbFile(&inst);
  EXPECT_TRUE(isDir(tmp.path() + "/QIR/kemo/store/kemo_metadata.db_0"));
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "db");
  // No generation is below 0, so nothing may go. db_0 was removed by the first call and has to be
  // made again for this check.
  inst.importSeq = 0;
  ASSERT_EQ(kemoMkdir((tmp.path() + "/QIR/kemo/store/db_0").c_str()), 0);
  cleanLastImportDbFile(&inst);
  EXPECT_TRUE(isDir(tmp.path() + "/QIR/kemo/store/db_0"));
}

// Every generation of a name goes; files at the base that merely carry the
// name, names that only begin like it, its Paxos log and other databases stay.
TEST_F(InstPath, StaleFilesOfANameAreRemovedExactly) {
  TestTmpDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  instTestSetPathRoot(tmp.path().c_str());
  // These are plain files, while db_5 below is a directory with contents: an entry is chosen by
  // its name, not by its type.
  const char *removed[] = {"db_0", "db_17"};
  // db_1a has a letter after the digit, and db_a_0 is generation 0 of another database, db_a. Both
  // would be lost if only the start "db_" were compared.
  const char *kept[] = {"db",     "db-wal", "db-shm",  "db-journal", "db_",   "db_x", "db_1a",
                        "db_a_0", "dbx",    "db-walx", "paxos_db",   "other", "d*"};
  for (const char *base : {"/QIR/kemo/store", "/QIR/kemo/nvram"}) {
    std::string root = tmp.path() + base;
    ASSERT_EQ(kemoMkdir(root.c_str()), 0);
    for (const char *name : removed) writeTestFile(root + "/" + name, "x");
    ASSERT_EQ(kemoMkdir((root + "/db_5/sub").c_str()), 0);
    writeTestFile(root + "/db_5/sub/db", "x");
    for (const char *name : kept) writeTestFile(root + "/" + name, "x");
  }
  cleanDbFile("db");
  cleanDbFile("d*");  // a name is never a pattern: only "d*" itself would go
  for (const char *base : {"/QIR/kemo/store", "/QIR/kemo/nvram"}) {
    std::string root = tmp.path() + base;
    for (const char *name : removed) EXPECT_FALSE(testPathExists(root + "/" + name)) << base << " " << name;
    EXPECT_FALSE(testPathExists(root + "/db_5")) << base;
    for (const char *name : kept) {
      if (std::string(name) == "d*") continue;
      EXPECT_TRUE(testPathExists(root + "/" + name)) << base << " " << name;
    }
  }
  writeTestFile(tmp.path() + "/QIR/kemo/store/kemo_metadata.db", "x");
  cleanDbFile("kemo_metadata.db");
  cleanDbFile("../QIR");
  EXPECT_TRUE(testPathExists(tmp.path() + "/QIR/kemo/store/kemo_metadata.db"));
  EXPECT_TRUE(testPathExists(tmp.path() + "/QIR/kemo/store"));
}

TEST_F(InstPath, DirectoryMakersCleanThenMakeTheCurrentGeneration) {
  TestTmpDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  instTestSetPathRoot(tmp.path().c_str());
  // The store base depends on the run mode, so it must be set before the makers run.
  setRunMode(0);
  ASSERT_EQ(add("imp", 4, KEMO_DB_STORE_DISK, KEMO_DB_INST_READY, 2), 4);
  ASSERT_EQ(add("view", 5, KEMO_DB_STORE_VIEW), 5);
  // With sequence 2 registered, generation 1 is the stale one: a single call has to remove imp_1
  // and create imp_2.
  ASSERT_EQ(kemoMkdir((tmp.path() + "/QIR/kemo/store/imp_1").c_str()), 0);
  EXPECT_EQ(makeAllDbDirectory(), 0);
  EXPECT_TRUE(isDir(tmp.path() + "/QIR/kemo/store/imp_2"));
  EXPECT_FALSE(testPathExists(tmp.path() + "/QIR/kemo/store/imp_1"));
  EXPECT_FALSE(testPathExists(tmp.path() + "/QIR/kemo/store/view_0")) << "views have no store directory";

  // "imp" is still registered and its name is acceptable, so the refusal can only come from the
  // missing base.
  setRunMode(kNoRunMode);
  EXPECT_EQ(makeDbDirectory(KEMO_DB_PATH_STORE, "imp"), -1) << "no base directory before a run mode";
}

}  // namespace
