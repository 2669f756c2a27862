// Flow-monitoring agent: spans of work watched by a watchdog thread.
//
// A worker opens a span before a unit of work and closes it after; a span
// still open after its time-out is logged once to syslog (LOG_WARNING) by the
// agent's watchdog thread. All calls are thread-safe (one mutex over the
// module and span tables); the watchdog starts with the first span or
// monitor init and ends at exit or at QOLM_AgentShutdown.
#pragma once

#include <cstddef>
#include <cstdint>

// Parameter record of a span, as callers pass it.
struct QOLM_FlowParam {
  uint32_t checkType;    // QOLM_CHECK_TIMEOUT, the only kind of check
  uint32_t timeoutSec;   // the span overruns when open this many seconds (1 or more)
  uint8_t reserved[16];  // zero
};
static_assert(sizeof(QOLM_FlowParam) == 24);
static_assert(offsetof(QOLM_FlowParam, timeoutSec) == 4);

constexpr uint32_t QOLM_CHECK_TIMEOUT = 1;
constexpr uint32_t QOLM_MAX_MODULES = 64;  // modules that may be registered at once
constexpr uint32_t QOLM_MAX_SPANS = 4096;  // spans that may be open at once

// Registers a module with the agent. 0 (also when it is registered already);
// -1 when the module table is full.
int32_t QOLM_AgentInitSub(uint16_t module);

// Unregisters a module (and its monitor settings). 0, or -1 when the module
// is not registered. Spans it opened stay open until ended.
int32_t QOLM_AgentReleaseSub(uint16_t module);

// Sets a registered module's monitoring: flowCount flow ids (its spans must
// use ids 0..flowCount-1) and the watchdog's check period in seconds (an
// overrun is reported at most checkPeriodSec seconds late; the watchdog
// checks at the shortest period of all monitored modules, 1 s when none is).
// Starts the watchdog. 0; -1 for an unregistered module, a zero value or a
// watchdog that cannot be started. Calling it again replaces the values.
int32_t QOLM_AgentMonitorInitSub(uint16_t module, uint32_t flowCount, uint32_t checkPeriodSec);

// Ends a module's monitor settings. 0, or -1 when it had none.
int32_t QOLM_AgentMonitorReleaseSub(uint16_t module);

// Opens a span for the calling thread: the unit of work of flowId in module.
// Any module may open spans; a monitored module's flow id must be below its
// flow count. Returns an opaque non-null handle, or null for a bad parameter
// record, a full span table or a watchdog that cannot be started.
void *QOLM_FlowMonitorStartSub(uint16_t module, uint32_t flowId, const QOLM_FlowParam *param);

// Closes the span of handle. Takes whatever the start returned: 0 for an
// open span; -1 for null, an unknown value or a span already closed (never a
// crash, never another span closed).
int32_t QOLM_FlowMonitorEndSub(void *handle);

// Ends the watchdog and forgets every module and span (later ends of old
// handles give -1). Also run at process exit. A later start begins anew.
void QOLM_AgentShutdown(void);

// What the watchdog reports about a span that overran its time-out.
struct QOLM_OverrunReport {
  uint16_t module;
  uint32_t flowId;
  int32_t threadId;  // kernel thread id of the thread that opened the span
  uint64_t elapsedMs;
  uint32_t timeoutSec;
  char line[256];  // the message of the logged line
};

#ifdef KEMO_TEST_HOOKS
// Replaces the millisecond clock of the agent (null: the monotonic clock).
void QOLM_TestSetClock(uint64_t (*nowMs)(void));

// Called on the watchdog thread with every overrun report, after it is
// logged (null: none).
void QOLM_TestSetReportHook(void (*hook)(const QOLM_OverrunReport *report));

// Returns once the watchdog has checked every span against the clock's time
// after this call and has reported what overran (at once when no watchdog
// runs).
void QOLM_TestSync(void);

// How many times the watchdog has been woken for a check ahead of its time
// (kicked) since the process started.
uint64_t QOLM_TestKicks(void);
#endif
