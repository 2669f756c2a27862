// Tests of the housekeeping thread: the df measurement through a stand-in
// program and the real one, the NVRAM rows (Paxos logs, request-control
// levels, write-through and write-back requests), the tick schedule and the
// thread's enable, park and exit.
#include "control/housekeeping.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/upgrade.h"
#include "control/write_cache.h"
#include "instance/inst_manager.h"
#include "platform/test_tmpdir.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "syslib/paxos/paxos.h"
#include "transaction/req_ctrl.h"

namespace {

std::mutex s_lock;
std::vector<uint32_t> s_queuedOps;
std::vector<std::string> s_measured;
int32_t s_measureResult = 0;
uint64_t s_usage = 0;

int32_t captureMonOp(uint32_t, uint32_t, uint32_t operation, void *, uint32_t) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_queuedOps.push_back(operation);
  return 0;
}

// Stands in for the df measurement. It writes *usage only when the canned result is 0, so a failed
// reading leaves the caller's variable alone, as the real measurement does in the tests below.
int32_t testMeasure(const char *device, uint64_t *usage) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_measured.emplace_back(device);
  if (s_measureResult == 0) *usage = s_usage;
  return s_measureResult;
}

// Sets the outcome of the next measurements and forgets earlier calls under one lock, so counts
// read afterwards start at zero. setUsage(-1, 0) makes measurements fail, yet they are still
// counted.
void setUsage(int32_t result, uint64_t usage) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_measureResult = result;
  s_usage = usage;
  s_measured.clear();
  s_queuedOps.clear();
}

// Returns a copy, so the caller compares it without holding the lock.
std::vector<uint32_t> queuedOps() {
  std::lock_guard<std::mutex> guard(s_lock);
  return s_queuedOps;
}

size_t measureCount() {
  std::lock_guard<std::mutex> guard(s_lock);
  return s_measured.size();
}

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    housekeepingTestReset();
    housekeepingTestSetMeasure(testMeasure);
    housekeepingTestSetMonOpQueue(captureMonOp);
    setUsage(0, 0);
    servStateTestReset();
    setKemoServState(KEMO_NORMAL_STATE);
    reqCtrlTestReset();
    clearCKemoWriteThroughInfo();
    instTestReset();
    paxosTestReset();
    upgradeTestResetDegradeDbs();
    kemoClsInfoTestReset();
  }
  void TearDown() override {
    housekeepingTestReset();
    servStateTestReset();
    reqCtrlTestReset();
    clearCKemoWriteThroughInfo();
    instTestReset();
    paxosTestReset();
    upgradeTestResetDegradeDbs();
  }
};

// ---- measurement ----

