// System information of the storage system (handleGetSysInfo): the least
// that the server's start-work features need. The cluster information library
// will answer from the node's platform configuration; until then a query has
// no answer, and test builds can set one.
#pragma once

#include <cstdint>

// System-information kinds.
constexpr uint32_t SYS_INFO_START_WORK_FEATURE = 2;  // u64 start-work feature word

// Fills *out (for kind 2 a u64) with the system information of infoType.
// index and subIndex select an element of kinds that have several;
// timeoutSec bounds how long the platform may take. 0, or non-zero when
// there is no answer.
int32_t handleGetSysInfo(void *out, uint32_t infoType, uint32_t index, uint32_t subIndex,
                         uint32_t timeoutSec);

#ifdef KEMO_TEST_HOOKS
// The next queries of kind 2 answer result and, when result is 0, feature.
void sysInfoTestSetStartWorkFeature(int32_t result, uint64_t feature);
// Back to no answer.
void sysInfoTestReset(void);
#endif
