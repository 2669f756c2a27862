// Tests of the server's memory functions and utility module: name
// comparison, KemoValue setters, splitting, directory creation, file modes,
// random numbers and the private info log (written below a private directory
// through the path seam).
#include "platform/kemo_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"

namespace {

// stat follows symbolic links, so a link to a directory counts as one; a missing path or a
// dangling link gives false.
bool isDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---- memory ------------------------------------------------------------------------

TEST(KemoMem, AllocationIsZeroFilledAndRefusesNegativeSizes) {
  struct Case {
    int32_t size;
    bool allocated;
  };
  const Case cases[] = {{1, true}, {4096, true}, {0, false}, {-1, false}, {INT32_MIN, false}};
  for (const Case &c : cases) {
    unsigned char *p = static_cast<unsigned char *>(allocKemoMem(c.size));
    EXPECT_EQ(p != nullptr, c.allocated) << c.size;
    for (int32_t i = 0; p != nullptr && i < c.size; i++) {
      ASSERT_EQ(p[i], 0) << i;
    }
    if (p != nullptr) {
      freeKemoMemSub(p);
    }
  }
  freeKemoMemSub(nullptr);  // logged, nothing freed
}

// ---- names and cells ------------------------------------------------------------------

TEST(KemoStrncmp, LengthsDecideBeforeCharacters) {
  struct Case {
    const char *a;
    const char *b;
    uint32_t n;
    int sign;       // -1, 0 or 1
    int32_t exact;  // checked when sign is not 0 and exact is not 0
  };
  const Case cases[] = {
      {"db1", "db10", 32, -1, -1}, {"db10", "db1", 32, 1, 1},
      {"abc", "abd", 2, 0, 0},  // differ only after n bytes
      {"abc", "abd", 3, -1, 0},    {"", "", 32, 0, 0},
      {"name", "name", 32, 0, 0},  {"a", "abcdef", 32, -1, -5},
  };
  for (const Case &c : cases) {
    int32_t r = kemoStrncmp(c.a, c.b, c.n);
    // Reduces the result to -1, 0 or 1: for -5 it is 0 - 1 = -1. Where exact is 0, as for abc
    // against abd with n 3, the size of the difference is left open.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    if (c.exact != 0) {
      EXPECT_EQ(r, c.exact) << c.a << " " << c.b;
    }
  }
}

TEST(KemoValueSetters, WriteTypeValueAndLengthOnly) {
  KemoValue cell;
  cell.type = 99;
  cell.value.u64 = 0xAAAAAAAAAAAAAAAAULL;
  cell.length = 77;
  setKemoValueINT32(&cell, -2);
  EXPECT_EQ(cell.type, 2U);
  // -2 is 0xFFFFFFFE in 32 bits. i32 shares the first four bytes of the union, the low half of u64
  // on a little-endian machine, so the 0xAAAAAAAA above them must survive.
  EXPECT_EQ(cell.value.u64, 0xAAAAAAAAFFFFFFFEULL) << "the upper half must stay";
  EXPECT_EQ(cell.length, 77U);

  setKemoValueUINT64(&cell, 0x123456789ULL);
  EXPECT_EQ(cell.type, 3U);
  EXPECT_EQ(cell.value.u64, 0x123456789ULL);
  EXPECT_EQ(cell.length, 77U);

  const char empty[] = "";
  setKemoValueString(&cell, empty);
  EXPECT_EQ(cell.type, 8U);
  // Both sides are char pointers, so EXPECT_EQ compares addresses: the cell must point to the
  // caller's text, not to a copy.
  EXPECT_EQ(cell.value.str, empty);
  EXPECT_EQ(cell.length, 0U);
  const char text[] = "hello";
  setKemoValueString(&cell, text);
  EXPECT_EQ(cell.value.str, text);
  EXPECT_EQ(cell.length, 5U);

  setKemoValueINT32(nullptr, 1);
  setKemoValueUINT64(nullptr, 1);
  setKemoValueString(nullptr, text);
}

