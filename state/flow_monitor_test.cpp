// Tests of the work-flow watchdog (flow ids and their time-outs as the agent
// sees them, with the agent's test clock) and of the trace-point callbacks
// (through the sleep seam: nothing here really sleeps).
#include "state/flow_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbg_log.h"
#include "syslib/qolm/qolm_agent.h"

namespace {

// Fake time in milliseconds that testClock hands to the agent. It moves only when a test calls
// advanceSeconds.
std::atomic<uint64_t> s_nowMs{0};
// Guards the three vectors below, which the hooks fill and the tests read.
std::mutex s_lock;
std::vector<QOLM_OverrunReport> s_reports;
std::vector<std::string> s_logLines;
// Tick counts the trace points asked to sleep, in call order; no watchdog sleep is recorded here.
std::vector<uint32_t> s_monitorSleeps;

uint64_t testClock() { return s_nowMs.load(); }

// Stores a copy of the report, so that the tests need not rely on the agent's pointer after the
// hook returns.
void recordReport(const QOLM_OverrunReport *report) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_reports.push_back(*report);
}

void captureLog(int, const char *text) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_logLines.emplace_back(text);
}

void recordMonitorSleep(uint32_t ticks) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_monitorSleeps.push_back(ticks);
}

// Puts the agent on the fake clock and collects its overrun reports, the log lines and the
// trace-point sleeps. Each test registers the module itself through initServThreadCheck.
class FlowMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The starting value has no meaning of its own; the tests depend on differences only.
    s_nowMs = 1000000;
    {
      std::lock_guard<std::mutex> guard(s_lock);
      s_reports.clear();
      s_logLines.clear();
      s_monitorSleeps.clear();
    }
    QOLM_TestSetClock(testClock);
    QOLM_TestSetReportHook(recordReport);
    DBG_TestSetSyslogSink(captureLog);
    flowMonitorTestSetSleep(recordMonitorSleep);
  }
  void TearDown() override {
    // The agent is shut down before its hooks are removed, while the fake clock and the report
    // hook are still in place.
    QOLM_AgentShutdown();
    QOLM_TestSetReportHook(nullptr);
    QOLM_TestSetClock(nullptr);
    DBG_TestSetSyslogSink(nullptr);
    flowMonitorTestSetSleep(nullptr);
  }
  // Moves the clock first and then syncs with the agent, so that overruns due at the new time are
  // recorded before the test looks at them.
  static void advanceSeconds(uint64_t seconds) {
    s_nowMs += seconds * 1000;
    QOLM_TestSync();
  }
  // Flow id -> reported time-out of the spans reported so far.
  static std::vector<std::pair<uint32_t, uint32_t>> reported() {
    std::lock_guard<std::mutex> guard(s_lock);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const QOLM_OverrunReport &r : s_reports) {
      // 603 is the module number the server registers under, so each report must carry it.
      EXPECT_EQ(603, r.module);
      out.emplace_back(r.flowId, r.timeoutSec);
    }
    // Sorted by flow id, so that the comparisons do not depend on the order in which the agent
    // reports overruns.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts the lines that contain the text; a line holding it twice still counts once.
  static size_t logCount(const std::string &part) {
    std::lock_guard<std::mutex> guard(s_lock);
    size_t n = 0;
    for (const std::string &line : s_logLines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(FlowMonitorTest, EveryFlowIdOverrunsAfterItsTimeout) {
  ASSERT_EQ(0, initServThreadCheck());
  std::vector<void *> handles;
  for (uint32_t id = 0; id < KEMO_FLOW_ID_NUM; id++) {
    handles.push_back(startKemoServFlowMonitor(id));
    ASSERT_NE(nullptr, handles.back()) << id;
  }
  // One second short of the shortest time-out, so no flow may have been reported yet.
  advanceSeconds(59);
  EXPECT_TRUE(reported().empty());
  advanceSeconds(2);  // 61 s: the 60-second flows
  std::vector<std::pair<uint32_t, uint32_t>> shortFlows = {{0, 60}, {4, 60}, {7, 60}, {9, 60}};
  EXPECT_EQ(shortFlows, reported());
  // 61 + 238 = 299 s, just below 300: the list must be unchanged, which also shows that the short
  // flows are not reported a second time.
  advanceSeconds(238);  // 299 s
  EXPECT_EQ(shortFlows, reported());
  advanceSeconds(2);  // 301 s: all of them
  std::vector<std::pair<uint32_t, uint32_t>> all = {{0, 60},  {1, 300}, {2, 300}, {3, 300}, {4, 60},
                                                    {5, 300}, {6, 300}, {7, 60},  {8, 300}, {9, 60}};
  EXPECT_EQ(all, reported());
  // An overrun does not invalidate the handle: ending a reported flow must still succeed, hence no
  // failure line below.
  for (void *handle : handles) endKemoServFlowMonitor(handle);
  EXPECT_EQ(0u, logCount("QOLM_FlowMonitorEnd fail"));
  EXPECT_EQ(0, exitServThreadCheck());
}

TEST_F(FlowMonitorTest, EndedFlowIsNotReported) {
  ASSERT_EQ(0, initServThreadCheck());
  void *handle = startKemoServFlowMonitor(KEMO_FLOW_CHECK_PROCESSOR);
  ASSERT_NE(nullptr, handle);
  advanceSeconds(30);
  endKemoServFlowMonitor(handle);
  // 90 s after the start and well past the flow's 60 s, so only the end at 30 s can explain the
  // missing report.
  advanceSeconds(60);
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(0, exitServThreadCheck());
}

TEST_F(FlowMonitorTest, OutOfRangeIdAndNullHandleOnlyLog) {
  ASSERT_EQ(0, initServThreadCheck());
  // 10 is the first id past the table; the next line tries the largest uint32_t.
  EXPECT_EQ(nullptr, startKemoServFlowMonitor(10));
  EXPECT_EQ(nullptr, startKemoServFlowMonitor(0xFFFFFFFF));
  EXPECT_EQ(1u, logCount("The threadId is invalid, threadId=10 ."));
  endKemoServFlowMonitor(nullptr);  // callers end what the start gave, null included
  EXPECT_EQ(1u, logCount("QOLM_FlowMonitorEnd fail, ret=-1."));
  EXPECT_EQ(0, exitServThreadCheck());
}

TEST_F(FlowMonitorTest, InitAndExitFailuresAreReported) {
  // Exit without init: the agent has no monitor settings of the module.
  EXPECT_EQ(-1, exitServThreadCheck());
  EXPECT_EQ(1u, logCount("QOLM_AgentMonitorRelease fail, ret=-1."));
  // A full module table refuses the registration.
  std::vector<uint16_t> others;
  // Registers modules from 2000 upwards until the agent refuses one, and remembers those accepted.
  // The range starts above 603, so the server's own number is not taken.
  for (uint16_t module = 2000; QOLM_AgentInitSub(module) == 0; module++) others.push_back(module);
  EXPECT_EQ(-1, initServThreadCheck());
  EXPECT_EQ(1u, logCount("QOLM_AgentInit fail, ret=-1"));
  // Frees the places again; the init that follows can then succeed, which shows that the earlier
  // refusal left nothing blocking it.
  for (uint16_t module : others) QOLM_AgentReleaseSub(module);
  EXPECT_EQ(0, initServThreadCheck());
  EXPECT_EQ(0, exitServThreadCheck());
}

TEST_F(FlowMonitorTest, TracePoints) {
  using TracePoint = void (*)(const char *, int32_t *);
  // One trace-point call with the sleeps and the result it must produce. An empty sleeps list
  // means that the sleep function must not be called at all.
  struct Case {
    const char *name;
    TracePoint fn;
    const char *param;
    std::vector<uint32_t> sleeps;  // in 10 ms ticks
    int32_t result;                // the result starts at 7
  } cases[] = {
      {"error after 5 s", tpReturnErrorWithSleep, "5", {500}, -1},
      {"error after at most 100 s", tpReturnErrorWithSleep, "250", {10000}, -1},
      {"error without a parameter", tpReturnErrorWithSleep, nullptr, {}, -1},
      {"error after 2 s", tpReturnErrorWithSleep2s, "9", {200}, -1},
      {"sleep at most 100 s", tpReturnWithSleep, "250", {10000}, 7},
      {"sleep 3 s", tpReturnWithSleep, "3", {300}, 7},
      {"sleep without a parameter", tpReturnWithSleep, nullptr, {}, 7},
      {"error", tpReturnError, nullptr, {}, -1},
      {"parameter as result", tpReturnParaErr, "42", {}, 42},
      {"negative parameter as result", tpReturnParaErr, "-3", {}, -3},
      {"no parameter", tpReturnParaErr, nullptr, {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The guard has a block of its own because recordMonitorSleep takes the same non-recursive
      // mutex; holding it across the call below would deadlock.
      std::lock_guard<std::mutex> guard(s_lock);
      s_monitorSleeps.clear();
    }
    // No case produces 7 itself, so finding it afterwards proves that the callback left the result
    // alone.
    int32_t result = 7;
    c.fn(c.param, &result);
    EXPECT_EQ(c.result, result);
    std::lock_guard<std::mutex> guard(s_lock);
    EXPECT_EQ(c.sleeps, s_monitorSleeps);
  }
  // The log is not cleared between cases, so these counts cover the whole table: each message must
  // come from exactly one row.
  EXPECT_EQ(1u, logCount("Userparam is NULL by tracepoint."));
  EXPECT_EQ(1u, logCount("Setting result ret=42 by tracepoint."));
  EXPECT_EQ(1u, logCount("Setting result RETURN_ERROR by tracepoint."));
  // A null result must be tolerated by both callbacks; the test passes here simply by not
  // crashing.
  tpReturnParaErr("5", nullptr);  // no result: nothing
  tpReturnError(nullptr, nullptr);
  EXPECT_EQ(0, regKemoServTp());
  EXPECT_EQ(0, unRegKemoServTp());
}

}  // namespace
