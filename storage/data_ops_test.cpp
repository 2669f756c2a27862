// Tests of the operations on user data of a typed database: scans built
// from their operations (statement text, rows returned through the result
// archive, limits, sign guard of unsigned values, refused operators and
// free-text conditions that reach beyond a read of the scanned tables),
// writes merged into row batches (the statements that run, exactly), keys
// bound strictly by their table's key type, open and close.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "messaging/result_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/kemo_util.h"
#include "storage/sql_stmt.h"
#include "storage/storage_test_db.h"

namespace {

using ScanBuilder = void (*)(ArchiveObj *archive);

// ---- the statements a connection runs ---------------------------------------------

std::vector<std::string> g_traced;

// SQLite passes the prepared statement as the third argument for SQLITE_TRACE_STMT. sqlite3_sql
// returns its text with the placeholders unexpanded, so the tests compare ":colValue0" and not the
// bound value.
int traceStatement(unsigned, void *, void *statement, void *) {
  const char *text = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
  std::string sql = text != nullptr ? text : "";
  // rfind with position 0 is a prefix test. Transaction control and the snapshot version table's
  // statements are dropped, which leaves the statements that the expected lists name.
  if (sql.rfind("BEGIN", 0) != 0 && sql.rfind("COMMIT", 0) != 0 && sql.rfind("ROLLBACK", 0) != 0 &&
      sql.find("db_snapshot_version_tbl") == std::string::npos) {
    g_traced.push_back(sql);
  }
  return 0;
}

// Traces every connection of database 7's disk pool (4) from now on.
void traceDbConnections(bool on) {
  // The contexts are held together so that each turn of the loop gets a different connection;
  // taking and returning them one by one could hand out the same one four times. The trace setting
  // belongs to the connection and stays on it after its return to the pool.
  std::vector<DbProcReqContext *> held;
  for (int i = 0; i < 4; i++) {
    DbProcReqContext *context = createDbProcReqContext(kTestDbId, 0);
    ASSERT_NE(nullptr, context);
    sqlite3_trace_v2(context->conn, on ? SQLITE_TRACE_STMT : 0, on ? traceStatement : nullptr, nullptr);
    held.push_back(context);
  }
  for (DbProcReqContext *context : held) destoryDbProcReqContext(context);
  // Drops whatever was recorded while the connections were being switched over.
  g_traced.clear();
}

// ---- requests ------------------------------------------------------------------------

struct SetOp {
  // One column operation of a write. The key is text even for tables with integer keys, and the
  // value may point at text that it does not own.
  uint64_t opcode;
  const char *table;
  std::string key;
  std::string column;
  KemoValue value;
};

KemoValue intValue(int64_t v) {
  KemoValue value{};
  value.type = KEMO_VALUE_INT64;
  value.value.i64 = v;
  return value;
}
KemoValue int32Value(int32_t v) {
  KemoValue value{};
  setKemoValueINT32(&value, v);
  return value;
}
// The value points at text without copying it, so text must outlive the request's building; the
// literals used here do. The length leaves out the terminating zero.
KemoValue textValue(const char *text) {
  KemoValue value{};
  value.type = KEMO_VALUE_STRING;
  value.value.str = text;
  value.length = static_cast<uint32_t>(strlen(text));
  return value;
}

// A write transaction as a client sends it: 38, 39, the operations, 40.
ArchivePtr setRequest(const std::vector<SetOp> &ops) {
  SetOpDes *des = createSetOpDes();
  EXPECT_NE(nullptr, des);
  SerialId id{};
  // Each request gets a newly generated id, so two requests in one package do not share one.
  generateKEMOSeriId(&id);
  EXPECT_EQ(0, addSetDBIdToArch(des->archive, kTestDbId));
  EXPECT_EQ(0, addSetSeriIdToArch(des->archive, &id));
  for (const SetOp &op : ops) {
    EXPECT_EQ(0, createKemoSetOp(des, op.table, op.key.c_str(), op.column.c_str(), &op.value,
                                 static_cast<uint32_t>(op.opcode)));
  }
  // Goes in after the operations, once des has seen them all. The archive is then wired before des
  // is destroyed, because wire still reads des->archive.
  EXPECT_EQ(0, addSetTableNameToArch(des->archive, des));
  ArchivePtr out = wire(des->archive);
  destorySetOpDes(des);
  return out;
}

// A scan of database 7: 26, what build adds, 32.
ArchivePtr scanRequest(ScanBuilder build) {
  ArchivePtr archive(createArchiveObj());
  EXPECT_EQ(0, addScanDbIdToArchive(archive.get(), kTestDbId));
  build(archive.get());
  // Must stay the last operation: scanText leaves out the final one by its position.
  EXPECT_EQ(0, addScanExecToArch(archive.get()));
  return wire(archive.get());
}

// The rows of a result archive, cells joined by "|" (NULL-free integers and
// texts), after a header of the column names.
std::vector<std::string> resultRows(ArchiveObj *reply) {
  // Failures come back as a single text row, so a comparison with the expected rows prints the
  // cause instead of stopping the test.
  std::vector<std::string> out;
  if (reply == nullptr) return {"no result"};
  ArchivePtr wired = wire(reply);
  ArchiveObj *r = wired.get();
  uint64_t opcode = 0;
  mvArchiveObjFristOperPos(r);
  if (IArchiveStartObjOper(r, &opcode) != 0 || opcode != RESULT_OP_SUMMARY) return {"no summary"};
  const void *blob = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(0, IArchiveResultSummaryBlob(r, &blob, &length));
  // The summary is an archive of its own, serialised into a blob inside the first operation. It
  // gives the column names and the count that every following record is read with.
  ArchivePtr summary(deserArchiveObj(blob, length));
  KemoColumnInfo *info = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(0, IArchiveResultSummary(summary.get(), &info, &count));
  std::string header;
  for (uint32_t i = 0; i < count; i++) header += (i != 0 ? "|" : "") + std::string(info[i].columnName);
  out.push_back(header);
  // One cell per column, reused for each record, so a row has to be turned into text before the
  // next one is read.
  std::vector<KemoResultCell> cells(count);
  // Each operation after the summary is one record; the loop ends when no further operation can be
  // started.
  while (IArchiveStartObjOper(r, &opcode) == 0) {
    KemoResultRow row = {r, info, count, cells.data()};
    EXPECT_EQ(0, IArchiveResultRecord(&row));
    std::string line;
    for (uint32_t i = 0; i < count; i++) {
      const KemoValue &v = cells[i].value;
      std::string cell;
      if (v.type == KEMO_VALUE_STRING) {
        // Cut by length, not by a terminating zero.
        cell = std::string(v.value.str, v.length);
      } else if (v.type == KEMO_VALUE_UINT64 || v.type == KEMO_VALUE_UINT64_2) {
        // Printed from the unsigned member: an id of 2^63 would come out as -9223372036854775808
        // through i64.
        cell = std::to_string(v.value.u64);
      } else if (v.type == KEMO_VALUE_BLOB) {
        // Blobs are shown by their length alone, so their content is not compared.
        cell = "blob:" + std::to_string(v.length);
      } else {
        cell = std::to_string(v.type == KEMO_VALUE_INT32 ? v.value.i32 : v.value.i64);
      }
      line += (i != 0 ? "|" : "") + cell;
    }
    out.push_back(line);
  }
  // info is handed over by the summary reader and freed here, after the last record that uses it.
  // The early returns above come before it is set.
  freeKemoMemSub(info);
  return out;
}

class DataOpsTest : public StorageDbTest {
 protected:
  // Runs a read request of database 7; its result (or the failure) and rows.
  int32_t runRead(ArchiveObj *request, std::vector<std::string> *rows) {
    KemoReqPackage package{};
    DbDiskReq req{};
    req.dbId = kTestDbId;
    req.reqType = KEMO_DISK_REQ_READ;
    req.requestArchive = request;
    package.type = KEMO_REQ_PACKAGE_READ;
    package.dbId = kTestDbId;
    package.requests[package.count++] = &req;
    int32_t ret = execDBReadOp(&package);
    // A failed read empties rows, so nothing from an earlier call is left in it.
    if (rows != nullptr) *rows = ret == 0 ? resultRows(req.resultArchive) : std::vector<std::string>{};
    if (ret != 0) {
      EXPECT_EQ(nullptr, req.resultArchive) << "a failed scan hands back no result";
    }
    // The result archive belongs to the caller once the read is done, so it is released here after
    // its rows have been copied out as text.
    freeArchiveObj(req.resultArchive);
    return ret;
  }

