// Tests of the operating-system layer's child programs: DRUK_Execute and the
// file-command wrappers. Mostly single-threaded; one test runs commands from
// several threads at once.
#include "platform/druk_os.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the test body with the working directory set to dir.
class ScopedCwd {
 public:
  // If getcwd or chdir fails, the directory has not changed, so the saved path is emptied to mark
  // that there is nothing to restore.
  explicit ScopedCwd(const std::string &dir) {
    if (getcwd(m_old, sizeof(m_old)) == nullptr || chdir(dir.c_str()) != 0) {
      m_old[0] = '\0';
    }
  }
  ~ScopedCwd() {
    // An empty saved path means the constructor did not move, so the working directory is left as
    // it is.
    if (m_old[0] != '\0') {
      (void)chdir(m_old);
    }
  }

 private:
  char m_old[4096];
};

// The expected values are wait statuses, not exit codes: the exit code sits in bits 8 to 15, so
// exit 1 reads 256 and exit 3 reads 768. A program path that does not exist still gives a status,
// 127 << 8 = 32512, and not the -1 of a refused call.
TEST(DrukExecute, ReturnsTheRawWaitStatus) {
  struct Case {
    std::vector<const char *> argv;
    int status;
  };
  const Case cases[] = {
      {{"/bin/true"}, 0},
      {{"false"}, 256},  // found on the search path, exit 1
      {{"/bin/sh", "-c", "exit 3"}, 3 << 8},
      {{"/nonexistent/program"}, 127 << 8},
  };
  for (const Case &c : cases) {
    std::vector<const char *> argv = c.argv;
    // DRUK_Execute takes no count, so the list must end with a null pointer. It is added to a copy
    // because the cases are const.
    argv.push_back(nullptr);
    EXPECT_EQ(DRUK_Execute(argv.data(), nullptr, -1), c.status) << c.argv[0];
  }
}

// A ";" or "||" refuses the call wherever it stands: inside an argument, as a whole argument or in
// the program name. Two signs prove that nothing ran: the child counter stays put and the marker
// file, which touch would have created, is absent.
TEST(DrukExecute, RefusedArgumentsStartNoProcess) {
  TestTmpDir dir;
  std::string marker = dir.join("marker");
  const std::vector<std::vector<const char *>> cases = {
      {"/bin/touch", marker.c_str(), "a;b"}, {"/bin/touch", marker.c_str(), "x||y"},
      {"/bin/touch;", marker.c_str()},       {"/bin/touch", ";", marker.c_str()},
      {"touch", marker.c_str(), "||"},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv = c;
    argv.push_back(nullptr);
    // Read afresh for each case, so that a stray fork is blamed on the case that caused it.
    uint64_t children = DRUK_TestChildCount();
    EXPECT_EQ(DRUK_Execute(argv.data(), nullptr, -1), -1) << argv[0] << " " << argv[2];
    EXPECT_EQ(DRUK_TestChildCount(), children);
    EXPECT_FALSE(testPathExists(marker));
  }
  uint64_t children = DRUK_TestChildCount();
  // A null list and a list without a program name are both refused before any fork.
  EXPECT_EQ(DRUK_Execute(nullptr, nullptr, -1), -1);
  const char *empty[] = {nullptr};
  EXPECT_EQ(DRUK_Execute(empty, nullptr, -1), -1);
  EXPECT_EQ(DRUK_TestChildCount(), children);

  // A single "|" is an ordinary character.
  const char *pipeChar[] = {"/bin/touch", marker.c_str(), nullptr};
  std::string withBar = dir.join("a|b");
  pipeChar[1] = withBar.c_str();
  EXPECT_EQ(DRUK_Execute(pipeChar, nullptr, -1), 0);
  EXPECT_TRUE(testPathExists(withBar));
}

