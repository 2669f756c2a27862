// System test of the daily local backup on real servers: the cluster
// monitor's backup order on the master leaves one archive in the node's
// daily backup directory holding a copy of every disk database under its
// generation, and the listing (opcode 75) names it; a second order adds a
// second archive behind it. Waits are bounded polls of the monitor's op log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class BackupSystem : public ClusterTest {
 protected:
  // Orders the backup operation on node id and waits until the monitor's op
  // log shows it done; its result ("" when it never ended).
  std::string orderBackup(int id) {
    std::string out = ctl({"op", std::to_string(id), "backup"});
    std::vector<StatusFields> ordered = statusLinesWith(out, "run=");
    if (ordered.empty()) return "";
    std::string run = ordered[0]["run"];
    std::string result;
    (void)pollUntil([&] {
      for (const StatusFields &entry : statusLinesWith(ctl({"oplog"}), "run=")) {
        if (entry.at("run") == run && entry.count("done") != 0 && entry.at("done") == "1") {
          result = entry.at("result");
          return true;
        }
      }
      return false;
    });
    return result;
  }

  // The ".tar" files of node id's daily backup directory, by name.
  std::vector<std::string> archives(int id) {
    std::vector<std::string> names;
    for (const std::string &line :
         queryLines("/bin/ls -1 -- '" + m_run.nodePath(id, "QIR/brisel_data/kemo/kemo_backup") + "'")) {
      if (line.size() > 4 && line.compare(line.size() - 4, 4, ".tar") == 0) names.push_back(line);
    }
    return names;
  }

  static std::vector<std::string> queryLines(const std::string &command) {
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[1024];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    (void)pclose(pipe);
    return lines;
  }
};

TEST_F(BackupSystem, MonitorOrderOnTheMasterLeavesAnArchiveThatTheListingNames) {
  ASSERT_EQ(up(3), 0);
  ASSERT_FALSE(createDatabase("bk_db", "test_p2").empty());
  int m = master();
  ASSERT_GE(m, 0);

  ASSERT_EQ(orderBackup(m), "0") << ctl({"oplog"});
  std::vector<std::string> first = archives(m);
  ASSERT_EQ(first.size(), 1u);
  std::string dir = m_run.nodePath(m, "QIR/brisel_data/kemo/kemo_backup");
  std::string run = first[0].substr(0, first[0].size() - 4);
  size_t databases = 0, metadata = 0;
  for (const std::string &member : queryLines("/bin/tar -tzf '" + dir + "/" + first[0] + "'")) {
    size_t at = member.find(run + "/");
    ASSERT_NE(at, std::string::npos) << member;
    std::string inside = member.substr(at + run.size() + 1);
    if (inside.rfind("bk_db_", 0) == 0 && inside.size() > 6 &&
        inside.compare(inside.size() - 6, 6, "/bk_db") == 0) {
      databases++;
    }
    if (inside == "kemo_metadata.db_0/kemo_metadata.db") metadata++;
  }
  EXPECT_EQ(databases, 1u);
  EXPECT_EQ(metadata, 1u);

  std::string listed = client(m, {"raw", "75"});
  EXPECT_NE(listed.find("fileId:0, fileName:" + first[0] + "\\x0a"), std::string::npos) << listed;

  ASSERT_EQ(orderBackup(m), "0") << ctl({"oplog"});
  std::vector<std::string> both = archives(m);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], first[0]);
  listed = client(m, {"raw", "75"});
  EXPECT_NE(listed.find("fileId:0, fileName:" + both[0] + "\\x0afileId:1, fileName:" + both[1] + "\\x0a"),
            std::string::npos)
      << listed;
}

}  // namespace
