// System test of the virtual DB manager on a real server: a scan of a
// virtual database id is taken by the manager, which, started with the
// server (status 2), answers error 3 at once for an id it does not know; a
// create without the virtual mode is not taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/system_test_util.h"

namespace {

class VirDbSystem : public ClusterTest {};

double secondsOf(const std::chrono::steady_clock::duration &d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(VirDbSystem, AScanOfAnUnknownVirtualIdIsAnsweredThreeOnceTheManagerStarted) {
  ASSERT_EQ(up(1), 0);
  EXPECT_TRUE(logCountReaches(0, "KEMO_VIR:set virManager status 2.", 1));
  auto start = std::chrono::steady_clock::now();
  std::string out = client(0, {"--timeout", "12", "scan", "-100", "T"});
  double elapsed = secondsOf(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(out, "error 3\n");
  EXPECT_LT(elapsed, 6.0) << "not retried busy";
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
