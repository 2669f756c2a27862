/*
 * Checks the bounded pointer queue through its public calls: order, fill level, refusals, walks,
 * destruction and use by many threads. Elements are whole numbers cast to pointers, which works
 * because the queue stores pointers without following them; only the destroy test uses heap
 * blocks, to see them freed. Several tests fetch and then add again, so that the head leaves slot
 * 0 and the ring has to wrap. Each test creates its own queues and destroys them at its end, so
 * nothing is shared between tests.
 */
#include "syslib/queue/cluster_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// v must not be 0 for an element to be added: that gives a null pointer, which the queue refuses.
// The tests therefore number from 1.
void *tag(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Walk visitor: arg is the vector to append to, and the result 0 keeps the walk going.
int32_t collect(void *element, void *arg) {
  static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(element));
  return 0;
}

}  // namespace

TEST(ClusterQueue, FifoOrderAcrossWrapWithFullAndEmpty) {
  CLUSTER_QUEUE *q = CLUSTER_QUEUE_Create_Sub(3, 603);
  ASSERT_NE(q, nullptr);
  // Preset to a non-null value, so the null seen after the empty fetch must have been written by
  // that fetch.
  void *out = tag(99);
  EXPECT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_ERR_EMPTY);
  EXPECT_EQ(out, nullptr);
  for (uintptr_t v = 1; v <= 3; v++) {
    EXPECT_EQ(CLUSTER_QUEUE_Add(q, tag(v)), CLUSTER_QUEUE_OK);
  }
  EXPECT_TRUE(CLUSTER_QUEUE_FULL(q));
  EXPECT_EQ(CLUSTER_QUEUE_Add(q, tag(4)), CLUSTER_QUEUE_ERR_FULL);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(q), 3u);

  ASSERT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_OK);
  EXPECT_EQ(out, tag(1));
  EXPECT_FALSE(CLUSTER_QUEUE_FULL(q));
  EXPECT_EQ(CLUSTER_QUEUE_Add(q, tag(4)), CLUSTER_QUEUE_OK);  // wraps to slot 0
  EXPECT_EQ(CLUSTER_QUEUE_Add(q, tag(5)), CLUSTER_QUEUE_ERR_FULL);
  // Elements 2 and 3 lie in slots 1 and 2 and element 4 in slot 0, so the right order here proves
  // that the head wraps as well.
  for (uintptr_t want = 2; want <= 4; want++) {
    ASSERT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_OK);
    EXPECT_EQ(out, tag(want));
  }
  EXPECT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_ERR_EMPTY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(q), 0u);
  CLUSTER_QUEUE_Destroy_Sub(q, nullptr);
}

TEST(ClusterQueue, UtilisationIsWholePercentRoundedDown) {
  // The rows sit on both sides of a whole percent: 6554 of 8192 is just over 80 and gives 80,
  // while 6553 is just under and gives 79. Small capacities show the rounding, as 2 of 3 gives 66.
  struct Case {
    uint32_t capacity;
    uint32_t count;
    uint8_t want;
  } cases[] = {
      {10000, 0, 0}, {10000, 7999, 79}, {10000, 8000, 80}, {10000, 7600, 76}, {10000, 10000, 100}, {3, 1, 33},
      {3, 2, 66},    {3, 3, 100},       {1, 1, 100},       {8192, 6554, 80},  {8192, 6553, 79},
  };
  for (const Case &c : cases) {
    CLUSTER_QUEUE *q = CLUSTER_QUEUE_Create_Sub(c.capacity, 603);
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < c.count; i++) {
      ASSERT_EQ(CLUSTER_QUEUE_Add(q, tag(i + 1)), CLUSTER_QUEUE_OK);
    }
    // Outside 0 to 100, so a call that wrote nothing would not pass for a result.
    uint8_t pct = 255;
    EXPECT_EQ(CLUSTER_QUEUE_GET_UTILL(q, &pct), CLUSTER_QUEUE_OK);
    EXPECT_EQ(pct, c.want) << c.count << "/" << c.capacity;
    CLUSTER_QUEUE_Destroy_Sub(q, nullptr);
  }
}

