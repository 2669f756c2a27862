// Work-flow watchdog: long-lived worker threads bracket each unit of work
// with startKemoServFlowMonitor / endKemoServFlowMonitor so that the flow
// monitoring agent notices a unit that outlives its flow's time-out; also the
// server's trace-point callbacks. Any thread may call start and end; the
// time-out table is written once at init and only read afterwards.
#pragma once

#include <cstdint>

// Flow ids of the watched units of work.
enum : uint32_t {
  KEMO_FLOW_CHECK_DISPATCH = 0,   // one wake of the check dispatcher (60 s)
  KEMO_FLOW_DB_MANAGE = 1,        // one DB management request (300 s)
  KEMO_FLOW_DB_PROCESSOR = 2,     // one request package of a DB processor (300 s)
  KEMO_FLOW_MANAGE_MSG = 3,       // one manage message (300 s)
  KEMO_FLOW_MANAGE_CONFLICT = 4,  // one retried manage conflict message (60 s)
  KEMO_FLOW_RESOLUTION = 5,       // one applied resolution (300 s)
  KEMO_FLOW_PUBLISH = 6,          // one publication (300 s)
  KEMO_FLOW_PUBLISH_RETRY = 7,    // one publication retry (60 s)
  KEMO_FLOW_MANAGE_MSG_ACK = 8,   // one manage-message acknowledgement (300 s)
  KEMO_FLOW_CHECK_PROCESSOR = 9,  // one run of a check processor (60 s)
  KEMO_FLOW_ID_NUM = 10,
};

// Init-flow row "init serv thread check": registers module 603 with the
// agent and its monitor (10 flows, period 5), copies the time-outs. 0 / -1.
int32_t initServThreadCheck(void);
// Its roll-back. 0 / -1.
int32_t exitServThreadCheck(void);

// Starts watching one unit of work of flow id; the agent's handle, or null
// for an id above 9 or an agent refusal (the work goes on either way).
void *startKemoServFlowMonitor(uint32_t flowId);
// Ends watching it; takes whatever the start returned, null included.
void endKemoServFlowMonitor(void *handle);

// Trace-point callbacks: (user parameter text, result). None is registered
// by the server; a trace-point framework may attach them.
void tpReturnErrorWithSleep(const char *userParam, int32_t *result);
void tpReturnErrorWithSleep2s(const char *userParam, int32_t *result);
void tpReturnWithSleep(const char *userParam, int32_t *result);
void tpReturnError(const char *userParam, int32_t *result);
void tpReturnParaErr(const char *userParam, int32_t *result);
// Init-flow row "init trace point" and its roll-back: nothing to do, 0.
int32_t regKemoServTp(void);
int32_t unRegKemoServTp(void);

#ifdef KEMO_TEST_HOOKS
// Replaces the 10 ms tick sleep of the trace points (null: DRUK_sleep).
void flowMonitorTestSetSleep(void (*sleepTicks)(uint32_t ticks));
#endif
