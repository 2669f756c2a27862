// Tests of the DB processors on server control's threads: the database-to-
// processor mapping; packaging (30 writes per package, one package per
// database per dispatch, the metadata database first); requests of a paused
// database, of a server in state 4 and of suspended processors stay queued
// and run once that ends; the six processors of one database are suspended
// in order and a failure stops the rest. Every wait is on a condition with a
// deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "control/db_worker.h"
#include "control/thread_processor.h"
#include "instance/inst_write_cache.h"
#include "platform/test_log_capture.h"
#include "storage/db_processor.h"
#include "storage/req_test_support.h"
#include "syslib/rpm/rpm.h"
#include "syslib/statemachine/statemachine.h"

namespace {

using namespace std::chrono_literals;
using Package = std::tuple<uint16_t, int32_t, uint16_t>;  // processor, database, requests

std::mutex s_lock;
std::vector<Package> s_packages;

void notePackage(const KemoReqPackage *package) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_packages.emplace_back(package->processorId, package->dbId, package->count);
}

std::vector<Package> packages() {
  std::lock_guard<std::mutex> guard(s_lock);
  return s_packages;
}

template <typename Pred>
bool waitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

DbProcessorStats stats(uint16_t id) {
  DbProcessorStats out{};
  EXPECT_EQ(0, getProcessorStats(id, &out));
  return out;
}

uint32_t queuedEvents(uint16_t id) {
  // The worker's ThreadProcessor comes first in its record.
  return threadProcessorTestQueuedEvents(static_cast<ThreadProcessor *>(getReqProcessorById(id)->worker));
}

constexpr int32_t kDb3 = 3;
constexpr int32_t kDb6 = 6;

class DbProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::resetRequestPath();
    ASSERT_EQ(0, StateMachineInit());
    ASSERT_EQ(0, initSqlite());
    (void)setKemoServState(3);
    {
      std::lock_guard<std::mutex> guard(s_lock);
      s_packages.clear();
    }
    reqDispatchTestOnPackage(notePackage);
    reqtest::hostCfgDb(10, m_dir.join("kemo_metadata.db"));
    reqtest::hostDb(kDb3, 13, path(kDb3));
    reqtest::hostDb(kDb6, 16, path(kDb6));
    ASSERT_EQ(0, initDbProcessorRow());
  }
  void TearDown() override {
    dbProcessorTestFailSuspendOf(KEMO_DB_PROCESSOR_NONE);
    (void)exitDbProcessorRow();
    reqDispatchTestOnPackage(nullptr);
    reqtest::resetRequestPath();
  }
  std::string path(int32_t dbId) { return m_dir.join("db_" + std::to_string(dbId)); }

  TestTmpDir m_dir;
};

TEST(DbProcessorMapping, IdsModThreePerModeAndType) {
  struct Case {
    int32_t dbId;
    uint32_t reqType;
    uint16_t mode;
    uint16_t id;
  };
  const Case cases[] = {
      {0, 2, 0, 0},  {0, 1, 0, 3},   {0, 2, 1, 6},  {0, 1, 1, 9},   {0, 2, 2, 12}, {0, 1, 2, 15},
      {1, 2, 0, 1},  {4, 2, 0, 1},   {7, 2, 0, 1},  {1, 1, 0, 4},   {4, 1, 0, 4},  {7, 1, 0, 4},
      {-2, 2, 0, 2}, {-2, 2, 2, 14}, {-3, 2, 0, 1}, {-3, 2, 2, 13}, {5, 7, 1, 11}, {0, 2, 3, 0xFFFF},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(getReqprocessorId(c.dbId, c.reqType, c.mode), c.id)
        << "db " << c.dbId << " type " << c.reqType << " mode " << c.mode;
  }
}

