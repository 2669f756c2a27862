// Scan request payload: a whole scan through the wire and read back
// operation by operation, where values of every kind, the optional schema
// items, the isolation level and readers that refuse missing items.
#include "messaging/scan_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"

namespace {

// The bits go in through u64 whatever the type says, and length stays 0. A caller therefore passes
// a bit pattern suited to the type's width, such as 0x8000 to set the top bit of a two-byte cell.
KemoValue intCell(uint32_t type, uint64_t bits) {
  KemoValue cell{};
  cell.type = type;
  cell.value.u64 = bits;
  return cell;
}

TEST(ScanPayload, WholeScanReadsBackOperationByOperation) {
  ArchivePtr a(createArchiveObj());
  ArchiveObj *w = a.get();
  KemoValue name{};
  name.type = KEMO_VALUE_STRING;
  name.value.str = "disk%_1";
  // Counts the seven characters of "disk%_1" without the terminator. The text holds wildcard
  // characters on purpose: it must come back unchanged, since escaping is no business of the
  // payload.
  name.length = 7;
  ScanJoinDes join = {"t", "id", "u", "tid"};
  ASSERT_EQ(addScanDbIdToArchive(w, 12), 0);
  ASSERT_EQ(addScanColumnToArch(w, "t", "name"), 0);
  // Must directly follow the column call, because the schema name joins the operation just
  // written. One line later it would land in the all-columns operation, and the schema read at
  // index 1 below would fail.
  ASSERT_EQ(addSetTableSchemaToArch(w, "client_t"), 0);
  ASSERT_EQ(addScanAllColumnToArch(w, "u"), 0);
  ASSERT_EQ(addScanAggregationToArch(w, "t", nullptr, "n", SCAN_AGG_COUNT), 0);
  // The opcode is the caller's choice between 28 and 52. The items are the same for both, so
  // IArchiveScanWhere reads this operation back just as it reads a plain where.
  ASSERT_EQ(addScanWhereToArch(w, "t", "name", SCAN_OPER_CONTAINS, &name, SCAN_OP_WHERE_NOCASE), 0);
  ASSERT_EQ(addScanSimpleWhereToArch(w, "\"t\".\"size\" > 3"), 0);
  ASSERT_EQ(addScanJoinToArch(w, &join), 0);
  ASSERT_EQ(addScanTableSchemaToArch(w, "client_u"), 0);
  ASSERT_EQ(addScanOrderToArch(w, "t", "name", SCAN_ORDER_DESC), 0);
  ASSERT_EQ(addScanLimitToArch(w, 10, 5), 0);
  ASSERT_EQ(addScanDistinctToArch(w), 0);
  ASSERT_EQ(addScanIsolationLevelToArch(w, 3), 0);
  ASSERT_EQ(addScanExecToArch(w), 0);
  ArchivePtr got = wire(w);
  ASSERT_NE(got, nullptr);
  ArchiveObj *r = got.get();

  EXPECT_EQ(opcodesOf(r),
            (std::vector<uint64_t>{SCAN_OP_DBID, SCAN_OP_COLUMN, SCAN_OP_ALL_COLUMN, SCAN_OP_AGGREGATION,
                                   SCAN_OP_WHERE_NOCASE, SCAN_OP_SIMPLE_WHERE, SCAN_OP_JOIN, SCAN_OP_ORDER,
                                   SCAN_OP_LIMIT, SCAN_OP_DISTINCT, SCAN_OP_ISOLATION_LEVEL, SCAN_OP_EXEC}));
  // The request entry reads the id straight after deserialising.
  int32_t dbId = 0;
  // A second copy of w, because r has already been handed to opcodesOf. Reading the id here
  // without moveToOper shows that a freshly received archive is already positioned on its first
  // operation.
  ArchivePtr fresh = wire(w);
  EXPECT_EQ(IArchiveDBIdDes(fresh.get(), &dbId), 0);
  EXPECT_EQ(dbId, 12);

  const char *table = nullptr;
  const char *column = nullptr;
  const char *alias = nullptr;
  const char *schema = nullptr;
  // Starts at a value no constant here uses. SCAN_AGG_COUNT is 0, so a zero start would hide a
  // reader that leaves the output untouched.
  uint32_t number = 99;
  // Indexes count from 0 in writing order: the database id is 0, so the column is 1. The two
  // schema calls add items, not operations, and so take up no index; a writer call inserted above
  // shifts the numbers that follow it.
  moveToOper(r, 1);
  ASSERT_EQ(IArchiveScanColumn(r, &table, &column), 0);
  EXPECT_STREQ(table, "t");
  EXPECT_STREQ(column, "name");
  ASSERT_EQ(getTableSchemaFromArch(r, &schema), 0);
  EXPECT_STREQ(schema, "client_t");

  moveToOper(r, 2);
  ASSERT_EQ(IArchiveScanAllColumn(r, &table), 0);
  EXPECT_STREQ(table, "u");

  moveToOper(r, 3);
  ASSERT_EQ(IArchiveAggregation(r, &table, &column, &alias, &number), 0);
  EXPECT_STREQ(column, "*");  // written with no column
  EXPECT_STREQ(alias, "n");
  EXPECT_EQ(number, SCAN_AGG_COUNT);

  moveToOper(r, 4);
  KemoValue value{};
  ASSERT_EQ(IArchiveScanWhere(r, &table, &column, &number, &value), 0);
  EXPECT_EQ(number, SCAN_OPER_CONTAINS);
  EXPECT_EQ(value.type, KEMO_VALUE_STRING);
  EXPECT_STREQ(value.value.str, "disk%_1");
  EXPECT_EQ(value.length, 7u);

  moveToOper(r, 5);
  // The table pointer is borrowed to receive the condition text, which comes back whole, quotes
  // included; this operation has no separate table item.
  ASSERT_EQ(IArchiveScanSimpleWhere(r, &table), 0);
  EXPECT_STREQ(table, "\"t\".\"size\" > 3");

  moveToOper(r, 6);
  ScanJoinDes readJoin{};
  ASSERT_EQ(IArchiveScanJoin(r, &readJoin), 0);
  EXPECT_STREQ(readJoin.table, "t");
  EXPECT_STREQ(readJoin.column, "id");
  EXPECT_STREQ(readJoin.joinTable, "u");
  EXPECT_STREQ(readJoin.joinColumn, "tid");
  ASSERT_EQ(getScanTableSchemaFromArch(r, &schema), 0);
  EXPECT_STREQ(schema, "client_u");

  moveToOper(r, 7);
  ASSERT_EQ(IArchiveScanOrder(r, &table, &column, &number), 0);
  EXPECT_EQ(number, SCAN_ORDER_DESC);

  moveToOper(r, 8);
  uint64_t offset = 0;
  uint64_t limit = 0;
  ASSERT_EQ(IArchiveScanLimit(r, &offset, &limit), 0);
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(limit, 5u);

  moveToOper(r, 9);
  ASSERT_EQ(IArchiveScanDistinct(r, &number), 0);
  // The writer takes no flag argument; it puts the 1 itself.
  EXPECT_EQ(number, 1u);

  moveToOper(r, 10);
  uint16_t level = 0;
  ASSERT_EQ(IArchiveScanIsolationLevel(r, &level), 0);
  EXPECT_EQ(level, 3);
  // A failed read leaves its error in the archive, so a zero status after the last read confirms
  // that none of the reads from r left one behind.
  EXPECT_EQ(r->ops->status(r), 0);
}

TEST(ScanPayload, WhereValuesOfEveryTypeReadBack) {
  // The zero in the middle matters: a blob handled as a C string would stop after one byte instead
  // of three.
  static const uint8_t bytes[] = {9, 0, 8};
  KemoValue blob{};
  blob.type = KEMO_VALUE_BLOB;
  blob.value.blob = bytes;
  blob.length = sizeof(bytes);
  KemoValue text{};
  text.type = KEMO_VALUE_STRING;
  text.value.str = "abc";
  text.length = 99;  // a wrong length from the writer: the reader takes the string's
  // The entries cover types 0 to 10. The first four patterns set the top bit of their width, and
  // types 6 and 7 fill theirs completely, so a value cut short or read at the wrong width would
  // differ.
  std::vector<KemoValue> cases = {intCell(0, 0xff),
                                  intCell(1, 0x8000),
                                  intCell(2, 0x80000000u),
                                  intCell(3, 1ULL << 63),
                                  intCell(4, 200),
                                  intCell(5, 60000),
                                  intCell(6, UINT32_MAX),
                                  intCell(7, UINT64_MAX),
                                  text,
                                  blob,
                                  intCell(10, 42)};
  for (const KemoValue &cell : cases) {
    SCOPED_TRACE(cell.type);
    ArchivePtr a(createArchiveObj());
    ASSERT_EQ(addScanWhereToArch(a.get(), "t", "c", SCAN_OPER_LE, &cell, SCAN_OP_WHERE), 0);
    ArchivePtr got = wire(a.get());
    const char *table = nullptr;
    const char *column = nullptr;
    uint32_t oper = 0;
    KemoValue value{};
    ASSERT_EQ(IArchiveScanWhere(got.get(), &table, &column, &oper, &value), 0);
    EXPECT_EQ(oper, SCAN_OPER_LE);
    // Stops the test on a mismatch, because the type decides which member of the value is examined
    // below.
    ASSERT_EQ(value.type, cell.type);
    if (cell.type == KEMO_VALUE_STRING) {
      EXPECT_STREQ(value.value.str, "abc");
      EXPECT_EQ(value.length, 3u);
    } else if (cell.type == KEMO_VALUE_BLOB) {
      // The length has to hold before memcmp runs, or the comparison could read past the returned
      // bytes.
      ASSERT_EQ(value.length, sizeof(bytes));
      EXPECT_EQ(memcmp(value.value.blob, bytes, sizeof(bytes)), 0);
    } else {
      // Bytes per value, indexed by type. Slots 8 and 9 are 0 because text and blob are dealt with
      // in the branches above.
      uint32_t width[] = {1, 2, 4, 8, 1, 2, 4, 8, 0, 0, 8};
      // Keeps the low bytes that belong to the type: width 2 gives (1 << 16) - 1 = 0xffff. Width 8
      // is handled apart, since shifting a 64-bit value by 64 is undefined.
      uint64_t mask = width[cell.type] == 8 ? UINT64_MAX : (1ULL << (8 * width[cell.type])) - 1;
      // Both sides are masked, so the test makes no demand on the bytes above the type's width.
      EXPECT_EQ(value.value.u64 & mask, cell.value.u64 & mask);
    }
  }
}

TEST(ScanPayload, WhereValueTypeAbove10IsRefusedByWriterAndReader) {
  ArchivePtr a(createArchiveObj());
  // 11 is the first type past the limit; type 10 is accepted in the test above.
  KemoValue bad = intCell(11, 1);
  EXPECT_EQ(addScanWhereToArch(a.get(), "t", "c", SCAN_OPER_EQ, &bad, SCAN_OP_WHERE), -1);
  uint32_t count = 99;
  getArchiveObjOperNum(a.get(), &count);
  EXPECT_EQ(count, 0u);  // nothing half-written

  ArchivePtr b(createArchiveObj());
  // Built item by item because the writer refuses such a type. The five items a where needs are
  // present, which leaves the type as the reader's reason to return -1.
  OArchiveStartObjOper(b.get(), SCAN_OP_WHERE);
  b->ops->putStr(b.get(), SCAN_TAG_TABLE, "t");
  b->ops->putStr(b.get(), SCAN_TAG_COLUMN, "c");
  b->ops->putU32(b.get(), SCAN_TAG_OPERATOR, SCAN_OPER_EQ);
  b->ops->putU32(b.get(), SCAN_TAG_VALUE_TYPE, 11);
  b->ops->putU64(b.get(), SCAN_TAG_VALUE, 1);
  ArchivePtr got = wire(b.get());
  const char *table = nullptr;
  const char *column = nullptr;
  uint32_t oper = 0;
  KemoValue value{};
  EXPECT_EQ(IArchiveScanWhere(got.get(), &table, &column, &oper, &value), -1);
}

TEST(ScanPayload, MissingSchemaItemMeansTheTableNameAndClearsCleanly) {
  ArchivePtr a(createArchiveObj());
  ASSERT_EQ(addScanColumnToArch(a.get(), "t", "c"), 0);
  ScanJoinDes join = {"t", "id", "u", "tid"};
  ASSERT_EQ(addScanJoinToArch(a.get(), &join), 0);
  ArchivePtr got = wire(a.get());
  const char *schema = nullptr;
  EXPECT_EQ(getTableSchemaFromArch(got.get(), &schema), -1);
  EXPECT_EQ(got->ops->status(got.get()), ARCHIVE_ITEM_ABSENT);
  // The absent item's error stays in the archive until cleared. The column reader judges its
  // result by the archive's status, so without this call it would report a failure although both
  // of its items are there.
  got->ops->clearError(got.get());
  const char *table = nullptr;
  const char *column = nullptr;
  EXPECT_EQ(IArchiveScanColumn(got.get(), &table, &column), 0);
  moveToOper(got.get(), 1);
  EXPECT_EQ(getScanTableSchemaFromArch(got.get(), &schema), -1);
  // The second miss sets the error again, so it needs its own clear; the earlier one does not
  // carry over.
  got->ops->clearError(got.get());
  EXPECT_EQ(got->ops->status(got.get()), 0);
}

TEST(ScanPayload, IsolationLevelIsTheFirstOperation87OrZero) {
  struct Case {
    std::vector<uint16_t> levels;
    uint16_t expected;
  } cases[] = {{{}, 0}, {{4}, 4}, {{2, 7}, 2}};
  // For {2, 7} the operations are 26, 87, 87, 32 and the result is 2, the first level. The leading
  // id means the search has to move past another operation to find one.
  for (const Case &c : cases) {
    ArchivePtr a(createArchiveObj());
    addScanDbIdToArchive(a.get(), 1);
    for (uint16_t level : c.levels) addScanIsolationLevelToArch(a.get(), level);
    addScanExecToArch(a.get());
    ArchivePtr got = wire(a.get());
    // With no levels the call must still succeed and overwrite this 99 with 0: a missing level is
    // a normal answer, not an error.
    uint16_t level = 99;
    EXPECT_EQ(getScanIsolationLevelFromArch(got.get(), &level), 0);
    EXPECT_EQ(level, c.expected);
  }
  uint16_t level = 0;
  EXPECT_EQ(getScanIsolationLevelFromArch(nullptr, &level), -1);
}

// For each reader: the items of its operation, and whether it refuses the
// operation with any one of them left out.
struct ReaderCase {
  const char *name;
  // Pairs a tag with the function that puts a value under it. The tag is passed at the call, so
  // one function can serve many items.
  std::vector<std::pair<uint32_t, std::function<void(ArchiveObj *, uint32_t)>>> items;
  // The readers capture the test's local variables by reference, so they may be called only while
  // that test is running.
  std::function<int32_t(ArchiveObj *)> read;
};

void putText(ArchiveObj *a, uint32_t tag) { a->ops->putStr(a, tag, "x"); }
void putU32Item(ArchiveObj *a, uint32_t tag) { a->ops->putU32(a, tag, 1); }
void putU64Item(ArchiveObj *a, uint32_t tag) { a->ops->putU64(a, tag, 1); }

TEST(ScanPayload, EveryReaderRefusesAnOperationMissingARequiredItem) {
  const char *t = nullptr;
  const char *c = nullptr;
  const char *x = nullptr;
  uint32_t u = 0;
  uint64_t o = 0;
  uint64_t l = 0;
  uint16_t level = 0;
  int32_t id = 0;
  KemoValue v{};
  ScanJoinDes join{};
  // The outputs are shared between cases because only return codes are checked. In the where case
  // the declared type is KEMO_VALUE_UINT32 to match the 32-bit item put under SCAN_TAG_VALUE;
  // changing one means changing the other.
  std::vector<ReaderCase> cases = {
      {"db id",
       {{SCAN_TAG_DBID, [](ArchiveObj *a, uint32_t tag) { a->ops->putI32(a, tag, 1); }}},
       [&](ArchiveObj *a) { return IArchiveDBIdDes(a, &id); }},
      {"column",
       {{SCAN_TAG_TABLE, putText}, {SCAN_TAG_COLUMN, putText}},
       [&](ArchiveObj *a) { return IArchiveScanColumn(a, &t, &c); }},
      {"all columns",
       {{SCAN_TAG_ALL_TABLE, putText}},
       [&](ArchiveObj *a) { return IArchiveScanAllColumn(a, &t); }},
      {"aggregation",
       {{SCAN_TAG_AGG_TABLE, putText},
        {SCAN_TAG_AGG_COLUMN, putText},
        {SCAN_TAG_AGG_ALIAS, putText},
        {SCAN_TAG_AGG_KIND, putU32Item}},
       [&](ArchiveObj *a) { return IArchiveAggregation(a, &t, &c, &x, &u); }},
      {"where",
       {{SCAN_TAG_TABLE, putText},
        {SCAN_TAG_COLUMN, putText},
        {SCAN_TAG_OPERATOR, putU32Item},
        {SCAN_TAG_VALUE_TYPE, [](ArchiveObj *a, uint32_t tag) { a->ops->putU32(a, tag, KEMO_VALUE_UINT32); }},
        {SCAN_TAG_VALUE, putU32Item}},
       [&](ArchiveObj *a) { return IArchiveScanWhere(a, &t, &c, &u, &v); }},
      {"simple where",
       {{SCAN_TAG_SIMPLE_WHERE, putText}},
       [&](ArchiveObj *a) { return IArchiveScanSimpleWhere(a, &t); }},
      {"join",
       {{SCAN_TAG_TABLE, putText},
        {SCAN_TAG_COLUMN, putText},
        {SCAN_TAG_JOIN_TABLE, putText},
        {SCAN_TAG_JOIN_COLUMN, putText}},
       [&](ArchiveObj *a) { return IArchiveScanJoin(a, &join); }},
      {"order",
       {{SCAN_TAG_TABLE, putText}, {SCAN_TAG_COLUMN, putText}, {SCAN_TAG_DIRECTION, putU32Item}},
       [&](ArchiveObj *a) { return IArchiveScanOrder(a, &t, &c, &u); }},
      {"limit",
       {{SCAN_TAG_OFFSET, putU64Item}, {SCAN_TAG_LIMIT, putU64Item}},
       [&](ArchiveObj *a) { return IArchiveScanLimit(a, &o, &l); }},
      {"distinct",
       {{SCAN_TAG_DISTINCT, putU32Item}},
       [&](ArchiveObj *a) { return IArchiveScanDistinct(a, &u); }},
      {"isolation level",
       {{SCAN_TAG_ISOLATION_LEVEL, [](ArchiveObj *a, uint32_t tag) { a->ops->putU16(a, tag, 1); }}},
       [&](ArchiveObj *a) { return IArchiveScanIsolationLevel(a, &level); }},
  };
  for (const ReaderCase &rc : cases) {
    // Runs one step past the last item. For the two-item column case, skip 0 leaves just the
    // column, skip 1 just the table, and skip 2 omits nothing. That last round must succeed, which
    // shows the refusals come from the missing item.
    for (size_t skip = 0; skip <= rc.items.size(); skip++) {
      SCOPED_TRACE(std::string(rc.name) + " without item " + std::to_string(skip));
      ArchivePtr a(createArchiveObj());
      // Opcode 1 is none of the scan operations. The readers go by the tags of the current
      // operation and leave checking the opcode to their caller.
      OArchiveStartObjOper(a.get(), 1);
      for (size_t i = 0; i < rc.items.size(); i++) {
        if (i != skip) rc.items[i].second(a.get(), rc.items[i].first);
      }
      ArchivePtr got = wire(a.get());
      int32_t ret = rc.read(got.get());
      if (skip == rc.items.size()) {
        EXPECT_EQ(ret, 0);  // all present
      } else {
        EXPECT_NE(ret, 0);
      }
    }
  }
}

TEST(ScanPayload, WritersRefuseMissingRequiredArguments) {
  ArchivePtr a(createArchiveObj());
  // A valid value, so that in the last where call below the null archive is the one thing wrong.
  KemoValue v = intCell(KEMO_VALUE_INT32, 1);
  EXPECT_EQ(addScanColumnToArch(a.get(), nullptr, "c"), -1);
  EXPECT_EQ(addScanColumnToArch(a.get(), "t", nullptr), -1);
  EXPECT_EQ(addScanWhereToArch(a.get(), "t", "c", 0, nullptr, SCAN_OP_WHERE), -1);
  EXPECT_EQ(addScanSimpleWhereToArch(a.get(), nullptr), -1);
  EXPECT_EQ(addScanJoinToArch(a.get(), nullptr), -1);
  EXPECT_EQ(addScanExecToArch(nullptr), -1);
  EXPECT_EQ(addScanWhereToArch(nullptr, "t", "c", 0, &v, SCAN_OP_WHERE), -1);
  uint32_t count = 99;
  // Counted before the null table call below. The refusals so far must leave no started operation
  // in the archive, whereas that call gets as far as the archive and is not covered by this
  // promise.
  getArchiveObjOperNum(a.get(), &count);
  EXPECT_EQ(count, 0u);
  // An argument that only the archive refuses fails at the status check.
  EXPECT_EQ(addScanAllColumnToArch(a.get(), nullptr), -1);
}

}  // namespace
