// Tests of the operating-system layer's number parsing, lower-casing, atomic
// counters, detached threads and tagged allocation.
#include "platform/druk_os.h"
#include "platform/test_log_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Parsing stops at the first character that is not a digit of the base and keeps what it has, so
// "12ab" gives 12 and "0x1g" gives 1, both logged. No sign is accepted, hence 0 for "-1". Null,
// empty and a bare "0x" give 0 without a message, and overflow is silent too: 2^64 comes back as
// 0.
TEST(DrukNumber, UnsignedParsingTable) {
  struct Case {
    const char *text;
    uint64_t value;
    bool logged;
  };
  const Case cases[] = {
      {"0xff", 255, false},
      {"0XFF", 255, false},
      {"255", 255, false},
      {"12ab", 12, true},
      {"abc", 0, true},
      {"0x", 0, false},
      {"", 0, false},
      {nullptr, 0, false},
      {"0x1g", 1, true},
      {"-1", 0, true},
      {"18446744073709551615", UINT64_MAX, false},
      {"18446744073709551616", 0, false},  // wraps
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, false},
  };
  for (const Case &c : cases) {
    DrukLogCapture log;
    EXPECT_EQ(DRUK_StrToU64(c.text), c.value) << (c.text ? c.text : "null");
    // The text must match the parser's message letter for letter, so the two spellings have to
    // change together.
    EXPECT_EQ(DrukLogCapture::contains("Not a numbric str: ("), c.logged) << (c.text ? c.text : "null");
  }
}

// A minus sign may precede a hexadecimal number, and a lone "-" counts as 0. INT64_MIN is the
// delicate row: its magnitude, 2^63, does not fit in int64_t.
TEST(DrukNumber, SignedParsingTable) {
  struct Case {
    const char *text;
    int64_t value;
  };
  const Case cases[] = {
      {"-0x10", -16},
      {"-5", -5},
      {"7", 7},
      {nullptr, 0},
      {"-", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DRUK_StrToS64(c.text), c.value) << (c.text ? c.text : "null");
  }
}

// The result is 0 for a number and -1 otherwise, the reverse of a truth value. Empty text and a
// bare "0x" pass, while null fails, although DRUK_StrToU64 turns all three into 0.
TEST(DrukNumber, UnsignedNumberTextTable) {
  struct Case {
    const char *text;
    int result;
  };
  const Case cases[] = {
      {"0x1F", 0}, {"123", 0}, {"", 0},       {"0x", 0},   {"0X00aB", 0},
      {"12a", -1}, {"-1", -1}, {nullptr, -1}, {"0xg", -1}, {" 1", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DRUK_IsUnsignedNumbericStr(c.text), c.result) << (c.text ? c.text : "null");
  }
}

TEST(DrukText, LowerCasesInPlace) {
  // The last byte, 0xC4, lies outside ASCII and has to come through unchanged.
  char text[] = "AbC-Z9_\xC4";
  DRUK_StrToLower(text);
  EXPECT_STREQ(text, "abc-z9_\xC4");
  // There is nothing to compare here; returning without a crash is the check.
  DRUK_StrToLower(nullptr);
  char empty[] = "";
  DRUK_StrToLower(empty);
  EXPECT_STREQ(empty, "");
}

TEST(DrukAtomic, OperationsReturnTheNewValueAndTestForZero) {
  atomic_t v;
  atomic_set(&v, 5);
  EXPECT_EQ(atomic_read(&v), 5);
  EXPECT_EQ(atomic_add_return(3, &v), 8);
  EXPECT_EQ(atomic_sub_return(10, &v), -2);
  EXPECT_EQ(atomic_inc_return(&v), -1);
  // The value goes from -1 to 0, so the test reports 1; the next increment reaches 1 and reports
  // 0.
  EXPECT_EQ(atomic_inc_and_test(&v), 1);
  EXPECT_EQ(atomic_inc_and_test(&v), 0);
  EXPECT_EQ(atomic_dec_and_test(&v), 1);
  EXPECT_EQ(atomic_dec_return(&v), -1);
  // Negative operands are allowed: -1 + -4 is -5, and subtracting -5 then leads back to 0.
  atomic_add(-4, &v);
  EXPECT_EQ(atomic_read(&v), -5);
  atomic_sub(-5, &v);
  EXPECT_EQ(atomic_read(&v), 0);
  EXPECT_EQ(atomic_sub_and_test(0, &v), 1);
  // Overflow is well defined for std::atomic, unlike for a plain int64_t, so this step may be
  // tested.
  atomic_set(&v, INT64_MAX);
  EXPECT_EQ(atomic_inc_return(&v), INT64_MIN);  // wraps like the hardware
}

