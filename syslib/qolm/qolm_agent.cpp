// Flow-monitoring agent: module table, span table and the watchdog thread.
//
// Workers open and close spans under the agent's one mutex; the watchdog
// thread wakes every check period while spans are open (a new span kicks it
// only when it sleeps without a time-out, or is in a pass), marks each span that
// has overrun as reported under the mutex, and logs the reports after
// releasing it. Span handles carry a slot index and the slot's generation,
// so a stale or foreign handle is recognised instead of trusted.
#include "syslib/qolm/qolm_agent.h"
#include "syslib/slog/slog.h"

#include "syslib/queue/worker_kick.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct AgentModule {
  bool inUse;
  bool monitored;
  uint16_t module;
  uint32_t flowCount;
  uint32_t checkPeriodSec;
};

struct Span {
  bool inUse;
  bool reported;
  uint16_t module;
  uint32_t flowId;
  uint32_t generation;  // bumped each time the slot is taken; never reset
  int32_t threadId;
  uint32_t timeoutSec;
  uint64_t startMs;
};

constexpr uint64_t kDefaultCheckMs = 1000;
constexpr size_t kReportBatch = 32;

struct AgentState {
  std::mutex lock;
  WorkerKick sync;  // a pass is one check of every span; a new span or period kicks
  std::array<AgentModule, QOLM_MAX_MODULES> modules{};
  std::array<Span, QOLM_MAX_SPANS> spans{};
  std::array<uint32_t, QOLM_MAX_SPANS> freeSlots{};
  uint32_t freeCount = 0;
  bool tablesReady = false;
  bool threadRunning = false;
  bool stopping = false;
  bool waitsBounded = false;  // the watchdog sleeps with the check period as its time-out
  bool exitHookSet = false;
  pthread_t thread{};
};

// Made on first use and never destroyed, so that nothing the watchdog
// touches goes away under it during exit.
AgentState &agentState() {
  static AgentState *s_state = new AgentState;
  return *s_state;
}

WorkerClock s_clock;
std::atomic<void (*)(const QOLM_OverrunReport *)> s_reportHook{nullptr};

// Caller holds the lock. Fills the free list once; spans keep their
// generations across shutdowns so that old handles stay unknown.
void prepareTables(AgentState &st) {
  if (st.tablesReady) {
    return;
  }
  st.freeCount = 0;
  for (uint32_t i = QOLM_MAX_SPANS; i > 0; i--) {
    st.freeSlots[st.freeCount++] = i - 1;
  }
  st.tablesReady = true;
}

AgentModule *findModule(AgentState &st, uint16_t module) {
  for (AgentModule &m : st.modules) {
    if (m.inUse && m.module == module) {
      return &m;
    }
  }
  return nullptr;
}

uint64_t checkPeriodMs(const AgentState &st) {
  uint64_t period = 0;
  for (const AgentModule &m : st.modules) {
    if (m.inUse && m.monitored) {
      uint64_t p = static_cast<uint64_t>(m.checkPeriodSec) * 1000u;
      period = (period == 0 || p < period) ? p : period;
    }
  }
  return period == 0 ? kDefaultCheckMs : period;
}

static_assert(sizeof(uintptr_t) >= 8, "a handle holds a slot and a 32-bit generation");

void *handleOf(uint32_t slot, uint32_t generation) {
  uintptr_t v = (static_cast<uintptr_t>(generation) << 32) | (static_cast<uintptr_t>(slot) + 1);
  return reinterpret_cast<void *>(v);
}

void emitReport(QOLM_OverrunReport *r) {
  snprintf(r->line, sizeof(r->line),
           "QOLM: flow overran its time-out, module=%u, flowId=%u, thread=%d, elapsed=%llu ms, "
           "timeout=%u s.",
           r->module, r->flowId, r->threadId, static_cast<unsigned long long>(r->elapsedMs), r->timeoutSec);
  SLOG("qolm", LOG_WARNING, "%s", r->line);
  void (*hook)(const QOLM_OverrunReport *) = s_reportHook.load();
  if (hook != nullptr) {
    hook(r);
  }
}

