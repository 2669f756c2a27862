// Housekeeping pieces that the exception decisions use already: a device's
// usage percentage and the deletion of the applied Paxos logs. The
// housekeeping thread that runs them periodically comes with its own issue
// and completes this file. Any thread; no state of its own yet.
#pragma once

#include <cstdint>

constexpr const char *KEMO_NVRAM_DEVICE = "/dev/nvram_adapter";
constexpr const char *KEMO_RAID_DEVICE = "/dev/md200";

// Usage percentage (0..100) of the medium of device into *usage; 0 / -1.
int32_t checkMediaRatio(const char *device, uint64_t *usage);
// checkMediaRatio of the NVRAM device / of the RAID device.
int32_t getWriteCacheRatio(uint64_t *usage);
int32_t getDiskRatio(uint64_t *usage);

// Deletes the applied Paxos logs of every disk database, only in server
// state 3 or 6.
void processHandleLogDelete(void);
// The deletion itself; 0 / -1.
int32_t processDBLogDelete(void);

#ifdef KEMO_TEST_HOOKS
// Answers checkMediaRatio through measure (null: no measurement).
void housekeepingTestSetMeasure(int32_t (*measure)(const char *device, uint64_t *usage));
// Number of processDBLogDelete runs since the last reset.
uint32_t housekeepingTestLogDeleteCount(void);
void housekeepingTestReset(void);
#endif
