// Tests of the DB instance registry: ids of in-memory databases, whole-name
// lookups, the metadata database's static record, the all-databases
// permission, opening by state, names refused before a record exists and
// the teardown of a database with a Paxos instance.
#include <pthread.h>

#include <atomic>
#include <string>

#include "instance/inst_list.h"
#include "instance/inst_queue.h"
#include "instance/inst_test_support.h"
#include "messaging/wait_context.h"
#include "platform/kemo_mem.h"
#include "syslib/queue/cluster_queue.h"

namespace {

using InstRegistry = InstTest;

// The count steps down only for in-memory databases: disk_db keeps 5 between -2 and -3. After fini
// and init the fourth in-memory database gets -2 again, not -5.
TEST_F(InstRegistry, InMemoryIdsCountDownFromMinusTwoAndStartAgainAfterFiniInit) {
  ASSERT_EQ(initInstManager(), 0);
  EXPECT_EQ(add("dd_database_a", 77, KEMO_DB_STORE_MEM), -2) << "the given id is replaced";
  EXPECT_EQ(add("disk_db", 5), 5) << "a disk database keeps its id and takes none";
  EXPECT_EQ(add("dd_database_b", 0, KEMO_DB_STORE_MEM), -3);
  EXPECT_EQ(add("dd_database_c", 0, KEMO_DB_STORE_MEM), -4);
  EXPECT_EQ(finiInstManager(), 0);
  EXPECT_EQ(initInstManager(), 0);
  EXPECT_EQ(add("dd_database_d", 0, KEMO_DB_STORE_MEM), -2);
  EXPECT_EQ(finiInstManager(), 0);
}

// Ids below -99 belong to the virtual databases: the in-memory range ends.
TEST_F(InstRegistry, InMemoryIdsStopAtMinusNinetyNine) {
  // Registers 98 databases, -2 down to -99, so the next in-memory database would need -100.
  for (int32_t expected = -2; expected >= -99; expected--) {
    std::string name = "dd_database_" + std::to_string(-expected);
    ASSERT_EQ(add(name.c_str(), 0, KEMO_DB_STORE_MEM), expected);
  }
  // Creating the record still succeeds, because the id range is enforced when the record is added
  // to the list. That is why the test calls the two steps itself.
  DbInstElement *refused = createDbInst(0, KEMO_DB_STORE_MEM, "cfg_type", "dd_database_last", 0, 0);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(addInstToDbList(refused), -1);
  EXPECT_EQ(getDbInstByDbName("dd_database_last"), -1);
  (void)destoryReqQueueOfInst(&refused->inst);
  // The list did not take the refused record, so the test still owns it. The request queues are
  // destroyed first because they are reached through this memory.
  freeKemoMemSub(refused);
}

// One registered name is probed with a shorter prefix, a longer name and another case, so a lookup
// that compares by prefix or ignores case fails here.
TEST_F(InstRegistry, NamesMatchOnlyWhole) {
  ASSERT_EQ(add("cfg_a", 5), 5);
  const struct {
    const char *name;
    int32_t id;
  } cases[] = {{"cfg_a", 5}, {"cfg", -1}, {"cfg_", -1}, {"cfg_ab", -1}, {"CFG_A", -1}};
  for (const auto &c : cases) {
    int32_t id = 99;
    // Starts zeroed because the type is checked after a miss too: a failed lookup must leave the
    // buffer empty.
    char type[KEMO_DB_INST_NAME_SIZE] = {};
    bool found = c.id != -1;
    EXPECT_EQ(getDbInstByDbName(c.name), c.id) << c.name;
    EXPECT_EQ(getDbIdByDbName(&id, c.name), found ? 0 : -1) << c.name;
    EXPECT_EQ(checkDbIsExist(c.name), found ? 1 : 0) << c.name;
    EXPECT_EQ(getDbTypeByName(c.name, type), found ? 0 : -1) << c.name;
    EXPECT_EQ(std::string(type), found ? "cfg_type" : "") << c.name;
  }
  char name[KEMO_DB_INST_NAME_SIZE] = {};
  EXPECT_EQ(getDbNameByDbInst(5, name), 0);
  EXPECT_STREQ(name, "cfg_a");
}

TEST_F(InstRegistry, LookupMissLogsItsLineWithTheBucketOfItsSite) {
  DbgLogCaptureOnTestClock log;
  // The first miss uses up the whole bucket, so the second and third are counted but not written.
  for (int i = 0; i < 3; i++) EXPECT_EQ(getDbInstByDbName("absent"), -1);
  EXPECT_EQ(log.count("Get db instance fail, there is no KEMO id in memory(db file name:absent)."), 1u)
      << "cap and cost 900: one line, then none for 900 seconds";
  // 900 seconds refill exactly one line's cost. The fourth miss is therefore written, and it
  // reports the two misses held back before it.
  DbgLogCaptureOnTestClock::advanceSeconds(900);
  EXPECT_EQ(getDbInstByDbName("absent"), -1);
  EXPECT_EQ(log.count("Get db instance fail, there is no KEMO id in memory(db file name:absent)."), 2u);
  EXPECT_TRUE(log.contains("2 messages suppressed."));
}

// Id 0, the name and the Paxos id of the metadata database are answered by
// its static record, with no list record of id 0 at all.
TEST_F(InstRegistry, MetadataDatabaseIsAnsweredByTheStaticRecord) {
  ASSERT_EQ(createCfgDbInst(), 0);
  setCfgDbPaxosId(40);
  // The first and third values differ so that the reads below show which one they return: lookups
  // by name and by Paxos id give 7, the disk queue lookup gives 5.
  ASSERT_EQ(setCfgDbVersion(7, 6, 5, 20170937), 0);
  uint64_t version = 0;
  int32_t paxosId = -1;
  EXPECT_EQ(getCfgDbId(), 0);
  EXPECT_EQ(getPaxosIdOfDbInst(0), 40);
  EXPECT_EQ(getPaxosIdByDbId(0, &paxosId), 0);
  EXPECT_EQ(paxosId, 40);
  EXPECT_EQ(getDbIdOfPaxosInst(40), 0);
  EXPECT_EQ(isDbInstExist(0), 1);
  EXPECT_EQ(isDbInstExistByName("kemo_metadata.db"), 1);
  EXPECT_EQ(getDbSnapshotVersionByDbName("kemo_metadata.db", &version), 0);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(getDbSnapshotVersion(40, &version), 0);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(getDbSnapshotVersionOfDiskQueue(0, &version), 0);
  EXPECT_EQ(version, 5u);
  // Id 0 has no list record, so the request must land in the static record's own read queue for
  // mode 1.
  EXPECT_EQ(addDbReqToInstanceQueue(0, createDbDiskReq(), KEMO_DISK_REQ_READ, 1), 0);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(getCfgReadQueue(1)), 1u);

