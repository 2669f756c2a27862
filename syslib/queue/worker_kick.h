// A library worker thread's clock seam and its "kick and wait idle"
// handshake, shared by the slow-timer thread and the flow-monitoring
// watchdog. WorkerClock may be read and set from any thread (an atomic
// function pointer); a WorkerKick's fields belong to the owning module's
// mutex, which every WorkerKick call expects held through the lock it gets.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Milliseconds of the monotonic clock, or of the test clock set in its place.
class WorkerClock {
 public:
  uint64_t nowMs() const {
    uint64_t (*fn)(void) = m_test.load();
    if (fn != nullptr) {
      return fn();
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  // Null goes back to the monotonic clock.
  void setTest(uint64_t (*fn)(void)) { m_test.store(fn); }

 private:
  std::atomic<uint64_t (*)(void)> m_test{nullptr};
};

// A worker that works in passes over its table. A kick makes it begin a new
// pass at once; a test that kicked learns when a pass that began after its
// kick has finished, so that it never has to sleep to let the worker catch up.
struct WorkerKick {
  static constexpr uint64_t kNoBound = UINT64_MAX;

  std::condition_variable wake;  // the worker: a kick or a stop
  std::condition_variable idle;  // waiters: a pass finished, or the worker ended
  uint64_t kicks = 0;            // bumped by every kick
  uint64_t passedKick = 0;       // kicks seen when the last finished pass began

  void kick() {
    kicks++;
    wake.notify_all();
  }

  // The worker, after a pass that began when kicks was seen.
  void passDone(uint64_t seen) {
    passedKick = seen;
    idle.notify_all();
  }

  // The worker, between passes: waits for a kick after seen, for stopping,
  // or for waitMs (kNoBound: no time-out).
  void waitForKick(std::unique_lock<std::mutex> &lk, uint64_t seen, const bool &stopping, uint64_t waitMs) {
    auto woken = [this, seen, &stopping] { return stopping || kicks != seen; };
    if (waitMs == kNoBound) {
      wake.wait(lk, woken);
    } else {
      wake.wait_for(lk, std::chrono::milliseconds(waitMs), woken);
    }
  }

  // Kicks the worker and returns once a pass that began after the kick has
  // finished, or the worker ended or is stopping (at once when it is not
  // running).
  void kickAndWaitIdle(std::unique_lock<std::mutex> &lk, const bool &running, const bool &stopping) {
    if (!running || stopping) {
      return;
    }
    kick();
    uint64_t mine = kicks;
    idle.wait(lk, [this, mine, &running, &stopping] { return passedKick >= mine || !running || stopping; });
  }
};
