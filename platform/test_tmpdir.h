// Test support for platform/ unit tests: a private temporary directory that
// is removed with everything in it when the test ends. Used by one test
// thread at a time.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class TestTmpDir {
 public:
  TestTmpDir()
  {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kemo_platform_XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      m_path = tmpl;
    }
  }
  ~TestTmpDir()
  {
    if (!m_path.empty()) {
      (void)nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TestTmpDir(const TestTmpDir &) = delete;
  TestTmpDir &operator=(const TestTmpDir &) = delete;

  const std::string &path() const { return m_path; }
  std::string join(const std::string &name) const { return m_path + "/" + name; }

 private:
  static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
  {
    (void)remove(path);
    return 0;
  }
  std::string m_path;
};
