// The node file-copy scripts as the launcher installs them into every node's
// /QIR/script, run inside node 0 of a two-node cluster by absolute path: a
// file is fetched from and sent to node 1's tree by either of its addresses;
// a control file makes the first address fail; paths outside the node's tree
// and relative paths are refused and copy nothing. With bus_transport = tcp
// the same scripts copy over the authenticated transport through
// kemo-filecopy, to a node served on loopback addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class NodeCopyTest : public ClusterTest {};

TEST_F(NodeCopyTest, ScriptsCopyBetweenNodeTreesByEitherAddress) {
  ASSERT_EQ(up(2), 0);
  std::ofstream(m_run.nodePath(1, "QIR/peer.txt")) << "from node 1\n";
  std::ofstream(m_run.nodePath(0, "QIR/own.txt")) << "from node 0\n";
  ASSERT_EQ(0, mkdir(m_run.nodePath(0, "tmp/in").c_str(), 0755));
  ASSERT_EQ(0, mkdir(m_run.nodePath(1, "QIR/in").c_str(), 0755));
  ASSERT_EQ(0, mkdir(m_run.nodePath(0, "QIR/script/ctl").c_str(), 0755));
  // The first address of node 1 fails for fetches.
  std::ofstream(m_run.nodePath(0, "QIR/script/ctl/os_get_file.sh")) << "192.168.10.2 5\n";

  struct Case {
    const char *script;
    const char *address;
    const char *from;
    const char *to;
    int status;
    std::string copied;  // file that must then hold the text, on the host
  };
  const std::vector<Case> cases = {
      {"os_get_file.sh", "192.168.10.2", "/QIR/peer.txt", "/tmp/in", 5, ""},
      {"os_get_file.sh", "192.168.20.2", "/QIR/peer.txt", "/tmp/in", 0, m_run.nodePath(0, "tmp/in/peer.txt")},
      {"os_put_file.sh", "192.168.10.2", "/QIR/own.txt", "/QIR/in", 0, m_run.nodePath(1, "QIR/in/own.txt")},
      {"os_get_file.sh", "192.168.20.2", "/QIR/../etc/hostname", "/tmp/in", 1, ""},
      {"os_put_file.sh", "192.168.20.2", "/QIR/own.txt", "/etc", 1, ""},
      {"os_put_file.sh", "192.168.20.2", "QIR/own.txt", "/QIR/in", 1, ""},
      {"os_put_file.sh", "192.168.30.2", "/QIR/own.txt", "/QIR/in", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.address + " " + c.from + " " + c.to);
    std::string out;
    int status = launcher(
        {"exec", "0", "--", std::string("/QIR/script/") + c.script, c.address, c.from, c.to, "10"}, &out);
    EXPECT_EQ(c.status, status) << out;
    if (!c.copied.empty()) {
      std::string text = readFile(c.copied);
      EXPECT_NE(std::string::npos, text.find("from node")) << text;
    }
  }
  EXPECT_FALSE(pathExists(m_run.nodePath(0, "tmp/in/hostname")));
  EXPECT_FALSE(pathExists(m_run.nodePath(1, "etc/own.txt")));
  // Every run logged its four arguments to the node's log.
  EXPECT_EQ(countLinesWith(nodeLog(0), "os_get_file.sh: 192.168.10.2"), 1u);
  EXPECT_GE(countLinesWith(nodeLog(0), "os_put_file.sh: /QIR/own.txt"), 3u);
}

