// The request entry's scan, close and open over the real bus with the DB
// instance registry registered by its init row: where each request goes
// follows the registered database's state. The entry alone (no registry) is
// tested in messaging/serv_rpm_test.cpp.
#include "instance/inst_manager.h"

#include <gtest/gtest.h>

#include "messaging/serv_rpm.h"
#include "messaging/serv_test_bus.h"

namespace {

using namespace servtest;

// Scan, close and open ask the registry: a registered database that is
// recovering or ready goes to its read queue (the queue refuses with 3 for
// now), one in any other state to the check pipeline (which refuses with -1
// while it does not exist), an unregistered one is answered with 3.
class ServRpmRegistryTest : public ServBusTest {
 protected:
  void SetUp() override {
    ServBusTest::SetUp();
    instTestReset();
    ASSERT_EQ(initInstManager(), 0);
    const struct {
      int32_t id;
      const char *name;
      uint8_t state;
    } dbs[] = {
        {7, "ready.db", KEMO_DB_INST_READY},
        {8, "recovering.db", KEMO_DB_INST_RECOVERING},
        {9, "created.db", KEMO_DB_INST_CREATED},
        {10, "flushing.db", KEMO_DB_INST_FLUSHING},
    };
    for (const auto &db : dbs) {
      DbInstance inst = {};
      snprintf(inst.dbName, sizeof(inst.dbName), "%s", db.name);
      inst.dbId = db.id;
      inst.paxosId = -1;
      inst.instState = db.state;
      ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0) << db.name;
    }
  }
  void TearDown() override {
    finiInstManager();
    instTestReset();
    ServBusTest::TearDown();
  }
};

TEST_F(ServRpmRegistryTest, ScanCloseAndOpenFollowTheRegisteredState) {
  const char *const kReadQueue = "KEMO server proc client scan req fail, insert req to disk queue fail.";
  const char *const kCheckQueue = "KEMO Server add client scan request info to check queue fail.";
  struct Case {
    const char *what;
    uint64_t opcode;
    std::vector<uint8_t> payload;
    int32_t code;
    const char *line;  // the handler's line that shows where the request went
  };
  const std::vector<Case> cases = {
      {"scan of a ready database", 25, dbIdPayload(26, 7), 3, kReadQueue},
      {"scan of a recovering database", 25, dbIdPayload(26, 8), 3, kReadQueue},
      {"close of a ready database", 22, dbIdPayload(22, 7), 3, kReadQueue},
      {"scan of a created database", 25, dbIdPayload(26, 9), -1, kCheckQueue},
      {"close of a flushing database", 22, dbIdPayload(22, 10), -1, kCheckQueue},
      {"scan of all databases, two not readable", 25, dbIdPayload(26, -1), -1, kCheckQueue},
      {"scan of an unregistered id", 25, dbIdPayload(26, 11), 3, "db(11) is not exist."},
      {"open of a ready database", 48, namePayload(48, "ready.db"), -1, kReadQueue},
      {"open of a recovering database", 48, namePayload(48, "recovering.db"), -1, kReadQueue},
      {"open of a created database", 48, namePayload(48, "created.db"), -1, "db(created.db) is not ready."},
      {"open of every database", 48, namePayload(48, "kemo"), -1, "db(kemo) is not ready."},
      {"open of a name that only starts like one", 48, namePayload(48, "ready"), 3,
       "db(ready) is not exist."},
  };
  setServer(KEMO_NORMAL_STATE, KEMO_SERV_MASTER_ROLE);
  for (const Case &c : cases) {
    refillLogBuckets();
    size_t before = logCount(c.line);
    Call &call = newCall();
    ASSERT_EQ(sendBytes(kServer, kServer, c.opcode, c.payload, &call), 0) << c.what;
    ASSERT_TRUE(waitCall(call)) << c.what;
    EXPECT_EQ(call.opcode, KEMO_ERROR_REPLY_OPCODE) << c.what;
    EXPECT_EQ(call.item1(), c.code) << c.what;
    EXPECT_EQ(logCount(c.line) - before, 1u) << c.what;
  }
}

}  // namespace
