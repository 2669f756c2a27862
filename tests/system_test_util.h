// Helpers of the multi-process tests: a private run directory, the cluster
// launcher run as a child process with a bounded wait, waits on a node's log,
// the launcher's status lines, host snapshots (mount table, files) to prove
// that a test left nothing behind, and the fixtures of a cluster under the
// monitor and of one server on node 0.
//
// Used from the test's main thread only; no shared state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Every deadline of these tests is a number of seconds times one setting,
// KEMO_TEST_TIME_SCALE in the environment (a positive number, default 1), so
// that a slow or busy machine gets longer waits without any test changing.
// A deadline only bounds a wait on a condition; nothing waits it out.
double testTimeScale();
int scaledSeconds(int seconds);

// A launcher run in these tests takes well under a second; the bound only
// keeps a hung run from hanging the suite.
inline const int g_launcherTimeoutSeconds = scaledSeconds(60);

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
pid_t startLauncher(const std::vector<std::string> &args, const std::string &outPath = "", int outFd = -1);

// Waits at most timeoutSeconds for the launcher to end. Returns its exit
// status, 128 + signal when a signal ended it, or -1 on time-out (the whole
// process group is then killed).
int waitLauncher(pid_t pid, int timeoutSeconds);

// `kemo-cluster ARGS...` left running (a program run as a node, or beside a
// node's server), its standard output on a pipe read line by line; killed and
// waited for when the test did not stop it.
class LauncherProgram {
 public:
  explicit LauncherProgram(const std::vector<std::string> &args);
  ~LauncherProgram();
  LauncherProgram(const LauncherProgram &) = delete;
  LauncherProgram &operator=(const LauncherProgram &) = delete;
  // The next line of output, "" when none came within timeoutSeconds.
  std::string line(int timeoutSeconds = g_launcherTimeoutSeconds);
  // SIGTERM reaches the program through the launcher; its exit status.
  int stop();
  // Signals the launcher's whole process group (the program with it).
  void signalGroup(int signal);

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_waited = false;
  std::string m_buffer;
};

// startLauncher and waitLauncher with g_launcherTimeoutSeconds.
int runLauncher(const std::vector<std::string> &args, const std::string &outPath = "");

std::string readFile(const std::string &path);
std::vector<std::string> readLines(const std::string &path);
// The lines a shell command of the test's own prints on standard output.
std::vector<std::string> commandLines(const std::string &command);
bool pathExists(const std::string &path);

// The mount table of the test's own (the host's) mount namespace.
std::string hostMountTable();

// `kemo-cluster --run RUN node ID -- COMMAND...`: command run as a program of
// node id.
std::vector<std::string> nodeCommand(const std::string &run, int node,
                                     const std::vector<std::string> &command);

// Rows of a query on the database file at path (opened read-only), each
// row's columns joined by "|"; a failure fails the test.
std::vector<std::string> queryRows(const std::string &path, const std::string &sql);

// ---- node logs -------------------------------------------------------------------

// The line a kemo server logs once its init flow is done and it waits for work.
inline constexpr const char *g_kemoReadyLine = "KEMO server init success, wait for start work.";

// Lines holding part.
size_t countLinesWith(const std::vector<std::string> &lines, const std::string &part);

// Waits until found() holds, watching node's log directory with inotify (the
// directory must exist). When watched > 0 the wait also ends once that
// process has ended (found() is then asked a last time: the launcher returns
// only after the node's log is complete). At most timeoutSeconds. True when
// found() held.
bool waitForNodeLog(const std::string &run, int node, const std::function<bool()> &found, pid_t watched,
                    int timeoutSeconds = g_launcherTimeoutSeconds);

// ---- status lines ----------------------------------------------------------------

// The word=value pairs of one status line of the launcher ("cluster ...",
// "node=N ...", "run=...").
using StatusFields = std::map<std::string, std::string>;
StatusFields parseStatusLine(const std::string &line);
// The fields of every line of text that begins with prefix, in order.
std::vector<StatusFields> statusLinesWith(const std::string &text, const std::string &prefix);