// Package costs: the extremes move only past their marks; the first package
// slower than 4294967295 ns leaves the minimum at its start value.
TEST_F(DbProcessorTest, CostStatisticsKeepTheirExtremes) {
  struct Step {
    uint64_t cost;
    uint64_t min;
    uint64_t max;
    uint64_t total;
  };
  const Step steps[] = {
      {5000000000ULL, KEMO_DB_PROCESSOR_MIN_COST_START, 5000000000ULL, 5000000000ULL},
      {1000, 1000, 5000000000ULL, 5000001000ULL},
      {2000, 1000, 5000000000ULL, 5000003000ULL},
  };
  for (const Step &step : steps) {
    updateProcessorCostTime(17, step.cost);
    DbProcessorStats now = stats(17);
    EXPECT_EQ(step.min, now.minCost) << step.cost;
    EXPECT_EQ(step.max, now.maxCost) << step.cost;
    EXPECT_EQ(step.total, now.totalCost) << step.cost;
    EXPECT_EQ(0u, now.averageCost) << "no request counted yet";
  }
  updateProcessorResult(17, 0);
  updateProcessorResult(17, 9);
  EXPECT_EQ(1u, stats(17).okCount);
  EXPECT_EQ(1u, stats(17).failCount);
}

TEST_F(DbProcessorTest, ModeThreePostsNoEvent) {
  DbgLogCapture log;
  ASSERT_EQ(0, hangAllDbProcessor());  // a posted event would stay queued
  notifyProcessorSemUp(kDb3, 2, 3);
  EXPECT_EQ(1u, log.count("KEMO server notify processor fail. no find procssor for req:2, mode:3"));
  for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) EXPECT_EQ(0u, queuedEvents(id)) << id;
  ASSERT_EQ(0, wakeupAllDbProcessor());
}

TEST_F(DbProcessorTest, ThirtyOneWritesRunAsThirtyThenOne) {
  ASSERT_EQ(0, hangAllDbProcessor());
  for (uint64_t v = 1; v <= 31; v++) ASSERT_EQ(0, reqtest::queueWrite(kDb3, v));
  ASSERT_EQ(0, wakeupAllDbProcessor());
  ASSERT_TRUE(waitFor([] { return stats(0).okCount == 31; }));
  EXPECT_EQ(packages(), (std::vector<Package>{{0, kDb3, 30}, {0, kDb3, 1}}));
  EXPECT_EQ(31, reqtest::fileVersion(path(kDb3)));
  EXPECT_EQ(31u, stats(0).reqCount);
  EXPECT_EQ(0u, stats(0).failCount);
  EXPECT_LT(stats(0).minCost, KEMO_DB_PROCESSOR_MIN_COST_START);
}

TEST_F(DbProcessorTest, MetadataDatabaseIsPackagedFirstAndEachDatabaseOncePerDispatch) {
  ASSERT_EQ(0, hangAllDbProcessor());
  // Database 3 queued first; both are served by processor 0.
  ASSERT_EQ(0, reqtest::queueWrite(kDb3, 1));
  ASSERT_EQ(0, reqtest::queueWrite(kDb3, 2));
  ASSERT_EQ(0, reqtest::queueWrite(KEMO_CFG_DB_ID, 1));
  ASSERT_EQ(0, reqtest::queueWrite(KEMO_CFG_DB_ID, 2));
  ASSERT_EQ(0, wakeupAllDbProcessor());
  ASSERT_TRUE(waitFor([] { return stats(0).okCount == 4; }));
  EXPECT_EQ(packages(), (std::vector<Package>{{0, KEMO_CFG_DB_ID, 2}, {0, kDb3, 2}}));
  EXPECT_EQ(2, reqtest::fileVersion(path(kDb3)));
  EXPECT_EQ(2, reqtest::fileVersion(m_dir.join("kemo_metadata.db")));
}

// A failing package fails every request in it and leaves the file as it was;
// the next package of the database is refused by the version check.
TEST_F(DbProcessorTest, AFailingWriteFailsItsWholePackage) {
  ASSERT_EQ(0, hangAllDbProcessor());
  ASSERT_EQ(0, reqtest::queueWrite(kDb3, 1));
  ASSERT_EQ(0, reqtest::queueWrite(kDb3, 2, reqtest::failingArchive()));
  ASSERT_EQ(0, reqtest::queueWrite(kDb3, 3));
  ASSERT_EQ(0, wakeupAllDbProcessor());
  ASSERT_TRUE(waitFor([] { return stats(0).failCount == 3; }));
  EXPECT_EQ(0u, stats(0).okCount);
  EXPECT_EQ(0, reqtest::fileVersion(path(kDb3)));
}

