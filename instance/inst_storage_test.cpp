// Tests of the loaders over the storage hand-off: versions read from a file
// reach every counter of the record, the media filter reaches the records
// query, and nothing registered is a clear failure. The storage layer is a
// fake that records what it was asked.
#include <cstring>

#include "instance/inst_storage.h"
#include "instance/inst_test_support.h"
#include "platform/kemo_mem.h"

namespace {

// The fake stands in for the three storage hand-offs and notes in s_fake what the loaders asked
// for, so tests can check the database, mode, opcode and filter that arrived. SetUp clears the
// registry and hand-offs and then s_fake before each test. Tests that want a storage layer call
// registerFake first; the last one leaves it out to reach the fallbacks. Comparing contexts with
// destroyed shows whether each created context was given back.
struct FakeStorage {
  int contexts = 0;
  int destroyed = 0;
  int32_t lastDbId = 0;
  uint16_t lastMode = 0;
  uint64_t lastOpcode = 0;
  // Starts at a value that is none of the media filters (0, 1, 3), so a match proves the operation
  // received the filter.
  uint32_t lastFilter = 99;
  uint64_t storedVersion = 41;
  bool failExec = false;
};
FakeStorage s_fake;
// Only its address matters: it gives fakeCreate a non-null context that nothing dereferences.
int s_contextToken = 0;

DbProcReqContext *fakeCreate(int32_t dbId, uint16_t mode, sqlite3 *conn) {
  (void)conn;
  s_fake.contexts++;
  s_fake.lastDbId = dbId;
  s_fake.lastMode = mode;
  return reinterpret_cast<DbProcReqContext *>(&s_contextToken);
}

int32_t fakeExec(uint64_t opcode, const void *input, DbProcReqContext *context, void **result) {
  (void)context;
  s_fake.lastOpcode = opcode;
  // Fails with 1 rather than -1, which checks that the loaders treat any non-zero code as a
  // failure. The opcode is noted before this return.
  if (s_fake.failExec) return 1;
  if (opcode == KEMO_DISK_OP_QUERY_DB_INST) s_fake.lastFilter = *static_cast<const uint32_t *>(input);
  if (opcode == KEMO_DISK_OP_READ_SNAPSHOT) {
    // Allocated with allocKemoMem because the loader takes ownership and releases the row with
    // freeKemoMemSub.
    auto *row = static_cast<DbSnapshotVersionRow *>(allocKemoMem(sizeof(DbSnapshotVersionRow)));
    row->version = s_fake.storedVersion;
    row->schemaVersion = 20170937;
    *result = row;
  }
  return 0;
}

int32_t fakeDestroy(DbProcReqContext *context) {
  (void)context;
  s_fake.destroyed++;
  return 0;
}

class InstStorage : public InstTest {
 protected:
  void SetUp() override {
    InstTest::SetUp();
    s_fake = FakeStorage{};
  }
  static void registerFake() {
    setServHandOff(g_instHandOffs.createContext, fakeCreate, true);
    setServHandOff(g_instHandOffs.execOp, fakeExec, true);
    setServHandOff(g_instHandOffs.destroyContext, fakeDestroy, true);
  }
};

TEST_F(InstStorage, StoredVersionReachesEveryCounterOfTheRecord) {
  registerFake();
  ASSERT_EQ(add("v.db", 21), 21);
  ASSERT_EQ(add("view.db", 22, KEMO_DB_STORE_VIEW), 22);
  // Taken from the record, so the test does not depend on which priority the type is given.
  uint8_t priority = record("v.db").startPriority;
  ASSERT_EQ(getSnapshotVersionOfAllInst(priority), 0);
  DbInstance inst = record("v.db");
  EXPECT_EQ(inst.snapshotVersion, 41u);
  EXPECT_EQ(inst.diskQueueSnapshotVersion, 41u);
  EXPECT_EQ(inst.realSnapshotVersion, 41u);
  EXPECT_EQ(inst.realDiskSnapshotVersion, 41u);
  EXPECT_EQ(inst.schemaVersion, 20170937u);
  EXPECT_EQ(record("view.db").snapshotVersion, 0u) << "only disk databases are loaded";
  EXPECT_EQ(s_fake.lastMode, 0) << "no cache pool open: the disk copy";
  EXPECT_EQ(s_fake.contexts, s_fake.destroyed) << "every context given back";

  // With the operation failing, both the direct query and the by-name load must return -1, and the
  // contexts must still balance.
  s_fake.failExec = true;
  uint64_t v[4] = {};
  uint32_t schema = 0;
  EXPECT_EQ(querySnapshotVersion(21, &v[0], &v[1], &v[2], &v[3], &schema), -1);
  EXPECT_EQ(getSnapshotVersionByName("v.db"), -1);
  EXPECT_EQ(s_fake.contexts, s_fake.destroyed);
}

TEST_F(InstStorage, RecordQueryCarriesTheMediaFilter) {
  registerFake();
  ASSERT_EQ(createCfgDbInst(), 0);
  // Each round overwrites lastFilter, so every filter value is seen to pass through unchanged.
  for (uint32_t filter : {KEMO_MEDIA_FILTER_NOT_MIRROR, KEMO_MEDIA_FILTER_MIRROR, KEMO_MEDIA_FILTER_ALL}) {
    EXPECT_EQ(getAllInstFromCfgDb(filter), 0);
    EXPECT_EQ(s_fake.lastOpcode, KEMO_DISK_OP_QUERY_DB_INST);
    EXPECT_EQ(s_fake.lastFilter, filter);
    EXPECT_EQ(s_fake.lastDbId, 0) << "on the metadata database";
  }
  EXPECT_EQ(getSingleDbinstFromCfgDb("one.db"), 0);
  EXPECT_EQ(s_fake.lastOpcode, KEMO_DISK_OP_QUERY_ONE_DB_INST);
}

TEST_F(InstStorage, NothingRegisteredIsAClearFailure) {
  DbgLogCaptureOnTestClock log;
  ASSERT_EQ(add("v.db", 21), 21);
  // The nines are markers: a failed query must leave them in place, which the last check confirms
  // for the first output.
  uint64_t v[4] = {9, 9, 9, 9};
  uint32_t schema = 9;
  EXPECT_EQ(querySnapshotVersion(21, &v[0], &v[1], &v[2], &v[3], &schema), -1);
  EXPECT_EQ(getAllInstFromCfgDb(KEMO_MEDIA_FILTER_ALL), -1);
  EXPECT_EQ(initSnapshotVersionOfInst(21, 0), -1);
  // Two log lines are expected for one failure: the fallback's own, and the calling loader's,
  // which names the step that failed.
  EXPECT_TRUE(log.contains("KEMO storage operations are not registered"));
  EXPECT_TRUE(log.contains("get db instance info from cfg db fail, create read req context fail."));
  EXPECT_TRUE(log.contains("init snapshot version of instance fail, create read req context fail."));
  EXPECT_EQ(v[0], 9u) << "outputs untouched";
}

}  // namespace
