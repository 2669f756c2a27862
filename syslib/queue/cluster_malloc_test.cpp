#include "syslib/queue/cluster_malloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(ClusterMalloc, BlocksAreZeroFilled) {
  // Dirty the heap first, so that a block handed out without a fill shows
  // old bytes (the sanitizer build also fills fresh blocks with garbage).
  for (uint32_t size : {1u, 7u, 4096u, 1u << 20}) {
    void *dirty = malloc(size);
    ASSERT_NE(dirty, nullptr);
    memset(dirty, 0xA5, size);
    free(dirty);
    unsigned char *p = static_cast<unsigned char *>(CLUSTER_MallocSub(size));
    ASSERT_NE(p, nullptr) << size;
    size_t nonZero = 0;
    for (uint32_t i = 0; i < size; i++) {
      nonZero += (p[i] != 0);
    }
    EXPECT_EQ(nonZero, 0u) << size;
    free(p);
  }
}

TEST(ClusterMalloc, ZeroSizeGivesNull) { EXPECT_EQ(CLUSTER_MallocSub(0), nullptr); }