TEST(KemoSplit, DelimiterSetCutsRunsAndCapacityBoundsTokens) {
  struct Case {
    std::string text;
    const char *delimiters;
    uint32_t capacity;
    std::vector<std::string> tokens;
  };
  // The delimiters are a set of characters, not a sequence: ":::" is one run and yields no token,
  // and "ab" cuts at either letter, so xaybz gives x, y and z.
  const Case cases[] = {
      {"12::dbname::CREATE", "::", 3, {"12", "dbname", "CREATE"}},
      {"single", ":", 3, {"single"}},
      {"", "::", 3, {}},
      {":::", ":", 3, {}},
      {":::a::b:::", ":", 3, {"a", "b"}},
      {"xaybz", "ab", 3, {"x", "y", "z"}},
      {"a b c d", " ", 2, {"a", "b"}},
      {"a b", " ", 0, {}},
  };
  for (const Case &c : cases) {
    // split writes into its text, so each case works on a modifiable copy, and the copied
    // characters need a terminator of their own.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char sentinel[] = "untouched";
    // One slot more than the largest capacity used, 3, so that a write just past the capacity
    // stays within the array and is noticed.
    char *tokens[4] = {sentinel, sentinel, sentinel, sentinel};
    split(tokens, c.capacity, text.data(), c.delimiters);
    for (size_t i = 0; i < 4; i++) {
      if (i < c.tokens.size()) {
        EXPECT_STREQ(tokens[i], c.tokens[i].c_str()) << c.text << " #" << i;
      } else {
        EXPECT_EQ(tokens[i], sentinel) << c.text << " #" << i << " written";
      }
    }
  }
}

// ---- directories and files ----------------------------------------------------------------

TEST(KemoMkdir, CreatesEveryLevelAndReplacesAFileStandingInTheWay) {
  TestTmpDir dir;
  writeTestFile(dir.join("one"), "not a directory");
  DbgLogCapture log;
  std::string path = dir.join("one/two/three");
  EXPECT_EQ(kemoMkdir(path.c_str()), 0);
  EXPECT_TRUE(isDir(dir.join("one")));
  EXPECT_TRUE(isDir(path));
  // mkdir is subject to the umask: under 022 a request for 0770 yields 0750. The full 0770
  // therefore needs the mode to be set after creation.
  EXPECT_EQ(modeOf(path), 0770U);
  EXPECT_EQ(DbgLogCapture::count("KEMO: The directory was modified to a file(" + dir.join("one") + ")."), 1U);

  EXPECT_EQ(kemoMkdir(path.c_str()), 0) << "an existing path";
  EXPECT_EQ(kemoMkdir((dir.join("slash/ended") + "/").c_str()), 0);
  EXPECT_TRUE(isDir(dir.join("slash/ended")));
}

TEST(KemoMkdir, FailsWhenALevelCannotBeCreated) {
  TestTmpDir dir;
  // Nothing exists behind the link, so stat fails on it, yet mkdir fails too because the name is
  // taken. That gives a level which cannot be created, whichever user runs the test.
  ASSERT_EQ(symlink(dir.join("nowhere").c_str(), dir.join("dangling").c_str()), 0);
  EXPECT_EQ(kemoMkdir(dir.join("dangling/sub").c_str()), -1);
  EXPECT_FALSE(isDir(dir.join("nowhere")));
  EXPECT_EQ(kemoMkdir(nullptr), -1);
  EXPECT_EQ(kemoMkdir(""), -1);
}

TEST(KemoMkdir, PathLengthLimitIs255Characters) {
  TestTmpDir dir;
  std::string base = dir.path() + "/";
  ASSERT_LT(base.size(), 200U);
  // Components of letter c, at most 50 characters each, up to exactly length.
  auto pathOfLength = [&base](char c, size_t length) {
    std::string p = base;
    while (p.size() < length) {
      p += std::string(std::min<size_t>(length - p.size(), 50), c);
      // With one character left a slash would end the path, so none is added and the last
      // component takes that letter. From a base of 20 characters the sizes run 70, 71, 121, 122,
      // 172, 173, 223, 224 and 255.
      if (p.size() < length - 1) {
        p += "/";
      }
    }
    return p;
  };
  std::string longest = pathOfLength('p', 255);
  ASSERT_EQ(longest.size(), 255U);
  EXPECT_EQ(kemoMkdir(longest.c_str()), 0);
  EXPECT_TRUE(isDir(longest));

  std::string tooLong = pathOfLength('q', 256);
  ASSERT_EQ(tooLong.size(), 256U);
  EXPECT_EQ(kemoMkdir(tooLong.c_str()), -1);
  // The first slash from base.size() on ends the first new component; the length must be refused
  // before even that level is made.
  EXPECT_FALSE(isDir(tooLong.substr(0, tooLong.find('/', base.size())))) << "a level was created";
}

