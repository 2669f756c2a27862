// Tests of the registry's read permission: by id, by name and for every
// database at once, against records in each instance state.
#include "instance/inst_manager.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/test_tmpdir.h"

namespace {

// Each test registers its records through add and then queries the permission checks by id and by
// name. TearDown empties the registry, so no record carries over into the next test.
class InstReadPermission : public testing::Test {
 protected:
  void TearDown() override { instTestReset(); }

  static void add(int32_t id, const char *name, uint8_t state) {
    DbInstance inst = {};
    snprintf(inst.dbName, sizeof(inst.dbName), "%s", name);
    inst.dbId = id;
    inst.paxosId = -1;
    inst.instState = state;
    // A failed ASSERT_EQ returns from add only; the calling test carries on without the record.
    ASSERT_EQ(instTestAddDbInst(&inst, nullptr), 0);
  }
};

// Neither 0 nor 1, so a check that returns without writing the flag can be told from one that
// answered.
constexpr uint8_t kUntouched = 0xAA;

TEST_F(InstReadPermission, RegisteredDatabaseIsReadableWhileRecoveringOrReady) {
  const struct {
    uint8_t state;
    uint8_t canRead;
  } cases[] = {
      {KEMO_DB_INST_CREATED, 0},  {KEMO_DB_INST_RECOVERING, 1}, {KEMO_DB_INST_READY, 1},
      {KEMO_DB_INST_FLUSHING, 0}, {KEMO_DB_INST_NOT_READY, 0},
  };
  for (const auto &c : cases) {
    // TearDown runs once after the whole loop, so each case must drop the previous "db.five"
    // itself before registering id 5 again.
    instTestReset();
    add(5, "db.five", c.state);
    uint8_t byId = kUntouched;
    uint8_t byName = kUntouched;
    // The cast prints the state as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(checkDbInstCanReadById(5, &byId), 0) << int(c.state);
    EXPECT_EQ(checkDbInstCanReadByName("db.five", &byName), 0) << int(c.state);
    EXPECT_EQ(byId, c.canRead) << int(c.state);
    EXPECT_EQ(byName, c.canRead) << int(c.state);
  }
}

TEST_F(InstReadPermission, UnregisteredDatabaseFailsAndLeavesTheFlag) {
  add(5, "db.five", KEMO_DB_INST_READY);
  uint8_t flag = kUntouched;
  EXPECT_EQ(checkDbInstCanReadById(6, &flag), -1);
  EXPECT_EQ(checkDbInstCanReadByName("db.six", &flag), -1);
  // "db.fiv" is a prefix of the registered "db.five", so a lookup comparing only the shorter
  // length would wrongly find it.
  EXPECT_EQ(checkDbInstCanReadByName("db.fiv", &flag), -1) << "whole names only";
  EXPECT_EQ(checkDbInstCanReadByName(nullptr, &flag), -1);
  EXPECT_EQ(flag, kUntouched);
}

// Id -1 and the names "kemo" and "KEMO_DB_DEFAULT_NAME" ask for every record:
// readable only while none of them is in another state.
TEST_F(InstReadPermission, AllDatabasesAreReadableOnlyWhenEachOneIs) {
  // Asks by id -1 and by both special names, expects the three answers to agree, and returns the
  // one by id for the caller to compare.
  auto all = [](const char *what) {
    uint8_t byId = kUntouched;
    uint8_t byKemo = kUntouched;
    uint8_t byDefault = kUntouched;
    EXPECT_EQ(checkDbInstCanReadById(-1, &byId), 0) << what;
    EXPECT_EQ(checkDbInstCanReadByName("kemo", &byKemo), 0) << what;
    EXPECT_EQ(checkDbInstCanReadByName("KEMO_DB_DEFAULT_NAME", &byDefault), 0) << what;
    EXPECT_EQ(byKemo, byId) << what;
    EXPECT_EQ(byDefault, byId) << what;
    return byId;
  };
  EXPECT_EQ(all("empty registry"), 1);
  add(1, "a.db", KEMO_DB_INST_READY);
  add(2, "b.db", KEMO_DB_INST_RECOVERING);
  EXPECT_EQ(all("ready and recovering"), 1);
  // The earlier two records stay registered, so this single flushing one is what turns the answer
  // from 1 to 0.
  add(3, "c.db", KEMO_DB_INST_FLUSHING);
  EXPECT_EQ(all("one flushing"), 0);
}

}  // namespace
