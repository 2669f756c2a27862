// Tests of the exception decisions: each error type's reaction on server
// state, cluster epoch, Paxos-log deletion and events; the counting windows
// of corrupt-file reports with a test clock; the Paxos-log exception records.
#include "control/exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "control/housekeeping.h"
#include "platform/dbg_log.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "syslib/cluster/cluster_events_stub.h"

namespace {

// The SQL-error records take their time in nanoseconds, so the test clock counts in the same unit.
constexpr uint64_t kSecond = 1000000000ULL;
// Equal to g_min_refresh_interval_time: 86400 times 1000000000 ns is 86400000000000 ns.
constexpr uint64_t kDay = 86400 * kSecond;
// Not zero, so that an epoch a reaction set to 0 can be told from one it left alone.
constexpr uint32_t kEpoch = 5;

std::atomic<uint64_t> s_nowNs{0};
// Guards the recorded vectors and the measurement answer below. It is not recursive and the hooks
// take it themselves, so a test must not hold it while calling code that may log, sleep or
// measure.
std::mutex s_lock;
std::vector<uint32_t> s_sleeps;
std::vector<std::string> s_logLines;
std::vector<std::string> s_measured;
int32_t s_measureResult = 0;
uint64_t s_usage = 0;

uint64_t testClock() { return s_nowNs.load(); }

void recordSleep(uint32_t ticks) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_sleeps.push_back(ticks);
}

void captureLog(int, const char *text) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_logLines.emplace_back(text);
}

// Stands in for the usage measurement. The device is recorded even when the measurement is to
// fail, but usage is then left unwritten, as a failed measurement has no value to give.
int32_t testMeasure(const char *device, uint64_t *usage) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_measured.emplace_back(device);
  if (s_measureResult == 0) *usage = s_usage;
  return s_measureResult;
}

uint32_t epoch() {
  // Matches neither 0 nor kEpoch, so an epoch that was not read fails the comparison instead of
  // passing as one of them.
  uint32_t value = 0xFFFFFFFF;
  (void)getKemoClsEpoch(&value);
  return value;
}