// Runs PROGRAM ARGS... in its own process group with KEMO_PLATFORM_CONF set;
// its exit status (-1 when it does not end in time).
pid_t startWithConf(const std::string &conf, const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("KEMO_PLATFORM_CONF", conf.c_str(), 1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    std::vector<char *> argv;
    for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// 127.A.B.x from the pid, so that tests running side by side never meet.
std::string loopback(int group, int node) {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + (pid / 250) % 250) + "." + std::to_string(1 + pid % 250) + "." +
         std::to_string(group * 10 + node);
}

bool listening(const std::string &ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

TEST(NodeCopyTcpTest, ScriptsCopyOverTheAuthenticatedTransport) {
  TestRunDir run;
  const std::string dir = run.path();
  const uint16_t portBase = 27100;  // the copies' port is one below
  auto writePrivate = [](const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  std::string key(32, '\0');
  int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(read(urandom, key.data(), key.size()), 32);
  close(urandom);
  writePrivate(dir + "/cluster.key", key);
  key[0] ^= 1;
  writePrivate(dir + "/other.key", key);
  for (int node = 0; node < 2; node++) {
    for (const char *keyName : {"cluster", "other"}) {
      writePrivate(dir + "/node" + std::to_string(node) + "-" + keyName + ".conf",
                   "node_id = " + std::to_string(node) + "\nbus_dir = " + dir + "\nbus_transport = tcp\n" +
                       "bus_port_base = " + std::to_string(portBase) + "\nbus_key_file = " + dir + "/" +
                       keyName + ".key\nnode_addr_0 = " + loopback(1, 0) + "," + loopback(2, 0) +
                       "\nnode_addr_1 = " + loopback(1, 1) + "," + loopback(2, 1) + "\n");
    }
  }
  // The scripts as a node has them, with the program beside them.
  ASSERT_EQ(mkdir((dir + "/script").c_str(), 0755), 0);
  for (const char *script : {"os_put_file.sh", "os_get_file.sh", "node_file_copy.sh"}) {
    std::ofstream(dir + "/script/" + script) << readFile(std::string(KEMO_SOURCE_DIR) + "/tools/" + script);
    ASSERT_EQ(chmod((dir + "/script/" + script).c_str(), 0755), 0);
  }
  ASSERT_EQ(symlink(buildProgram("tools/kemo-filecopy").c_str(), (dir + "/script/kemo-filecopy").c_str()), 0);
  for (const char *sub : {"/in0", "/in1"}) {
    ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
  }
  std::ofstream(dir + "/own.txt") << "from node 0\n";
  std::ofstream(dir + "/peer.txt") << "from node 1\n";

  pid_t server = startWithConf(dir + "/node1-cluster.conf", {buildProgram("tools/kemo-filecopy"), "serve"});
  ASSERT_GT(server, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(scaledSeconds(20));
  while (!listening(loopback(2, 1), portBase - 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listening(loopback(1, 1), portBase - 1));

  struct Case {
    const char *conf;
    const char *script;
    std::string address;
    std::string from;
    std::string to;
    int status;
    std::string copied;  // file that must then hold the text
  };
  const std::vector<Case> cases = {
      {"cluster", "os_put_file.sh", loopback(1, 1), dir + "/own.txt", dir + "/in1", 0, dir + "/in1/own.txt"},
      {"cluster", "os_get_file.sh", loopback(2, 1), dir + "/peer.txt", dir + "/in0", 0,
       dir + "/in0/peer.txt"},
      {"cluster", "os_put_file.sh", loopback(1, 1), dir + "/own.txt", "/etc", 1, ""},
      {"cluster", "os_get_file.sh", loopback(1, 1), dir + "/../../etc/hostname", dir + "/in0", 1, ""},
      {"cluster", "os_put_file.sh", loopback(1, 1), dir + "/none.txt", dir + "/in1", 1, ""},
      {"cluster", "os_put_file.sh", "192.168.30.2", dir + "/own.txt", dir + "/in1", 1, ""},
      {"other", "os_put_file.sh", loopback(1, 1), dir + "/own.txt", dir + "/in0", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " " + c.script + " " + c.address + " " + c.from + " " + c.to);
    pid_t pid = startWithConf(dir + "/node0-" + c.conf + ".conf",
                              {dir + "/script/" + c.script, c.address, c.from, c.to, "10"});
    EXPECT_EQ(c.status, waitLauncher(pid, scaledSeconds(30)));
    if (!c.copied.empty()) {
      EXPECT_NE(std::string::npos, readFile(c.copied).find("from node")) << c.copied;
    }
  }
  EXPECT_FALSE(pathExists(dir + "/in0/hostname"));
  EXPECT_FALSE(pathExists("/etc/own.txt"));
  EXPECT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(0, waitLauncher(server, scaledSeconds(30)));
}

}  // namespace
