// Test support for the logging core and log configuration tests: captures
// every syslog write, sets the test clock, writes configuration files below
// a private root and reloads the configuration from it. The kernel level
// device is answered from a table the test fills. One test thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/log_config.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"

class LogFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kSecond = 1000000000ULL;

  void SetUp() override {
    ASSERT_FALSE(m_root.path().empty());
    {
      std::lock_guard<std::mutex> guard(s_mutex);
      s_deviceLevels.clear();
      s_deviceFails = false;
      s_deviceRequests.clear();
    }
    setClock(1000 * kSecond);
  }

  void TearDown() override {
    // Leave the process with an empty configuration, not one below a removed root.
    LogConfigTestSetup setup{m_root.path().c_str(), 1, nullptr};
    LogConfigTestReload(&setup);
    DBG_TestUseRealClock();
  }

  static void setClock(uint64_t ns) { DBG_TestSetClock(ns); }

  // Writes content to path below the test root, creating its directories.
  void writeFile(const std::string &path, const std::string &content) {
    std::string full = m_root.path() + path;
    for (size_t pos = full.find('/', m_root.path().size() + 1); pos != std::string::npos;
         pos = full.find('/', pos + 1)) {
      mkdir(full.substr(0, pos).c_str(), 0755);
    }
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::string readFile(const std::string &path) const {
    std::ifstream in(m_root.path() + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void makeDir(const std::string &path) { writeFile(path + "/.keep", ""); }

  // Loads the configuration below the root as a process of group id gid;
  // with device, the kernel level device answers from deviceLevel().
  // sub names a directory below the root to load from instead of the root.
  // The lines the loading writes are kept.
  void reload(uint32_t gid = 1, bool device = false, const std::string &sub = "") {
    std::string from = m_root.path() + sub;
    LogConfigTestSetup setup{from.c_str(), gid, device ? deviceIoctl : nullptr};
    clearLines();
    LogConfigTestReload(&setup);
  }
  // As reload, dropping the lines the loading writes.
  void load(uint32_t gid = 1, bool device = false, const std::string &sub = "") {
    reload(gid, device, sub);
    clearLines();
  }

  static void setDeviceLevel(uint32_t pid, uint8_t level) {
    std::lock_guard<std::mutex> guard(s_mutex);
    s_deviceLevels[pid] = level;
  }
  static void failDevice(bool fail) {
    std::lock_guard<std::mutex> guard(s_mutex);
    s_deviceFails = fail;
  }
  static std::vector<unsigned long> deviceRequests() {
    std::lock_guard<std::mutex> guard(s_mutex);
    return s_deviceRequests;
  }

  // What DBG_Log and the configuration wrote since the test (or the last
  // clearLines) began.
  static std::vector<CapturedLine> lines() { return DbgLogCapture::lines(); }
  static std::vector<std::string> texts() { return DbgLogCapture::texts(); }
  static void clearLines() { DbgLogCapture::clear(); }
  static size_t countContaining(const std::string &part) { return DbgLogCapture::count(part); }

  const std::string &root() const { return m_root.path(); }

 private:
  static int deviceIoctl(unsigned long request, void *arg) {
    std::lock_guard<std::mutex> guard(s_mutex);
    s_deviceRequests.push_back(request);
    if (s_deviceFails) return -1;
    auto *a = static_cast<PidLevelArg *>(arg);
    if (request == LOG_LEVEL_REQ_GET) {
      auto it = s_deviceLevels.find(a->pid);
      a->level = it == s_deviceLevels.end() ? 0 : it->second;
      return 0;
    }
    if (request == LOG_LEVEL_REQ_SET) {
      s_deviceLevels[a->pid] = a->level;
      return 0;
    }
    if (request == LOG_LEVEL_REQ_COUNT) {
      auto count = static_cast<uint32_t>(s_deviceLevels.size());
      memcpy(reinterpret_cast<char *>(arg) + 8, &count, sizeof count);
      return 0;
    }
    return 0;
  }

  TestTmpDir m_root;
  DbgLogCapture m_log;
  static inline std::mutex s_mutex;
  static inline std::map<uint32_t, uint8_t> s_deviceLevels;
  static inline bool s_deviceFails = false;
  static inline std::vector<unsigned long> s_deviceRequests;
};
