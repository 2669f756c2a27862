// Write-transaction payload: builder order and table list, every value type
// through the wire, serial ids, the holder's magic, and readers that refuse
// missing or inconsistent items.
#include "messaging/set_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messaging/payload_test_util.h"
#include "messaging/scan_payload.h"

namespace {

// The bits go in through the 64-bit member, so on a little-endian machine a narrower member reads
// the low bytes: 5 stored here reads back as an int32 of 5. The length stays 0, so strings and
// blobs are built by hand instead.
KemoValue cellOf(uint32_t type, uint64_t bits) {
  KemoValue cell{};
  cell.type = type;
  cell.value.u64 = bits;
  return cell;
}

// A transaction as the server's own callers build it.
ArchivePtr buildTransaction(SetOpDes *des, const std::vector<std::pair<const char *, uint32_t>> &ops) {
  // The order is database id, serial id, the operations, then the table names. The holder stays
  // with the caller, who may still inspect it and must destroy it. EXPECT is used because gtest's
  // ASSERT macros return without a value, which a function returning an ArchivePtr can't do.
  SerialId id{};
  generateKEMOSeriId(&id);
  EXPECT_EQ(addSetDBIdToArch(des->archive, 7), 0);
  EXPECT_EQ(addSetSeriIdToArch(des->archive, &id), 0);
  // One value, key and column serve all operations, so a case varies just the table and the
  // opcode.
  KemoValue value = cellOf(KEMO_VALUE_INT32, 5);
  for (const auto &[table, opcode] : ops) {
    EXPECT_EQ(createKemoSetOp(des, table, "key1", "col", &value, opcode), 0);
  }
  // The names come from the list that the createKemoSetOp calls above filled in, so an earlier
  // call would miss the tables of later operations.
  EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
  return wire(des->archive);
}

// Five operations on A, A, A, B, A must leave two names, A then B: the return to A at the end
// neither adds a third entry nor moves A behind B.
TEST(SetPayload, TableListIsDistinctInFirstUseOrderAndOperation40IsLast) {
  SetOpDes *des = createSetOpDes();
  ASSERT_NE(des, nullptr);
  ArchivePtr got = buildTransaction(des, {{"A", SET_OP_INSERT},
                                          {"A", SET_OP_UPDATE},
                                          {"A", SET_OP_UPDATE},
                                          {"B", SET_OP_INSERT},
                                          {"A", SET_OP_DELETE}});
  // The holder's fields have to be read before it is destroyed. The archive returned by
  // buildTransaction is used afterwards, so it must not depend on the builder's memory.
  EXPECT_EQ(des->errFlag, 0);
  EXPECT_EQ(des->tableCount, 2u);
  destorySetOpDes(des);
  ASSERT_NE(got, nullptr);

  EXPECT_EQ(opcodesOf(got.get()),
            (std::vector<uint64_t>{SET_OP_DBID, SET_OP_SERIID, SET_OP_INSERT, SET_OP_UPDATE, SET_OP_UPDATE,
                                   SET_OP_INSERT, SET_OP_DELETE, SET_OP_TABLE_NAMES}));
  // Publication finds the table list by moving to the last operation.
  ASSERT_EQ(mvArchiveObjLastOperPos(got.get()), 0);
  // The reader hands out a pointer into the archive, so got has to outlive names.
  const char *names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(getSetTableNamesFromArch(got.get(), &names, &count), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(names, "A");
  // Slots have a fixed stride of 64 bytes, so the second name starts at offset 64 whatever the
  // length of the first.
  EXPECT_STREQ(names + SET_TABLE_NAME_SIZE, "B");
  // Slots are NUL-padded, so no bytes of the builder's memory travel.
  for (uint32_t i = 1; i < SET_TABLE_NAME_SIZE; i++) EXPECT_EQ(names[i], '\0') << i;
}

// No move is needed before reading: the database id was written first, and its operation is the
// current one in the archive that wire returns.
TEST(SetPayload, DatabaseIdTravelsTwiceAndIsReadFromTag3) {
  SetOpDes *des = createSetOpDes();
  ArchivePtr got = buildTransaction(des, {{"A", SET_OP_INSERT}});
  destorySetOpDes(des);
  int32_t dbId = 0;
  int32_t again = 0;
  EXPECT_EQ(getSetDBIdFromArch(got.get(), &dbId), 0);
  // The second copy is fetched by its tag directly, because the reader has a single output for the
  // id.
  got->ops->getI32(got.get(), SET_TAG_DBID_AGAIN, &again);
  EXPECT_EQ(dbId, 7);
  EXPECT_EQ(again, 7);
}

// One value to send and the label that names it in a failure. The cell of a string or blob case
// points at memory of the test, which must outlive the loop.
struct ValueCase {
  const char *name;
  KemoValue cell;
};

TEST(SetPayload, EveryValueTypeReadsBackAsWritten) {
  // The zero bytes at the start and in the middle would cut the data short if a blob were handled
  // as a C string. Its 4 bytes must come back by length.
  static const uint8_t bytes[] = {0, 1, 0, 0xff};
  KemoValue text{};
  text.type = KEMO_VALUE_STRING;
  text.value.str = "hello";
  text.length = 5;
  KemoValue empty{};
  empty.type = KEMO_VALUE_STRING;
  empty.value.str = "";
  KemoValue blob{};
  blob.type = KEMO_VALUE_BLOB;
  blob.value.blob = bytes;
  blob.length = sizeof(bytes);
  // The signed cases hold each type's minimum, set through the member of that width after cellOf
  // has cleared all 64 bits. For int8 the low byte becomes 0x80 and the rest stays 0.
  KemoValue i8 = cellOf(KEMO_VALUE_INT8, 0);
  i8.value.i8 = -128;
  KemoValue i16 = cellOf(KEMO_VALUE_INT16, 0);
  i16.value.i16 = -32768;
  KemoValue i32 = cellOf(KEMO_VALUE_INT32, 0);
  i32.value.i32 = INT32_MIN;
  KemoValue i64 = cellOf(KEMO_VALUE_INT64, 0);
  i64.value.i64 = INT64_MIN;
  const std::vector<ValueCase> cases = {
      {"int8", i8},
      {"int16", i16},
      {"int32", i32},
      {"int64", i64},
      {"uint8", cellOf(KEMO_VALUE_UINT8, 255)},
      {"uint16", cellOf(KEMO_VALUE_UINT16, 65535)},
      {"uint32", cellOf(KEMO_VALUE_UINT32, UINT32_MAX)},
      {"uint64", cellOf(KEMO_VALUE_UINT64, UINT64_MAX)},
      {"string", text},
      {"empty string", empty},
      {"blob", blob},
      {"uint64 second code", cellOf(KEMO_VALUE_UINT64_2, 1ULL << 63)},
  };
  // A new holder per case keeps a failure flag or table list from carrying over, and makes the
  // operation under test the first one in its archive.
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetOpDes *des = createSetOpDes();
    ASSERT_NE(des, nullptr);
    ASSERT_EQ(createKemoSetOp(des, "tbl", "row-key", "column", &c.cell, SET_OP_UPDATE), 0);
    ASSERT_EQ(des->errFlag, 0);
    ArchivePtr got = wire(des->archive);
    destorySetOpDes(des);
    ASSERT_NE(got, nullptr);

    SetItem item{};
    ASSERT_EQ(getSetOpFromArch(got.get(), &item), 0);
    EXPECT_EQ(item.number, 0);
    EXPECT_STREQ(item.table, "tbl");
    EXPECT_EQ(item.tableLen, 3);
    EXPECT_STREQ(item.key, "row-key");
    EXPECT_EQ(item.keyLen, 7);
    EXPECT_STREQ(item.column, "column");
    EXPECT_EQ(item.columnLen, 6);
    // EXPECT_EQ on two char pointers compares addresses, not text, so this demands that schema is
    // the very pointer stored in table.
    EXPECT_EQ(item.schema, item.table);  // no tag 15: the table's own name
    EXPECT_EQ(item.objDesc, nullptr);
    // Looking for the absent tag 15 must not leave an error behind in the archive, or later reads
    // would appear to have failed.
    EXPECT_EQ(got->ops->status(got.get()), 0);
    // A fatal check, because the branches below pick the union member by this type and use it to
    // index the width table.
    ASSERT_EQ(item.cell.type, c.cell.type);
    if (c.cell.type == KEMO_VALUE_STRING) {
      EXPECT_STREQ(item.cell.value.str, c.cell.value.str);
      EXPECT_EQ(item.cell.length, strlen(c.cell.value.str));
    } else if (c.cell.type == KEMO_VALUE_BLOB) {
      ASSERT_EQ(item.cell.length, c.cell.length);
      EXPECT_EQ(memcmp(item.cell.value.blob, c.cell.value.blob, c.cell.length), 0);
    } else {
      // Only the type's own width travels.
      uint32_t width[] = {1, 2, 4, 8, 1, 2, 4, 8, 0, 0, 8};
      // Width 2 gives (1 << 16) - 1 = 0xffff. Width 8 is taken separately because shifting a
      // 64-bit value by 64 is undefined.
      uint64_t mask = width[c.cell.type] == 8 ? UINT64_MAX : (1ULL << (8 * width[c.cell.type])) - 1;
      EXPECT_EQ(item.cell.value.u64 & mask, c.cell.value.u64 & mask);
    }
  }
}

// A null value still puts both value items, since the reader refuses an operation that lacks them.
// The same holds for a table operation with an empty key and column.
TEST(SetPayload, DeleteWithoutValueTravelsAsInt8Zero) {
  SetOpDes *des = createSetOpDes();
  ASSERT_EQ(createKemoSetOp(des, "tbl", "k", "", nullptr, SET_OP_DELETE), 0);
  ASSERT_EQ(createKemoSetOp(des, "tbl", "", "", nullptr, SET_OP_CREATE_TABLE), 0);
  ArchivePtr got = wire(des->archive);
  destorySetOpDes(des);
  for (uint32_t index = 0; index < 2; index++) {
    moveToOper(got.get(), index);
    // 99 differs from both expected results, so a getter that leaves its output alone can't pass.
    uint16_t type = 99;
    int8_t value = 99;
    got->ops->getU16(got.get(), SET_TAG_VALUE_TYPE, &type);
    got->ops->getI8(got.get(), SET_TAG_VALUE, &value);
    // One check covers both getters, as an error from either stays in the status until it is
    // cleared.
    ASSERT_EQ(got->ops->status(got.get()), 0);
    EXPECT_EQ(type, KEMO_VALUE_INT8);
    EXPECT_EQ(value, 0);
  }
}

TEST(SetPayload, SchemaNamePutAfterTheOperationIsReadBack) {
  SetOpDes *des = createSetOpDes();
  KemoValue value = cellOf(KEMO_VALUE_UINT8, 1);
  ASSERT_EQ(createKemoSetOp(des, "vt_0001", "k", "c", &value, SET_OP_INSERT), 0);
  // This has to follow its createKemoSetOp call directly, because the schema name goes into the
  // operation that is open at that moment.
  ASSERT_EQ(addSetTableSchemaToArch(des->archive, "client_table"), 0);
  ArchivePtr got = wire(des->archive);
  destorySetOpDes(des);
  SetItem item{};
  ASSERT_EQ(getSetOpFromArch(got.get(), &item), 0);
  EXPECT_STREQ(item.table, "vt_0001");
  // With tag 15 present, schema no longer falls back to the table name, so the two strings differ.
  EXPECT_STREQ(item.schema, "client_table");
}

TEST(SetPayload, ValueTypeAbove10IsRefusedByWriterAndReader) {
  SetOpDes *des = createSetOpDes();
  // 11 is the first code past the highest valid type, 10, so this tests the exact edge.
  KemoValue bad = cellOf(11, 0);
  KemoValue good = cellOf(KEMO_VALUE_INT32, 1);
  // The result is not looked at here; the holder's flag and opcode are what a caller checks at the
  // end of a transaction.
  createKemoSetOp(des, "tbl", "k", "c", &bad, SET_OP_INSERT);
  EXPECT_EQ(des->errFlag, -1);
  EXPECT_EQ(des->errOpcode, SET_OP_INSERT);
  // The builder goes on; the flag stays set for the caller to drop it all.
  EXPECT_EQ(createKemoSetOp(des, "tbl", "k", "d", &good, SET_OP_UPDATE), 0);
  EXPECT_EQ(des->errFlag, -1);
  // The later update succeeded, so the opcode still names the insert that failed.
  EXPECT_EQ(des->errOpcode, SET_OP_INSERT);
  destorySetOpDes(des);

  // A sender that puts type 11 (with some value) is refused, not read as 0.
  ArchivePtr a(createArchiveObj());
  // All other items are present with lengths that match their strings, so the refusal can come
  // from nothing but the type.
  OArchiveStartObjOper(a.get(), SET_OP_INSERT);
  a->ops->putI64(a.get(), SET_TAG_NUMBER, 0);
  a->ops->putStr(a.get(), SET_TAG_TABLE, "t");
  a->ops->putU16(a.get(), SET_TAG_TABLE_LEN, 1);
  a->ops->putStr(a.get(), SET_TAG_KEY, "k");
  a->ops->putU16(a.get(), SET_TAG_KEY_LEN, 1);
  a->ops->putStr(a.get(), SET_TAG_COLUMN, "c");
  a->ops->putU16(a.get(), SET_TAG_COLUMN_LEN, 1);
  a->ops->putU16(a.get(), SET_TAG_VALUE_TYPE, 11);
  a->ops->putU64(a.get(), SET_TAG_VALUE, 1234);
  ArchivePtr got = wire(a.get());
  SetItem item{};
  EXPECT_EQ(getSetOpFromArch(got.get(), &item), -1);
}

// One column operation built item by item, so that a case can leave one out
// or change one.
struct ColumnOpItem {
  // The tag identifies the entry when a case wants to skip or replace it; put writes the item with
  // a valid value.
  uint32_t tag;
  std::function<void(ArchiveObj *)> put;
};

// The items form an operation the reader accepts: lengths 3, 1 and 3 match "tbl", "k" and "col".
// Changing a string here means changing its length item too, or the unmodified control case fails.
std::vector<ColumnOpItem> columnOpItems() {
  return {
      {SET_TAG_NUMBER, [](ArchiveObj *a) { a->ops->putI64(a, SET_TAG_NUMBER, 0); }},
      {SET_TAG_TABLE, [](ArchiveObj *a) { a->ops->putStr(a, SET_TAG_TABLE, "tbl"); }},
      {SET_TAG_TABLE_LEN, [](ArchiveObj *a) { a->ops->putU16(a, SET_TAG_TABLE_LEN, 3); }},
      {SET_TAG_KEY, [](ArchiveObj *a) { a->ops->putStr(a, SET_TAG_KEY, "k"); }},
      {SET_TAG_KEY_LEN, [](ArchiveObj *a) { a->ops->putU16(a, SET_TAG_KEY_LEN, 1); }},
      {SET_TAG_COLUMN, [](ArchiveObj *a) { a->ops->putStr(a, SET_TAG_COLUMN, "col"); }},
      {SET_TAG_COLUMN_LEN, [](ArchiveObj *a) { a->ops->putU16(a, SET_TAG_COLUMN_LEN, 3); }},
      {SET_TAG_VALUE_TYPE, [](ArchiveObj *a) { a->ops->putU16(a, SET_TAG_VALUE_TYPE, KEMO_VALUE_STRING); }},
      {SET_TAG_VALUE, [](ArchiveObj *a) { a->ops->putStr(a, SET_TAG_VALUE, "v"); }},
  };
}

// Builds the operation from columnOpItems, skipping the tag leftOut and letting change write the
// item in place of the tag changed. 0xffff matches no entry and so means "none"; change may be
// null in that case, since it is then not called. Calling an empty std::function would throw.
ArchivePtr columnOpWith(uint32_t leftOut, uint32_t changed, std::function<void(ArchiveObj *)> change) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), SET_OP_UPDATE);
  for (const ColumnOpItem &item : columnOpItems()) {
    if (item.tag == leftOut) continue;
    if (item.tag == changed) {
      change(a.get());
    } else {
      item.put(a.get());
    }
  }
  // Shows that the writing itself succeeded, so that a later -1 is the reader's verdict and not
  // the result of a failed build.
  EXPECT_EQ(a->ops->status(a.get()), 0);
  return wire(a.get());
}

