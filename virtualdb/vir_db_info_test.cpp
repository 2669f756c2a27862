// The virtual-DB registry: loading vir_db_record rows through the storage
// operation that reads them (a row of an id already registered replaces it,
// a row that does not hold is skipped, a missing name fails the load), ids,
// the per-type limit, grouping and placement over registered real
// databases, and the one builder of virtual table names.
#include "virtualdb/vir_db_info.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "instance/inst_manager.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "storage/req_context.h"
#include "storage/sqlite_ops.h"
#include "virtualdb/vir_manager.h"

namespace {

// "realDbId:virDbId.virDbId;..." of a grouping list, which it frees.
std::string groups(list_head *list) {
  // The number in brackets is virDbCount, printed beside the ids so that a count out of step with
  // its list shows up. Two virtual databases on real database 8 give "8(2):-100.-103.;".
  std::string text;
  RealDbNode *real = nullptr;
  list_for_each_entry(real, list, link) {
    text += std::to_string(real->realDbId) + "(" + std::to_string(real->virDbCount) + "):";
    VirDbNode *node = nullptr;
    list_for_each_entry(node, &real->virDbList, link) text += std::to_string(node->virDbId) + ".";
    text += ";";
  }
  freeRealDbList(list);
  return text;
}

// Runs the real load path against an SQLite file in a temporary directory. SetUp brings up the
// manager, whose init registers saveVirDbRecordRow, and creates the table; a test inserts rows
// with exec, calls load and reads the registry back through record.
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
    // A fatal assertion in a helper leaves the helper alone, so after a failed statement the test
    // is marked as failed but still runs on.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_conn, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
  }
  // Storage operation 91 over the file, as the manager's recover flow runs it.
  int32_t load() {
    DbProcReqContext *context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
    // Lends the fixture's own connection to the context in place of a registered database.
    context->conn = m_conn;
    int32_t ret = execDbDiskOp(KEMO_DISK_OP_QUERY_VIR_DBS, nullptr, context);
    if (context->result != nullptr) freeKemoMemSub(context->result);
    context->result = nullptr;
    // Takes the connection back before the context is destroyed. The fixture owns it, later loads
    // use it again and TearDown closes it.
    context->conn = nullptr;
    destoryDbProcReqContext(context);
    return ret;
  }
  // "name/real/type/status/sn" of virDbId, or "" when it is not registered.
  static std::string record(int32_t virDbId) {
    // The lock is held until the text is built, since info points into the registry and not to a
    // copy.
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
  // Capturing starts before the first load, so the check for "is exist" covers a load into an
  // empty registry; the same capture then has to show the message after the second load.
  DbgLogCapture log;
  ASSERT_EQ(0, load());
  EXPECT_EQ("vdb_a/realdb_t_1(7)/t/2/0", record(-100));
  EXPECT_EQ("vdb_b/realdb_t_1(7)/t/1/3", record(-101));
  EXPECT_EQ(2, getVirDbInfoCount());
  EXPECT_FALSE(log.contains("is exist"));

  // Changes the stored row under the same id, so the next load meets -100 as already registered
  // and must replace its name and status. Row -101 is unchanged but is loaded again too, which is
  // why the count has to stay at 2.
  exec("UPDATE vir_db_record SET status = 3, dbName = 'vdb_a2' WHERE dbid = '-100';");
  ASSERT_EQ(0, load());
  EXPECT_EQ("vdb_a2/realdb_t_1(7)/t/3/0", record(-100));
  EXPECT_EQ(2, getVirDbInfoCount()) << "a reload replaces, never duplicates";
  EXPECT_TRUE(log.contains("KEMO_VIR:virDb dbid:-100, virDbName:vdb_a2 is exist."));
}

TEST_F(VirDbInfoTest, ARowWithoutANameFailsTheLoad) {
  // A NULL name makes the storage operation itself fail. That differs from a row with a bad value,
  // which saveVirDbRecordRow skips while the load succeeds.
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
  // The row is still in the file, so the failure comes from the manager having exited and not from
  // missing data.
  EXPECT_NE(0, load());
  EXPECT_EQ("", record(-100));
  // Brings the manager up again so that the exit in TearDown has an init to match.
  ASSERT_EQ(0, initVirManagerModule());
}

