// The follower's versions over messages built with the messaging writers and
// carried through bytes: publications and version notices move them forward
// only, for the table they name; a publication of a table not subscribed (yet)
// is refused; an invalid notice makes the table be subscribed afresh; a
// resubscription reports what was received.
#include "tools/client/follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/payload_test_util.h"
#include "messaging/pub_payload.h"
#include "messaging/set_payload.h"

namespace {

constexpr int32_t kDb = 5;

// A committed write of table "t1" published as version, confirming registered.
ArchivePtr publication(const char *table, uint64_t registered, uint64_t version) {
  // The checks here are EXPECT and not ASSERT, because a fatal assertion returns without a value
  // and cannot stand in a function that returns one.
  SetOpDes *des = createSetOpDes();
  EXPECT_NE(des, nullptr);
  KemoValue one{};
  one.type = KEMO_VALUE_INT32;
  one.value.i32 = 1;
  addSetDBIdToArch(des->archive, kDb);
  createKemoSetOp(des, table, "k", "c", &one, SET_OP_INSERT);
  EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
  // The publish operation goes in after the set operation, because notePublication takes the last
  // operation for the publication.
  EXPECT_EQ(OArchiveStartObjOper(des->archive, PUB_OP_PUBLISH), 0);
  EXPECT_EQ(OArchivePubInfo(des->archive, kDb, KEMO_DB_DEFAULT_NAME, table, registered, version), 0);
  // The message is made before des is destroyed, since it is built from the archive des holds.
  ArchivePtr out = wire(des->archive);
  destorySetOpDes(des);
  return out;
}

// Carries a single operation. The tests also send it under opcodes that do not fit it, to check
// that both the message opcode and the operation inside are looked at.
ArchivePtr notice(const char *table, uint64_t version) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_OP_DB_VERSION);
  OArchiveSyncDbInfo(a.get(), kDb, table, version);
  return wire(a.get());
}

// No operation is started explicitly here, just as noteInvalid starts none before reading.
ArchivePtr invalid(const char *table) {
  ArchivePtr a(createArchiveObj());
  OArchivePubInvalidNotify(a.get(), kDb, table);
  return wire(a.get());
}

// The rows run in order against the same two records, so each expectation builds on the rows
// before it; moving or removing a row changes what later ones should see.
TEST(Follower, MessagesMoveTheVersionsOfTheirTableForwardOnly) {
  struct Step {
    const char *name;
    uint64_t opcode;
    ArchivePtr message;
    int index;  // the table it concerns
    bool fresh;
    bool refused;
    bool registered;  // of t1 afterwards
    uint64_t tableVersion, dbVersion;
  };
  std::vector<Step> steps;
  // The server publishes as soon as it has registered the subscription; the
  // answer can reach the client after the first publications.
  steps.push_back(
      {"publication before the answer", 16, publication("t1", 10, 11), 0, false, true, false, 0, 0});
  // The table is found, hence index 0, but an unregistered table ignores the notice, and only
  // publications are ever refused.
  steps.push_back({"notice before the answer", 69, notice("t1", 11), 0, false, false, false, 0, 0});
  // A null message stands for the answer to the subscription. The loop then calls
  // followerSubscribed with 10 and does not check the index or the two flags of this row.
  steps.push_back({"answer", 0, nullptr, -1, false, false, true, 10, 10});
  // The same publication as in the first row: now the table is registered and 11 is above 10, so
  // it is taken.
  steps.push_back(
      {"the publication sent again", 16, publication("t1", 10, 11), 0, true, false, true, 11, 11});
  steps.push_back({"publication", 16, publication("t1", 11, 12), 0, true, false, true, 12, 12});
  steps.push_back({"the same again", 16, publication("t1", 11, 12), 0, false, false, true, 12, 12});
  steps.push_back({"an older one", 16, publication("t1", 10, 11), 0, false, false, true, 12, 12});
  // Only the database version moves, which leaves the pair at 12 and 15 for the rows that follow.
  steps.push_back({"notice", 69, notice("t1", 15), 0, true, false, true, 12, 15});
  steps.push_back({"older notice", 69, notice("t1", 14), 0, false, false, true, 12, 15});
  // The index and the refusal concern t2, while the last three values are still those of t1 and
  // must not change.
  steps.push_back({"table never subscribed", 16, publication("t2", 0, 20), 1, false, true, true, 12, 15});
  steps.push_back({"unknown table", 16, publication("t9", 0, 21), -1, false, false, true, 12, 15});
  // The payload is a valid notice with a newer version, so only the message opcode keeps it from
  // being taken.
  steps.push_back({"another kind", 9, notice("t1", 30), -1, false, false, true, 12, 15});
  // Here the message opcode fits, but the last operation is not PUB_OP_PUBLISH, so no table is
  // concerned.
  steps.push_back({"a notice as a publication", 16, notice("t1", 30), -1, false, false, true, 12, 15});
  // Version 16 is above both 12 and 15, so the two versions meet again.
  steps.push_back({"next publication", 16, publication("t1", 12, 16), 0, true, false, true, 16, 16});
  steps.push_back({"invalid notice", 84, invalid("t1"), 0, true, false, false, 16, 16});
  // Version 17 is newer than 16, yet it is refused because the invalid notice ended the
  // registration.
  steps.push_back({"publication after it", 16, publication("t1", 16, 17), 0, false, true, false, 16, 16});

  std::vector<FollowedTable> tables = {{kDb, "t1", false, 0, 0}, {kDb, "t2", false, 0, 0}};
  for (Step &step : steps) {
    SCOPED_TRACE(step.name);
    if (step.message == nullptr) {
      followerSubscribed(&tables[0], 10);
    } else {
      FollowerNoted noted = followerNote(&tables, step.opcode, step.message.get());
      EXPECT_EQ(noted.table, step.index);
      EXPECT_EQ(noted.fresh, step.fresh);
      EXPECT_EQ(noted.refused, step.refused);
    }
    EXPECT_EQ(tables[0].registered, step.registered);
    EXPECT_EQ(tables[0].tableVersion, step.tableVersion);
    EXPECT_EQ(tables[0].dbVersion, step.dbVersion);
    EXPECT_FALSE(tables[1].registered);  // never subscribed: nothing moves it
    EXPECT_EQ(tables[1].tableVersion, 0u);
  }
}

