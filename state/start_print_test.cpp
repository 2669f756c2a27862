// The start-work print flag: five starts in a burst print, the sixth does
// not, one start in ten minutes prints again, the end of a start lets
// printing resume, and the bucket never holds more than five starts.
#include "state/start_print.h"

#include <gtest/gtest.h>

#include "state/serv_test_log.h"

namespace {

uint64_t s_nowSeconds = 0;

uint64_t printTestClock(void) { return s_nowSeconds; }

class StartPrint : public testing::Test {
 protected:
  void SetUp() override {
    s_nowSeconds = 100000;
    startPrintTestSetClock(printTestClock);
  }
  void TearDown() override { startPrintTestSetClock(nullptr); }

  // One start: charge the bucket and report whether it may print.
  static bool start(void) {
    updateKemoStartWorkPrintFlag();
    return isKemoStartWorkCanPrint();
  }

  ServLogCapture m_log;
};

TEST_F(StartPrint, FiveStartsInABurstPrintTheSixthDoesNot) {
  const uint64_t tokensBefore[] = {3000, 2400, 1800, 1200, 600};
  for (uint64_t tokens : tokensBefore) {
    EXPECT_TRUE(start()) << tokens;
    EXPECT_EQ(m_log.count("KEMO_START_STOP:kemo start work step can print, (ulToks=" +
                          std::to_string(tokens) + " s, interval=600 s)."),
              1u);
  }
  s_nowSeconds += 3;
  EXPECT_FALSE(start());
  EXPECT_EQ(m_log.count("KEMO_START_STOP:kemo start work step print limit, (ulToks=3 s, interval=600 s)."),
            1u);
}

TEST_F(StartPrint, EndOfAStartLetsOtherProgressLogsPrint) {
  for (int i = 0; i < 6; i++) {
    (void)start();
  }
  ASSERT_FALSE(isKemoStartWorkCanPrint());
  kemoStartWorkCanPrint();
  EXPECT_TRUE(isKemoStartWorkCanPrint());
  // The bucket is still empty: the next start stays silent.
  EXPECT_FALSE(start());
}

TEST_F(StartPrint, OneStartInTenMinutesPrintsAgain) {
  for (int i = 0; i < 6; i++) {
    (void)start();
  }
  s_nowSeconds += 599;
  EXPECT_FALSE(start());
  s_nowSeconds += 1;
  EXPECT_TRUE(start());
  EXPECT_FALSE(start());
}

TEST_F(StartPrint, BucketHoldsAtMostFiveStarts) {
  (void)start();
  s_nowSeconds += 86400;
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(start()) << i;
  }
  EXPECT_FALSE(start());
}

TEST_F(StartPrint, InitAndFiniRowsLeaveTheFlagSet) {
  for (int i = 0; i < 6; i++) {
    (void)start();
  }
  ASSERT_FALSE(isKemoStartWorkCanPrint());
  EXPECT_EQ(initKemoStartWorkPrint(), 0);
  EXPECT_TRUE(isKemoStartWorkCanPrint());
  for (int i = 0; i < 2; i++) {
    (void)start();
  }
  ASSERT_FALSE(isKemoStartWorkCanPrint());
  EXPECT_EQ(finiKemoStartWorkPrint(), 0);
  EXPECT_TRUE(isKemoStartWorkCanPrint());
}

}  // namespace
