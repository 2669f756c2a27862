// The archive conversion's fuzz input run where libFuzzer is not (the GCC
// builds, the AddressSanitizer + UndefinedBehaviorSanitizer build of the unit
// tests): a fixed number of inputs from a seeded generator, so that every
// run covers the same inputs and a finding is reproducible from its seed.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_tmpdir.h"
#include "syslib/vask/vask.h"
#include "virtualdb/fuzz/conv_fuzz_input.h"
#include "virtualdb/vir_db_info.h"

namespace {

TEST(VirConversionFuzz, SeededInputsBothWaysKeepEveryProperty) {
  TestTmpDir dir;
  ASSERT_EQ(0, virConvFuzzSetUp(dir.path().c_str()));
  uint32_t succeeded[3] = {};
  for (uint32_t seed = 1; seed <= 20000; seed++) {
    std::mt19937 random(seed);
    std::vector<uint8_t> input(random() % 600);
    for (uint8_t &byte : input) byte = static_cast<uint8_t>(random());
    succeeded[virConvFuzzOne(input.data(), input.size())]++;
  }
  // The inputs reach the handlers' writing paths, not only the early refusals.
  EXPECT_GT(succeeded[1], 0u);
  EXPECT_GT(succeeded[2], 0u);
  (void)exitVirDbInfoModule();
  (void)kemoVASKExit();
  vaskTestSetCataloguePath(nullptr);
}

}  // namespace