  // Destroying resets the static record: its ids return to -1 and its read queue pointer to null.
  // Existence by name does not depend on that state.
  EXPECT_EQ(destoryCfgDbInst(), 0);
  EXPECT_EQ(getCfgDbId(), -1);
  EXPECT_EQ(getCfgDbPaxosId(), -1);
  EXPECT_EQ(getCfgReadQueue(1), nullptr);
  EXPECT_EQ(getPaxosIdOfDbInst(0), -1);
  EXPECT_EQ(isDbInstExistByName("kemo_metadata.db"), 1) << "even without any record";
}

// -1, "kemo" and "KEMO_DB_DEFAULT_NAME" ask for every list record at once.
TEST_F(InstRegistry, EveryDatabaseMustQualifyForTheAllDatabasesAnswer) {
  DbgLogCaptureOnTestClock log;
  ASSERT_EQ(add("a.db", 1), 1);
  ASSERT_EQ(add("b.db", 2, KEMO_DB_STORE_DISK, KEMO_DB_INST_RECOVERING), 2);
  auto all = [](uint8_t expectWrite, uint8_t expectRead, const char *what) {
    for (const char *name : {"kemo", "KEMO_DB_DEFAULT_NAME"}) {
      // 0xAA is neither 0 nor 1, so a check that returns 0 without writing its flag fails the
      // comparison.
      uint8_t canWrite = 0xAA;
      uint8_t canRead = 0xAA;
      EXPECT_EQ(checkDbInstCanWriteByName(name, &canWrite), 0) << what;
      EXPECT_EQ(checkDbInstCanReadByName(name, &canRead), 0) << what;
      EXPECT_EQ(canWrite, expectWrite) << what << " " << name;
      EXPECT_EQ(canRead, expectRead) << what << " " << name;
    }
    uint8_t byIdWrite = 0xAA;
    uint8_t byIdRead = 0xAA;
    EXPECT_EQ(checkDbInstCanWriteById(-1, &byIdWrite), 0) << what;
    EXPECT_EQ(checkDbInstCanReadById(-1, &byIdRead), 0) << what;
    EXPECT_EQ(byIdWrite, expectWrite) << what;
    EXPECT_EQ(byIdRead, expectRead) << what;
  };
  // b.db is recovering, which allows reads but not writes, so the combined answer is write 0 and
  // read 1 although a.db is ready.
  all(0, 1, "one recovering");
  EXPECT_TRUE(log.contains("dbid(2,b.db)is not normal:1."));
  setDbInstState(2, KEMO_DB_INST_READY);
  all(1, 1, "all ready");
  // Views count as well: one created view turns both answers to 0 while both disk databases stay
  // ready.
  ASSERT_EQ(add("view.db", 3, KEMO_DB_STORE_VIEW, KEMO_DB_INST_CREATED), 3);
  all(0, 0, "a view just created");

  uint8_t flag = 0xAA;
  // Ids 1 to 3 are registered, so 4 is a miss. The name kemo_x merely begins like the
  // all-databases name and must be looked up as an ordinary one.
  EXPECT_EQ(checkDbInstCanWriteById(4, &flag), -1);
  EXPECT_EQ(checkDbInstCanWriteByName("kemo_x", &flag), -1);
  EXPECT_EQ(flag, 0xAA) << "an unregistered database leaves the flag";
}