TEST_F(VirDbInfoTest, RowsThatDoNotHoldAreSkippedAndTheRestLoad) {
  struct Row {
    const char *values;
    bool kept;
  };
  // Each refused row breaks one rule. Among the edges, -2147483649 is one below the 32-bit range,
  // statuses 0 and 4 lie just outside 1 to 3, the 32-character name leaves no room for its NUL in
  // a 32-byte field, and sn 2147483648 is one above INT32_MAX.
  const Row rows[] = {
      {"('-100', 'vdb_ok', 2, 7, 'realdb_t_1', 't', 0)", true},
      {"('-2147483648', 'vdb_low', 1, 7, 'realdb_t_1', 't', 0)", true},
      {"('-99', 'vdb_ordinary_id', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-0101', 'vdb_leading_zero', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-102x', 'vdb_tail', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-0x67', 'vdb_hex', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"(' -104', 'vdb_space', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-2147483649', 'vdb_wide', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-105', 'vdb_init', 0, 7, 'realdb_t_1', 't', 0)", false},
      {"('-106', 'vdb_deleted', 4, 7, 'realdb_t_1', 't', 0)", false},
      {"('-107', '../x', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-108', 'vdb_real_path', 2, 7, 'a/b', 't', 0)", false},
      {"('-109', 'name_of_thirty_two_characters_xy', 2, 7, 'realdb_t_1', 't', 0)", false},
      {"('-110', 'vdb_wide_sn', 2, 7, 'realdb_t_1', 't', 2147483648)", false},
      {"('-111', 'vdb_no_type', 2, 7, 'realdb_t_1', '', 0)", false},
      {"('-112', 'vdb_deleting', 3, 7, 'realdb_t_1', 't', 0)", true},
  };
  for (const Row &row : rows) exec(std::string("INSERT INTO vir_db_record VALUES ") + row.values + ";");
  DbgLogCapture log;
  ASSERT_EQ(0, load());
  // The expectation is derived from the kept flags, so a new row in the table needs no change
  // here. With three kept rows the text starts as "7(3):".
  std::string kept = "7(" +
                     std::to_string(std::count_if(std::begin(rows), std::end(rows),
                                                  [](const Row &row) { return row.kept; })) +
                     "):";
  for (const Row &row : rows) {
    std::string values(row.values);
    // Cuts the id out of the SQL text. The values begin with (' so the id starts at index 2 and
    // runs to the next quote: for '-100' that quote is at index 6, giving four characters.
    if (row.kept) kept += values.substr(2, values.find('\'', 2) - 2) + ".";
  }
  list_head list;
  ASSERT_EQ(0, getAllRealDbOfExistVirDb(&list));
  EXPECT_EQ(kept + ";", groups(&list));
  EXPECT_EQ(3, getVirDbInfoCount());
  EXPECT_TRUE(log.contains("is not valid, skipped."));
  // The kept row with the lowest 32-bit id has pulled the minimum down to the end of the range,
  // which is what makes the assignment below fail.
  EXPECT_EQ(INT32_MIN, getMinVirDbId());
  int32_t id = 0;
  EXPECT_EQ(-1, assignVirDbIdByType(&id)) << "no id is left below the lowest one";
}

TEST_F(VirDbInfoTest, IdsCountDownFromTheLowestSeen) {
  int32_t id = 0;
  // The fixture's file is opened directly and not registered as an instance, so the lookup by name
  // finds nothing and the load ends with 0.
  ASSERT_EQ(0, startLoadVirMeta()) << "a node without the metadata database starts empty";
  EXPECT_EQ(0, getVirDbInfoCount());
  ASSERT_EQ(0, assignVirDbIdByType(&id));
  EXPECT_EQ(-100, id);
  ASSERT_EQ(0, assignVirDbIdByType(&id));
  EXPECT_EQ(-101, id);

  // Puts the lowest id back to 0, so that the next result depends on the loaded rows and not on
  // the two ids just assigned.
  ASSERT_EQ(0, initVirDbInfoModule());
  exec(
      "INSERT INTO vir_db_record VALUES ('-100', 'vdb_a', 2, 7, 'realdb_t_1', 't', 0),"
      "('-105', 'vdb_b', 2, 7, 'realdb_t_1', 't', 0);");
  ASSERT_EQ(0, load());
  ASSERT_EQ(0, assignVirDbIdByType(&id));
  // The lowest loaded id is -105, so the next is -106; the unused ids between -100 and -105 are
  // not filled in.
  EXPECT_EQ(-106, id);
  ASSERT_EQ(0, stopLoadVirMeta());
  EXPECT_EQ(0, getVirDbInfoCount());
  // The stop freed the records but kept the lowest id at -106, so counting goes on from there.
  ASSERT_EQ(0, assignVirDbIdByType(&id));
  EXPECT_EQ(-107, id) << "ids are never reused while the process runs";
}

// Registry records and real databases of subsystem 4 for the grouping tests.
class VirDbPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered databases outlive a single test, so they are cleared both before and after; a
    // leftover one would change the placement results.
    instTestReset();
    ASSERT_EQ(0, initVirDbInfoModule());
  }
  void TearDown() override {
    (void)exitVirDbInfoModule();
    instTestReset();
  }
  // Appends a record directly, without the row checks of the loader, so a test can also register
  // status 0, which a stored row could not have. Id -100 gets the name "vdb100".
  static void addVirDb(int32_t virDbId, const char *dbType, int32_t realDbId, uint32_t status = 2) {
    // The registry frees its records with freeKemoMemSub, so the record has to come from the
    // matching allocator and not from new or the stack.
    auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
    ASSERT_NE(info, nullptr);
    std::memset(info, 0, sizeof(*info));
    info->virDbId = virDbId;
    (void)snprintf(info->virDbName, sizeof(info->virDbName), "vdb%d", -virDbId);
    (void)snprintf(info->dbType, sizeof(info->dbType), "%s", dbType);
    info->realDbId = realDbId;
    (void)snprintf(info->realDbName, sizeof(info->realDbName), "realdb_%s_%d", dbType, realDbId);
    info->status = status;
    writeLockVirDbInfoList();
    ASSERT_EQ(0, addVirDbInfoToList(info));
    unLockVirDbInfoList();
  }
  // Real databases are what placement picks from. Passing 0 as virOption registers an ordinary
  // database that has to be left out.
  static void addRealDb(int32_t dbId, const char *dbType, uint32_t virOption = KEMO_DB_VIR_OPTION_REAL) {
    DbInstance inst{};
    (void)snprintf(inst.dbName, sizeof(inst.dbName), "realdb_%s_%d", dbType, dbId);
    (void)snprintf(inst.dbType, sizeof(inst.dbType), "%s", dbType);
    inst.dbId = dbId;
    inst.storeType = KEMO_DB_STORE_DISK;
    inst.paxosId = -1;
    inst.virOption = virOption;
    ASSERT_EQ(0, instTestAddDbInst(&inst, nullptr));
  }
  // Gives the chosen database as "5/realdb_t_5", or "none" when the placement fails, so one
  // comparison covers return code, id and name.
  static std::string placed(const char *dbType) {
    int32_t realDbId = 0;
    char realDbName[KEMO_VIR_FIELD_SIZE] = {};
    if (assignRealDbInfoByType(dbType, &realDbId, realDbName) != 0) return "none";
    return std::to_string(realDbId) + "/" + realDbName;
  }
};