  // The SELECT text the scan operations of build produce, and the context's
  // expected row count.
  std::string scanText(ScanBuilder build, int32_t *expectedRows = nullptr) {
    // Feeds the request's operations to a context one by one, then asks createSqlScan for the text
    // without running the statement. The text stays "failed" when an operation or the building is
    // refused.
    ArchivePtr request = scanRequest(build);
    DbProcReqContext *context = createDbProcReqContext(kTestDbId, 0);
    uint32_t count = 0;
    EXPECT_EQ(0, getArchiveObjOperNum(request.get(), &count));
    mvArchiveObjFristOperPos(request.get());
    std::string text = "failed";
    int32_t ret = 0;
    // Stops before the last operation, the execute that scanRequest appends. For operations 26,
    // column, condition, 32 the count is 4 and the first three run.
    for (uint32_t i = 0; i + 1 < count && ret == 0; i++) {
      uint64_t opcode = 0;
      EXPECT_EQ(0, IArchiveStartObjOper(request.get(), &opcode));
      ret = execDbDiskOp(opcode, request.get(), context);
    }
    if (ret == 0) {
      SqlExec exec{};
      char sql[KEMO_SQL_TEXT_SIZE] = {};
      exec.sql = sql;
      if (createSqlScan(&exec, nullptr, context) == 0) text = sql;
      // SQLite keeps an authorizer on the connection until it is replaced. The context goes back
      // to the pool below, so one set for this scan would otherwise judge the next user's
      // statements.
      sqlite3_set_authorizer(context->conn, nullptr, nullptr);
      // Has to be read before the context is given back.
      if (expectedRows != nullptr) *expectedRows = context->expectedRows;
    }
    destoryDbProcReqContext(context);
    return text;
  }