TEST_F(InstRegistry, OpenAnswersTheIdOnlyWhileTheDatabaseCanBeRead) {
  const struct {
    uint8_t state;
    bool opens;
  } cases[] = {{KEMO_DB_INST_CREATED, false},
               {KEMO_DB_INST_RECOVERING, true},
               {KEMO_DB_INST_READY, true},
               {KEMO_DB_INST_FLUSHING, false},
               {KEMO_DB_INST_NOT_READY, false}};
  for (const auto &c : cases) {
    // Every round registers the same name and id, so the registry is emptied first. The new log
    // capture keeps an earlier round's refusal from counting in this one.
    instTestReset();
    DbgLogCaptureOnTestClock log;
    ASSERT_EQ(add("open.db", 12, KEMO_DB_STORE_DISK, c.state), 12);
    EXPECT_EQ(openDbInst("open.db"), c.opens ? 12 : -1) << int(c.state);
    EXPECT_EQ(log.contains("open db instance fail, (db file name:open.db) is not ready."), !c.opens)
        << int(c.state);
  }
  EXPECT_EQ(openDbInst("other.db"), -1);
}

// The name becomes part of directory paths that stopping a database removes recursively, so a
// separator or a dot name could lead to a different directory.
TEST_F(InstRegistry, NamesThatCannotBePathComponentsGetNoRecord) {
  DbgLogCaptureOnTestClock log;
  const char *refused[] = {"",    "a/b",       ".",        "..",
                           "-rf", "tab\tname", "bell\x07", "name_of_exactly_thirty_two_chars"};
  for (const char *name : refused) {
    EXPECT_EQ(createDbInst(5, KEMO_DB_STORE_DISK, "cfg_type", name, 0, 0), nullptr) << name;
  }
  EXPECT_EQ(createDbInst(5, KEMO_DB_STORE_DISK, "cfg_type", nullptr, 0, 0), nullptr);
  // Eight names plus the null pointer make nine refusals, and each must log its line.
  EXPECT_EQ(log.count("create kemo instance fail, check param fail."), std::size(refused) + 1);

  // This name has 31 characters, the longest accepted here; the refused one with 32 marks the
  // limit.
  DbInstElement *ok =
      createDbInst(5, KEMO_DB_STORE_DISK, "cfg_type", "name_of_thirty_one_characters_x", 4, 1);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->inst.paxosId, -1);
  EXPECT_EQ(ok->inst.importSeq, 4u);
  EXPECT_EQ(ok->inst.viewMode, 1u);
  EXPECT_EQ(ok->inst.instState, KEMO_DB_INST_CREATED);
  // Both queues of every pool mode exist as soon as the record is created, before it is in the
  // list.
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    EXPECT_NE(ok->inst.writeQueue[mode], nullptr);
    EXPECT_NE(ok->inst.readQueue[mode], nullptr);
  }
  ASSERT_EQ(addInstToDbList(ok), 0);
}

// The Paxos library's callbacks take the registry lock: its instance is
// stopped while no lock is held, and the record is gone afterwards.
std::atomic<int> s_stops{0};
std::atomic<int> s_finis{0};
// Starts false, so the check also fails if the stop callback never runs.
std::atomic<bool> s_lockFree{false};
std::atomic<int32_t> s_stoppedId{-1};

