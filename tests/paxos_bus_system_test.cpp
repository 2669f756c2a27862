// The Paxos library over the real bus between three node sandboxes, run
// through the launcher: paxos_node on nodes 0-2, one instance of cluster 1.
// Proposals on the master reach every node in order; a follower killed during
// a stream catches up after its restart; after the master is killed and
// another node configured as master, nothing acknowledged before the kill is
// lost. The test reads every node's output at once (so no node ever blocks on
// a full pipe) and waits on lines with deadlines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system_test_util.h"

namespace {

constexpr int kWaitSeconds = 120;

// One paxos_node run on a node: its launcher, its output pipe and what it
// printed so far.
class Node {
 public:
  Node(const std::string &run, int node, const std::string &members, int master, int count,
       const std::string &prefix)
      : m_node(node) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    m_launcher =
        startLauncher({"--run", run, "node", std::to_string(node), "--", buildProgram("tests/paxos_node"),
                       members, std::to_string(master), std::to_string(count), prefix},
                      "", out[1]);
    close(out[1]);
    m_out = out[0];
  }
  ~Node() {
    if (m_launcher > 0 && !m_ended) {
      ::kill(-m_launcher, SIGKILL);
      waitLauncher(m_launcher, g_launcherTimeoutSeconds);
    }
    if (m_out >= 0) {
      close(m_out);
    }
  }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  int fd() const { return m_out; }
  int node() const { return m_node; }

  // True once the output has something to read (or has ended) before deadline.
  bool readableBy(std::chrono::steady_clock::time_point deadline) const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{m_out, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
  }

  // Reads what is there; false at end of output.
  bool readSome() {
    char chunk[4096];
    ssize_t r = read(m_out, chunk, sizeof(chunk));
    if (r <= 0) {
      m_eof = true;
      return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(r));
    size_t nl;
    while ((nl = m_buffer.find('\n')) != std::string::npos) {
      take(m_buffer.substr(0, nl));
      m_buffer.erase(0, nl + 1);
    }
    return true;
  }
  bool eof() const { return m_eof; }

  // Kills the program (not the launcher) and waits for the launcher's end.
  // A program that has not said "ready" yet (its node may still be starting)
  // is waited for first, so that the signal reaches it; without it in time,
  // the whole launcher gets the signal. Every wait is bounded.
  int kill(int sig) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_launcherTimeoutSeconds);
    while (m_pid <= 0 && !m_eof && readableBy(deadline)) {
      readSome();
    }
    if (m_pid > 0) {
      ::kill(m_pid, sig);
    } else {
      ::kill(-m_launcher, sig);
    }
    while (!m_eof && readableBy(deadline)) {
      readSome();
    }
    m_ended = true;
    return waitLauncher(m_launcher, g_launcherTimeoutSeconds);
  }

  pid_t pid() const { return m_pid; }
  int startResult() const { return m_started; }
  uint64_t lastDelivered() const { return m_last; }
  uint64_t lastAcked() const { return m_acked.empty() ? 0 : m_acked.rbegin()->first; }
  const std::map<uint64_t, std::string> &delivered() const { return m_delivered; }
  const std::map<uint64_t, std::string> &acked() const { return m_acked; }
  const std::vector<std::string> &problems() const { return m_problems; }

 private:
  void take(const std::string &line) {
    unsigned long long v = 0;
    char value[128] = {};
    int n = 0;
    if (sscanf(line.c_str(), "ready %d", &n) == 1) {
      m_pid = n;
    } else if (sscanf(line.c_str(), "started %d", &n) == 1) {
      m_started = n;
    } else if (sscanf(line.c_str(), "delivered %llu %127s", &v, value) == 2) {
      // Each run delivers from version 1 (its database starts empty), in
      // order, each version once.
      if (v != m_last + 1) {
        m_problems.push_back("out of order: " + line);
      }
      m_last = v;
      m_delivered[v] = value;
    } else if (sscanf(line.c_str(), "acked %llu %127s", &v, value) == 2) {
      m_acked[v] = value;
    } else if (line.rfind("done ", 0) == 0) {
      // The master's timing line, for the benchmark.
    } else {
      m_problems.push_back(line);
    }
  }

  int m_node;
  pid_t m_launcher = -1;
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_eof = false;
  bool m_ended = false;
  int m_started = -1;
  uint64_t m_last = 0;
  std::string m_buffer;
  std::map<uint64_t, std::string> m_delivered;
  std::map<uint64_t, std::string> m_acked;
  std::vector<std::string> m_problems;
};