// What holds requests back, and what lets them go: each case queues one
// request while held, shows that a pass ran (or was refused) and left it
// queued, then lets go and waits for it to run. Writes come with a write of
// database 6, which shares processor 0 and shows the pass.
TEST_F(DbProcessorTest, HeldRequestsStayQueuedUntilReleased) {
  enum Shown { kCompanionRan, kAbnormalLine, kEventCounted };
  struct Case {
    const char *what;
    int32_t dbId;  // -1: a read of database 3
    Shown shown;
    void (*hold)();
    void (*release)();
  };
  const Case cases[] = {
      {"paused database", kDb3, kCompanionRan,
       [] { chgDbWriteCacheInstRunStatus(kDb3, KEMO_INST_RUN_PAUSE); },
       [] { chgDbWriteCacheInstRunStatus(kDb3, KEMO_INST_RUN_NORMAL); }},
      {"paused metadata database", KEMO_CFG_DB_ID, kCompanionRan,
       [] { chgDbWriteCacheInstRunStatus(KEMO_CFG_DB_ID, KEMO_INST_RUN_PAUSE); },
       [] { chgDbWriteCacheInstRunStatus(KEMO_CFG_DB_ID, KEMO_INST_RUN_NORMAL); }},
      {"server state 4", kDb3, kAbnormalLine, [] { (void)setKemoServState(4); },
       [] { (void)setKemoServState(3); }},
      {"all processors suspended", -1, kEventCounted, [] { ASSERT_EQ(0, hangAllDbProcessor()); },
       [] { ASSERT_EQ(0, wakeupAllDbProcessor()); }},
  };
  uint64_t versions[7] = {};  // next version by database id
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DbgLogCapture log;
    bool write = c.dbId >= 0;
    uint16_t processor = write ? 0 : 3;
    int32_t dbId = write ? c.dbId : kDb3;
    uint64_t before = stats(processor).okCount;
    c.hold();
    const char *abnormal = "KEMO server handle Db write request fail, KEMO server is abnormal.";
    size_t abnormalBefore = 0;
    if (c.shown == kAbnormalLine) {
      // The state is read as a pass begins: a pass still running from the
      // case before would take the requests below. Wait for one that saw it.
      notifyProcessorSemUp(dbId, write ? 2 : 1, 0);
      ASSERT_TRUE(waitFor([&] { return log.count(abnormal) >= 1; }));
      abnormalBefore = log.count(abnormal);
    }
    ASSERT_EQ(0, write ? reqtest::queueWrite(dbId, ++versions[dbId]) : reqtest::queueRead(dbId));
    if (write) {
      ASSERT_EQ(0, reqtest::queueWrite(kDb6, ++versions[kDb6]));
    }
    uint64_t ranWhileHeld = c.shown == kCompanionRan ? 1 : 0;
    if (c.shown == kCompanionRan) {
      ASSERT_TRUE(waitFor([&] { return stats(processor).okCount == before + 1; }));
    } else if (c.shown == kAbnormalLine) {
      ASSERT_TRUE(
          waitFor([&] { return log.count(abnormal) >= abnormalBefore + 2 && queuedEvents(processor) == 0; }));
    } else {
      ASSERT_TRUE(waitFor([&] { return queuedEvents(processor) == 0; }));
    }
    EXPECT_EQ(before + ranWhileHeld, stats(processor).okCount);
    c.release();
    notifyProcessorSemUp(dbId, write ? 2 : 1, 0);
    ASSERT_TRUE(waitFor([&] { return stats(processor).okCount == before + (write ? 2 : 1); }));
  }
  EXPECT_EQ(2, reqtest::fileVersion(path(kDb3)));
  EXPECT_EQ(3, reqtest::fileVersion(path(kDb6)));
  EXPECT_EQ(1, reqtest::fileVersion(m_dir.join("kemo_metadata.db")));
}

