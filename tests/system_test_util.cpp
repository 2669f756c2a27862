// Helpers of the multi-process tests (see system_test_util.h).
//
// Main thread of a test program only. Child processes are waited for through
// a pidfd and logs through inotify, so a wait is bounded without sleeping.
#include "tests/system_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Starts the cluster launcher as a child process, waits for it with a deadline, and builds the
// cluster fixtures on those two steps. A fixture call assembles argument words, launcher() runs
// them with stdout in a file of the run directory, and the text read back is searched or split
// into key=value fields. Waits on a node's log sleep on inotify, while waits on cluster state
// repeat a question with a pause between. Writers on several threads share one remembered master,
// which a refused write clears so that the next attempt asks again. Several helpers record a gtest
// failure and also return an error value, so callers still have to test the result.
extern char **environ;

// The environment is read on the first call only; the static keeps that value for the rest of the
// process, and its initialization is safe when threads race to it.
double testTimeScale() {
  static const double scale = [] {
    const char *text = getenv("KEMO_TEST_TIME_SCALE");
    char *end = nullptr;
    double value = text != nullptr ? strtod(text, &end) : 1.0;
    // Trailing text ("2x"), an empty value, zero and negatives fall back to 1. Writing !(value >
    // 0) instead of value <= 0 also catches NaN, for which every comparison is false.
    if (text != nullptr && (end == text || *end != '\0' || !(value > 0))) {
      fprintf(stderr, "KEMO_TEST_TIME_SCALE=%s is not a positive number; using 1\n", text);
      return 1.0;
    }
    return value;
  }();
  return scale;
}

// Adding 0.5 before the cast rounds to the nearest second: 15 at scale 1.5 is 22.5, which becomes
// 23.
int scaledSeconds(int seconds) { return static_cast<int>(seconds * testTimeScale() + 0.5); }

std::string launcherPath() { return std::string(KEMO_BINARY_DIR) + "/tools/kemo-cluster"; }

std::string buildProgram(const std::string &relativePath) {
  return std::string(KEMO_BINARY_DIR) + "/" + relativePath;
}

