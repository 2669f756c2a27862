// Completions and the pending table: every send that waits for its reply,
// its deadline, and the timer thread that fails the sends whose time-out
// passed. Bus::pendLock guards the table, the deadlines and the timer's
// wake-ups; Bus::cplLock the completion queue. Runs on every bus thread.
#include "syslib/rpm/rpm_bus_state.h"

#include <algorithm>

namespace rpmbus {

namespace {

constexpr uint64_t kMaxWaitMs = 3600u * 1000u;

}  // namespace

uint64_t nowMs() { return bus().clock.nowMs(); }

// ---- completions and pending sends -----------------------------------------
void postCompletion(RpmCompletionFunc func, void *context, int32_t result, void *reply) {
  std::lock_guard<std::mutex> guard(bus().cplLock);
  bus().cplQueue.push_back(Completion{func, context, result, reply});
  bus().cplCv.notify_one();
}

bool pendingAdd(uint64_t corr, const Pending &p) {
  std::lock_guard<std::mutex> guard(bus().pendLock);
  if (bus().pendClosed) {
    return false;
  }
  bus().pending.emplace(corr, p);
  bus().deadlines.insert({p.deadlineMs, corr});
  if (bus().deadlines.begin()->second == corr) {
    bus().timerKick.kick();
  }
  return true;
}

// Removes the pending send corr (when conn is given, only if it went out on
// conn). True when the caller now owns its one completion.
bool pendingTake(uint64_t corr, const RpmConn *conn, Pending *out) {
  std::lock_guard<std::mutex> guard(bus().pendLock);
  auto it = bus().pending.find(corr);
  if (it == bus().pending.end() || (conn != nullptr && it->second.conn != conn)) {
    return false;
  }
  *out = it->second;
  bus().deadlines.erase({it->second.deadlineMs, corr});
  bus().pending.erase(it);
  return true;
}

void pendingAttachConn(uint64_t corr, RpmConn *conn) {
  std::lock_guard<std::mutex> guard(bus().pendLock);
  auto it = bus().pending.find(corr);
  if (it != bus().pending.end() && it->second.conn == nullptr) {
    rpmConnAcquire(conn);
    it->second.conn = conn;
  }
}

void finishPending(const Pending &p, int32_t result, void *reply) {
  postCompletion(p.func, p.context, result, reply);
  if (p.conn != nullptr) {
    rpmConnRelease(p.conn);
  }
}

void failPending(uint64_t corr, int32_t result) {
  Pending p;
  if (pendingTake(corr, nullptr, &p)) {
    finishPending(p, result, nullptr);
  }
}

// Fails every pending send that went out on conn (conn null: all of them).
void failPendingOf(const RpmConn *conn, int32_t result) {
  std::vector<Pending> failed;
  {
    std::lock_guard<std::mutex> guard(bus().pendLock);
    for (auto it = bus().pending.begin(); it != bus().pending.end();) {
      if (conn == nullptr || it->second.conn == conn) {
        failed.push_back(it->second);
        bus().deadlines.erase({it->second.deadlineMs, it->first});
        it = bus().pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Pending &p : failed) {
    finishPending(p, result, nullptr);
  }
}

// Moves the sends whose deadline is at or before now out of the table.
// The caller holds pendLock.
static std::vector<Pending> takeExpired(uint64_t now) {
  Bus &b = bus();
  std::vector<Pending> expired;
  while (!b.deadlines.empty() && b.deadlines.begin()->first <= now) {
    auto it = b.pending.find(b.deadlines.begin()->second);
    b.deadlines.erase(b.deadlines.begin());
    expired.push_back(it->second);
    b.pending.erase(it);
  }
  return expired;
}

// Timer thread: fails the sends that timed out (and writes the replies the
// fault seam held back) whenever a deadline passes. A pass ends with a scan
// that finds nothing due.
void timerLoop() {
  Bus &b = bus();
  std::unique_lock<std::mutex> lk(b.pendLock);
  b.timerRunning = true;
  while (!b.timerStop) {
    uint64_t seenKicks = b.timerKick.kicks;
    uint64_t now = nowMs();
    std::vector<Pending> expired = takeExpired(now);
    uint64_t next = b.deadlines.empty() ? UINT64_MAX : b.deadlines.begin()->first;
    bool worked = !expired.empty();
#ifdef KEMO_TEST_HOOKS
    std::vector<Delayed> due;
    next = std::min(next, faultTakeDueReplies(now, &due));
    worked = worked || !due.empty();
#endif
    if (worked) {
      lk.unlock();
      for (const Pending &p : expired) {
        SLOG("rpm", LOG_INFO, "rpm: send of opcode %llu to %u.%u.%u timed out",
             static_cast<unsigned long long>(p.opcode), p.dst.nodeId, p.dst.sid, p.dst.moduleId);
        finishPending(p, RPM_ERR_TIMEOUT, nullptr);
      }
#ifdef KEMO_TEST_HOOKS
      faultWriteDueReplies(&due);
#endif
      lk.lock();
      continue;
    }
    b.timerKick.passDone(seenKicks);
    // Capped, so that a test clock set far back cannot ask for an absurd
    // wait; the scan simply runs again.
    uint64_t waitMs = WorkerKick::kNoBound;
    if (next != UINT64_MAX) {
      waitMs = std::min<uint64_t>(next - now, kMaxWaitMs);
    }
    b.timerKick.waitForKick(lk, seenKicks, b.timerStop, waitMs);
  }
  b.timerRunning = false;
  b.timerKick.idle.notify_all();
}

}  // namespace rpmbus

#ifdef KEMO_TEST_HOOKS
void rpmTestSetClock(uint64_t (*nowMs)(void)) { rpmbus::bus().clock.setTest(nowMs); }

void rpmTestTimerSync(void) {
  rpmbus::Bus &b = rpmbus::bus();
  std::unique_lock<std::mutex> lk(b.pendLock);
  b.timerKick.kickAndWaitIdle(lk, b.timerRunning, b.timerStop);
}
#endif
