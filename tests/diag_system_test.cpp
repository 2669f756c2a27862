// System test of the local diagnose channel: the kemo server runs as node 0
// through the cluster launcher, and the kemo-diag client is run inside that
// node's network namespace (where the relay holds 127.0.0.1:6002), as an
// operator on the node would run it. Waits on the node's log through inotify
// and on every child through its pidfd, always bounded.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

constexpr int s_diagTimeoutSeconds = 30;

struct DiagRun {
  int status;  // exit status, 128 + signal, or -1 when it did not end in time
  std::string output;
};

// Waits until the process behind pidFd ends or timeoutMs pass; true when it ended.
bool waitPidFd(int pidFd, int timeoutMs) {
  pollfd fd = {pidFd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&fd, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

class DiagChannelSystem : public ServerNodeTest {
 protected:
  void SetUp() override {
    ServerNodeTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    m_serverPid = findServerProcess();
    ASSERT_GT(m_serverPid, 0) << "no kemo process below the launcher";
  }

  bool logHas(const std::string &text) const { return logCount(0, text) > 0; }

  // The kemo process among the launcher's descendants.
  pid_t findServerProcess() const {
    std::multimap<pid_t, pid_t> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      pid_t parent = 0;
      char state = 0;
      if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
        children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
      }
    }
    std::deque<pid_t> todo = {m_server};
    while (!todo.empty()) {
      pid_t pid = todo.front();
      todo.pop_front();
      auto range = children.equal_range(pid);
      for (auto it = range.first; it != range.second; ++it) {
        std::ifstream comm("/proc/" + std::to_string(it->second) + "/comm");
        std::string command;
        std::getline(comm, command);
        if (command == "kemo") {
          return it->second;
        }
        todo.push_back(it->second);
      }
    }
    return -1;
  }

  // Runs kemo-diag with args in the server's network namespace.
  DiagRun diag(const std::vector<std::string> &args) const {
    std::string program = buildProgram("tools/kemo-diag");
    std::string outPath = m_run.path() + "/diag.out";
    std::vector<std::string> store = {program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : store) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    std::string netns = "/proc/" + std::to_string(m_serverPid) + "/ns/net";

    pid_t child = fork();
    if (child == 0) {
      int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (ns < 0 || out < 0 || setns(ns, CLONE_NEWNET) != 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        _exit(126);
      }
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    DiagRun run = {-1, ""};
    if (child < 0) {
      return run;
    }
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    bool ended = pidFd >= 0 && waitPidFd(pidFd, s_diagTimeoutSeconds * 1000);
    if (pidFd >= 0) {
      close(pidFd);
    }
    if (!ended) {
      (void)kill(child, SIGKILL);
    }
    int status = 0;
    (void)waitpid(child, &status, 0);
    if (ended) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.output = readFile(outPath);
    return run;
  }

  pid_t m_serverPid = -1;
};

TEST_F(DiagChannelSystem, OperatorListsAttachesAndRunsCommandsOfTheServer) {
  EXPECT_TRUE(logHas("KEMO_START_STOP:kemo server init flow step 3(init debugFrame) exec success."));
  EXPECT_TRUE(logHas("Diagnose agent init success. agentId: 18 agentName: kemo"));

  DiagRun ls = diag({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.output;
  EXPECT_EQ(ls.output,
            "<AppId>        <State>            <AppName>\n"
            " 18               1                kemo\n");

  DiagRun attach = diag({"attach", "18"});
  EXPECT_EQ(attach.status, 0);
  EXPECT_EQ(attach.output, "Attach AppId<18> success\n");

  const std::string attached = "Attach AppId<18> success\n";
  DiagRun help = diag({"-a", "18", "help", "-c", "kemo"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, attached + "NAME\n        kemo - kemo process diagnose command\n\n");

  DiagRun kemo = diag({"-a", "18", "kemo"});
  EXPECT_EQ(kemo.status, 0);
  EXPECT_EQ(kemo.output, attached);

  DiagRun unknown = diag({"-a", "18", "NoSuch", "arg"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.output, attached + "Error: command `nosuch` not found.\n");

  DiagRun unattached = diag({"kemo"});
  EXPECT_EQ(unattached.status, 0);
  EXPECT_EQ(unattached.output, "Please exec `attach <AppId>` first.\n");
}

TEST_F(DiagChannelSystem, ClientFailsOnAnUnknownAgentOrAMissingRelay) {
  DiagRun unknownAgent = diag({"-a", "99", "kemo"});
  EXPECT_EQ(unknownAgent.status, 3) << unknownAgent.output;
  EXPECT_NE(unknownAgent.output.find("Error attach: beyond domanial argument.\n"), std::string::npos);

  DiagRun noRelay = diag({"-p", "6003", "-t", "1", "ls"});
  EXPECT_EQ(noRelay.status, 1) << noRelay.output;
  EXPECT_NE(noRelay.output.find("no answer from the relay on port 6003"), std::string::npos);

  // Every run logged out again: four clients in a row still get in.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(diag({"ls"}).status, 0) << i;
  }
}

}  // namespace
