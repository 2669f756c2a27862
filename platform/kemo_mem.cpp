// Memory functions of the server: zero-filled allocation through the cluster
// base library and the matching free. No state, no lock; any thread.
#include "platform/kemo_mem.h"

#include <malloc.h>

#include <cstdlib>

#include "platform/dbg_log.h"
#include "syslib/queue/cluster_malloc.h"

void *allocKemoMem(int32_t size) {
  // The size is an unsigned 32-bit count: a negative one would ask for
  // about 4 GiB, which must fail rather than succeed lazily.
  if (size < 0) {
    return nullptr;
  }
  return CLUSTER_MallocSub(static_cast<uint32_t>(size));
}

void freeKemoMemSub(void *block) {
  if (block == nullptr) {
    DBG_Log(KEMO_PID_MEMORY, LOG_LEVEL_DBG, __func__, __LINE__, KEMO_LOG_CODE,
            "kemo free mem fail, mem is null.");
    return;
  }
  free(block);
}

int initkemoModMem() { return 0; }

void destoryKemoModMemInit() {}

void setMallOpt() {
  (void)mallopt(M_MXFAST, 0);
  (void)mallopt(M_MMAP_THRESHOLD, 4096);
  (void)mallopt(M_TRIM_THRESHOLD, 1024);
}
