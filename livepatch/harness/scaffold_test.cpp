// The loading scaffold: the records it builds from a table of replaced functions, and its failure paths
// (every allocation failing in turn, a refused registration), which must leave nothing allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "klp_harness.h"
extern "C" {
#include "klp_scaffold.h"
}

namespace {

int newA() { return 1; }
int newB() { return 2; }
int newC() { return 3; }

class ScaffoldTest : public ::testing::Test {
 protected:
  void SetUp() override { klp_harness_reset(); }
  struct klp_scaffold scaffold_ {};
};

TEST_F(ScaffoldTest, OneEntryBecomesOnePatchObjectAndFunction) {
  const struct klp_patch_func_entry table[] = {
      {reinterpret_cast<void *>(newA), "smb2_set_info_process", "smb2", 0, true}};
  ASSERT_EQ(klp_scaffold_load(&scaffold_, nullptr, table, 1), 0);
  struct klp_patch *patch = klp_harness_enabled_patch;
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(scaffold_.patch, patch);
  EXPECT_STREQ(patch->objs[0].name, "smb2");
  EXPECT_STREQ(patch->objs[0].funcs[0].old_name, "smb2_set_info_process");
  EXPECT_EQ(patch->objs[0].funcs[0].new_func, reinterpret_cast<void *>(newA));
  EXPECT_EQ(patch->objs[0].funcs[0].old_sympos, 0u);
  EXPECT_EQ(patch->objs[0].funcs[1].old_name, nullptr);  // closing entries
  EXPECT_EQ(patch->objs[0].funcs[1].new_func, nullptr);
  EXPECT_EQ(patch->objs[1].name, nullptr);
  // A null name alone means vmlinux, as in the grouping test below, so the closing object entry
  // must have null funcs as well.
  EXPECT_EQ(patch->objs[1].funcs, nullptr);
  klp_scaffold_unload(&scaffold_);
  EXPECT_EQ(scaffold_.patch, nullptr);
  EXPECT_EQ(klp_harness_live(KLP_KIND_ANY), 0u);
}

TEST_F(ScaffoldTest, EntriesAreGroupedByTargetObjectInTableOrder) {
  const struct klp_patch_func_entry table[] = {
      {reinterpret_cast<void *>(newA), "a", "pyx", 0, true},
      {reinterpret_cast<void *>(newB), "b", nullptr, 2, false},
      {reinterpret_cast<void *>(newC), "c", "pyx", 1, true},
  };
  // The two pyx entries are not neighbours in the table yet share one object. Objects follow their
  // first appearance, so pyx comes first and the entry without an object name forms the vmlinux
  // object after it.
  ASSERT_EQ(klp_scaffold_load(&scaffold_, nullptr, table, 3), 0);
  const struct klp_object *objs = scaffold_.patch->objs;
  EXPECT_STREQ(objs[0].name, "pyx");
  EXPECT_STREQ(objs[0].funcs[0].old_name, "a");
  EXPECT_STREQ(objs[0].funcs[1].old_name, "c");
  EXPECT_EQ(objs[0].funcs[1].old_sympos, 1u);
  EXPECT_EQ(objs[0].funcs[2].old_name, nullptr);
  EXPECT_EQ(objs[1].name, nullptr);  // vmlinux
  EXPECT_STREQ(objs[1].funcs[0].old_name, "b");
  EXPECT_EQ(objs[1].funcs[0].old_sympos, 2u);
  EXPECT_EQ(objs[2].funcs, nullptr);
  klp_scaffold_unload(&scaffold_);
  EXPECT_EQ(klp_harness_live(KLP_KIND_ANY), 0u);
}

TEST_F(ScaffoldTest, EveryAllocationFailureFreesAllAndFailsWithOutOfMemory) {
  const struct klp_patch_func_entry table[] = {
      {reinterpret_cast<void *>(newA), "a", "pyx", 0, true},
      {reinterpret_cast<void *>(newB), "b", "smb2", 0, true},
  };
  ASSERT_EQ(klp_scaffold_load(&scaffold_, nullptr, table, 2), 0);
  const size_t allocations = klp_harness_alloc_count();
  klp_scaffold_unload(&scaffold_);
  ASSERT_EQ(allocations, 4u);  // patch, objects, two function arrays
  for (size_t i = 0; i < allocations; ++i) {
    klp_harness_reset();
    // The reset put the allocation count back to 0, so bit i hits allocation i of this load. With
    // i = 3 the second function array fails after three blocks were made, and all three must be
    // freed.
    klp_harness_fail_mask = u64{1} << i;
    EXPECT_EQ(klp_scaffold_load(&scaffold_, nullptr, table, 2), -ENOMEM) << "allocation " << i;
    EXPECT_EQ(klp_harness_enable_calls, 0);
    EXPECT_EQ(scaffold_.patch, nullptr);
    EXPECT_EQ(klp_harness_live(KLP_KIND_ANY), 0u) << "allocation " << i;
  }
}

TEST_F(ScaffoldTest, RefusedRegistrationFreesTheRecordsAndPassesTheCode) {
  const struct klp_patch_func_entry table[] = {{reinterpret_cast<void *>(newA), "a", "pyx", 0, true}};
  klp_harness_enable_ret = -EINVAL;
  EXPECT_EQ(klp_scaffold_load(&scaffold_, nullptr, table, 1), -EINVAL);
  EXPECT_EQ(klp_harness_enable_calls, 1);
  // The cleared pointer keeps the unload below from reaching records that the failed load has
  // already freed.
  EXPECT_EQ(scaffold_.patch, nullptr);
  EXPECT_EQ(klp_harness_live(KLP_KIND_ANY), 0u);
  klp_scaffold_unload(&scaffold_);  // an unload after a failed load frees nothing twice
}

}  // namespace