TEST(SetPayload, ColumnOperationMissingAnyRequiredItemIsRefused) {
  SetItem item{};
  // The control case: the complete operation must be accepted, otherwise the refusals below would
  // prove nothing about the missing item.
  ArchivePtr whole = columnOpWith(0xffff, 0xffff, nullptr);
  ASSERT_EQ(getSetOpFromArch(whole.get(), &item), 0);
  for (const ColumnOpItem &missing : columnOpItems()) {
    SCOPED_TRACE(missing.tag);
    ArchivePtr got = columnOpWith(missing.tag, 0xffff, nullptr);
    EXPECT_EQ(getSetOpFromArch(got.get(), &item), -1);
    EXPECT_EQ(tryGetSetOpFromArch(got.get(), &item, nullptr, nullptr, nullptr), -1);
  }
}

TEST(SetPayload, LengthItemThatDisagreesWithItsStringIsRefused) {
  // The true lengths are 3, 1 and 3. The cases claim more than the string holds (200, 60000), one
  // byte less (2) and nothing at all (0), so the reader needs an exact match and not just an upper
  // limit.
  struct Case {
    uint32_t tag;
    uint16_t length;
  } cases[] = {
      {SET_TAG_TABLE_LEN, 200}, {SET_TAG_TABLE_LEN, 2}, {SET_TAG_KEY_LEN, 60000}, {SET_TAG_COLUMN_LEN, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    // Capturing c by reference is fine because columnOpWith runs the function before it returns.
    ArchivePtr got = columnOpWith(0xffff, c.tag, [&](ArchiveObj *a) { a->ops->putU16(a, c.tag, c.length); });
    SetItem item{};
    EXPECT_EQ(getSetOpFromArch(got.get(), &item), -1);
  }
}

TEST(SetPayload, OverLongTableNameIsRefusedNotCut) {
  // 63 characters plus the NUL fill a 64-byte slot exactly; the 64 characters of tooLong leave no
  // room for the NUL.
  std::string fits(SET_TABLE_NAME_SIZE - 1, 'x');
  std::string tooLong(SET_TABLE_NAME_SIZE, 'x');
  KemoValue value = cellOf(KEMO_VALUE_INT32, 1);
  SetOpDes *des = createSetOpDes();
  EXPECT_EQ(createKemoSetOp(des, fits.c_str(), "k", "c", &value, SET_OP_INSERT), 0);
  EXPECT_EQ(des->errFlag, 0);
  EXPECT_EQ(createKemoSetOp(des, tooLong.c_str(), "k", "c", &value, SET_OP_INSERT), -1);
  EXPECT_EQ(des->errFlag, -1);
  // The refused name must not enter the table list, so the count stays at the one name that
  // fitted.
  EXPECT_EQ(des->tableCount, 1u);
  destorySetOpDes(des);
}

TEST(SetPayload, TransactionWithoutTablesGetsNoOperation40) {
  SetOpDes *des = createSetOpDes();
  ASSERT_EQ(addSetDBIdToArch(des->archive, 1), 0);
  // An empty list counts as success, so the result alone doesn't tell whether operation 40 was
  // added; the opcode list below does.
  EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
  EXPECT_EQ(opcodesOf(des->archive), (std::vector<uint64_t>{SET_OP_DBID}));
  destorySetOpDes(des);
}

TEST(SetPayload, TableNamesWhoseBlobDoesNotMatchTheCountAreRefused) {
  // The buffer has room for three slots, though the cases pass at most two as the blob. The third
  // lets a count of 3 be claimed without the blob growing to match.
  char names[3 * SET_TABLE_NAME_SIZE] = {};
  memcpy(names, "A", 1);
  memcpy(names + SET_TABLE_NAME_SIZE, "B", 1);
  char unterminated[SET_TABLE_NAME_SIZE];
  memset(unterminated, 'z', sizeof(unterminated));
  // The huge count tests overflow: 0x04000001 x 64 is 0x100000040, which cut to 32 bits is 64, the
  // very length of the blob. A reader that multiplies in 32 bits would accept it and report about
  // 67 million slots.
  struct Case {
    const char *name;
    uint32_t count;
    const void *blob;
    uint32_t length;
    int32_t expected;
  } cases[] = {
      {"exact", 2, names, 2 * SET_TABLE_NAME_SIZE, 0},
      {"count above the blob", 3, names, 2 * SET_TABLE_NAME_SIZE, -1},
      {"count below the blob", 1, names, 2 * SET_TABLE_NAME_SIZE, -1},
      {"huge count", 0x04000001, names, 64, -1},
      {"slot without NUL", 1, unterminated, SET_TABLE_NAME_SIZE, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ArchivePtr a(createArchiveObj());
    OArchiveStartObjOper(a.get(), SET_OP_TABLE_NAMES);
    a->ops->putU32(a.get(), SET_TAG_TABLE_COUNT, c.count);
    a->ops->putBlob(a.get(), SET_TAG_TABLE_NAMES, c.blob, c.length);
    ArchivePtr got = wire(a.get());
    const char *out = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(getSetTableNamesFromArch(got.get(), &out, &count), c.expected);
  }
  // With count 0 the expected size is 0, which a missing blob could seem to match. The missing
  // item must be refused all the same.
  ArchivePtr noBlob(createArchiveObj());
  OArchiveStartObjOper(noBlob.get(), SET_OP_TABLE_NAMES);
  noBlob->ops->putU32(noBlob.get(), SET_TAG_TABLE_COUNT, 0);
  const char *out = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(getSetTableNamesFromArch(noBlob.get(), &out, &count), -1);
}

TEST(SetPayload, RewrittenTableListFromANamesBuffer) {
  // The zeroed buffer supplies the NULs, since the copies below bring over just the two letters of
  // each name.
  char names[2 * SET_TABLE_NAME_SIZE] = {};
  memcpy(names, "t1", 2);
  memcpy(names + SET_TABLE_NAME_SIZE, "t2", 2);
  ArchivePtr a(createArchiveObj());
  // No operation is started beforehand: addTableNameToArch opens operation 40 itself, and it needs
  // no holder.
  ASSERT_EQ(addTableNameToArch(a.get(), names, 2), 0);
  ArchivePtr got = wire(a.get());
  const char *out = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(getSetTableNamesFromArch(got.get(), &out, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(memcmp(out, names, sizeof(names)), 0);
}

// ---- serial ids ------------------------------------------------------------------------

TEST(SerialId, ConsecutiveIdsDifferInTheCounter) {
  SerialId a{};
  SerialId b{};
  generateKEMOSeriId(&a);
  generateKEMOSeriId(&b);
  // Holds because no other thread draws ids during this test. The sum is unsigned 32-bit, so it
  // stays right even when the counter wraps to 0.
  EXPECT_EQ(b.counter, a.counter + 1);
  EXPECT_EQ(a.nodeId, b.nodeId);
  EXPECT_EQ(a.sid, b.sid);
  EXPECT_EQ(a.reserved, 0);
  // Both ids may carry the same second, so the counter alone has to tell them apart.
  EXPECT_EQ(compareKEMOSeriId(&a, &b), 0);
  EXPECT_EQ(compareKEMOSeriId(&a, &a), 1);
}

// The base has node 1, sid 2, time 3 and counter 4; the 5 put into a compared field differs from
// all of them.
TEST(SerialId, ComparisonIgnoresReservedAndPaddingOnly) {
  const SerialId base = {1, 2, 0, {0, 0}, 3, 4};
  struct Case {
    const char *name;
    std::function<void(SerialId &)> change;
    int32_t expected;
  } cases[] = {
      {"reserved", [](SerialId &id) { id.reserved = 9; }, 1},
      {"padding",
       [](SerialId &id) {
         id.padding[0] = 0xaa;
         id.padding[1] = 0x55;
       },
       1},
      {"node", [](SerialId &id) { id.nodeId = 5; }, 0},
      {"sid", [](SerialId &id) { id.sid = 5; }, 0},
      {"time", [](SerialId &id) { id.time = 5; }, 0},
      {"counter", [](SerialId &id) { id.counter = 5; }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that changes don't add up and hide which field decided the
    // result.
    SerialId other = base;
    c.change(other);
    EXPECT_EQ(compareKEMOSeriId(&base, &other), c.expected);
  }
  EXPECT_EQ(compareKEMOSeriId(nullptr, &base), 0);
  EXPECT_EQ(compareKEMOSeriId(&base, nullptr), 0);
}

// The second case has the widest values: 5 + 5 + 10 + 10 digits and 3 underscores make 33
// characters, well within 64. Its reserved field of 7 must not show up in the text.
TEST(SerialId, ToStringJoinsTheFourFields) {
  struct Case {
    SerialId id;
    const char *expected;
  } cases[] = {
      {{1, 2, 0, {0, 0}, 3, 4}, "1_2_3_4"},
      {{65535, 65535, 7, {0, 0}, UINT32_MAX, UINT32_MAX}, "65535_65535_4294967295_4294967295"},
  };
  for (const Case &c : cases) {
    // Cleared for each case because seriIdtoString appends to what the buffer already holds.
    char buffer[SERI_ID_STRING_SIZE] = {};
    seriIdtoString(&c.id, buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(SerialId, ThreadsNeverShareACounterValue) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // Sized before the threads start, so the outer vector doesn't reallocate and each thread appends
  // to its own inner vector without a lock.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; i++) {
        SerialId id{};
        generateKEMOSeriId(&id);
        seen[t].push_back(id.counter);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // The set drops duplicates, so it reaches 4 x 2000 = 8000 entries only if no value was handed
  // out twice.
  std::set<uint32_t> all;
  for (const auto &v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(SerialId, TravelsAs16LittleEndianBytesAndReadsInPlace) {
  ArchivePtr a(createArchiveObj());
  // An odd-length item before it, so the blob sits unaligned in the bytes.
  OArchiveStartObjOper(a.get(), SET_OP_SERIID);
  // The nonzero bytes are all different, so a swapped byte or a shifted field shows up in the
  // comparison: node 0x0102 must travel as 02 01.
  const SerialId id = {0x0102, 0x0304, 0, {0, 0}, 0x05060708, 0x090a0b0c};
  a->ops->putStr(a.get(), 1, "ab");
  a->ops->putU64(a.get(), SET_TAG_SERIID_NUM, 0);
  a->ops->putBlob(a.get(), SET_TAG_SCHEMA, &id, sizeof(id));
  ArchivePtr got = wire(a.get());
  const SerialId *read = nullptr;
  ASSERT_EQ(getSetSeriIdFromArch(got.get(), &read), 0);
  ASSERT_NE(read, nullptr);
  const uint8_t expected[16] = {0x02, 0x01, 0x04, 0x03, 0,    0,    0,    0,
                                0x08, 0x07, 0x06, 0x05, 0x0c, 0x0b, 0x0a, 0x09};
  EXPECT_EQ(memcmp(read, expected, sizeof(expected)), 0);
  // Reads the fields through the possibly unaligned pointer, which the packed layout of SerialId
  // permits.
  EXPECT_EQ(compareKEMOSeriId(read, &id), 1);
}

TEST(SerialId, MissingIdIsAcceptedButAWrongSizedOneIsRefused) {
  struct Case {
    const char *name;
    uint32_t length;  // 0: no blob at all
    int32_t expected;
    bool found;
  } cases[] = {
      {"absent", 0, 0, false}, {"short", 15, -1, false}, {"long", 17, -1, false}, {"exact", 16, 0, true}};
  // One byte more than an id, so that the 17-byte case has real memory to copy from.
  uint8_t bytes[17] = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ArchivePtr a(createArchiveObj());
    OArchiveStartObjOper(a.get(), SET_OP_SERIID);
    a->ops->putU64(a.get(), SET_TAG_SERIID_NUM, 0);
    if (c.length != 0) a->ops->putBlob(a.get(), SET_TAG_SCHEMA, bytes, c.length);
    ArchivePtr got = wire(a.get());
    // Starts non-null so that the test can see the reader set it to null in the refused and absent
    // cases. This first pointer is compared but not dereferenced.
    const SerialId *read = reinterpret_cast<const SerialId *>(bytes);
    EXPECT_EQ(getSetSeriIdFromArch(got.get(), &read), c.expected);
    EXPECT_EQ(read != nullptr, c.found);
    // Neither an absent nor a wrong-sized blob may leave an error in the archive; the outcome is
    // told by the result and the pointer.
    EXPECT_EQ(got->ops->status(got.get()), 0);
  }
  const SerialId *read = nullptr;
  ArchivePtr a(createArchiveObj());
  EXPECT_EQ(addSetSeriIdToArch(a.get(), nullptr), -1);
  // The refused null id left no blob behind, so this archive reads as one without a serial id.
  EXPECT_EQ(getSetSeriIdFromArch(a.get(), &read), 0);
}

// ---- holder ----------------------------------------------------------------------------

TEST(SetOpDesHolder, DamagedMagicIsNeitherFreedNorTouched) {
  SetOpDes *des = createSetOpDes();
  ASSERT_NE(des, nullptr);
  KemoValue value = cellOf(KEMO_VALUE_INT32, 1);
  ASSERT_EQ(createKemoSetOp(des, "A", "k", "c", &value, SET_OP_INSERT), 0);
  EXPECT_EQ(checkSetOpDes(des), 0);
  // One above the valid magic, enough for both the check and the destroy function to turn the
  // holder away.
  des->magic = 0x3c3c3c3d;
  EXPECT_EQ(checkSetOpDes(des), -1);
  destorySetOpDes(des);
  // Still ours: the archive and the list were left as they were (under
  // AddressSanitizer a freed holder would fault right here).
  EXPECT_NE(des->archive, nullptr);
  EXPECT_EQ(des->tableCount, 1u);
  // Restoring the magic lets the next call really free the holder; without it the list and the
  // archive would leak.
  des->magic = SET_OP_DES_MAGIC;
  destorySetOpDes(des);
  EXPECT_EQ(checkSetOpDes(nullptr), -1);
}

TEST(SetPayload, CompactVariantLeavesOutRepeatedTableAndKey) {
  ArchivePtr a(createArchiveObj());
  // Both buffers start as empty strings, so the first operation counts as a new table and key and
  // writes them. The function then stores the names here, which is how the second call finds
  // nothing changed.
  char prevTable[SET_TABLE_NAME_SIZE] = {};
  char prevKey[SET_PREV_KEY_SIZE] = {};
  SetItem item{};
  item.table = "t";
  item.tableLen = 1;
  item.key = "k";
  item.keyLen = 1;
  item.column = "c";
  item.columnLen = 1;
  item.cell = cellOf(KEMO_VALUE_INT32, 3);
  ASSERT_EQ(addDifSetOpToArch(a.get(), &item, prevTable, prevKey, SET_OP_UPDATE), 0);
  item.column = "d";
  ASSERT_EQ(addDifSetOpToArch(a.get(), &item, prevTable, prevKey, SET_OP_UPDATE), 0);
  ArchivePtr got = wire(a.get());
  const char *text = nullptr;
  moveToOper(got.get(), 0);
  got->ops->getStr(got.get(), SET_TAG_TABLE, &text);
  got->ops->getStr(got.get(), SET_TAG_KEY, &text);
  EXPECT_EQ(got->ops->status(got.get()), 0);
  moveToOper(got.get(), 1);
  got->ops->getStr(got.get(), SET_TAG_TABLE, &text);
  EXPECT_EQ(got->ops->status(got.get()), ARCHIVE_ITEM_ABSENT);
  // The absent status stays until cleared, so without this the check after the key would only
  // repeat the table's result.
  got->ops->clearError(got.get());
  got->ops->getStr(got.get(), SET_TAG_KEY, &text);
  EXPECT_EQ(got->ops->status(got.get()), ARCHIVE_ITEM_ABSENT);
  got->ops->clearError(got.get());
  got->ops->getStr(got.get(), SET_TAG_COLUMN, &text);
  EXPECT_STREQ(text, "d");
}

}  // namespace
