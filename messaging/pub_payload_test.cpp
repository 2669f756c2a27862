// Publication, subscription and session payloads: round trips, the two
// optional items with their defaults, readers that refuse missing items, and
// a publication appended behind a committed transaction.
#include "messaging/pub_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"
#include "messaging/set_payload.h"

namespace {

// Checks the payload writers and readers against each other. The tests fill an archive, pass it
// through wire and read from the archive that comes back, so a value has to survive the transfer
// and not merely the write. Where an item must be absent, the archive is filled with plain put
// calls instead of the payload writer. A failed read leaves an error on the archive, so the tests
// clear it, or expect the reader to have done so, before they rely on a later result. sampleSub
// supplies the subscription that the first two tests share.
SubInfo sampleSub() {
  SubInfo sub{};
  sub.nodeId = 3;
  sub.sid = 17;
  sub.dbId = 9;
  sub.dbPubVersion = 1ULL << 40;
  sub.tableName = "disk_tbl";
  sub.tablePubVersion = 77;
  sub.dbName = "cfg_db";
  return sub;
}

TEST(SubscriptionPayload, RoundTripWithNameAndEpoch) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_OP_SUBSCRIBE);
  ASSERT_EQ(OArchiveSubinfo(a.get(), sampleSub()), 0);
  // The epoch needs 40 bits, as does the database version 1 << 40 in the sample, so a step that
  // kept only 32 bits would fail the comparisons below.
  ASSERT_EQ(OArchiveSessionEpoch(a.get(), 0xabcdef0123ULL), 0);
  ArchivePtr got = wire(a.get());

  SubInfo sub{};
  ASSERT_EQ(IArchiveSubinfo(got.get(), &sub), 0);
  EXPECT_EQ(sub.nodeId, 3);
  EXPECT_EQ(sub.sid, 17);
  EXPECT_EQ(sub.dbId, 9);
  EXPECT_EQ(sub.dbPubVersion, 1ULL << 40);
  EXPECT_STREQ(sub.tableName, "disk_tbl");
  EXPECT_EQ(sub.tablePubVersion, 77u);
  const char *name = nullptr;
  // The name has a reader of its own although OArchiveSubinfo wrote it from dbName; this keeps it
  // optional for IArchiveSubinfo.
  ASSERT_EQ(IArchivePubNameInfo(got.get(), &name), 0);
  EXPECT_STREQ(name, "cfg_db");
  uint64_t epoch = 0;
  ASSERT_EQ(IArchiveSessionEpoch(got.get(), &epoch), 0);
  EXPECT_EQ(epoch, 0xabcdef0123ULL);
}

TEST(SubscriptionPayload, MissingNameAndEpochReadAsDefaultsAndClearCleanly) {
  // As an older client writes it: no tag 51, no tag 4.
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_OP_SUBSCRIBE);
  // OArchiveSubinfo would add the database name too, so the six required items are put one by one.
  SubInfo in = sampleSub();
  a->ops->putU16(a.get(), PUB_TAG_NODE, in.nodeId);
  a->ops->putU16(a.get(), PUB_TAG_SID, in.sid);
  a->ops->putI32(a.get(), PUB_TAG_DBID, in.dbId);
  a->ops->putStr(a.get(), PUB_TAG_TABLE, in.tableName);
  a->ops->putU64(a.get(), PUB_TAG_VERSION, in.tablePubVersion);
  a->ops->putU64(a.get(), PUB_TAG_DB_VERSION, in.dbPubVersion);
  ArchivePtr got = wire(a.get());
  ArchiveObj *r = got.get();

  SubInfo sub{};
  ASSERT_EQ(IArchiveSubinfo(r, &sub), 0);
  const char *name = nullptr;
  // A missing name is reported and replaced at once: the return value is nonzero, yet the pointer
  // already holds the default.
  EXPECT_NE(IArchivePubNameInfo(r, &name), 0);
  EXPECT_STREQ(name, KEMO_DB_DEFAULT_NAME);
  // Without this the epoch read below could fail because of the name's leftover error and prove
  // nothing about its own missing item.
  r->ops->clearError(r);
  // Starts at 99 so that the 0 expected below must have been written by the reader.
  uint64_t epoch = 99;
  EXPECT_NE(IArchiveSessionEpoch(r, &epoch), 0);
  EXPECT_EQ(epoch, 0u);
  r->ops->clearError(r);
  EXPECT_EQ(r->ops->status(r), 0);
}

// Items of one payload with the reader that must refuse any one left out.
struct RequiredCase {
  const char *name;
  // One writer per required item, so that a single item can be left out by its index.
  std::vector<std::function<void(ArchiveObj *)>> items;
  std::function<int32_t(ArchiveObj *)> read;
};