// The test directory becomes the whole PATH and holds two decoys. kemo_probe exists nowhere else,
// so finding it would prove that PATH was used; the decoy "true" exits 5 and would give 1280
// instead of 0.
TEST(DrukExecute, ProgramNamesAreLookedUpOnTheFixedSearchPathOnly) {
  TestTmpDir dir;
  std::string marker = dir.join("ran");
  writeTestFile(dir.join("kemo_probe"), "#!/bin/sh\ntouch " + marker + "\n", 0700);
  writeTestFile(dir.join("true"), "#!/bin/sh\nexit 5\n", 0700);
  const char *oldPath = getenv("PATH");
  std::string saved = oldPath != nullptr ? oldPath : "";
  setenv("PATH", dir.path().c_str(), 1);

  uint64_t children = DRUK_TestChildCount();
  const char *probe[] = {"kemo_probe", nullptr};
  // A bare name that the lookup cannot find returns -1 without a fork, unlike the missing absolute
  // path, which yields 127 << 8.
  EXPECT_EQ(DRUK_Execute(probe, nullptr, -1), -1);
  EXPECT_EQ(DRUK_TestChildCount(), children);
  const char *truth[] = {"true", nullptr};
  EXPECT_EQ(DRUK_Execute(truth, nullptr, -1), 0) << "the caller's PATH chose the program";

  // PATH belongs to the whole process, so it is put back for the tests that follow. The EXPECT
  // checks above do not leave the function on failure, so this line is still reached.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(testPathExists(marker));
}

TEST(DrukExecute, OutputFileReceivesTheSelectedStreams) {
  struct Case {
    int streams;
    std::string content;
  };
  const Case cases[] = {
      {DRUK_OUT_STDOUT, "out\n"},
      {DRUK_OUT_STDERR, "err\n"},
      {DRUK_OUT_BOTH, "out\nerr\n"},
      {7, ""},  // no redirection: the file is only created
  };
  TestTmpDir dir;
  for (const Case &c : cases) {
    std::string out = dir.join("out");
    // Old content longer than the new output shows that the file is truncated, not overwritten in
    // place. With stream value 7 it must end up empty.
    writeTestFile(out, "old content that must disappear\n");
    // The two commands are joined with "&&" because a ";" in the script would make DRUK_Execute
    // refuse the argument.
    const char *argv[] = {"/bin/sh", "-c", "echo out && echo err >&2", nullptr};
    EXPECT_EQ(DRUK_Execute(argv, out.c_str(), c.streams), 0);
    EXPECT_EQ(readTestFile(out), c.content) << c.streams;
  }
}