TEST(DfOutput, UsageIsTheFifthColumnOfTheDevicesLine) {
  const char *header = "Filesystem 1K-blocks Used Available Use% Mounted on\n";
  // The device may stand anywhere in the line, but the value comes from column five. The error
  // text names the device too, yet its fifth word is "file", so it yields no number.
  struct Case {
    const char *name;
    std::string output;
    bool found;
    uint64_t usage;
  } cases[] = {
      {"device line", std::string(header) + "/dev/nvram_adapter 1000 650 350 65% /QIR/kemo/nvram\n", true,
       65},
      {"tabs and runs of blanks", std::string(header) + "/dev/nvram_adapter\t 1000  650\t350   7% /x\n", true,
       7},
      {"full", "/dev/nvram_adapter 1000 1000 0 100% /x", true, 100},
      {"first naming line wins", "/dev/nvram_adapter 1 1 0 42% /a\n/dev/nvram_adapter 1 1 0 43% /b\n", true,
       42},
      {"device named later in the line", "nvram 1 1 0 12% /dev/nvram_adapter\n", true, 12},
      {"no line names the device", std::string(header) + "/dev/sda1 1000 650 350 65% /\n", false, 0},
      {"error text names the device", "df: /dev/nvram_adapter: No such file or directory\n", false, 0},
      {"short line", "/dev/nvram_adapter 1000 650\n", false, 0},
      {"usage not a number", "/dev/nvram_adapter 1000 650 350 -% /x\n", false, 0},
      {"empty usage after %", "/dev/nvram_adapter 1000 650 350 % /x\n", false, 0},
      {"empty output", "", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 999 is a marker that no case expects as a usage. Finding it unchanged after a failed parse
    // proves that parseDfUsage writes its result only on success.
    uint64_t usage = 999;
    EXPECT_EQ(c.found, parseDfUsage(c.output.c_str(), KEMO_NVRAM_DEVICE, &usage));
    EXPECT_EQ(c.found ? c.usage : 999u, usage);
  }
}

// A df stand-in: prints the contents of a file next to it, whatever it is asked.
class DfStandIn {
 public:
  explicit DfStandIn(const TestTmpDir &dir) : m_script(dir.join("df")), m_output(dir.join("df.out")) {
    std::ofstream script(m_script);
    // The script exits with 2 unless its first argument is the NVRAM device; otherwise it prints
    // the output file. Because it reads that file at each run, prints() can change the answer
    // without rewriting the script.
    script << "#!/bin/sh\n[ \"$1\" = \"" << KEMO_NVRAM_DEVICE << "\" ] || exit 2\nexec /bin/cat " << m_output
           << "\n";
    // Closing flushes the text and gives up the write descriptor before anything runs the script;
    // the system can refuse to execute a file that is still open for writing.
    script.close();
    // A file made through ofstream has no execute bit, so it has to be added here.
    chmod(m_script.c_str(), 0755);
  }
  // Replaces the earlier text. The stream closes at the end of the function, so the text is
  // complete before the next run of the script.
  void prints(const std::string &text) {
    std::ofstream out(m_output, std::ios::trunc);
    out << text;
  }
  const std::string &script() const { return m_script; }

 private:
  std::string m_script;
  std::string m_output;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(HousekeepingTest, MeasurementPassesThroughTheRatioFile) {
  TestTmpDir dir;
  DfStandIn df(dir);
  std::string ratio = dir.join("ratio.log");
  // Takes out the fixture's testMeasure, so that getWriteCacheRatio really runs the program and
  // goes through the ratio file.
  housekeepingTestSetMeasure(nullptr);
  housekeepingTestSetDf(df.script().c_str(), ratio.c_str());

  df.prints("Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/nvram_adapter 1000 650 350 65% /n\n");
  uint64_t usage = 0;
  ASSERT_EQ(0, getWriteCacheRatio(&usage));
  EXPECT_EQ(65u, usage);
  EXPECT_EQ("65\n", readFile(ratio));
  struct stat st = {};
  ASSERT_EQ(0, stat(ratio.c_str(), &st));
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(0660u, st.st_mode & 0777);

  // A reading that reads nothing is a failure, not 0 %.
  df.prints("Filesystem 1K-blocks Used Available Use% Mounted on\n");
  // A value that the failing calls must not touch; it also differs from the 65 left in the ratio
  // file's earlier reading, so a stale result would show.
  usage = 77;
  EXPECT_EQ(-1, getWriteCacheRatio(&usage));
  EXPECT_EQ(77u, usage);
  // getDiskRatio asks for another device, which the script answers with exit code 2 and no output.
  EXPECT_EQ(-1, getDiskRatio(&usage)) << "the stand-in fails for any other device";
  EXPECT_EQ(77u, usage);

  // The program cannot be run at all.
  std::string missing = dir.join("no_such_df");
  housekeepingTestSetDf(missing.c_str(), ratio.c_str());
  ServLogCapture log;
  EXPECT_EQ(-1, getWriteCacheRatio(&usage));
  EXPECT_EQ(1u, log.count("KEMO_RATIO:Fail to check mem ratio errno("));
  // Later tests must not be left with paths inside this test's temporary directory.
  housekeepingTestSetDf(nullptr, nullptr);
}

// The ratio file's path is a symbolic link here. The df output is valid and would give 65, so the
// -1 comes from the link alone, and the file it points to must keep its contents.
TEST_F(HousekeepingTest, RatioFileIsNeverFollowedThroughALink) {
  TestTmpDir dir;
  DfStandIn df(dir);
  df.prints("/dev/nvram_adapter 1000 650 350 65% /n\n");
  std::string victim = dir.join("victim");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the measurement starts.
  std::ofstream(victim) << "keep me\n";
  std::string ratio = dir.join("ratio.log");
  ASSERT_EQ(0, symlink(victim.c_str(), ratio.c_str()));
  housekeepingTestSetMeasure(nullptr);
  housekeepingTestSetDf(df.script().c_str(), ratio.c_str());
  uint64_t usage = 5;
  EXPECT_EQ(-1, getWriteCacheRatio(&usage));
  EXPECT_EQ(5u, usage);
  EXPECT_EQ("keep me\n", readFile(victim));
  housekeepingTestSetDf(nullptr, nullptr);
}

// The real df, on the file system that holds the test directory.
TEST_F(HousekeepingTest, RealDfMeasuresAMountedFileSystem) {
  TestTmpDir dir;
  std::string ratio = dir.join("ratio.log");
  housekeepingTestSetMeasure(nullptr);
  // A null program selects the real df, while the ratio file still goes to the test directory.
  housekeepingTestSetDf(nullptr, ratio.c_str());
  uint64_t usage = 1000;
  ASSERT_EQ(0, checkMediaRatio("/", &usage));
  struct statvfs fs = {};
  ASSERT_EQ(0, statvfs("/", &fs));
  uint64_t used = fs.f_blocks - fs.f_bfree;
  uint64_t total = used + fs.f_bavail;
  // Rounds up, as df does: 650 used of 1000 gives 65999 / 1000 = 65, and 651 gives 66099 / 1000 =
  // 66. The total leaves out blocks reserved for the superuser, because f_bavail does not count
  // them.
  uint64_t expected = total == 0 ? 0 : (used * 100 + total - 1) / total;
  // One point of slack either way, because the file system can change between the two readings.
  // The next check adds 1 to usage instead of subtracting from expected, which is unsigned and
  // would wrap at 0.
  EXPECT_LE(usage, expected + 1);
  EXPECT_GE(usage + 1, expected);
  housekeepingTestSetDf(nullptr, nullptr);
}

// ---- the NVRAM rows ----

TEST_F(HousekeepingTest, RequestControlFollowsTheUsageBands) {
  // The rows form one sequence and nothing is reset between them. The 100 % and failed rows expect
  // the mask 2 and limit 10 left by the 99 % row, and the 65 % row expects that same limit, so
  // reordering them changes what they test.
  struct Case {
    int32_t result;
    uint64_t usage;
    uint16_t mask;
    uint16_t limit;
  } cases[] = {
      {0, 0, 0, 0},
      {0, 69, 0, 0},
      {0, 70, 2, 30},
      {0, 79, 2, 30},
      {0, 80, 2, 20},
      {0, 89, 2, 20},
      {0, 90, 2, 10},
      {0, 99, 2, 10},
      {0, 100, 2, 10},  // 100 % matches no band: nothing
                        // changes
      {-1, 0, 2, 10},   // nor does a failed measurement
      {0, 65, 0, 10},   // off again; the limit stays as it was
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.usage) + (c.result != 0 ? " (failed)" : ""));
    setUsage(c.result, c.usage);
    processHandleCheckReqCtrl();
    EXPECT_EQ(c.mask, getKemoReqCtrlInfo());
    EXPECT_EQ(c.limit, getCurReqCtrlMaxNum());
  }
}

