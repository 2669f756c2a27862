// Tests of the logging core: level filters, the line layout, the group limit
// and the per-call-site buckets, against captured syslog writes and a test
// clock. The configuration is loaded from files below a private root.
#include "platform/dbg_log.h"
#include "platform/log_config.h"
#include "platform/log_test_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds module 603, code 258 and function "f" fixed for both helpers, so a test built on them
// varies just the time, the text, the level, the module name or the source line.
class DbgLogTest : public LogFixture {
 protected:
  // The line DBG_Log writes for module 603, code 258, function "f".
  static std::string line(uint64_t sec, const char *level, const std::string &msg, const std::string &module,
                          int srcLine = 1) {
    char text[512];
    // The id field is the fixed text 15000 followed by the module and the code as four hex digits
    // each: 603 is 025b and 258 is 0102. The microseconds are fixed at zero because logAt sets
    // whole seconds; a test with a fraction has to spell out its own line.
    snprintf(text, sizeof text, "[%5lu.000000][15000025b0102][%s][%s][%s][f,%d][%s]\n",
             static_cast<unsigned long>(sec), level, msg.c_str(), module.c_str(), srcLine,
             program_invocation_short_name);
    return text;
  }

  static void logAt(uint64_t sec, const char *msg) {
    setClock(sec * kSecond);
    DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "%s", msg);
  }
};

TEST_F(DbgLogTest, WritesTheExactLineAtThePriorityOfTheLevel) {
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo_serv\n");
  load();
  // The clock counts nanoseconds. 5678 of them are 5 whole microseconds and a rest that is cut
  // off, which gives the stamp " 1234.000005", with the seconds padded to five places.
  setClock(1234 * kSecond + 5678);
  DBG_Log(603, LOG_LEVEL_INFO, "f", 10, 258, "hello");
  std::vector<CapturedLine> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].priority, 5);
  EXPECT_EQ(got[0].text, std::string("[ 1234.000005][15000025b0102][INFO][hello][kemo_serv][f,10][") +
                             program_invocation_short_name + "]\n");
}

// Each row loads the configuration afresh, logs one line and checks both whether it was written
// and at which syslog priority. The rows without a device level show that INFO (4) is the limit
// then: 4 passes and 5 does not. A level stored in the device replaces that limit, upwards (5) or
// downwards (2).
TEST_F(DbgLogTest, LevelPassesWhenNotAboveTheEffectiveLevel) {
  struct Case {
    const char *what;
    int deviceLevel;  // -1: no device; 0: device without a level for the module
    bool deviceFails;
    int32_t level;
    int priority;  // -1: nothing written
  };
  const Case cases[] = {
      {"no device, CRI", -1, false, 1, 0},
      {"no device, ERR", -1, false, 2, 3},
      {"no device, WARN", -1, false, 3, 4},
      {"no device, INFO", -1, false, 4, 5},
      {"no device, DBG", -1, false, 5, -1},
      {"level 6", -1, false, 6, -1},
      {"negative level", -1, false, -1, -1},
      {"device without level, INFO", 0, false, 4, 5},
      {"device without level, DBG", 0, false, 5, -1},
      {"device level 5, DBG", 5, false, 5, 7},
      {"device level 2, WARN", 2, false, 3, -1},
      {"device level 2, ERR", 2, false, 2, 3},
      {"device fails, INFO", 0, true, 4, 5},
      {"device fails, DBG", 0, true, 5, -1},
  };
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Rows with 0 or -1 set nothing, so the device has no level for the module and the default
    // limit stays in force.
    if (c.deviceLevel > 0) setDeviceLevel(603, static_cast<uint8_t>(c.deviceLevel));
    failDevice(c.deviceFails);
    load(1, c.deviceLevel >= 0);
    DBG_Log(603, c.level, "f", 1, 258, "x");
    std::vector<CapturedLine> got = lines();
    // A failing device adds a line of its own before the tested one. Counting it separately lets
    // the same size checks serve rows with and without a failure.
    size_t deviceFailLines = countContaining("execute ioctl get log level fail\n");
    // The failure line is expected just for levels 0 to 5, since a level outside that range is
    // dropped before the device is asked.
    EXPECT_EQ(deviceFailLines, c.deviceFails && c.level >= 0 && c.level <= 5 ? 1u : 0u);
    if (c.priority < 0) {
      EXPECT_EQ(got.size(), deviceFailLines);
    } else {
      ASSERT_EQ(got.size(), deviceFailLines + 1);
      EXPECT_EQ(got.back().priority, c.priority);
      EXPECT_NE(got.back().text.find(std::string("][") + g_aszLogLevelName[c.level] + "][x]"),
                std::string::npos);
    }
    // Takes back the level of this row; otherwise a later row with deviceLevel 0, which sets none,
    // would still find it in the device.
    setDeviceLevel(603, 0);
  }
}

