// The NVRAM state query and the event proxy's error-code event: the least
// that the exception decisions need. The cluster information library will
// read the NVRAM adapter's state and the event proxy will deliver the event to
// the platform; until then the state is "unknown" and events are only kept for
// tests. Any thread; one mutex over the recorded events.
#pragma once

#include <cstdint>

// Fills *state with the NVRAM adapter's state (2: the adapter has failed).
// 0, or -1 when there is no answer (state untouched) or state is null.
int32_t getNvramState(uint16_t *state);

// Sends error-code event errorCode with length bytes of data to the event
// proxy. 0, or -1 when data is null but length is not 0.
int32_t sendKemoErrorCodeEvent(uint32_t errorCode, const char *data, uint32_t length);

#ifdef KEMO_TEST_HOOKS
// The next queries answer result and, when result is 0, state.
void clusterEventsTestSetNvramState(int32_t result, uint16_t state);
// Number of error-code events sent since the last reset, and the code and
// data length of the last one (false when none was sent).
uint32_t clusterEventsTestErrorEventCount(void);
bool clusterEventsTestLastErrorEvent(uint32_t *errorCode, uint32_t *length);
// Back to no answer and no events.
void clusterEventsTestReset(void);
#endif
