#include "syslib/queue/slow_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> s_fakeNowMs{0};

uint64_t fakeClock() { return s_fakeNowMs.load(); }

class SlowTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    s_fakeNowMs = 1000000;
    CLUSTER_SLOWTIMER_TestSetClock(fakeClock);
  }
  void TearDown() override {
    CLUSTER_SLOWTIMER_Shutdown();
    CLUSTER_SLOWTIMER_TestSetClock(nullptr);
  }
  // Moves the clock and returns once every callback due by then has run.
  static void advance(uint64_t ms) {
    s_fakeNowMs += ms;
    CLUSTER_SLOWTIMER_TestSync();
  }
};

void countCall(void *arg) { (*static_cast<std::atomic<int> *>(arg))++; }

}  // namespace

TEST_F(SlowTimer, OneShotFiresOnceAtItsTime) {
  std::atomic<int> calls{0};
  int32_t id = CLUSTER_SLOWTIMER_StartTimer(5, CLUSTER_SLOWTIMER_ONCE, countCall, &calls);
  ASSERT_GE(id, 0);
  advance(4999);
  EXPECT_EQ(calls.load(), 0);
  advance(1);
  EXPECT_EQ(calls.load(), 1);
  advance(60000);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(id), -1);  // a fired one-shot timer is gone
}

TEST_F(SlowTimer, PeriodicFiresEachIntervalUntilStopped) {
  std::atomic<int> calls{0};
  int32_t id = CLUSTER_SLOWTIMER_StartTimer(2, CLUSTER_SLOWTIMER_PERIODIC, countCall, &calls);
  ASSERT_GE(id, 0);
  advance(2000);
  EXPECT_EQ(calls.load(), 1);
  advance(1999);
  EXPECT_EQ(calls.load(), 1);
  advance(1);
  EXPECT_EQ(calls.load(), 2);
  // A thread that fell far behind fires once, not once per missed beat.
  advance(20000);
  EXPECT_EQ(calls.load(), 3);
  advance(2000);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(id), 0);
  advance(10000);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(id), -1);
}

TEST_F(SlowTimer, DueTimersRunInDeadlineOrder) {
  static std::vector<int> s_order;
  s_order.clear();
  auto record = [](void *arg) { s_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); };
  ASSERT_GE(CLUSTER_SLOWTIMER_StartTimer(3, CLUSTER_SLOWTIMER_ONCE, record, reinterpret_cast<void *>(3)), 0);
  ASSERT_GE(CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_ONCE, record, reinterpret_cast<void *>(1)), 0);
  ASSERT_GE(CLUSTER_SLOWTIMER_StartTimer(2, CLUSTER_SLOWTIMER_ONCE, record, reinterpret_cast<void *>(2)), 0);
  advance(3000);
  EXPECT_EQ(s_order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SlowTimer, BadStartsAndUnknownStopsAreRefused) {
  std::atomic<int> calls{0};
  struct Case {
    uint32_t interval;
    uint32_t mode;
    CLUSTER_SLOWTIMER_CALLBACK cb;
  } bad[] = {
      {0, CLUSTER_SLOWTIMER_PERIODIC, countCall},
      {5, CLUSTER_SLOWTIMER_ONCE, nullptr},
      {5, 2, countCall},
  };
  for (const Case &c : bad) {
    EXPECT_EQ(CLUSTER_SLOWTIMER_StartTimer(c.interval, c.mode, c.cb, &calls), -1);
  }
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(-1), -1);
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(123456), -1);

  // A stale id must not stop the timer started after it.
  int32_t first = CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_PERIODIC, countCall, &calls);
  ASSERT_GE(first, 0);
  ASSERT_EQ(CLUSTER_SLOWTIMER_StopTimer(first), 0);
  int32_t second = CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_PERIODIC, countCall, &calls);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(first), -1);
  advance(1000);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SlowTimer, CallbackMayStopItsOwnTimer) {
  struct Ctx {
    int32_t id = -1;
    int calls = 0;
    int stopResult = 99;
  } ctx;
  auto selfStop = [](void *arg) {
    Ctx *c = static_cast<Ctx *>(arg);
    c->calls++;
    c->stopResult = CLUSTER_SLOWTIMER_StopTimer(c->id);
  };
  // The timer cannot fire before the id is stored: the clock stands still.
  ctx.id = CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_PERIODIC, selfStop, &ctx);
  ASSERT_GE(ctx.id, 0);
  advance(1000);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(ctx.stopResult, 0);
  advance(5000);
  EXPECT_EQ(ctx.calls, 1);
}

TEST_F(SlowTimer, StopDoesNotWaitForCallbackThatWaitsForTheStopper) {
  // The running callback waits for the stopper to finish its stop, as it
  // would for a lock the stopper holds. A stop that waited for the callback
  // would make the callback give up after a long wait instead.
  struct Ctx {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    int calls = 0;
    bool gaveUp = false;
  } ctx;
  auto cb = [](void *arg) {
    Ctx *c = static_cast<Ctx *>(arg);
    std::unique_lock<std::mutex> g(c->m);
    c->entered = true;
    c->cv.notify_all();
    if (!c->cv.wait_for(g, std::chrono::seconds(20), [c] { return c->released; })) {
      c->gaveUp = true;
      return;
    }
    c->calls++;
  };
  int32_t id = CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_PERIODIC, cb, &ctx);
  ASSERT_GE(id, 0);

  std::thread firer([] { advance(1000); });
  {
    std::unique_lock<std::mutex> g(ctx.m);
    ASSERT_TRUE(ctx.cv.wait_for(g, std::chrono::seconds(30), [&] { return ctx.entered; }));
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(id), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> g(ctx.m);
    ctx.released = true;
  }
  ctx.cv.notify_all();
  firer.join();  // returns once the callback has finished
  EXPECT_FALSE(ctx.gaveUp);
  EXPECT_EQ(ctx.calls, 1);

  advance(5000);
  EXPECT_EQ(ctx.calls, 1);
}

TEST_F(SlowTimer, ShutdownDropsTimersAndALaterStartRunsAgain) {
  std::atomic<int> calls{0};
  int32_t id = CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_PERIODIC, countCall, &calls);
  ASSERT_GE(id, 0);
  CLUSTER_SLOWTIMER_Shutdown();
  EXPECT_EQ(CLUSTER_SLOWTIMER_StopTimer(id), -1);
  CLUSTER_SLOWTIMER_Shutdown();  // a second shutdown has nothing to do

  ASSERT_GE(CLUSTER_SLOWTIMER_StartTimer(1, CLUSTER_SLOWTIMER_ONCE, countCall, &calls), 0);
  advance(1000);
  EXPECT_EQ(calls.load(), 1);
}
