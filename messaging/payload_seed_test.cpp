// The payload archives kept as seeds of the archive reader's fuzz corpus
// (syslib/archive/fuzz/corpus/payload-*). The test pins the wire form of the
// payloads: today's writers must still produce the committed bytes, and the
// readers must still read them. After a deliberate change of a payload or of
// the archive format, rewrite the seeds with
//   kemo_messaging_test --gtest_also_run_disabled_tests --gtest_filter='PayloadSeeds.DISABLED_Write'
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"
#include "messaging/pub_payload.h"
#include "messaging/result_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "messaging/snapshot_payload.h"

namespace {

// Built from __FILE__, the path the compiler was given, so the tests need the source tree at that
// place when they run, not just the binary. The ".." stays in the path and is resolved when a file
// is opened.
const std::filesystem::path kCorpus =
    std::filesystem::path(__FILE__).parent_path() / "../syslib/archive/fuzz/corpus";

// The order of the calls is part of the result: moving one changes the bytes and fails the
// comparison with the committed seed.
ArchivePtr scanSeed() {
  ArchivePtr a(createArchiveObj());
  ArchiveObj *w = a.get();
  // The zero byte in the middle shows a cut: a writer that took the blob for a C string would keep
  // 2 of the 4 bytes.
  static const uint8_t bytes[] = {0xde, 0xad, 0x00, 0xef};
  KemoValue text{};
  text.type = KEMO_VALUE_STRING;
  // Holds % and _, the wildcards of SQL LIKE, in a value for a "contains" condition; the archive
  // has to carry them as plain text.
  text.value.str = "disk%_1";
  KemoValue blob{};
  blob.type = KEMO_VALUE_BLOB;
  blob.value.blob = bytes;
  blob.length = sizeof(bytes);
  KemoValue number{};
  number.type = KEMO_VALUE_UINT64;
  // 9223372036854775808, one more than the largest int64_t, so a detour through a signed 64-bit
  // integer would turn it negative.
  number.value.u64 = 1ULL << 63;
  ScanJoinDes join = {"t", "id", "u", "tid"};
  addScanDbIdToArchive(w, 12);
  addScanColumnToArch(w, "t", "name");
  addSetTableSchemaToArch(w, "client_t");
  addScanAllColumnToArch(w, "u");
  addScanAggregationToArch(w, "t", nullptr, "n", SCAN_AGG_COUNT_DISTINCT);
  addScanWhereToArch(w, "t", "name", SCAN_OPER_CONTAINS, &text, SCAN_OP_WHERE_NOCASE);
  addScanWhereToArch(w, "t", "data", SCAN_OPER_EQ, &blob, SCAN_OP_WHERE);
  addScanWhereToArch(w, "t", "size", SCAN_OPER_GE, &number, SCAN_OP_WHERE);
  addScanSimpleWhereToArch(w, "\"t\".\"size\" > 3");
  addScanJoinToArch(w, &join);
  addScanTableSchemaToArch(w, "client_u");
  addScanOrderToArch(w, "t", "name", SCAN_ORDER_DESC);
  addScanLimitToArch(w, 10, 5);
  addScanDistinctToArch(w);
  addScanIsolationLevelToArch(w, 1);
  addScanExecToArch(w);
  return a;
}

// Runs a real statement in an in-memory database, because the result encoder takes its values from
// a sqlite3_stmt. COUNT(*) OVER () adds the total, 2, to both rows as a last column.
ArchivePtr resultSetSeed() {
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(k TEXT, i INTEGER, b BLOB, kemo_resverved_version INTEGER);"
                         "INSERT INTO t VALUES ('a', -3, x'0102', 7), (NULL, NULL, NULL, 8);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Drops fields an earlier test may have left; the lookup returns the first match, so a stale
  // entry would win over the ones added below.
  fakeSchemaClear();
  // Database id 1 and "client_t" must agree with the id given to the encoder and the schema name
  // in entry, or the lookup returns -1. The version column and the count are deliberately not
  // registered here.
  fakeSchemaAddField(1, "client_t", "k", KEMO_VALUE_STRING, 32);
  fakeSchemaAddField(1, "client_t", "i", KEMO_VALUE_INT16, 2);
  fakeSchemaAddField(1, "client_t", "b", KEMO_VALUE_BLOB, 4);
  ReqTableEntry entry = {{}, "t", "client_t"};
  // The list links entry itself, not a copy, so both have to live until the last record is
  // encoded.
  list_head tables;
  INIT_LIST_HEAD(&tables);
  list_add_tail(&entry.list, &tables);
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT k, i, b, kemo_resverved_version, COUNT(*) OVER () FROM t;", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ArchivePtr a(createArchiveObj());
  bool first = true;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    int32_t count = sqlite3_column_count(stmt);
    // The summary is written once, ahead of the records, while the statement stands on its first
    // row.
    if (first) {
      EXPECT_EQ(addResultSummaryToArch(a.get(), stmt, count, &tables, 1), 0);
    }
    first = false;
    std::vector<int32_t> classes;
    // SQLite types belong to values, not columns, so they are read again for each row: k is TEXT
    // in the first row and NULL in the second. They are taken before the encoder reads the values,
    // since a conversion by SQLite can make the reported type meaningless.
    for (int32_t i = 0; i < count; i++) classes.push_back(sqlite3_column_type(stmt, i));
    EXPECT_EQ(addResultRecordToArch(a.get(), stmt, count, classes.data(), &tables, 1), 0);
  }
  // Finalize comes first: sqlite3_close refuses with SQLITE_BUSY while a statement is still open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  fakeSchemaClear();
  return a;
}

