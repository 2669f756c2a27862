// Result-set payload over real SQLite rows (an in-memory database whose
// tables are typed through the schema list and the object-description
// catalogue), decoded with the client-side readers; and the acknowledgement
// payloads.
#include "messaging/result_payload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"
#include "platform/kemo_mem.h"
#include "syslib/vask/vask.h"

namespace {

// The schema rows are stored under this database id; ColumnSizesOfBlobs asks with kDbId + 1 to get
// a miss for the same table and column.
constexpr int32_t kDbId = 5;
// Declared size of column b, and so the length of the zero blob that replaces a NULL, empty or
// non-blob cell.
constexpr uint32_t kBlobSize = 8;

// Fixture with a fresh in-memory database, a table list holding one entry and one live statement.
// The helpers work on m_stmt, so select() has to run before columns(), classes(), encodeRow() or
// encodeAndDecode(). The row it stepped to stays current until the statement is finalised.
class ResultSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK);
    exec(
        "CREATE TABLE t(k TEXT, i INTEGER, s TEXT, b BLOB, u INTEGER, z INTEGER, kemo_resverved_version "
        "INTEGER);"
        "CREATE TABLE other(x INTEGER);");
    // The schema list is not a member of the fixture, so it is cleared here and again in TearDown
    // to keep rows of one test out of the next.
    fakeSchemaClear();
    // The scan names table t under its schema name "client_t".
    ASSERT_EQ(fakeSchemaAddField(kDbId, "client_t", "k", KEMO_VALUE_STRING, 32), 0);
    ASSERT_EQ(fakeSchemaAddField(kDbId, "client_t", "i", KEMO_VALUE_INT32, 4), 0);
    ASSERT_EQ(fakeSchemaAddField(kDbId, "client_t", "s", KEMO_VALUE_STRING, 32), 0);
    ASSERT_EQ(fakeSchemaAddField(kDbId, "client_t", "b", KEMO_VALUE_BLOB, kBlobSize), 0);
    // Type 11 is above 10: the summary still accepts the column, but encoding a row with it fails.
    // Column z gets no schema row at all, so already its summary fails; kemo_resverved_version
    // needs none, because it is typed by name.
    ASSERT_EQ(fakeSchemaAddField(kDbId, "client_t", "u", 11, 8), 0);  // a damaged schema row
    INIT_LIST_HEAD(&m_tables);
    // SQLite reports the table as "t", while the schema list and the decoded summary use
    // "client_t"; this entry is the bridge between the two names.
    m_entry.tableName = "t";
    m_entry.schemaName = "client_t";
    list_add_tail(&m_entry.list, &m_tables);
  }

  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY, and leaves the connection
  // open, while a prepared statement exists.
  void TearDown() override {
    if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
    sqlite3_close(m_db);
    fakeSchemaClear();
  }

  // ASSERT macros return from the function they stand in, so these helpers must return void, and a
  // failure here ends the helper but not the calling test.
  void exec(const char *sql) {
    ASSERT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // Prepares the SELECT and steps to its first row.
  void select(const char *sql) {
    // This overwrites m_stmt without finalising it, so a test that selects more than once must
    // finalise the old statement itself.
    ASSERT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &m_stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    ASSERT_EQ(sqlite3_step(m_stmt), SQLITE_ROW);
  }

  int32_t columns() const { return sqlite3_column_count(m_stmt); }

  // SQLite leaves sqlite3_column_type undefined once a cell has been converted by a value call, so
  // the classes are collected before the record encoder fetches values.
  std::vector<int32_t> classes() const {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < columns(); i++) out.push_back(sqlite3_column_type(m_stmt, i));
    return out;
  }

  // Summary and one row operation, as the storage builds the reply.
  int32_t encodeRow(ArchiveObj *archive) {
    std::vector<int32_t> storage = classes();
    return addResultRecordToArch(archive, m_stmt, columns(), storage.data(), &m_tables, kDbId);
  }

  // Keeps the two archives next to the vectors because the vectors hold borrowed pointers: column
  // and table names point into summary, string and blob cells into reply. Dropping an archive
  // early would leave them dangling.
  struct Decoded {
    std::vector<KemoColumnInfo> columns;
    std::vector<KemoResultCell> cells;
    ArchivePtr reply;
    ArchivePtr summary;
  };

  // Builds the reply (summary, current row) and decodes it as a client does.
  void encodeAndDecode(Decoded *out) {
    ArchivePtr reply(createArchiveObj());
    // The summary has to be written first: it becomes operation 0 and the row operation 1, which
    // the moveToOper call below relies on.
    ASSERT_EQ(addResultSummaryToArch(reply.get(), m_stmt, columns(), &m_tables, kDbId), 0);
    ASSERT_EQ(encodeRow(reply.get()), 0);
    // From here on the checks use the archive that wire() returned, so they see what a receiver
    // would and not the writer's object.
    out->reply = wire(reply.get());
    ASSERT_NE(out->reply, nullptr);
    ArchiveObj *r = out->reply.get();
    EXPECT_EQ(opcodesOf(r), (std::vector<uint64_t>{RESULT_OP_SUMMARY, RESULT_OP_RECORD}));
    const void *blob = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(IArchiveResultSummaryBlob(r, &blob, &length), 0);
    // The blob is an archive of its own, nested in tag 38, so it is deserialised separately before
    // its columns can be read.
    out->summary.reset(deserArchiveObj(blob, length));
    ASSERT_NE(out->summary, nullptr);
    KemoColumnInfo *info = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(IArchiveResultSummary(out->summary.get(), &info, &count), 0);
    // The descriptors are copied before the array is freed. Their name pointers stay valid, since
    // they lead into the summary archive and not into this array.
    out->columns.assign(info, info + count);
    freeKemoMemSub(info);
    // The row reader fills cells supplied by the caller, so the vector needs its final size before
    // data() is taken.
    out->cells.resize(count);
    moveToOper(r, 1);
    KemoResultRow row = {r, out->columns.data(), count, out->cells.data()};
    ASSERT_EQ(IArchiveResultRecord(&row), 0);
  }

  sqlite3 *m_db = nullptr;
  sqlite3_stmt *m_stmt = nullptr;
  // Has no usable state until INIT_LIST_HEAD runs in SetUp.
  list_head m_tables;
  ReqTableEntry m_entry{};
};

