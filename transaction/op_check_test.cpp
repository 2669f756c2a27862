// Operation checks against real database files: the row checks with their
// record versions, the database, table and schema checks, rollbacks and
// after-commit updates.
#include <string>

#include "transaction/check_test_support.h"
#include "transaction/conflict_load.h"

namespace {

// Each test builds an operation, sends it through checkOpVaild or rollBackCurrentOp, and compares
// the result code and the conflict-index node left behind. The base fixture registers a disk
// database holding rows 'a' and 'b' and loads its index; the database fixture adds metadata
// records and the start-work hand-off. The after-commit functions are called directly with the
// index they work on. Calls within a test depend on their order: a claim left by one call is what
// the next one meets, and the request number decides whether that call counts as the owner or as a
// stranger.
uint8_t startWorkDone(void) { return 1; }

class OpCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // The stored versions drive the numbers expected later: row 'a' is at 4, so an update must
    // carry 5, and row 'b' is at 1, so an update must carry 2.
    std::string file = dbFile("db5",
                              "CREATE TABLE kv(k TEXT, v INTEGER, w INTEGER, kemo_resverved_version INTEGER);"
                              "INSERT INTO kv VALUES ('a', 1, 0, 4), ('b', 2, 0, 1);");
    addDb(kDiskDb, "db5", "t_disk", file);
    ASSERT_EQ(addDBCheckUnitToList(kDiskDb), 0);
    ASSERT_EQ(loadDBInfo("t_disk", kDiskDb), 0);
  }
  // Checks one column operation of request sn; the operation is freed.
  static int32_t row(uint64_t opCode, uint64_t sn, const char *key, const char *column, int64_t value = 0,
                     const char *table = "kv", const void *desc = nullptr) {
    // The item is handed over to the operation, so the single freeOpsInfo below is the only
    // release made here, also when the check refuses.
    SetItem *item = newItem(table, key, column, value);
    // A descriptor given by the caller replaces the item's own, which lets a test pair a known
    // table with another schema version.
    if (desc != nullptr) item->objDesc = desc;
    OpsInfo *op = newOp(opCode, sn, kDiskDb, item);
    int32_t ret = checkOpVaild(op);
    freeOpsInfo(op);
    return ret;
  }
  // The rollback goes out with request number 0 although the claims were made by other requests
  // such as 30 and 31, so these tests rely on the rollback finding the node by its key and not by
  // its owner.
  static int32_t rollbackRow(uint64_t opCode, const char *key) {
    OpsInfo *op = newOp(opCode, 0, kDiskDb, newItem("kv", key, "v"));
    int32_t ret = rollBackCurrentOp(op);
    freeOpsInfo(op);
    return ret;
  }
};

// A create arrives as one operation per column, and the three of request 10 must share a single
// node; a node for each column would make the request collide with itself.
TEST_F(OpCheckTest, CreateOfANewRowClaimsItsKeyOnceForAllItsColumns) {
  EXPECT_EQ(row(42, 10, "n", "k"), 0);
  NodeView node = nodeOf(kDiskDb, "KEMO_KEY|kv|n");
  EXPECT_TRUE(node.present);
  EXPECT_EQ(node.procState, KEMO_PROC_REQ_DOING);
  EXPECT_EQ(node.serverSn, 10u);
  EXPECT_EQ(node.version, 1u);
  // The count is taken after the first column, so the comparison below shows that columns v and w
  // added nothing.
  uint32_t nodes = getCheckHashTable(kDiskDb)->nodeNum;
  EXPECT_EQ(row(42, 10, "n", "v"), 0);
  EXPECT_EQ(row(42, 10, "n", "w"), 0);
  EXPECT_EQ(getCheckHashTable(kDiskDb)->nodeNum, nodes);
  // Another request meets the claim on every operation; the owner's delete too.
  EXPECT_EQ(row(42, 11, "n", "k"), 87);
  EXPECT_EQ(row(43, 11, "n", "v", 3), 87);
  EXPECT_EQ(row(44, 11, "n", "k"), 87);
  // Even the owner is told to wait here: request 10 holds the key for a create that is not
  // committed, and its delete of the same row gets 87.
  EXPECT_EQ(row(44, 10, "n", "k"), 87);
  // Commit releases the key.
  SetItem *item = newItem("kv", "n", "k");
  // The shared pointer is a temporary that lives until the end of this statement, which keeps the
  // raw index pointer valid for the call.
  EXPECT_EQ(createOpsAfterDisked(getCheckHashTable(kDiskDb).get(), item), 0);
  // This item was never attached to an operation, so it has to be freed directly.
  freeKemoMemSub(item);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|n").present);
}

