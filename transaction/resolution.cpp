// Resolution handling: the queue and thread that apply decided values in
// version order. Init-flow row "init resoult handle". For now the row only
// registers the disk-copy gap filling with storage, which finds no gap while
// no decided value is applied. Init thread and DB processor threads; no
// state yet.
#include "transaction/resolution.h"

#include "platform/dbg_log.h"
#include "storage/storage_handoff.h"

int32_t initResolutionHandler(void) {
  setServHandOff(g_storageHandOffs.gapOfCache, processResolutionGapOfCache, true);
  return 0;
}

int32_t exitResolutionHandler(void) {
  setServHandOff(g_storageHandOffs.gapOfCache, processResolutionGapOfCache, false);
  return 0;
}

int32_t processResolutionGapOfCache(int32_t dbId, uint64_t version, uint64_t serverSn,
                                    uint32_t processorMode) {
  KEMO_LOG(LOG_LEVEL_DBG, "db(%d) version(%llu) sn(%llu) mode(%u): no gap to fill.", dbId,
           static_cast<unsigned long long>(version), static_cast<unsigned long long>(serverSn),
           processorMode);
  return 0;
}
