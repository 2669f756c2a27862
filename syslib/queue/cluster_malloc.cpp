// CLUSTER_MallocSub: the cluster base library's zero-filled allocation.
//
// A thin layer over calloc, so that blocks are released with free(); any
// thread may call it. No state, no lock.
#include "syslib/queue/cluster_malloc.h"

#include <cstdlib>

void *CLUSTER_MallocSub(uint32_t size) {
  if (size == 0) {
    return nullptr;
  }
  return calloc(1, size);
}