// COUNT(*) has no source table, which selects the rule for columns without one: type UINT64 and an
// empty table name, with no schema lookup. Three inserted rows give the value 3.
TEST_F(ResultSet, CountOnlyIsOneUint64ColumnWithoutTable) {
  exec("INSERT INTO t(k) VALUES ('a'), ('b'), ('c');");
  select("SELECT COUNT(*) FROM t;");
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(encodeAndDecode(&d));
  ASSERT_EQ(d.columns.size(), 1u);
  EXPECT_STREQ(d.columns[0].tableName, "");
  EXPECT_EQ(d.columns[0].type, KEMO_VALUE_UINT64);
  EXPECT_EQ(d.cells[0].value.type, KEMO_VALUE_UINT64);
  EXPECT_EQ(d.cells[0].value.value.u64, 3u);
}

TEST_F(ResultSet, SummaryNamesSchemaColumnAndType) {
  exec("INSERT INTO t VALUES ('key', 7, 'text', x'0102', 0, 0, 99);");
  // The version column has no row in the schema list, so its UINT64 type in the result shows that
  // it is recognised by its name.
  select("SELECT \"t\".\"k\", \"t\".\"i\", \"t\".\"s\", \"t\".\"kemo_resverved_version\" FROM \"t\";");
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(encodeAndDecode(&d));
  struct Expected {
    const char *column;
    int32_t type;
  } expected[] = {{"k", KEMO_VALUE_STRING},
                  {"i", KEMO_VALUE_INT32},
                  {"s", KEMO_VALUE_STRING},
                  {"kemo_resverved_version", KEMO_VALUE_UINT64}};
  ASSERT_EQ(d.columns.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(expected[i].column);
    EXPECT_STREQ(d.columns[i].tableName, "client_t");
    EXPECT_STREQ(d.columns[i].columnName, expected[i].column);
    EXPECT_EQ(d.columns[i].type, expected[i].type);
  }
  EXPECT_STREQ(d.cells[0].value.value.str, "key");
  EXPECT_EQ(d.cells[1].value.value.i32, 7);
  EXPECT_EQ(d.cells[3].value.value.u64, 99u);
  EXPECT_STREQ(d.cells[2].tableName, "client_t");
  // The length leaves out the terminator: "s" counts as 1.
  EXPECT_EQ(d.cells[2].columnNameLen, 1u);
}