int32_t fakeStopPaxos(int32_t paxosId) {
  s_stoppedId = paxosId;
  s_stops++;
  // The try-lock succeeds only when no thread, this one included, holds the lock for reading or
  // writing. A blocking lock could hang here instead of reporting the failure.
  bool free = pthread_rwlock_trywrlock(&g_businessInstList.lock) == 0;
  if (free) (void)pthread_rwlock_unlock(&g_businessInstList.lock);
  s_lockFree = free;
  uint64_t version = 1;
  EXPECT_EQ(getDbSnapshotVersion(paxosId, &version), 0) << "the record still answers while it stops";
  return 0;
}

int32_t fakeFiniPaxos(int32_t paxosId) {
  (void)paxosId;
  s_finis++;
  return 0;
}

TEST_F(InstRegistry, DestroyStopsPaxosOutsideTheLockAndFreesTheRecord) {
  // The counters are static and keep their values between runs of the test in one process.
  s_stops = 0;
  s_finis = 0;
  setServHandOff(g_instHandOffs.stopPaxos, fakeStopPaxos, true);
  setServHandOff(g_instHandOffs.finiPaxos, fakeFiniPaxos, true);
  // Filled in by hand because createDbInst leaves the Paxos id at -1, and this database needs one
  // to stop.
  DbInstance inst = {};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "paxos.db");
  inst.dbId = 8;
  inst.paxosId = 31;
  ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
  ASSERT_EQ(add("plain.db", 9), 9);

  DbgLogCaptureOnTestClock log;
  EXPECT_EQ(destoryDbInst("paxos.db"), 0);
  EXPECT_EQ(s_stops.load(), 1);
  EXPECT_EQ(s_finis.load(), 1);
  EXPECT_EQ(s_stoppedId.load(), 31);
  EXPECT_TRUE(s_lockFree.load()) << "no registry lock held while the instance stops";
  EXPECT_EQ(getDbIdOfPaxosInst(31), -1);
  EXPECT_EQ(checkDbIsExist("paxos.db"), 0);
  EXPECT_TRUE(log.contains("kemo server destory db success(name:paxos.db),dbid:8."));

  EXPECT_EQ(destoryDbInst("plain.db"), 0);
  EXPECT_EQ(s_stops.load(), 1) << "no Paxos instance, nothing stopped";
  EXPECT_EQ(destoryDbInst("plain.db"), -1);
  EXPECT_TRUE(log.contains("kemo server destory db instance fail, there is no db(name:plain.db) in memory"));
}

TEST_F(InstRegistry, CopiesSelectInRegistryOrderAndSkipStartingRecords) {
  ASSERT_EQ(add("v1", 1, KEMO_DB_STORE_VIEW), 1);
  ASSERT_EQ(add("d1", 2), 2);
  ASSERT_EQ(add("v2", 3, KEMO_DB_STORE_VIEW), 3);
  // The copy is taken before the removal, then registered again as starting. v2 was last already,
  // so the registry order stays 1, 2, 3.
  DbInstance starting = record("v2");
  ASSERT_EQ(removeInstByDbName("v2"), 0);
  starting.isStarting = 1;
  ASSERT_EQ(instTestAddDbInst(&starting, nullptr), 0);

  // Joins the ids in list order and frees the copied elements, so a list can be read through this
  // helper once per fill.
  auto ids = [](list_head *list) {
    std::string out;
    list_head *pos = nullptr;
    list_for_each(pos, list) out += std::to_string(list_entry(pos, DbInstElement, list)->inst.dbId) + ",";
    freeInstElementList(list);
    return out;
  };
  list_head list;
  // d1 is left out as a disk database and v2 because it is starting. The two copies below do
  // include the starting record.
  ASSERT_EQ(getViewDbInstByDbType("cfg_type", &list), 0);
  EXPECT_EQ(ids(&list), "1,");
  ASSERT_EQ(getDBInstsByDBType("cfg_type", &list), 0);
  EXPECT_EQ(ids(&list), "1,2,3,");
  ASSERT_EQ(getAllDBInsts(&list), 0);
  uint32_t schema = 0;
  // The schema is looked up in the copied list, so this must happen before ids frees its elements.
  EXPECT_EQ(getDbSchemaByDbId(&list, 3, &schema), 0);
  EXPECT_EQ(getDbSchemaByDbId(&list, 4, &schema), -1);
  EXPECT_EQ(ids(&list), "1,2,3,");
  EXPECT_EQ(dumpDbInstById(4, &list), -1);
}

}  // namespace
