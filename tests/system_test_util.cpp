// Helpers of the multi-process tests (see system_test_util.h).
//
// Main thread of a test program only. Child processes are waited for through
// a pidfd, so a wait is bounded without sleeping.
#include "tests/system_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char **environ;

std::string launcherPath() { return std::string(KEMO_BINARY_DIR) + "/tools/kemo-cluster"; }

std::string buildProgram(const std::string &relativePath)
{
  return std::string(KEMO_BINARY_DIR) + "/" + relativePath;
}

// True when a mount point of the host lies at or below path.
static bool mountedBelow(const std::string &path)
{
  std::istringstream table(hostMountTable());
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == path || mountPoint.rfind(path + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

TestRunDir::TestRunDir()
{
  char pattern[] = "/tmp/kemo-st-XXXXXX";
  const char *made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  m_path = made;
}

TestRunDir::~TestRunDir()
{
  if (m_path.empty()) {
    return;
  }
  if (mountedBelow(m_path)) {
    ADD_FAILURE() << "something is still mounted below " << m_path << "; left in place";
    return;
  }
  std::error_code error;
  std::filesystem::remove_all(m_path, error);
  if (error) {
    ADD_FAILURE() << "cannot remove " << m_path << ": " << error.message();
  }
}

std::string TestRunDir::nodePath(int node, const std::string &name) const
{
  return m_path + "/node" + std::to_string(node) + "/" + name;
}

pid_t startLauncher(const std::vector<std::string> &args, const std::string &outPath, int outFd)
{
  std::vector<std::string> argStore;
  argStore.push_back(launcherPath());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &arg : argStore) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  std::vector<char *> envp;
  for (char **entry = environ; *entry != nullptr; entry++) {
    if (strncmp(*entry, "KEMO_BUILD=", 11) != 0 && strncmp(*entry, "KEMO_RUN=", 9) != 0) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_init(&actions);
  if (!outPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
    return -1;
  }
  return pid;
}

int waitLauncher(pid_t pid, int timeoutSeconds)
{
  if (pid <= 0) {
    return -1;
  }
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    ADD_FAILURE() << "pidfd_open: " << strerror(errno);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd fd = {pidFd, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      ended = true;
      break;
    }
    if (ready < 0 && errno != EINTR) {
      break;
    }
  }
  close(pidFd);
  if (!ended) {
    ADD_FAILURE() << "the launcher did not end within " << timeoutSeconds << " s";
    kill(-pid, SIGKILL);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  if (!ended) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runLauncher(const std::vector<std::string> &args, const std::string &outPath)
{
  return waitLauncher(startLauncher(args, outPath), g_launcherTimeoutSeconds);
}

std::string readFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> readLines(const std::string &path)
{
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool pathExists(const std::string &path)
{
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string hostMountTable() { return readFile("/proc/self/mountinfo"); }
