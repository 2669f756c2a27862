/*
 * Drives the flow-monitoring agent through its public calls on a fake millisecond clock, so
 * time-outs of minutes or hours pass without real waiting. A test moves the clock and then waits
 * in QOLM_TestSync until the watchdog has judged the open spans at the new time. Overrun reports
 * arrive on the watchdog thread through a hook that stores them in a shared vector, and the test
 * thread reads them there under s_reportLock. The fixture installs clock and hook before each test
 * and shuts the agent down after it, so no module, span or report carries over.
 */
#include "syslib/qolm/qolm_agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because the test thread moves it while the watchdog thread may be reading it through
// fakeClock.
std::atomic<uint64_t> s_fakeNowMs{0};
std::mutex s_reportLock;
std::condition_variable s_reportCv;
// Guarded by s_reportLock: filled on the watchdog thread, read and cleared on the test thread.
std::vector<QOLM_OverrunReport> s_reports;

uint64_t fakeClock() { return s_fakeNowMs.load(); }

// Stores a copy, so a test may look at the report after the hook has returned. The lock is dropped
// before the notify, so a woken waiter can take it at once.
void recordReport(const QOLM_OverrunReport *r) {
  {
    std::lock_guard<std::mutex> g(s_reportLock);
    s_reports.push_back(*r);
  }
  s_reportCv.notify_all();
}

QOLM_FlowParam param(uint32_t timeoutSec) {
  // The empty braces zero the reserved bytes, which the record requires.
  QOLM_FlowParam p{};
  p.checkType = QOLM_CHECK_TIMEOUT;
  p.timeoutSec = timeoutSec;
  return p;
}

class QolmAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting far from zero keeps elapsed time and clock time apart: a span of 300 s that
    // reported the clock itself would show 5300000 ms, not 300000.
    s_fakeNowMs = 5000000;
    {
      std::lock_guard<std::mutex> g(s_reportLock);
      s_reports.clear();
    }
    QOLM_TestSetClock(fakeClock);
    QOLM_TestSetReportHook(recordReport);
  }
  void TearDown() override {
    // Must come first: it ends the watchdog while the fake clock and the hook are still in place.
    // With the clock reset earlier, a span left open by a test could be judged against the real
    // monotonic clock.
    QOLM_AgentShutdown();
    QOLM_TestSetReportHook(nullptr);
    QOLM_TestSetClock(nullptr);
  }
  // Moves the clock and returns once the watchdog has checked at that time.
  static void advance(uint64_t ms) {
    // The clock has to move before the sync, which only promises a check at the time the clock
    // shows after the call.
    s_fakeNowMs += ms;
    QOLM_TestSync();
  }
  static size_t reportCount() {
    std::lock_guard<std::mutex> g(s_reportLock);
    return s_reports.size();
  }
  // True as soon as n reports are stored, also when they came before the call. The 30 seconds are
  // real time, not fake clock time, so a missing report fails the test and does not hang it.
  static bool waitForReports(size_t n) {
    std::unique_lock<std::mutex> g(s_reportLock);
    return s_reportCv.wait_for(g, std::chrono::seconds(30), [n] { return s_reports.size() >= n; });
  }
};

}  // namespace

TEST_F(QolmAgent, OverrunIsReportedOnceWithModuleFlowThreadAndElapsed) {
  ASSERT_EQ(QOLM_AgentInitSub(603), 0);
  ASSERT_EQ(QOLM_AgentMonitorInitSub(603, 10, 5), 0);
  QOLM_FlowParam p = param(300);
  void *h = QOLM_FlowMonitorStartSub(603, 3, &p);
  ASSERT_NE(h, nullptr);
  int32_t myTid = static_cast<int32_t>(gettid());

  // 300 s are 300000 ms. One millisecond short of that is no overrun; the single step below
  // reaches the limit exactly, and that already counts as one.
  advance(299999);
  EXPECT_EQ(reportCount(), 0u);
  s_fakeNowMs += 1;
  QOLM_TestSync();
  ASSERT_TRUE(waitForReports(1));

  QOLM_OverrunReport r;
  {
    std::lock_guard<std::mutex> g(s_reportLock);
    r = s_reports[0];
  }
  EXPECT_EQ(r.module, 603);
  EXPECT_EQ(r.flowId, 3u);
  EXPECT_EQ(r.threadId, myTid);
  EXPECT_EQ(r.elapsedMs, 300000u);
  EXPECT_EQ(r.timeoutSec, 300u);
  std::string line = r.line;
  const std::string parts[] = {"module=603", "flowId=3", "thread=" + std::to_string(myTid),
                               "elapsed=300000 ms"};
  for (const std::string &part : parts) {
    EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
  }

  // The span is still open and another 1200000 ms go by, four more time-outs, yet the count stays
  // at one.
  advance(600000);
  advance(600000);
  EXPECT_EQ(reportCount(), 1u);
  EXPECT_EQ(QOLM_FlowMonitorEndSub(h), 0);  // an overrun span still ends normally
}

