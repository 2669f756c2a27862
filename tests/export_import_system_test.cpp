// System test of export and import on a real three-node cluster: a client on
// node 2 exports a database as NAME.tgz into its node's directory (the
// database without db_info_tbl, the metadata database, the serial file); a
// package of another storage system is refused by every node and leaves no
// generation behind, the import locked and unlocked at the monitor; after the
// rows changed, importing the package brings the exported rows back on every
// node from the next generation (the old one gone), import_seq moved on, the
// answer 56 with 0, and a later write reaches every node's new generation; a new name comes
// as generation 0. Waits are bounded polls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

constexpr int kClientNode = 2;
constexpr const char *kDb = "ei_db";
constexpr const char *kExportDir = "/tmp/h29ei_export";

class ExportImportSystem : public ClusterTest {
 protected:
  // The generation directories "ei_db_N" of node id's store.
  std::vector<std::string> generations(int id) {
    std::vector<std::string> out;
    for (const std::string &name :
         commandLines("/bin/ls -1 -- '" + m_run.nodePath(id, "QIR/devices/md200") + "'")) {
      if (name.rfind(std::string(kDb) + "_", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::string scanValue(int id, const std::string &dbId, const std::string &key) {
    return client(id, {"scan", dbId, "test_p3_kv", "col=c", "where=k:eq:str=" + key});
  }

  // Creates the database with one row (k1, c=11) and exports it from a
  // client on node 2; the package's path on the host, "" on failure.
  std::string exportOneRow(std::string *id) {
    EXPECT_EQ(up(3), 0);
    *id = createDatabase(kDb, "test_p3_rc");
    EXPECT_FALSE(id->empty());
    std::string out;
    EXPECT_TRUE(writeToMaster(
        {*id, "table=test_p3_kv", "key=k1", "insert:a:i32=1", "insert:b:i32=1", "insert:c:u64=11"}, &out))
        << out;
    std::string dir = m_run.nodePath(kClientNode, std::string("tmp") + (kExportDir + 4));
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    out = toMaster({"export-db", kDb, kExportDir});
    EXPECT_NE(out.find("ack opcode=55 result=0"), std::string::npos) << out;
    return dir + "/" + kDb + ".tgz";
  }

  size_t oplogCount(const std::string &operation) {
    std::string oplog = ctl({"oplog"});
    size_t count = 0;
    for (size_t at = oplog.find(operation); at != std::string::npos; at = oplog.find(operation, at + 1))
      count++;
    return count;
  }

  // kemo-client on the client node, sent to the master, with a long wait.
  std::string toMaster(const std::vector<std::string> &words) {
    std::vector<std::string> all = {"--node", std::to_string(master()), "--timeout", "120"};
    all.insert(all.end(), words.begin(), words.end());
    return client(kClientNode, all);
  }
};

TEST_F(ExportImportSystem, ExportLeavesThePackageOnTheClientNodeAndAForeignOneIsRefusedEverywhere) {
  std::string id;
  std::string package = exportOneRow(&id);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> members = commandLines("/bin/tar -tzf '" + package + "' | sort");
  EXPECT_EQ(members, (std::vector<std::string>{"ExportProductSN.ini", kDb, "kemo_metadata.db"}));
  std::string stage = m_run.path() + "/unpacked";
  ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
  ASSERT_EQ(system(("/bin/tar -xzf '" + package + "' -C '" + stage + "'").c_str()), 0);
  EXPECT_EQ(readFile(stage + "/ExportProductSN.ini"), "SN=2102350KEMO0000001");
  EXPECT_EQ(queryRows(stage + "/" + kDb, "SELECT k, c FROM test_p3_kv"), std::vector<std::string>{"k1|11"});
  EXPECT_TRUE(
      queryRows(stage + "/" + kDb, "SELECT name FROM sqlite_master WHERE name='db_info_tbl'").empty());

  // The same package from another storage system: every node refuses it,
  // no generation is left behind, the import was locked and unlocked.
  ASSERT_EQ(system(("printf SN=OTHER0001 >'" + stage + "/ExportProductSN.ini' && /bin/tar -czf '" + package +
                    "' -C '" + stage + "' -- ExportProductSN.ini ei_db kemo_metadata.db")
                       .c_str()),
            0);
  std::string out = toMaster({"import-db", kDb, std::string(kExportDir) + "/" + kDb + ".tgz"});
  EXPECT_NE(out.find("ack opcode=56 result=-1"), std::string::npos) << out;
  for (int n = 0; n < 3; n++) {
    EXPECT_EQ(generations(n), std::vector<std::string>{"ei_db_0"}) << n;
    EXPECT_TRUE(logCountReaches(n, "KEMO_IMPORT_EXPORT: productSN not match.", 1)) << n;
  }
  EXPECT_EQ(oplogCount("import-lock"), 1u);
  EXPECT_EQ(oplogCount("import-unlock"), 1u);
}

// Every node stops the database before any restarts it, and each starts
// from the row the import wrote: the exported row is what every node serves.
TEST_F(ExportImportSystem, ImportedRowsComeBackOnEveryNodeFromTheNextGeneration) {
  std::string id;
  std::string package = exportOneRow(&id);
  ASSERT_FALSE(HasFailure());
  std::string out;
  ASSERT_TRUE(writeToMaster({id, "table=test_p3_kv", "key=k1", "update:c:u64=22"}, &out)) << out;

  out = toMaster({"import-db", kDb, std::string(kExportDir) + "/" + kDb + ".tgz"});
  EXPECT_NE(out.find("ack opcode=56 result=0"), std::string::npos) << out;
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(pollUntil([&] { return generations(n) == std::vector<std::string>{"ei_db_1"}; }));
    std::string meta = m_run.nodePath(n, "QIR/devices/md200/kemo_metadata.db_0/kemo_metadata.db");
    EXPECT_EQ(queryRows(meta, "SELECT import_seq FROM db_instance_record WHERE db_file_name='ei_db'"),
              std::vector<std::string>{"1"});
    // The generation the node serves holds the exported row.
    EXPECT_EQ(queryRows(m_run.nodePath(n, "QIR/devices/md200/ei_db_1/ei_db"), "SELECT k, c FROM test_p3_kv"),
              std::vector<std::string>{"k1|11"});
  }
  // The master answers the exported row (reads go to the master), and a
  // write after the import, the next version of the fresh generation,
  // reaches every node's file of that generation.
  EXPECT_NE(scanValue(master(), id, "k1").find("\n11\n"), std::string::npos) << scanValue(master(), id, "k1");
  ASSERT_TRUE(writeToMaster({id, "table=test_p3_kv", "key=k1", "update:c:u64=33"}, &out)) << out;
  EXPECT_NE(scanValue(master(), id, "k1").find("\n33\n"), std::string::npos) << scanValue(master(), id, "k1");
  for (int n = 0; n < 3; n++) {
    std::string file = m_run.nodePath(n, "QIR/devices/md200/ei_db_1/ei_db");
    EXPECT_TRUE(pollUntil([&] {
      return queryRows(file, "SELECT k, c FROM test_p3_kv") == std::vector<std::string>{"k1|33"};
    })) << n;
  }
  EXPECT_EQ(oplogCount("import-lock"), 1u);
  EXPECT_EQ(oplogCount("import-unlock"), 1u);

  // A name the cluster does not have: generation 0 on every node.
  std::string renamed = m_run.nodePath(kClientNode, std::string("tmp") + (kExportDir + 4) + "/ei_new.tgz");
  std::string stage = m_run.path() + "/renamed";
  ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
  ASSERT_EQ(system(("/bin/tar -xzf '" + package + "' -C '" + stage + "' && mv '" + stage + "/ei_db' '" +
                    stage + "/ei_new' && /usr/bin/sqlite3 '" + stage +
                    "/kemo_metadata.db' \"UPDATE db_instance_record SET db_file_name='ei_new' WHERE "
                    "db_file_name='ei_db'\" && /bin/tar -czf '" +
                    renamed + "' -C '" + stage + "' -- ExportProductSN.ini ei_new kemo_metadata.db")
                       .c_str()),
            0);
  out = toMaster({"import-db", "ei_new", std::string(kExportDir) + "/ei_new.tgz"});
  EXPECT_NE(out.find("ack opcode=56 result=0"), std::string::npos) << out;
  for (int n = 0; n < 3; n++) {
    EXPECT_TRUE(pathExists(m_run.nodePath(n, "QIR/devices/md200/ei_new_0/ei_new"))) << n;
  }
}

}  // namespace
