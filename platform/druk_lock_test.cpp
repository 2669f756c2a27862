// Tests of DRUK_LockFile and DRUK_UnLockFile against a second process that
// holds a lock. The test thread talks to the child over pipes; a waiting lock
// request runs on a helper thread, and the test waits until the kernel lists
// it as blocked before letting the child release.
#include "platform/druk_os.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

enum class Outcome { Granted, Refused, Waits };

// A child process holding one lock on path until told to release it with
// DRUK_UnLockFile; it stays alive until told to exit.
class LockHolder {
 public:
  LockHolder(const std::string &path, DrukFileLock lock) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      int fd = open(path.c_str(), O_RDWR);
      char ok = fd >= 0 && DRUK_LockFile(fd, &lock) == 0 ? 'L' : 'E';
      (void)!write(fromChild[1], &ok, 1);
      char cmd;
      while (read(toChild[0], &cmd, 1) == 1) {
        if (cmd == 'u') {
          char done = DRUK_UnLockFile(fd, &lock) == 0 ? 'U' : 'E';
          (void)!write(fromChild[1], &done, 1);
        } else {
          break;
        }
      }
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    m_to = toChild[1];
    m_from = fromChild[0];
  }
  ~LockHolder() {
    if (m_pid > 0) {
      send('x');
      close(m_to);
      close(m_from);
      int status;
      (void)waitpid(m_pid, &status, 0);
    }
  }
  bool locked() { return receive() == 'L'; }
  bool unlock() {
    send('u');
    return receive() == 'U';
  }

 private:
  void send(char c) { (void)!write(m_to, &c, 1); }
  char receive() {
    char c = 0;
    return read(m_from, &c, 1) == 1 ? c : 0;
  }
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

// True once /proc/locks lists a blocked request ("->") on inode.
bool waiterListed(ino_t inode) {
  std::string needle = ":" + std::to_string(inode) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool waitUntil(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST(DrukLockFile, LockTypesAgainstALockHeldByAnotherProcess) {
  struct Case {
    DrukFileLock held;
    DrukFileLock wanted;
    Outcome outcome;
  };
  const Case cases[] = {
      {{1, 0, 0}, {3, 0, 0}, Outcome::Refused},  // write held: write, no wait
      {{1, 0, 0}, {2, 0, 0}, Outcome::Refused},  // write held: read, no wait
      {{1, 0, 0}, {1, 0, 0}, Outcome::Waits},
      {{1, 0, 0}, {0, 0, 0}, Outcome::Waits},
      {{1, 0, 0}, {9, 0, 0}, Outcome::Waits},    // unknown types behave as 0
      {{0, 0, 0}, {2, 0, 0}, Outcome::Granted},  // read held: readers share
      {{0, 0, 0}, {3, 0, 0}, Outcome::Refused},
      {{0, 0, 0}, {1, 0, 0}, Outcome::Waits},
      {{3, 0, 10}, {3, 10, 10}, Outcome::Granted},  // ranges that do not meet
      {{3, 0, 10}, {3, 5, 10}, Outcome::Refused},
      {{3, 100, 0}, {3, 5000, 1}, Outcome::Refused},  // length 0 reaches past the end
  };
  TestTmpDir dir;
  std::string path = dir.join("lock");
  int created = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(created, 0);
  close(created);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);

  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++));
    LockHolder holder(path, c.held);
    ASSERT_TRUE(holder.locked());
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.outcome != Outcome::Waits) {
      auto result = std::async(std::launch::async, [fd, &c]() { return DRUK_LockFile(fd, &c.wanted); });
      ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "a non-waiting request waited";
      EXPECT_EQ(result.get(), c.outcome == Outcome::Granted ? 0 : -1);
    } else {
      std::atomic<bool> released{false};
      std::atomic<bool> releasedWhenGranted{false};
      std::thread waiter([&]() {
        int rc = DRUK_LockFile(fd, &c.wanted);
        releasedWhenGranted = rc == 0 && released.load();
      });
      EXPECT_TRUE(waitUntil([&st]() { return waiterListed(st.st_ino); }));
      released = true;
      EXPECT_TRUE(holder.unlock());
      waiter.join();
      EXPECT_TRUE(releasedWhenGranted) << "granted before the holder released";
    }
    close(fd);
  }
}

TEST(DrukLockFile, BadArgumentsAreRefusedWithALine) {
  DrukLogCapture log;
  DrukFileLock lock = {3, 0, 0};
  EXPECT_EQ(DRUK_LockFile(-1, &lock), -1);
  EXPECT_TRUE(DrukLogCapture::contains("Input param error, vfd = (-1)"));
  EXPECT_EQ(DRUK_LockFile(0, nullptr), -1);
  EXPECT_EQ(DRUK_UnLockFile(-1, &lock), -1);
  EXPECT_EQ(DrukLogCapture::lines().size(), 3U);
}

}  // namespace
