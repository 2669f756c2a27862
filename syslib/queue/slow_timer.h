// Slow timers of the cluster base library: second-granularity periodic and
// one-shot timers whose callbacks run on one timer thread per process.
//
// The timer thread starts with the first timer and ends at process exit or
// at CLUSTER_SLOWTIMER_Shutdown. All calls are thread-safe (one mutex over
// the timer table; callbacks run without it).
#pragma once

#include <cstdint>

typedef void (*CLUSTER_SLOWTIMER_CALLBACK)(void *arg);

// Modes of CLUSTER_SLOWTIMER_StartTimer.
enum : uint32_t {
  CLUSTER_SLOWTIMER_ONCE = 0,      // fires once, interval seconds after the start, then is gone
  CLUSTER_SLOWTIMER_PERIODIC = 1,  // fires every interval seconds until stopped
};

// Timers that may exist at once in a process.
constexpr uint32_t CLUSTER_SLOWTIMER_MAX_TIMERS = 1024;

// Starts a timer that calls callback(arg) on the timer thread after
// intervalSec seconds (1 or more), once or every intervalSec seconds as mode
// says. Returns the timer's id (0 or more; ids are not reused soon) or -1
// for a bad argument, a full timer table, a timer thread that cannot be
// started or a shutdown in progress (all logged).
int32_t CLUSTER_SLOWTIMER_StartTimer(uint32_t intervalSec, uint32_t mode, CLUSTER_SLOWTIMER_CALLBACK callback,
                                     void *arg);

// Stops a timer. 0: the timer is gone and its callback will not be started
// again; a call already running goes on to its end, and Stop does not wait
// for it, so a callback may stop its own timer and a caller may stop a timer
// while holding a lock that the callback takes. -1: no such timer (never
// started, already stopped, or a one-shot timer that has fired).
int32_t CLUSTER_SLOWTIMER_StopTimer(int32_t timerId);

// Drops every timer and ends the timer thread, waiting for a callback that
// is running; so the caller must not hold a lock that a callback takes. Also
// run at process exit. A later start begins a new timer thread. Called from a
// callback, it drops the timers and lets the thread end after that callback.
void CLUSTER_SLOWTIMER_Shutdown(void);

#ifdef KEMO_TEST_HOOKS
// Replaces the millisecond clock the timers run on (null: back to the
// monotonic clock). A test that moves its clock calls
// CLUSTER_SLOWTIMER_TestSync afterwards.
void CLUSTER_SLOWTIMER_TestSetClock(uint64_t (*nowMs)(void));

// Returns once the timer thread has looked at the clock after this call and
// has run every callback due at that time (at once when no thread runs).
void CLUSTER_SLOWTIMER_TestSync(void);
#endif
