// Tests of request completion, run as a processor runs a package (execute,
// callbacks, teardown) without the threads: a read-cache write is answered
// after its cache write and queued once for its disk copy, whose package ends
// it; the metadata database's cache writes are answered only after the disk
// copy; standby nodes and replicated writes never answer; failed disk writes
// move the server state (2, 2, then 4 held on the test sleep, then 2) and a
// success restarts the count; failed reads are answered with their code; a
// slow package logs its time. Replies go to recorders instead of the bus.
#include "storage/req_complete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_log_capture.h"
#include "storage/db_processor.h"
#include "storage/req_context.h"
#include "storage/req_test_support.h"

namespace {

struct Reply {
  std::string kind;  // "ack", "ok" or "error"
  void *message;
  int32_t code;
};
std::vector<Reply> s_replies;
std::vector<uint16_t> s_stateWhileHeld;

int32_t recordAck(void *message, ArchiveObj *) {
  s_replies.push_back({"ack", message, 0});
  return 0;
}
int32_t recordOk(void *message) {
  s_replies.push_back({"ok", message, 0});
  return 0;
}
int32_t recordError(void *message, int32_t code) {
  s_replies.push_back({"error", message, code});
  return 0;
}
void recordHold(uint32_t ticks) {
  EXPECT_EQ(KEMO_DISK_FAIL_HOLD_TICKS, ticks);
  s_stateWhileHeld.push_back(getKemoServState());
}

char s_message[8];  // stands for a client's request message (never freed here)

constexpr int32_t kDb = 5;

class ReqCompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::resetRequestPath();
    ASSERT_EQ(0, initSqlite());
    const ReqCompleteReplies replies = {recordAck, recordOk, recordError};
    reqCompleteTestSetReplies(&replies);
    reqCompleteTestSetSleep(recordHold);
    reqCompleteTestSetFailCount(0);
    s_replies.clear();
    s_stateWhileHeld.clear();
    (void)setKemoServState(3);
  }
  void TearDown() override {
    reqCompleteTestSetReplies(nullptr);
    reqCompleteTestSetSleep(nullptr);
    reqCompleteTestSetFailCount(0);
    reqDispatchTestSetClock(nullptr);
    reqtest::resetRequestPath();
  }

  std::string path(const char *name) { return m_dir.join(name); }

  static DbDiskReq *request(int32_t dbId, uint32_t reqType, uint64_t version, void *message,
                            ArchiveObj *archive = nullptr) {
    DbDiskReq *req = createDbDiskReq();
    req->dbId = dbId;
    req->reqType = reqType;
    req->version = version;
    req->serverSn = version;
    req->source = KEMO_DISK_REQ_SOURCE_REPLICATED;
    req->requestArchive = archive != nullptr ? archive : reqtest::emptyArchive();
    req->message = message;
    req->done = handleDbRequestStep1Done;
    return req;
  }

  // Runs one package of requests as a processor's pass does; its result.
  static int32_t run(int32_t dbId, uint16_t mode, uint32_t type, std::vector<DbDiskReq *> requests) {
    KemoReqPackage *package = createKemoReqPackage(type);
    package->dbId = dbId;
    package->processorMode = mode;
    package->processorId = KEMO_DB_PROCESSOR_NONE;
    for (DbDiskReq *req : requests) {
      req->processorMode = mode;
      package->requests[package->count++] = req;
    }
    int32_t result = processDbReqPackage(package);
    callbackKemoReqPackage(package);
    destoryKemoReqPackage(package);
    return result;
  }

  // The requests waiting on database dbId's disk write queue.
  static std::vector<DbDiskReq *> diskQueue(int32_t dbId) {
    DbDiskReq *out[KEMO_REQ_PACKAGE_MAX] = {};
    uint32_t n = fetchDbReqFromInstanceQueue(dbId, KEMO_DISK_REQ_WRITE, KEMO_PROC_MODE_DISK, out,
                                             KEMO_REQ_PACKAGE_MAX);
    return std::vector<DbDiskReq *>(out, out + n);
  }

  TestTmpDir m_dir;
};