TEST(ClusterQueue, BadArgumentsAreRefusedWithoutSideEffects) {
  EXPECT_EQ(CLUSTER_QUEUE_Create_Sub(0, 603), nullptr);
  EXPECT_EQ(CLUSTER_QUEUE_Create_Sub(CLUSTER_QUEUE_MAX_CAPACITY + 1, 603), nullptr);

  CLUSTER_QUEUE *q = CLUSTER_QUEUE_Create_Sub(2, 603);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(CLUSTER_QUEUE_Add(q, nullptr), CLUSTER_QUEUE_ERR_PARAM);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(q), 0u);
  EXPECT_EQ(CLUSTER_QUEUE_Add(nullptr, tag(1)), CLUSTER_QUEUE_ERR_PARAM);
  EXPECT_EQ(CLUSTER_QUEUE_FetchNoWait(q, nullptr), CLUSTER_QUEUE_ERR_PARAM);
  // The two out values behave differently with a null queue: a fetch still clears its pointer,
  // while the fill level leaves the 42 below as it was.
  void *out = tag(7);
  EXPECT_EQ(CLUSTER_QUEUE_FetchNoWait(nullptr, &out), CLUSTER_QUEUE_ERR_PARAM);
  EXPECT_EQ(out, nullptr);
  uint8_t pct = 42;
  EXPECT_EQ(CLUSTER_QUEUE_GET_UTILL(nullptr, &pct), CLUSTER_QUEUE_ERR_PARAM);
  EXPECT_EQ(pct, 42);
  EXPECT_EQ(CLUSTER_QUEUE_GET_UTILL(q, nullptr), CLUSTER_QUEUE_ERR_PARAM);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(nullptr), 0u);
  EXPECT_TRUE(CLUSTER_QUEUE_FULL(nullptr));
  EXPECT_EQ(CLUSTER_QUEUE_Walk(q, nullptr, nullptr), CLUSTER_QUEUE_ERR_PARAM);
  EXPECT_EQ(CLUSTER_QUEUE_Walk(nullptr, collect, nullptr), CLUSTER_QUEUE_ERR_PARAM);
  CLUSTER_QUEUE_Destroy_Sub(nullptr, free);
  CLUSTER_QUEUE_Destroy_Sub(q, nullptr);
}

TEST(ClusterQueue, WalkVisitsHeadToTailAndStopsOnNonZero) {
  CLUSTER_QUEUE *q = CLUSTER_QUEUE_Create_Sub(4, 603);
  ASSERT_NE(q, nullptr);
  void *out;
  // Move the head off slot 0 so the walk must follow the wrap.
  ASSERT_EQ(CLUSTER_QUEUE_Add(q, tag(100)), CLUSTER_QUEUE_OK);
  ASSERT_EQ(CLUSTER_QUEUE_Add(q, tag(101)), CLUSTER_QUEUE_OK);
  ASSERT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_OK);
  ASSERT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_OK);
  // Two adds and two fetches have moved the head to slot 2, so these elements land in slots 2, 3,
  // 0 and 1.
  for (uintptr_t v = 1; v <= 4; v++) {
    ASSERT_EQ(CLUSTER_QUEUE_Add(q, tag(v)), CLUSTER_QUEUE_OK);
  }
  std::vector<uintptr_t> seen;
  EXPECT_EQ(CLUSTER_QUEUE_Walk(q, collect, &seen), CLUSTER_QUEUE_OK);
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3, 4}));
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(q), 4u);

  // Records the element before deciding, so 3 is in the list and 4 is not. 77 is none of the
  // queue's own result codes, which shows that the walk hands back the visitor's value.
  auto stopAtThree = [](void *element, void *arg) -> int32_t {
    static_cast<std::vector<uintptr_t> *>(arg)->push_back(reinterpret_cast<uintptr_t>(element));
    return reinterpret_cast<uintptr_t>(element) == 3 ? 77 : 0;
  };
  seen.clear();
  EXPECT_EQ(CLUSTER_QUEUE_Walk(q, stopAtThree, &seen), 77);
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3}));
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(q), 4u);
  CLUSTER_QUEUE_Destroy_Sub(q, nullptr);
}