TEST_F(VirDbPlacementTest, GroupsFollowRegistryOrderAndFilterByType) {
  addVirDb(-100, "t", 8);
  addVirDb(-101, "u", 9);
  addVirDb(-102, "t", 7, 1);
  addVirDb(-103, "t", 8, 3);
  list_head list;
  ASSERT_EQ(0, getAllRealDbOfExistVirDb(&list));
  // Groups stand in the order their real database first appears, so 8 comes before 7, and -103
  // joins the existing group of 8.
  EXPECT_EQ("8(2):-100.-103.;9(1):-101.;7(1):-102.;", groups(&list));
  ASSERT_EQ(0, getRealDbByDbType(&list, "t"));
  EXPECT_EQ("8(2):-100.-103.;7(1):-102.;", groups(&list));
  // A type that merely starts with "t" must not match: the whole type is compared.
  ASSERT_EQ(0, getRealDbByDbType(&list, "tt"));
  EXPECT_EQ("", groups(&list));

  // findAllNeedRecoverVirDb appends to the list it is given and does not initialise the head,
  // unlike the grouping calls above.
  INIT_LIST_HEAD(&list);
  ASSERT_EQ(0, findAllNeedRecoverVirDb(&list));
  std::string pending;
  VirDbNode *node = nullptr;
  list_for_each_entry(node, &list, link) pending += std::to_string(node->virDbId) + ",";
  freeVirDbListOfRealDbList(&list);
  // Records -100 and -101 have the default status 2, CREATED, and drop out; statuses 1 and 3 both
  // count as unfinished.
  EXPECT_EQ("-102,-103,", pending);
  EXPECT_FALSE(isAllVirDbRecover());

  writeLockVirDbInfoList();
  EXPECT_EQ(0, updateVirDbStatus(-102, KEMO_VIR_DB_STATUS_CREATED));
  EXPECT_EQ(-1, updateVirDbStatus(-150, KEMO_VIR_DB_STATUS_CREATED));
  EXPECT_EQ(0, delVirDbInfoFromList(-103));
  // Released before the next check, because isAllVirDbRecover takes the read lock itself.
  unLockVirDbInfoList();
  EXPECT_TRUE(isAllVirDbRecover());
  EXPECT_EQ(3, getVirDbInfoCount());
  ASSERT_EQ(0, exitVirDbInfoModule());
  EXPECT_TRUE(isAllVirDbRecover()) << "an empty registry has nothing left to recover";
}

