// Tests of the operating-system layer's file access: path resolution, line
// reading and file copy. Single-threaded, in a private temporary directory.
#include "platform/druk_os.h"
#include "platform/test_tmpdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Checks line reading, opening and copying against real files whose content is known byte by byte.
// The line tests read one descriptor repeatedly, so each expected piece depends on where the
// previous call stopped. The open tests compare success with a table and then look for the new
// file under its real directory. The copy test uses a source that does not fill its last block and
// a destination that is longer than the source.
TEST(DrukReadline, SplitsLinesDropsCarriageReturnsAndEndsWithNull) {
  TestTmpDir dir;
  std::string path = dir.join("lines");
  writeTestFile(path, "a\r\nb");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  ASSERT_NE(DRUK_readline(fd, buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "a\n");
  ASSERT_NE(DRUK_readline(fd, buf, sizeof(buf)), nullptr);
  // The last line has no newline and is still delivered; the next call then reports the end.
  EXPECT_STREQ(buf, "b");
  EXPECT_EQ(DRUK_readline(fd, buf, sizeof(buf)), nullptr);
  close(fd);
}

TEST(DrukReadline, LongLineIsReadInPiecesAndEmptyLineIsALine) {
  TestTmpDir dir;
  std::string path = dir.join("long");
  writeTestFile(path, "abcdef\n\nx");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Four bytes hold three characters, so the first line comes in two full pieces and its newline
  // alone in a third. The second "\n" is the empty line.
  const char *expected[] = {"abc", "def", "\n", "\n", "x"};
  for (const char *e : expected) {
    char buf[4];
    // The filler makes sure that the null bytes found below were written by the call.
    memset(buf, 'Z', sizeof(buf));
    ASSERT_NE(DRUK_readline(fd, buf, sizeof(buf)), nullptr) << e;
    EXPECT_STREQ(buf, e);
    EXPECT_EQ(buf[3], '\0');
  }
  char buf[4];
  EXPECT_EQ(DRUK_readline(fd, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(DRUK_readline(fd, nullptr, 4), nullptr);
  EXPECT_EQ(DRUK_readline(fd, buf, 0), nullptr);
  close(fd);
}

TEST(DrukOpen, ResolvesPathsAndCreatesOnlyInExistingDirectories) {
  TestTmpDir dir;
  ASSERT_EQ(mkdir(dir.join("d").c_str(), 0700), 0);
  writeTestFile(dir.join("d/f"), "content");
  // The link lets the table reach one directory under two names, including for a file that does
  // not exist yet.
  ASSERT_EQ(symlink(dir.join("d").c_str(), dir.join("link").c_str()), 0);

  struct Case {
    std::string path;
    int flags;
    bool opens;
  };
  const Case cases[] = {
      {dir.join("d/f"), O_RDONLY, true},
      {dir.join("d/../d/./f"), O_RDONLY, true},
      {dir.join("link/f"), O_RDONLY, true},
      {dir.join("link/new"), O_WRONLY | O_CREAT, true},  // only the file is missing
      {dir.join("d/missing"), O_RDONLY, false},
      {dir.join("nodir/new"), O_WRONLY | O_CREAT, false},  // a missing directory
      {dir.join("d/f/x"), O_WRONLY | O_CREAT, false},      // a file used as a directory
      {std::string(4097, 'a'), O_RDONLY, false},
      {"", O_RDONLY, false},
  };
  for (const Case &c : cases) {
    int fd = DRUK_open(c.path.c_str(), c.flags, 0600);
    // The message is cut to 80 characters because one case has a path of 4097.
    EXPECT_EQ(fd >= 0, c.opens) << c.path.substr(0, 80);
    if (fd >= 0) {
      // Close-on-exec must be set although no case asks for it in its flags.
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      DRUK_close(fd);
    }
  }
  EXPECT_EQ(DRUK_open(nullptr, O_RDONLY, 0), -1);
  struct stat st;
  EXPECT_EQ(stat(dir.join("d/new").c_str(), &st), 0) << "created through the link";
}

TEST(DrukOpen, RelativeNameInTheWorkingDirectory) {
  TestTmpDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // A name without a slash makes the resolver use "." as the directory, which is why the working
  // directory is changed first.
  int fd = DRUK_open("fresh", O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);
  DRUK_close(fd);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(readTestFile(dir.join("fresh")), "");
}

TEST(DrukCopy, CopiesEveryBlockAndRefusesMissingSource) {
  TestTmpDir dir;
  std::string content;
  // 300 bytes need two full blocks of 128 and a last one of 44, so a lost or repeated block would
  // show.
  for (int i = 0; i < 300; i++) {
    content.push_back(static_cast<char>('a' + i % 26));
  }
  writeTestFile(dir.join("src"), content);
  // The longer old destination shows truncation: without it, 700 bytes of "x" would remain behind
  // the copy.
  writeTestFile(dir.join("dst"), std::string(1000, 'x'));
  EXPECT_EQ(DRUK_copy(dir.join("src").c_str(), dir.join("dst").c_str()), 0);
  EXPECT_EQ(readTestFile(dir.join("dst")), content);
  EXPECT_EQ(DRUK_copy(dir.join("none").c_str(), dir.join("dst2").c_str()), -1);
  EXPECT_EQ(DRUK_copy(nullptr, dir.join("dst2").c_str()), -1);
}

}  // namespace