// The cases run in order against one index, and each refused one must leave no node behind,
// otherwise it would block later requests for that key.
TEST_F(OpCheckTest, RowResultsByCase) {
  struct Case {
    const char *what;
    uint64_t opCode;
    const char *key;
    const char *column;
    int64_t value;
    int32_t ret;
    // Whether a node for the key is expected to remain once the check has answered.
    bool nodeAfter;
  };
  // At 400 characters the key is beyond the limit of 351, so the create must be refused before a
  // claim is made.
  const std::string longKey(400, 'x');
  // Codes seen here: 5 for a row that is already stored, 6 for one that is missing, 9 for a wrong
  // version. Row 'b' is stored at 1, so the next version would be 2 and the 7 sent is refused.
  const Case cases[] = {
      {"create of a stored row", 42, "a", "k", 0, 5, false},
      {"update of a missing row", 43, "zz", "v", 0, 6, false},
      {"delete of a missing row", 44, "zz", "k", 0, 6, false},
      {"column not in the index", 42, "q", "nope", 0, -1, false},
      {"version 0 leaves the row as stored", 43, "a", KEMO_VERSION_COLUMN, 0, 0, true},
      {"version not stored + 1", 43, "b", KEMO_VERSION_COLUMN, 7, 9, false},
      {"unknown opcode", 0, "c", "k", 0, 0, false},
      {"key over 351 characters", 42, longKey.c_str(), "k", 0, -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(row(c.opCode, 20, c.key, c.column, c.value), c.ret);
    std::string key = std::string("KEMO_KEY|kv|") + c.key;
    EXPECT_EQ(nodeOf(kDiskDb, key.c_str()).present, c.nodeAfter);
  }
  // Version 0 makes no claim: the node stays, but as done, with the stored version 4 and owner
  // number 0, so another request is free to take the row.
  NodeView a = nodeOf(kDiskDb, "KEMO_KEY|kv|a");
  EXPECT_EQ(a.procState, KEMO_PROC_REQ_DONE);
  EXPECT_EQ(a.version, 4u);
  EXPECT_EQ(a.serverSn, 0u);
}

TEST_F(OpCheckTest, UpdateWithStoredVersionPlusOneClaimsTheRow) {
  // The stored version is 4 and 4 + 1 = 5 is sent, so the update is accepted and the node takes
  // version 5 at once, before anything is written to the database.
  EXPECT_EQ(row(43, 30, "a", KEMO_VERSION_COLUMN, 5), 0);
  NodeView a = nodeOf(kDiskDb, "KEMO_KEY|kv|a");
  EXPECT_EQ(a.procState, KEMO_PROC_REQ_DOING);
  EXPECT_EQ(a.version, 5u);
  EXPECT_EQ(a.serverSn, 30u);
  EXPECT_EQ(row(43, 30, "a", "v", 9), 0);  // the owner goes on
  EXPECT_EQ(row(43, 31, "a", "v", 9), 87);
  EXPECT_EQ(rollbackRow(43, "a"), 0);
  // The rollback drops the node instead of setting version 4 back; the stored row was never
  // touched, so a later check can read it again.
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|a").present);
  // Request 31 was answered 87 while 30 held the row; the same request gets through now, which
  // shows that the rollback really freed it.
  EXPECT_EQ(row(44, 31, "a", "k"), 0);
  EXPECT_EQ(nodeOf(kDiskDb, "KEMO_KEY|kv|a").procState, KEMO_PROC_REQ_DOING);
  EXPECT_EQ(rollbackRow(44, "a"), 0);
  EXPECT_EQ(rollbackRow(44, "a"), 0);  // already gone
}

// The item names table kv but carries the descriptor of hv, whose schema version is above the
// operation's. The key is claimed first and the version compared afterwards, so 18 must come with
// the claim undone.
TEST_F(OpCheckTest, SchemaVersionAboveTheRequestsIsRolledBack) {
  const VaskObjDesc *newer = findObjectDescByObjName("hv");
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(row(42, 40, "new", "k", 0, "kv", newer), 18);
  EXPECT_FALSE(nodeOf(kDiskDb, "KEMO_KEY|kv|new").present);
}

TEST_F(OpCheckTest, TableBeingChangedOrDatabaseDeletingAnswersBusy) {
  {
    std::shared_ptr<DbHashTable> index = getCheckHashTable(kDiskDb);
    // The guard has to end with this block: the checks below take the same index lock, and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> guard(index->lock);
    setHashNodeProcState(index.get(), "KEMO_TABLE|kv", KEMO_PROC_REQ_DOING);
  }
  // A table key in the doing state blocks create, update and delete of its rows alike, whether or
  // not the row exists.
  EXPECT_EQ(row(42, 50, "n", "k"), 87);
  EXPECT_EQ(row(43, 50, "a", "v"), 87);
  EXPECT_EQ(row(44, 50, "a", "k"), 87);
  ASSERT_EQ(setCheckUnitStatus(kDiskDb, KEMO_CHECK_UNIT_DELETING), 0);
  EXPECT_EQ(row(42, 50, "n", "k"), 87);
  ASSERT_EQ(removeDBCheckUnitFromList(kDiskDb), 0);
  // With the unit gone the answer changes from 87, which is retried, to 3, which is a final
  // result.
  EXPECT_EQ(row(42, 50, "n", "k"), 3);
}

// ---- databases -------------------------------------------------------------------------------

class DbOpCheckTest : public OpCheckTest {
 protected:
  void SetUp() override {
    OpCheckTest::SetUp();
    addMetaDb("(1, 'db_old', 1), (5, 'db5', 1), (8, 'view8', 1)");
    // With this hand-off set, the start work counts as done and creates are not held back; one
    // test below withdraws it to see them wait.
    setServHandOff(g_transHandOffs.servStartState, startWorkDone, true);
  }
  // Creates and deletes are checked against the metadata database by default, since that is where
  // names are claimed; a flush passes the view's own id instead.
  static int32_t dbCheck(uint64_t opCode, uint64_t sn, DbOpInfo *info, int32_t opDb = KEMO_CFG_DB_ID) {
    OpsInfo *op = newOp(opCode, sn, opDb, info);
    int32_t ret = checkOpVaild(op);
    freeOpsInfo(op);
    return ret;
  }
  static int32_t dbRollback(uint64_t opCode, DbOpInfo *info, int32_t opDb = KEMO_CFG_DB_ID) {
    OpsInfo *op = newOp(opCode, 0, opDb, info);
    int32_t ret = rollBackCurrentOp(op);
    freeOpsInfo(op);
    return ret;
  }
  // Looks the name up by id and then dumps the instance by name. The checks are EXPECT and not
  // ASSERT because the fatal macros can only be used in functions that return void.
  static uint8_t recordState(int32_t dbId) {
    char name[KEMO_DB_INST_NAME_SIZE] = {};
    DbInstance inst = {};
    EXPECT_EQ(getDbNameByDbInst(dbId, name), 0);
    EXPECT_EQ(dumpKemoInstByDbName(name, &inst), 0);
    return inst.instState;
  }
  // A database name is claimed as a row key of db_instance_record in the metadata index, so it
  // follows the same key pattern as ordinary rows.
  static bool nameClaimed(const char *name) {
    return nodeOf(KEMO_CFG_DB_ID, (std::string("KEMO_KEY|db_instance_record|") + name).c_str()).present;
  }
};

TEST_F(DbOpCheckTest, CreateDatabaseByCase) {
  // The name is already among the metadata records, so the answer is 2 and no claim may stay
  // behind.
  EXPECT_EQ(dbCheck(18, 1, newDbOp("db_old")), 2);
  EXPECT_FALSE(nameClaimed("db_old"));
  EXPECT_EQ(dbCheck(18, 2, newDbOp("db_new")), 0);
  EXPECT_TRUE(nameClaimed("db_new"));
  EXPECT_EQ(dbCheck(18, 3, newDbOp("db_new")), 87);
  EXPECT_EQ(dbRollback(18, newDbOp("db_new")), 0);
  EXPECT_FALSE(nameClaimed("db_new"));
  // Request 3 was answered 87 above and is accepted now, because the rollback released the name.
  EXPECT_EQ(dbCheck(18, 3, newDbOp("db_new")), 0);
  // Every table of the type newer than the request: 18, the claim taken back.
  EXPECT_EQ(dbCheck(18, 4, newDbOp("db_hi", "t_new")), 18);
  EXPECT_FALSE(nameClaimed("db_hi"));
  EXPECT_EQ(dbCheck(18, 5, newDbOp("db_mix", "t_mix")), 0);
  // A view needs a disk database as parent.
  addDb(-2, "mem1", "t_disk", "", KEMO_DB_STORE_MEM);
  // The parent exists but is an in-memory database, and that gets the same code 13 as a parent
  // that does not exist.
  EXPECT_EQ(dbCheck(18, 6, newDbOp("v1", "t_disk", -1, KEMO_DB_STORE_VIEW, "mem1")), 13);
  EXPECT_EQ(dbCheck(18, 6, newDbOp("v1", "t_disk", -1, KEMO_DB_STORE_VIEW, "nowhere")), 13);
  EXPECT_EQ(dbCheck(18, 6, newDbOp("v1", "t_disk", -1, KEMO_DB_STORE_VIEW, "db5")), 0);
}

TEST_F(DbOpCheckTest, CreateBeforeTheStartWorkWaitsExceptTheVirtualManagersOwn) {
  // Withdrawing the hand-off puts the server back to the time before its start work, when an
  // ordinary create must be retried later and must not keep its name claimed.
  setServHandOff(g_transHandOffs.servStartState, startWorkDone, false);
  EXPECT_EQ(dbCheck(18, 1, newDbOp("db_x")), 87);
  EXPECT_FALSE(nameClaimed("db_x"));
  EXPECT_EQ(dbCheck(18, 2, newDbOp(KEMO_VIR_METADB_NAME)), 0);
  // The last argument is virDbMode: value 2 lets an ordinary name through before the start work,
  // just as the manager's own database name does.
  EXPECT_EQ(dbCheck(18, 3, newDbOp("db_real", "t_disk", -1, KEMO_DB_STORE_DISK, "", 2)), 0);
}

TEST_F(DbOpCheckTest, DeleteDatabaseByCase) {
  // An operation still waiting in the database's check queue must hold back the deletion, since it
  // would otherwise lose its database while queued.
  ASSERT_EQ(addOpToOpsQueue(getCheckOpsQueue(kDiskDb).get(), newOp(42, 1, kDiskDb, nullptr)), 0);
  EXPECT_EQ(dbCheck(23, 1, newDbOp("db5", "", kDiskDb)), 87);
  // The queue has to be emptied before the next attempt on db5, and the fetched operation belongs
  // to the caller, who frees it.
  freeOpsInfo(fetchFirstOpFromOpsQueue(getCheckOpsQueue(kDiskDb).get()));
  EXPECT_EQ(dbCheck(23, 1, newDbOp("db_gone", "", 9)), 3);
  EXPECT_EQ(dbCheck(23, 1, newDbOp("db5", "", kDiskDb)), 0);
  uint32_t status = 0;
  EXPECT_EQ(getCheckUnitStatus(kDiskDb, &status), 0);
  // The accepted check has already marked the unit as deleting, which is what turns away row
  // operations until commit or rollback.
  EXPECT_EQ(status, KEMO_CHECK_UNIT_DELETING);
  EXPECT_EQ(dbCheck(23, 2, newDbOp("db5", "", kDiskDb)), 87);
  EXPECT_EQ(dbRollback(23, newDbOp("db5", "", kDiskDb)), 0);
  EXPECT_EQ(getCheckUnitStatus(kDiskDb, &status), 0);
  // The rollback has to undo two things, the unit's status and the claimed name; if either stayed,
  // the database would remain blocked.
  EXPECT_EQ(status, KEMO_CHECK_UNIT_NORMAL);
  EXPECT_FALSE(nameClaimed("db5"));
  addDb(7, "db7", "t_disk", "", KEMO_DB_STORE_DISK, "", 1);  // views still name it
  // The count of 1 given to addDb stands for views that still use db7, and the deletion is refused
  // with 4 while it is not zero.
  EXPECT_EQ(dbCheck(23, 3, newDbOp("db7", "", 7)), 4);
  // The committed deletion drops the unit and the name.
  EXPECT_EQ(dbCheck(23, 4, newDbOp("db5", "", kDiskDb)), 0);
  DbOpInfo *info = newDbOp("db5", "", kDiskDb);
  // The index passed is that of the metadata database, where the name is claimed, and not that of
  // the database being dropped.
  EXPECT_EQ(deleteDbOpsAfterDisked(getCheckHashTable(KEMO_CFG_DB_ID).get(), info), 0);
  freeKemoMemSub(info);
  EXPECT_EQ(isHashTableExist(kDiskDb), 0);
  EXPECT_FALSE(nameClaimed("db5"));
}

TEST_F(DbOpCheckTest, FlushTwiceWaitsAndARolledBackFlushLeavesTheViewReady) {
  std::string file = dbFile("view8", "CREATE TABLE kv(k TEXT, v INTEGER, kemo_resverved_version INTEGER);");
  addDb(8, "view8", "t_disk", file, KEMO_DB_STORE_VIEW, "kv");
  // Id 8 exists but the name does not match a recorded one, so the flush is refused before the
  // view's state changes.
  EXPECT_EQ(dbCheck(72, 1, newDbOp("view9", "", 8), 8), 3);  // a name not recorded
  ASSERT_EQ(loadSingleDBInfo("view8"), 0);
  EXPECT_EQ(dbCheck(72, 1, newDbOp("view8", "", 8), 8), 0);
  // The flush is visible in two places, the instance state and the claimed name, and the rollback
  // below must reset both.
  EXPECT_EQ(recordState(8), KEMO_DB_INST_FLUSHING);
  EXPECT_EQ(dbCheck(72, 2, newDbOp("view8", "", 8), 8), 87);
  EXPECT_EQ(dbRollback(72, newDbOp("view8", "", 8), 8), 0);
  EXPECT_EQ(recordState(8), KEMO_DB_INST_READY);
  EXPECT_FALSE(nameClaimed("view8"));
  // A completed flush rebuilds the view's unit and releases the name.
  EXPECT_EQ(dbCheck(72, 3, newDbOp("view8", "", 8), 8), 0);
  EXPECT_EQ(updateViewDbHashTable(8, "view8"), 0);
  EXPECT_FALSE(nameClaimed("view8"));
  // The table key is back in the view's index, so the unit was reloaded from the file and not just
  // replaced by an empty one.
  EXPECT_TRUE(nodeOf(8, "KEMO_TABLE|kv").present);
}

TEST_F(DbOpCheckTest, AFailedCreationFollowUpReleasesTheName) {
  EXPECT_EQ(dbCheck(18, 1, newDbOp("db_lost")), 0);
  DbOpInfo *info = newDbOp("db_lost");
  // The follow-up fails because db_lost has no instance, yet it must still release the name, or
  // the name could not be created again.
  EXPECT_EQ(createDbOpsAfterDisked(getCheckHashTable(KEMO_CFG_DB_ID).get(), info), -1);  // never registered
  freeKemoMemSub(info);
  EXPECT_FALSE(nameClaimed("db_lost"));
  // A registered one gets its unit and index.
  EXPECT_EQ(dbCheck(18, 2, newDbOp("db9")), 0);
  addDb(9, "db9", "t_disk", "");
  info = newDbOp("db9");
  EXPECT_EQ(createDbOpsAfterDisked(getCheckHashTable(KEMO_CFG_DB_ID).get(), info), 0);
  // The operation starts without an id; the follow-up finds the registered instance by name and
  // writes its id, 9, back into the data.
  EXPECT_EQ(info->dbId, 9);
  freeKemoMemSub(info);
  EXPECT_FALSE(nameClaimed("db9"));
  EXPECT_TRUE(nodeOf(9, "KEMO_COLUMN|kv|kemo_resverved_version").present);
}

// ---- tables and schemas ---------------------------------------------------------------------

int32_t tableCheck(uint64_t opCode, uint64_t sn, int32_t dbId, const char *table) {
  OpsInfo *op = newOp(opCode, sn, dbId, newItem(table, "", nullptr));
  int32_t ret = checkOpVaild(op);
  freeOpsInfo(op);
  return ret;
}

TEST_F(OpCheckTest, CreateAndDeleteTableByCase) {
  constexpr int32_t kEmpty = 6;
  // This unit starts with an empty index, so every node found later was put there by the
  // operations of this test.
  ASSERT_EQ(addDBCheckUnitToList(kEmpty), 0);
  EXPECT_EQ(tableCheck(90, 1, kEmpty, "t3"), 0);  // not in the index: goes ahead
  EXPECT_EQ(tableCheck(89, 2, kEmpty, "t3"), 0);
  // Creating a table claims the table key and its column keys, including the version column, under
  // the number of the request.
  for (const char *key : {"KEMO_TABLE|t3", "KEMO_COLUMN|t3|k", "KEMO_COLUMN|t3|kemo_resverved_version"}) {
    NodeView node = nodeOf(kEmpty, key);
    EXPECT_TRUE(node.present) << key;
    EXPECT_EQ(node.serverSn, 2u) << key;
    EXPECT_EQ(node.procState, KEMO_PROC_REQ_DOING) << key;
  }
  // The owner may repeat its create and gets 0, while request 3 is told to wait for both create
  // and delete.
  EXPECT_EQ(tableCheck(89, 2, kEmpty, "t3"), 0);
  EXPECT_EQ(tableCheck(89, 3, kEmpty, "t3"), 87);
  EXPECT_EQ(tableCheck(90, 3, kEmpty, "t3"), 87);
  SetItem *item = newItem("t3", "", nullptr);
  EXPECT_EQ(createTableOpsAfterDisked(getCheckHashTable(kEmpty).get(), item), 0);
  freeKemoMemSub(item);
  // Unlike a row key, a table or column key stays after the commit and turns to done, because the
  // index must go on describing the table.
  EXPECT_EQ(nodeOf(kEmpty, "KEMO_COLUMN|t3|k").procState, KEMO_PROC_REQ_DONE);
  EXPECT_EQ(tableCheck(89, 4, kEmpty, "t3"), 5);
  // A table the catalogue does not describe: refused, and nothing stays claimed.
  EXPECT_EQ(tableCheck(89, 5, kEmpty, "nodesc"), -1);
  EXPECT_FALSE(nodeOf(kEmpty, "KEMO_TABLE|nodesc").present);
  // Delete: claimed, rolled back to stable, then committed (keys gone).
  EXPECT_EQ(tableCheck(90, 6, kEmpty, "t3"), 0);
  OpsInfo *op = newOp(90, 6, kEmpty, newItem("t3", "", nullptr));
  // Rolling back a delete keeps the keys and makes them stable again; the same operation is then
  // used for the commit, which removes them.
  EXPECT_EQ(rollBackCurrentOp(op), 0);
  EXPECT_EQ(nodeOf(kEmpty, "KEMO_TABLE|t3").procState, KEMO_PROC_REQ_DONE);
  EXPECT_EQ(deleteTableOpsAfterDisked(getCheckHashTable(kEmpty).get(), op), 0);
  freeOpsInfo(op);
  EXPECT_FALSE(nodeOf(kEmpty, "KEMO_TABLE|t3").present);
  EXPECT_FALSE(nodeOf(kEmpty, "KEMO_COLUMN|t3|kemo_resverved_version").present);
  // A rolled-back creation removes every key it claimed.
  EXPECT_EQ(tableCheck(89, 7, kEmpty, "t3"), 0);
  op = newOp(89, 7, kEmpty, newItem("t3", "", nullptr));
  EXPECT_EQ(rollBackCurrentOp(op), 0);
  freeOpsInfo(op);
  // A count of zero covers the column keys as well, so a rollback that left even one of them would
  // be noticed.
  EXPECT_EQ(getCheckHashTable(kEmpty)->nodeNum, 0u);
}

// Value 2 means the upgrade inserted the keys itself, so the rollback removes them. With the done
// state the keys were there before, so they must stay and return to done.
TEST_F(OpCheckTest, SchemaRollbackRestoresThePreviousState) {
  struct Case {
    uint32_t prevState;
    bool tableAfter;
    bool versionColumnAfter;
  };
  const Case cases[] = {{KEMO_SCHEMA_PREV_STATE_NEW, false, false}, {KEMO_PROC_REQ_DONE, true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prevState);
    std::shared_ptr<DbHashTable> index = getCheckHashTable(kDiskDb);
    {
      std::lock_guard<std::mutex> guard(index->lock);
      // The number 60 matches that of the rollback operation built below.
      DbHashValue claimed = {60, 1, KEMO_PROC_REQ_DOING};
      if (c.prevState == KEMO_SCHEMA_PREV_STATE_NEW) {
        ASSERT_EQ(insertDBHashTable(index.get(), "KEMO_TABLE|up", &claimed), 0);
        ASSERT_EQ(insertDBHashTable(index.get(), "KEMO_COLUMN|up|kemo_resverved_version", &claimed), 0);
      } else {
        DbHashValue stable = {0, 0, KEMO_PROC_REQ_DONE};
        ASSERT_EQ(insertDBHashTable(index.get(), "KEMO_TABLE|up", &stable), 0);
        ASSERT_EQ(insertDBHashTable(index.get(), "KEMO_COLUMN|up|kemo_resverved_version", &stable), 0);
        // In this case the table key alone is moved to doing, and the column key stays stable, so
        // the rollback has a single state to restore.
        setHashNodeProcState(index.get(), "KEMO_TABLE|up", KEMO_PROC_REQ_DOING);
      }
    }
    auto *info = static_cast<SchemaOpInfo *>(allocKemoMem(sizeof(SchemaOpInfo)));
    strcpy(info->tableName, "up");
    info->prevState = c.prevState;
    OpsInfo *op = newOp(97, 60, kDiskDb, info);
    EXPECT_EQ(rollBackCurrentOp(op), 0);
    freeOpsInfo(op);
    NodeView table = nodeOf(kDiskDb, "KEMO_TABLE|up");
    EXPECT_EQ(table.present, c.tableAfter);
    if (table.present) {
      EXPECT_EQ(table.procState, KEMO_PROC_REQ_DONE);
    }
    EXPECT_EQ(nodeOf(kDiskDb, "KEMO_COLUMN|up|kemo_resverved_version").present, c.versionColumnAfter);
    // Both keys are removed so that the next case can insert them again; the lock is taken only
    // now because the rollback above needs it for itself.
    std::lock_guard<std::mutex> guard(index->lock);
    removeDBHashTable(index.get(), "KEMO_TABLE|up");
    removeDBHashTable(index.get(), "KEMO_COLUMN|up|kemo_resverved_version");
  }
}

}  // namespace
