// Test support for the server-control tests: captures every line DBG_Log
// sends to syslog while a ServLogCapture lives, and sets the logging core's
// clock so that rate-limited sites start with full buckets. The sink may be
// called from any thread; the lines are guarded by a mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dbg_log.h"

class ServLogCapture {
 public:
  ServLogCapture()
  {
    clear();
    DBG_TestSetSyslogSink(sink);
    // Every capture starts an hour after the previous one, so per-site
    // buckets have refilled whatever earlier tests did.
    s_clockNs += 3600ULL * 1000000000ULL;
    DBG_TestSetClock(s_clockNs);
  }
  ~ServLogCapture()
  {
    DBG_TestSetSyslogSink(nullptr);
    DBG_TestUseRealClock();
  }
  ServLogCapture(const ServLogCapture &) = delete;
  ServLogCapture &operator=(const ServLogCapture &) = delete;

  // Moves the logging core's clock forward.
  static void advanceSeconds(uint64_t seconds)
  {
    s_clockNs += seconds * 1000000000ULL;
    DBG_TestSetClock(s_clockNs);
  }

  static std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_lines;
  }
  static void clear()
  {
    std::lock_guard<std::mutex> guard(s_lock);
    s_lines.clear();
  }
  // Lines holding part.
  static size_t count(const std::string &part)
  {
    std::vector<std::string> all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string &line) {
      return line.find(part) != std::string::npos;
    }));
  }

 private:
  static void sink(int priority, const char *text)
  {
    (void)priority;
    std::lock_guard<std::mutex> guard(s_lock);
    s_lines.emplace_back(text);
  }

  static inline std::mutex s_lock;
  static inline std::vector<std::string> s_lines;
  static inline uint64_t s_clockNs = 1000ULL * 1000000000ULL;
};