  void SetUp() override {
    // The base set-up comes first, since tracing takes contexts of the test database.
    StorageDbTest::SetUp();
    // A fatal assertion inside traceDbConnections ends just that function; this check makes it end
    // the test's set-up as well.
    ASSERT_NO_FATAL_FAILURE(traceDbConnections(true));
  }
  void TearDown() override {
    g_traced.clear();
    StorageDbTest::TearDown();
  }
};

// ---- scans ----------------------------------------------------------------------------

TEST_F(DataOpsTest, ScanStatementsFromTheirOperations) {
  struct Case {
    const char *what;
    // A plain function pointer, so the builders capture nothing and spell out their values
    // themselves.
    ScanBuilder build;
    const char *text;
  };
  // The texts are compared character for character, double spaces included, so a change of spacing
  // in the builder has to be repeated here. Values appear as "?" because they are bound, not
  // written into the text.
  const Case cases[] = {
      {"two columns and a condition, no limit",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         addScanColumnToArch(a, "N", "x");
         KemoValue v = intValue(5);
         addScanWhereToArch(a, "N", "x", SCAN_OPER_EQ, &v, SCAN_OP_WHERE);
       },
       "SELECT  \"N\".\"n\",\"N\".\"x\" FROM \"N\" WHERE  (\"N\".\"x\"=? )  LIMIT 100 ;"},
      {"join before the condition",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         ScanJoinDes join = {"N", "n", "U", "n"};
         addScanJoinToArch(a, &join);
         KemoValue v = intValue(5);
         addScanWhereToArch(a, "N", "x", SCAN_OPER_GT, &v, SCAN_OP_WHERE);
       },
       "SELECT  \"N\".\"n\" FROM \"N\",\"U\" WHERE  (\"N\".\"x\">? ) AND \"N\".\"n\" = \"U\".\"n\"  LIMIT "
       "100 ;"},
      {"condition before the join",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         KemoValue v = intValue(5);
         addScanWhereToArch(a, "N", "x", SCAN_OPER_GT, &v, SCAN_OP_WHERE);
         // The join is added after the condition here and before it in the previous case, yet both
         // give the same text: the condition stands first and the join follows with AND.
         ScanJoinDes join = {"N", "n", "U", "n"};
         addScanJoinToArch(a, &join);
       },
       "SELECT  \"N\".\"n\" FROM \"N\",\"U\" WHERE  (\"N\".\"x\">? ) AND \"N\".\"n\" = \"U\".\"n\"  LIMIT "
       "100 ;"},
      {"two joins, no condition",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         ScanJoinDes first = {"N", "n", "U", "n"};
         ScanJoinDes second = {"U", "v", "S", "k"};
         addScanJoinToArch(a, &first);
         // U takes part in both joins but is listed once in FROM.
         addScanJoinToArch(a, &second);
       },
       "SELECT  \"N\".\"n\" FROM \"N\",\"U\",\"S\" WHERE \"N\".\"n\" = \"U\".\"n\" AND \"U\".\"v\" = "
       "\"S\".\"k\"  "
       "LIMIT 100 ;"},
      {"aggregations with columns group by them",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "U", "v");
         // A null column name gives COUNT(*). The plain column v, chosen beside the aggregations,
         // is what the rows are grouped by.
         addScanAggregationToArch(a, "U", nullptr, "cnt", SCAN_AGG_COUNT);
         addScanAggregationToArch(a, "U", "n", "dn", SCAN_AGG_COUNT_DISTINCT);
         addScanOrderToArch(a, "U", "v", SCAN_ORDER_DESC);
       },
       "SELECT  \"U\".\"v\" ,COUNT(*) \"cnt\" ,COUNT(DISTINCT \"n\") \"dn\"  FROM \"U\"  GROUP BY "
       "\"U\".\"v\"  ORDER BY "
       "\"U\".\"v\" DESC LIMIT 100 ;"},
      {"aggregation alone, no GROUP BY; distinct, limit and offset",
       [](ArchiveObj *a) {
         // No plain column is chosen, so there is no GROUP BY, and the FROM table is taken from
         // the aggregation.
         addScanAggregationToArch(a, "U", nullptr, "cnt", SCAN_AGG_COUNT);
         addScanDistinctToArch(a);
         // The offset comes first and the limit second: (3, 7) becomes LIMIT 7 OFFSET 3.
         addScanLimitToArch(a, 3, 7);
       },
       "SELECT DISTINCT  COUNT(*) \"cnt\"  FROM \"U\"   LIMIT 7 OFFSET 3;"},
      {"case-insensitive condition, quoted names",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "T", "k");
         KemoValue v = textValue("AbC");
         addScanWhereToArch(a, "T", "k", SCAN_OPER_EQ, &v, SCAN_OP_WHERE_NOCASE);
       },
       "SELECT  \"T\".\"k\" FROM \"T\" WHERE  (\"T\".\"k\"=? COLLATE NOCASE  )  LIMIT 100 ;"},
      {"all columns leave the struct out and end with the record version",
       [](ArchiveObj *a) { addScanAllColumnToArch(a, "T"); },
       "SELECT  \"T\".\"k\",\"T\".\"a\",\"T\".\"b\",\"T\".\"c\",\"T\".\"d\",\"T\".\"kemo_resverved_version\" "
       "FROM \"T\"   "
       "LIMIT 100 ;"},
      {"unsigned value of 2^63 + 5 below: sign guard with OR",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "U", "id");
         KemoValue v{};
         v.type = KEMO_VALUE_UINT64;
         // Ids are stored as signed 64-bit patterns, so 2^63 + 5 is bound as -9223372036854775803.
         // Ids under 2^63 are non-negative and all belong below it, hence "id >= 0 OR". Id 1
         // passes by the first half, 2^63 + 4 by the second, and 2^63 + 6 by neither.
         v.value.u64 = (1ULL << 63) + 5;
         addScanWhereToArch(a, "U", "id", SCAN_OPER_LT, &v, SCAN_OP_WHERE);
       },
       "SELECT  \"U\".\"id\" FROM \"U\" WHERE  (\"U\".\"id\" >= 0 OR \"U\".\"id\"<? )  LIMIT 100 ;"},
      {"operator 9",
       [](ArchiveObj *a) {
         KemoValue v = intValue(1);
         addScanWhereToArch(a, "N", "x", 9, &v, SCAN_OP_WHERE);
       },
       "failed"},
      {"free text after a condition",
       [](ArchiveObj *a) {
         KemoValue v = intValue(1);
         addScanWhereToArch(a, "N", "x", SCAN_OPER_EQ, &v, SCAN_OP_WHERE);
         // Free text is refused once a condition exists, while the opposite order in the next case
         // is accepted.
         addScanSimpleWhereToArch(a, "x > 1");
       },
       "failed"},
      {"condition after free text",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // Free text is put in parentheses before AND joins the next condition, so an OR inside it
         // could not swallow that condition.
         addScanSimpleWhereToArch(a, "\"N\".\"x\" > 1");
         KemoValue v = intValue(1);
         addScanWhereToArch(a, "N", "x", SCAN_OPER_NE, &v, SCAN_OP_WHERE);
       },
       "SELECT  \"N\".\"n\" FROM \"N\" WHERE (\"N\".\"x\" > 1) AND  (\"N\".\"x\"!=? )  LIMIT 100 ;"},
  };
  for (const Case &c : cases) {
    int32_t expectedRows = 0;
    EXPECT_EQ(c.text, scanText(c.build, &expectedRows)) << c.what;
    // A text with the default limit must also leave 100 as the context's expected row count; the
    // case with LIMIT 7 is not checked for this.
    if (std::string(c.text).find("LIMIT 100") != std::string::npos) {
      EXPECT_EQ(100, expectedRows) << c.what;
    }
  }
}