// When the output path is a symbolic link, the open fails and is logged, yet the command still
// runs and its status 0 is returned. The link's target keeps its content.
TEST(DrukExecute, OutputFileIsNeverFollowedThroughALink) {
  TestTmpDir dir;
  std::string target = dir.join("target");
  writeTestFile(target, "precious\n");
  std::string link = dir.join("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  DrukLogCapture log;
  const char *argv[] = {"/bin/true", nullptr};
  EXPECT_EQ(DRUK_Execute(argv, link.c_str(), DRUK_OUT_BOTH), 0);
  EXPECT_EQ(readTestFile(target), "precious\n");
  EXPECT_TRUE(DrukLogCapture::contains("open file " + link + " failed"));
}

TEST(DrukExecute, ChildInheritsNoDescriptorAboveStandardStreams) {
  TestTmpDir dir;
  int fd = open(dir.join("open").c_str(), O_WRONLY | O_CREAT, 0600);  // deliberately inheritable
  // Descriptors 0 to 2 are the standard streams, so a lower number would make the check below
  // meaningless.
  ASSERT_GE(fd, 3);
  // $$ is the shell's own process id, so the script looks for the number in the child's descriptor
  // table. An absent entry makes test exit 1, which arrives as 256.
  std::string script = "test -e /proc/$$/fd/" + std::to_string(fd);
  const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(DRUK_Execute(argv, nullptr, -1), 256);
  close(fd);
}

TEST(DrukExecute, ConcurrentCallersEachGetTheirOwnStatus) {
  constexpr int kThreads = 8;
  // The vector has its full size before the threads start and each thread writes just its own
  // element, so no lock is needed. A leftover -2 would mean that a thread stored nothing.
  std::vector<int> results(kThreads, -2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop changes i while earlier threads are still
    // running.
    threads.emplace_back([i, &results]() {
      std::string script = "exit " + std::to_string(i + 1);
      for (int round = 0; round < 5; round++) {
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        int status = DRUK_Execute(argv, nullptr, -1);
        // The first wrong status is kept and ends the thread, so a later good round cannot hide
        // it. Thread 0 expects 256 and thread 7 expects 2048.
        if (status != (i + 1) << 8) {
          results[i] = status;
          return;
        }
      }
      results[i] = (i + 1) << 8;
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(results[i], (i + 1) << 8);
  }
}

// ---- file-command wrappers -------------------------------------------------------

TEST(DrukCmd, MkdirOfAnExistingDirectoryRunsNothing) {
  TestTmpDir dir;
  uint64_t children = DRUK_TestChildCount();
  EXPECT_EQ(DRUK_CmdMkdir(dir.path().c_str()), 0);
  EXPECT_EQ(DRUK_TestChildCount(), children);
  // None of a, a/b and a/b/c exists yet, so one call has to create the parents too.
  std::string deep = dir.join("a/b/c");
  EXPECT_EQ(DRUK_CmdMkdir(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  writeTestFile(dir.join("file"), "x");
  // An existing path satisfies mkdir if it is a directory; a regular file in its place is an
  // error.
  EXPECT_EQ(DRUK_CmdMkdir(dir.join("file").c_str()), -1);
}

TEST(DrukCmd, OverlongNamesAreRefusedWithoutRunningAnything) {
  TestTmpDir dir;
  std::string name255(255, 'n');
  // One byte over the longest accepted last component; name255 sits exactly on the limit.
  std::string name256(256, 'n');
  // The slash plus 4096 letters makes a directory part of 4097 bytes, the number expected in the
  // log.
  std::string longDir = "/" + std::string(4096, 'd');
  struct Case {
    std::string path;
    int result;
    const char *line;
  };
  const Case cases[] = {
      {dir.join(name256), -1, "len_basename=256"},
      {longDir + "/x", -1, "len_dirname=4097"},
      {dir.join(name255), 0, nullptr},  // allowed: rm -rf of a missing file succeeds
  };
  for (const Case &c : cases) {
    DrukLogCapture log;
    uint64_t children = DRUK_TestChildCount();
    EXPECT_EQ(DRUK_CmdRm(c.path.c_str(), 0), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(DRUK_TestChildCount(), children);
      EXPECT_TRUE(DrukLogCapture::contains(c.line));
      EXPECT_TRUE(DrukLogCapture::contains("The length of file is not correct.\n"));
    } else {
      // The accepted name must start exactly one child, which also shows that the counter would
      // have caught a run in the refused cases.
      EXPECT_EQ(DRUK_TestChildCount(), children + 1);
    }
  }
  DrukLogCapture log;
  // Copy and move name the operand that failed: here an overlong source, below an overlong
  // destination.
  EXPECT_EQ(DRUK_CmdCp(dir.join(name256).c_str(), dir.join("x").c_str(), 0), -1);
  EXPECT_TRUE(DrukLogCapture::contains("The length of source file is not correct.\n"));
  EXPECT_EQ(DRUK_CmdMv(dir.join("x").c_str(), dir.join(name256).c_str(), 0), -1);
  EXPECT_TRUE(DrukLogCapture::contains("The length of dest file is not correct.\n"));
  EXPECT_EQ(DRUK_CmdRm(nullptr, 0), -1);
  EXPECT_TRUE(DrukLogCapture::contains("Param is null.\n"));
}

// The operands are relative because an absolute path starts with a slash and could not be mistaken
// for an option. The working directory must therefore be the test directory, and cwd, declared
// after dir, is destroyed first and leaves it in time.
TEST(DrukCmd, OperandsStartingWithADashAreNeverOptions) {
  TestTmpDir dir;
  ScopedCwd cwd(dir.path());
  writeTestFile(dir.join("-src"), "payload");
  writeTestFile(dir.join("keep"), "keep");

  EXPECT_EQ(DRUK_CmdCp("-src", "-copy", 1), 0);
  EXPECT_EQ(readTestFile(dir.join("-copy")), "payload");
  EXPECT_EQ(DRUK_CmdMv("-copy", "-moved", 0), 0);
  EXPECT_EQ(readTestFile(dir.join("-moved")), "payload");
  EXPECT_FALSE(testPathExists(dir.join("-copy")));
  EXPECT_EQ(DRUK_CmdTouch("-touched"), 0);
  EXPECT_TRUE(testPathExists(dir.join("-touched")));
  EXPECT_EQ(DRUK_CmdMkdir("-dir"), 0);
  EXPECT_TRUE(testPathExists(dir.join("-dir")));
  EXPECT_EQ(DRUK_CmdRm("-moved", 0), 0);
  EXPECT_FALSE(testPathExists(dir.join("-moved")));
  // The removal must take just its operand, so the unrelated file and the first source are still
  // there.
  EXPECT_TRUE(testPathExists(dir.join("keep")));
  EXPECT_TRUE(testPathExists(dir.join("-src")));
}

TEST(DrukCmd, CopyKeepsAttributesAndTreesAndReportsFailure) {
  TestTmpDir dir;
  ASSERT_EQ(mkdir(dir.join("tree").c_str(), 0750), 0);
  writeTestFile(dir.join("tree/f"), "data", 0640);
  // The link text is relative, so the copied link is valid inside the copied tree as well.
  ASSERT_EQ(symlink("f", dir.join("tree/l").c_str()), 0);
  EXPECT_EQ(DRUK_CmdCp(dir.join("tree").c_str(), dir.join("copy").c_str(), 0), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.join("copy/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  // lstat examines the link itself; stat would follow it and report a regular file even if the
  // link had been kept.
  ASSERT_EQ(lstat(dir.join("copy/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  DrukLogCapture log;
  EXPECT_EQ(DRUK_CmdCp(dir.join("missing").c_str(), dir.join("x").c_str(), 0), -1);
  // The wrapper returns -1 while the log keeps the raw wait status: cp exits 1, shown as 256.
  EXPECT_TRUE(DrukLogCapture::contains("Execute /bin/cp -af " + dir.join("missing") + " " + dir.join("x") +
                                       " Fail(256)"));
  EXPECT_EQ(DRUK_CmdMv(dir.join("missing").c_str(), dir.join("x").c_str(), 0), -1);
  EXPECT_TRUE(DrukLogCapture::contains("Execute cmd(/bin/mv "));
}

TEST(DrukCmd, TarPacksAndUnpacksIncludingDashNames) {
  TestTmpDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_EQ(mkdir(dir.join("-data").c_str(), 0700), 0);
  writeTestFile(dir.join("-data/f"), "archived");
  // With a last argument of 0 the second operand is packed into the archive; with 1 the archive is
  // unpacked into that directory.
  EXPECT_EQ(DRUK_CmdTar("-pack.tgz", "-data", 0), 0);
  ASSERT_TRUE(testPathExists(dir.join("-pack.tgz")));
  ASSERT_EQ(mkdir(dir.join("out").c_str(), 0700), 0);
  EXPECT_EQ(DRUK_CmdTar("-pack.tgz", "out", 1), 0);
  EXPECT_EQ(readTestFile(dir.join("out/-data/f")), "archived");

  DrukLogCapture log;
  EXPECT_EQ(DRUK_CmdTar(dir.join("none.tgz").c_str(), "out", 1), -1);
  EXPECT_TRUE(
      DrukLogCapture::contains("Execute cmd(/bin/tar -xzf " + dir.join("none.tgz") + " -C out) Fail("));
  EXPECT_EQ(DRUK_CmdTar(nullptr, "out", 1), -1);
}

TEST(DrukShellScreen, FlagsEveryShellCharacter) {
  struct Case {
    const char *text;
    int args;
    int ips;
  };
  const Case cases[] = {
      {"Europe/Berlin", 0, 0}, {"10.0.0.1:80", 0, 0}, {"", 0, 0},     {nullptr, 0, 0},
      {"a;b", 1, 1},           {"a|b", 1, 1},         {"$(x)", 1, 1}, {"a`b`", 1, 1},
      {"a\nb", 1, 1},          {"a b", 0, 1},         {"a-b", 0, 1},  {"a?", 1, 1},
      {"a\\b", 1, 1},          {"'q'", 1, 1},         {"~x", 1, 1},   {"[a]", 1, 1},
  };
  for (const Case &c : cases) {
    // The two screens differ on space and dash: the argument screen accepts "a b" and "a-b", the
    // address screen flags both. Null and empty text pass both screens.
    EXPECT_EQ(__zunusr_has_illegal_args(c.text), c.args) << (c.text ? c.text : "null");
    EXPECT_EQ(__zunusr_has_illegal_ips(nullptr, c.text), c.ips) << (c.text ? c.text : "null");
  }
}

}  // namespace
