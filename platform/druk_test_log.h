// Test support: captures the lines the operating-system layer would send to
// syslog while a LogCapture lives. The sink may be called from any thread;
// the captured lines are guarded by a mutex.
#pragma once

#include "platform/druk_os.h"

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture()
  {
    clear();
    DRUK_TestSetLogSink(sink);
  }
  ~LogCapture() { DRUK_TestSetLogSink(nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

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
  static bool contains(const std::string &text)
  {
    std::lock_guard<std::mutex> guard(s_lock);
    for (const std::string &l : s_lines) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  static void sink(int, const char *line)
  {
    std::lock_guard<std::mutex> guard(s_lock);
    s_lines.emplace_back(line);
  }
  static inline std::mutex s_lock;
  static inline std::vector<std::string> s_lines;
};