// The record takes over the device's level on the first line whose own level is in range. Level 6
// leaves it at 0, and the DBG line then fetches and stores 5.
TEST_F(DbgLogTest, DeviceLevelIsStoredInTheModuleRecord) {
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo\n");
  setDeviceLevel(603, 5);
  load(1, true);
  DBG_Log(603, 6, "f", 1, 258, "dropped before the device is asked");
  EXPECT_EQ(search_pid_conf(603)->level.load(), 0);
  DBG_Log(603, LOG_LEVEL_DBG, "f", 1, 258, "x");
  EXPECT_EQ(search_pid_conf(603)->level.load(), 5);
}

// The range check comes before the group limit and the decision not to write level 0 comes after
// it. So 6 and -1 change neither the count nor the period start, while level 0 uses up the single
// line that num=1 grants.
TEST_F(DbgLogTest, OutOfRangeLevelsLeaveTheGroupUntouchedAndLevelZeroIsCountedUnwritten) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=9,num=1,interval=1\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=9\n");
  load();
  LogGroupLimit *g = search_gid_conf(9);
  ASSERT_NE(g, nullptr);
  DBG_Log(603, 6, "f", 1, 258, "x");
  DBG_Log(603, -1, "f", 1, 258, "x");
  EXPECT_EQ(g->printed, 0u);
  EXPECT_EQ(g->periodStart.tv_sec, 0);

  DBG_Log(603, LOG_LEVEL_NONE, "f", 1, 258, "x");
  EXPECT_EQ(g->printed, 1u);
  EXPECT_TRUE(lines().empty());

  // The allowance is already spent by the unwritten level 0 line, so this one is suppressed and
  // the report is the sole output.
  DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "x");
  EXPECT_EQ(texts(), std::vector<std::string>{"kemo: 1 callbacks suppressed[___ratelimit3].\n"});
}

// The angle-bracket id stands in for a missing name in the log line, but the suppression report
// prints the empty name as it is and so begins with a colon. Module 700 is not configured at all:
// it has no group, and its line passes.
TEST_F(DbgLogTest, ModuleWithoutNamePrintsItsIdAndReportsAnEmptyName) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=9,num=1,interval=1\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 gid=9\n");
  load();
  DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "one");
  DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "two");
  DBG_Log(700, LOG_LEVEL_INFO, "f", 1, 258, "three");
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 3u);
  // No clock is set here, so the expected stamp of 1000 seconds is the fixture's start time.
  EXPECT_EQ(got[0], line(1000, "INFO", "one", "<603>"));
  EXPECT_EQ(got[1], ": 1 callbacks suppressed[___ratelimit3].\n");
  EXPECT_NE(got[2].find("[three][<700>][f,1]"), std::string::npos);
}