TEST_F(DataOpsTest, ScansReturnTheirRowsThroughTheResultArchive) {
  // 101 rows of N, six of U around 2^63 (stored as their bit patterns).
  std::vector<SetOp> ops;
  std::vector<std::string> keys;
  // One row more than the default limit of 100, so that the limit can be seen to cut.
  for (int i = 0; i < 101; i++) keys.push_back(std::to_string(i));
  for (const std::string &key : keys)
    ops.push_back({SET_OP_INSERT, "N", key, "x", intValue(std::stoll(key) % 7)});
  const uint64_t high = 1ULL << 63;
  // The ids lie on both sides of 2^63: 1 and 2^63 - 1 are stored as non-negative numbers, the
  // others as negative ones, and 2^64 - 1 as -1.
  const std::vector<uint64_t> ids = {1, high - 1, high, high + 4, high + 5, high + 6, UINT64_MAX};
  std::vector<std::string> idKeys;
  for (uint64_t id : ids) idKeys.push_back(std::to_string(id));
  for (size_t i = 0; i < ids.size(); i++) {
    // Positions 0, 2, 4 and 6 are "even" and 1, 3 and 5 are "odd", which gives the counts 4 and 3
    // expected by the grouped scan.
    ops.push_back({SET_OP_INSERT, "U", idKeys[i], "v", textValue(i % 2 == 0 ? "even" : "odd")});
  }
  ArchivePtr write = setRequest(ops);
  // runPackage gives one result more than there are requests, so a single request yields two.
  ASSERT_EQ((std::vector<int32_t>{0, 0}), runPackage({write.get()}));

  struct Case {
    const char *what;
    ScanBuilder build;
    int32_t result;
    std::vector<std::string> rows;  // header first; empty: only the count below matters
    // Rows including the header: 100 rows of N count as 101, and an empty result counts as 1.
    size_t count;
  };
  const Case cases[] = {
      {"no limit: 100 rows of 101", [](ArchiveObj *a) { addScanColumnToArch(a, "N", "n"); }, 0, {}, 101},
      {"unsigned below 2^63 + 5",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "U", "id");
         KemoValue v{};
         v.type = KEMO_VALUE_UINT64;
         v.value.u64 = (1ULL << 63) + 5;
         // Four ids are below the bound. Ordering follows the signed form, so 2^63 (the smallest
         // signed number) and 2^63 + 4 come before 1 and 2^63 - 1.
         addScanWhereToArch(a, "U", "id", SCAN_OPER_LT, &v, SCAN_OP_WHERE);
         addScanOrderToArch(a, "U", "id", SCAN_ORDER_ASC);
       },
       0,
       {"id", "9223372036854775808", "9223372036854775812", "1", "9223372036854775807"},
       5},
      {"unsigned at least 2^63 + 5",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "U", "id");
         KemoValue v{};
         v.type = KEMO_VALUE_UINT64;
         v.value.u64 = (1ULL << 63) + 5;
         // The opposite guard is needed here: compared as plain signed numbers, ids 1 and 2^63 - 1
         // would also be at least the negative bound and would wrongly join the three expected
         // rows.
         addScanWhereToArch(a, "U", "id", SCAN_OPER_GE, &v, SCAN_OP_WHERE);
         addScanOrderToArch(a, "U", "id", SCAN_ORDER_ASC);
       },
       0,
       {"id", "9223372036854775813", "9223372036854775814", "18446744073709551615"},
       4},
      {"count grouped by a column",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "U", "v");
         addScanAggregationToArch(a, "U", nullptr, "cnt", SCAN_AGG_COUNT);
         addScanOrderToArch(a, "U", "v", SCAN_ORDER_ASC);
       },
       0,
       {"v|cnt", "even|4", "odd|3"},
       3},
      {"a plain free-text condition",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // Reads just the scanned table, so it is accepted; the free-text cases that follow are
         // refused.
         addScanSimpleWhereToArch(a, "\"N\".\"n\" BETWEEN 3 AND 4");
         addScanOrderToArch(a, "N", "n", SCAN_ORDER_ASC);
       },
       0,
       {"n", "3", "4"},
       3},
      {"free text reading another table",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // T is not one of the scan's tables, so a subquery on it is refused although it merely
         // reads.
         addScanSimpleWhereToArch(a, "\"N\".\"n\" IN (SELECT rowid FROM \"T\")");
       },
       -1,
       {},
       0},
      {"free text reading the schema",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // The schema table is refused in the same way as a user table outside the scan.
         addScanSimpleWhereToArch(a, "EXISTS (SELECT 1 FROM sqlite_master)");
       },
       -1,
       {},
       0},
      {"free text holding a second statement",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // The text closes the parenthesis that the scan puts around it and opens a new one before
         // its end, so the brackets balance across two statements. The row count after the loop
         // checks that the DELETE did not run.
         addScanSimpleWhereToArch(a, "1) LIMIT 1; DELETE FROM \"N\" WHERE (1");
       },
       -1,
       {},
       0},
      {"free text that writes",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // RETURNING makes an INSERT hand back rows as a SELECT does, so producing rows must not
         // be enough for a statement to pass as a read.
         addScanSimpleWhereToArch(a, "1) LIMIT 1; INSERT INTO \"N\"(n) VALUES(5000) RETURNING (n");
       },
       -1,
       {},
       0},
      {"a client's limit of 2^64 - 1 is clamped",
       [](ArchiveObj *a) {
         addScanColumnToArch(a, "N", "n");
         // Read as a signed number, 2^64 - 1 is -1, which SQLite takes as no limit for LIMIT and
         // as 0 for OFFSET, so every row would come back. Clamped, the offset lies beyond the 101
         // rows and just the header is left.
         addScanLimitToArch(a, UINT64_MAX, UINT64_MAX);
       },
       0,
       {"n"},
       1},
      {"51 result columns",
       [](ArchiveObj *a) {
         for (int i = 0; i < 51; i++) {
           std::string alias = "c" + std::to_string(i);
           // Each count is valid on its own and has its own alias, c0 to c50, so it is their
           // number that gets the scan refused.
           addScanAggregationToArch(a, "N", nullptr, alias.c_str(), SCAN_AGG_COUNT);
         }
       },
       -1,
       {},
       0},
      {"operator 9",
       [](ArchiveObj *a) {
         KemoValue v = intValue(1);
         // A valid column is chosen first, so the operator is the one thing that can make this
         // scan fail.
         addScanColumnToArch(a, "N", "n");
         addScanWhereToArch(a, "N", "x", 9, &v, SCAN_OP_WHERE);
       },
       -1,
       {},
       0},
  };
  for (const Case &c : cases) {
    ArchivePtr request = scanRequest(c.build);
    std::vector<std::string> rows;
    int32_t ret = runRead(request.get(), &rows);
    if (c.result == 0) {
      // Success must be exactly 0; for a refusal any other code will do.
      EXPECT_EQ(0, ret) << c.what;
    } else {
      EXPECT_NE(0, ret) << c.what;
    }
    // Unsigned values order by their stored (signed) form: 2^63 and above first.
    if (!c.rows.empty()) {
      EXPECT_EQ(c.rows, rows) << c.what;
    }
    if (c.result == 0) {
      EXPECT_EQ(c.count, rows.size()) << c.what;
    }
  }
  // Still 101 rows: the DELETE would have left fewer, and the INSERT of 5000 would have made 102.
  EXPECT_EQ((std::vector<std::string>{"101"}), this->rows("SELECT COUNT(*) FROM N;"))
      << "nothing was written";
  // A scan naming another database on this database's connection fails, and
  // the connection goes back to its own pool.
  ArchivePtr other(createArchiveObj());
  // The archive names the next database while runRead addresses its request to kTestDbId, so the
  // two disagree.
  ASSERT_EQ(0, addScanDbIdToArchive(other.get(), kTestDbId + 1));
  ASSERT_EQ(0, addScanColumnToArch(other.get(), "N", "n"));
  ASSERT_EQ(0, addScanExecToArch(other.get()));
  ArchivePtr otherWired = wire(other.get());
  EXPECT_NE(0, runRead(otherWired.get(), nullptr));
  std::vector<DbProcReqContext *> held;
  // Holding four at once needs the whole pool. Had the failed scan's connection gone to another
  // pool, one of these would be missing.
  for (int i = 0; i < 4; i++) held.push_back(createDbProcReqContext(kTestDbId, 0));
  for (DbProcReqContext *context : held) {
    EXPECT_NE(nullptr, context) << "a connection of database 7 went astray";
    destoryDbProcReqContext(context);
  }
  for (const char *table : {"T", "U", "N", "S"}) {
    // The authorizer is gone from every pooled connection.
    DbProcReqContext *context = createDbProcReqContext(kTestDbId, 0);
    std::string sql = std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "';";
    // Reads sqlite_master, which a scan's free text may not, so a leftover authorizer would show
    // up as a result other than SQLITE_OK.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(context->conn, sql.c_str(), nullptr, nullptr, nullptr));
    destoryDbProcReqContext(context);
  }
}