TEST_F(QolmAgent, SpanEndedInTimeIsNotReported) {
  QOLM_FlowParam p = param(60);
  void *h = QOLM_FlowMonitorStartSub(603, 0, &p);
  ASSERT_NE(h, nullptr);
  // Ended one millisecond before its 60000 ms are up. The hour that follows would expose a span
  // that is still watched after its end.
  advance(59999);
  EXPECT_EQ(QOLM_FlowMonitorEndSub(h), 0);
  advance(3600000);
  EXPECT_EQ(reportCount(), 0u);
}

TEST_F(QolmAgent, EachSpanHasItsOwnTimeout) {
  // The relay's module is never registered; its spans are watched as well.
  QOLM_FlowParam relay = param(30);
  QOLM_FlowParam server = param(60);
  void *a = QOLM_FlowMonitorStartSub(1023, 0, &relay);
  void *b = QOLM_FlowMonitorStartSub(603, 9, &server);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // At 30000 ms only the 30 s span is due. The next step reaches 60000 ms and adds the 60 s span,
  // while the first one, still open, is not reported again; this fixes the order of the two
  // reports.
  advance(30000);
  ASSERT_TRUE(waitForReports(1));
  EXPECT_EQ(reportCount(), 1u);
  advance(30000);
  ASSERT_TRUE(waitForReports(2));
  // Held to the end of the test body. reportCount and waitForReports lock the same non-recursive
  // mutex, so neither may be called below this line.
  std::lock_guard<std::mutex> g(s_reportLock);
  EXPECT_EQ(s_reports[0].module, 1023);
  EXPECT_EQ(s_reports[1].module, 603);
  EXPECT_EQ(s_reports[1].flowId, 9u);
}

TEST_F(QolmAgent, EndTakesWhateverStartReturnedSafely) {
  QOLM_FlowParam p = param(60);
  void *first = QOLM_FlowMonitorStartSub(603, 1, &p);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(QOLM_FlowMonitorEndSub(first), 0);
  // The freed slot is taken again; the old handle must not end the new span.
  void *second = QOLM_FlowMonitorStartSub(603, 2, &p);
  ASSERT_NE(second, nullptr);
  int dummy = 0;
  // Null, the handle already ended, an address the agent never gave out, the largest pointer
  // value, and 4097, one more than the span table's size.
  void *bad[] = {nullptr, first, &dummy, reinterpret_cast<void *>(~uintptr_t{0}),
                 reinterpret_cast<void *>(uintptr_t{QOLM_MAX_SPANS} + 1)};
  for (void *h : bad) {
    EXPECT_EQ(QOLM_FlowMonitorEndSub(h), -1) << h;
  }
  // This success shows that none of the refused calls above closed the open span.
  EXPECT_EQ(QOLM_FlowMonitorEndSub(second), 0);
  EXPECT_EQ(QOLM_FlowMonitorEndSub(second), -1);
}

TEST_F(QolmAgent, BadStartsAreRefused) {
  ASSERT_EQ(QOLM_AgentInitSub(603), 0);
  ASSERT_EQ(QOLM_AgentMonitorInitSub(603, 10, 5), 0);
  QOLM_FlowParam good = param(60);
  QOLM_FlowParam wrongKind = param(60);
  wrongKind.checkType = 2;
  QOLM_FlowParam noTimeout = param(0);
  // Each row breaks one rule and is valid otherwise, so a refusal can be traced to that rule. With
  // 10 flows the valid ids are 0 to 9, which makes 10 the first one refused.
  struct Case {
    uint16_t module;
    uint32_t flowId;
    const QOLM_FlowParam *p;
  } bad[] = {
      {603, 0, nullptr},
      {603, 0, &wrongKind},
      {603, 0, &noTimeout},
      {603, 10, &good},  // beyond the module's 10 flows
  };
  for (const Case &c : bad) {
    EXPECT_EQ(QOLM_FlowMonitorStartSub(c.module, c.flowId, c.p), nullptr) << c.flowId;
  }
  void *h = QOLM_FlowMonitorStartSub(1023, 10, &good);  // no flow limit without monitor init
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(QOLM_FlowMonitorEndSub(h), 0);
}

