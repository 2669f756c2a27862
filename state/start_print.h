// The start-work print flag: whether the verbose progress logs of a start or
// stop flow may be written now. A token bucket of whole monotonic seconds
// (capacity 3000, 600 per start, starts full) lets five starts in a burst
// print, then one start in ten minutes. Any thread; flag and bucket under one
// mutex that is usable from process start.
#pragma once

#include <cstdint>

constexpr uint64_t KEMO_START_PRINT_MAX_TOKENS = 3000;  // seconds
constexpr uint32_t KEMO_START_PRINT_INTERVAL = 600;     // seconds charged per start

// Init-flow row "init start work print" and its stop: the flag becomes 1; 0.
int32_t initKemoStartWorkPrint(void);
int32_t finiKemoStartWorkPrint(void);

// At the beginning of every start-work flow: charges the bucket and sets the flag.
void updateKemoStartWorkPrintFlag(void);
// At the end of every start-work flow: the flag becomes 1 again.
void kemoStartWorkCanPrint(void);
bool isKemoStartWorkCanPrint(void);

#ifdef KEMO_TEST_HOOKS
// Replaces the monotonic seconds clock (null restores it) and refills the
// bucket as at process start.
void startPrintTestSetClock(uint64_t (*nowSeconds)(void));
#endif
