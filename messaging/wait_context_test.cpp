// Wait contexts and the request envelope: fan-out results as a table, reports
// from many threads, a one-shot wait across EINTR, abandoned waits that must
// not free a context a completion still reports into, and what the envelope's
// two frees leave alone. Leaks and double frees show under the sanitizer build.
#include "messaging/wait_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/kemo_mem.h"
#include "syslib/rpm/rpm.h"

namespace {

int semValue(sem_t *sem) {
  int value = -1;
  sem_getvalue(sem, &value);
  return value;
}

TEST(WaitContext, FanOutResultIsTheLastNonZeroReport) {
  // reports: the result each operation reports, in order; the starter reports
  // -1 itself for an operation that could not be started.
  struct Case {
    const char *what;
    std::vector<int32_t> reports;
    int32_t expected;
  } cases[] = {
      {"all succeed", {0, 0, 0}, 0}, {"second start fails", {0, -1, 0}, -1},
      {"5 then 7", {5, 7}, 7},       {"7 then 0", {7, 0}, 7},
      {"one operation", {3}, 3},
  };
  for (const Case &c : cases) {
    WaitContext *context = allocWaitContext();
    ASSERT_NE(context, nullptr);
    context->pending = static_cast<int32_t>(c.reports.size());
    for (size_t i = 0; i < c.reports.size(); i++) {
      // Only the report that brings the count to 0 posts.
      EXPECT_EQ(semValue(&context->sem), 0) << c.what << " before report " << i;
      ntfWaitContextRet(context, c.reports[i]);
    }
    EXPECT_EQ(semValue(&context->sem), 1) << c.what;
    downWaitContext(context);
    EXPECT_EQ(context->result, c.expected) << c.what;
    EXPECT_EQ(context->pending, 0);
    freeWaitContext(context);
  }
}

TEST(WaitContext, NoOperationsMeansNoWait) {
  WaitContext *context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->pending, 0);
  EXPECT_EQ(context->result, 0);
  EXPECT_EQ(semValue(&context->sem), 0);
  freeWaitContext(context);
  downWaitContext(nullptr);
  freeWaitContext(nullptr);
}

TEST(WaitContext, ReportsFromManyThreadsWakeTheStarterOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  WaitContext *context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  context->pending = kThreads * kPerThread;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([context, t] {
      for (int i = 0; i < kPerThread; i++) {
        ntfWaitContextRet(context, t == 3 && i == 10 ? 9 : 0);
      }
    });
  }
  downWaitContext(context);
  EXPECT_EQ(context->pending, 0);
  EXPECT_EQ(context->result, 9);
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(semValue(&context->sem), 0);
  freeWaitContext(context);
}

TEST(WaitContext, FreedBeforeTheLastReportLivesUntilIt) {
  WaitContext *context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  context->pending = 2;
  ntfWaitContextRet(context, 0);
  // The starter gives up with a report still due: the context must survive it.
  freeWaitContext(context);
  std::thread late([context] { ntfWaitContextRet(context, 4); });
  late.join();
}

// ---- SyncContext ---------------------------------------------------------------------------

std::atomic<int> s_interrupts{0};
std::atomic<int> s_semWaitCalls{0};

// Fails with EINTR the first three times, then waits for real.
int interruptedSemWait(sem_t *sem) {
  s_semWaitCalls++;
  if (s_interrupts.fetch_add(1) < 3) {
    errno = EINTR;
    return -1;
  }
  return sem_wait(sem);
}

int brokenSemWait(sem_t *sem) {
  (void)sem;
  s_semWaitCalls++;
  errno = EINVAL;
  return -1;
}

class SyncContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_interrupts = 0;
    s_semWaitCalls = 0;
  }
  void TearDown() override { waitContextTestSetSemWait(nullptr); }
};