// ---- fixtures --------------------------------------------------------------------

// Empty when this host can run a cluster on the bridged network (`up --net
// bridge`: veth pairs and nft), else why not.
std::string bridgeUnavailable();

// A test in its own run directory, driving the launcher as users do.
class LauncherTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_run.path().empty()); }

  // Runs `kemo-cluster --run RUN ARGS...`: its exit status, its output in *out.
  int launcher(std::vector<std::string> args, std::string *out = nullptr,
               int timeoutSeconds = g_launcherTimeoutSeconds);

  std::string logPath(int node) const { return m_run.nodePath(node, "log/syslog.log"); }
  std::vector<std::string> nodeLog(int node) const { return readLines(logPath(node)); }
  // Lines of node's log holding part, so far.
  size_t logCount(int node, const std::string &part) const { return countLinesWith(nodeLog(node), part); }

  TestRunDir m_run;
};

// A cluster of kemo servers under the cluster monitor: `up` starts it, every
// test ends with `down`.
class ClusterTest : public LauncherTest {
 protected:
  static inline const int kUpTimeoutSeconds = scaledSeconds(180);

  // With KEMO_TEST_NET=bridge (every cluster on the bridged network) the
  // test is skipped where the host cannot run one.
  void SetUp() override;
  void TearDown() override { EXPECT_EQ(launcher({"down"}), 0); }

  // `up NODES [--feature FEATURE] [OPTIONS...]` with a 100 ms heartbeat, a
  // 1.5 s loss time and a 60 s formation time unless options give them; its
  // status, and the outputs on failure.
  int up(int nodes, const std::string &feature = "", const std::vector<std::string> &options = {});
  // `ctl WORDS...`; its output (a failed ctl fails the test).
  std::string ctl(const std::vector<std::string> &words);
  // kemo-client WORDS... run beside node's server (`exec NODE`); its output
  // (a client that cannot run fails the test; an error reply is output).
  std::string client(int node, const std::vector<std::string> &words);
  // Node id's line of `ctl status`; empty when there is none.
  StatusFields node(int id);
  // Waits until node's log holds count lines with part.
  bool logCountReaches(int node, const std::string &part, size_t count);
  // On a cluster that is up: gives the schema version, configures node 0,
  // creates database name of type on it (again until it is answered 0) and
  // opens it; its id, "" on failure (the test fails).
  std::string createDatabase(const std::string &name, const std::string &type);
  // The node the monitor names master of a serving cluster; -1 when none.
  int master();
  // Sends `kemo-client --timeout 5 set WORDS...` to the node the monitor
  // names master, again after a lost answer, as a client does, until it is
  // acknowledged or refused as present (5: an earlier try was decided and its
  // answer lost with its master), at most 90 s (scaled). True when done; the
  // last output in *out. The node that took the last write is tried first;
  // the monitor is asked again only after a try fails there.
  bool writeToMaster(const std::vector<std::string> &words, std::string *out);
  // Inserts keys k<first>..k<last> (value v = the key's number) into table
  // test_p2_kv of db in order, as a client does: each through writeToMaster
  // (to the node the monitor names master, again after a lost answer, until
  // acknowledged or refused as present: an earlier try was decided and its
  // answer lost with its master); counts each in *written.
  void writeKeys(const std::string &db, int first, int last, std::atomic<int> *written);
  // Asks again, 20 ms apart, until done() holds, at most 60 s (scaled).
  static bool pollUntil(const std::function<bool()> &done);

 private:
  // The node that took the last write of writeToMaster (writers of several
  // threads share it); -1 before the first and after a failed try.
  std::atomic<int> m_writeMaster{-1};
};

// One kemo server run as node 0 for the whole test: started and waited for
// until it is ready before the test, ended with SIGTERM after it (which the
// launcher must report).
class ServerNodeTest : public LauncherTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits until node 0's log holds a line with part, or the server ended.
  bool waitForLog(const std::string &part);

  pid_t m_server = -1;
};
