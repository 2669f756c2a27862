// Tests of the request queues and version counters: the busy mark's
// hysteresis on the disk-mode queue, the answers for a bad mode, a missing
// database and full queues, the write-through step and the version a Paxos
// instance recovers to.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "instance/inst_conn.h"
#include "instance/inst_path.h"
#include "instance/inst_queue.h"
#include "instance/inst_test_support.h"
#include "messaging/wait_context.h"
#include "platform/test_tmpdir.h"
#include "syslib/queue/cluster_queue.h"

namespace {

constexpr int32_t kDb = 7;

class InstQueue : public InstTest {
 protected:
  // Requests queued by the test, to fill a queue to a level.
  static void addWrites(uint32_t count, uint16_t mode = 0) {
    for (uint32_t i = 0; i < count; i++) {
      ASSERT_EQ(addDbReqToInstanceQueue(kDb, createDbDiskReq(), KEMO_DISK_REQ_WRITE, mode), 0);
    }
  }
  // Takes requests from the disk write queue, as a DB processor would, until
  // left remain, then lets the dispatcher's hysteresis run.
  static void dispatchTo(uint32_t left) {
    CLUSTER_QUEUE *queue = record("q.db").writeQueue[0];
    while (CLUSTER_QUEUE_GET_NUM(queue) > left) {
      void *request = nullptr;
      ASSERT_EQ(CLUSTER_QUEUE_FetchNoWait(queue, &request), CLUSTER_QUEUE_OK);
      freeDbDiskReq(static_cast<DbDiskReq *>(request));
    }
    updateDbQueueState(kDb, 0, queue);
  }
  static uint8_t state() {
    uint8_t s = 0xAA;
    EXPECT_EQ(getDbQueueState(kDb, &s), 0);
    return s;
  }
  // Entries of the 8192-entry write queue at a fill level in percent.
  static uint32_t atLevel(uint32_t percent) { return (KEMO_WRITE_QUEUE_SIZE * percent + 99) / 100; }
};

TEST_F(InstQueue, DiskQueueIsBusyFromEightyPercentUntilItIsBackAtSeventyFive) {
  ASSERT_EQ(add("q.db", kDb), kDb);
  addWrites(atLevel(80) - 1);
  EXPECT_EQ(state(), KEMO_DB_QUEUE_NORMAL) << "79 %";
  addWrites(1);
  EXPECT_EQ(state(), KEMO_DB_QUEUE_BUSY) << "80 %";
  dispatchTo(atLevel(78));
  EXPECT_EQ(state(), KEMO_DB_QUEUE_BUSY) << "78 % keeps busy";
  dispatchTo(atLevel(76));
  EXPECT_EQ(state(), KEMO_DB_QUEUE_BUSY) << "76 % keeps busy";
  dispatchTo(atLevel(75));
  EXPECT_EQ(state(), KEMO_DB_QUEUE_NORMAL) << "75 %";
  addWrites(atLevel(78) - atLevel(75));
  EXPECT_EQ(state(), KEMO_DB_QUEUE_NORMAL) << "78 % keeps normal";
}

TEST_F(InstQueue, CacheAndMemoryQueuesNeverMoveTheMark) {
  ASSERT_EQ(add("q.db", kDb), kDb);
  for (uint16_t mode : {1, 2}) {
    addWrites(KEMO_WRITE_QUEUE_SIZE, mode);
    for (uint32_t i = 0; i < KEMO_READ_QUEUE_SIZE; i++) {
      ASSERT_EQ(addDbReqToInstanceQueue(kDb, createDbDiskReq(), KEMO_DISK_REQ_READ, mode), 0);
    }
    updateDbQueueState(kDb, mode, record("q.db").writeQueue[mode]);
    EXPECT_EQ(state(), KEMO_DB_QUEUE_NORMAL) << "mode " << mode << " full";
  }
}

TEST_F(InstQueue, RefusedRequestsStayWithTheCaller) {
  DbgLogCaptureOnTestClock log;
  ASSERT_EQ(add("q.db", kDb), kDb);
  DbDiskReq *request = createDbDiskReq();
  EXPECT_EQ(addDbReqToInstanceQueue(kDb, request, KEMO_DISK_REQ_READ, 3), -1) << "mode 3";
  EXPECT_EQ(addDbReqToInstanceQueue(kDb + 1, request, KEMO_DISK_REQ_READ, 0), KEMO_ERR_DB_NOT_FOUND);
  EXPECT_TRUE(log.contains("KEMO server get req queue is NULL, dbid(8)."));
  EXPECT_EQ(addDbReqToInstanceQueue(0, request, KEMO_DISK_REQ_WRITE, 0), KEMO_ERR_DB_NOT_FOUND)
      << "metadata database not created: no queue";

  // A full read queue answers busy; the process goes on.
  for (uint32_t i = 0; i < KEMO_READ_QUEUE_SIZE; i++) {
    ASSERT_EQ(addDbReqToInstanceQueue(kDb, createDbDiskReq(), KEMO_DISK_REQ_READ, 0), 0);
  }
  EXPECT_EQ(addDbReqToInstanceQueue(kDb, request, KEMO_DISK_REQ_READ, 0), KEMO_ERR_DB_BUSY);
  EXPECT_TRUE(log.contains("Add operation to Kemo db req queue with dbid(7) failed.ret:-4"));
  freeDbDiskReq(request);
}

TEST_F(InstQueue, FullWriteQueueEndsTheProcessWithStatusOne) {
  ASSERT_EQ(add("q.db", kDb), kDb);
  addWrites(KEMO_WRITE_QUEUE_SIZE);
  EXPECT_EXIT(
      {
        DBG_TestSetSyslogSink([](int, const char *text) { fprintf(stderr, "%s\n", text); });
        (void)addDbReqToInstanceQueue(kDb, createDbDiskReq(), KEMO_DISK_REQ_WRITE, 0);
      },
      testing::ExitedWithCode(1), "Add operation to Kemo db req queue with dbid\\(7\\) failed\\.ret:-4");
}

// Write-through step: the disk side takes the cache side's versions.
TEST_F(InstQueue, WriteThroughStepCopiesTheCacheVersionsToTheDiskSide) {
  DbInstance inst = {};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "wt.db");
  inst.dbId = 21;
  inst.paxosId = 12;
  inst.snapshotVersion = 100;
  inst.diskQueueSnapshotVersion = 90;
  inst.realSnapshotVersion = 100;
  inst.realDiskSnapshotVersion = 90;
  ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
  ASSERT_EQ(initDbSnapshotVersionOfDisk(21), 0);
  uint64_t diskQueue = 0;
  uint64_t realDisk = 0;
  EXPECT_EQ(getDbSnapshotVersionOfDiskQueue(21, &diskQueue), 0);
  EXPECT_EQ(getDbRealDiskSnapshotVersion(12, &realDisk), 0);
  EXPECT_EQ(diskQueue, 100u);
  EXPECT_EQ(realDisk, 100u);
  EXPECT_EQ(initDbSnapshotVersionOfDisk(22), -1);
}

