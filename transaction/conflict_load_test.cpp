// Loading the conflict index: static keys of types, views, tables added
// online and virtual databases; the on-demand read of one row key from real
// SQLite files; the start rows on and off the master.
#include <fstream>
#include <string>

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/platform_conf.h"
#include "transaction/check_test_support.h"
#include "transaction/conflict_load.h"

namespace {

// Fixture in which each test starts with kDiskDb registered over a real SQLite file and its check
// unit listed but still unfilled, so exact key counts and absence checks hold. The index is
// fetched after the unit is created, and tests reach the on-demand read through load().
class ConflictLoadTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // The kemo_resverved_version column holds the number the on-demand load must report as the
    // record version. 'it''s' is SQL spelling for the stored text it's.
    m_file = dbFile("db5",
                    "CREATE TABLE kv(k TEXT, v INTEGER, kemo_resverved_version INTEGER);"
                    "INSERT INTO kv VALUES ('it''s', 1, 3), ('a', 2, 1);"
                    "CREATE TABLE ci(k TEXT, kemo_resverved_version INTEGER);"
                    "INSERT INTO ci VALUES ('ABC', 2);"
                    "CREATE TABLE nums(n INTEGER, kemo_resverved_version INTEGER);"
                    "INSERT INTO nums VALUES (-1, 6);");
    addDb(kDiskDb, "db5", "t_disk", m_file);
    ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
    m_index = getCheckHashTable(kDiskDb);
  }
  // Passes the table name as the schema name too, so these tests cover only tables whose two names
  // agree.
  int32_t load(const char *table, const char *key) {
    return loadKeyAndVersionInfo(m_index.get(), kDiskDb, table, table, key);
  }
  std::string m_file;
  // Shared ownership keeps the index object alive while a test reads nodeNum from it.
  std::shared_ptr<DbHashTable> m_index;
};

