// Helpers of the multi-process tests: a private run directory, the cluster
// launcher run as a child process with a bounded wait, and host snapshots
// (mount table, files) to prove that a test left nothing behind.
//
// Used from the test's main thread only; no shared state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A launcher run in these tests takes well under a second; the bound only
// keeps a hung run from hanging the suite.
constexpr int g_launcherTimeoutSeconds = 60;

// The launcher and programs of the build under test.
std::string launcherPath();
std::string buildProgram(const std::string &relativePath);

// A fresh run directory under /tmp, removed with everything in it when the
// object goes, unless something is still mounted below it (then it is kept
// and the test fails, so that no host file is ever removed through a mount).
class TestRunDir {
 public:
  TestRunDir();
  ~TestRunDir();
  TestRunDir(const TestRunDir &) = delete;
  TestRunDir &operator=(const TestRunDir &) = delete;
  const std::string &path() const { return m_path; }
  std::string nodePath(int node, const std::string &name) const;

 private:
  std::string m_path;
};

// Starts `kemo-cluster ARGS...` in its own process group, standard output to
// outPath, else to descriptor outFd, else to the test's own. The launcher gets
// the test's environment without KEMO_BUILD and KEMO_RUN, so it finds this
// build's programs itself.
pid_t startLauncher(const std::vector<std::string> &args, const std::string &outPath = "",
                    int outFd = -1);

// Waits at most timeoutSeconds for the launcher to end. Returns its exit
// status, 128 + signal when a signal ended it, or -1 on time-out (the whole
// process group is then killed).
int waitLauncher(pid_t pid, int timeoutSeconds);

// startLauncher and waitLauncher with g_launcherTimeoutSeconds.
int runLauncher(const std::vector<std::string> &args, const std::string &outPath = "");

std::string readFile(const std::string &path);
std::vector<std::string> readLines(const std::string &path);
bool pathExists(const std::string &path);

// The mount table of the test's own (the host's) mount namespace.
std::string hostMountTable();