TEST_F(InstQueue, CountersAdvanceByOneAndMissesAnswerZero) {
  DbInstance inst = {};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "v.db");
  inst.dbId = 21;
  inst.paxosId = 12;
  ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
  ASSERT_EQ(setDbSnapshotVersion(12), 0);
  ASSERT_EQ(setDbSnapshotVersionOfDiskQueue(21), 0);
  ASSERT_EQ(updateDbRealCacheSnapshortVersion(21), 0);
  ASSERT_EQ(updateDbRealDiskSnapshortVersion(21), 0);
  ASSERT_EQ(updateDbRealDiskSnapshortVersion(21), 0);
  DbInstance now = record("v.db");
  EXPECT_EQ(now.snapshotVersion, 1u);
  EXPECT_EQ(now.diskQueueSnapshotVersion, 1u);
  EXPECT_EQ(now.realSnapshotVersion, 1u);
  EXPECT_EQ(now.realDiskSnapshotVersion, 2u);

  uint64_t version = 55;
  EXPECT_EQ(setDbSnapshotVersion(13), -1);
  DbInstance noPaxos = {};
  snprintf(noPaxos.dbName, sizeof(noPaxos.dbName), "%s", "nopaxos.db");
  noPaxos.dbId = 23;
  noPaxos.paxosId = -1;
  ASSERT_EQ(instTestAddDbInst(&noPaxos, nullptr), 0);
  EXPECT_EQ(setDbSnapshotVersion(-1), -1) << "-1 names no instance, not the databases without one";
  EXPECT_EQ(getDbIdOfPaxosInst(-1), -1);
  EXPECT_EQ(getDbSnapshotVersion(13, &version), -1);
  EXPECT_EQ(version, 0u);
  version = 55;
  EXPECT_EQ(getDbSnapshotVersionByDbName("w.db", &version), -1);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(updateDbRealDiskSnapshortVersion(22), -1);
}

