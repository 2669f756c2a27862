// Node file copies over TCP between two node identities of this process on
// loopback addresses 127.A.B.x (A.B from the pid, so that tests running side
// by side never meet): node 1 runs the service with its tree under a private
// directory, node 0 copies both ways. Raw peers (the bus's handshake and
// sealed records by hand) cut copies short, lie about the checksum, stall,
// or never answer.
#include "tools/filecopy/filecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "syslib/seclink/seclink_test_util.h"
#include "syslib/slog/slog.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 26999;

using seclinktest::addr;

void setAddrs(FileCopyConf *c) {
  for (int n = 0; n < 2; n++) {
    snprintf(c->addrs[n].ip[0], sizeof(c->addrs[n].ip[0]), "%s", addr(1, n).c_str());
    snprintf(c->addrs[n].ip[1], sizeof(c->addrs[n].ip[1]), "%s", addr(2, n).c_str());
  }
}

std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      out.push_back(e->d_name);
    }
  }
  closedir(d);
  return out;
}

// Waits until pred holds, up to limit.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- log capture -------------------------------------------------------------
std::mutex s_logLock;
std::vector<std::string> s_logLines;

void captureLog(int, const char *line) {
  std::lock_guard<std::mutex> g(s_logLock);
  s_logLines.push_back(line);
}