// Constant, so that repeated builds give the same bytes; the reader test compares the id it reads
// from the seed with this one.
const SerialId kSeedId = {1, 2, 0, {0, 0}, 1700000000, 42};

// A committed transaction as publication sends it: operation 8 behind 40.
ArchivePtr publicationSeed() {
  static const uint8_t bytes[] = {1, 2, 3};
  SetOpDes *des = createSetOpDes();
  KemoValue text{};
  text.type = KEMO_VALUE_STRING;
  text.value.str = "value";
  KemoValue blob{};
  blob.type = KEMO_VALUE_BLOB;
  blob.value.blob = bytes;
  blob.length = sizeof(bytes);
  KemoValue version{};
  version.type = KEMO_VALUE_UINT64;
  version.value.u64 = 99;
  addSetDBIdToArch(des->archive, 3);
  addSetSeriIdToArch(des->archive, &kSeedId);
  createKemoSetOp(des, "tbl_a", "row1", "col_s", &text, SET_OP_INSERT);
  createKemoSetOp(des, "tbl_a", "row1", "col_b", &blob, SET_OP_INSERT);
  // Goes into the operation that is current, the col_b cell created just before. That is operation
  // 3, counting from 0 with the database id at 0 and the serial id at 1, and the reader test
  // expects the schema there.
  addSetTableSchemaToArch(des->archive, "client_a");
  createKemoSetOp(des, "tbl_a", "row1", "kemo_resverved_version", &version, SET_OP_VERSION);
  createKemoSetOp(des, "tbl_b", "row9", "", nullptr, SET_OP_DELETE);
  createKemoSetOp(des, "tbl_c", "", "", nullptr, SET_OP_CREATE_TABLE);
  // Has to follow the set operations, as the names come from des. Five operations touch three
  // tables, and the reader test expects three names, with tbl_c last.
  addSetTableNameToArch(des->archive, des);
  OArchiveStartObjOper(des->archive, PUB_OP_PUBLISH);
  OArchivePubInfo(des->archive, 3, KEMO_DB_DEFAULT_NAME, "tbl_a", 5, 6);
  // The trip through bytes gives an archive of its own, so the result outlives des, which is
  // destroyed next.
  ArchivePtr a = wire(des->archive);
  destorySetOpDes(des);
  return a;
}

ArchivePtr subscriptionSeed() {
  ArchivePtr a(createArchiveObj());
  SubInfo sub{};
  sub.nodeId = 3;
  sub.sid = 17;
  sub.dbId = 9;
  sub.dbPubVersion = 100;
  sub.tableName = "disk_tbl";
  sub.tablePubVersion = 77;
  sub.dbName = "cfg_db";
  OArchiveStartObjOper(a.get(), PUB_OP_SUBSCRIBE);
  OArchiveSubinfo(a.get(), sub);
  // No operation is started in between, so the epoch joins the subscription item in the same
  // operation.
  OArchiveSessionEpoch(a.get(), 0x0003000000001234ULL);
  // An older client's item: no name, no epoch.
  OArchiveStartObjOper(a.get(), PUB_OP_UNSUBSCRIBE);
  // Put by hand because OArchiveSubinfo would add the database name as well. This keeps the short
  // form, which readers still have to accept, in the corpus.
  a->ops->putU16(a.get(), PUB_TAG_NODE, 3);
  a->ops->putU16(a.get(), PUB_TAG_SID, 17);
  a->ops->putI32(a.get(), PUB_TAG_DBID, 9);
  a->ops->putStr(a.get(), PUB_TAG_TABLE, "disk_tbl");
  a->ops->putU64(a.get(), PUB_TAG_VERSION, 77);
  a->ops->putU64(a.get(), PUB_TAG_DB_VERSION, 100);
  OArchiveStartObjOper(a.get(), PUB_OP_DB_VERSION);
  OArchiveSyncDbInfo(a.get(), 9, "disk_tbl", 78);
  return a;
}