// Checks the requests first as structures, then the resubscription once more as read back from its
// serialised payload.
TEST(Follower, RequestsCarryTheVersionsAndTheEpoch) {
  std::vector<FollowedTable> tables = {{kDb, "t1", false, 0, 0}, {7, "t2", false, 0, 0}};
  ClientRequest request;
  EXPECT_FALSE(followerResubscription(tables, 99, &request));  // nothing registered yet
  // t2 is not registered and can still be subscribed. Its database id 7 differs from kDb, so
  // picking the wrong record would show.
  followerSubscription(tables[1], &request);
  EXPECT_EQ(request.opcode, PUB_OP_SUBSCRIBE);
  ASSERT_EQ(request.subscriptions.size(), 1u);
  EXPECT_EQ(request.subscriptions[0].dbId, 7);
  EXPECT_STREQ(request.subscriptions[0].table, "t2");

  // The fields are set directly because followerSubscribed would make both versions equal; with 12
  // and 15, a mix-up of the two would be noticed.
  tables[0].registered = true;
  tables[0].tableVersion = 12;
  tables[0].dbVersion = 15;
  ASSERT_TRUE(followerResubscription(tables, 99, &request));
  EXPECT_EQ(request.opcode, PUB_OP_ALL_SUBSCRIBE);
  EXPECT_TRUE(request.hasEpoch);
  EXPECT_EQ(request.epoch, 99u);
  ASSERT_EQ(request.subscriptions.size(), 1u);  // t2 is not registered
  EXPECT_EQ(request.subscriptions[0].dbId, kDb);
  EXPECT_STREQ(request.subscriptions[0].table, "t1");
  EXPECT_EQ(request.subscriptions[0].tableVersion, 12u);
  EXPECT_EQ(request.subscriptions[0].dbVersion, 15u);
  ArchiveObj *payload = nullptr;
  // The 2 and 12 passed here come back below as the subscriber's node and sid.
  ASSERT_EQ(buildClientRequest(&request, 2, 12, &payload), 0);
  ArchivePtr sent = wire(payload);
  freeArchiveObj(payload);
  SubInfo info{};
  uint64_t opcode = 0;
  uint64_t epoch = 0;
  // The reads follow the payload's order: the operation, its one subscription, then the session
  // epoch.
  ASSERT_EQ(IArchiveStartObjOper(sent.get(), &opcode), ARCHIVE_OK);
  EXPECT_EQ(opcode, PUB_OP_ALL_SUBSCRIBE);
  ASSERT_EQ(IArchiveSubinfo(sent.get(), &info), 0);
  ASSERT_EQ(IArchiveSessionEpoch(sent.get(), &epoch), 0);
  EXPECT_EQ(info.nodeId, 2);
  EXPECT_EQ(info.sid, 12);
  EXPECT_EQ(info.tablePubVersion, 12u);
  EXPECT_EQ(info.dbPubVersion, 15u);
  EXPECT_EQ(epoch, 99u);
}

}  // namespace