size_t logCount(const std::string &part) {
  std::lock_guard<std::mutex> g(s_logLock);
  size_t n = 0;
  for (const auto &l : s_logLines) {
    n += l.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    slogTestSetSink(captureLog);
    char tmpl[] = "/tmp/kemo-filecopy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree0_ = dir_ + "/node0";
    tree1_ = dir_ + "/node1";
    for (const std::string &d : {tree0_, tree1_, tree0_ + "/in", tree1_ + "/in", tree1_ + "/QIR"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    std::string key = randomBytes(SECLINK_KEY_SIZE);
    for (FileCopyConf *c : {&node0_, &node1_}) {
      setAddrs(c);
      c->port = kPort;
      memcpy(c->key, key.data(), SECLINK_KEY_SIZE);
    }
    node0_.nodeId = 0;
    node1_.nodeId = 1;
    node0_.roots[0] = tree0_.c_str();
    node0_.roots[1] = nullptr;
    node1_.roots[0] = tree1_.c_str();
    node1_.roots[1] = nullptr;
  }

  void TearDown() override {
    server_.reset();
    slogTestSetSink(nullptr);
    std::string cmd = "rm -rf -- '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  void startServer() {
    server_ = std::make_unique<FileCopyServer>(node1_);
    ASSERT_EQ(server_->start(), 0);
  }

  // A connection from node 0 to node 1's first address, proven with key.
  int rawConnect(SecLinkSession *s, const uint8_t *key) {
    const char *why = nullptr;
    int err = 0;
    uint64_t deadline = secLinkMonoMs() + 5000;
    int fd = secLinkDial(addr(1, 0).c_str(), addr(1, 1).c_str(), kPort, deadline, &why, &err);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0 && secLinkClientHandshake(fd, key, 0, 1, deadline, s, &why) != 0) {
      ADD_FAILURE() << why;
      close(fd);
      return -1;
    }
    return fd;
  }

  // A raw put of size bytes into tree1_/in as "db": the request, the
  // service's acceptance; then the caller sends (or not) the content.
  int rawPutStart(SecLinkSession *s, uint64_t size, uint32_t seconds) {
    int fd = rawConnect(s, node0_.key);
    if (fd < 0) {
      return -1;
    }
    std::string dir = tree1_ + "/in";
    std::string body = dir + "db";
    FileCopyRequest req{FILECOPY_OP_PUT, seconds, static_cast<uint16_t>(dir.size()), 2, size, 0644};
    uint8_t head[FILECOPY_REQUEST_SIZE];
    fileCopyRequestEncode(req, head);
    uint64_t deadline = secLinkMonoMs() + 5000;
    uint8_t in[FILECOPY_REPLY_SIZE];
    FileCopyReply reply{};
    EXPECT_TRUE(secLinkSendSealed(fd, s, head, sizeof(head), head, deadline));
    EXPECT_TRUE(secLinkSendSealed(fd, s, reinterpret_cast<uint8_t *>(body.data()), body.size(),
                                  reinterpret_cast<uint8_t *>(body.data()), deadline));
    EXPECT_TRUE(secLinkRecvSealed(fd, s, in, sizeof(in), deadline));
    EXPECT_EQ(fileCopyReplyDecode(in, &reply), nullptr);
    EXPECT_EQ(reply.status, FILECOPY_STATUS_OK) << reply.reason;
    return fd;
  }

  std::string dir_;
  std::string tree0_;
  std::string tree1_;
  FileCopyConf node0_;
  FileCopyConf node1_;
  std::unique_ptr<FileCopyServer> server_;
};

TEST_F(FileCopyTest, CopiesBothWaysLandWholeByEitherAddress) {
  startServer();
  // Sizes around the chunk: none, one byte, several chunks and a part.
  for (size_t size : {size_t{0}, size_t{1}, 3 * FILECOPY_CHUNK + 5}) {
    SCOPED_TRACE(size);
    std::string bytes = randomBytes(size);
    writeAll(tree0_ + "/db", bytes);
    ASSERT_EQ(fileCopyPut(node0_, addr(1, 1).c_str(), (tree0_ + "/db").c_str(), (tree1_ + "/in").c_str(), 10),
              FILECOPY_OK);
    EXPECT_EQ(readAll(tree1_ + "/in/db"), bytes);
    // Back by the second address, over the file that is there.
    writeAll(tree1_ + "/QIR/back", bytes + "x");
    writeAll(tree0_ + "/in/back", "old");
    ASSERT_EQ(
        fileCopyGet(node0_, addr(2, 1).c_str(), (tree1_ + "/QIR/back").c_str(), (tree0_ + "/in").c_str(), 10),
        FILECOPY_OK);
    EXPECT_EQ(readAll(tree0_ + "/in/back"), bytes + "x");
    // Nothing else lands: no temporary file stays.
    EXPECT_EQ(entries(tree1_ + "/in"), std::vector<std::string>{"db"});
    EXPECT_EQ(entries(tree0_ + "/in"), std::vector<std::string>{"back"});
  }
}

TEST_F(FileCopyTest, ACopyCutShortOrWithAnotherChecksumLeavesNoFile) {
  startServer();
  const uint64_t size = 4 * FILECOPY_CHUNK;
  std::vector<uint8_t> chunk(FILECOPY_CHUNK, 'a');
  {  // Half the file, then the connection ends.
    SecLinkSession s;
    int fd = rawPutStart(&s, size, 30);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitFor([&] { return entries(tree1_ + "/in").size() == 1; }));  // the temporary file
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(
          secLinkSendSealed(fd, &s, chunk.data(), chunk.size(), chunk.data(), secLinkMonoMs() + 5000));
    }
    close(fd);
    EXPECT_TRUE(waitFor([&] { return entries(tree1_ + "/in").empty(); }));
  }
  {  // The whole length with another checksum: refused, nothing lands.
    SecLinkSession s;
    int fd = rawPutStart(&s, size, 30);
    ASSERT_GE(fd, 0);
    uint64_t deadline = secLinkMonoMs() + 5000;
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(secLinkSendSealed(fd, &s, chunk.data(), chunk.size(), chunk.data(), deadline));
    }
    uint8_t hash[32] = {1};
    uint8_t end[FILECOPY_END_SIZE];
    fileCopyEndEncode(size, hash, end);
    ASSERT_TRUE(secLinkSendSealed(fd, &s, end, sizeof(end), end, deadline));
    uint8_t in[FILECOPY_REPLY_SIZE];
    FileCopyReply reply{};
    ASSERT_TRUE(secLinkRecvSealed(fd, &s, in, sizeof(in), deadline));
    ASSERT_EQ(fileCopyReplyDecode(in, &reply), nullptr);
    EXPECT_EQ(reply.status, FILECOPY_STATUS_FAILED);
    EXPECT_STREQ(reply.reason, "checksum differs");
    close(fd);
    EXPECT_TRUE(waitFor([&] { return entries(tree1_ + "/in").empty(); }));
  }
  {  // A sender that stalls is dropped at its time-out (1 s) and its file removed.
    SecLinkSession s;
    int fd = rawPutStart(&s, size, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(secLinkSendSealed(fd, &s, chunk.data(), chunk.size(), chunk.data(), secLinkMonoMs() + 5000));
    EXPECT_TRUE(waitFor([&] { return entries(tree1_ + "/in").empty(); }));
    uint8_t b;
    EXPECT_TRUE(waitFor([&] { return recv(fd, &b, 1, MSG_DONTWAIT) == 0; }));  // the service closed it
    close(fd);
  }
  EXPECT_FALSE(access((tree1_ + "/in/db").c_str(), F_OK) == 0);
}