TEST(ClusterQueue, DestroyFreesEveryElementStillHeld) {
  // Heap elements: a missed one leaks and a repeated one is a double free,
  // both caught by the sanitizer build; the count catches them here.
  static int s_freed;
  // The counter is static because a lambda passed as a plain function pointer cannot capture. It
  // is reset here in case the test runs more than once in a process.
  s_freed = 0;
  auto destructor = [](void *element) {
    free(element);
    s_freed++;
  };
  CLUSTER_QUEUE *q = CLUSTER_QUEUE_Create_Sub(3, 603);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(CLUSTER_QUEUE_Add(q, malloc(16)), CLUSTER_QUEUE_OK);
  }
  void *out = nullptr;
  // The fetched block belongs to the test again, which frees it. Of four blocks allocated in all,
  // three are left for the destructor, in slots 1, 2 and 0.
  ASSERT_EQ(CLUSTER_QUEUE_FetchNoWait(q, &out), CLUSTER_QUEUE_OK);
  free(out);
  ASSERT_EQ(CLUSTER_QUEUE_Add(q, malloc(16)), CLUSTER_QUEUE_OK);  // wrapped
  CLUSTER_QUEUE_Destroy_Sub(q, destructor);
  EXPECT_EQ(s_freed, 3);
}

TEST(ClusterQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr uint32_t kPerProducer = 50000;
  constexpr uint32_t kTotal = kProducers * kPerProducer;
  CLUSTER_QUEUE *q = CLUSTER_QUEUE_Create_Sub(64, 603);  // small: full and wrap all the time
  ASSERT_NE(q, nullptr);

  // One counter per element value, with value v at index v - 1.
  std::vector<std::atomic<uint8_t>> seen(kTotal);
  std::atomic<uint32_t> taken{0};
  std::atomic<uint32_t> badFetch{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([q, p] {
      for (uint32_t i = 0; i < kPerProducer; i++) {
        // Gives each producer its own range without 0: producer 1, for example, adds 50001 to
        // 100000. A value seen twice is therefore the queue's doing.
        void *element = tag(static_cast<uintptr_t>(p) * kPerProducer + i + 1);
        // A refused element stays with the producer, so the same one is tried again until there is
        // room.
        while (CLUSTER_QUEUE_Add(q, element) == CLUSTER_QUEUE_ERR_FULL) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&] {
      // Consumers stop on the shared total and not on an empty queue, which may only mean that the
      // producers are behind.
      while (taken.load() < kTotal) {
        void *out = nullptr;
        int32_t r = CLUSTER_QUEUE_FetchNoWait(q, &out);
        if (r == CLUSTER_QUEUE_ERR_EMPTY) {
          std::this_thread::yield();
          continue;
        }
        uintptr_t v = reinterpret_cast<uintptr_t>(out);
        // The range check must come before the value is used as an index into seen.
        if (r != CLUSTER_QUEUE_OK || v == 0 || v > kTotal) {
          badFetch++;
          continue;
        }
        seen[v - 1]++;
        taken++;
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(badFetch.load(), 0u);
  EXPECT_EQ(taken.load(), kTotal);
  // Counts lost and repeated values alike. The total alone would not do, since one lost and one
  // repeated element cancel out in it.
  uint32_t notOnce = 0;
  for (auto &s : seen) {
    notOnce += (s.load() != 1);
  }
  EXPECT_EQ(notOnce, 0u);
  EXPECT_EQ(CLUSTER_QUEUE_GET_NUM(q), 0u);
  CLUSTER_QUEUE_Destroy_Sub(q, nullptr);
}
