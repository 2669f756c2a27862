// Slow timers: a fixed table of timers scanned by one timer thread.
//
// Threads: the timer thread (started with the first timer) runs due
// callbacks one at a time with the state lock released; callers start and stop
// timers under the same lock. Because a timer leaves the table (or gets its
// next deadline) under the lock before its callback runs, a stop never has to
// wait for a callback, and a stopped timer is never picked again.
#include "syslib/queue/slow_timer.h"
#include "syslib/slog/slog.h"

#include "syslib/queue/worker_kick.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct SlowTimer {
  bool inUse;
  bool periodic;
  int32_t id;
  uint64_t intervalMs;
  uint64_t deadlineMs;
  CLUSTER_SLOWTIMER_CALLBACK callback;
  void *arg;
};

struct TimerState {
  std::mutex lock;
  WorkerKick sync;  // a pass ends with a scan that finds nothing due; a new timer kicks
  std::array<SlowTimer, CLUSTER_SLOWTIMER_MAX_TIMERS> timers{};
  int32_t lastId = -1;
  bool threadRunning = false;
  bool stopping = false;
  bool selfDetached = false;  // shut down from a callback: the thread cleans up itself
  pthread_t thread{};
  bool exitHookSet = false;
};

// Made on first use and never destroyed: a timer thread left behind at exit
// (its callback stuck) must still find its lock and table intact.
TimerState &timerState() {
  static TimerState *s_state = new TimerState;
  return *s_state;
}

WorkerClock s_clock;
constexpr uint64_t kMaxWaitMs = 3600u * 1000u;

void clearTimers() {
  TimerState &st = timerState();
  for (SlowTimer &t : st.timers) {
    t = SlowTimer{};
  }
}

// The due timer with the earliest deadline, or null; *next gets the earliest
// deadline of all timers (UINT64_MAX when there is none).
SlowTimer *findDue(uint64_t now, uint64_t *next) {
  TimerState &st = timerState();
  SlowTimer *due = nullptr;
  *next = UINT64_MAX;
  for (SlowTimer &t : st.timers) {
    if (!t.inUse) {
      continue;
    }
    if (t.deadlineMs < *next) {
      *next = t.deadlineMs;
    }
    if (t.deadlineMs <= now && (due == nullptr || t.deadlineMs < due->deadlineMs)) {
      due = &t;
    }
  }
  return due;
}

void *timerThreadMain(void *) {
  TimerState &st = timerState();
  std::unique_lock<std::mutex> lk(st.lock);
  while (!st.stopping) {
    uint64_t seenKicks = st.sync.kicks;
    uint64_t now = s_clock.nowMs();
    uint64_t next;
    SlowTimer *due = findDue(now, &next);
    if (due != nullptr) {
      CLUSTER_SLOWTIMER_CALLBACK cb = due->callback;
      void *arg = due->arg;
      if (due->periodic) {
        // Keep the beat of the start time; a thread that fell behind skips
        // the missed beats instead of firing them in a burst.
        due->deadlineMs += due->intervalMs;
        if (due->deadlineMs <= now) {
          due->deadlineMs = now + due->intervalMs;
        }
      } else {
        *due = SlowTimer{};
      }
      lk.unlock();
      cb(arg);
      lk.lock();
      continue;
    }
    st.sync.passDone(seenKicks);
    // Capped, so that a test clock set far back cannot ask for an absurd
    // wait; the scan simply runs again.
    uint64_t waitMs = WorkerKick::kNoBound;
    if (next != UINT64_MAX) {
      waitMs = next - now < kMaxWaitMs ? next - now : kMaxWaitMs;
    }
    st.sync.waitForKick(lk, seenKicks, st.stopping, waitMs);
  }
  if (st.selfDetached) {
    st.threadRunning = false;
    st.stopping = false;
    st.selfDetached = false;
    st.sync.idle.notify_all();
  }
  return nullptr;
}

void shutdownAtExit();

// Starts the timer thread if it is not running. Caller holds st.lock.
bool ensureThread() {
  TimerState &st = timerState();
  if (st.threadRunning) {
    return true;
  }
  int rc = pthread_create(&st.thread, nullptr, timerThreadMain, nullptr);
  if (rc != 0) {
    SLOG("cluster_queue", LOG_ERR, "CLUSTER_SLOWTIMER: cannot start the timer thread: %s.", strerror(rc));
    return false;
  }
  st.threadRunning = true;
  if (!st.exitHookSet) {
    st.exitHookSet = (atexit(shutdownAtExit) == 0);
  }
  return true;
}