TEST_F(FileCopyTest, AFetchCutShortLeavesNoFile) {
  // A peer that proves the key, announces a file and sends half of it.
  int lfd = secLinkListen(addr(1, 1).c_str(), kPort);
  ASSERT_GE(lfd, 0);
  std::thread peer([&] {
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(fd, 0);
    SecLinkSession s;
    snprintf(s.peerIp, sizeof(s.peerIp), "%s", addr(1, 0).c_str());
    const char *why = nullptr;
    uint64_t deadline = secLinkMonoMs() + 10000;
    ASSERT_EQ(secLinkServerHandshake(fd, node1_.key, 1, fileCopyConfOwns, &node1_, deadline, &s, &why), 0)
        << why;
    uint8_t head[FILECOPY_REQUEST_SIZE];
    FileCopyRequest req{};
    ASSERT_TRUE(secLinkRecvSealed(fd, &s, head, sizeof(head), deadline));
    ASSERT_EQ(fileCopyRequestDecode(head, &req), nullptr);
    std::vector<uint8_t> body(req.pathLength);
    ASSERT_TRUE(secLinkRecvSealed(fd, &s, body.data(), body.size(), deadline));
    FileCopyReply reply{FILECOPY_STATUS_OK, 2 * FILECOPY_CHUNK, 0644, ""};
    uint8_t out[FILECOPY_REPLY_SIZE];
    fileCopyReplyEncode(reply, out);
    ASSERT_TRUE(secLinkSendSealed(fd, &s, out, sizeof(out), out, deadline));
    std::vector<uint8_t> chunk(FILECOPY_CHUNK, 'b');
    ASSERT_TRUE(secLinkSendSealed(fd, &s, chunk.data(), chunk.size(), chunk.data(), deadline));
    close(fd);
  });
  EXPECT_EQ(fileCopyGet(node0_, addr(1, 1).c_str(), "/QIR/db", (tree0_ + "/in").c_str(), 20),
            FILECOPY_FAILED);
  peer.join();
  close(lfd);
  EXPECT_TRUE(entries(tree0_ + "/in").empty());
}

