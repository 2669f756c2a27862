// The node file-copy scripts as the launcher installs them into every node's
// /QIR/script, run inside node 0 of a two-node cluster by absolute path: a
// file is fetched from and sent to node 1's tree by either of its addresses;
// a control file makes the first address fail; paths outside the node's tree
// and relative paths are refused and copy nothing.
#include <sys/stat.h>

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

}  // namespace