// Each round adds 3 in the four even threads and takes 1 away in the four odd ones, so the total
// is 4 * 100000 * (3 - 1) = 800000. A lost update would shift it.
TEST(DrukAtomic, ConcurrentIncrementsAndDecrementsAreNotLost) {
  atomic_t v;
  atomic_set(&v, 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&v, t]() {
      for (int i = 0; i < kRounds; i++) {
        if (t % 2 == 0) {
          atomic_inc(&v);
          atomic_add(2, &v);
        } else {
          atomic_dec(&v);
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(atomic_read(&v), static_cast<int64_t>(kThreads / 2) * kRounds * 2);
}

// Shared between the test, which owns it on its stack, and the new thread. The flags and results
// are accessed under lock.
struct ThreadProbe {
  std::mutex lock;
  std::condition_variable cv;
  bool created = false;  // DRUK_CreateThread has returned
  bool ran = false;
  uint64_t self = 0;
  uint64_t tid = 0;
  int detachState = -1;
};

void *probeRoutine(void *arg) {
  ThreadProbe *probe = static_cast<ThreadProbe *>(arg);
  std::unique_lock<std::mutex> guard(probe->lock);
  // Waiting here keeps the thread alive until DRUK_CreateThread has returned, so the detach state
  // is read after creation is complete.
  probe->cv.wait(guard, [probe]() { return probe->created; });
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)pthread_attr_getdetachstate(&attr, &probe->detachState);
    pthread_attr_destroy(&attr);
  }
  probe->self = static_cast<uint64_t>(pthread_self());
  probe->tid = DRUK_GetTid();
  probe->ran = true;
  // The lock is still held, so the test cannot wake, return and destroy the condition variable
  // during this call.
  probe->cv.notify_all();
  return nullptr;
}

TEST(DrukThread, RunsTheRoutineDetachedAndReportsItsId) {
  ThreadProbe probe;
  uint64_t id = 0;
  ASSERT_EQ(DRUK_CreateThread(probeRoutine, &probe, &id), 0);
  std::unique_lock<std::mutex> guard(probe.lock);
  probe.created = true;
  probe.cv.notify_all();
  // A detached thread cannot be joined, so the ran flag takes the place of a join. The wait gives
  // up the lock, which lets the routine get past its own wait.
  ASSERT_TRUE(probe.cv.wait_for(guard, std::chrono::seconds(10), [&probe]() { return probe.ran; }));
  EXPECT_EQ(probe.self, id);
  EXPECT_EQ(probe.detachState, PTHREAD_CREATE_DETACHED);
  EXPECT_NE(probe.tid, DRUK_GetTid());
  EXPECT_EQ(DRUK_GetPid(), static_cast<uint64_t>(getpid()));
}

TEST(DrukThread, NullRoutineIsRefused) {
  DrukLogCapture log;
  EXPECT_EQ(DRUK_CreateThread(nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(DrukLogCapture::contains("Param pthread routine is null.\n"));
}

TEST(DrukMalloc, TaggedAllocationIsZeroFilledAndNeedsSizeAndId) {
  // The arguments are id, size and type: this call has a size of 0, the next one an id of 0.
  EXPECT_EQ(DRUK_MallocSubStandard(603, 0, 1), nullptr);
  EXPECT_EQ(DRUK_MallocSubStandard(0, 16, 1), nullptr);
  unsigned char *p = static_cast<unsigned char *>(DRUK_MallocSubStandard(603, 64, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(p[i], 0);
  }
  DRUK_FreeSub(p);
  void *q = DRUK_MallocSubProc(603, 8);
  EXPECT_NE(q, nullptr);
  DRUK_FreeSubProc(q);
}

}  // namespace
