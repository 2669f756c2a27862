// Virtual table names: formatted apart from the name they replace, refused
// when they do not fit.
#include <gtest/gtest.h>

#include <string>

#include "virtualdb/vir_registry.h"

namespace {

TEST(VirRegistry, VirtualTableNamesByCase) {
  struct Case {
    std::string name;
    int32_t virDbId;
    uint64_t sn;
    int32_t ret;
    std::string out;
  };
  const Case cases[] = {
      {"cfg", -101, 0, 0, "cfg_101_0"},
      {"t", -2147483647, 18446744073709551615ULL, 0, "t_2147483647_18446744073709551615"},
      {std::string(121, 'n'), -101, 0, 0, std::string(121, 'n') + "_101_0"},
      {std::string(122, 'n'), -101, 0, -1, std::string(122, 'n')},
  };
  for (const Case &c : cases) {
    char name[KEMO_VIR_NAME_BUF_SIZE] = {};
    c.name.copy(name, sizeof(name) - 1);
    EXPECT_EQ(makeVirDbName(name, c.virDbId, c.sn), c.ret) << c.name;
    EXPECT_EQ(std::string(name), c.out);
  }
  EXPECT_EQ(makeVirDbName(nullptr, -101, 0), -1);
}

}  // namespace