ArchivePtr snapshotSyncSeed() {
  ArchivePtr a(createArchiveObj());
  // Lands in operation 0, which is why the reader test finds the hand-written item below at
  // operation 1.
  SyncDbInfo record = {2, "kemo_metadata.db", 31, 1, 1, 4, 0x1234, 1};
  addSyncDBInfoToArch(a.get(), &record);
  // An older node: no snapshot epoch, no force flag.
  OArchiveStartObjOper(a.get(), SNAPSHOT_OP_DB_INFO);
  a->ops->putU16(a.get(), SNAPSHOT_TAG_NODE, 2);
  a->ops->putStr(a.get(), SNAPSHOT_TAG_DB_NAME, "cfg_db");
  a->ops->putU64(a.get(), SNAPSHOT_TAG_VERSION, 0);
  a->ops->putI32(a.get(), SNAPSHOT_TAG_SYNCED, 0);
  a->ops->putU32(a.get(), SNAPSHOT_TAG_CLUSTER_EPOCH, 4);
  SyncNodeInfo answer = {1, 0, "kemo_metadata.db"};
  addSyncNodeInfoToArch(a.get(), &answer);
  return a;
}

struct Seed {
  const char *file;
  ArchivePtr (*build)();
};

// Shared by the comparing and the writing test. A new entry fails the comparison until its file
// has been written to the corpus.
const Seed kSeeds[] = {
    {"payload-scan", scanSeed},
    {"payload-result-set", resultSetSeed},
    {"payload-publication", publicationSeed},
    {"payload-subscription", subscriptionSeed},
    {"payload-snapshot-sync", snapshotSyncSeed},
};

// A file that cannot be opened gives an empty vector, not an error; callers have to tell that case
// apart themselves.
std::vector<uint8_t> readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PayloadSeeds, WritersStillProduceTheCommittedBytes) {
  for (const Seed &seed : kSeeds) {
    SCOPED_TRACE(seed.file);
    ArchivePtr built = seed.build();
    ASSERT_NE(built, nullptr);
    std::vector<uint8_t> committed = readFile(kCorpus / seed.file);
    // Separates a missing or empty seed from one whose bytes differ, and ends the test there,
    // whereas a mismatch below lets the remaining seeds run.
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(archiveBytes(built.get()), committed);
  }
}

TEST(PayloadSeeds, ReadersStillReadTheCommittedBytes) {
  std::vector<uint8_t> bytes = readFile(kCorpus / "payload-publication");
  ArchivePtr a(deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(a, nullptr);
  ArchiveObj *r = a.get();
  // Leaves the read position at the start again, so the database id can be read without a
  // moveToOper.
  std::vector<uint64_t> ops = opcodesOf(r);
  ASSERT_EQ(ops.size(), 9u);
  int32_t dbId = 0;
  ASSERT_EQ(getSetDBIdFromArch(r, &dbId), 0);
  EXPECT_EQ(dbId, 3);
  moveToOper(r, 1);
  const SerialId *id = nullptr;
  ASSERT_EQ(getSetSeriIdFromArch(r, &id), 0);
  // Equal ids are expected to give 1 here, not 0 as with memcmp.
  EXPECT_EQ(compareKEMOSeriId(id, &kSeedId), 1);
  moveToOper(r, 3);
  SetItem item{};
  ASSERT_EQ(getSetOpFromArch(r, &item), 0);
  EXPECT_STREQ(item.schema, "client_a");
  EXPECT_EQ(item.cell.length, 3u);
  moveToOper(r, 7);
  const char *names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(getSetTableNamesFromArch(r, &names, &count), 0);
  EXPECT_EQ(count, 3u);
  // The names lie in one block of fixed slots of SET_TABLE_NAME_SIZE bytes, so the third starts at
  // twice that size.
  EXPECT_STREQ(names + 2 * SET_TABLE_NAME_SIZE, "tbl_c");

  // Reuses the buffer while the first archive is still alive. Like wire(), this depends on a read
  // archive not pointing into the bytes it came from.
  bytes = readFile(kCorpus / "payload-snapshot-sync");
  ArchivePtr s(deserArchiveObj(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_NE(s, nullptr);
  moveToOper(s.get(), 1);
  SyncDbInfo record{};
  ASSERT_EQ(getSyncDBInfoFromArch(s.get(), &record), 0);
  EXPECT_STREQ(record.dbName, "cfg_db");
  // The item carries no snapshot epoch, yet the read has to succeed and leave 0.
  EXPECT_EQ(record.dbSnapshotEpoch, 0u);
}

// The DISABLED_ prefix keeps ordinary runs from overwriting the seeds, which would make the
// comparison above pass whatever the writers produce.
TEST(PayloadSeeds, DISABLED_Write) {
  for (const Seed &seed : kSeeds) {
    ArchivePtr built = seed.build();
    ASSERT_NE(built, nullptr);
    std::vector<uint8_t> bytes = archiveBytes(built.get());
    // Truncation matters when the new archive is shorter: the old tail would otherwise stay behind
    // it.
    std::ofstream out(kCorpus / seed.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << seed.file;
  }
}

}  // namespace
