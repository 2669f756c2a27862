// Work-flow watchdog of the server's worker threads, on top of the flow
// monitoring agent (module 603), and the server's trace-point callbacks.
// The time-out table is written once by initServThreadCheck, before the
// worker threads exist, and only read afterwards; start and end may be
// called from any thread.
#include "state/flow_monitor.h"

#include <atomic>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "syslib/qolm/qolm_agent.h"

namespace {

// One row of the time-out table: a flow id and the seconds its unit of work may take. The code
// below reads only timeoutSec; flowId serves to show the reader which row is which.
struct FlowTimeout {
  uint32_t flowId;
  uint32_t timeoutSec;
};

constexpr uint16_t kServerModule = static_cast<uint16_t>(KEMO_PID_SERVER);
// Equal to KEMO_FLOW_ID_NUM but not derived from it, so adding a flow id means changing both.
constexpr uint32_t kMonitorFlowCount = 10;
constexpr uint32_t kMonitorCheckPeriod = 5;
// One tick is 10 ms, so 2 s become 200 ticks.
constexpr uint32_t kTicksPerSecond = 100;
// Caps a sleep taken from a user parameter at 100 * 100 = 10000 ticks, far inside uint32_t.
constexpr uint64_t kMaxTraceSleepSec = 100;

}  // namespace

// Row i must belong to flow id i, because initServThreadCheck copies by position and does not look
// at the flowId column. A row out of order would silently give two flows each other's time-out.
static const FlowTimeout s_kemoServPthreadFlowIdToTimeoutTable[KEMO_FLOW_ID_NUM] = {
    {KEMO_FLOW_CHECK_DISPATCH, 60},  {KEMO_FLOW_DB_MANAGE, 300},      {KEMO_FLOW_DB_PROCESSOR, 300},
    {KEMO_FLOW_MANAGE_MSG, 300},     {KEMO_FLOW_MANAGE_CONFLICT, 60}, {KEMO_FLOW_RESOLUTION, 300},
    {KEMO_FLOW_PUBLISH, 300},        {KEMO_FLOW_PUBLISH_RETRY, 60},   {KEMO_FLOW_MANAGE_MSG_ACK, 300},
    {KEMO_FLOW_CHECK_PROCESSOR, 60},
};
// Indexed directly by flow id. It holds zeros until initServThreadCheck has filled it, so a start
// before that would hand the agent a time-out of 0.
static uint32_t s_kemoServThreadTimeoutTable[KEMO_FLOW_ID_NUM];

// ---- thin wrappers of the agent -----------------------------------------------------------

static int32_t QOLM_AgentInitInner(uint16_t module) { return QOLM_AgentInitSub(module); }
static int32_t QOLM_AgentReleaseInner(uint16_t module) { return QOLM_AgentReleaseSub(module); }
static int32_t QOLM_AgentMonitorInitInner(uint16_t module, uint32_t flows, uint32_t period) {
  return QOLM_AgentMonitorInitSub(module, flows, period);
}
static int32_t QOLM_AgentMonitorReleaseInner(uint16_t module) { return QOLM_AgentMonitorReleaseSub(module); }
static void *QOLM_FlowMonitorStartInner(uint16_t module, uint32_t flowId, const QOLM_FlowParam *param) {
  return QOLM_FlowMonitorStartSub(module, flowId, param);
}
static int32_t QOLM_FlowMonitorEndInner(void *handle) { return QOLM_FlowMonitorEndSub(handle); }

// ---- watchdog -----------------------------------------------------------------------------

int32_t initServThreadCheck(void) {
  int32_t ret = QOLM_AgentInitInner(kServerModule);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "QOLM_AgentInit fail, ret=%d", ret);
    return -1;
  }
  // The module is registered with the agent first; the monitor settings are then added for that
  // module.
  ret = QOLM_AgentMonitorInitInner(kServerModule, kMonitorFlowCount, kMonitorCheckPeriod);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "QOLM_AgentMonitorInit fail, ret=%d", ret);
    return -1;
  }
  // Reached only when both agent calls succeeded. Flow id 4, for example, gets the 60 of row 4.
  for (uint32_t i = 0; i < KEMO_FLOW_ID_NUM; i++) {
    s_kemoServThreadTimeoutTable[i] = s_kemoServPthreadFlowIdToTimeoutTable[i].timeoutSec;
  }
  return 0;
}