TEST_F(VirDbPlacementTest, TheLeastLoadedRealDatabaseWinsAndTheFirstBreaksATie) {
  EXPECT_EQ("none", placed("t")) << "no real database of the type";
  addRealDb(5, "t");
  addRealDb(6, "t");
  addRealDb(4, "u");
  // It hosts no virtual database, so if it were considered at all it would win the placements
  // below with a count of zero.
  addRealDb(3, "t", 0);  // an ordinary database of the type
  // Gives three virtual databases to each side, alternating: -100, -102 and -104 on 6, and -101,
  // -103 and -105 on 5. Database 6 is thus grouped first although 5 was registered first.
  for (int32_t i = 0; i < 3; i++) {
    addVirDb(-100 - 2 * i, "t", 6);
    addVirDb(-101 - 2 * i, "t", 5);
  }
  EXPECT_EQ("6/realdb_t_6", placed("t")) << "equal loads: the one whose first virtual database comes first";
  addVirDb(-110, "t", 6);
  // Database 6 now has four and 5 has three, so the smaller count decides and not the order.
  EXPECT_EQ("5/realdb_t_5", placed("t"));
  addRealDb(9, "t");
  EXPECT_EQ("9/realdb_t_9", placed("t")) << "an empty real database wins";
  EXPECT_EQ("4/realdb_u_4", placed("u"));
}