TEST_F(ReqCompleteTest, ReadCacheWriteIsAnsweredAfterTheCacheWriteAndQueuedOnceForTheDiskCopy) {
  reqtest::hostDb(kDb, 15, path("disk"), path("cache"), true);
  ASSERT_EQ(0, run(kDb, KEMO_PROC_MODE_CACHE, KEMO_REQ_PACKAGE_WRITE,
                   {request(kDb, KEMO_DISK_REQ_WRITE, 1, s_message),
                    request(kDb, KEMO_DISK_REQ_WRITE, 2, nullptr)}));
  ASSERT_EQ(1u, s_replies.size());
  EXPECT_EQ("ok", s_replies[0].kind);
  EXPECT_EQ(2, reqtest::fileVersion(path("cache")));
  EXPECT_EQ(0, reqtest::fileVersion(path("disk")));
  uint64_t diskQueueVersion = 0;
  ASSERT_EQ(0, getDbSnapshotVersionOfDiskQueue(kDb, &diskQueueVersion));
  EXPECT_EQ(2u, diskQueueVersion);

  std::vector<DbDiskReq *> queued = diskQueue(kDb);
  ASSERT_EQ(2u, queued.size());
  for (DbDiskReq *req : queued) {
    EXPECT_EQ(KEMO_PROC_MODE_DISK, req->processorMode);
    EXPECT_EQ(nullptr, req->message);  // the reply consumed it
    EXPECT_TRUE(req->done == handleDbRequestStep2Done);
  }
  reqCompleteTestSetFailCount(2);
  ASSERT_EQ(0, run(kDb, KEMO_PROC_MODE_DISK, KEMO_REQ_PACKAGE_WRITE, queued));
  EXPECT_EQ(2, reqtest::fileVersion(path("disk")));
  EXPECT_EQ(1u, s_replies.size());
  EXPECT_EQ(0, getSqliteWriteDataFailCount());
  EXPECT_TRUE(diskQueue(kDb).empty());
}