// The version an instance recovers to: the cache side for a write-cache
// database, except on a master or slave in write mode 2 (write through). It
// is answered only once that side's file and its "-wal" are synced: the
// Paxos log is trimmed by it, and the pools commit without syncs.
std::vector<std::string> s_synced;
void noteSync(const char *path) { s_synced.emplace_back(path); }

std::string dbFile(uint32_t kind, const char *name) {
  char path[KEMO_DB_PATH_SIZE] = {};
  EXPECT_EQ(getDbFilePath(kind, name, path), 0);
  return path;
}

// The file of kind for name and its "-wal", with their directory.
void makeDbFiles(uint32_t kind, const char *name) {
  std::string file = dbFile(kind, name);
  std::error_code error;
  std::filesystem::create_directories(file.substr(0, file.rfind('/')), error);
  ASSERT_FALSE(error) << file;
  for (const std::string &path : {file, file + "-wal"}) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs("x", f);
    fclose(f);
  }
}

TEST_F(InstQueue, RecoveryVersionFollowsWriteModeAndRoleAndIsSyncedFirst) {
  const struct {
    uint8_t writeCache;
    uint16_t writeMode;
    uint16_t role;
    uint64_t expected;
  } cases[] = {
      {1, 2, KEMO_SERV_MASTER_ROLE, 90},   {1, 2, KEMO_SERV_SLAVE_ROLE, 90},
      {1, 2, KEMO_SERV_STANDBY_ROLE, 100}, {1, 1, KEMO_SERV_MASTER_ROLE, 100},
      {0, 1, KEMO_SERV_MASTER_ROLE, 90},   {0, 2, KEMO_SERV_STANDBY_ROLE, 90},
  };
  TestTmpDir dir;
  instTestOnFileSync(noteSync);
  for (const auto &c : cases) {
    instTestReset();
    instTestSetPathRoot(dir.path().c_str());
    setKemoServRunMode(1);  // the NVRAM copy apart from the store
    DbInstance inst = {};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", "wc.db");
    inst.dbId = 21;
    inst.paxosId = 12;
    inst.mediaType = KEMO_DB_PATH_NVRAM;
    inst.isSupportWriteCache = c.writeCache;
    inst.realSnapshotVersion = 100;
    inst.realDiskSnapshotVersion = 90;
    ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
    makeDbFiles(KEMO_DB_PATH_STORE, "wc.db");
    makeDbFiles(KEMO_DB_PATH_NVRAM, "wc.db");
    setKemoClsFruStatus(c.writeMode);
    setKemoServRole(c.role);
    s_synced.clear();
    uint64_t version = 0;
    std::string side = dbFile(c.expected == 100 ? KEMO_DB_PATH_NVRAM : KEMO_DB_PATH_STORE, "wc.db");
    EXPECT_EQ(getDbRealSnapshotVersion(12, &version), 0);
    EXPECT_EQ(version, c.expected) << "write cache " << int(c.writeCache) << ", write mode " << c.writeMode
                                   << ", role " << c.role;
    EXPECT_EQ(s_synced, (std::vector<std::string>{side + "-wal", side}));
  }
  instTestOnFileSync(nullptr);
}

// A copy whose files cannot be synced has no durable version to trim by; one
// without files (nothing written yet) has nothing to sync.
TEST_F(InstQueue, RecoveryVersionWithoutASyncIsRefused) {
  TestTmpDir dir;
  instTestSetPathRoot(dir.path().c_str());
  setKemoServRunMode(0);
  DbInstance inst = {};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "d.db");
  inst.dbId = 21;
  inst.paxosId = 12;
  inst.realDiskSnapshotVersion = 90;
  ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
  uint64_t version = 0;
  EXPECT_EQ(getDbRealSnapshotVersion(12, &version), 0) << "no files yet";
  EXPECT_EQ(version, 90u);

  makeDbFiles(KEMO_DB_PATH_STORE, "d.db");
  std::string wal = dbFile(KEMO_DB_PATH_STORE, "d.db") + "-wal";
  ASSERT_EQ(unlink(wal.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", wal.c_str()), 0);  // opened without following links: fails
  EXPECT_EQ(getDbRealSnapshotVersion(12, &version), -1);
  EXPECT_EQ(version, 0u);
}

}  // namespace