TEST_F(DbProcessorTest, HangingOneDatabaseStopsAtTheFirstFailure) {
  // Database 3: mode 0 read 3, write 0; mode 1 read 9, write 6; mode 2 read 15, write 12.
  dbProcessorTestFailSuspendOf(3);
  DbgLogCapture log;
  EXPECT_EQ(-1, hangDbProcessor(kDb3));
  EXPECT_EQ(1u, log.count("KEMO_WRITE_CTRL: suspend processor 3 fail."));
  EXPECT_EQ(0u, log.count("KEMO_WRITE_CTRL: begin suspend processor 0."));
  dbProcessorTestFailSuspendOf(KEMO_DB_PROCESSOR_NONE);

  log.clear();
  ASSERT_EQ(0, hangDbProcessor(kDb3));
  std::vector<std::string> order;
  for (const std::string &line : log.texts()) {
    if (line.find("suspend processor") != std::string::npos && line.find("success") != std::string::npos) {
      std::string rest = line.substr(line.find("processor ") + 10);
      order.push_back(rest.substr(0, rest.find(']')));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"3 success.", "0 success.", "9 success.", "6 success.",
                                             "15 success.", "12 success."}));
  // Suspended: a write of database 3 waits; after the per-database wakeup it runs.
  ASSERT_EQ(0, reqtest::queueWrite(kDb3, 1));
  ASSERT_TRUE(waitFor([] { return queuedEvents(0) == 0; }));
  EXPECT_EQ(0u, stats(0).okCount);
  wakeupDbProcessor(kDb3);
  ASSERT_TRUE(waitFor([] { return stats(0).okCount == 1; }));
}

// A mixed load from several threads: writes of three disk databases and of a
// read-cache database (whose writes take their disk stage), half of them with
// a client message, and reads with messages. Every request runs and its
// message is answered; under the sanitizers every request and message is
// freed exactly once.
TEST_F(DbProcessorTest, MixedLoadRunsEveryRequestOnce) {
  constexpr int32_t kCacheDb = 5;
  constexpr uint64_t kWrites = 40;
  constexpr uint64_t kReads = 60;
  reqtest::hostDb(kCacheDb, 15, path(kCacheDb), path(kCacheDb) + "_cache", true);
  auto writer = [](int32_t dbId) {
    for (uint64_t v = 1; v <= kWrites; v++) {
      void *message = v % 2 == 0 ? allocRemoteProcessMsg(16) : nullptr;
      ArchiveObj *archive = reqtest::emptyArchive();
      int32_t ret = insertDBReqToQueue(dbId, v, v, archive, nullptr, message, message != nullptr ? 16 : 0,
                                       KEMO_DISK_REQ_WRITE, KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
      EXPECT_EQ(0, ret);
      if (ret != 0) {
        freeArchiveObj(archive);
        freeRemoteProcessMsg(message);
      }
    }
  };
  auto reader = [](int32_t first) {
    const int32_t dbs[] = {KEMO_CFG_DB_ID, kDb3, kCacheDb, kDb6};
    for (uint64_t i = 0; i < kReads; i++) {
      void *message = allocRemoteProcessMsg(16);
      ArchiveObj *archive = reqtest::emptyArchive();
      int32_t ret = insertDBReqToQueue(dbs[(first + i) % 4], 0, 0, archive, nullptr, message, 16,
                                       KEMO_DISK_REQ_READ, KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
      EXPECT_EQ(0, ret);
      if (ret != 0) {
        freeArchiveObj(archive);
        freeRemoteProcessMsg(message);
      }
    }
  };
  std::vector<std::thread> producers;
  for (int32_t dbId : {KEMO_CFG_DB_ID, kDb3, kDb6, kCacheDb}) producers.emplace_back(writer, dbId);
  for (int32_t first : {0, 1}) producers.emplace_back(reader, first);
  for (std::thread &t : producers) t.join();
  // Four databases' writes, the cache database's disk stage and the reads.
  const uint64_t total = 4 * kWrites + kWrites + 2 * kReads;
  ASSERT_TRUE(waitFor([&] {
    uint64_t done = 0;
    for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) done += stats(id).okCount + stats(id).failCount;
    return done == total;
  }));
  for (int32_t dbId : {kDb3, kDb6, kCacheDb})
    EXPECT_EQ(static_cast<int64_t>(kWrites), reqtest::fileVersion(path(dbId)));
  EXPECT_EQ(static_cast<int64_t>(kWrites), reqtest::fileVersion(path(kCacheDb) + "_cache"));
  EXPECT_EQ(static_cast<int64_t>(kWrites), reqtest::fileVersion(m_dir.join("kemo_metadata.db")));
  uint64_t failed = 0;
  for (uint16_t id = 0; id < KEMO_DB_PROCESSOR_NUM; id++) failed += stats(id).failCount;
  EXPECT_EQ(0u, failed);
}

}  // namespace
