// Snapshot-sync payload: a report of several databases and its answer
// through the wire, older senders without the optional items, reports
// missing required items, and the holder's magic.
#include "messaging/snapshot_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"

namespace {

// Checks the codecs by writing archives, passing them through wire and reading the outcome back,
// and checks the holder's release rule. sampleRecord fills the fields with non-zero values so that
// a lost field shows up, while reportWithout builds operation 63 by hand because the real writer
// cannot leave an item out. Archives with several operations are placed with moveToOper before
// each read; those holding a single one are read straight from wire.
SyncDbInfo sampleRecord(const char *name) {
  SyncDbInfo record{};
  record.nodeId = 2;
  record.dbName = name;
  record.version = 123456789012ULL;
  record.synced = 1;
  record.valid = 1;
  record.clusterEpoch = 44;
  record.dbSnapshotEpoch = 0xdeadbeef;
  record.force = 1;
  return record;
}

TEST(SnapshotSync, ReportAndAnswerRoundTrip) {
  SnapshotSyncDes *holder = createSnapshotSyncDes();
  ASSERT_NE(holder, nullptr);
  SyncDbInfo first = sampleRecord("kemo_metadata.db");
  SyncDbInfo second = sampleRecord("cfg_db");
  // The second record has both flags at 0 and the first has them at 1, so the test sees each value
  // survive the trip.
  second.synced = 0;
  second.force = 0;
  ASSERT_EQ(addSyncDBInfoToArch(holder->archive, &first), 0);
  ASSERT_EQ(addSyncDBInfoToArch(holder->archive, &second), 0);
  ArchivePtr request = wire(holder->archive);
  // The holder can go before the reads because they use only request, the archive that wire
  // returned.
  destorySnapshotSyncDes(holder);

  // The master walks the report and answers each operation in order.
  ArchivePtr answer(createArchiveObj());
  std::vector<uint64_t> ops = opcodesOf(request.get());
  ASSERT_EQ(ops, (std::vector<uint64_t>{SNAPSHOT_OP_DB_INFO, SNAPSHOT_OP_DB_INFO}));
  const SyncDbInfo *sent[] = {&first, &second};
  for (uint32_t i = 0; i < ops.size(); i++) {
    moveToOper(request.get(), i);
    SyncDbInfo got{};
    ASSERT_EQ(getSyncDBInfoFromArch(request.get(), &got), 0);
    EXPECT_EQ(got.nodeId, sent[i]->nodeId);
    EXPECT_STREQ(got.dbName, sent[i]->dbName);
    EXPECT_EQ(got.version, sent[i]->version);
    EXPECT_EQ(got.synced, sent[i]->synced);
    EXPECT_EQ(got.valid, 0);  // never taken from the wire
    EXPECT_EQ(got.clusterEpoch, sent[i]->clusterEpoch);
    EXPECT_EQ(got.dbSnapshotEpoch, sent[i]->dbSnapshotEpoch);
    EXPECT_EQ(got.force, sent[i]->force);
    // The two answers differ in every field: i = 0 gives result 1 with SNAPSHOT_NODE_REFUSED, i =
    // 1 gives result 2 with node 0. The name is borrowed from request, which outlives the loop.
    SyncNodeInfo result = {static_cast<uint16_t>(i + 1), i == 0 ? SNAPSHOT_NODE_REFUSED : uint16_t{0},
                           got.dbName};
    ASSERT_EQ(addSyncNodeInfoToArch(answer.get(), &result), 0);
  }
  ArchivePtr reply = wire(answer.get());
  // Answers are matched to reports by position alone, so reply operation i must carry the name of
  // sent[i].
  for (uint32_t i = 0; i < 2; i++) {
    moveToOper(reply.get(), i);
    SyncNodeInfo result{};
    ASSERT_EQ(getSyncNodeInfoFromArch(reply.get(), &result), 0);
    EXPECT_EQ(result.result, i + 1);
    EXPECT_EQ(result.sourceNode, i == 0 ? SNAPSHOT_NODE_REFUSED : 0);
    EXPECT_STREQ(result.dbName, sent[i]->dbName);
  }
}

// Operation 63 built item by item, leaving out the items named.
ArchivePtr reportWithout(std::vector<uint32_t> leftOut) {
  // The items stand in the order the real writer uses. Their values (2, "db", 9, 1, 5, 6, 1) are
  // repeated as expectations in the older-sender test, so change both together.
  struct Item {
    uint32_t tag;
    std::function<void(ArchiveObj *)> put;
  } items[] = {
      {SNAPSHOT_TAG_NODE, [](ArchiveObj *a) { a->ops->putU16(a, SNAPSHOT_TAG_NODE, 2); }},
      {SNAPSHOT_TAG_DB_NAME, [](ArchiveObj *a) { a->ops->putStr(a, SNAPSHOT_TAG_DB_NAME, "db"); }},
      {SNAPSHOT_TAG_VERSION, [](ArchiveObj *a) { a->ops->putU64(a, SNAPSHOT_TAG_VERSION, 9); }},
      {SNAPSHOT_TAG_SYNCED, [](ArchiveObj *a) { a->ops->putI32(a, SNAPSHOT_TAG_SYNCED, 1); }},
      {SNAPSHOT_TAG_CLUSTER_EPOCH, [](ArchiveObj *a) { a->ops->putU32(a, SNAPSHOT_TAG_CLUSTER_EPOCH, 5); }},
      {SNAPSHOT_TAG_SNAPSHOT_EPOCH, [](ArchiveObj *a) { a->ops->putU32(a, SNAPSHOT_TAG_SNAPSHOT_EPOCH, 6); }},
      {SNAPSHOT_TAG_FORCE, [](ArchiveObj *a) { a->ops->putU8(a, SNAPSHOT_TAG_FORCE, 1); }},
  };
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), SNAPSHOT_OP_DB_INFO);
  for (const Item &item : items) {
    bool skip = false;
    // An item is dropped if its tag occurs anywhere in leftOut; an empty list yields a complete
    // report.
    for (uint32_t tag : leftOut) skip = skip || tag == item.tag;
    if (!skip) item.put(a.get());
  }
  return wire(a.get());
}