TEST_F(DataOpsTest, OpenAndCloseAnswerWithTheirCodes) {
  struct Case {
    const char *what;
    uint8_t state;
    int32_t result;
  };
  // The database can be opened in states 1 and 2; the states on either side get the not-ready
  // code.
  const Case cases[] = {
      {"state 0", 0, KEMO_STORAGE_NO_READY_DB},
      {"state 1", 1, 0},
      {"state 2", 2, 0},
      {"state 3", 3, KEMO_STORAGE_NO_READY_DB},
      {"state 4", 4, KEMO_STORAGE_NO_READY_DB},
  };
  for (const Case &c : cases) {
    setDbInstState(kTestDbId, c.state);
    // The temporary ArchivePtr owns the built archive until the end of this statement, long enough
    // for wire to read it, and then frees it.
    ArchivePtr open = wire(ArchivePtr(openDbDesArch("biz")).get());
    // An open names its database by text and learns the id from the reply, so the context is made
    // for no database.
    DbProcReqContext *context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
    mvArchiveObjFristOperPos(open.get());
    uint64_t opcode = 0;
    ASSERT_EQ(0, IArchiveStartObjOper(open.get(), &opcode));
    EXPECT_EQ(c.result, execDbDiskOp(opcode, open.get(), context)) << c.what;
    if (c.result == 0) {
      auto *reply = static_cast<ArchiveObj *>(context->result);
      ASSERT_NE(nullptr, reply) << c.what;
      mvArchiveObjFristOperPos(reply);
      ASSERT_EQ(0, IArchiveStartObjOper(reply, &opcode));
      // The reply's first operation is 48 and carries the id of the opened database.
      EXPECT_EQ(48u, opcode);
      int32_t dbId = -1;
      EXPECT_EQ(0, IArchiveDBIdDes(reply, &dbId));
      EXPECT_EQ(kTestDbId, dbId) << c.what;
    }
    freeArchiveObj(static_cast<ArchiveObj *>(context->result));
    // Cleared after the free so that the context is not destroyed while still pointing at a
    // released archive.
    context->result = nullptr;
    destoryDbProcReqContext(context);
  }
  // The loop ends in state 4; the closes below and the clean-up should find the database ready
  // again.
  setDbInstState(kTestDbId, KEMO_DB_INST_READY);
  ArchivePtr unknown = wire(ArchivePtr(openDbDesArch("nobody")).get());
  // One id that no database has and one that exists. The first gets its own error code and no
  // reply, the second gets 0 and a reply archive.
  for (int32_t id : {12345, kTestDbId}) {
    ArchivePtr close = wire(ArchivePtr(closeDbDesArch(id)).get());
    DbProcReqContext *context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
    uint64_t opcode = 0;
    ASSERT_EQ(0, IArchiveStartObjOper(close.get(), &opcode));
    EXPECT_EQ(id == 12345 ? KEMO_STORAGE_NO_SUCH_DB_ID : 0, execDbDiskOp(opcode, close.get(), context)) << id;
    EXPECT_EQ(id == 12345, context->result == nullptr);
    freeArchiveObj(static_cast<ArchiveObj *>(context->result));
    context->result = nullptr;
    destoryDbProcReqContext(context);
  }
  uint64_t opcode = 0;
  ASSERT_EQ(0, IArchiveStartObjOper(unknown.get(), &opcode));
  DbProcReqContext *context = createDbProcReqContext(KEMO_NO_DB_ID, 0);
  // An unknown name gives the same code as a known database that is not ready.
  EXPECT_EQ(KEMO_STORAGE_NO_READY_DB, execDbDiskOp(opcode, unknown.get(), context));
  destoryDbProcReqContext(context);
}

