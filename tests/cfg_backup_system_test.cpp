// System test of the configuration backup and restore on real servers: a
// restore before any backup is answered 3; a backup on the master leaves
// one file named after the product; rows written after it are gone from
// the file of every node that holds the database once the restore has run,
// and the database serves again (read through the master, written on every
// node). Waits are bounded polls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr const char *kStore = "QIR/devices/md200";

class CfgBackupSystem : public ClusterTest {
 protected:
  // The keys of cfg_param in node id's live file of database name ("" when
  // the node holds no file of it): the store is the node's RAID partition,
  // which the host sees at "QIR/devices/md200".
  std::string keysOnNode(int id, const std::string &name) {
    std::vector<std::string> dirs = commandLines("/bin/ls -1 -- '" + m_run.nodePath(id, kStore) +
                                                 "' | /bin/grep -x -- '" + name + "_[0-9]*'");
    if (dirs.size() != 1) return "";
    std::string keys;
    for (const std::string &row :
         queryRows(m_run.nodePath(id, std::string(kStore) + "/" + dirs[0] + "/" + name),
                   "SELECT param_name FROM cfg_param ORDER BY param_name;")) {
      keys += row + ";";
    }
    return keys;
  }
  bool insert(const std::string &db, const std::string &key) {
    std::string out;
    return writeToMaster(
        {db, "table=cfg_param", "key=" + key, "insert:param_name:str=" + key, "insert:param_value:str=v"},
        &out);
  }
  // The nodes that hold a file of database name.
  std::vector<int> holders(const std::string &name) {
    std::vector<int> ids;
    for (int id = 0; id < 3; ++id) {
      if (!commandLines("/bin/ls -1 -- '" + m_run.nodePath(id, kStore) + "' | /bin/grep -x -- '" + name +
                        "_[0-9]*'")
               .empty()) {
        ids.push_back(id);
      }
    }
    return ids;
  }
};

TEST_F(CfgBackupSystem, RestoreBringsTheConfigurationDatabaseBackOnEveryNode) {
  ASSERT_EQ(up(3), 0);
  std::string db = createDatabase("cfg_x", "cfg_database");
  ASSERT_FALSE(db.empty());
  int m = master();
  ASSERT_GE(m, 0);

  EXPECT_EQ(client(m, {"restore-cfgdb"}), "error 3\n") << "no backup yet";

  ASSERT_TRUE(insert(db, "a"));
  ASSERT_EQ(client(m, {"backup-cfgdb"}), "ack opcode=78 result=0\n");
  std::vector<std::string> files =
      commandLines("/bin/ls -1 -- '" + m_run.nodePath(m, "QIR/brisel_data/kemo/cfgdb_backup") + "'");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("backup-PQX_Storage_5600-V20170937-T", 0), 0u) << files[0];
  std::string info = client(m, {"cfgdb-backup-info"});
  EXPECT_EQ(info.rfind("cfgdb backup product=\"QX Storage 5600\" version=20170937 time=", 0), 0u) << info;

  ASSERT_TRUE(insert(db, "b"));
  // Master and slave hold it, and a standby whose Paxos instance takes part.
  std::vector<int> nodes = holders("cfg_x");
  ASSERT_GE(nodes.size(), 2u) << ctl({"status"});
  for (int id : nodes) {
    ASSERT_TRUE(pollUntil([&] { return keysOnNode(id, "cfg_x") == "a;b;"; })) << "node " << id;
  }

  EXPECT_EQ(client(m, {"--timeout", std::to_string(scaledSeconds(120)), "restore-cfgdb"}),
            "ack opcode=56 result=0\n")
      << readFile(logPath(m));
  for (int id : nodes) {
    EXPECT_EQ(keysOnNode(id, "cfg_x"), "a;") << "node " << id;
    EXPECT_EQ(countLinesWith(nodeLog(id), "Check db schema version is OK, No need to upgrade."), 1u)
        << "node " << id;
  }

  // Ready again: read through the master, and written on every node.
  std::string scanned = client(m, {"scan", db, "cfg_param", "col=param_name"});
  EXPECT_NE(scanned.find("(1 row)"), std::string::npos) << scanned;
  ASSERT_TRUE(insert(db, "c"));
  for (int id : nodes) {
    EXPECT_TRUE(pollUntil([&] { return keysOnNode(id, "cfg_x") == "a;c;"; })) << "node " << id;
  }
}

}  // namespace