// A name of up to 32 characters is printed whole. A longer one keeps its first 29 characters, then
// two dots and its last character, 32 in all: the 33-character name ending in 6 becomes
// "...012..6".
TEST_F(DbgLogTest, LongFunctionNamesAreCutToThirtyTwoCharacters) {
  const struct {
    std::string name;
    std::string printed;
  } cases[] = {
      {"", ""},
      {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
      {"abcdefghijklmnopqrstuvwxyz0123456", "abcdefghijklmnopqrstuvwxyz012..6"},
      {std::string(100, 'a') + "Z", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa..Z"},
  };
  load();
  for (const auto &c : cases) {
    clearLines();
    DBG_Log(603, LOG_LEVEL_INFO, c.name.c_str(), 7, 258, "x");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].text.find("][" + c.printed + ",7]["), std::string::npos) << lines()[0].text;
  }
}

// Both halves of the id are cut to 16 bits, so different inputs can share one id: code 0x10102
// prints the same as 258 (0x0102).
TEST_F(DbgLogTest, IdJoinsTheModuleAndTheLowSixteenBitsOfTheCode) {
  const struct {
    uint32_t pid;
    uint32_t code;
    const char *id;
  } cases[] = {
      {603, 258, "15000025b0102"},
      {603, 0x10102, "15000025b0102"},
      {603, 0xFFFF, "15000025bffff"},
      {0x10005, 1, "1500000050001"},  // module-id bits above bit 15 are lost
  };
  load();
  for (const auto &c : cases) {
    clearLines();
    DBG_Log(c.pid, LOG_LEVEL_INFO, "f", 1, c.code, "x");
    ASSERT_EQ(lines().size(), 1u);
    // The stamp field takes 14 characters: two brackets, five for the seconds, the point and six
    // for the microseconds. The id field therefore starts at offset 14, and the 2 added to the
    // length covers its brackets.
    EXPECT_EQ(lines()[0].text.substr(14, strlen(c.id) + 2), std::string("[") + c.id + "]") << lines()[0].text;
  }
}

// 159 characters are the longest message that fits; one more and the whole line gives way to an
// error line at priority 6, with no cut-off message written. The two functions word that line
// differently.
TEST_F(DbgLogTest, MessageThatDoesNotFitIsReplacedByTheFailureLine) {
  load();
  std::string fits(159, 'm');
  DBG_Log(603, LOG_LEVEL_INFO, "f", 10, 258, "%s", fits.c_str());
  DBG_Log(603, LOG_LEVEL_INFO, "f", 10, 258, "%s", (fits + "m").c_str());
  DRUK_log(603, LOG_LEVEL_INFO, "f", 11, 258, "%s", (fits + "m").c_str());
  std::vector<CapturedLine> got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, line(1000, "INFO", fits, "<603>", 10));
  EXPECT_EQ(got[1].priority, 6);
  EXPECT_EQ(got[1].text, "DBG_Log: vsnprintf_s fail, err is -1 in f func, 10 line [DBG_Log,1033].\n");
  EXPECT_EQ(got[2].priority, 6);
  EXPECT_EQ(got[2].text, "vsnprintf_s fail, err is -1 in f func, 11 line [DRUK_log,1077].\n");
}

TEST_F(DbgLogTest, DrukLogAddsTheProcessIdToTheProcessField) {
  load();
  DRUK_log(603, LOG_LEVEL_ERR, "f", 3, 258, "v=%d", 5);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].priority, 3);
  std::string tail =
      std::string("[f,3][") + program_invocation_short_name + "," + std::to_string(getpid()) + "]\n";
  EXPECT_EQ(lines()[0].text, "[ 1000.000000][15000025b0102][ERR][v=5][<603>]" + tail);
}

