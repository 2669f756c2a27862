// Test support: the lines a logging seam would hand to syslog, captured while
// a capture object lives. DbgLogCapture takes DBG_Log's lines (the logging
// core and the log configuration), DrukLogCapture the operating-system
// layer's own. The sinks may be called from any thread; each kind keeps its
// lines under its own mutex. One capture of a kind lives at a time. Programs
// that include it load their log configuration below a private root
// (test_tmpdir.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/test_tmpdir.h"

struct CapturedLine {
  int priority;
  std::string text;
};

// SetSink installs a sink (null: back to syslog).
template <void (*SetSink)(void (*)(int priority, const char *text))>
class SyslogCapture {
 public:
  SyslogCapture() {
    clear();
    SetSink(sink);
  }
  ~SyslogCapture() { SetSink(nullptr); }
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;

  static std::vector<CapturedLine> lines() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_lines;
  }
  static std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const CapturedLine &l : lines()) {
      out.push_back(l.text);
    }
    return out;
  }
  static void clear() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_lines.clear();
  }
  // Lines holding part.
  static size_t count(const std::string &part) {
    std::lock_guard<std::mutex> guard(s_lock);
    size_t n = 0;
    for (const CapturedLine &l : s_lines) {
      n += l.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  static bool contains(const std::string &part) { return count(part) > 0; }

 private:
  static void sink(int priority, const char *text) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_lines.push_back({priority, text});
  }
  static inline std::mutex s_lock;
  static inline std::vector<CapturedLine> s_lines;
};

using DbgLogCapture = SyslogCapture<DBG_TestSetSyslogSink>;
using DrukLogCapture = SyslogCapture<DRUK_TestSetLogSink>;

// DBG_Log's lines with the logging core on a test clock. Every capture starts
// the clock an hour after the previous one, so that rate-limited call sites
// have refilled their buckets whatever earlier tests did; the real clock is
// back when the capture ends.
class DbgLogCaptureOnTestClock : public DbgLogCapture {
 public:
  DbgLogCaptureOnTestClock() { advanceSeconds(3600); }
  ~DbgLogCaptureOnTestClock() { DBG_TestUseRealClock(); }

  // Moves the logging core's clock forward.
  static void advanceSeconds(uint64_t seconds) {
    s_clockNs += seconds * 1000000000ULL;
    DBG_TestSetClock(s_clockNs);
  }

 private:
  static inline uint64_t s_clockNs = 1000ULL * 1000000000ULL;
};
