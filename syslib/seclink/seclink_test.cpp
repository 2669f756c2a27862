// The channel's own pieces that the bus's and the copies' tests do not
// reach on their own: reading the cluster key file.
#include "syslib/seclink/seclink.h"

#include "syslib/seclink/seclink_test_util.h"
#include "syslib/slog/slog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using seclinktest::writeFile;

// Feeds secLinkLoadKey one acceptable key file and a set of files that each break one rule, and
// collects the log lines of the refusals through the slog sink. The sink is a plain function
// pointer without context, so the lines go into globals guarded by a lock.
std::mutex s_logLock;
std::vector<std::string> s_logLines;

void captureLog(int, const char *line) {
  std::lock_guard<std::mutex> guard(s_logLock);
  s_logLines.push_back(line);
}

TEST(TcpKey, OnlyAPrivateFileOfExactlyOneKeyIsRead) {
  char tmpl[] = "/tmp/kemo-seclinkkey-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string key(SECLINK_KEY_SIZE, 'k');
  writeFile(dir + "/good", key, 0600);
  writeFile(dir + "/readable", key, 0644);
  // One byte short (31) and one too many (33, as an editor's trailing newline would give).
  writeFile(dir + "/short", key.substr(1), 0600);
  writeFile(dir + "/long", key + "\n", 0600);
  // The link points at the good file, so only its being a link can refuse it.
  ASSERT_EQ(symlink((dir + "/good").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0700), 0);
  uint8_t out[SECLINK_KEY_SIZE];
  uint32_t me = static_cast<uint32_t>(geteuid());
  EXPECT_EQ(secLinkLoadKey((dir + "/good").c_str(), me, out), 0);
  EXPECT_EQ(memcmp(out, key.data(), sizeof(out)), 0);
  slogTestSetSink(captureLog);
  for (const char *bad : {"/readable", "/short", "/long", "/link", "/dir", "/missing"}) {
    EXPECT_EQ(secLinkLoadKey((dir + bad).c_str(), me, out), -1) << bad;
  }
  EXPECT_EQ(secLinkLoadKey((dir + "/good").c_str(), me + 1, out), -1);  // another owner
  slogTestSetSink(nullptr);
  std::lock_guard<std::mutex> guard(s_logLock);
  for (const auto &l : s_logLines) {
    // The key is all k's, so a run of eight would betray it.
    EXPECT_EQ(l.find(std::string(8, 'k')), std::string::npos) << "key bytes logged: " << l;
  }
  std::string cmd = "rm -rf -- '" + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
