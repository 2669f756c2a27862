// Tests of the file-system fault socket: argument checks, delivery of fault
// messages to the callback, and release from another thread ending listen.
// Binding to the fault group needs root, as the server has; the tests skip
// otherwise. A listener runs on a helper thread.
#include "platform/druk_os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Port ids of this process, clear of the kernel's automatic ones.
int uniquePortId() {
  static int next = 0;
  return 0x40000000 | ((getpid() & 0x3fffff) << 4) | (next++ & 0xf);
}

// What the callback saw: the byte after the mark of each payload.
std::mutex s_seenLock;
std::condition_variable s_seenCv;
std::vector<uint8_t> s_seen;

void recordPayload(void *payload) {
  std::lock_guard<std::mutex> guard(s_seenLock);
  s_seen.push_back(static_cast<uint8_t *>(payload)[4]);
  s_seenCv.notify_all();
}

bool waitSeen(size_t count) {
  std::unique_lock<std::mutex> guard(s_seenLock);
  return s_seenCv.wait_for(guard, 20s, [count]() { return s_seen.size() >= count; });
}

// Sends one raw message of length bytes (header included) to portId; the
// header says nlmsgLen. Retries while the listener has not bound yet.
bool sendRaw(int portId, uint32_t mark, uint8_t tag, size_t length, uint32_t nlmsgLen) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, DRUK_NETLINK_FAULT_PROTOCOL);
  if (fd < 0) {
    return false;
  }
  uint8_t msg[128] = {};
  struct nlmsghdr head = {};
  head.nlmsg_len = nlmsgLen;
  memcpy(msg, &head, sizeof(head));
  memcpy(msg + 16, &mark, sizeof(mark));
  msg[20] = tag;
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = static_cast<uint32_t>(portId);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    sent = sendto(fd, msg, length, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) ==
           static_cast<ssize_t>(length);
    if (!sent) {
      std::this_thread::yield();
    }
  }
  close(fd);
  return sent;
}

bool sendFault(int portId, uint8_t tag) {
  return sendRaw(portId, DRUK_NETLINK_FAULT_MARK, tag, DRUK_NETLINK_FAULT_MSG_SIZE,
                 DRUK_NETLINK_FAULT_MSG_SIZE);
}

class DrukNetlink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "binding to a netlink group needs root";
    }
    std::lock_guard<std::mutex> guard(s_seenLock);
    s_seen.clear();
  }
};

TEST_F(DrukNetlink, BadArgumentsAreRefusedBeforeBinding) {
  int fd = DRUK_Netlink_ext3_create();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DRUK_Netlink_ext3_listen(-1, uniquePortId(), recordPayload), -2);
  EXPECT_EQ(DRUK_Netlink_ext3_listen(fd, 0, recordPayload), -7);
  EXPECT_EQ(DRUK_Netlink_ext3_listen(fd, -5, recordPayload), -7);
  EXPECT_EQ(DRUK_Netlink_ext3_listen(fd, uniquePortId(), nullptr), -3);
  struct sockaddr_nl local = {};
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len), 0);
  EXPECT_EQ(local.nl_pid, 0U) << "the socket was bound";
  EXPECT_EQ(local.nl_groups, 0U);
  DRUK_Netlink_ext3_release(fd);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "release left the socket open";
}

TEST_F(DrukNetlink, OnlyWholeMarkedMessagesReachTheCallbackAndReleaseEndsListen) {
  int fd = DRUK_Netlink_ext3_create();
  ASSERT_GE(fd, 0);
  int port = uniquePortId();
  auto listen = std::async(std::launch::async,
                           [fd, port]() { return DRUK_Netlink_ext3_listen(fd, port, recordPayload); });

  ASSERT_TRUE(sendFault(port, 1));
  ASSERT_TRUE(waitSeen(1));
  EXPECT_TRUE(sendRaw(port, 0x12345678, 2, 72, 72));                 // other mark
  EXPECT_TRUE(sendRaw(port, DRUK_NETLINK_FAULT_MARK, 3, 20, 20));    // cut short
  EXPECT_TRUE(sendRaw(port, DRUK_NETLINK_FAULT_MARK, 4, 100, 100));  // too long
  EXPECT_TRUE(sendRaw(port, DRUK_NETLINK_FAULT_MARK, 5, 72, 200));   // header lies
  EXPECT_TRUE(sendRaw(port, DRUK_NETLINK_FAULT_MARK, 6, 16, 16));    // header only
  ASSERT_TRUE(sendFault(port, 7));                                   // delivered in order behind the others
  ASSERT_TRUE(waitSeen(2));
  {
    std::lock_guard<std::mutex> guard(s_seenLock);
    EXPECT_EQ(s_seen, (std::vector<uint8_t>{1, 7}));
  }
  EXPECT_EQ(listen.wait_for(0s), std::future_status::timeout) << "listen ended early: " << listen.get();

  DRUK_Netlink_ext3_release(fd);
  ASSERT_EQ(listen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(listen.get(), 0);
}

TEST_F(DrukNetlink, MessagesFromUnprivilegedSendersAreIgnored) {
  int fd = DRUK_Netlink_ext3_create();
  ASSERT_GE(fd, 0);
  int port = uniquePortId();
  auto listen = std::async(std::launch::async,
                           [fd, port]() { return DRUK_Netlink_ext3_listen(fd, port, recordPayload); });
  ASSERT_TRUE(sendFault(port, 1));
  ASSERT_TRUE(waitSeen(1));

  pid_t child = fork();
  if (child == 0) {
    bool sent =
        setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 && sendFault(port, 9);
    _exit(sent ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0) << "the unprivileged sender could not send";
  ASSERT_TRUE(sendFault(port, 2));
  ASSERT_TRUE(waitSeen(2));
  {
    std::lock_guard<std::mutex> guard(s_seenLock);
    EXPECT_EQ(s_seen, (std::vector<uint8_t>{1, 2}));
  }
  DRUK_Netlink_ext3_release(fd);
  ASSERT_EQ(listen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(listen.get(), 0);
}

// The server releases the socket while its listener thread may still be
// starting, and the number of a closed socket is soon reused (the listener's
// own eventfd takes it). Whenever the release lands, listen must end.
TEST_F(DrukNetlink, AReleaseWhileListenIsStartingEndsIt) {
  for (int round = 0; round < 1000; round++) {
    int fd = DRUK_Netlink_ext3_create();
    ASSERT_GE(fd, 0);
    int port = uniquePortId();
    // Detached, so that a hung listener fails the test instead of blocking it.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> listen = done->get_future();
    std::thread([fd, port, done]() {
      done->set_value(DRUK_Netlink_ext3_listen(fd, port, recordPayload));
    }).detach();
    // A short busy wait of a different length each round moves the release
    // across the listener's start (no yield: on a busy machine a yield can
    // cost a whole time slice).
    for (int spin = 0; spin < (round % 64) * 20; spin++) {
      asm volatile("" ::: "memory");
    }
    DRUK_Netlink_ext3_release(fd);
    ASSERT_EQ(listen.wait_for(20s), std::future_status::ready) << "listen hangs after round " << round;
    int result = listen.get();
    EXPECT_TRUE(result == 0 || result == -2 || result == -4) << result;
  }
}

TEST_F(DrukNetlink, ReleaseOfANegativeSocketDoesNothing) {
  DRUK_Netlink_ext3_release(-1);
  int fd = DRUK_Netlink_ext3_create();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  DRUK_Netlink_ext3_release(fd);
}

}  // namespace
