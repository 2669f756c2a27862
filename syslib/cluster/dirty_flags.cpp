// The dirty-flag write: checks the matrix and hands it to the cluster monitor
// daemon over the monitor client's connection, waiting for its answer. No
// state of its own; any thread.
#include "syslib/cluster/dirty_flags.h"

#include "syslib/cluster/clsmon_link.h"
#include "syslib/slog/slog.h"

int32_t setKemoDirtyFlagSync(const uint8_t *matrix) {
  if (matrix == nullptr) {
    return -1;
  }
  for (uint32_t i = 0; i < DIRTY_FLAG_MATRIX_SIZE; i++) {
    if (matrix[i] > DIRTY_FLAG_INVALID) {
      SLOG("cluster", LOG_ERR, "dirty flags: entry %u (type %u, node %u) holds %u; refused", i,
           i / DIRTY_FLAG_NODES, i % DIRTY_FLAG_NODES, matrix[i]);
      return -1;
    }
  }
  if (clsMonSendDirtyFlags(matrix) != 0) {
    SLOG("cluster", LOG_ERR, "dirty flags: the cluster monitor did not store them");
    return -1;
  }
  return 0;
}
