// Tests of the request queues' entry and of a refused package, without
// processor threads: the processor mode a request is queued with (disk,
// read-cache, in-memory), a database without queues refused with 3 and the
// archives left with the caller, the resolution's stamps carried; a write
// package its processor refuses drops its requests with their messages,
// resets the epoch and sets state 2, a refused read drops only itself.
#include "storage/req_dispatch.h"

#include <gtest/gtest.h>

#include "platform/test_log_capture.h"
#include "storage/db_processor.h"
#include "storage/req_test_support.h"
#include "syslib/rpm/rpm.h"

namespace {

class ReqDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { reqtest::resetRequestPath(); }
  void TearDown() override { reqtest::resetRequestPath(); }

  static DbDiskReq *takeOne(int32_t dbId, uint32_t reqType, uint16_t mode) {
    DbDiskReq *out[1] = {};
    return fetchDbReqFromInstanceQueue(dbId, reqType, mode, out, 1) == 1 ? out[0] : nullptr;
  }

  TestTmpDir m_dir;
};

TEST_F(ReqDispatchTest, RequestsAreQueuedWithTheModeOfTheirDatabase) {
  reqtest::hostDb(3, 13, m_dir.join("disk3"));
  reqtest::hostDb(5, 15, m_dir.join("disk5"), m_dir.join("cache5"), true);
  DbInstance mem{};
  snprintf(mem.dbName, sizeof(mem.dbName), "%s", "mem_db");
  mem.dbId = -2;
  mem.storeType = KEMO_DB_STORE_MEM;
  ASSERT_EQ(0, instTestAddDbInst(&mem, nullptr));
  ASSERT_EQ(0, instTestAddQueues(-2));
  struct Case {
    int32_t dbId;
    uint32_t reqType;
    uint16_t mode;
  };
  const Case cases[] = {{3, 2, 0}, {3, 1, 0}, {5, 2, 1}, {5, 1, 1}, {-2, 2, 2}, {-2, 1, 2}};
  Resolution resolution{};
  resolution.receivedNs = 11;
  resolution.checkStartNs = 12;
  resolution.checkEndNs = 13;
  resolution.decidedNs = 14;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.dbId) + "/" + std::to_string(c.reqType));
    ArchiveObj *archive = reqtest::emptyArchive();
    ASSERT_EQ(0, insertDBReqToQueue(c.dbId, 7, 8, archive, nullptr, nullptr, 0, c.reqType, 3, &resolution));
    DbDiskReq *req = takeOne(c.dbId, c.reqType, c.mode);
    ASSERT_NE(nullptr, req);
    EXPECT_EQ(c.mode, req->processorMode);
    EXPECT_EQ(archive, req->requestArchive);
    EXPECT_EQ(8u, req->version);
    EXPECT_EQ(7u, req->serverSn);
    EXPECT_EQ(11u, req->receivedNs);
    EXPECT_EQ(14u, req->decidedNs);
    EXPECT_NE(nullptr, req->done);
    freeDbDiskReq(req);
  }
  // No queue: 3, and the archive is still the caller's to free.
  ArchiveObj *archive = reqtest::emptyArchive();
  EXPECT_EQ(3, insertDBReqToQueue(9, 0, 0, archive, nullptr, nullptr, 0, 1, 3, nullptr));
  uint32_t operations = 99;
  EXPECT_EQ(0, getArchiveObjOperNum(archive, &operations));
  EXPECT_EQ(0u, operations);
  freeArchiveObj(archive);
}

TEST_F(ReqDispatchTest, ARefusedPackageDropsItsRequests) {
  reqtest::hostDb(3, 13, m_dir.join("disk3"));
  struct Case {
    uint32_t reqType;
    uint32_t queued;
    uint16_t stateAfter;
    uint32_t epochAfter;
  };
  const Case cases[] = {{KEMO_DISK_REQ_WRITE, 3, 2, 0}, {KEMO_DISK_REQ_READ, 3, 3, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reqType);
    (void)setKemoServState(3);
    KemoClsInfo info{};
    info.epoch = 7;
    kemoClsInfoTestSet(&info);
    for (uint32_t i = 0; i < c.queued; i++) {
      void *message = allocRemoteProcessMsg(16);
      ASSERT_EQ(0, insertDBReqToQueue(3, i + 1, i + 1, reqtest::emptyArchive(), nullptr, message, 16,
                                      c.reqType, 3, nullptr));
    }
    // A processor record without a slot: its package queue refuses every package.
    DbProcessor processor{};
    processor.processorId = getReqprocessorId(3, c.reqType, 0);
    processor.reqType = static_cast<uint16_t>(c.reqType);
    DbgLogCapture log;
    startDispatchDbRequest(&processor);
    EXPECT_EQ(1u, log.count("Add req back to reqQueue failed."));
    uint32_t epoch = 99;
    ASSERT_EQ(0, getKemoClsEpoch(&epoch));
    EXPECT_EQ(c.epochAfter, epoch);
    EXPECT_EQ(c.stateAfter, getKemoServState());
    // Writes went as one package; a read package takes one request.
    uint32_t left = 0;
    while (DbDiskReq *req = takeOne(3, c.reqType, 0)) {
      destoryDbDiskReq(req);
      left++;
    }
    EXPECT_EQ(c.reqType == KEMO_DISK_REQ_WRITE ? 0u : c.queued - 1, left);
  }
}

}  // namespace