TEST(KemoMkdir, ThreadsCreatingTheSamePathAllSucceed) {
  TestTmpDir dir;
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  // Lines the threads up at the start of each round so that they compete for the same missing
  // levels. A thread leaving the loop early would keep the others waiting, hence failures are
  // counted and the loop goes on.
  std::barrier start(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t]() {
      for (int round = 0; round < kRounds; round++) {
        std::string path = dir.join("r" + std::to_string(round) + "/a/b/c/d");
        start.arrive_and_wait();
        if (kemoMkdir(path.c_str()) != 0) {
          failures[t]++;
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
}

TEST(KemoFiles, JudgeRemovesOnlyRegularFiles) {
  TestTmpDir dir;
  writeTestFile(dir.join("file"), "x");
  ASSERT_EQ(mkdir(dir.join("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.join("dir").c_str(), dir.join("dirlink").c_str()), 0);
  judgeAndRmFile(dir.join("file").c_str());
  judgeAndRmFile(dir.join("dir").c_str());
  judgeAndRmFile(dir.join("dirlink").c_str());
  judgeAndRmFile(dir.join("missing").c_str());
  judgeAndRmFile(nullptr);
  EXPECT_EQ(readTestFile(dir.join("file")), "<missing>");
  EXPECT_TRUE(isDir(dir.join("dir")));
  // isDir follows the link, so this holds while both the link and its target exist; removing
  // either would fail it.
  EXPECT_TRUE(isDir(dir.join("dirlink")));
}

TEST(KemoFiles, ChmodSetsOwnerReadWriteOnly) {
  TestTmpDir dir;
  writeTestFile(dir.join("f"), "x");
  ASSERT_EQ(chmod(dir.join("f").c_str(), 0777), 0);
  EXPECT_EQ(kemoChmod(dir.join("f").c_str()), 0);
  EXPECT_EQ(modeOf(dir.join("f")), 0600U);
  EXPECT_EQ(kemoChmod(dir.join("missing").c_str()), -1);
  EXPECT_EQ(kemoChmod(nullptr), -1);
}

TEST(KemoRandom, FillsTheNumberAndRefusesNull) {
  EXPECT_EQ(generateRandomNum(nullptr), -1);
  uint32_t values[8];
  for (uint32_t &v : values) {
    v = 0;
    ASSERT_EQ(generateRandomNum(&v), 0);
  }
  bool differ = false;
  for (uint32_t v : values) {
    differ = differ || v != values[0];
  }
  EXPECT_TRUE(differ) << "eight equal random numbers";
}

// ---- private info log --------------------------------------------------------------------

class PrivateLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    m_path = m_dir.join("kemo_info_user_log");
    kemoTestSetPrivateLogPath(m_path.c_str());
    // The umask belongs to the whole process. 022 fixes the mode a newly created log file ends up
    // with, which one test compares with 0644; TearDown restores the old mask.
    m_oldMask = umask(022);
  }
  void TearDown() override {
    kemoTestSetPrivateLogPath(nullptr);
    umask(m_oldMask);
  }
  TestTmpDir m_dir;
  std::string m_path;
  mode_t m_oldMask = 0;
};

// One line of the private info log: "[Y-MM-DD hh:mm:ss]message[function][line]\n".
struct LogLine {
  struct tm time;
  std::string message;
  std::string function;
  int line;
};

// Works from both ends: the time has a fixed width at the front, while function and line are found
// by searching for brackets from the back, so brackets inside the message do no harm. On false,
// *out may be partly filled.
bool parseLine(const std::string &text, LogLine *out) {
  *out = LogLine{};
  // The opening bracket is at 0, 19 characters of time follow and the closing bracket is at 20.
  // Two more empty bracket pairs and the newline make 21 + 5 = 26 the least length.
  if (text.size() < 26 || text[0] != '[' || text[20] != ']' || text.compare(text.size() - 2, 2, "]\n") != 0) {
    return false;
  }
  struct tm &t = out->time;
  char tail;
  if (sscanf(text.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec, &tail) != 7 ||
      tail != ']') {
    return false;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  size_t lineOpen = text.rfind('[');
  size_t funcOpen = text.rfind('[', lineOpen - 1);
  if (lineOpen < 22 || funcOpen == std::string::npos || funcOpen < 21 || text[lineOpen - 1] != ']') {
    return false;
  }
  std::string number = text.substr(lineOpen + 1, text.size() - 2 - lineOpen - 1);
  // std::stoi throws on text without a number, so empty and foreign text is refused first; the
  // minus sign admits negative line numbers.
  if (number.empty() || number.find_first_not_of("-0123456789") != std::string::npos) {
    return false;
  }
  out->line = std::stoi(number);
  out->function = text.substr(funcOpen + 1, lineOpen - 1 - funcOpen - 1);
  out->message = text.substr(21, funcOpen - 21);
  return true;
}

bool isLogLine(const std::string &text) {
  LogLine parsed;
  return parseLine(text, &parsed);
}

TEST_F(PrivateLog, LineCarriesUtcTimeMessageFunctionAndLine) {
  // The stamp has whole seconds, so it must lie between the two clock readings, both ends
  // included. timegm reads it as UTC; a local time would miss the range wherever the zone differs.
  time_t before = time(nullptr);
  kemoLogInfo("backupOneDb", 42, "backup %s done, %d files", "cfgdb", 3);
  time_t after = time(nullptr);
  std::string content = readTestFile(m_path);
  LogLine parsed;
  ASSERT_TRUE(parseLine(content, &parsed)) << content;
  time_t stamp = timegm(&parsed.time);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(parsed.message, "backup cfgdb done, 3 files");
  EXPECT_EQ(parsed.function, "backupOneDb");
  EXPECT_EQ(parsed.line, 42);
  EXPECT_EQ(modeOf(m_path), 0644U);
}

TEST_F(PrivateLog, LongFunctionNamesAndMessagesAreCut) {
  std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCZ";
  ASSERT_EQ(name40.size(), 40U);
  std::string longMessage(300, 'm');
  kemoLogInfo(name40.c_str(), 7, "%s", longMessage.c_str());
  std::string content = readTestFile(m_path);
  LogLine parsed;
  ASSERT_TRUE(parseLine(content, &parsed)) << content;
  // The 33-byte buffer holds 32 characters: the first 33 - 4 = 29, two dots and the last one, Z.
  // The 160-byte message buffer keeps 159 characters and the NUL.
  EXPECT_EQ(parsed.function, "abcdefghijklmnopqrstuvwxyz012..Z");
  EXPECT_EQ(parsed.message, std::string(159, 'm'));
}

TEST_F(PrivateLog, FileBeyondTheLimitIsRemovedBeforeTheNextLine) {
  struct Case {
    size_t size;
    bool removed;
  };
  const Case cases[] = {{2048, false}, {2049, true}, {10, false}};
  for (const Case &c : cases) {
    std::string old(c.size, 'o');
    writeTestFile(m_path, old);
    kemoLogInfo("f", 1, "new");
    std::string content = readTestFile(m_path);
    if (c.removed) {
      EXPECT_TRUE(isLogLine(content)) << c.size;
    } else {
      // substr throws when its start lies beyond the end, so a file shorter than the old text must
      // stop the test here.
      ASSERT_GT(content.size(), old.size()) << c.size;
      EXPECT_EQ(content.substr(0, old.size()), old) << c.size;
      EXPECT_TRUE(isLogLine(content.substr(old.size()))) << c.size;
    }
  }
}

TEST_F(PrivateLog, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 6;
  constexpr int kLines = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t]() {
      for (int i = 0; i < kLines; i++) {
        kemoLogInfo("writer", t, "thread %d line %d", t, i);
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  std::string content = readTestFile(m_path);
  // The size is checked before a line is added, so the file may pass 2048 by one line. The longest
  // is 21 + 159 + 34 + 13 + 1 = 228 bytes for time, message, function, line and newline, within
  // the 320 allowed.
  ASSERT_LE(content.size(), 2048U + 320U);
  size_t start = 0;
  int lines = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(isLogLine(content.substr(start, end - start + 1))) << content.substr(start, end - start);
    start = end + 1;
    lines++;
  }
  // No fixed count is required, since a line that cannot be written is dropped.
  EXPECT_GT(lines, 0);
}

TEST_F(PrivateLog, UnwritableLogDropsTheLine) {
  kemoTestSetPrivateLogPath(m_dir.join("missing/log").c_str());
  kemoLogInfo("f", 1, "lost");
  EXPECT_FALSE(isDir(m_dir.join("missing")));
}

TEST(KemoTruncFuncName, CutsToTheBufferWithTwoDotsAndTheLastCharacter) {
  struct Case {
    const char *name;
    uint32_t size;
    const char *expected;
  };
  // A name fits up to size - 1 characters. With size 6, abcdefgh keeps 6 - 4 = 2 characters, then
  // two dots and h: 5 characters and the NUL.
  const Case cases[] = {
      {"short", 33, "short"},
      {"abcdefghijklmnopqrstuvwxyz012345", 33, "abcdefghijklmnopqrstuvwxyz012345"},   // 32
      {"abcdefghijklmnopqrstuvwxyz0123456", 33, "abcdefghijklmnopqrstuvwxyz012..6"},  // 33
      {"abcdefgh", 6, "ab..h"},
      {nullptr, 33, ""},
  };
  for (const Case &c : cases) {
    char buffer[64];
    memset(buffer, 'X', sizeof(buffer));
    getTruncFuncName(c.name, buffer, c.size);
    EXPECT_STREQ(buffer, c.expected);
  }
}

}  // namespace
