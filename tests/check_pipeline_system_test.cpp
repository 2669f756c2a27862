// System test of the check pipeline on a real master: requests sent with
// kemo-client to node 0 of a three-node cluster are refused by the DB-id
// step or the checks with the codes users see. The metadata database is the
// one database every node hosts; writes to disk databases that pass their
// check are proposed and replicated (replicated_write_system_test.cpp). An
// in-memory database is written on the master alone: its writes run the
// whole way, checked, written and answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system_test_util.h"

namespace {

class CheckPipelineSystem : public ClusterTest {};

TEST_F(CheckPipelineSystem, RefusedRequestsAreAnsweredWithTheirCheckCodes) {
  ASSERT_EQ(up(3), 0);
  struct Case {
    const char *name;
    std::vector<std::string> command;
    const char *reply;
  } cases[] = {
      {"write to an unregistered database", {"set", "99", "table=kv", "key=a", "insert:v:i64=1"}, "error 3"},
      {"write to a table no description names",
       {"set", "0", "table=nosuch", "key=a", "insert:v:i64=1"},
       "error 12"},
      {"update of a key the metadata database does not hold",
       {"set", "0", "table=db_instance_record", "key=zz", "update:id:i32=1"},
       "error 6"},
      {"flush of a disk database", {"flush-db", "0"}, "error 14"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = client(0, c.command);
    EXPECT_NE(out.find(c.reply), std::string::npos) << out;
  }
}

// Writes to an in-memory database created at run time: each answer in
// order, and the rows a scan then shows.
TEST_F(CheckPipelineSystem, InMemoryDatabaseTakesInsertsUpdatesAndDeletes) {
  ASSERT_EQ(up(3), 0);
  // The service's schema version, as the monitor gives it with a configure.
  ctl({"set", "schema_version", "20170937"});
  ctl({"op", "0", "configure"});
  ASSERT_TRUE(pollUntil([&] {
    return client(0, {"raw", "18", "op=18", "20:str=memdb", "19:str=test_p2", "21:i32=2"})
               .find("reply opcode=18 result=0") != std::string::npos;
  }));
  struct Step {
    const char *name;
    std::vector<std::string> command;
    const char *reply;
  } steps[] = {
      {"insert", {"set", "-2", "table=test_p2_kv", "key=a", "insert:v:i64=1"}, "ack opcode=45 result=0"},
      {"insert of a key present", {"set", "-2", "table=test_p2_kv", "key=a", "insert:v:i64=2"}, "error 5"},
      {"update", {"set", "-2", "table=test_p2_kv", "key=a", "update:v:i64=7"}, "ack opcode=45 result=0"},
      {"update of a missing key", {"set", "-2", "table=test_p2_kv", "key=zz", "update:v:i64=1"}, "error 6"},
      {"unknown table", {"set", "-2", "table=nosuch", "key=a", "insert:v:i64=1"}, "error 12"},
      {"scan", {"scan", "-2", "test_p2_kv", "col=v"}, "\n7\n(1 row)"},
      {"record version not the next",
       {"set", "-2", "table=test_p2_kv", "key=a", "update:kemo_resverved_version:u64=7"},
       "error 9"},
      {"record version the next",
       {"set", "-2", "table=test_p2_kv", "key=a", "update:kemo_resverved_version:u64=2"},
       "ack opcode=45 result=0"},
      {"scan of the version", {"scan", "-2", "test_p2_kv", "col=kemo_resverved_version"}, "\n2\n(1 row)"},
      {"insert of another key", {"set", "-2", "table=test_p2_kv", "key=b", "insert:v:i64=3"}, "result=0"},
      {"delete", {"set", "-2", "table=test_p2_kv", "key=a", "delete"}, "ack opcode=45 result=0"},
      {"scan after the delete", {"scan", "-2", "test_p2_kv", "col=k"}, "\n\"b\"\n(1 row)"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    std::string out = client(0, s.command);
    EXPECT_NE(out.find(s.reply), std::string::npos) << out;
  }
}

}  // namespace