TEST(PublicationPayloads, ReadersRefuseAnyMissingRequiredItem) {
  SubInfo sub{};
  int32_t id = 0;
  int32_t result = 0;
  int64_t signedVersion = 0;
  uint64_t v1 = 0;
  uint64_t v2 = 0;
  const char *text = nullptr;
  // These helpers return a writer bound to one tag. The tag is captured by value because the
  // returned lambda outlives the helper's argument.
  auto i32 = [](uint32_t tag) { return [tag](ArchiveObj *a) { a->ops->putI32(a, tag, 1); }; };
  auto u16 = [](uint32_t tag) { return [tag](ArchiveObj *a) { a->ops->putU16(a, tag, 1); }; };
  auto u64 = [](uint32_t tag) { return [tag](ArchiveObj *a) { a->ops->putU64(a, tag, 1); }; };
  auto i64 = [](uint32_t tag) { return [tag](ArchiveObj *a) { a->ops->putI64(a, tag, 1); }; };
  auto str = [](uint32_t tag) { return [tag](ArchiveObj *a) { a->ops->putStr(a, tag, "x"); }; };
  // The read lambdas hold references to the locals above, which therefore have to outlive this
  // list. The subscription and publication cases carry no database name, so their complete run
  // also shows that the name isn't required.
  std::vector<RequiredCase> cases = {
      {"subscription",
       {u16(PUB_TAG_NODE), u16(PUB_TAG_SID), i32(PUB_TAG_DBID), str(PUB_TAG_TABLE), u64(PUB_TAG_VERSION),
        u64(PUB_TAG_DB_VERSION)},
       [&](ArchiveObj *a) { return IArchiveSubinfo(a, &sub); }},
      {"publication",
       {i32(PUB_TAG_DBID), str(PUB_TAG_TABLE), u64(PUB_TAG_REGISTERED_VERSION), u64(PUB_TAG_VERSION)},
       [&](ArchiveObj *a) { return IArchivePubInfo(a, &id, &text, &v1, &v2); }},
      {"version notice",
       {i32(PUB_TAG_DBID), u64(PUB_TAG_VERSION)},
       [&](ArchiveObj *a) { return IArchiveSyncDbInfo(a, &id, &v1); }},
      {"version notice table",
       {str(PUB_TAG_TABLE)},
       [&](ArchiveObj *a) { return IArchiveSyncTblName(a, &text); }},
      {"gap acknowledgement",
       {i32(PUB_TAG_RESULT), i64(PUB_TAG_REGISTERED_VERSION)},
       [&](ArchiveObj *a) { return IArchiveRedoAck(a, &result, &signedVersion); }},
      {"invalid notice",
       {i32(PUB_TAG_DBID), str(PUB_TAG_TABLE)},
       [&](ArchiveObj *a) { return IArchivePubInvalidNotify(a, &id, &text); }},
  };
  for (const RequiredCase &c : cases) {
    // Runs one step past the last index. With six items, skip 0 to 5 each drop one item and skip 6
    // drops none; that last run proves the refusals come from the gap and not from a bad set of
    // items.
    for (size_t skip = 0; skip <= c.items.size(); skip++) {
      SCOPED_TRACE(std::string(c.name) + " without item " + std::to_string(skip));
      ArchivePtr a(createArchiveObj());
      OArchiveStartObjOper(a.get(), PUB_OP_PUBLISH);
      for (size_t i = 0; i < c.items.size(); i++) {
        if (i != skip) c.items[i](a.get());
      }
      ArchivePtr got = wire(a.get());
      if (skip == c.items.size()) {
        EXPECT_EQ(c.read(got.get()), 0);
      } else {
        EXPECT_NE(c.read(got.get()), 0);
      }
    }
  }
}