// A row has no null marker. A NULL becomes the text "0" in a string column, 0 in an integer column
// and a blob of the declared 8 bytes, so a client cannot tell it from a stored zero.
TEST_F(ResultSet, NullCellsTravelAsZeroOfTheirColumnType) {
  exec("INSERT INTO t(k) VALUES ('only key');");
  select("SELECT s, i, b FROM t;");
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(encodeAndDecode(&d));
  EXPECT_STREQ(d.cells[0].value.value.str, "0");
  EXPECT_EQ(d.cells[1].value.value.i32, 0);
  ASSERT_EQ(d.cells[2].value.length, kBlobSize);
  const uint8_t zeros[kBlobSize] = {};
  EXPECT_EQ(memcmp(d.cells[2].value.value.blob, zeros, kBlobSize), 0);
}

// The declared size matters just for cells without blob bytes. Two bytes stay two and ten stay ten
// although 8 are declared, while x'' and the integer 5 turn into 8 zeros. SQLite keeps 5 as an
// integer because a BLOB column converts nothing on insert.
TEST_F(ResultSet, BlobCellsKeepTheirOwnBytesAndEmptyOnesBecomeZeros) {
  struct Case {
    const char *literal;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"x'0102'", {1, 2}},
      {"x'0102030405060708090a'", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // longer than declared: whole
      {"x''", std::vector<uint8_t>(kBlobSize, 0)},
      {"5", std::vector<uint8_t>(kBlobSize, 0)},  // an integer in a blob column
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.literal);
    // Leaves the new row as the sole one, so the first step of the SELECT lands on this case.
    exec("DELETE FROM t;");
    exec((std::string("INSERT INTO t(b) VALUES (") + c.literal + ");").c_str());
    // select() would overwrite the pointer and leak the statement of the previous round; the one
    // from the last round is left to TearDown.
    if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    select("SELECT b FROM t;");
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(encodeAndDecode(&d));
    ASSERT_EQ(d.cells[0].value.length, c.expected.size());
    EXPECT_EQ(memcmp(d.cells[0].value.value.blob, c.expected.data(), c.expected.size()), 0);
  }
}

// SQLite keeps 'seven' as text in an INTEGER column because it is no number. The encoder follows
// the storage class of the cell, not the INT32 of the summary.
TEST_F(ResultSet, TextInAnIntegerColumnTravelsAsText) {
  exec("INSERT INTO t(i) VALUES ('seven');");
  select("SELECT i FROM t;");
  ArchivePtr reply(createArchiveObj());
  ASSERT_EQ(addResultSummaryToArch(reply.get(), m_stmt, 1, &m_tables, kDbId), 0);
  ASSERT_EQ(encodeRow(reply.get()), 0);
  ArchivePtr got = wire(reply.get());
  moveToOper(got.get(), 1);
  const char *text = nullptr;
  // Read by hand with getStr, since IArchiveResultRecord would go by the summary's INT32. Tag 0 is
  // the column index.
  got->ops->getStr(got.get(), 0, &text);
  ASSERT_EQ(got->ops->status(got.get()), 0);
  EXPECT_STREQ(text, "seven");
}