// At 1000 s, l1 and l2 pass on num, l3 to l5 on the burst, and l6 and l7 are suppressed. The burst
// is whole again at 1061 s, but not at 1060 s, exactly 60 s after l3. l13 falls more than 86400 s
// after l1, so it closes the period and is written after the summary.
TEST_F(DbgLogTest, GroupPassesNumThenBurstsAndSummarisesThePeriod) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=9,num=2,interval=1,burst=3,resume=60\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=9\n");
  load();
  const char *first[] = {"l1", "l2", "l3", "l4", "l5", "l6", "l7"};
  for (const char *m : first) logAt(1000, m);
  logAt(1060, "l8");  // the burst of l3 is renewed only after 60 s
  for (const char *m : {"l9", "l10", "l11", "l12"}) logAt(1061, m);
  logAt(87401, "l13");  // the period of l1 is over
  logAt(87402, "l14");
  logAt(87402, "l15");  // the new period's burst allowance is whole again

  // The first report says 1 because it is written at l6. The summary's 4 covers the whole period,
  // l6, l7, l8 and l12, including the line already reported.
  std::vector<std::string> want = {
      line(1000, "INFO", "l1", "kemo"),   line(1000, "INFO", "l2", "kemo"),
      line(1000, "INFO", "l3", "kemo"),   line(1000, "INFO", "l4", "kemo"),
      line(1000, "INFO", "l5", "kemo"),   "kemo: 1 callbacks suppressed[___ratelimit3].\n",
      line(1061, "INFO", "l9", "kemo"),   line(1061, "INFO", "l10", "kemo"),
      line(1061, "INFO", "l11", "kemo"),  "kemo: 4 callbacks suppressed in 1 days[___ratelimit3].\n",
      line(87401, "INFO", "l13", "kemo"), line(87402, "INFO", "l14", "kemo"),
      line(87402, "INFO", "l15", "kemo"),
  };
  EXPECT_EQ(texts(), want);
  std::vector<CapturedLine> got = lines();
  EXPECT_EQ(got[5].priority, 4);
  EXPECT_EQ(got[9].priority, 4);
  LogGroupLimit *g = search_gid_conf(9);
  // l13, l14 and l15 count for the new period: two on num and l15 on the burst. The period starts
  // at l14 (87402), not at l13, which closed the old one.
  EXPECT_EQ(g->printed, 3u);
  EXPECT_EQ(g->suppressed, 0u);
  EXPECT_EQ(g->periodStart.tv_sec, 87402);
}

// With num=0 nothing passes, so just the reports are seen. The second one needs more than 86400 s
// since the first: c at exactly one day stays silent, and d reports b, c and itself as 3.
TEST_F(DbgLogTest, SuppressedLinesAreReportedAtMostOncePerDay) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=9,num=0,interval=3\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=9\n");
  load();
  logAt(1000, "a");
  logAt(1000 + 86399, "b");
  logAt(1000 + 86400, "c");
  logAt(1000 + 86401, "d");
  EXPECT_EQ(texts(), (std::vector<std::string>{"kemo: 1 callbacks suppressed[___ratelimit3].\n",
                                               "kemo: 3 callbacks suppressed[___ratelimit3].\n"}));
}

TEST_F(DbgLogTest, GroupsThatNeverSuppress) {
  const struct {
    const char *what;
    const char *groupFile;
  } cases[] = {
      {"interval 0 switches the limit off", "gid=9,num=0,interval=0\n"},
      {"start values of a group named only by a module", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The second row empties the group file, so group 9 then exists only through the module's line
    // and keeps its start values.
    writeFile("/QIR/conf/gid_print_limit.conf", c.groupFile);
    writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=9\n");
    load();
    // The lines are a day apart, so a limit in force would also have had the chance to close
    // periods and write summaries; neither may happen.
    for (int i = 0; i < 50; ++i) logAt(1000 + static_cast<uint64_t>(i) * 86400, "x");
    EXPECT_EQ(lines().size(), 50u);
    EXPECT_EQ(countContaining("suppressed"), 0u);
  }
}

// num=0 would suppress the line, so its presence proves that the limit is skipped when the time is
// unknown. The line's own stamp is 0, as its clock reading fails too.
TEST_F(DbgLogTest, ClockFailureInTheGroupLimitLetsTheLinePass) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=9,num=0,interval=1\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=9\n");
  load();
  DBG_TestFailClock(true);
  DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "x");
  // Switched back before the checks, because a failing ASSERT leaves the test at once and would
  // leave the clock broken.
  DBG_TestFailClock(false);
  std::vector<CapturedLine> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].priority, 3);
  EXPECT_EQ(got[0].text,
            "Execute clock_gettime failed, errno is 22.Print limit can not take effect.[___ratelimit3].\n");
  EXPECT_EQ(got[1].text, line(0, "INFO", "x", "kemo"));
  EXPECT_EQ(search_gid_conf(9)->suppressed, 0u);
}

