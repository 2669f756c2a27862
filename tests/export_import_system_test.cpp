// System test of export and import on a real three-node cluster: a client on
// node 2 exports a database as NAME.tgz into its node's directory; after the
// rows changed, importing the package brings the exported rows back on every
// node from the next generation (the old one gone), with import_seq moved on,
// the answer 56 with 0, and the import locked and unlocked at the monitor; a
// package of another storage system is refused by every node and leaves no
// generation behind. Waits are bounded polls.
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
  static std::vector<std::string> lines(const std::string &command) {
    std::vector<std::string> out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[1024];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    (void)pclose(pipe);
    return out;
  }

  // The generation directories "ei_db_N" of node id's store.
  std::vector<std::string> generations(int id) {
    std::vector<std::string> out;
    for (const std::string &name : lines("/bin/ls -1 -- '" + m_run.nodePath(id, "QIR/devices/md200") + "'")) {
      if (name.rfind(std::string(kDb) + "_", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::string scanValue(int id, const std::string &dbId, const std::string &key) {
    return client(id, {"scan", dbId, "test_p3_kv", "col=c", "where=k:eq:str=" + key});
  }

  // kemo-client on the client node, sent to the master, with a long wait.
  std::string toMaster(const std::vector<std::string> &words) {
    std::vector<std::string> all = {"--node", std::to_string(master()), "--timeout", "120"};
    all.insert(all.end(), words.begin(), words.end());
    return client(kClientNode, all);
  }
};

TEST_F(ExportImportSystem, ExportedRowsComeBackOnEveryNodeFromTheNextGeneration) {
  ASSERT_EQ(up(3), 0);
  std::string id = createDatabase(kDb, "test_p3_rc");
  ASSERT_FALSE(id.empty());
  std::string out;
  ASSERT_TRUE(writeToMaster(
      {id, "table=test_p3_kv", "key=k1", "insert:a:i32=1", "insert:b:i32=1", "insert:c:u64=11"}, &out))
      << out;
  ASSERT_EQ(mkdir(m_run.nodePath(kClientNode, std::string("tmp") + (kExportDir + 4)).c_str(), 0700), 0);

  out = toMaster({"export-db", kDb, kExportDir});
  ASSERT_NE(out.find("result=0"), std::string::npos) << out;
  std::string package =
      m_run.nodePath(kClientNode, std::string("tmp") + (kExportDir + 4) + "/" + kDb + ".tgz");
  std::vector<std::string> members = lines("/bin/tar -tzf '" + package + "' | sort");
  EXPECT_EQ(members, (std::vector<std::string>{"ExportProductSN.ini", kDb, "kemo_metadata.db"}));

  ASSERT_TRUE(writeToMaster({id, "table=test_p3_kv", "key=k1", "update:c:u64=22"}, &out)) << out;
  for (int n = 0; n < 3; n++) ASSERT_TRUE(generations(n) == std::vector<std::string>{"ei_db_0"}) << n;

  out = toMaster({"import-db", kDb, std::string(kExportDir) + "/" + kDb + ".tgz"});
  EXPECT_NE(out.find("ack opcode=56 result=0"), std::string::npos) << out;
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(pollUntil([&] { return generations(n) == std::vector<std::string>{"ei_db_1"}; }));
    std::string meta = m_run.nodePath(n, "QIR/devices/md200/kemo_metadata.db_0/kemo_metadata.db");
    EXPECT_EQ(queryRows(meta, "SELECT import_seq FROM db_instance_record WHERE db_file_name='ei_db'"),
              std::vector<std::string>{"1"});
  }
  std::string oplog = ctl({"oplog"});
  EXPECT_NE(oplog.find("import-lock"), std::string::npos) << oplog;
  EXPECT_NE(oplog.find("import-unlock"), std::string::npos) << oplog;
  for (int n = 0; n < 3; n++) {
    std::string opened = client(n, {"open-db", kDb});
    std::string nid = opened.substr(opened.find("id=") + 3);
    while (!nid.empty() && (nid.back() == '\n' || nid.back() == ' ')) nid.pop_back();
    EXPECT_TRUE(pollUntil([&] { return scanValue(n, nid, "k1").find("11") != std::string::npos; }))
        << n << ": " << scanValue(n, nid, "k1");
  }

  // A package of another storage system: every node refuses it, nothing new
  // stays, the import is unlocked.
  std::string stage = m_run.path() + "/other";
  ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
  ASSERT_EQ(system(("/bin/tar -xzf '" + package + "' -C '" + stage + "' && printf SN=OTHER0001 >'" + stage +
                    "/ExportProductSN.ini' && /bin/tar -czf '" + package + "' -C '" + stage +
                    "' -- ExportProductSN.ini ei_db kemo_metadata.db")
                       .c_str()),
            0);
  size_t unlocks = lines("true").size();
  (void)unlocks;
  out = toMaster({"import-db", kDb, std::string(kExportDir) + "/" + kDb + ".tgz"});
  EXPECT_NE(out.find("ack opcode=56 result=-1"), std::string::npos) << out;
  for (int n = 0; n < 3; n++) EXPECT_EQ(generations(n), std::vector<std::string>{"ei_db_1"}) << n;
  oplog = ctl({"oplog"});
  size_t count = 0;
  for (size_t at = oplog.find("import-unlock"); at != std::string::npos;
       at = oplog.find("import-unlock", at + 1)) {
    count++;
  }
  EXPECT_EQ(count, 2u) << oplog;
}

}  // namespace
