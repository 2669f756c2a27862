// The fault campaign as CI runs it: scripts/faults.sh with a fixed seed whose
// schedule pauses the master (SIGSTOP past the loss time, so the cluster
// elects another) and then cuts the bus between the new master and another
// node, while three recording clients write and read and a subscriber
// follows. The campaign must end with its history intact (kemo-faults check:
// no acknowledged write lost or doubled, the files of all nodes alike, reads
// in order, the subscriber's chain unbroken). A failing run prints the seed
// and keeps its run directory's output in the failure message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/system_test_util.h"

extern char **environ;

namespace {

// Seed 470 draws: pause the master for 4 s, then cut the master from another
// node for 3 s (scripts/faults.sh says how a seed becomes a schedule).
constexpr const char *kSeed = "470";

class FaultsSystem : public ClusterTest {};

TEST_F(FaultsSystem, ShortCampaignWithAFixedSeedHoldsItsHistory) {
  const std::string outPath = m_run.path() + "/campaign.out";
  std::vector<std::string> args = {"/usr/bin/env",
                                   std::string("KEMO_BUILD=") + KEMO_BINARY_DIR,
                                   "KEMO_FAULTS_RUN=" + m_run.path(),
                                   "KEMO_FAULTS_COUNT=2",
                                   "/bin/bash",
                                   std::string(KEMO_SOURCE_DIR) + "/scripts/faults.sh",
                                   kSeed,
                                   std::to_string(scaledSeconds(120))};  // a bound: the count ends it
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // waitLauncher ends the group on time-out
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  int status = waitLauncher(pid, scaledSeconds(270));
  std::string out = readFile(outPath);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("faults: held seed=470"), std::string::npos) << out;
  EXPECT_NE(out.find("kills=0 pauses=1 cuts=1 not_serving_again=0"), std::string::npos) << out;
  EXPECT_NE(out.find(" violations=0"), std::string::npos) << out;
  // The clients and the subscriber worked through it.
  std::vector<StatusFields> check = statusLinesWith(out, "check: ");
  ASSERT_EQ(check.size(), 1u) << out;
  EXPECT_GT(std::stoull(check[0]["acked"]), 0u) << out;
  EXPECT_GT(std::stoull(check[0]["reads"]), 0u) << out;
  EXPECT_GT(std::stoull(check[0]["publications"]), 0u) << out;
}

}  // namespace
