// The NVRAM state query and the error-code event of the event proxy, in their
// least form: no NVRAM adapter answers yet and events are not delivered, only
// counted for tests. Any thread; s_lock guards the test answer and the record.
#include "syslib/cluster/cluster_events_stub.h"

#include <mutex>

static std::mutex s_lock;
static int32_t s_nvramResult = -1;
static uint16_t s_nvramState = 0;
static uint32_t s_errorEvents = 0;
static uint32_t s_lastErrorCode = 0;
static uint32_t s_lastErrorLength = 0;

// Will read the state of "/dev/nvram_adapter" once the cluster information
// library talks to the NVRAM adapter.
int32_t getNvramState(uint16_t *state)
{
  if (state == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s_lock);
  if (s_nvramResult != 0) return s_nvramResult;
  *state = s_nvramState;
  return 0;
}

// Will hand the event to the event proxy once it exists.
int32_t sendKemoErrorCodeEvent(uint32_t errorCode, const char *data, uint32_t length)
{
  if (data == nullptr && length != 0) return -1;
  std::lock_guard<std::mutex> guard(s_lock);
  s_errorEvents++;
  s_lastErrorCode = errorCode;
  s_lastErrorLength = length;
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void clusterEventsTestSetNvramState(int32_t result, uint16_t state)
{
  std::lock_guard<std::mutex> guard(s_lock);
  s_nvramResult = result;
  s_nvramState = state;
}

uint32_t clusterEventsTestErrorEventCount(void)
{
  std::lock_guard<std::mutex> guard(s_lock);
  return s_errorEvents;
}

bool clusterEventsTestLastErrorEvent(uint32_t *errorCode, uint32_t *length)
{
  std::lock_guard<std::mutex> guard(s_lock);
  if (s_errorEvents == 0) return false;
  if (errorCode != nullptr) *errorCode = s_lastErrorCode;
  if (length != nullptr) *length = s_lastErrorLength;
  return true;
}

void clusterEventsTestReset(void)
{
  std::lock_guard<std::mutex> guard(s_lock);
  s_nvramResult = -1;
  s_nvramState = 0;
  s_errorEvents = 0;
  s_lastErrorCode = 0;
  s_lastErrorLength = 0;
}
#endif