// ---- writes ------------------------------------------------------------------------

TEST_F(DataOpsTest, ColumnOperationsBecomeOneStatementPerRow) {
  const std::string longA(1500, 'a');
  const std::string longB(1500, 'b');
  const std::string longC(1500, 'c');
  struct Case {
    const char *what;
    std::vector<std::vector<SetOp>> transactions;  // one request each, one package
    // Left empty, as in the delete case, the statements are not compared and just the final rows
    // count.
    std::vector<std::string> statements;
    const char *query;
    std::vector<std::string> rows;
  };
  // An insert batch is two statements: one creates the row if its key is new, the other sets its
  // columns. In the first case the insert stores "K1"; the update names "k1" and still finds it,
  // because T's update ends in COLLATE NOCASE, so a goes from 1 to 7. S has no such ending, so
  // there "ab" misses "Ab" and its value stays "1".
  const Case cases[] = {
      {"three updates of one row",
       {{{SET_OP_INSERT, "T", "K1", "a", int32Value(1)}},
        {{SET_OP_UPDATE, "T", "k1", "a", int32Value(7)},
         {SET_OP_UPDATE, "T", "k1", "b", int32Value(8)},
         {SET_OP_UPDATE, "T", "k1", "d", textValue("dd")}}},
       {"INSERT OR IGNORE INTO \"T\"(\"k\") VALUES(:keyValue);",
        "UPDATE \"T\" SET \"a\"=:colValue0 WHERE \"k\" = :keyValue;",
        "UPDATE \"T\" SET \"a\"=:colValue0,\"b\"=:colValue1,\"d\"=:colValue2 WHERE \"k\" = :keyValue COLLATE "
        "NOCASE;"},
       "SELECT k, a, b, d FROM T;",
       {"K1|7|8|dd"}},
      {"row k then row j; the key column is not stored twice",
       {{{SET_OP_INSERT, "S", "k", "k", textValue("k")},
         {SET_OP_INSERT, "S", "k", "v", textValue("vk")},
         {SET_OP_INSERT, "S", "j", "v", textValue("vj")}}},
       {"INSERT OR IGNORE INTO \"S\"(\"k\") VALUES(:keyValue);",
        "UPDATE \"S\" SET \"v\"=:colValue0 WHERE \"k\" = :keyValue;",
        "INSERT OR IGNORE INTO \"S\"(\"k\") VALUES(:keyValue);",
        "UPDATE \"S\" SET \"v\"=:colValue0 WHERE \"k\" = :keyValue;"},
       "SELECT k, v FROM S ORDER BY k;",
       {"j|vj", "k|vk"}},
      {"an update of a case-sensitive table ends with a plain ';'",
       {{{SET_OP_INSERT, "S", "Ab", "v", textValue("1")}}, {{SET_OP_UPDATE, "S", "ab", "v", textValue("2")}}},
       {"INSERT OR IGNORE INTO \"S\"(\"k\") VALUES(:keyValue);",
        "UPDATE \"S\" SET \"v\"=:colValue0 WHERE \"k\" = :keyValue;",
        "UPDATE \"S\" SET \"v\"=:colValue0 WHERE \"k\" = :keyValue;"},
       "SELECT k, v FROM S;",
       {"Ab|1"}},
      {"two transactions of one package each run their own statement once",
       {{{SET_OP_INSERT, "N", "5", "x", intValue(1)}}, {{SET_OP_UPDATE, "N", "5", "x", intValue(2)}}},
       {"INSERT OR IGNORE INTO \"N\"(\"n\") VALUES(:keyValue);",
        "UPDATE \"N\" SET \"x\"=:colValue0 WHERE \"n\" = :keyValue;",
        "UPDATE \"N\" SET \"x\"=:colValue0 WHERE \"n\" = :keyValue;"},
       "SELECT n, x, typeof(n) FROM N;",
       {"5|2|integer"}},
      {"delete by a UINT64 key of 2^64 - 1 and by an INT32 key",
       {{{SET_OP_INSERT, "U", "18446744073709551615", "v", textValue("max")},
         {SET_OP_INSERT, "U", "7", "v", textValue("seven")},
         {SET_OP_INSERT, "N", "5", "x", intValue(1)}},
        {{SET_OP_DELETE, "U", "18446744073709551615", "", intValue(0)},
         {SET_OP_DELETE, "N", "5", "", intValue(0)}}},
       {},
       "SELECT id, v FROM U UNION ALL SELECT n, x FROM N;",
       {"7|seven"}},
  };
  for (const Case &c : cases) {
    // The cases share the tables, so each starts from empty ones. This runs before g_traced is
    // cleared, which keeps these deletes out of the compared statements.
    ASSERT_EQ(0, execOnDb("DELETE FROM T; DELETE FROM S; DELETE FROM U; DELETE FROM N;"));
    std::vector<ArchivePtr> requests;
    std::vector<ArchiveObj *> raw;
    for (const auto &ops : c.transactions) {
      requests.push_back(setRequest(ops));
      // A borrowed pointer: requests owns the archive and must live until runPackage returns.
      // Growth of that vector moves the owners, not the archives.
      raw.push_back(requests.back().get());
    }
    g_traced.clear();
    // One 0 for each request and one more, as runPackage returns.
    std::vector<int32_t> expectedResults(raw.size() + 1, 0);
    EXPECT_EQ(expectedResults, runPackage(raw)) << c.what;
    // An insert batch runs as its two statements, traced one by one.
    if (!c.statements.empty()) {
      EXPECT_EQ(c.statements, g_traced) << c.what;
    }
    EXPECT_EQ(c.rows, rows(c.query)) << c.what;
  }
}