// Reads every node's output until done() holds; false after kWaitSeconds.
bool waitUntil(const std::vector<Node *> &nodes, const std::function<bool()> &done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (!done()) {
    std::vector<pollfd> fds;
    std::vector<Node *> open;
    for (Node *n : nodes) {
      if (!n->eof()) {
        fds.push_back(pollfd{n->fd(), POLLIN, 0});
        open.push_back(n);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) {
      return false;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
      return false;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents != 0) {
        open[i]->readSome();
      }
    }
  }
  return true;
}

std::string logsOf(const TestRunDir &run) {
  std::string all;
  for (int n = 0; n < 3; n++) {
    all += "--- node " + std::to_string(n) + "\n" + readFile(run.nodePath(n, "log/syslog.log"));
  }
  return all;
}

std::map<uint64_t, std::string> expected(uint64_t count, const std::string &prefix) {
  std::map<uint64_t, std::string> m;
  for (uint64_t v = 1; v <= count; v++) {
    m[v] = prefix + std::to_string(v);
  }
  return m;
}

void expectClean(const Node &n) {
  for (const std::string &p : n.problems()) {
    ADD_FAILURE() << "node " << n.node() << ": " << p;
  }
}

const char *kMembers = "0,1,2";

}  // namespace

TEST(PaxosBusNodes, ProposalsOnTheMasterAreDeliveredInOrderOnAllThree) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  constexpr int kCount = 200;
  Node n1(run.path(), 1, kMembers, 0, 0, "x");
  Node n2(run.path(), 2, kMembers, 0, 0, "x");
  Node n0(run.path(), 0, kMembers, 0, kCount, "v");
  std::vector<Node *> all = {&n0, &n1, &n2};
  ASSERT_TRUE(waitUntil(all,
                        [&] {
                          return n0.lastDelivered() >= kCount && n1.lastDelivered() >= kCount &&
                                 n2.lastDelivered() >= kCount;
                        }))
      << n0.lastDelivered() << " " << n1.lastDelivered() << " " << n2.lastDelivered() << "\n"
      << logsOf(run);
  EXPECT_EQ(n0.startResult(), 0);
  EXPECT_EQ(n0.acked(), expected(kCount, "v"));
  for (Node *n : all) {
    EXPECT_EQ(n->delivered(), expected(kCount, "v")) << "node " << n->node();
    expectClean(*n);
  }
}

TEST(PaxosBusNodes, FollowerKilledDuringAStreamCatchesUpAfterItsRestart) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  constexpr int kCount = 2000;
  Node n1(run.path(), 1, kMembers, 0, 0, "x");
  auto n2 = std::make_unique<Node>(run.path(), 2, kMembers, 0, 0, "x");
  Node n0(run.path(), 0, kMembers, 0, kCount, "v");
  ASSERT_TRUE(waitUntil({&n0, &n1, n2.get()}, [&] { return n2->lastDelivered() >= 100 && n2->pid() > 0; }))
      << logsOf(run);
  EXPECT_EQ(n2->kill(SIGKILL), 128 + SIGKILL);
  uint64_t atKill = n0.lastAcked();
  // The other two still make a quorum: the stream goes on.
  ASSERT_TRUE(waitUntil({&n0, &n1}, [&] { return n0.lastAcked() >= kCount; })) << logsOf(run);
  n2 = std::make_unique<Node>(run.path(), 2, kMembers, 0, 0, "x");
  ASSERT_TRUE(waitUntil({&n0, &n1, n2.get()}, [&] { return n2->lastDelivered() >= kCount; }))
      << n2->lastDelivered() << "\n"
      << logsOf(run);
  EXPECT_LT(atKill, static_cast<uint64_t>(kCount)) << "the stream had ended before the kill";
  EXPECT_EQ(n0.acked(), expected(kCount, "v"));
  for (Node *n : {&n0, &n1, n2.get()}) {
    EXPECT_EQ(n->delivered(), expected(kCount, "v")) << "node " << n->node();
    expectClean(*n);
  }
}