TEST_F(ConflictLoadTest, OnDemandLoadsByCase) {
  struct Case {
    const char *what;
    const char *table;
    const char *key;
    const char *indexKey;  // null: nothing inserted
    uint64_t version;
  };
  // The index key carries the key as it was asked for, not as it is stored: asking for abc finds
  // the row ABC and yields KEMO_KEY|ci|abc. In nums, 18446744073709551615 is 2^64 - 1, whose 64
  // bits read as signed are -1, the stored value.
  const Case cases[] = {
      {"a key holding a quote", "kv", "it's", "KEMO_KEY|kv|it's", 3},
      {"a case-insensitive key", "ci", "abc", "KEMO_KEY|ci|abc", 2},
      {"an unsigned key stored as -1", "nums", "18446744073709551615", "KEMO_KEY|nums|18446744073709551615",
       6},
      {"a missing row", "kv", "zz", nullptr, 0},
      {"a key holding SQL text", "kv", "x' OR '1'='1", nullptr, 0},
      {"a key ending a statement", "kv", "a'; DROP TABLE kv; --", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because nodes inserted by earlier cases stay in the index.
    uint32_t before = m_index->nodeNum;
    // A missing row also answers 0, so only the node count tells it from a loaded one.
    EXPECT_EQ(load(c.table, c.key), 0);
    if (c.indexKey == nullptr) {
      EXPECT_EQ(m_index->nodeNum, before);
      continue;
    }
    NodeView node = nodeOf(kDiskDb, c.indexKey);
    EXPECT_TRUE(node.present);
    EXPECT_EQ(node.version, c.version);
    // A key read from disk belongs to no running request, hence the done state and a serial number
    // of 0.
    EXPECT_EQ(node.procState, KEMO_PROC_REQ_DONE);
    EXPECT_EQ(node.serverSn, 0u);
  }
  // The table is still whole after the keys that carried SQL.
  sqlite3 *db = nullptr;
  // A connection of the test's own counts the rows; the two inserted by SetUp must both remain.
  ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM kv;", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(db);
  // A key type 7 key that is not a number is refused; so is an unknown table.
  EXPECT_EQ(load("nums", "12x"), -1);
  EXPECT_EQ(load("nodesc", "a"), -1);
}

TEST_F(ConflictLoadTest, AReadOfADamagedTableAnswersBusy) {
  {
    // Opening with in and out together keeps the existing content. The first page, with SQLite's
    // schema, survives, so kv is still found and the failure comes from reading its rows. The
    // enclosing block closes the stream, flushing the damage before the load.
    std::fstream file(m_file, std::ios::in | std::ios::out | std::ios::binary);
    std::string garbage(4096, '\x5a');
    file.seekp(4096);  // the first table's root page
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  EXPECT_EQ(load("kv", "a"), 87);
}

TEST_F(ConflictLoadTest, ConvertKeyDoublesQuotesWithinItsBuffer) {
  struct Case {
    std::string in;
    int32_t ret;
    std::string out;
  };
  // With a 512-byte buffer, 510 plain characters pass and 511 are refused. Length is judged after
  // doubling: 300 quotes would need 600 bytes and fail, though the input itself is short.
  const Case cases[] = {
      {"it's", 0, "it''s"},
      {std::string(510, 'k'), 0, std::string(510, 'k')},
      {std::string(511, 'k'), -1, ""},
      {std::string(300, '\''), -1, ""},
  };
  for (const Case &c : cases) {
    char out[KEMO_CONVERT_KEY_SIZE] = {};
    EXPECT_EQ(kemoCheckConvertKeyValue(c.in.c_str(), out, sizeof(out)), c.ret) << c.in.size();
    if (c.ret == 0) {
      EXPECT_EQ(std::string(out), c.out);
    }
  }
  EXPECT_EQ(kemoCheckConvertKeyValue(nullptr, nullptr, 4), -1);
}

TEST_F(ConflictLoadTest, ViewTableListsEndAtAnEmptyOrOverlongName) {
  struct Case {
    std::string list;
    std::vector<std::string> names;
  };
  // An empty name stops the walk, so t3 after the double comma is not reached. A name of 99
  // characters plus its terminator fills the 100-byte buffer; one of 100 ends the walk and hides
  // the valid t2 behind it.
  const Case cases[] = {
      {"t1,,t3", {"t1"}},
      {"t1,t2", {"t1", "t2"}},
      {",t1", {}},
      {std::string(99, 'n') + ",t2", {std::string(99, 'n'), "t2"}},
      {std::string(100, 'n') + ",t2", {}},
  };
  for (const Case &c : cases) {
    // The cursor carries the position between calls and must start at 0 for each list.
    uint32_t cursor = 0;
    char name[KEMO_VIEW_TABLE_NAME_SIZE];
    std::vector<std::string> names;
    while (getTableName(c.list.c_str(), &cursor, name) == 0) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.list;
  }
  // A view listing "kv,,t3" loads kv only; one naming a table its type lacks fails.
  addDb(8, "view8", "t_disk", "", KEMO_DB_STORE_VIEW, "kv,,t3");
  EXPECT_EQ(loadSingleDBInfo("view8"), 0);
  EXPECT_TRUE(nodeOf(8, "KEMO_TABLE|kv").present);
  EXPECT_FALSE(nodeOf(8, "KEMO_TABLE|t3").present);
  addDb(9, "view9", "t_disk", "", KEMO_DB_STORE_VIEW, "kv,hv");
  EXPECT_EQ(loadSingleDBInfo("view9"), -1);
  EXPECT_EQ(isHashTableExist(9), 0);
  EXPECT_EQ(loadSingleDBInfo("unknown"), -1);
}

TEST_F(ConflictLoadTest, TablesAddedOnlineAreLoadedOnceAndNotForTheMetadataDatabase) {
  // The type already describes kv's column k, so this adds no key to the total; only extra does.
  ASSERT_EQ(schemaTestAddField(kDiskDb, "kv", "k", KEMO_VALUE_STRING, 64), 0);
  ASSERT_EQ(schemaTestAddField(kDiskDb, "kv", "extra", KEMO_VALUE_INT64, 8), 0);
  // up exists only in the schema list. Its three keys are the table, k and kemo_resverved_version,
  // which is expected although no field of that name is added here.
  ASSERT_EQ(schemaTestAddField(kDiskDb, "up", "k", KEMO_VALUE_STRING, 64), 0);
  ASSERT_EQ(schemaTestAddField(KEMO_CFG_DB_ID, "meta_up", "k", KEMO_VALUE_STRING, 64), 0);
  ASSERT_EQ(loadDBInfo("t_disk", kDiskDb), 0);
  // kv, ci, nums, t3 from the type: 5 + 3 + 3 + 3 keys; then extra, and up with its three.
  EXPECT_EQ(m_index->nodeNum, 14u + 1u + 3u);
  EXPECT_TRUE(nodeOf(kDiskDb, "KEMO_COLUMN|kv|extra").present);
  EXPECT_TRUE(nodeOf(kDiskDb, "KEMO_COLUMN|up|kemo_resverved_version").present);
  addDb(KEMO_CFG_DB_ID, KEMO_CFG_DB_NAME, KEMO_CFG_DB_TYPE, "");
  ASSERT_EQ(addDBCheckUnitToList(KEMO_CFG_DB_ID), 0);
  ASSERT_EQ(loadDBInfo(KEMO_CFG_DB_TYPE, KEMO_CFG_DB_ID), 0);
  EXPECT_FALSE(nodeOf(KEMO_CFG_DB_ID, "KEMO_TABLE|meta_up").present);
  // The metadata database still gets the keys of its own type; only its schema list entry meta_up
  // is left out.
  EXPECT_TRUE(nodeOf(KEMO_CFG_DB_ID, "KEMO_COLUMN|db_instance_record|db_file_name").present);
  // A table of the schema list without a catalogue description is read by its key.
  ASSERT_EQ(schemaTestSetKey(kDiskDb, "up", "k"), 0);
  EXPECT_EQ(load("up", "a"), -1);  // the file has no such table
}

int32_t testVirName(char *name, int32_t virDbId, uint64_t sn) {
  std::string out = std::string(name) + "_" + std::to_string(-virDbId) + "_" + std::to_string(sn);
  strcpy(name, out.c_str());
  return 0;
}

TEST_F(ConflictLoadTest, VirtualDatabaseTablesLoadUnderTheirVirtualNames) {
  EXPECT_EQ(loadDiskVirDBInfo("t_disk", kDiskDb, -101, 0), -1);  // no manager to name them
  setServHandOff(g_transHandOffs.makeVirDbName, testVirName, true);
  EXPECT_EQ(loadDiskVirDBInfo("t_disk", kDiskDb, -101, 0), 0);
  EXPECT_TRUE(nodeOf(kDiskDb, "KEMO_TABLE|kv_101_0").present);
  EXPECT_TRUE(nodeOf(kDiskDb, "KEMO_COLUMN|kv_101_0|kemo_resverved_version").present);
  // The real name is absent because SetUp leaves the unit unfilled and this load adds virtual
  // names only.
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_TABLE|kv").present);
}

TEST_F(ConflictLoadTest, StartRowsLoadOnlyOnTheMasterAndReleaseEverythingOnFailure) {
  // SetUp has already listed a unit; without this release the zero counts below could not show
  // that nothing was loaded.
  releaseDBCheckUnitList();
  EXPECT_EQ(startDiskDbCheckModule(2), 0);  // no master: nothing loaded
  EXPECT_EQ(checkUnitTestListed(), 0u);
  ASSERT_EQ(platformConfTestSet("node_id", "2"), 0);
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.masterId = 1;
  }
  EXPECT_EQ(startOpsCheckModule(2), 0);  // another node is master
  EXPECT_EQ(checkUnitTestListed(), 0u);
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    // From here the local node is master, so the same calls now load units.
    g_kemoClsInfo.masterId = getLocalNodeId();
  }
  EXPECT_EQ(startOpsCheckModule(2), 0);
  EXPECT_EQ(isHashTableExist(kDiskDb), 1);
  EXPECT_EQ(startViewDbCheckModule(2), 0);  // no view of that priority
  addDb(9, "view9", "t_disk", "", KEMO_DB_STORE_VIEW, "kv,hv");
  EXPECT_EQ(startViewDbCheckModule(2), -1);
  // The failed view start also drops the kDiskDb unit that startOpsCheckModule had loaded, not
  // just its own.
  EXPECT_EQ(checkUnitTestListed(), 0u);
  // A start after such a failure builds the unit again.
  EXPECT_EQ(startDiskDbCheckModule(2), 0);
  EXPECT_EQ(isHashTableExist(kDiskDb), 1);
  EXPECT_EQ(stopOpsCheckModule(), 0);
  EXPECT_EQ(checkUnitTestListed(), 0u);
  // Undoes the node_id set above so that it does not carry over into other tests.
  platformConfTestReset();
}

}  // namespace
