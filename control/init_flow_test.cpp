// The single-instance lock: the first process takes it and keeps it, another
// process is refused while the first lives, an unopenable lock file counts as
// a running server. (The init flow itself is tested through the real program
// in the node-sandbox system tests.)
#include "control/init_flow.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/test_tmpdir.h"
#include "state/serv_test_log.h"

namespace {

// isKemoRunning(path) in a forked child: 1 when it answers true, 0 when false.
int runningInOtherProcess(const std::string &path) {
  pid_t child = fork();
  if (child == 0) {
    _exit(isKemoRunning(path.c_str()) ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(SingleInstanceLock, FirstProcessHoldsTheLockAndOthersAreRefused) {
  TestTmpDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.join("kemo_runing_lock_file");
  ServLogCapture log;

  // Nobody holds it yet: another process would get it (and lets it go as it ends).
  EXPECT_EQ(runningInOtherProcess(path), 0);
  EXPECT_FALSE(isKemoRunning(path.c_str()));
  // From now on this process holds it, also after the call returned.
  EXPECT_EQ(runningInOtherProcess(path), 1);
  EXPECT_EQ(runningInOtherProcess(path), 1);
}

TEST(SingleInstanceLock, UnopenableLockFileCountsAsRunning) {
  TestTmpDir dir;
  ASSERT_FALSE(dir.path().empty());
  ServLogCapture log;
  std::string path = dir.join("missing/kemo_runing_lock_file");
  EXPECT_TRUE(isKemoRunning(path.c_str()));
  EXPECT_EQ(log.count("KEMO server open file fail, filename=" + path + "."), 1u);
}

TEST(SingleInstanceLock, NullPathTakesNoLock) { EXPECT_FALSE(isKemoRunning(nullptr)); }

}  // namespace