// Undoes the init in reverse order: the monitor settings go first, then the module's registration.
int32_t exitServThreadCheck(void) {
  int32_t ret = QOLM_AgentMonitorReleaseInner(kServerModule);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "QOLM_AgentMonitorRelease fail, ret=%d.", ret);
    return -1;
  }
  ret = QOLM_AgentReleaseInner(kServerModule);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "QOLM_AgentRelease fail, ret=%d.", ret);
    return -1;
  }
  return 0;
}

void *startKemoServFlowMonitor(uint32_t flowId) {
  // Guards the table index below: ids 0 to 9 pass, and 10 is the first one refused. The log text
  // says threadId, but the number is the flow id.
  if (flowId >= KEMO_FLOW_ID_NUM) {
    KEMO_LOG(LOG_LEVEL_WARN, "The threadId is invalid, threadId=%u .", flowId);
    return nullptr;
  }
  // Zeroes the whole structure, so that fields not set here reach the agent as 0 and not as stack
  // contents.
  QOLM_FlowParam param = {};
  param.checkType = QOLM_CHECK_TIMEOUT;
  param.timeoutSec = s_kemoServThreadTimeoutTable[flowId];
  void *handle = QOLM_FlowMonitorStartInner(kServerModule, flowId, &param);
  // A refusal is only logged; the caller gets the null and carries on with its work unwatched.
  if (handle == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "QOLM_FlowMonitorStart return NULL.");
  }
  return handle;
}

// Null is not filtered out but passed to the agent, whose error return leads to a warning. A
// refused start therefore logs once here too, and nothing is reported to the caller.
void endKemoServFlowMonitor(void *handle) {
  int32_t ret = QOLM_FlowMonitorEndInner(handle);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "QOLM_FlowMonitorEnd fail, ret=%d.", ret);
  }
}

// ---- trace points -------------------------------------------------------------------------

#ifdef KEMO_TEST_HOOKS
static std::atomic<void (*)(uint32_t)> s_testSleep{nullptr};

void flowMonitorTestSetSleep(void (*sleepTicks)(uint32_t ticks)) { s_testSleep.store(sleepTicks); }
#endif

static void traceSleepSeconds(uint64_t seconds) {
  // The product is formed in 64 bits and then narrowed. Callers pass at most 100 seconds, so
  // nothing is lost.
  uint32_t ticks = static_cast<uint32_t>(seconds * kTicksPerSecond);
#ifdef KEMO_TEST_HOOKS
  // Loaded once into a local, so that the null check and the call use the same pointer even if
  // another thread swaps the hook in between.
  void (*sleep)(uint32_t) = s_testSleep.load();
  if (sleep != nullptr) {
    sleep(ticks);
    return;
  }
#endif
  DRUK_sleep(ticks);
}

// The parameter's number of seconds, at most 100.
static uint64_t traceSeconds(const char *userParam) {
  // Clamped before the conversion to ticks: "250" gives 100 seconds, "3" stays 3.
  uint64_t seconds = DRUK_StrToU64(userParam);
  return seconds > kMaxTraceSleepSec ? kMaxTraceSleepSec : seconds;
}

// Without a parameter there is nothing to sleep: only the error is set.
void tpReturnErrorWithSleep(const char *userParam, int32_t *result) {
  if (userParam != nullptr) traceSleepSeconds(traceSeconds(userParam));
  if (result != nullptr) *result = -1;
}

// Ignores the parameter text: even with "9" the sleep is 2 s. The result is set after the sleep.
void tpReturnErrorWithSleep2s(const char *, int32_t *result) {
  traceSleepSeconds(2);
  if (result != nullptr) *result = -1;
}

// Pure delay: the result argument is left as the caller set it, so the traced code goes on with
// its own value.
void tpReturnWithSleep(const char *userParam, int32_t *) {
  if (userParam == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "Userparam is NULL by tracepoint.");
    return;
  }
  traceSleepSeconds(traceSeconds(userParam));
}

void tpReturnError(const char *, int32_t *result) {
  if (result != nullptr) *result = -1;
}

// The parameter text itself becomes the result, so "42" gives 42 and "-3" gives -3. Without a text
// the result is -1, and without a result pointer nothing is parsed or logged.
void tpReturnParaErr(const char *userParam, int32_t *result) {
  if (result == nullptr) return;
  if (userParam == nullptr) {
    *result = -1;
    KEMO_LOG(LOG_LEVEL_INFO, "Setting result RETURN_ERROR by tracepoint.");
    return;
  }
  *result = static_cast<int32_t>(DRUK_StrToS64(userParam));
  KEMO_LOG(LOG_LEVEL_INFO, "Setting result ret=%d by tracepoint.", *result);
}

int32_t regKemoServTp(void) { return 0; }

int32_t unRegKemoServTp(void) { return 0; }