TEST_F(HousekeepingTest, WriteThroughAndBackAreAskedAtTheThresholds) {
  // Operation 29 is queued from 90 % up while the NVRAM reason is not set, and 28 below 70 % while
  // it is. Between the two nothing is queued, so usage that moves around one threshold does not
  // switch back and forth.
  struct Case {
    const char *name;
    int32_t result;
    uint64_t usage;
    bool nvramReason;
    std::vector<uint32_t> ops;
  } cases[] = {
      {"95 % without the reason", 0, 95, false, {29}}, {"90 % without the reason", 0, 90, false, {29}},
      {"95 % with the reason", 0, 95, true, {}},       {"89 % without the reason", 0, 89, false, {}},
      {"69 % with the reason", 0, 69, true, {28}},     {"70 % with the reason", 0, 70, true, {}},
      {"69 % without the reason", 0, 69, false, {}},   {"failed measurement", -1, 10, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reasons add up, so those of the previous case have to go before this case sets its own.
    clearCKemoWriteThroughInfo();
    if (c.nvramReason) setKemoWriteThroughInfo(KEMO_WT_REASON_NVRAM);
    setKemoWriteThroughInfo(KEMO_WT_REASON_MONITOR);  // the other reason does not count
    setUsage(c.result, c.usage);
    processHandleWriteThtoughCtrl();
    EXPECT_EQ(c.ops, queuedOps());
  }
}

TEST_F(HousekeepingTest, HighNvramUsageFreesPaxosLogsWhileWorking) {
  // Logs are freed from 60 % up, and only in states 3 and 6 of those tried: 60 in state 6 deletes,
  // 59 in state 3 does not, and 65 in state 2 does not either.
  struct Case {
    uint16_t state;
    uint64_t usage;
    uint32_t deletes;
  } cases[] = {{3, 65, 1}, {6, 60, 1}, {3, 59, 0}, {2, 65, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.usage));
    ServLogCapture log;
    housekeepingTestReset();
    housekeepingTestSetMeasure(testMeasure);
    setKemoServState(c.state);
    setUsage(0, c.usage);
    processHandleCheckNvramRatio();
    EXPECT_EQ(c.deletes, housekeepingTestLogDeleteCount());
  }
}