TEST_F(SyncContextTest, StartsAtMinusOneAndKeepsAnEarlyNotification) {
  SyncContext *context = allocSyncContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->result, -1);
  EXPECT_EQ(context->spare, 0u);
  context->result = 0;
  ASSERT_EQ(notifySyncContext(context), 0);
  ASSERT_EQ(waitSyncContext(context), 0);
  EXPECT_EQ(context->result, 0);
  freeSyncContext(context);

  EXPECT_EQ(waitSyncContext(nullptr), -1);
  EXPECT_EQ(notifySyncContext(nullptr), -1);
  freeSyncContext(nullptr);
}

TEST_F(SyncContextTest, WaitGoesOnAfterEintrUntilTheCompletion) {
  waitContextTestSetSemWait(interruptedSemWait);
  SyncContext *context = allocSyncContext();
  ASSERT_NE(context, nullptr);
  std::thread completion([context] {
    context->result = 508;
    notifySyncContext(context);
  });
  EXPECT_EQ(waitSyncContext(context), 0);
  EXPECT_EQ(context->result, 508);
  EXPECT_EQ(s_semWaitCalls.load(), 4);
  completion.join();
  freeSyncContext(context);
}

TEST_F(SyncContextTest, AbandonedWaitLeavesTheContextToTheCompletion) {
  waitContextTestSetSemWait(brokenSemWait);
  SyncContext *context = allocSyncContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(waitSyncContext(context), -1);
  EXPECT_EQ(context->result, -1);
  freeSyncContext(context);
  // The completion comes after the waiter gave up and freed: it must find the
  // context alive, and free it.
  std::thread completion([context] {
    context->result = 0;
    notifySyncContext(context);
  });
  completion.join();
}

TEST_F(SyncContextTest, AbandonedWaitNotifiedBeforeTheFreeIsFreedByTheWaiter) {
  waitContextTestSetSemWait(brokenSemWait);
  SyncContext *context = allocSyncContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(waitSyncContext(context), -1);
  std::thread completion([context] { notifySyncContext(context); });
  completion.join();
  freeSyncContext(context);
}

TEST_F(SyncContextTest, FailedDownWaitStillDefersTheFreeToTheLastReport) {
  waitContextTestSetSemWait(brokenSemWait);
  WaitContext *context = allocWaitContext();
  ASSERT_NE(context, nullptr);
  context->pending = 1;
  downWaitContext(context);
  freeWaitContext(context);
  std::thread completion([context] { ntfWaitContextRet(context, 0); });
  completion.join();
}

// ---- DbDiskReq -----------------------------------------------------------------------------

TEST(DbDiskReq, CreatedZeroFilled) {
  DbDiskReq *request = createDbDiskReq();
  ASSERT_NE(request, nullptr);
  DbDiskReq zero{};
  EXPECT_EQ(memcmp(request, &zero, sizeof(zero)), 0);
  freeDbDiskReq(request);
  freeDbDiskReq(nullptr);
  destoryDbDiskReq(nullptr);
}

TEST(DbDiskReq, FreeLeavesMessageAndResultArchiveDestroyFreesTheMessage) {
  // Each free releases its own part exactly once: under the sanitizer build a
  // double free or a leak fails the test.
  DbDiskReq *request = createDbDiskReq();
  ASSERT_NE(request, nullptr);
  request->requestArchive = createArchiveObj();
  request->transactionArchive = createArchiveObj();
  request->resultArchive = createArchiveObj();
  request->message = allocRemoteProcessMsg(8);
  ArchiveObj *result = request->resultArchive;
  void *message = request->message;
  freeDbDiskReq(request);
  RpmInfo info{};
  EXPECT_EQ(getRpmInfo(message, &info), 0);  // still a live message
  freeRemoteProcessMsg(message);
  freeArchiveObj(result);

  request = createDbDiskReq();
  ASSERT_NE(request, nullptr);
  request->requestArchive = createArchiveObj();
  request->resultArchive = createArchiveObj();
  request->message = allocRemoteProcessMsg(8);
  result = request->resultArchive;
  destoryDbDiskReq(request);
  freeArchiveObj(result);
}

}  // namespace
