// Tests of the DB management queue: requests reach their opcode's handler on
// the DB management thread, an opcode without a handler is refused at the
// queue with the message still the caller's, and nothing is queued before
// the init row or after its stop.
#include "manage/db_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "syslib/rpm/rpm.h"

namespace {

using namespace std::chrono_literals;

bool waitForLine(const char *part) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!DbgLogCapture::contains(part)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(DbManagerQueueTest, RequestsReachTheirHandlerOnTheThread) {
  DbgLogCapture log;
  void *message = allocRemoteProcessMsg(8);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(addDbManageReqToQueue(64, message, 8), -1) << "no queue before the init row";
  ASSERT_EQ(initKemoServDBManager(), 0);

  // A report that cannot be read is freed by the snapshot-sync handler.
  EXPECT_EQ(addDbManageReqToQueue(64, message, 8), 0);
  EXPECT_TRUE(
      waitForLine("KEMO_SNAPSHOT_SYNC:KEMO server proc sync snapshot fail, deserialize data failed."));

  // No handler: refused, the message stays the caller's.
  void *other = allocRemoteProcessMsg(8);
  ASSERT_NE(other, nullptr);
  for (uint64_t opcode : {47ULL, 61ULL, 1000ULL}) {
    SCOPED_TRACE(opcode);
    EXPECT_EQ(addDbManageReqToQueue(opcode, other, 8), -1);
    RpmInfo info{};
    EXPECT_EQ(getRpmInfo(other, &info), 0) << "still a live message";
  }
  freeRemoteProcessMsg(other);

  EXPECT_EQ(finiKemoServDbManager(), 0);
  void *late = allocRemoteProcessMsg(8);
  EXPECT_EQ(addDbManageReqToQueue(65, late, 8), -1) << "no queue after the stop";
  freeRemoteProcessMsg(late);
}

}  // namespace