TEST_F(HousekeepingTest, PaxosLogsOfDiskDatabasesAreRemoved) {
  // Only the three disk databases may be handled, among them the metadata database with id 0. The
  // view and the memory database have Paxos ids of their own, 106 and 107, so handling them by
  // mistake would show in the recorded calls.
  struct Db {
    int32_t id;
    const char *name;
    int32_t storeType;
    int32_t paxosId;
  } dbs[] = {
      {0, "kemo_metadata.db", KEMO_DB_STORE_DISK, 100},
      {5, "disk5", KEMO_DB_STORE_DISK, 105},
      {6, "view6", KEMO_DB_STORE_VIEW, 106},
      {-2, "dd_database7", KEMO_DB_STORE_MEM, 107},
      {8, "disk8", KEMO_DB_STORE_DISK, 108},
  };
  for (const Db &db : dbs) {
    DbInstance inst = {};
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminating null.
    strncpy(inst.dbName, db.name, sizeof(inst.dbName) - 1);
    inst.dbId = db.id;
    inst.storeType = db.storeType;
    inst.paxosId = db.paxosId;
    ASSERT_EQ(0, instTestAddDbInst(&inst, nullptr));
  }
  ServLogCapture log;
  paxosTestSetRemoveLogsResult(5);  // a failure for every instance: each is logged, none stops the others
  EXPECT_EQ(0, processDBLogDelete());
  // Has room for more calls than the three expected, so an extra one would be counted.
  int32_t ids[8] = {};
  ASSERT_EQ(3u, paxosTestRemoveLogsCalls(ids, 8));
  EXPECT_EQ(100, ids[0]);
  EXPECT_EQ(105, ids[1]);
  EXPECT_EQ(108, ids[2]);
  EXPECT_EQ(3u, log.count("remove paoxs log failed, paxos return (5)"));
}

TEST_F(HousekeepingTest, RowsRunWhenTheTickCounterIsAMultipleOfTheirPeriod) {
  ASSERT_EQ(0, kemoAddDegradeDbInfo(7, "old_db", "gone_type"));  // row 4 then logs its pass
  // The cases place rows 0 to 2 at every 50 ticks, row 3 at every 6000 and row 4 at every 30000.
  // Counter 0 is a multiple of each period, so every row runs; 5950 and 29950 are multiples of 50
  // only.
  struct Case {
    uint64_t counter;
    size_t measures;   // rows 0 to 2 measure once each
    uint32_t deletes;  // row 3
    size_t degrade;    // row 4
  } cases[] = {
      {0, 3, 1, 1},    {1, 0, 0, 0},     {49, 0, 0, 0},    {50, 3, 0, 0},    {5950, 3, 0, 0},
      {6000, 3, 1, 0}, {29950, 3, 0, 0}, {30000, 3, 1, 1}, {30050, 3, 0, 0}, {60000, 3, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.counter);
    // A new capture for each case, so that row 4's message is counted for this tick alone.
    ServLogCapture log;
    housekeepingTestReset();
    housekeepingTestSetMeasure(testMeasure);
    housekeepingTestSetMonOpQueue(captureMonOp);
    // Measurements fail here, so high usage cannot free any logs and the delete count belongs to
    // row 3 alone.
    setUsage(-1, 0);
    runLogManagerTick(c.counter);
    EXPECT_EQ(c.measures, measureCount());
    EXPECT_EQ(c.deletes, housekeepingTestLogDeleteCount());
    EXPECT_EQ(c.degrade, log.count("the num of degrade db is 1."));
  }
}

// ---- the thread ----