TEST(PublicationPayloads, PublicationAppendedBehindATransactionIsItsLastOperation) {
  SetOpDes *des = createSetOpDes();
  KemoValue value{};
  value.type = KEMO_VALUE_UINT32;
  value.value.u32 = 1;
  ASSERT_EQ(addSetDBIdToArch(des->archive, 4), 0);
  ASSERT_EQ(createKemoSetOp(des, "tbl_a", "k", "c", &value, SET_OP_INSERT), 0);
  ASSERT_EQ(addSetTableNameToArch(des->archive, des), 0);
  ArchivePtr committed = wire(des->archive);
  // The descriptor goes away here while committed is used to the end of the test, so the later
  // steps must not reach back into des.
  destorySetOpDes(des);

  // The table list is read first, from the transaction's last operation.
  ASSERT_EQ(mvArchiveObjLastOperPos(committed.get()), 0);
  const char *names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(getSetTableNamesFromArch(committed.get(), &names, &count), 0);
  ASSERT_EQ(count, 1u);
  // Appends to the received archive itself, leaving the transaction's operations in front of the
  // publication.
  ASSERT_EQ(OArchiveStartObjOper(committed.get(), PUB_OP_PUBLISH), 0);
  // With a count of one, the list read above is just the one table name and can serve directly as
  // the publication's table.
  ASSERT_EQ(OArchivePubInfo(committed.get(), 4, KEMO_DB_DEFAULT_NAME, names, 10, 11), 0);
  ArchivePtr published = wire(committed.get());

  // The reader works on the current operation, so the position must first move past the
  // transaction to the publication.
  ASSERT_EQ(mvArchiveObjLastOperPos(published.get()), 0);
  int32_t dbId = 0;
  const char *table = nullptr;
  uint64_t registered = 0;
  uint64_t version = 0;
  ASSERT_EQ(IArchivePubInfo(published.get(), &dbId, &table, &registered, &version), 0);
  EXPECT_EQ(dbId, 4);
  EXPECT_STREQ(table, "tbl_a");
  EXPECT_EQ(registered, 10u);
  EXPECT_EQ(version, 11u);
  // Operation 8 is now last: the table list is no longer found there.
  EXPECT_EQ(getSetTableNamesFromArch(published.get(), &names, &count), -1);
  EXPECT_EQ(opcodesOf(published.get()).back(), PUB_OP_PUBLISH);
}

TEST(PublicationPayloads, SubscriptionReplyCarriesVersionZero) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_OP_SUBSCRIBE);
  ASSERT_EQ(OArchivePubInfo(a.get(), 9, "cfg_db", "disk_tbl", 77, 0), 0);
  ArchivePtr got = wire(a.get());
  int32_t dbId = 0;
  const char *table = nullptr;
  uint64_t registered = 0;
  // Starts at 99, so the 0 checked below shows that version zero was really carried and not just
  // left in place.
  uint64_t version = 99;
  ASSERT_EQ(IArchivePubInfo(got.get(), &dbId, &table, &registered, &version), 0);
  EXPECT_EQ(registered, 77u);
  EXPECT_EQ(version, 0u);
  const char *name = nullptr;
  ASSERT_EQ(IArchivePubNameInfo(got.get(), &name), 0);
  EXPECT_STREQ(name, "cfg_db");
}

TEST(PublicationPayloads, VersionNoticeAndGapAcknowledgementRoundTrip) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_OP_DB_VERSION);
  ASSERT_EQ(OArchiveSyncDbInfo(a.get(), 6, "t", 1234), 0);
  ArchivePtr got = wire(a.get());
  int32_t dbId = 0;
  uint64_t version = 0;
  const char *table = nullptr;
  ASSERT_EQ(IArchiveSyncDbInfo(got.get(), &dbId, &version), 0);
  ASSERT_EQ(IArchiveSyncTblName(got.get(), &table), 0);
  EXPECT_EQ(dbId, 6);
  EXPECT_EQ(version, 1234u);
  EXPECT_STREQ(table, "t");

  ArchivePtr ack(createArchiveObj());
  OArchiveStartObjOper(ack.get(), 16);
  // The negative version would come back as a huge positive number if either side handled it as
  // unsigned.
  ASSERT_EQ(OArchiveRedoAck(ack.get(), 68, -5), 0);
  ArchivePtr gotAck = wire(ack.get());
  int32_t result = 0;
  int64_t held = 0;
  ASSERT_EQ(IArchiveRedoAck(gotAck.get(), &result, &held), 0);
  EXPECT_EQ(result, 68);
  EXPECT_EQ(held, -5);
}

// Neither side starts an operation here: the writer and the reader must agree on where items go in
// an archive that has none.
TEST(PublicationPayloads, InvalidNoticeWithoutAStartedOperationReadsBack) {
  ArchivePtr a(createArchiveObj());
  ASSERT_EQ(OArchivePubInvalidNotify(a.get(), 2, "gone"), 0);
  ArchivePtr got = wire(a.get());
  int32_t dbId = 0;
  const char *table = nullptr;
  ASSERT_EQ(IArchivePubInvalidNotify(got.get(), &dbId, &table), 0);
  EXPECT_EQ(dbId, 2);
  EXPECT_STREQ(table, "gone");
}

TEST(PublicationPayloads, ClientSideSiteAndTableReaders) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), PUB_OP_ALL_SUBSCRIBE);
  a->ops->putStr(a.get(), PUB_TAG_TABLE, "t");
  ArchivePtr got = wire(a.get());
  const char *site = nullptr;
  // Unlike the name and epoch readers, this one clears its own error, so the table read that
  // follows needs no clearError call.
  EXPECT_NE(IArchiveSiteinfo(got.get(), &site), 0);
  EXPECT_EQ(got->ops->status(got.get()), 0);  // cleared by the reader
  const char *table = nullptr;
  EXPECT_EQ(IArchiveObjTable(got.get(), &table), 0);
  EXPECT_STREQ(table, "t");
}

}  // namespace