// The row must fail in the four cases, the summary just where the table or the column is unknown.
// Columns i and u have schema rows, so their summary passes and the fault shows up first in the
// row. The value 1.5 stays REAL, as it cannot become an integer without loss.
TEST_F(ResultSet, RowsThatCannotBeEncodedFail) {
  exec("INSERT INTO t(i, u, z) VALUES (1.5, 3, 4);");
  exec("INSERT INTO other VALUES (1);");
  struct Case {
    const char *name;
    const char *sql;
    bool summaryFails;
  } cases[] = {
      {"REAL cell", "SELECT i FROM t;", false},
      {"column type above 10", "SELECT u FROM t;", false},
      {"table the scan did not name", "SELECT x FROM other;", true},
      {"column no schema knows", "SELECT z FROM t;", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    select(c.sql);
    ArchivePtr reply(createArchiveObj());
    int32_t summary = addResultSummaryToArch(reply.get(), m_stmt, columns(), &m_tables, kDbId);
    EXPECT_EQ(summary != 0, c.summaryFails);
    // The row goes into an archive of its own, so a failure left behind by the summary cannot be
    // the reason for the -1.
    ArchivePtr rowOnly(createArchiveObj());
    EXPECT_EQ(encodeRow(rowOnly.get()), -1);
  }
}

// Walks the sources of a size: the version column is 8 by name, b comes from the schema list, a
// column without a table is 0. With another database id nothing knows b, which is an error and not
// size 0.
TEST_F(ResultSet, ColumnSizesOfBlobs) {
  uint32_t size = 0;
  EXPECT_EQ(getColumnSizeFromVask("client_t", "kemo_resverved_version", &size, kDbId), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(getColumnSizeFromVask("client_t", "b", &size, kDbId), 0);
  EXPECT_EQ(size, kBlobSize);
  EXPECT_EQ(getColumnSizeFromVask(nullptr, "b", &size, kDbId), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(getColumnSizeFromVask("client_t", "b", &size, kDbId + 1), -1);
  int32_t type = -1;
  EXPECT_EQ(getColumnTypeFromVask(nullptr, "anything", &type), 0);
  EXPECT_EQ(type, KEMO_VALUE_UINT64);
}

// A table of the catalogue: its columns are typed and blob columns sized from
// its description; a column added online (only in the schema list) from the
// schema list.
TEST_F(ResultSet, CatalogueTablesAreTypedAndSizedFromTheirDescription) {
  // A writable array and not a literal, because mkdtemp replaces the XXXXXX in place.
  char dir[] = "/tmp/result_vask.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/catalogue";
  {
    // The inner scope closes and so flushes the stream before initVASKManager loads the catalogue.
    std::ofstream out(path);
    // Column b has size 4 and count 3, so its blob is 4 * 3 = 12 bytes. The column w is left out
    // on purpose.
    out << "catalogue 1\ntype lib_type priority=2\ntable lib_t key=k\n"
           "column k type=string size=32\ncolumn n type=int16 size=2\ncolumn b type=blob size=4 count=3\n";
  }
  // The path has to be set before initVASKManager, which loads from it.
  vaskTestSetCataloguePath(path.c_str());
  ASSERT_EQ(initVASKManager(), 0);
  exec("CREATE TABLE lt(k TEXT, n INTEGER, b BLOB, w INTEGER, kemo_resverved_version INTEGER);");
  exec("INSERT INTO lt VALUES ('key', 5, NULL, 9, 1);");
  // Makes w a column known to the schema list alone, as after an online change; its UINT32 in the
  // summary can come from nowhere else.
  ASSERT_EQ(fakeSchemaAddField(kDbId, "lib_t", "w", KEMO_VALUE_UINT32, 4), 0);
  ReqTableEntry entry{};
  entry.tableName = "lt";
  entry.schemaName = "lib_t";
  // The list links the local entry itself, so it is unlinked below before the entry goes out of
  // scope.
  list_add_tail(&entry.list, &m_tables);

  select("SELECT k, n, b, w FROM lt;");
  Decoded d;
  ASSERT_NO_FATAL_FAILURE(encodeAndDecode(&d));
  std::vector<int32_t> types;
  for (const KemoColumnInfo &column : d.columns) types.push_back(column.type);
  EXPECT_EQ(types,
            (std::vector<int32_t>{KEMO_VALUE_STRING, KEMO_VALUE_INT16, KEMO_VALUE_BLOB, KEMO_VALUE_UINT32}));
  EXPECT_EQ(d.cells[1].value.value.i16, 5);
  EXPECT_EQ(d.cells[2].value.length, 12u) << "a NULL blob is a zero blob of size times count";
  uint32_t size = 0;
  EXPECT_EQ(getColumnSizeFromVask("lib_t", "b", &size, kDbId), 0);
  EXPECT_EQ(size, 12u);
  // A table in the catalogue does not excuse an unknown column: "gone" is in neither source, so
  // the lookup fails.
  EXPECT_EQ(getColumnSizeFromVask("lib_t", "gone", &size, kDbId), -1);
  int32_t type = -1;
  // This lookup takes no database id and stops at the catalogue, so it misses w although the
  // summary could type it through the schema list.
  EXPECT_EQ(getColumnTypeFromVask("lib_t", "w", &type), -1) << "the catalogue does not know it";

  list_del(&entry.list);
  // Undoes the catalogue set up above, so later tests start without it.
  vaskTestReset();
  (void)unlink(path.c_str());
  (void)rmdir(dir);
}

TEST_F(ResultSet, ClientRefusesASummaryWhoseCountPassesItsOperations) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), RESULT_OP_COLUMN_COUNT);
  // Claims a million columns while a single column operation follows. The reader has to compare
  // the count with the operations before it trusts it for an allocation.
  a->ops->putU32(a.get(), RESULT_TAG_COLUMN_COUNT, 1000000);
  OArchiveStartObjOper(a.get(), RESULT_OP_COLUMN);
  a->ops->putI32(a.get(), RESULT_TAG_COLUMN_TYPE, 2);
  a->ops->putStr(a.get(), RESULT_TAG_COLUMN_NAME, "c");
  a->ops->putStr(a.get(), RESULT_TAG_TABLE_SCHEMA, "t");
  ArchivePtr got = wire(a.get());
  KemoColumnInfo *info = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(IArchiveResultSummary(got.get(), &info, &count), -1);
  // A refused summary hands out no array, so there is nothing to free.
  EXPECT_EQ(info, nullptr);

  // A column missing its type is refused as well.
  ArchivePtr b(createArchiveObj());
  OArchiveStartObjOper(b.get(), RESULT_OP_COLUMN_COUNT);
  b->ops->putU32(b.get(), RESULT_TAG_COLUMN_COUNT, 1);
  OArchiveStartObjOper(b.get(), RESULT_OP_COLUMN);
  b->ops->putStr(b.get(), RESULT_TAG_COLUMN_NAME, "c");
  b->ops->putStr(b.get(), RESULT_TAG_TABLE_SCHEMA, "t");
  ArchivePtr gotB = wire(b.get());
  EXPECT_EQ(IArchiveResultSummary(gotB.get(), &info, &count), -1);
}