// The thread's tick sleep waits until the test grants the tick.
std::mutex s_tickLock;
// Signals both ways: the thread has entered a sleep, or the test has granted ticks. Both sides
// wait on it, hence notify_all.
std::condition_variable s_tickCv;
// Sleeps entered so far; s_granted is the number that may end. Sleep n returns once s_granted is
// at least n.
uint64_t s_sleeps = 0;
uint64_t s_granted = 0;

// Replaces the tick sleep and ignores its length. Grants may be given ahead: with one sleep
// entered, grantTicks(49) lets sleeps 1 to 49 return and holds the thread in sleep 50.
void gatedSleep(uint32_t) {
  std::unique_lock<std::mutex> lock(s_tickLock);
  s_sleeps++;
  s_tickCv.notify_all();
  s_tickCv.wait(lock, [] { return s_granted >= s_sleeps; });
}

// Entering sleep n shows that the rows of the tick before it have finished, so their counts can be
// checked. The 30 s limit turns a stuck thread into a failure. A failed ASSERT here leaves only
// this helper, and the calling test goes on.
void waitForSleeps(uint64_t n) {
  std::unique_lock<std::mutex> lock(s_tickLock);
  ASSERT_TRUE(s_tickCv.wait_for(lock, std::chrono::seconds(30), [n] { return s_sleeps >= n; }));
}

void grantTicks(uint64_t n) {
  std::lock_guard<std::mutex> lock(s_tickLock);
  s_granted += n;
  s_tickCv.notify_all();
}

TEST_F(HousekeepingTest, ThreadRunsWhileEnabledAndKeepsItsPhase) {
  {
    std::lock_guard<std::mutex> lock(s_tickLock);
    s_sleeps = 0;
    s_granted = 0;
  }
  // Installed before the thread is created, so that even its first sleep stops at the gate.
  housekeepingTestSetTickSleep(gatedSleep);
  setUsage(-1, 0);
  ServLogCapture log;
  ASSERT_EQ(0, initLogManager());

  // First enable: tick 0 runs every row, then the thread sleeps.
  ASSERT_EQ(0, startHandleLogDelete());
  waitForSleeps(1);
  EXPECT_EQ(3u, measureCount());
  EXPECT_EQ(1u, housekeepingTestLogDeleteCount());
  grantTicks(49);
  waitForSleeps(50);
  EXPECT_EQ(3u, measureCount()) << "ticks 1 to 49 run nothing";

  // Disabled during the sleep after tick 49: the thread counts tick 50
  // and parks before running it.
  ASSERT_EQ(0, stopHandleLogDelete());
  grantTicks(1);
  // A parked thread enters no further sleep, so waitForSleeps could not see this step; the tick
  // counter can.
  ASSERT_TRUE(housekeepingTestWaitTickCount(50, 30000));
  EXPECT_EQ(3u, measureCount());

  // Enabled again: the counter goes on at 50, so the half-second rows run
  // and the one-minute row, which a fresh counter would run, does not.
  ASSERT_EQ(0, startHandleLogDelete());
  // 50 ticks have been granted by now, so the thread runs tick 50 and stops in sleep 51.
  waitForSleeps(51);
  EXPECT_EQ(6u, measureCount());
  EXPECT_EQ(1u, housekeepingTestLogDeleteCount());
  grantTicks(1);
  ASSERT_TRUE(housekeepingTestWaitTickCount(51, 30000));

  waitForSleeps(52);
  ASSERT_EQ(0, stopHandleLogDelete());
  // Releases sleep 52 with plenty to spare, so that the gate cannot keep the thread from reaching
  // its exit.
  grantTicks(1000);
  EXPECT_EQ(0, exitLogManager());
  EXPECT_EQ(1u, log.count("Log manager process thread has been exited."));
  // The gate is removed only after the thread has ended, so no sleep can still be waiting in it.
  housekeepingTestSetTickSleep(nullptr);
}

// The thread is never enabled here, so exit has to wake it from its first park. The tick count of
// 0 shows that it ended without running a tick.
TEST_F(HousekeepingTest, ParkedThreadEndsAtExit) {
  ServLogCapture log;
  ASSERT_EQ(0, initLogManager());
  EXPECT_EQ(0, exitLogManager());
  EXPECT_EQ(1u, log.count("Log manager process thread has been exited."));
  EXPECT_EQ(0u, housekeepingTestTickCount());
}

}  // namespace