// Who answers when, by database, node role and outcome of the cache write.
TEST_F(ReqCompleteTest, FirstStageAnswersAndDiskStageByCase) {
  struct Case {
    const char *what;
    bool metadata;
    uint16_t role;
    bool failing;
    std::vector<std::string> replies;  // after the first stage
    size_t diskQueued;
  };
  const std::vector<Case> cases = {
      {"read cache, master", false, KEMO_SERV_MASTER_ROLE, false, {"ok"}, 1},
      {"read cache, standby", false, KEMO_SERV_STANDBY_ROLE, false, {"ok"}, 0},
      {"read cache, failing", false, KEMO_SERV_MASTER_ROLE, true, {"error"}, 0},
      {"metadata, master", true, KEMO_SERV_MASTER_ROLE, false, {}, 1},
      {"metadata, failing", true, KEMO_SERV_MASTER_ROLE, true, {"error"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reqtest::resetRequestPath();
    ASSERT_EQ(0, initSqlite());
    s_replies.clear();
    setKemoServRole(c.role);
    int32_t dbId = c.metadata ? KEMO_CFG_DB_ID : kDb;
    TestTmpDir dir;
    if (c.metadata) {
      reqtest::hostCfgDb(10, dir.join("disk"));
      reqtest::makeVersionedFile(dir.join("cache"));
      ASSERT_EQ(0, instTestOpenCfgCache(dir.join("cache").c_str()));
    } else {
      reqtest::hostDb(kDb, 15, dir.join("disk"), dir.join("cache"), true);
    }
    ArchiveObj *archive = c.failing ? reqtest::failingArchive() : nullptr;
    int32_t result = run(dbId, KEMO_PROC_MODE_CACHE, KEMO_REQ_PACKAGE_WRITE,
                         {request(dbId, KEMO_DISK_REQ_WRITE, 1, s_message, archive)});
    EXPECT_EQ(c.failing ? -1 : 0, result);
    std::vector<std::string> kinds;
    for (const Reply &r : s_replies) kinds.push_back(r.kind);
    EXPECT_EQ(c.replies, kinds);
    std::vector<DbDiskReq *> queued = diskQueue(dbId);
    EXPECT_EQ(c.diskQueued, queued.size());
    if (queued.empty()) continue;
    // The disk copy: the metadata database is answered now, with its code.
    s_replies.clear();
    EXPECT_EQ(0, run(dbId, KEMO_PROC_MODE_DISK, KEMO_REQ_PACKAGE_WRITE, queued));
    kinds.clear();
    for (const Reply &r : s_replies) kinds.push_back(r.kind);
    EXPECT_EQ(c.metadata ? std::vector<std::string>{"ok"} : std::vector<std::string>{}, kinds);
  }
}

TEST_F(ReqCompleteTest, FailedDiskWritesMoveTheServerStateAndASuccessRestartsTheCount) {
  reqtest::hostDb(kDb, 15, path("disk"));
  struct Step {
    int32_t result;
    uint8_t count;
    size_t holds;  // 10 s holds so far, each seen in state 4
  };
  const Step steps[] = {{-1, 1, 0}, {-1, 2, 0}, {-1, 3, 1}, {-1, 4, 2}, {0, 0, 2}, {-1, 1, 2}, {-1, 2, 2}};
  int i = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(i++);
    KemoClsInfo info{};
    info.epoch = 7;
    kemoClsInfoTestSet(&info);
    DbDiskReq *req = request(kDb, KEMO_DISK_REQ_WRITE, 1, nullptr);
    req->result = s.result;
    req->processorMode = KEMO_PROC_MODE_DISK;
    EXPECT_EQ(0, handleDbRequestStep2Done(req));
    EXPECT_EQ(nullptr, req->transactionArchive);
    freeDbDiskReq(req);
    EXPECT_EQ(s.count, getSqliteWriteDataFailCount());
    EXPECT_EQ(s.holds, s_stateWhileHeld.size());
    for (uint16_t held : s_stateWhileHeld) EXPECT_EQ(4, held);
    uint32_t epoch = 99;
    ASSERT_EQ(0, getKemoClsEpoch(&epoch));
    EXPECT_EQ(s.result != 0 ? 0u : 7u, epoch);
    EXPECT_EQ(s.result != 0 ? 2 : 3, getKemoServState());
    (void)setKemoServState(3);
  }
}

TEST_F(ReqCompleteTest, FailedReadIsAnsweredWithItsCodeAndASlowPackageLogsItsTime) {
  reqtest::hostDb(kDb, 15, path("disk"));
  DbgLogCaptureOnTestClock log;
  EXPECT_EQ(-1, run(kDb, KEMO_PROC_MODE_DISK, KEMO_REQ_PACKAGE_READ,
                    {request(kDb, KEMO_DISK_REQ_READ, 0, s_message, reqtest::failingArchive())}));
  ASSERT_EQ(1u, s_replies.size());
  EXPECT_EQ("error", s_replies[0].kind);
  EXPECT_EQ(-1, s_replies[0].code);
  EXPECT_EQ(0u, log.count("KEMO_SLOW:"));

  // Each reading of the clock is 2.5 s after the one before.
  static uint64_t s_now = 0;
  reqDispatchTestSetClock([] { return s_now += 2500000000ULL; });
  EXPECT_EQ(0, run(kDb, KEMO_PROC_MODE_DISK, KEMO_REQ_PACKAGE_WRITE,
                   {request(kDb, KEMO_DISK_REQ_WRITE, 1, nullptr)}));
  EXPECT_EQ(
      1u,
      log.count(
          "KEMO_SLOW:KEMO server db(dbid:5 oper type = write, processorMode = 0) cost time: 2500000 us."));
}

}  // namespace
