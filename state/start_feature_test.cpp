// Start-work features: the tests over the feature word, the supported set,
// the query of the platform's feature word, and the callback registry with
// the monitor's start-feature operation.
#include "state/start_feature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/serv_test_log.h"
#include "syslib/cluster/sys_info_stub.h"

namespace {

// Slots whose callback ran, in call order.
std::vector<int> s_calls;

// The cluster record, registry, server state and call list outlive a test, so they are reset
// before each one and, apart from the call list, again after it.
class StartFeature : public testing::Test {
 protected:
  void SetUp() override {
    kemoClsInfoTestReset();
    startFeatureTestClearRegistry();
    servStateTestReset();
    s_calls.clear();
  }
  void TearDown() override {
    kemoClsInfoTestReset();
    startFeatureTestClearRegistry();
    servStateTestReset();
    sysInfoTestReset();
  }

  ServLogCapture m_log;
};

// One feature word and what each of the five tests must say about it.
struct FeatureCase {
  uint64_t word;
  bool shareStor;
  bool nvram;
  bool sepDeploy;
  bool crc;
  bool exactlyShareStor;
};

// 0x62 is 0x2 + 0x20 + 0x40 and 0x3 is 0x2 + 0x1: both include shared storage, but their extra
// bits make the exact test false.
TEST_F(StartFeature, TestsReadTheirBitOfTheFeatureWord) {
  const FeatureCase cases[] = {
      {0x0, false, false, false, false, false}, {0x2, true, false, false, false, true},
      {0x6, true, true, false, false, false},   {0x8, false, false, true, false, false},
      {0x10, false, false, false, true, false}, {0x1E, true, true, true, true, false},
      {0x62, true, false, false, false, false},  // the mount bits are not features of their own
      {0x3, true, false, false, false, false},
  };
  for (const FeatureCase &c : cases) {
    SCOPED_TRACE("word " + std::to_string(c.word));
    setServerStartWorkFeature(c.word);
    EXPECT_EQ(isStartFeatureIncludeShareStor(), c.shareStor);
    EXPECT_EQ(isStartFeatureIncludeNvram(), c.nvram);
    EXPECT_EQ(isStartFeatureIncludeSepDeploy(), c.sepDeploy);
    EXPECT_EQ(isStartFeatureIncludeCrc(), c.crc);
    EXPECT_EQ(checkStartFeatureIsShareStor(), c.exactlyShareStor);
  }
  setServerStartWorkFeature(0x1E);
  setStartShareStorFeature();
  EXPECT_TRUE(checkStartFeatureIsShareStor());
  // The capture is not cleared in between: one line comes from the loop's word 0x2, the other from
  // setStartShareStorFeature.
  EXPECT_EQ(m_log.count("KEMO_WORK_FEATURE:KEMO server startWorkFeature 2."), 2u);
}

TEST_F(StartFeature, SupportedSetIsTheFourFeaturesWhileTheRowIsUp) {
  // 99 is neither expected value, so a getter that writes nothing would be noticed.
  uint64_t supported = 99;
  EXPECT_EQ(initKemoServerFeature(), 0);
  getServerSupportFeature(&supported);
  EXPECT_EQ(supported, 0x1Eu);
  EXPECT_EQ(destoryServerFeature(), 0);
  getServerSupportFeature(&supported);
  EXPECT_EQ(supported, 0u);
}

struct QueryCase {
  int32_t sysInfoResult;
  uint64_t sysInfoWord;
  int32_t expected;
  // What the output must hold afterwards, on failure too.
  uint64_t word;
  const char *line;  // the error line, or null
};

TEST_F(StartFeature, QueryRefusesAMissingAnswerAndTheWords0And1) {
  const QueryCase cases[] = {
      {-1, 0, -1, 0, nullptr},
      {0, 0, -1, 0, "start work feature(0) is invalid."},
      {0, 1, -1, 1, "start work feature(1) is invalid."},
      {0, 2, 0, 2, nullptr},
      {0, 0x18, 0, 0x18, nullptr},
  };
  for (const QueryCase &c : cases) {
    SCOPED_TRACE("answer " + std::to_string(c.sysInfoResult) + "/" + std::to_string(c.sysInfoWord));
    m_log.clear();
    sysInfoTestSetStartWorkFeature(c.sysInfoResult, c.sysInfoWord);
    // A value no case expects. The first case fails and still wants 0, which shows that the query
    // clears its output before asking.
    uint64_t word = 0xDEAD;
    EXPECT_EQ(querySrcStartWorkFeature(&word), c.expected);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(m_log.count("is invalid."), c.line != nullptr ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(m_log.count(c.line), 1u);
    }
  }
  EXPECT_EQ(querySrcStartWorkFeature(nullptr), -1);
  EXPECT_EQ(m_log.count("Input parameter is invalid."), 1u);
}

// The same function fills all 32 slots, which works because duplicates are accepted.
int32_t okFeature(void) { return 0; }

TEST_F(StartFeature, A33rdRegistrationIsRefusedAndChangesNothing) {
  for (uint32_t i = 0; i < KEMO_FEATURE_SLOT_NUM; i++) {
    EXPECT_EQ(registerKemoFeature(okFeature), 0) << i;
  }
  // It would return -1 if run, so the successful start below proves that it was not stored.
  EXPECT_EQ(registerKemoFeature(+[]() -> int32_t { return -1; }), -1);
  // The refused callback is not in the registry: the start still succeeds.
  EXPECT_EQ(kemoStartFeature(), 0);
}

// A registry entry is a plain function pointer and can carry no state, so the slot number and the
// result are template arguments; each pair gives a function of its own.
template <int N, int32_t Result>
int32_t recordingFeature(void) {
  s_calls.push_back(N);
  return Result;
}

TEST_F(StartFeature, FirstFailingCallbackResetsEpochSetsStateReadyAndStopsTheLoop) {
  KemoClsInfo info{};
  info.masterId = 1;
  info.slaveId = 2;
  // Not zero, so that the reset to 0 can be seen.
  info.epoch = 17;
  kemoClsInfoTestSet(&info);
  (void)setKemoServState(KEMO_NORMAL_STATE);
  ASSERT_EQ(registerKemoFeature(recordingFeature<0, 0>), 0);
  ASSERT_EQ(registerKemoFeature(recordingFeature<1, 7>), 0);
  // Would add 2 to s_calls if the loop went on after the failure in slot 1.
  ASSERT_EQ(registerKemoFeature(recordingFeature<2, 0>), 0);

  EXPECT_EQ(kemoStartFeature(), 7);

  const std::vector<int> expected = {0, 1};
  EXPECT_EQ(s_calls, expected);
  // Starts at 1 because 0 is expected: a getter that wrote nothing would fail the test.
  uint32_t epoch = 1;
  (void)getKemoClsEpoch(&epoch);
  EXPECT_EQ(epoch, 0u);
  EXPECT_EQ(getKemoServState(), KEMO_READY_STATE);
}

TEST_F(StartFeature, StartWithoutFailureKeepsEpochAndState) {
  KemoClsInfo info{};
  info.epoch = 17;
  kemoClsInfoTestSet(&info);
  (void)setKemoServState(KEMO_NORMAL_STATE);
  ASSERT_EQ(registerKemoFeature(recordingFeature<0, 0>), 0);
  ASSERT_EQ(registerKemoFeature(recordingFeature<1, 0>), 0);
  EXPECT_EQ(kemoStartFeature(), 0);
  const std::vector<int> expected = {0, 1};
  EXPECT_EQ(s_calls, expected);
  // Starts at 0, the value that a wrong reset would leave.
  uint32_t epoch = 0;
  (void)getKemoClsEpoch(&epoch);
  EXPECT_EQ(epoch, 17u);
  EXPECT_EQ(getKemoServState(), KEMO_NORMAL_STATE);
}

}  // namespace
