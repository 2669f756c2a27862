// Test support for unit tests: a private temporary directory that is
// removed with everything in it when the test ends, and whole-file reads and
// writes for what tests put there. A program that includes this header also
// loads its log configuration from a private root of its own, so that no unit
// test reads or creates the host's log files (PrivateLogRoot below). Used by
// one test thread at a time.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dbg_log.h"
#include "platform/log_config.h"

class TestTmpDir {
 public:
  TestTmpDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kemo_platform_XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      m_path = tmpl;
    }
  }
  ~TestTmpDir() {
    if (!m_path.empty()) {
      (void)nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TestTmpDir(const TestTmpDir &) = delete;
  TestTmpDir &operator=(const TestTmpDir &) = delete;

  const std::string &path() const { return m_path; }
  std::string join(const std::string &name) const { return m_path + "/" + name; }

 private:
  static int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    (void)remove(path);
    return 0;
  }
  std::string m_path;
};

// Writes content to path, created (with mode) or truncated; a failure fails
// the test.
inline void writeTestFile(const std::string &path, const std::string &content, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << path;
  close(fd);
}

// The whole content of path, or "<missing>" when it cannot be opened.
inline std::string readTestFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "<missing>";
  }
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// True when path names anything, a dangling link included.
inline bool testPathExists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

#ifdef KEMO_TEST_HOOKS
// Before the first test, points every compiled-in path of the log
// configuration ("/dev/shm/dbglog.cfg", "/etc/zun/pid/", "/QIR/conf/...",
// "/proc/zun/log_level", ...) below an empty private root and loads it there
// as a process of group 1, which only reads the shared level file: so nothing
// is created or mapped, every module logs at the default level whoever runs
// the tests, and the mapping table of the operating-system layer stays the
// tests' own. Tests that load their own configuration (log_test_fixture.h) are
// unaffected. The root is removed after the last test.
class PrivateLogRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    m_root = std::make_unique<TestTmpDir>();
    ASSERT_FALSE(m_root->path().empty());
    LogConfigTestSetup setup{m_root->path().c_str(), 1, nullptr};
    // What the loading reports about the absent platform files stays out of
    // the host's syslog.
    DBG_TestSetSyslogSink([](int, const char *) {});
    LogConfigTestReload(&setup);
    DBG_TestSetSyslogSink(nullptr);
  }
  void TearDown() override { m_root.reset(); }

 private:
  std::unique_ptr<TestTmpDir> m_root;
};

inline ::testing::Environment *const g_privateLogRoot =
    ::testing::AddGlobalTestEnvironment(new PrivateLogRoot);
#endif