// Marks up to kReportBatch overrun spans as reported and copies them out.
// Caller holds the lock. *open tells whether any span is still unreported.
size_t collectOverruns(AgentState &st, uint64_t now, QOLM_OverrunReport *out, bool *open) {
  size_t n = 0;
  *open = false;
  for (Span &s : st.spans) {
    if (!s.inUse || s.reported) {
      continue;
    }
    uint64_t elapsed = now > s.startMs ? now - s.startMs : 0;
    if (elapsed < static_cast<uint64_t>(s.timeoutSec) * 1000u || n == kReportBatch) {
      *open = true;
      continue;
    }
    s.reported = true;
    out[n] = QOLM_OverrunReport{};
    out[n].module = s.module;
    out[n].flowId = s.flowId;
    out[n].threadId = s.threadId;
    out[n].elapsedMs = elapsed;
    out[n].timeoutSec = s.timeoutSec;
    n++;
  }
  return n;
}

void *watchdogMain(void *) {
  AgentState &st = agentState();
  QOLM_OverrunReport batch[kReportBatch];
  std::unique_lock<std::mutex> lk(st.lock);
  while (!st.stopping) {
    uint64_t seenKicks = st.sync.kicks;
    bool open = false;
    size_t n = collectOverruns(st, s_clock.nowMs(), batch, &open);
    if (n > 0) {
      lk.unlock();
      for (size_t i = 0; i < n; i++) {
        emitReport(&batch[i]);
      }
      lk.lock();
      if (n == kReportBatch) {
        continue;  // there may be more overruns at this same time
      }
    }
    st.sync.passDone(seenKicks);
    // While it sleeps with the period a new span needs no kick: the next
    // pass comes no later than the one after a kick would have.
    st.waitsBounded = open;
    st.sync.waitForKick(lk, seenKicks, st.stopping, open ? checkPeriodMs(st) : WorkerKick::kNoBound);
    st.waitsBounded = false;
  }
  return nullptr;
}

void shutdownAtExit() { QOLM_AgentShutdown(); }

// Caller holds the lock.
bool ensureWatchdog(AgentState &st) {
  if (st.threadRunning) {
    return true;
  }
  if (st.stopping) {
    return false;
  }
  int rc = pthread_create(&st.thread, nullptr, watchdogMain, nullptr);
  if (rc != 0) {
    SLOG("qolm", LOG_ERR, "QOLM: cannot start the watchdog thread: %s.", strerror(rc));
    return false;
  }
  st.threadRunning = true;
  if (!st.exitHookSet) {
    st.exitHookSet = (atexit(shutdownAtExit) == 0);
  }
  return true;
}

}  // namespace

int32_t QOLM_AgentInitSub(uint16_t module) {
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  if (findModule(st, module) != nullptr) {
    return 0;
  }
  for (AgentModule &m : st.modules) {
    if (!m.inUse) {
      m = AgentModule{};
      m.inUse = true;
      m.module = module;
      return 0;
    }
  }
  SLOG("qolm", LOG_ERR, "QOLM: module %u refused, all %u module entries are in use.", module,
       QOLM_MAX_MODULES);
  return -1;
}

int32_t QOLM_AgentReleaseSub(uint16_t module) {
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  AgentModule *m = findModule(st, module);
  if (m == nullptr) {
    return -1;
  }
  *m = AgentModule{};
  return 0;
}

int32_t QOLM_AgentMonitorInitSub(uint16_t module, uint32_t flowCount, uint32_t checkPeriodSec) {
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  AgentModule *m = findModule(st, module);
  if (m == nullptr || flowCount == 0 || checkPeriodSec == 0) {
    SLOG("qolm", LOG_ERR, "QOLM: monitor init of module %u refused (%s, flows %u, period %u s).", module,
         m == nullptr ? "not registered" : "registered", flowCount, checkPeriodSec);
    return -1;
  }
  if (!ensureWatchdog(st)) {
    return -1;
  }
  m->monitored = true;
  m->flowCount = flowCount;
  m->checkPeriodSec = checkPeriodSec;
  st.sync.kick();  // the check period may have become shorter
  return 0;
}