TEST(SnapshotSync, OlderSenderWithoutEpochOrForceIsReadWithZeros) {
  // epoch and force are the expected results: the item left out reads as 0, while the one still
  // sent keeps its 6 or 1.
  struct Case {
    const char *name;
    std::vector<uint32_t> leftOut;
    uint32_t epoch;
    uint8_t force;
  } cases[] = {
      {"no snapshot epoch", {SNAPSHOT_TAG_SNAPSHOT_EPOCH}, 0, 1},
      {"no force flag", {SNAPSHOT_TAG_FORCE}, 6, 0},
      {"neither", {SNAPSHOT_TAG_SNAPSHOT_EPOCH, SNAPSHOT_TAG_FORCE}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case without an epoch is the strictest: force is read after the missing item and must
    // still come out as 1, which works only if the reader clears the error in between.
    ArchivePtr got = reportWithout(c.leftOut);
    SyncDbInfo record{};
    ASSERT_EQ(getSyncDBInfoFromArch(got.get(), &record), 0);
    EXPECT_EQ(record.nodeId, 2);
    EXPECT_STREQ(record.dbName, "db");
    EXPECT_EQ(record.version, 9u);
    EXPECT_EQ(record.synced, 1);
    EXPECT_EQ(record.clusterEpoch, 5u);
    EXPECT_EQ(record.dbSnapshotEpoch, c.epoch);
    EXPECT_EQ(record.force, c.force);
    // A tolerated gap must not leave its error in the archive, where it would fail the next status
    // check.
    EXPECT_EQ(got->ops->status(got.get()), 0);
  }
}

TEST(SnapshotSync, ReportMissingARequiredItemIsRefused) {
  for (uint32_t tag : {SNAPSHOT_TAG_NODE, SNAPSHOT_TAG_DB_NAME, SNAPSHOT_TAG_VERSION, SNAPSHOT_TAG_SYNCED,
                       SNAPSHOT_TAG_CLUSTER_EPOCH}) {
    SCOPED_TRACE(tag);
    ArchivePtr got = reportWithout({tag});
    // Starts out filled, so the null dbName expected below can only come from the reader's reset.
    SyncDbInfo record = sampleRecord("stale");
    EXPECT_EQ(getSyncDBInfoFromArch(got.get(), &record), -1);
    EXPECT_EQ(record.dbName, nullptr);  // nothing half-read is left behind
  }
  // The report is complete here, so the -1 is due to the null record alone.
  EXPECT_EQ(getSyncDBInfoFromArch(reportWithout({}).get(), nullptr), -1);
}

// Operation 61 has no optional items. Each pass leaves out one of the three and expects some
// non-zero status, not a particular value, since the reader hands on the archive's own.
TEST(SnapshotSync, AnswerMissingAnItemIsRefused) {
  for (uint32_t skip : {SNAPSHOT_TAG_RESULT, SNAPSHOT_TAG_NODE, SNAPSHOT_TAG_DB_NAME}) {
    SCOPED_TRACE(skip);
    ArchivePtr a(createArchiveObj());
    OArchiveStartObjOper(a.get(), SNAPSHOT_OP_RESULT);
    if (skip != SNAPSHOT_TAG_RESULT) a->ops->putU16(a.get(), SNAPSHOT_TAG_RESULT, 2);
    if (skip != SNAPSHOT_TAG_NODE) a->ops->putU16(a.get(), SNAPSHOT_TAG_NODE, 0);
    if (skip != SNAPSHOT_TAG_DB_NAME) a->ops->putStr(a.get(), SNAPSHOT_TAG_DB_NAME, "db");
    ArchivePtr got = wire(a.get());
    SyncNodeInfo result{};
    EXPECT_NE(getSyncNodeInfoFromArch(got.get(), &result), 0);
  }
}

TEST(SnapshotSync, HolderWithDamagedMagicIsNotFreed) {
  SnapshotSyncDes *holder = createSnapshotSyncDes();
  ASSERT_NE(holder, nullptr);
  // With the magic wrong, the destroy call returns before it touches the archive or the block.
  holder->magic = 0;
  destorySnapshotSyncDes(holder);
  // Still ours (a freed holder would fault here under AddressSanitizer).
  EXPECT_NE(holder->archive, nullptr);
  // Putting the magic back lets the second call really release the holder; without it the test
  // would leak both the holder and its archive.
  holder->magic = SNAPSHOT_SYNC_DES_MAGIC;
  destorySnapshotSyncDes(holder);
}

TEST(SnapshotSync, WritersRefuseMissingRecords) {
  ArchivePtr a(createArchiveObj());
  // Both null records are turned down before an operation is opened, so the archive is still empty
  // when the last case uses it.
  EXPECT_EQ(addSyncDBInfoToArch(a.get(), nullptr), -1);
  EXPECT_EQ(addSyncNodeInfoToArch(a.get(), nullptr), -1);
  // A null name passes the writer's pointer checks, as only record and archive are tested there;
  // the -1 comes from the status check after the puts.
  SyncDbInfo noName = sampleRecord(nullptr);
  EXPECT_EQ(addSyncDBInfoToArch(a.get(), &noName), -1);
}

}  // namespace