TEST_F(FileCopyTest, APeerWithoutTheKeyOrFromAnotherAddressIsRefused) {
  startServer();
  writeAll(tree0_ + "/db", "content");
  struct Case {
    const char *name;
    bool otherKey;
    bool otherAddress;  // node 0 claimed from an address that is not node 0's
    const char *logged;
  };
  const Case cases[] = {
      {"another key", true, false, "it does not prove the cluster key"},
      {"another address", false, true, "the node it claims has not that address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FileCopyConf client;
    client.nodeId = 0;
    setAddrs(&client);
    client.port = kPort;
    memcpy(client.key, node0_.key, SECLINK_KEY_SIZE);
    if (c.otherKey) {
      randombytes_buf(client.key, SECLINK_KEY_SIZE);
    }
    if (c.otherAddress) {
      snprintf(client.addrs[0].ip[0], sizeof(client.addrs[0].ip[0]), "%s", addr(3, 0).c_str());
    }
    for (int attempt = 0; attempt < 2; attempt++) {
      EXPECT_EQ(
          fileCopyPut(client, addr(1, 1).c_str(), (tree0_ + "/db").c_str(), (tree1_ + "/in").c_str(), 10),
          FILECOPY_FAILED);
    }
    EXPECT_TRUE(waitFor([&] { return logCount(c.logged) >= 1; }));
    EXPECT_EQ(logCount(c.logged), 1u);  // logged once a minute per address
  }
  EXPECT_TRUE(entries(tree1_ + "/in").empty());
  // A fetch with another key gets nothing either.
  FileCopyConf client;
  client.nodeId = 0;
  setAddrs(&client);
  client.port = kPort;
  randombytes_buf(client.key, SECLINK_KEY_SIZE);
  writeAll(tree1_ + "/QIR/secret", "secret");
  EXPECT_EQ(
      fileCopyGet(client, addr(1, 1).c_str(), (tree1_ + "/QIR/secret").c_str(), (tree0_ + "/in").c_str(), 10),
      FILECOPY_FAILED);
  EXPECT_TRUE(entries(tree0_ + "/in").empty());
}

TEST_F(FileCopyTest, PathsOutsideTheTreeAndLinksAreRefused) {
  startServer();
  writeAll(tree0_ + "/db", "content");
  writeAll(tree0_ + "/secret", "secret of node 0");
  ASSERT_EQ(symlink((tree0_).c_str(), (tree1_ + "/QIR/out").c_str()), 0);              // a directory outside
  ASSERT_EQ(symlink((tree0_ + "/secret").c_str(), (tree1_ + "/QIR/lnk").c_str()), 0);  // a file outside
  ASSERT_EQ(symlink("../in", (tree1_ + "/QIR/inner").c_str()), 0);                     // inside the tree
  writeAll(tree1_ + "/QIR/own", "own");
  ASSERT_EQ(symlink((tree1_ + "/QIR/own").c_str(), (tree1_ + "/QIR/ownlink").c_str()),
            0);  // a link to a file inside
  struct Case {
    bool put;
    std::string path;  // put: the target directory; get: the file
    int status;
  };
  const std::vector<Case> cases = {
      {true, tree0_, FILECOPY_FAILED},
      {true, "/etc", FILECOPY_FAILED},
      {true, tree1_ + "/../node0", FILECOPY_FAILED},
      {true, tree1_ + "/QIR/out", FILECOPY_FAILED},
      {true, tree1_ + "/nothing", FILECOPY_FAILED},
      {true, tree1_ + "/QIR/inner", FILECOPY_OK},  // a link that stays in the tree
      {false, tree0_ + "/secret", FILECOPY_FAILED},
      {false, tree1_ + "/../node0/secret", FILECOPY_FAILED},
      {false, tree1_ + "/QIR/lnk", FILECOPY_FAILED},
      {false, tree1_ + "/QIR/ownlink", FILECOPY_FAILED},  // no link followed on the last component
      {false, tree1_ + "/QIR", FILECOPY_FAILED},          // not a file
      {false, tree1_ + "/QIR/own", FILECOPY_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE((c.put ? "put into " : "get ") + c.path);
    int status = c.put
                     ? fileCopyPut(node0_, addr(1, 1).c_str(), (tree0_ + "/db").c_str(), c.path.c_str(), 10)
                     : fileCopyGet(node0_, addr(1, 1).c_str(), c.path.c_str(), (tree0_ + "/in").c_str(), 10);
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(readAll(tree0_ + "/db"), "content");
  EXPECT_EQ(entries(tree1_ + "/in"), std::vector<std::string>{"db"});  // through the inner link only
  EXPECT_EQ(entries(tree0_ + "/in"), std::vector<std::string>{"own"});
}

// A rename anywhere on the host that races with the walk of a ".." step makes
// the kernel ask for the resolution again; the copy must still land.
TEST_F(FileCopyTest, ACopyThroughAnInnerLinkLandsWhileTheHostRenames) {
  startServer();
  writeAll(tree0_ + "/db", "content");
  ASSERT_EQ(symlink("../in", (tree1_ + "/QIR/inner").c_str()), 0);
  std::string a = dir_ + "/spin-a";
  std::string b = dir_ + "/spin-b";
  writeAll(a, "");
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    while (!stop.load()) {
      (void)rename(a.c_str(), b.c_str());
      (void)rename(b.c_str(), a.c_str());
    }
  });
  int failed = 0;
  for (int i = 0; i < 40; i++) {
    if (fileCopyPut(node0_, addr(1, 1).c_str(), (tree0_ + "/db").c_str(), (tree1_ + "/QIR/inner").c_str(), 10) !=
        FILECOPY_OK) {
      failed++;
    }
  }
  stop.store(true);
  renamer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(readAll(tree1_ + "/in/db"), "content");
}

TEST_F(FileCopyTest, APeerThatNeverAnswersEndsAtTheTimeOut) {
  // Accepts connections (the kernel does) but says nothing.
  int lfd = secLinkListen(addr(1, 1).c_str(), kPort);
  ASSERT_GE(lfd, 0);
  writeAll(tree0_ + "/db", "content");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fileCopyPut(node0_, addr(1, 1).c_str(), (tree0_ + "/db").c_str(), "/QIR", 1), FILECOPY_TIMEOUT);
  EXPECT_EQ(fileCopyGet(node0_, addr(1, 1).c_str(), "/QIR/db", (tree0_ + "/in").c_str(), 1),
            FILECOPY_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  close(lfd);
  EXPECT_TRUE(entries(tree0_ + "/in").empty());
}

}  // namespace
