// System test of the start-up version synchronisation on a real three-node
// cluster: a node that missed 1500 writes gets the master's exported copy
// when it starts again, one that missed 300 keeps its file and catches up
// from the Paxos log (nothing is copied). On NVRAM in write through, a node
// whose disk copy of the metadata database is gone takes it from its NVRAM
// copy before it serves.
// Files are read from the host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr const char *kFile = "QIR/devices/md200/wdb_0/wdb";
constexpr const char *kExportLine = "KEMO_SNAPSHOT_SYNC:Export master db with name(wdb)";
constexpr const char *kFetchLine = "KEMO_SNAPSHOT_SYNC:Sync db snapshot(wdb) with file(";

class SnapshotSyncSystem : public ClusterTest {
 protected:
  std::string version(int node) {
    std::vector<std::string> v =
        queryRows(m_run.nodePath(node, kFile), "SELECT version FROM db_snapshot_version_tbl");
    return v.size() == 1 ? v[0] : "";
  }
  std::string rowCount(int node) {
    std::vector<std::string> v = queryRows(m_run.nodePath(node, kFile), "SELECT count(*) FROM test_p2_kv");
    return v.size() == 1 ? v[0] : "";
  }
  // Every node's file holds the same version and row count, rows of them.
  bool everyNodeHolds(const std::string &rows) {
    return pollUntil([&] {
      for (int node = 0; node < 3; node++) {
        if (rowCount(node) != rows || version(node) != version(0) || version(0).empty()) return false;
      }
      return true;
    });
  }
  std::string holdings() {
    std::string out;
    for (int node = 0; node < 3; node++) {
      out += "node " + std::to_string(node) + ": version " + version(node) + " rows " + rowCount(node) + "; ";
    }
    return out;
  }

  // Creates and opens database wdb on a new three-node cluster; its id,
  // empty on failure.
  std::string createDatabase(const std::string &feature = "", const std::vector<std::string> &options = {}) {
    if (up(3, feature, options) != 0) return "";
    ctl({"set", "schema_version", "20170937"});
    ctl({"op", "0", "configure"});
    std::string out;
    if (!pollUntil([&] {
          out = client(0, {"create-db", "wdb", "test_p2"});
          return out.find("result=0") != std::string::npos;
        })) {
      ADD_FAILURE() << out;
      return "";
    }
    out = client(0, {"open-db", "wdb"});
    size_t at = out.find("opened id=");
    if (at == std::string::npos) ADD_FAILURE() << out;
    return at == std::string::npos ? "" : std::to_string(std::stoi(out.substr(at + 10)));
  }

  // The node the monitor names master of a serving cluster; -1 when none.
  int master() {
    int found = -1;
    (void)pollUntil([&] {
      std::string out;
      if (launcher({"ctl", "status"}, &out) != 0) return false;
      std::vector<StatusFields> cluster = statusLinesWith(out, "cluster ");
      if (cluster.empty() || cluster[0]["serving"] != "1" || cluster[0]["master"].empty()) return false;
      found = std::stoi(cluster[0]["master"]);
      return true;
    });
    return found;
  }

  // writers x count acknowledged one-row transactions on node, keys PREFIX-...
  void write(int node, const std::string &db, const std::string &prefix, int writers, int count) {
    std::string out;
    int status = launcher({"exec", std::to_string(node), "--", buildProgram("tools/kemo-write-bench"), "--db",
                           db, "--table", "test_p2_kv", "--column", "v", "--prefix", prefix, "--writers",
                           std::to_string(writers), "--count", std::to_string(count)},
                          &out, scaledSeconds(300));
    ASSERT_EQ(status, 0) << out;
  }
};

TEST_F(SnapshotSyncSystem, ALaggingNodeTakesTheMastersCopyAndANearOneCatchesUpFromTheLog) {
  std::string db = createDatabase();
  ASSERT_FALSE(db.empty());
  int m = master();
  ASSERT_GE(m, 0);
  int victim = m == 2 ? 1 : 2;

  // 1500 versions behind: more than the 1000 a disk database may catch up.
  ASSERT_EQ(launcher({"kill", std::to_string(victim)}), 0);
  write(m, db, "a", 3, 500);
  std::string out;
  ASSERT_EQ(launcher({"start", std::to_string(victim)}, &out, scaledSeconds(180)), 0) << out;
  EXPECT_TRUE(logCountReaches(m, kExportLine, 1));
  EXPECT_TRUE(everyNodeHolds("1500")) << holdings();
  size_t exports = logCount(m, kExportLine);

  // 300 behind: the node keeps its file and replays the log.
  ASSERT_EQ(launcher({"kill", std::to_string(victim)}), 0);
  write(m, db, "b", 3, 100);
  ASSERT_EQ(launcher({"start", std::to_string(victim)}, &out, scaledSeconds(180)), 0) << out;
  EXPECT_TRUE(everyNodeHolds("1800")) << holdings();
  EXPECT_EQ(logCount(m, kExportLine), exports) << "nothing pushed";
  EXPECT_EQ(logCount(victim, kFetchLine), 0u) << "nothing fetched";
}

TEST_F(SnapshotSyncSystem, InWriteThroughARestartedNodeRefreshesItsDiskCopyFromNvramBeforeItServes) {
  std::string db = createDatabase("12", {"--write-mode", "2"});
  ASSERT_FALSE(db.empty());
  int m = master();
  ASSERT_GE(m, 0);
  int victim = m == 2 ? 1 : 2;
  const std::string store = "QIR/devices/md200/kemo_metadata.db_0/kemo_metadata.db";
  ASSERT_EQ(launcher({"kill", std::to_string(victim)}), 0);
  for (const char *suffix : {"", "-wal", "-shm"})
    (void)unlink(m_run.nodePath(victim, store + suffix).c_str());
  std::string out;
  ASSERT_EQ(launcher({"start", std::to_string(victim)}, &out, scaledSeconds(180)), 0) << out;
  // The disk copy was made again from the NVRAM copy and holds its version.
  // (The copy's log line names both paths and versions; once the versions
  // have a few digits it is longer than the log's 160-byte buffer and the
  // log keeps only its formatting-failure line, so the files are checked.)
  const std::string nvram = "QIR/devices/nvram_adapter/kemo_metadata.db_0/kemo_metadata.db";
  const char *versionQuery = "SELECT version FROM db_snapshot_version_tbl";
  std::vector<std::string> onDisk;
  std::vector<std::string> inNvram;
  EXPECT_TRUE(pollUntil([&] {
    onDisk = queryRows(m_run.nodePath(victim, store), versionQuery);
    inNvram = queryRows(m_run.nodePath(victim, nvram), versionQuery);
    return !onDisk.empty() && onDisk == inNvram;
  })) << "disk "
      << (onDisk.empty() ? "-" : onDisk[0]) << " nvram " << (inNvram.empty() ? "-" : inNvram[0]);
  EXPECT_EQ(logCount(victim, "in flushDiskDbSnap func") + logCount(victim, "copy nvram snap(path="), 1u);
}

}  // namespace