TEST_F(VirDbPlacementTest, ATypeIsFullAt256RecordsInAnyState) {
  addRealDb(5, "t");
  // Creates 255 records, ids -100 to -354, with statuses cycling through 1, 2 and 3, to stop one
  // short of the limit whatever their state.
  for (int32_t i = 0; i < KEMO_VIR_DB_MAX_NUM - 1; i++) addVirDb(-100 - i, "t", 5, 1 + i % 3);
  // Placed on the same real database but of another type, so it must not push "t" to its limit.
  addVirDb(-1000, "u", 5);
  EXPECT_FALSE(isVirDbNumReachMax("t"));
  EXPECT_EQ("5/realdb_t_5", placed("t"));
  // The 256th record has status 0, which shows that even this state takes a place.
  addVirDb(-999, "t", 5, 0);
  DbgLogCapture log;
  EXPECT_TRUE(isVirDbNumReachMax("t"));
  EXPECT_TRUE(log.contains("KEMO_VIR:vir db cnt of t reach 256."));
  EXPECT_FALSE(isVirDbNumReachMax("u"));
  EXPECT_EQ("none", placed("t")) << "a full real database takes no more";
}

TEST(VirTableName, FormattedApartAndRefusedOver63Characters) {
  struct Case {
    std::string name;
    int32_t virDbId;
    uint64_t sn;
    int32_t ret;
    std::string out;
  };
  // The suffix "_101_0" has 6 characters, so a name of 57 gives exactly 63 and is accepted, while
  // 58 gives 64 and is refused. Where a case is refused, out repeats the input name, which checks
  // that the buffer is left as it was.
  const Case cases[] = {
      {"cfg", -101, 0, 0, "cfg_101_0"},
      {"t", -2147483647, 2147483647, 0, "t_2147483647_2147483647"},
      {"t", INT32_MIN, 0, 0, "t_2147483648_0"},
      {std::string(57, 'n'), -101, 0, 0, std::string(57, 'n') + "_101_0"},
      {std::string(58, 'n'), -101, 0, -1, std::string(58, 'n')},
      {std::string(127, 'n'), -101, 0, -1, std::string(127, 'n')},
      {"t", -101, 2147483648ULL, -1, "t"},
  };
  for (const Case &c : cases) {
    char name[KEMO_VIR_NAME_BUF_SIZE] = {};
    // std::string::copy writes no terminator; the zeroed buffer and the one byte held back supply
    // it, even for the name of 127 characters.
    c.name.copy(name, sizeof(name) - 1);
    EXPECT_EQ(makeVirDbName(name, c.virDbId, c.sn), c.ret) << c.name;
    EXPECT_EQ(std::string(name), c.out);
  }
  EXPECT_EQ(makeVirDbName(nullptr, -101, 0), -1);
  // Ten bytes are just enough for "cfg_101_0" and its NUL. One more letter in the name needs
  // eleven, and the refused call must leave the earlier text in place.
  char small[10] = "x";
  EXPECT_EQ(buildVirTableName("cfg", -101, 0, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "cfg_101_0");
  EXPECT_EQ(buildVirTableName("cfgx", -101, 0, small, sizeof(small)), -1) << "never cut to the buffer";
  EXPECT_STREQ(small, "cfg_101_0");
}

TEST(VirDbIdText, OnlyStrictDecimalsBelowMinus99) {
  struct Case {
    const char *text;
    int32_t ret;
    int32_t id;
  };
  // Most refusals come from the shape of the text, but "-99" and "-2147483649" are well formed and
  // fail on range. "-99999999999" has 12 characters and is refused by length before a digit is
  // read.
  const Case cases[] = {
      {"-100", 0, -100}, {"-2147483648", 0, INT32_MIN},
      {"-99", -1, 0},    {"-2147483649", -1, 0},
      {"-0100", -1, 0},  {"100", -1, 0},
      {"-", -1, 0},      {"", -1, 0},
      {"-100 ", -1, 0},  {"-1e3", -1, 0},
      {"+100", -1, 0},   {"-99999999999", -1, 0},
      {"--100", -1, 0},  {"-0x64", -1, 0},
  };
  for (const Case &c : cases) {
    // Starts at 0 and is compared after refusals too, which proves that a failed parse stores
    // nothing.
    int32_t id = 0;
    EXPECT_EQ(parseVirDbIdText(c.text, std::strlen(c.text), &id), c.ret) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

}  // namespace