// The steps run in order and each depends on the state left by those before it, so a row cannot be
// moved alone. The refused release of monitor settings, for example, shows that the two refused
// monitor calls before it left nothing behind.
TEST_F(QolmAgent, ModuleRegistrationFollowsInitAndRelease) {
  struct Step {
    const char *what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    int32_t (*call)();
    int32_t want;
  } steps[] = {
      {"release unknown", [] { return QOLM_AgentReleaseSub(603); }, -1},
      {"monitor before init", [] { return QOLM_AgentMonitorInitSub(603, 10, 5); }, -1},
      {"init", [] { return QOLM_AgentInitSub(603); }, 0},
      {"init again", [] { return QOLM_AgentInitSub(603); }, 0},
      {"monitor no flows", [] { return QOLM_AgentMonitorInitSub(603, 0, 5); }, -1},
      {"monitor no period", [] { return QOLM_AgentMonitorInitSub(603, 10, 0); }, -1},
      {"monitor release before monitor", [] { return QOLM_AgentMonitorReleaseSub(603); }, -1},
      {"monitor", [] { return QOLM_AgentMonitorInitSub(603, 10, 5); }, 0},
      {"monitor release", [] { return QOLM_AgentMonitorReleaseSub(603); }, 0},
      {"monitor release again", [] { return QOLM_AgentMonitorReleaseSub(603); }, -1},
      {"release", [] { return QOLM_AgentReleaseSub(603); }, 0},
      {"release again", [] { return QOLM_AgentReleaseSub(603); }, -1},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(s.call(), s.want) << s.what;
  }
}

// Workers open a span for every unit of work: while the watchdog sleeps with
// the check period (a span is open) new spans do not wake it for a pass of
// the whole table, and a span opened then is still reported once it overran.
TEST_F(QolmAgent, NewSpansDoNotWakeAWatchdogThatSleepsWithThePeriod) {
  ASSERT_EQ(QOLM_AgentInitSub(603), 0);
  ASSERT_EQ(QOLM_AgentMonitorInitSub(603, 10, 60), 0);
  // Stays open throughout and never overruns here, since the clock moves by only 5001 ms of its
  // 600000. Its one purpose is to keep a span open.
  QOLM_FlowParam longSpan = param(600);
  void *held = QOLM_FlowMonitorStartSub(603, 1, &longSpan);
  ASSERT_NE(held, nullptr);
  QOLM_TestSync();  // that pass saw an open span: the watchdog now sleeps for 60 s
  // The counter runs from process start and may include kicks from earlier tests, so only its
  // change is compared.
  uint64_t before = QOLM_TestKicks();
  // Far shorter than the 60 s check period: even spans that will be due before the next regular
  // check must not cause a kick.
  QOLM_FlowParam p = param(5);
  for (int i = 0; i < 200; i++) {
    void *h = QOLM_FlowMonitorStartSub(603, 2, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QOLM_FlowMonitorEndSub(h), 0);
  }
  void *late = QOLM_FlowMonitorStartSub(603, 3, &p);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(QOLM_TestKicks(), before) << "a new span woke the watchdog";

  // Just past the 5000 ms of the late span. The sync inside makes the watchdog check now, so the
  // test does not sit out the 60 s period. One report means the 200 ended spans and the held one
  // stayed silent.
  advance(5001);
  ASSERT_TRUE(waitForReports(1));
  EXPECT_EQ(reportCount(), 1u);
  {
    std::lock_guard<std::mutex> g(s_reportLock);
    EXPECT_EQ(s_reports[0].flowId, 3u);
  }
  EXPECT_EQ(QOLM_FlowMonitorEndSub(late), 0);
  EXPECT_EQ(QOLM_FlowMonitorEndSub(held), 0);
  EXPECT_EQ(QOLM_AgentMonitorReleaseSub(603), 0);
  EXPECT_EQ(QOLM_AgentReleaseSub(603), 0);
}

// Eight threads open and close 160000 spans in all, far more than the 4096 slots, but hold at most
// eight at once. A null handle therefore means that slots were lost, not that the table was
// rightly full.
TEST_F(QolmAgent, ConcurrentSpansLeakNoSlots) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  // Workers only count failures; the test thread checks the sum once all have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&failures, t] {
      QOLM_FlowParam p = param(60);
      for (int i = 0; i < kRounds; i++) {
        void *h = QOLM_FlowMonitorStartSub(603, static_cast<uint32_t>(t), &p);
        if (h == nullptr || QOLM_FlowMonitorEndSub(h) != 0) {
          failures++;
        }
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);

  // Every slot is free again: the table fills to exactly its size.
  QOLM_FlowParam p = param(60);
  std::vector<void *> open;
  for (uint32_t i = 0; i < QOLM_MAX_SPANS; i++) {
    void *h = QOLM_FlowMonitorStartSub(603, 0, &p);
    ASSERT_NE(h, nullptr) << i;
    open.push_back(h);
  }
  // One start beyond the 4096 open spans is refused. A single slot lost in the threaded part would
  // have made the loop above fail earlier.
  EXPECT_EQ(QOLM_FlowMonitorStartSub(603, 0, &p), nullptr);
  for (void *h : open) {
    EXPECT_EQ(QOLM_FlowMonitorEndSub(h), 0);
  }
}
