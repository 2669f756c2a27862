// Resolution handling: the queue and thread that apply decided values in
// version order. Init-flow row "init resoult handle". For now the row only
// succeeds. Init thread only; no state yet.
#pragma once

#include <cstdint>

// Will create the resolution queue, its semaphore and the resolution
// thread; 0 or -1.
int32_t initResolutionHandler(void);
// Will destroy the resolution queue and its semaphore; 0.
int32_t exitResolutionHandler(void);

// Queues, as disk-copy writes of processorMode, every version of database
// dbId between its disk-queue version and version. While no decided value is
// applied on this node there is no gap to fill: 0.
int32_t processResolutionGapOfCache(int32_t dbId, uint64_t version, uint64_t serverSn,
                                    uint32_t processorMode);