// True when a mount point of the host lies at or below path.
static bool mountedBelow(const std::string &path) {
  std::istringstream table(hostMountTable());
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    // The mount point is the fifth field of a mountinfo line. The added slash keeps a sibling such
    // as /tmp/ab from counting as below /tmp/a.
    if (mountPoint == path || mountPoint.rfind(path + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

TestRunDir::TestRunDir() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array. If it fails,
  // m_path stays empty and the destructor has nothing to remove.
  char pattern[] = "/tmp/kemo-st-XXXXXX";
  const char *made = mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  m_path = made;
}

TestRunDir::~TestRunDir() {
  if (m_path.empty()) {
    return;
  }
  // remove_all would descend into a mount and delete the files behind it, so the directory is kept
  // and the test fails instead.
  if (mountedBelow(m_path)) {
    ADD_FAILURE() << "something is still mounted below " << m_path << "; left in place";
    return;
  }
  // With an error_code a file system error is reported here rather than thrown out of a
  // destructor, which would end the program.
  std::error_code error;
  std::filesystem::remove_all(m_path, error);
  if (error) {
    ADD_FAILURE() << "cannot remove " << m_path << ": " << error.message();
  }
}

std::string TestRunDir::nodePath(int node, const std::string &name) const {
  return m_path + "/node" + std::to_string(node) + "/" + name;
}

// Returns the pid of the child, or -1 after recording a failure. outPath takes precedence over
// outFd, and with neither the child writes to the test's own stdout. The caller has to hand the
// pid to waitLauncher, which reaps it.
pid_t startLauncher(const std::vector<std::string> &args, const std::string &outPath, int outFd) {
  std::vector<std::string> argStore;
  argStore.push_back(launcherPath());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of argStore, so this loop runs after the last insertion (growth
  // could move them) and takes each string by reference, not as a copy.
  for (std::string &arg : argStore) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  std::vector<char *> envp;
  for (char **entry = environ; *entry != nullptr; entry++) {
    // The compared lengths include the equals sign, so only these two exact names are withheld
    // from the child; a longer name with the same beginning is passed on.
    if (strncmp(*entry, "KEMO_BUILD=", 11) != 0 && strncmp(*entry, "KEMO_RUN=", 9) != 0) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new group whose id is its own pid. That is what lets
  // kill(-pid) reach the launcher together with the descendants that stay in its group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_init(&actions);
  if (!outPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  } else if (outFd >= 0) {
    // The duplicate on stdout does not carry close-on-exec, so it survives the exec while a pipe
    // opened with O_CLOEXEC is otherwise closed in the child.
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
    return -1;
  }
  return pid;
}

// Returns the exit code, 128 plus the signal number for a killed child (SIGTERM, 15, gives 143),
// or -1 if the pid is not positive, the wait fails or time runs out. The child is reaped here, so
// a pid can be waited for once.
int waitLauncher(pid_t pid, int timeoutSeconds) {
  if (pid <= 0) {
    return -1;
  }
  // A pidfd becomes readable when the process ends but does not reap it, so waitpid below can
  // still collect the status.
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    ADD_FAILURE() << "pidfd_open: " << strerror(errno);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool ended = false;
  for (;;) {
    // The remaining time is computed anew each round, so a poll interrupted by a signal resumes
    // without lengthening the total wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    // The whole group is killed, not just the launcher. The waitpid that follows has no timeout
    // and relies on this SIGKILL to return; the status it collects is then dropped in favour of
    // -1.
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

LauncherProgram::LauncherProgram(const std::vector<std::string> &args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  m_pid = startLauncher(args, "", out[1]);
  // The parent must give up its copy of the write end, otherwise read() in line() would not see
  // end of file after the child has gone.
  close(out[1]);
  m_out = out[0];
}

LauncherProgram::~LauncherProgram() {
  // Once stop() has reaped the child its pid may belong to another process, so m_waited keeps the
  // destructor from signalling it.
  if (m_pid > 0 && !m_waited) {
    kill(-m_pid, SIGKILL);
    waitLauncher(m_pid, g_launcherTimeoutSeconds);
  }
  if (m_out >= 0) close(m_out);
}

// Returns the next line without its newline. An empty string stands for a timeout, end of output
// or a read error, and equally for a blank line. Bytes after the newline wait in m_buffer: a chunk
// "a\nb" returns "a" and leaves "b" for a later call.
std::string LauncherProgram::line(int timeoutSeconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    size_t nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string l = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p = {m_out, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[4096];
    ssize_t r = read(m_out, chunk, sizeof(chunk));
    if (r <= 0) return "";
    m_buffer.append(chunk, static_cast<size_t>(r));
  }
}

int LauncherProgram::stop() {
  kill(m_pid, SIGTERM);
  m_waited = true;
  return waitLauncher(m_pid, g_launcherTimeoutSeconds);
}

void LauncherProgram::signalGroup(int signal) {
  // After a failed start m_pid is -1, and negating it would address process 1; the check prevents
  // that.
  if (m_pid > 0) kill(-m_pid, signal);
}

int runLauncher(const std::vector<std::string> &args, const std::string &outPath) {
  return waitLauncher(startLauncher(args, outPath), g_launcherTimeoutSeconds);
}

// A file that cannot be opened reads as an empty string, with no failure recorded.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> readLines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Runs the command through the shell and returns its stdout. The exit status is dropped, so a
// caller who needs it must make the command print something on success. A line longer than 1023
// bytes comes back in several pieces.
std::vector<std::string> commandLines(const std::string &command) {
  std::vector<std::string> out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1024];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  (void)pclose(pipe);
  return out;
}

bool pathExists(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string hostMountTable() { return readFile("/proc/self/mountinfo"); }

std::vector<std::string> nodeCommand(const std::string &run, int node,
                                     const std::vector<std::string> &command) {
  std::vector<std::string> args = {"--run", run, "node", std::to_string(node), "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Counts lines, not occurrences: a line holding part twice adds one.
size_t countLinesWith(const std::vector<std::string> &lines, const std::string &part) {
  size_t count = 0;
  for (const std::string &line : lines) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

// Returns true once found() holds, and false on timeout or when the watched process ends without
// it. A watched value of 0 or less means no process is watched. The node's log directory must
// exist already, or the watch cannot be added.
bool waitForNodeLog(const std::string &run, int node, const std::function<bool()> &found, pid_t watched,
                    int timeoutSeconds) {
  std::string directory = run + "/node" + std::to_string(node) + "/log";
  // The watch is set up before found() is first called. A line written between that check and
  // poll() leaves an event pending, so poll returns at once instead of missing it. Watching the
  // directory also covers a log file created later.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  int pidFd = watched > 0 ? static_cast<int>(syscall(SYS_pidfd_open, watched, 0)) : -1;
  if (watch < 0 || (watched > 0 && pidFd < 0) ||
      inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MODIFY) < 0) {
    ADD_FAILURE() << "cannot watch " << directory << " or process " << watched;
    if (pidFd >= 0) {
      close(pidFd);
    }
    if (watch >= 0) {
      close(watch);
    }
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool held = false;
  for (;;) {
    if (found()) {
      held = true;
      break;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd fds[2] = {{watch, POLLIN, 0}, {pidFd, POLLIN, 0}};
    if (poll(fds, pidFd >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    char events[4096];
    // Pending events are drained, because poll would otherwise report the descriptor ready again
    // immediately and the loop would spin. IN_NONBLOCK makes the last read fail rather than block.
    while (read(watch, events, sizeof(events)) > 0) {
    }
    if (pidFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      // The process has ended and the receiver has written everything.
      held = found();
      break;
    }
  }
  if (pidFd >= 0) {
    close(pidFd);
  }
  close(watch);
  return held;
}

// Splits on white space and then at the first equals sign, so "a=b=c" gives a the value "b=c".
// Words without an equals sign are skipped, and the last of a repeated key wins.
StatusFields parseStatusLine(const std::string &line) {
  StatusFields fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return fields;
}

std::vector<StatusFields> statusLinesWith(const std::string &text, const std::string &prefix) {
  std::vector<StatusFields> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      found.push_back(parseStatusLine(line));
    }
  }
  return found;
}

// Fills *out whatever the exit status, so callers can print the text of a failed run. The output
// file is removed before returning.
int LauncherTest::launcher(std::vector<std::string> args, std::string *out, int timeoutSeconds) {
  args.insert(args.begin(), {"--run", m_run.path()});
  // A file of its own per call: tests run launchers from several threads.
  static std::atomic<uint64_t> s_calls{0};
  std::string path = m_run.path() + "/launcher-output-" + std::to_string(s_calls.fetch_add(1)) + ".txt";
  int status = waitLauncher(startLauncher(args, path), timeoutSeconds);
  if (out != nullptr) {
    *out = readFile(path);
  }
  (void)unlink(path.c_str());
  return status;
}

// Returns the reason the bridged network cannot be used, or an empty string if it can. It really
// creates a veth pair to find out; the pid in the names keeps parallel test programs apart.
std::string bridgeUnavailable() {
  if (access("/usr/sbin/nft", X_OK) != 0) return "no /usr/sbin/nft (install nftables)";
  std::string a = "kt" + std::to_string(getpid()) + "a";
  std::string b = "kt" + std::to_string(getpid()) + "b";
  std::vector<std::string> made = commandLines("/usr/sbin/ip link add " + a + " type veth peer name " + b +
                                               " >/dev/null 2>&1 && echo ok");
  if (made != std::vector<std::string>{"ok"}) return "this host cannot make veth pairs";
  // Deleting one end of a veth pair removes its peer too.
  commandLines("/usr/sbin/ip link del " + a + " >/dev/null 2>&1");
  return "";
}

void ClusterTest::SetUp() {
  LauncherTest::SetUp();
  const char *net = getenv("KEMO_TEST_NET");
  if (net != nullptr && std::string(net) == "bridge") {
    std::string why = bridgeUnavailable();
    // GTEST_SKIP returns from SetUp, and gtest then does not run the test body.
    if (!why.empty()) GTEST_SKIP() << "bridged network not available: " << why;
  }
}

// Options passed by the test win: the network choice and the timing defaults are added only for
// flags that options lacks. The launcher's status is returned, and a failure also records the
// logs.
int ClusterTest::up(int nodes, const std::string &feature, const std::vector<std::string> &options) {
  std::vector<std::string> args = {"up", std::to_string(nodes)};
  if (!feature.empty()) {
    args.insert(args.end(), {"--feature", feature});
  }
  args.insert(args.end(), options.begin(), options.end());
  // KEMO_TEST_NET=bridge runs every cluster on the bridged network.
  const char *net = getenv("KEMO_TEST_NET");
  if (net != nullptr && std::string(net) == "bridge" &&
      std::find(options.begin(), options.end(), "--net") == options.end()) {
    args.insert(args.end(), {"--net", "bridge"});
  }
  // A node counts as lost after 15 missed heartbeats (more on a slower machine).
  // Each setting the test's options do not give.
  const std::pair<const char *, std::string> defaults[] = {
      {"--hb-ms", "100"},
      {"--loss-ms", std::to_string(scaledSeconds(15) * 100)},
      {"--form-ms", std::to_string(scaledSeconds(60) * 1000)},
      {"--timeout", std::to_string(scaledSeconds(120))}};
  // At scale 1 the loss limit is 15 * 100 = 1500 ms, and at scale 2 it is 3000 ms with the
  // heartbeat still at 100. A test that passes its own --hb-ms does not change --loss-ms, so it
  // may need to give both.
  for (const auto &[flag, value] : defaults) {
    if (std::find(options.begin(), options.end(), flag) == options.end())
      args.insert(args.end(), {flag, value});
  }
  std::string out;
  int status = launcher(args, &out, kUpTimeoutSeconds);
  if (status != 0) {
    // What each node was doing when the cluster did not come up.
    std::string tails;
    for (int id = 0; id < nodes; id++) {
      std::vector<std::string> lines = nodeLog(id);
      // The comparison comes first because the subtraction is unsigned and would wrap for a log
      // shorter than 80 lines.
      size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
      tails += "---- last lines of node " + std::to_string(id) + "'s log\n";
      for (size_t i = from; i < lines.size(); i++) {
        tails += lines[i] + "\n";
      }
    }
    ADD_FAILURE() << out << readFile(m_run.path() + "/clustermon.log") << tails;
  }
  return status;
}

std::string ClusterTest::ctl(const std::vector<std::string> &words) {
  std::vector<std::string> args = {"ctl"};
  args.insert(args.end(), words.begin(), words.end());
  std::string out;
  EXPECT_EQ(launcher(args, &out), 0) << out;
  return out;
}

// Runs the client on the given node and returns its output. A nonzero exit marks the test failed,
// which is why writeToMaster, where refusals are expected, calls launcher() directly.
std::string ClusterTest::client(int node, const std::vector<std::string> &words) {
  std::vector<std::string> args = {"exec", std::to_string(node), "--", buildProgram("tools/kemo-client")};
  args.insert(args.end(), words.begin(), words.end());
  std::string out;
  EXPECT_EQ(launcher(args, &out), 0) << out;
  return out;
}

StatusFields ClusterTest::node(int id) {
  // The space after the number keeps node=1 from matching node=10.
  std::vector<StatusFields> nodes = statusLinesWith(ctl({"status"}), "node=" + std::to_string(id) + " ");
  return nodes.empty() ? StatusFields{} : nodes[0];
}

bool ClusterTest::logCountReaches(int node, const std::string &part, size_t count) {
  return waitForNodeLog(
      m_run.path(), node, [&] { return logCount(node, part) >= count; }, -1);
}

std::string ClusterTest::createDatabase(const std::string &name, const std::string &type) {
  ctl({"set", "schema_version", "20170937"});
  ctl({"op", "0", "configure"});
  std::string out;
  // The configure operation above need not have taken effect yet, so creation is retried until the
  // client reports result=0.
  if (!pollUntil([&] {
        out = client(0, {"create-db", name, type});
        return out.find("result=0") != std::string::npos;
      })) {
    ADD_FAILURE() << out;
    return "";
  }
  out = client(0, {"open-db", name});
  size_t at = out.find("opened id=");
  if (at == std::string::npos) ADD_FAILURE() << out;
  // "opened id=" is 10 characters long, and stoi stops at the first non-digit, so "opened id=7 x"
  // yields "7".
  return at == std::string::npos ? "" : std::to_string(std::stoi(out.substr(at + 10)));
}

// Returns -1 while the status cannot be read, the cluster is not serving or no master is named. It
// avoids ctl(), whose check would fail the test, so it can be asked repeatedly during a failover.
int ClusterTest::master() {
  std::string out;
  if (launcher({"ctl", "status"}, &out) != 0) return -1;
  std::vector<StatusFields> cluster = statusLinesWith(out, "cluster ");
  if (cluster.empty() || cluster[0]["serving"] != "1" || cluster[0]["master"].empty()) return -1;
  return std::stoi(cluster[0]["master"]);
}

// Row k7 gets the value 7. ASSERT_TRUE leaves only this function, so a caller learns from *written
// how many rows were acknowledged.
void ClusterTest::writeKeys(const std::string &db, int first, int last, std::atomic<int> *written) {
  for (int key = first; key <= last; key++) {
    std::string out;
    ASSERT_TRUE(writeToMaster(
        {db, "table=test_p2_kv", "key=k" + std::to_string(key), "insert:v:i64=" + std::to_string(key)}, &out))
        << "k" << key << ": " << out;
    written->fetch_add(1);
  }
}

// Repeats the write until it is accepted or 90 scaled seconds have passed. Output of the last
// attempt stays in *out for the caller's message.
bool ClusterTest::writeToMaster(const std::vector<std::string> &words, std::string *out) {
  const std::string program = buildProgram("tools/kemo-client");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(scaledSeconds(90));
  while (std::chrono::steady_clock::now() < deadline) {
    // One launcher run less per write while the master stays: a node that is
    // no longer master refuses or does not answer, and the monitor is asked.
    int node = m_writeMaster.load();
    if (node < 0) node = master();
    if (node >= 0) {
      std::vector<std::string> args = {"exec", std::to_string(node), "--", program, "--timeout", "5", "set"};
      args.insert(args.end(), words.begin(), words.end());
      out->clear();
      (void)launcher(args, out);
      // Either text ends the loop. Anything else leads to another attempt with the same words, so
      // one write may be sent more than once.
      if (out->find("ack opcode=45 result=0") != std::string::npos ||
          out->find("error 5") != std::string::npos) {
        m_writeMaster.store(node);
        return true;
      }
      // Clears the remembered master only if it is still the node that just failed. If another
      // thread has meanwhile stored node 2 after this one failed on node 0, the exchange does
      // nothing and 2 is kept.
      m_writeMaster.compare_exchange_strong(node, -1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a pause between asks, as pollUntil
  }
  return false;
}

// Returns false on timeout without recording a failure. The deadline is checked between calls
// only, so a slow done() can run past it.
bool ClusterTest::pollUntil(const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(scaledSeconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    // A pause between asks: on a machine of two processors a loop that asks
    // without one takes a whole processor from the cluster it waits on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServerNodeTest::SetUp() {
  LauncherTest::SetUp();
  // The launcher makes the same directory; having it now lets the test watch
  // the log before the node starts.
  std::filesystem::create_directories(m_run.nodePath(0, "log"));
  m_server = startLauncher(nodeCommand(m_run.path(), 0, {buildProgram("control/kemo")}));
  ASSERT_GT(m_server, 0);
  // waitForLog also watches m_server, so a server that dies while starting ends the wait early
  // instead of using up the timeout.
  ASSERT_TRUE(waitForLog(g_kemoReadyLine)) << readFile(logPath(0));
}

void ServerNodeTest::TearDown() {
  if (m_server > 0) {
    (void)kill(m_server, SIGTERM);
    // The launcher is expected to report the signal, 128 + 15 = 143; a plain exit with 0 fails the
    // test.
    EXPECT_EQ(waitLauncher(m_server, g_launcherTimeoutSeconds), 128 + SIGTERM);
  }
}

bool ServerNodeTest::waitForLog(const std::string &part) {
  return waitForNodeLog(
      m_run.path(), 0, [&] { return logCount(0, part) > 0; }, m_server);
}

// Returns one string per row with columns joined by "|", so (1, NULL) becomes "1|NULL". Opening
// read-only makes a missing file an error instead of creating an empty database.
std::vector<std::string> queryRows(const std::string &path, const std::string &sql) {
  std::vector<std::string> rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite usually hands back a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return rows;
  }
  char *error = nullptr;
  // The lambda captures nothing so that it converts to the C callback type; rows travels through
  // the void pointer. Returning 0 continues with the next row, while another value would abort the
  // query.
  int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void *out, int columns, char **values, char **) {
        std::string row;
        for (int i = 0; i < columns; i++)
          row += (i > 0 ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        static_cast<std::vector<std::string> *>(out)->push_back(row);
        return 0;
      },
      &rows, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}
