// System test of the virtual DB manager's interception on a real server: a
// scan of a virtual database id is taken by the manager, which, its status
// still at start (0), finds it busy and answers error 4 once its 40 retries
// 200 ms apart are used up; a create without the virtual mode is not taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/system_test_util.h"

namespace {

class VirDbSystem : public ClusterTest {};

double secondsOf(const std::chrono::steady_clock::duration &d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(VirDbSystem, AScanOfAVirtualIdIsRetriedBusyThenAnsweredFour) {
  ASSERT_EQ(up(1), 0);
  auto start = std::chrono::steady_clock::now();
  std::string out = client(0, {"--timeout", "12", "scan", "-100", "T"});
  double elapsed = secondsOf(std::chrono::steady_clock::now() - start);
  EXPECT_NE(out.find("error 4"), std::string::npos) << out;
  EXPECT_GE(elapsed, 7.9) << "40 retries at least 200 ms apart";
  EXPECT_TRUE(logCountReaches(0, "KEMO_VIR: req will be dropped dbId:-100 ; ret:87", 1));
}

TEST_F(VirDbSystem, ACreateWithoutTheVirtualModeGoesTheOrdinaryWay) {
  ASSERT_EQ(up(1), 0);
  auto start = std::chrono::steady_clock::now();
  std::string out = client(0, {"--timeout", "12", "create-db", "vdb_plain", "test_p4_vir"});
  double elapsed = secondsOf(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(out.find("error 4"), std::string::npos) << out;
  EXPECT_LT(elapsed, 6.0) << "answered by the ordinary create, not retried busy: " << out;
}

}  // namespace