TEST(ScanTableList, MatchesWholeNamesOnly) {
  // Two long names that share their first 32 characters.
  std::string prefix(32, 'p');
  // The names differ from character 34 on. A comparison cut at 32 characters would answer
  // "schema_one" for the second name, because that entry comes first in the list.
  std::string first = prefix + "_one";
  std::string second = prefix + "_two";
  ReqTableEntry a = {{}, first.c_str(), "schema_one"};
  ReqTableEntry b = {{}, second.c_str(), "schema_two"};
  list_head tables;
  INIT_LIST_HEAD(&tables);
  list_add_tail(&a.list, &tables);
  list_add_tail(&b.list, &tables);
  EXPECT_STREQ(findSchemaFromTblList(&tables, second.c_str()), "schema_two");
  EXPECT_STREQ(findSchemaFromTblList(&tables, first.c_str()), "schema_one");
  // The shared prefix is itself no entry, so a lookup that accepts a partial match would fail
  // here.
  EXPECT_EQ(findSchemaFromTblList(&tables, prefix.c_str()), nullptr);
  EXPECT_EQ(findSchemaFromTblList(&tables, "other"), nullptr);
  // A missing list counts as an empty one.
  EXPECT_EQ(findSchemaFromTblList(nullptr, "other"), nullptr);
}

TEST(Ack, AcknowledgementCarriesTheRequestOpcodeAndResult) {
  ArchivePtr a(createAckArchive(0, 22));
  ASSERT_NE(a, nullptr);
  ArchivePtr got = wire(a.get());
  EXPECT_EQ(opcodesOf(got.get()), std::vector<uint64_t>{22});
  // Starts at 99 so that the expected 0 must have been written by the reader.
  int32_t result = 99;
  ASSERT_EQ(IArchiveAck(got.get(), &result), 0);
  EXPECT_EQ(result, 0);

  ArchivePtr error(createAckArchive(-17, ACK_OP_ERROR));
  ArchivePtr gotError = wire(error.get());
  ASSERT_EQ(IArchiveAck(gotError.get(), &result), 0);
  EXPECT_EQ(result, -17);

  // An operation without tag 1: the reader reports the missing item through its status.
  ArchivePtr empty(createArchiveObj());
  OArchiveStartObjOper(empty.get(), 22);
  EXPECT_NE(IArchiveAck(empty.get(), &result), 0);
}

TEST(Ack, ImportAcknowledgementRoundTrip) {
  ArchivePtr a(createArchiveObj());
  OArchiveStartObjOper(a.get(), 56);
  ASSERT_EQ(OArchiveImportAck(a.get(), 3, -2), 0);
  ArchivePtr got = wire(a.get());
  int16_t node = 0;
  int32_t result = 0;
  ASSERT_EQ(IArchiveImportAck(got.get(), &node, &result), 0);
  EXPECT_EQ(node, 3);
  EXPECT_EQ(result, -2);

  // Holds the node id but no result; one absent item is enough to fail the whole read.
  ArchivePtr partial(createArchiveObj());
  OArchiveStartObjOper(partial.get(), 56);
  partial->ops->putI16(partial.get(), ACK_TAG_IMPORT_NODE, 3);
  EXPECT_NE(IArchiveImportAck(partial.get(), &node, &result), 0);
}

}  // namespace
