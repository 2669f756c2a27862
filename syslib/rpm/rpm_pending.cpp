// Completions and the pending table: every send that waits for its reply,
// its deadline, and the timer thread that fails the sends whose time-out
// passed. Bus::pendLock guards the table, the deadlines and the timer's
// wake-ups; Bus::cplLock the completion queue. Runs on every bus thread.
#include "syslib/rpm/rpm_bus_state.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace rpmbus {

uint64_t nowNs() {
#ifdef KEMO_TEST_HOOKS
  if (auto now = bus().testClock.now.load(); now != nullptr) {
    return now();
  }
#endif
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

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
  bus().deadlines.insert({p.deadlineNs, corr});
  if (bus().deadlines.begin()->second == corr) {
    bus().timerCv.notify_one();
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
  bus().deadlines.erase({it->second.deadlineNs, corr});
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
        bus().deadlines.erase({it->second.deadlineNs, it->first});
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
// fault seam held back) whenever a deadline passes.
void timerLoop() {
  Bus &b = bus();
  std::unique_lock<std::mutex> lk(b.pendLock);
  while (!b.timerStop) {
#ifdef KEMO_TEST_HOOKS
    uint64_t pass = ++b.testClock.passesStarted;
#endif
    uint64_t now = nowNs();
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
    }
#ifdef KEMO_TEST_HOOKS
    b.testClock.passesDone = pass;
    b.testClock.passCv.notify_all();
    if (!worked && b.testClock.now.load() != nullptr) {
      b.timerCv.wait(lk);  // a test clock moves only when the test says so
      continue;
    }
#endif
    if (worked) {
      continue;  // the clock moved while completions were posted
    }
    if (next == UINT64_MAX) {
      b.timerCv.wait(lk);
    } else {
      b.timerCv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
  }
}

}  // namespace rpmbus

#ifdef KEMO_TEST_HOOKS
void rpmTestSetClock(uint64_t (*nowNs)(void)) {
  rpmbus::Bus &b = rpmbus::bus();
  std::lock_guard<std::mutex> guard(b.pendLock);
  b.testClock.now.store(nowNs);
  b.timerCv.notify_all();
}

void rpmTestClockMoved(void) {
  rpmbus::Bus &b = rpmbus::bus();
  std::unique_lock<std::mutex> lk(b.pendLock);
  if (!b.running.load()) {
    return;
  }
  uint64_t want = b.testClock.passesStarted + 1;
  b.timerCv.notify_all();
  b.testClock.passCv.wait(lk, [&] { return b.timerStop || b.testClock.passesDone >= want; });
}
#endif