int32_t QOLM_AgentMonitorReleaseSub(uint16_t module) {
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  AgentModule *m = findModule(st, module);
  if (m == nullptr || !m->monitored) {
    return -1;
  }
  m->monitored = false;
  m->flowCount = 0;
  m->checkPeriodSec = 0;
  return 0;
}

void *QOLM_FlowMonitorStartSub(uint16_t module, uint32_t flowId, const QOLM_FlowParam *param) {
  if (param == nullptr || param->checkType != QOLM_CHECK_TIMEOUT || param->timeoutSec == 0) {
    SLOG("qolm", LOG_ERR, "QOLM: span of module %u flow %u refused, bad parameter record.", module, flowId);
    return nullptr;
  }
  int32_t tid = static_cast<int32_t>(gettid());
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  const AgentModule *m = findModule(st, module);
  if (m != nullptr && m->monitored && flowId >= m->flowCount) {
    SLOG("qolm", LOG_ERR, "QOLM: span of module %u refused, flow %u not below its %u flows.", module, flowId,
         m->flowCount);
    return nullptr;
  }
  prepareTables(st);
  if (st.freeCount == 0) {
    SLOG("qolm", LOG_ERR, "QOLM: span of module %u flow %u refused, %u spans are open.", module, flowId,
         QOLM_MAX_SPANS);
    return nullptr;
  }
  if (!ensureWatchdog(st)) {
    return nullptr;
  }
  uint32_t slot = st.freeSlots[--st.freeCount];
  Span &s = st.spans[slot];
  uint32_t generation = s.generation + 1;
  s = Span{};
  s.inUse = true;
  s.module = module;
  s.flowId = flowId;
  s.generation = generation;
  s.threadId = tid;
  s.timeoutSec = param->timeoutSec;
  s.startMs = s_clock.nowMs();
  if (!st.waitsBounded) {
    st.sync.kick();  // a watchdog with no open span waits without a time-out
  }
  return handleOf(slot, generation);
}

int32_t QOLM_FlowMonitorEndSub(void *handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  uint64_t low = v & 0xFFFFFFFFu;
  uint32_t generation = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  if (low == 0 || low > QOLM_MAX_SPANS) {
    return -1;
  }
  uint32_t slot = static_cast<uint32_t>(low - 1);
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  Span &s = st.spans[slot];
  if (!s.inUse || s.generation != generation) {
    return -1;
  }
  s.inUse = false;
  st.freeSlots[st.freeCount++] = slot;
  return 0;
}

void QOLM_AgentShutdown(void) {
  AgentState &st = agentState();
  std::unique_lock<std::mutex> lk(st.lock);
  if (st.threadRunning && pthread_equal(st.thread, pthread_self())) {
    return;  // from a report hook: the watchdog cannot join itself
  }
  if (st.stopping) {
    st.sync.idle.wait(lk, [&st] { return !st.threadRunning; });
    return;
  }
  if (st.threadRunning) {
    st.stopping = true;
    st.sync.wake.notify_all();
    pthread_t t = st.thread;
    lk.unlock();
    pthread_join(t, nullptr);
    lk.lock();
    st.threadRunning = false;
    st.stopping = false;
  }
  for (AgentModule &m : st.modules) {
    m = AgentModule{};
  }
  for (Span &s : st.spans) {
    s.inUse = false;
    s.reported = false;
  }
  st.tablesReady = false;
  st.sync.idle.notify_all();
}

#ifdef KEMO_TEST_HOOKS
void QOLM_TestSetClock(uint64_t (*fn)(void)) { s_clock.setTest(fn); }

void QOLM_TestSetReportHook(void (*hook)(const QOLM_OverrunReport *)) { s_reportHook.store(hook); }

void QOLM_TestSync(void) {
  AgentState &st = agentState();
  std::unique_lock<std::mutex> lk(st.lock);
  st.sync.kickAndWaitIdle(lk, st.threadRunning, st.stopping);
}

uint64_t QOLM_TestKicks(void) {
  AgentState &st = agentState();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.sync.kicks;
}
#endif