// A table widened online to 40 columns of 120-character names.
std::string bigColumn(int i) { return "c" + std::to_string(10 + i) + std::string(117, 'x'); }

// One assignment takes about 134 characters: 120 for the name, 2 quotes, "=", ":colValue" with its
// number, and a comma. Forty of them make some 5400, so one statement cannot hold them under 4096.
TEST_F(DataOpsTest, ARowWhoseStatementWouldPass4096CharactersIsSplit) {
  ArchivePtr created = upgradeRequest("B", "k", 0, SCHEMA_EXIST_NEW, {{"k", 8, 64, 0, 1}});
  std::vector<FieldSpec> fields = {{"k", 8, 64, 0, 3}};
  for (int i = 0; i < 40; i++) fields.push_back({bigColumn(i), 3, 8, 0, 1});
  // The second request repeats the table with the key and 40 more columns, which widens the table
  // made by the first.
  ArchivePtr widened = upgradeRequest("B", "k", 0, SCHEMA_EXIST_ROW, fields);
  ASSERT_EQ((std::vector<int32_t>{0, 0, 0}), runPackage({created.get(), widened.get()}));
  // The insert names just the key column; the 40 updates of the same row follow as a separate
  // batch.
  std::vector<SetOp> ops = {{SET_OP_INSERT, "B", "r", "k", textValue("r")}};
  for (int i = 0; i < 40; i++) ops.push_back({SET_OP_UPDATE, "B", "r", bigColumn(i), intValue(i)});
  ArchivePtr request = setRequest(ops);
  g_traced.clear();
  ASSERT_EQ((std::vector<int32_t>{0, 0}), runPackage({request.get()}));
  // Two statements for the insert batch and two for the split update.
  ASSERT_EQ(4u, g_traced.size());
  // With no other column in the batch, the update sets the key to itself and uses no :colValue
  // placeholder.
  EXPECT_EQ(0u, g_traced[1].find("UPDATE \"B\" SET \"k\"=:keyValue WHERE"))
      << "the key column is not a column";
  size_t first = 0;
  size_t second = 0;
  // Counts the placeholders; at++ steps past the match just found, without which find would return
  // the same place forever.
  for (size_t at = 0; (at = g_traced[2].find(":colValue", at)) != std::string::npos; at++) first++;
  for (size_t at = 0; (at = g_traced[3].find(":colValue", at)) != std::string::npos; at++) second++;
  // Where the split falls is left open: the two parts must bind 40 columns together, and the
  // second must not be empty.
  EXPECT_EQ(40u, first + second);
  EXPECT_GT(second, 0u);
  for (const std::string &sql : g_traced) EXPECT_LT(sql.size(), 4096u);
  std::string sum = "SELECT k";
  for (int i = 0; i < 40; i++) sum += " + \"" + bigColumn(i) + "\"";
  // The first eight characters, "SELECT k", become "SELECT k, 0", so the query returns the key and
  // the sum of the 40 columns: 0 + 1 + ... + 39 = 780. A column lost in the split would be NULL
  // and make the whole sum NULL, unless it had a default.
  EXPECT_EQ(std::vector<std::string>{"r|780"}, rows(sum.replace(0, 8, "SELECT k, 0") + " FROM B;"));
}

}  // namespace