class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts well above zero, so that a time of 0 in a record cannot be mistaken for the current
    // time.
    s_nowNs = 1000 * kSecond;
    {
      std::lock_guard<std::mutex> guard(s_lock);
      s_sleeps.clear();
      s_logLines.clear();
      s_measured.clear();
      s_measureResult = 0;
      s_usage = 0;
    }
    // The hooks are in place before initExceptModule runs, so nothing the module does in a test
    // reaches the real clock, sleep or log.
    DBG_TestSetSyslogSink(captureLog);
    exceptionTestSetClock(testClock);
    exceptionTestSetSleep(recordSleep);
    housekeepingTestReset();
    housekeepingTestSetMeasure(testMeasure);
    clusterEventsTestReset();
    servStateTestReset();
    setKemoServState(KEMO_NORMAL_STATE);
    setFeatureWord(0);
    ASSERT_EQ(0, initExceptModule());
  }
  void TearDown() override {
    // Empties both registries while the test hooks still stand; the log sink goes last, so lines
    // logged during the clean-up are still captured.
    EXPECT_EQ(0, exitExceptModule());
    exceptionTestSetClock(nullptr);
    exceptionTestSetSleep(nullptr);
    housekeepingTestReset();
    clusterEventsTestReset();
    kemoClsInfoTestReset();
    servStateTestReset();
    DBG_TestSetSyslogSink(nullptr);
  }
  // Replaces the whole cluster record, not just the feature word, so each call also puts the epoch
  // back to kEpoch.
  static void setFeatureWord(uint64_t word) {
    KemoClsInfo info = {};
    info.masterId = KEMO_CLS_INVALID_NODE;
    info.slaveId = KEMO_CLS_INVALID_NODE;
    info.epoch = kEpoch;
    info.startWorkFeature = word;
    kemoClsInfoTestSet(&info);
  }
  // Counts matching lines, not matches: a line that holds part twice counts once. Lines gather
  // over the whole test, since only SetUp clears them.
  static size_t logCount(const std::string &part) {
    std::lock_guard<std::mutex> guard(s_lock);
    size_t n = 0;
    for (const std::string &line : s_logLines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Gives 0 for a database without a record; the first counted report already makes it 1, so the
  // two cases stay apart.
  static uint32_t counted(int32_t dbId) {
    DbSqlErrorView view = {};
    return exceptionTestGetSqlError(dbId, &view) ? view.totalSqlErrNum : 0;
  }
  // A failed ASSERT leaves this helper only; the calling test goes on.
  static void reportMalformed(int32_t dbId) {
    DbProcReqContextHead context = {};
    context.dbId = dbId;
    ASSERT_EQ(0, processException(KEMO_EXCEPT_MALFORMED, &context));
  }
  // The handler gets the address of this function's own parameter, which is valid only until the
  // call returns.
  static int32_t reportPaxosLog(int32_t id) { return processException(KEMO_EXCEPT_PAXOS_LOG_FILE, &id); }
};

// One row per decision. On a full medium, the processor mode picks the device: mode 1 measures
// /dev/nvram_adapter, mode 0 /dev/md200, and mode 2 measures nothing. At 100 % the state goes to 4
// and the epoch stays 5; at 99 %, or when the measurement fails, the state stays and the epoch
// becomes 0.
TEST_F(ExceptionTest, EachErrorTypeReacts) {
  struct Case {
    const char *name;
    uint32_t type;
    uint16_t serverState;  // state before the report
    uint64_t feature;      // start-work feature word
    // Any answer but 0 means the NVRAM state could not be read; a failed write then leaves the
    // server state alone, even if nvramState says 2.
    int32_t nvramResult;   // getNvramState's answer
    uint16_t nvramState;
    uint32_t opType;        // 1 read, 2 write
    uint16_t mode;          // processor mode
    int32_t measureResult;  // usage measurement
    uint64_t usage;
    int32_t expectResult;
    uint16_t expectState;
    uint32_t expectEpoch;
    uint32_t expectLogDeletes;
    std::vector<std::string> expectMeasured;
    uint32_t expectEvents;
  } cases[] = {
      {"disk error", 1, 3, 0, -1, 0, 2, 0, 0, 0, 0, 4, kEpoch, 0, {}, 0},
      {"failed read only logs", 0, 3, KEMO_FEATURE_NVRAM, 0, 2, 1, 0, 0, 0, 0, 3, kEpoch, 0, {}, 0},
      {"failed write, NVRAM failed", 0, 3, KEMO_FEATURE_NVRAM, 0, 2, 2, 0, 0, 0, 0, 4, kEpoch, 0, {}, 0},
      {"failed write, NVRAM fine", 0, 3, KEMO_FEATURE_NVRAM, 0, 1, 2, 0, 0, 0, 0, 3, kEpoch, 0, {}, 0},
      {"failed write, NVRAM state unknown",
       0,
       3,
       KEMO_FEATURE_NVRAM,
       -1,
       2,
       2,
       0,
       0,
       0,
       0,
       3,
       kEpoch,
       0,
       {},
       0},
      {"failed write without NVRAM feature",
       0,
       3,
       KEMO_FEATURE_SEP_DEPLOY,
       0,
       2,
       2,
       0,
       0,
       0,
       0,
       3,
       kEpoch,
       0,
       {},
       0},
      {"read-only file", 3, 3, 0, 0, 2, 2, 0, 0, 100, 0, 3, kEpoch, 0, {}, 0},
      {"NVRAM full at 99 %", 5, 3, 0, 0, 0, 2, 1, 0, 99, 0, 3, 0, 1, {"/dev/nvram_adapter"}, 0},
      {"NVRAM full at 100 %", 5, 3, 0, 0, 0, 2, 1, 0, 100, 0, 4, kEpoch, 1, {"/dev/nvram_adapter"}, 0},
      {"RAID full at 100 %", 5, 6, 0, 0, 0, 2, 0, 0, 100, 0, 4, kEpoch, 1, {"/dev/md200"}, 0},
      {"RAID unmeasurable", 5, 3, 0, 0, 0, 2, 0, -1, 100, 0, 3, 0, 1, {"/dev/md200"}, 0},
      {"memory copy full", 5, 3, 0, 0, 0, 2, 2, 0, 100, 0, 3, 0, 1, {}, 0},
      {"full while not working", 5, 2, 0, 0, 0, 2, 1, 0, 50, 0, 2, 0, 0, {"/dev/nvram_adapter"}, 0},
      {"corrupt file", 6, 3, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, {}, 1},
      {"type not in the table", 2, 3, 0, 0, 0, 2, 0, 0, 0, -1, 3, kEpoch, 0, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one process, so each starts by undoing what the one before left: server state,
    // epoch, event count, log-deletion count and recordings.
    setKemoServState(c.serverState);
    setFeatureWord(c.feature);
    clusterEventsTestReset();
    // Set after the reset above, which would otherwise be free to discard the answer; the
    // measurement hook below follows its own reset for the same reason.
    clusterEventsTestSetNvramState(c.nvramResult, c.nvramState);
    housekeepingTestReset();
    housekeepingTestSetMeasure(testMeasure);
    {
      // The lock is released before processException, whose hooks take it on this same thread and
      // would otherwise block for good.
      std::lock_guard<std::mutex> guard(s_lock);
      s_measured.clear();
      s_sleeps.clear();
      s_measureResult = c.measureResult;
      s_usage = c.usage;
    }
    DbProcReqContextHead context = {};
    context.dbId = 12;
    context.processorMode = c.mode;
    context.opType = c.opType;
    EXPECT_EQ(c.expectResult, processException(c.type, &context));
    EXPECT_EQ(c.expectState, getKemoServState());
    EXPECT_EQ(c.expectEpoch, epoch());
    EXPECT_EQ(c.expectLogDeletes, housekeepingTestLogDeleteCount());
    EXPECT_EQ(c.expectEvents, clusterEventsTestErrorEventCount());
    std::lock_guard<std::mutex> guard(s_lock);
    EXPECT_EQ(c.expectMeasured, s_measured);
    // Only the medium-full decision waits (3 s) before it measures again.
    EXPECT_EQ(c.type == 5 ? std::vector<uint32_t>{300} : std::vector<uint32_t>{}, s_sleeps);
  }
  // Counted over all rows: only the row of type 2 has no table entry.
  EXPECT_EQ(1u, logCount("Unknown error (2)."));
  // The two rows at 100 % log this line; 99 %, the failed measurement and the memory copy do not.
  EXPECT_EQ(2u, logCount("Media(")) << "one line per medium found full";
}

TEST_F(ExceptionTest, CorruptFileCountsTheDatabaseAndSendsEventFour) {
  reportMalformed(21);
  EXPECT_EQ(1u, counted(21));
  EXPECT_EQ(1, isDbMalformedStatus(21));
  uint32_t code = 0;
  // A value the event cannot have by chance, so the 0 expected below must have been written by the
  // call.
  uint32_t length = 99;
  ASSERT_TRUE(clusterEventsTestLastErrorEvent(&code, &length));
  EXPECT_EQ(4u, code);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(1u, logCount("Db is malformed, need elect master."));
  // Without a context nothing is counted, the rest happens.
  EXPECT_EQ(0, processException(KEMO_EXCEPT_MALFORMED, nullptr));
  EXPECT_EQ(2u, clusterEventsTestErrorEventCount());
  EXPECT_EQ(1u, counted(21));
}

// A report counts when the malformed flag is clear and more than 3 s have passed since the last
// counted one. At exactly 3 s it is refused and the flag stays 0. One nanosecond later it counts,
// which also shows that a refused report does not move the time of the last counted one.
TEST_F(ExceptionTest, CorruptFileReportsCountOncePerIncident) {
  struct Step {
    const char *name;
    uint64_t advanceNs;   // before the step
    bool clearMalformed;  // the database's stop ran before the report
    uint32_t expectCount;
    uint8_t expectMalformed;
  } steps[] = {
      {"first report creates the record", 0, false, 1, 1},
      {"1 s later, still malformed", kSecond, false, 1, 1},
      {"stopped, but only 3 s since the counted one", 2 * kSecond, true, 1, 0},
      {"stopped and more than 3 s", 1, false, 2, 1},
      {"malformed again, long after", 100 * kSecond, false, 2, 1},
      {"stopped, 4 s later", 4 * kSecond, true, 3, 1},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s_nowNs += s.advanceNs;
    if (s.clearMalformed) setDbMalformedStatus(30, 0);
    addDbSqlErrorNum(30);
    EXPECT_EQ(s.expectCount, counted(30));
    EXPECT_EQ(s.expectMalformed, isDbMalformedStatus(30));
  }
}

// The window is measured from its first counted report, not from the latest one.
TEST_F(ExceptionTest, CountingWindowRestartsAfterTwentyFourHours) {
  uint64_t first = s_nowNs;
  addDbSqlErrorNum(40);
  // Reports at 4, 8 and 12 s after the first, each past the 3 s gap and with the flag cleared,
  // bring the count from 1 to 4.
  for (int i = 0; i < 3; i++) {
    s_nowNs += 4 * kSecond;
    setDbMalformedStatus(40, 0);
    addDbSqlErrorNum(40);
  }
  EXPECT_EQ(4u, counted(40));
  s_nowNs = first + kDay;  // exactly 24 h: the same window
  setDbMalformedStatus(40, 0);
  addDbSqlErrorNum(40);
  EXPECT_EQ(5u, counted(40));
  s_nowNs = first + kDay + 1;
  // The flag is still set and the last counted report is 1 ns old, either of which would refuse a
  // report inside the window. An expired window comes first: the record starts over with count 1
  // and both times set to now.
  addDbSqlErrorNum(40);
  DbSqlErrorView view = {};
  ASSERT_TRUE(exceptionTestGetSqlError(40, &view));
  EXPECT_EQ(1u, view.totalSqlErrNum);
  EXPECT_EQ(1, view.isMalformed);
  EXPECT_EQ(first + kDay + 1, view.firstSqlErrTime);
  EXPECT_EQ(first + kDay + 1, view.lastSqlErrTime);
}

TEST_F(ExceptionTest, TenIncidentsWithinADayReachTheLimit) {
  for (uint32_t i = 1; i <= 10; i++) {
    SCOPED_TRACE(i);
    // Does nothing in the first pass, where no record exists yet; later it lets the next report
    // count.
    setDbMalformedStatus(50, 0);
    addDbSqlErrorNum(50);
    // Steps of 4 s clear the 3 s gap and put the tenth report 36 s after the first, far inside the
    // 24-hour window.
    s_nowNs += 4 * kSecond;
    EXPECT_EQ(i, counted(50));
    EXPECT_EQ(i >= 10, isDbSqlErrorUpperLimit(50));
  }
  // A database without a record is below the limit, and the count of database 50 does not carry
  // over to 51.
  EXPECT_FALSE(isDbSqlErrorUpperLimit(51));
  addDbSqlErrorNum(51);
  EXPECT_FALSE(isDbSqlErrorUpperLimit(51));
  EXPECT_TRUE(isDbSqlErrorUpperLimit(50));
}

TEST_F(ExceptionTest, RecordsOfUnknownDatabasesAndDeletion) {
  EXPECT_EQ(0, isDbMalformedStatus(60));
  setDbMalformedStatus(60, 1);  // no record: nothing is created
  EXPECT_EQ(0, isDbMalformedStatus(60));
  addDbSqlErrorNum(60);
  addDbSqlErrorNum(61);
  delDbSqlInfo(60);
  EXPECT_EQ(0, isDbMalformedStatus(60));
  EXPECT_EQ(0u, counted(60));
  EXPECT_EQ(1, isDbMalformedStatus(61));
  EXPECT_EQ(1u, logCount("Delete exception info, dbId:60"));
  delDbSqlInfo(60);  // nothing left to delete
  // Still one line: deleting a missing record logs nothing.
  EXPECT_EQ(1u, logCount("Delete exception info, dbId:60"));
}

TEST_F(ExceptionTest, PaxosLogRecordsHoldFiftyOneAndDeleteByDatabase) {
  ASSERT_EQ(0, reportPaxosLog(7));
  ASSERT_EQ(0, reportPaxosLog(7));  // the same database twice: two records
  // Ids 100 to 148 are 49 records; with the two of database 7 that fills all 51 places.
  for (int32_t id = 100; id < 149; id++) ASSERT_EQ(0, reportPaxosLog(id));  // 51 now
  EXPECT_EQ(-1, reportPaxosLog(200));
  EXPECT_EQ(1u, logCount("KEMO_EXCEPTION: the number of exception record is 51."));
  // A refused report leaves no record behind.
  EXPECT_EQ(0, isCheckExistTheExcepiton(200, 0, KEMO_EXCEPT_PAXOS_LOG_FILE));

  // The Paxos id 3 was never reported; the record is found by database id alone.
  EXPECT_EQ(1, isCheckExistTheExcepiton(7, 3, KEMO_EXCEPT_PAXOS_LOG_FILE));
  EXPECT_EQ(0, isCheckExistTheExcepiton(7, 3, KEMO_EXCEPT_MALFORMED));  // no check for type 6
  EXPECT_EQ(0, isCheckExistTheExcepiton(7, 3, 2));                      // not in the table
  // A type without a delete function gives 0 as well, so the result alone does not tell that
  // something was removed; the next check shows the record is still there.
  EXPECT_EQ(0, deleteException(7, 3, KEMO_EXCEPT_MALFORMED));
  EXPECT_EQ(1, isCheckExistTheExcepiton(7, 3, KEMO_EXCEPT_PAXOS_LOG_FILE));

  EXPECT_EQ(0, deleteException(7, 3, KEMO_EXCEPT_PAXOS_LOG_FILE));  // removes both
  EXPECT_EQ(0, isCheckExistTheExcepiton(7, 3, KEMO_EXCEPT_PAXOS_LOG_FILE));
  EXPECT_EQ(1, isCheckExistTheExcepiton(100, 0, KEMO_EXCEPT_PAXOS_LOG_FILE));
  // Removing both records of database 7 leaves 49, so exactly two more fit. Had one stayed behind,
  // the report of 201 would already be refused.
  EXPECT_EQ(0, reportPaxosLog(200));
  EXPECT_EQ(0, reportPaxosLog(201));
  EXPECT_EQ(-1, reportPaxosLog(202));  // 51 again
  EXPECT_EQ(-1, processException(KEMO_EXCEPT_PAXOS_LOG_FILE, nullptr));
}

TEST_F(ExceptionTest, ExitFreesEveryRecord) {
  addDbSqlErrorNum(70);
  ASSERT_EQ(0, reportPaxosLog(70));
  EXPECT_EQ(0, exitExceptModule());
  // Both registries can still be asked after the exit and answer as if nothing had been reported.
  EXPECT_EQ(0, isDbMalformedStatus(70));
  EXPECT_EQ(0, isCheckExistTheExcepiton(70, 0, KEMO_EXCEPT_PAXOS_LOG_FILE));
  // Starts the module again, so that TearDown's own exit has a running module to end.
  ASSERT_EQ(0, initExceptModule());
  // Ids 0 to 50 fill all 51 places, which fails if the record from before the exit still counted.
  for (int32_t id = 0; id < 51; id++) ASSERT_EQ(0, reportPaxosLog(id));  // the count started again
  EXPECT_EQ(-1, reportPaxosLog(51));
}

}  // namespace