int32_t nextFreeId() {
  TimerState &st = timerState();
  for (;;) {
    st.lastId = (st.lastId == INT32_MAX) ? 0 : st.lastId + 1;
    bool taken = false;
    for (const SlowTimer &t : st.timers) {
      taken = taken || (t.inUse && t.id == st.lastId);
    }
    if (!taken) {
      return st.lastId;
    }
  }
}

// Ends the timer thread. atExit bounds the wait: a callback stuck on a lock
// that the exiting thread holds must not hang the exit.
void shutdown(bool atExit) {
  TimerState &st = timerState();
  std::unique_lock<std::mutex> lk(st.lock);
  clearTimers();
  if (!st.threadRunning) {
    return;
  }
  if (pthread_equal(st.thread, pthread_self())) {
    if (!st.stopping) {
      st.stopping = true;
      st.selfDetached = true;
      pthread_detach(st.thread);
    }
    return;
  }
  if (st.stopping) {
    // Another caller is ending the thread; return when it has.
    st.sync.idle.wait(lk, [&st] { return !st.threadRunning; });
    return;
  }
  st.stopping = true;
  st.sync.wake.notify_all();
  pthread_t t = st.thread;
  lk.unlock();
  int rc = 0;
  if (atExit) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    rc = pthread_timedjoin_np(t, nullptr, &until);
    if (rc != 0) {
      SLOG("cluster_queue", LOG_WARNING,
           "CLUSTER_SLOWTIMER: timer callback still running at exit, left behind.");
      return;
    }
  } else {
    pthread_join(t, nullptr);
  }
  lk.lock();
  st.threadRunning = false;
  st.stopping = false;
  clearTimers();
  st.sync.idle.notify_all();
}

void shutdownAtExit() { shutdown(true); }

}  // namespace

int32_t CLUSTER_SLOWTIMER_StartTimer(uint32_t intervalSec, uint32_t mode, CLUSTER_SLOWTIMER_CALLBACK callback,
                                     void *arg) {
  if (intervalSec == 0 || callback == nullptr ||
      (mode != CLUSTER_SLOWTIMER_ONCE && mode != CLUSTER_SLOWTIMER_PERIODIC)) {
    SLOG("cluster_queue", LOG_ERR, "CLUSTER_SLOWTIMER: bad timer (interval %u s, mode %u, callback %s).",
         intervalSec, mode, callback == nullptr ? "null" : "set");
    return -1;
  }
  TimerState &st = timerState();
  std::lock_guard<std::mutex> guard(st.lock);
  if (st.stopping) {
    SLOG("cluster_queue", LOG_ERR, "CLUSTER_SLOWTIMER: timer refused, the timer thread is shutting down.");
    return -1;
  }
  SlowTimer *slot = nullptr;
  for (SlowTimer &t : st.timers) {
    if (!t.inUse) {
      slot = &t;
      break;
    }
  }
  if (slot == nullptr) {
    SLOG("cluster_queue", LOG_ERR, "CLUSTER_SLOWTIMER: all %u timers are in use.",
         CLUSTER_SLOWTIMER_MAX_TIMERS);
    return -1;
  }
  if (!ensureThread()) {
    return -1;
  }
  slot->inUse = true;
  slot->periodic = (mode == CLUSTER_SLOWTIMER_PERIODIC);
  slot->id = nextFreeId();
  slot->intervalMs = static_cast<uint64_t>(intervalSec) * 1000u;
  slot->deadlineMs = s_clock.nowMs() + slot->intervalMs;
  slot->callback = callback;
  slot->arg = arg;
  st.sync.kick();
  return slot->id;
}

int32_t CLUSTER_SLOWTIMER_StopTimer(int32_t timerId) {
  if (timerId < 0) {
    return -1;
  }
  TimerState &st = timerState();
  std::lock_guard<std::mutex> guard(st.lock);
  for (SlowTimer &t : st.timers) {
    if (t.inUse && t.id == timerId) {
      t = SlowTimer{};
      return 0;
    }
  }
  return -1;
}

void CLUSTER_SLOWTIMER_Shutdown(void) { shutdown(false); }

#ifdef KEMO_TEST_HOOKS
void CLUSTER_SLOWTIMER_TestSetClock(uint64_t (*fn)(void)) { s_clock.setTest(fn); }

void CLUSTER_SLOWTIMER_TestSync(void) {
  TimerState &st = timerState();
  std::unique_lock<std::mutex> lk(st.lock);
  st.sync.kickAndWaitIdle(lk, st.threadRunning, st.stopping);
}
#endif