TEST(PaxosBusNodes, NothingAckedBeforeTheMasterIsKilledIsLostUnderTheNewMaster) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  constexpr int kCount = 2000;
  constexpr int kMore = 20;
  auto n1 = std::make_unique<Node>(run.path(), 1, kMembers, 0, 0, "x");
  auto n2 = std::make_unique<Node>(run.path(), 2, kMembers, 0, 0, "x");
  auto n0 = std::make_unique<Node>(run.path(), 0, kMembers, 0, kCount, "v");
  ASSERT_TRUE(waitUntil({n0.get(), n1.get(), n2.get()}, [&] { return n0->lastAcked() >= 300; }))
      << logsOf(run);
  EXPECT_EQ(n0->kill(SIGKILL), 128 + SIGKILL);
  // Every ack the old master printed before it died (its pipe is drained).
  std::map<uint64_t, std::string> acked = n0->acked();
  ASSERT_GE(acked.size(), 300u);
  n0.reset();

  // Node 1 is configured as the new master, node 2 follows it.
  EXPECT_EQ(n1->kill(SIGTERM), 0);
  EXPECT_EQ(n2->kill(SIGTERM), 0);
  n2 = std::make_unique<Node>(run.path(), 2, kMembers, 1, 0, "x");
  n1 = std::make_unique<Node>(run.path(), 1, kMembers, 1, kMore, "w");
  ASSERT_TRUE(waitUntil({n1.get(), n2.get()}, [&] {
    return n1->acked().size() >= static_cast<size_t>(kMore) && n2->lastDelivered() >= n1->lastDelivered() &&
           n1->lastDelivered() > 0;
  })) << logsOf(run);
  EXPECT_EQ(n1->startResult(), 0);
  for (const auto &[version, value] : acked) {
    auto it = n1->delivered().find(version);
    ASSERT_NE(it, n1->delivered().end()) << "acknowledged version " << version << " lost";
    EXPECT_EQ(it->second, value) << "version " << version;
  }
  // The new master's own values follow every version of the old one.
  uint64_t firstNew = n1->acked().begin()->first;
  EXPECT_GT(firstNew, acked.rbegin()->first);
  for (const auto &[version, value] : n1->delivered()) {
    if (version < firstNew) {
      EXPECT_EQ(value, "v" + std::to_string(version));
    } else {
      EXPECT_EQ(value, "w" + std::to_string(version - firstNew + 1));
    }
  }
  EXPECT_EQ(n2->delivered(), n1->delivered());

  // The old master comes back as a follower and holds the same versions.
  Node back(run.path(), 0, kMembers, 1, 0, "x");
  ASSERT_TRUE(waitUntil({n1.get(), n2.get(), &back}, [&] {
    return back.lastDelivered() >= n1->lastDelivered();
  })) << logsOf(run);
  EXPECT_EQ(back.delivered(), n1->delivered());
  for (Node *n : {n1.get(), n2.get(), &back}) {
    expectClean(*n);
  }
}

TEST(PaxosBusNodes, SigtermEndsAMasterThatIsStillProposing) {
  TestRunDir run;
  ASSERT_FALSE(run.path().empty());
  constexpr int kCount = 1000000;  // far more than it decides before the signal
  Node n1(run.path(), 1, kMembers, 0, 0, "x");
  Node n2(run.path(), 2, kMembers, 0, 0, "x");
  Node n0(run.path(), 0, kMembers, 0, kCount, "v");
  ASSERT_TRUE(waitUntil({&n0, &n1, &n2}, [&] { return n0.lastAcked() >= 100 && n0.pid() > 0; }))
      << logsOf(run);
  EXPECT_EQ(n0.kill(SIGTERM), 0);  // bounded: a node still proposing would outlast the wait
  EXPECT_LT(n0.lastAcked(), static_cast<uint64_t>(kCount));
  expectClean(n0);
}
