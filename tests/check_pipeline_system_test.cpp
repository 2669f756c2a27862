// System test of the check pipeline on a real master: requests sent with
// kemo-client to node 0 of a three-node cluster are refused by the DB-id
// step or the checks with the codes users see. The metadata database is the
// one database every node hosts; writes that pass their check are proposed,
// which the Paxos wrapper does not take yet, so they are not exercised here.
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
    std::vector<std::string> args = {"exec", "0", "--", buildProgram("tools/kemo-client")};
    args.insert(args.end(), c.command.begin(), c.command.end());
    std::string out;
    ASSERT_EQ(launcher(args, &out), 0) << out;
    EXPECT_NE(out.find(c.reply), std::string::npos) << out;
  }
}

}  // namespace