// Four threads write 500 lines each: 100 pass and 1900 are suppressed. The exact sums would break
// if two threads could count at the same time. The clock stands still, so one report joins the 100
// lines, which gives 101.
TEST_F(DbgLogTest, GroupCountsEveryLineOnceUnderConcurrentCallers) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=9,num=100,interval=1\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=9\n");
  load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "x");
    });
  }
  // The group's counters are read without a lock below, so the writers must have ended.
  for (std::thread &t : threads) t.join();
  LogGroupLimit *g = search_gid_conf(9);
  EXPECT_EQ(g->printed, 100u);
  EXPECT_EQ(g->suppressed, 1900u);
  EXPECT_EQ(lines().size(), 101u);
  EXPECT_EQ(countContaining("kemo: 1 callbacks suppressed[___ratelimit3]"), 1u);
}

// ---- per-call-site buckets ----

int s_siteLine20 = 0;
void visitSite20(int n) {
  // The macro has to stay on the very next line: the expected report quotes the line number of the
  // call site.
  s_siteLine20 = __LINE__ + 1;
  KEMO_LOG_LIMITED(20, 20, 603, LOG_LEVEL_INFO, 258, "visit %d", n);
}

int s_siteLine200 = 0;
void visitSite200(int n) {
  s_siteLine200 = __LINE__ + 1;
  KEMO_LOG_LIMITED(200, 20, 603, LOG_LEVEL_INFO, 258, "visit %d", n);
}

std::string messageOf(const std::string &text) {
  // "[stamp][id][level][message]..." -> message
  size_t start = 0;
  // Skips the stamp, id and level fields by their "][" borders. This holds as long as the message
  // has no such pair in it.
  for (int i = 0; i < 3; ++i) start = text.find("][", start) + 2;
  return text.substr(start, text.find("][", start) - start);
}

// The cap equals the cost of 20, and one unit comes back per second. Visit 0 empties the bucket,
// visits 1 to 19 are suppressed, and visit 20 is written again, after the report of those 19.
TEST_F(DbgLogTest, SiteVisitedEverySecondWritesEveryCostSecondsWithTheSuppressedCount) {
  load();
  for (int s = 0; s <= 60; ++s) {
    setClock(static_cast<uint64_t>(5000 + s) * kSecond);
    visitSite20(s);
  }
  std::string suppressed = "19 messages suppressed. visitSite20,line=" + std::to_string(s_siteLine20) + ".";
  std::vector<std::string> got;
  for (const std::string &t : texts()) got.push_back(messageOf(t));
  EXPECT_EQ(got, (std::vector<std::string>{"visit 0", suppressed, "visit 20", suppressed, "visit 40",
                                           suppressed, "visit 60"}));
}

// A cap of 200 at cost 20 pays for 10 lines at once, so 2 of the 12 visits are suppressed. Twenty
// seconds later there is credit for one line: visit 12 passes with the report before it, and visit
// 13 does not.
TEST_F(DbgLogTest, SiteWithLargerCapWritesABurstThenOnePerCost) {
  load();
  setClock(7000 * kSecond);
  for (int i = 0; i < 12; ++i) visitSite200(i);
  setClock(7020 * kSecond);
  visitSite200(12);
  visitSite200(13);
  std::vector<std::string> got;
  for (const std::string &t : texts()) got.push_back(messageOf(t));
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("visit " + std::to_string(i));
  want.push_back("2 messages suppressed. visitSite200,line=" + std::to_string(s_siteLine200) + ".");
  want.push_back("visit 12");
  EXPECT_EQ(got, want);
}

}  // namespace
