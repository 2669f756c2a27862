// Archive conversion both ways over a small registry (virtual databases
// -100 in real database 7 with sn 0, -101 in real database 8 with sn 3) and
// a catalogue with the tables cfg and cfg2: whole requests and publications
// compared item by item with the archives they must become, the mends
// (table operations without or after a second database id, resubscribe,
// the table-name length item, strict ids, over-long conditions), and the
// name and condition rewriting on their own.
#include "virtualdb/vir_conversion.h"

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/pub_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/set_payload.h"
#include "platform/kemo_mem.h"
#include "platform/test_log_capture.h"
#include "platform/test_tmpdir.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_db_info.h"

namespace {

// Every item of every operation, as "opcode{tag=value,...}" with the value
// read by whichever getter matches the item's type.
std::string dump(ArchiveObj *archive) {
  // The result serves only for comparing two archives: equal text means the same opcodes in the
  // same order, with the same value and type under each tag from 0 to 63. An item under a higher
  // tag would not show, so the loop limit has to grow if such a tag is added.
  std::string text;
  uint32_t count = 0;
  if (getArchiveObjOperNum(archive, &count) != ARCHIVE_OK) return "bad";
  // The position has to go back to the first operation because the archive may just have been
  // written or walked. The dump itself leaves the position at the end of the operations it read,
  // so a later reader has to rewind again, as this line does.
  mvArchiveObjFristOperPos(archive);
  const ArchiveOps *o = archive->ops;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t opcode = 0;
    if (IArchiveStartObjOper(archive, &opcode) != ARCHIVE_OK) return text + "bad";
    text += std::to_string(opcode) + "{";
    for (uint32_t tag = 0; tag < 64; tag++) {
      const char *s = nullptr;
      int32_t i32 = 0;
      uint64_t u64 = 0;
      uint32_t u32 = 0;
      uint16_t u16 = 0;
      int64_t i64 = 0;
      const void *blob = nullptr;
      uint32_t length = 0;
      std::string value;
      // The archive is not asked for the type of an item. The getters are tried in turn and the
      // first one that leaves the status at 0 wins. The error is cleared before each try, so that
      // the status tested speaks for that one getter and not for an earlier miss.
      o->clearError(archive);
      if (o->getStr(archive, tag, &s), o->status(archive) == 0) {
        value = s;
      } else if (o->clearError(archive), o->getI32(archive, tag, &i32), o->status(archive) == 0) {
        // The prefix letter keeps the integer types apart: a 9 stored as int32 prints as "i9" and
        // a 9 stored as uint32 as "w9", so a conversion that copies a value with the wrong type
        // fails the comparison.
        value = "i" + std::to_string(i32);
      } else if (o->clearError(archive), o->getU64(archive, tag, &u64), o->status(archive) == 0) {
        value = "u" + std::to_string(u64);
      } else if (o->clearError(archive), o->getU32(archive, tag, &u32), o->status(archive) == 0) {
        value = "w" + std::to_string(u32);
      } else if (o->clearError(archive), o->getU16(archive, tag, &u16), o->status(archive) == 0) {
        value = "h" + std::to_string(u16);
      } else if (o->clearError(archive), o->getI64(archive, tag, &i64), o->status(archive) == 0) {
        value = "l" + std::to_string(i64);
      } else if (o->clearError(archive), o->getBlob(archive, tag, &blob, &length), o->status(archive) == 0) {
        value = "b";
        for (uint32_t k = 0; k < length; k++) {
          char c = static_cast<const char *>(blob)[k];
          // A NUL byte becomes '|', which keeps the padding of fixed-size name slots visible and
          // countable in a failure message. Two blobs that differ only in padding therefore still
          // compare as different.
          value += c == '\0' ? '|' : c;
        }
      } else {
        // No getter matched, so the tag is absent from this operation and leaves no trace in the
        // text. An item the conversion drops or adds thus changes the dump.
        continue;
      }
      text += std::to_string(tag) + "=" + value + ",";
    }
    // The last tags tried are usually absent and leave an error behind; it is cleared before the
    // next operation is opened.
    o->clearError(archive);
    text += "}";
  }
  return text;
}

using Build = std::function<void(ArchiveObj *)>;

// Archive builders, one operation each.
Build scanDb(int32_t id) {
  // The lambda returns void, as ASSERT_EQ requires. A failed assertion leaves only this lambda:
  // the test is marked as failed, but the remaining builders still run.
  return [=](ArchiveObj *a) { ASSERT_EQ(0, addScanDbIdToArchive(a, id)); };
}
// Table, column and schema are captured as bare pointers, so the text behind them has to live
// until make() has run the builder. Literals do, and so does the static kLongName. The schema goes
// in straight after the column, while that operation is still the current one; null leaves the
// item out, as a client's request does.
Build column(const char *table, const char *col, const char *schema = nullptr) {
  return [=](ArchiveObj *a) {
    ASSERT_EQ(0, addScanColumnToArch(a, table, col));
    if (schema != nullptr) {
      ASSERT_EQ(0, addSetTableSchemaToArch(a, schema));
    }
  };
}
// The opcode is a parameter so that the plain and the no-case condition share one builder. The
// compared value and the operator are written the same way for request and expectation, so the
// conversion has to carry them over unchanged.
Build where(const char *table, const char *col, int32_t value, uint64_t opcode,
            const char *schema = nullptr) {
  return [=](ArchiveObj *a) {
    KemoValue cell{};
    cell.type = 2;
    cell.value.i32 = value;
    ASSERT_EQ(0, addScanWhereToArch(a, table, col, SCAN_OPER_EQ, &cell, opcode));
    if (schema != nullptr) {
      ASSERT_EQ(0, addSetTableSchemaToArch(a, schema));
    }
  };
}
// The text is taken by value and the lambda keeps its own copy, so a condition assembled at run
// time may go out of scope before the archive is built.
Build simpleWhere(std::string text) {
  return [=](ArchiveObj *a) { ASSERT_EQ(0, addScanSimpleWhereToArch(a, text.c_str())); };
}
Build execScan() {
  return [](ArchiveObj *a) { ASSERT_EQ(0, addScanExecToArch(a)); };
}
Build setDb(int32_t id) {
  return [=](ArchiveObj *a) { ASSERT_EQ(0, addSetDBIdToArch(a, id)); };
}
// One constant serves both the request and the expected archive, so the comparison proves that the
// serial id passes through field by field.
const SerialId kSerial = {3, 2, 0, {0, 0}, 1700000000, 42};
Build serial() {
  return [](ArchiveObj *a) { ASSERT_EQ(0, addSetSeriIdToArch(a, &kSerial)); };
}
// A null schema gives the operation as a client or a reverted publication has it, a schema gives
// the converted form. Key, column and cell are fixed, so only the table, its length and the schema
// can differ between the two sides.
Build setOp(uint64_t opcode, const char *table, const char *schema) {
  return [=](ArchiveObj *a) {
    SetItem item{};
    item.number = 5;
    item.table = table;
    // The length is taken from the name given here. For an expected "cfg_100_0" it is 9, so a
    // conversion that kept the length 3 of "cfg" would show up in the dump.
    item.tableLen = static_cast<uint16_t>(strlen(table));
    item.key = "k1";
    item.keyLen = 2;
    item.column = "v";
    item.columnLen = 1;
    item.cell.type = 2;
    item.cell.value.i32 = 9;
    ASSERT_EQ(0, addSetOpToArch(a, &item, opcode));
    if (schema != nullptr) {
      ASSERT_EQ(0, addSetTableSchemaToArch(a, schema));
    }
  };
}
Build tableNames(std::string names) {  // names separated by ','
  return [=](ArchiveObj *a) {
    std::string slots;
    uint32_t count = 0;
    size_t start = 0;
    // With <= instead of <, a trailing comma yields one more, empty slot. For "cfg," the first
    // round takes "cfg" and sets start to 4, the second finds no comma, takes an empty name at 4
    // and sets start to 5, which ends the loop with a count of 2.
    while (start <= names.size()) {
      size_t end = names.find(',', start);
      if (end == std::string::npos) end = names.size();
      std::string slot = names.substr(start, end - start);
      // Every slot is brought to exactly SET_TABLE_NAME_SIZE bytes: a shorter name is padded with
      // NULs, a longer one would be cut. The count passed on is only right if all slots have this
      // one width.
      slot.resize(SET_TABLE_NAME_SIZE, '\0');
      slots += slot;
      count++;
      start = end + 1;
    }
    ASSERT_EQ(0, addTableNameToArch(a, slots.data(), count));
  };
}
// The node, the session, both versions and the epoch are the same on the request and the expected
// side. Only the database id, its name and the table name are meant to change in a conversion.
Build sub(uint64_t opcode, int32_t dbId, const char *dbName, const char *table, uint64_t epoch = 77) {
  return [=](ArchiveObj *a) {
    SubInfo info{};
    info.nodeId = 3;
    info.sid = 9;
    info.dbId = dbId;
    info.dbName = dbName;
    info.tableName = table;
    info.tablePubVersion = 11;
    info.dbPubVersion = 12;
    ASSERT_EQ(0, OArchiveStartObjOper(a, opcode));
    ASSERT_EQ(0, OArchiveSubinfo(a, info));
    ASSERT_EQ(0, OArchiveSessionEpoch(a, epoch));
  };
}
// The smallest operation with an item in it, used for an opcode that no handler row covers.
Build op(uint64_t opcode) {
  return [=](ArchiveObj *a) {
    ASSERT_EQ(0, OArchiveStartObjOper(a, opcode));
    a->ops->putU32(a, 1, 0);
  };
}
// The last two numbers, 3 and 4, are fixed so that a reversion has to hand them on while it
// changes the id and the table name.
Build pub(int32_t dbId, const char *table) {
  return [=](ArchiveObj *a) {
    ASSERT_EQ(0, OArchiveStartObjOper(a, PUB_OP_PUBLISH));
    ASSERT_EQ(0, OArchivePubInfo(a, dbId, KEMO_DB_DEFAULT_NAME, table, 3, 4));
  };
}
Build syncVersion(int32_t dbId, const char *table) {
  return [=](ArchiveObj *a) {
    ASSERT_EQ(0, OArchiveStartObjOper(a, PUB_OP_DB_VERSION));
    ASSERT_EQ(0, OArchiveSyncDbInfo(a, dbId, table, 21));
  };
}

// The builders run in the order given, and that order is part of what is tested, since the
// database-id operation has to come before the table operations. The caller frees the archive.
ArchiveObj *make(const std::vector<Build> &ops) {
  ArchiveObj *archive = createArchiveObj();
  for (const Build &build : ops) build(archive);
  return archive;
}

// The conversion needs two sources: the catalogue, which tells which names are library tables, and
// the registry, which maps a virtual id or name to its real database and sn. The fixture sets up
// both afresh for each test and takes them down in reverse order.
class VirConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_catalogue = m_dir.join("catalogue");
    writeTestFile(m_catalogue,
                  "catalogue 1\n"
                  "type t priority=2 flags=virtual-db\n"
                  "table cfg key=k\n"
                  "column k type=string size=64\n"
                  "table cfg2 key=k\n"
                  "column k type=string size=64\n");
    // The path has to be in place before initVASKManager, so that the manager starts from this
    // small catalogue. TearDown sets it back to null, or later tests in the same process would
    // point at a deleted directory.
    vaskTestSetCataloguePath(m_catalogue.c_str());
    ASSERT_EQ(0, initVASKManager());
    ASSERT_EQ(0, initVirDbInfoModule());
    // The two databases differ in real id and in sn, so a mix-up shows in the name: table cfg
    // becomes cfg_100_0 here and cfg_101_3 for the second one.
    addVirDb(-100, "vdb_a", 7, "realdb_t_1", 0);
    addVirDb(-101, "vdb_b", 8, "realdb_t_2", 3);
  }
  void TearDown() override {
    (void)exitVirDbInfoModule();
    (void)kemoVASKExit();
    vaskTestSetCataloguePath(nullptr);
  }
  // The type "t" matches the type declared in the test catalogue. On success the record belongs to
  // the registry list, and the test does not free it.
  static void addVirDb(int32_t id, const char *name, int32_t realDbId, const char *realDbName, int32_t sn) {
    auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
    ASSERT_NE(info, nullptr);
    // Fields not set below have to read as zero, so the record is cleared before it is filled.
    std::memset(info, 0, sizeof(*info));
    info->virDbId = id;
    (void)snprintf(info->virDbName, sizeof(info->virDbName), "%s", name);
    info->realDbId = realDbId;
    (void)snprintf(info->realDbName, sizeof(info->realDbName), "%s", realDbName);
    (void)snprintf(info->dbType, sizeof(info->dbType), "t");
    info->status = KEMO_VIR_DB_STATUS_CREATED;
    info->sn = sn;
    // The record is filled completely before the lock is taken, so the write lock covers only the
    // insertion and no reader can meet a half-filled entry.
    writeLockVirDbInfoList();
    ASSERT_EQ(0, addVirDbInfoToList(info));
    unLockVirDbInfoList();
  }

  TestTmpDir m_dir;
  std::string m_catalogue;
};

struct ConversionCase {
  const char *what;
  std::vector<Build> request;
  int32_t ret;
  std::vector<Build> expected;  // what the new archive holds on success
  // It is checked whatever the result: the unsubscribe of the deleted database -150 converts with
  // 0 and still has to log its line.
  const char *logged;           // a line the failure logs, or null
};

// A few rows need explaining. In the write case the first operation names table "x" with schema
// "cfg" and becomes cfg_100_0, while the second has no schema and its own name cfg2 is used. A
// subscription with id 888888 keeps that id and has its database name translated instead; one that
// already names real database 7 stays as it is. The unsubscribe for -150, which the registry does
// not know, is left out of the new archive, so three operations become two.
TEST_F(VirConversionTest, RequestsBecomeRequestsOnTheRealDatabase) {
  static const std::string kLongName(58, 't');  // 64 characters with "_101_3"
  // The text is 9 + 2040 + 1 = 2050 bytes long, over the 2047 that fit beside the NUL even before
  // the table name grows by the six characters of "_100_0".
  const std::string longCondition = "cfg.k = '" + std::string(2040, 'x') + "'";
  const ConversionCase cases[] = {
      {"scan",
       {scanDb(-100), column("cfg", "a"), where("cfg", "b", 5, SCAN_OP_WHERE), execScan()},
       0,
       {scanDb(7), column("cfg_100_0", "a", "cfg"), where("cfg_100_0", "b", 5, SCAN_OP_WHERE, "cfg"),
        execScan()},
       nullptr},
      {"sn and the no-case where",
       {scanDb(-101), where("cfg2", "b", 1, SCAN_OP_WHERE_NOCASE)},
       0,
       {scanDb(8), where("cfg2_101_3", "b", 1, SCAN_OP_WHERE_NOCASE, "cfg2")},
       nullptr},
      {"free-text condition",
       {scanDb(-100), simpleWhere("cfg.a = 1 AND other.b = 2")},
       0,
       {scanDb(7), simpleWhere("cfg_100_0.a = 1 AND other.b = 2")},
       nullptr},
      {"clauses without tables",
       {scanDb(-100),
        [](ArchiveObj *a) {
          ASSERT_EQ(0, addScanLimitToArch(a, 3, 10));
          ASSERT_EQ(0, addScanIsolationLevelToArch(a, 2));
          // This operation is written by hand, while the expected side uses addScanDistinctToArch;
          // the case passes only if the converted operation equals what that function writes.
          ASSERT_EQ(0, OArchiveStartObjOper(a, SCAN_OP_DISTINCT));
          a->ops->putU32(a, SCAN_TAG_DISTINCT, 0);
        }},
       0,
       {scanDb(7),
        [](ArchiveObj *a) {
          ASSERT_EQ(0, addScanLimitToArch(a, 3, 10));
          ASSERT_EQ(0, addScanIsolationLevelToArch(a, 2));
          ASSERT_EQ(0, addScanDistinctToArch(a));
        }},
       nullptr},
      {"join, order, all columns, aggregation",
       {scanDb(-100),
        [](ArchiveObj *a) {
          ScanJoinDes join{"cfg", "a", "cfg2", "b"};
          ASSERT_EQ(0, addScanJoinToArch(a, &join));
          ASSERT_EQ(0, addScanOrderToArch(a, "cfg", "a", SCAN_ORDER_DESC));
          ASSERT_EQ(0, addScanAllColumnToArch(a, "cfg2"));
          ASSERT_EQ(0, addScanAggregationToArch(a, "cfg", nullptr, "n", SCAN_AGG_COUNT));
        }},
       0,
       {scanDb(7),
        [](ArchiveObj *a) {
          ScanJoinDes join{"cfg_100_0", "a", "cfg2_100_0", "b"};
          ASSERT_EQ(0, addScanJoinToArch(a, &join));
          // A join has two tables and so carries two schema names. The left one goes in through
          // addSetTableSchemaToArch like that of any other operation, the right one through
          // addScanTableSchemaToArch, so neither replaces the other.
          ASSERT_EQ(0, addSetTableSchemaToArch(a, "cfg"));
          ASSERT_EQ(0, addScanTableSchemaToArch(a, "cfg2"));
          ASSERT_EQ(0, addScanOrderToArch(a, "cfg_100_0", "a", SCAN_ORDER_DESC));
          ASSERT_EQ(0, addSetTableSchemaToArch(a, "cfg"));
          ASSERT_EQ(0, addScanAllColumnToArch(a, "cfg2_100_0"));
          ASSERT_EQ(0, addSetTableSchemaToArch(a, "cfg2"));
          ASSERT_EQ(0, addScanAggregationToArch(a, "cfg_100_0", nullptr, "n", SCAN_AGG_COUNT));
          ASSERT_EQ(0, addSetTableSchemaToArch(a, "cfg"));
        }},
       nullptr},
      {"write: the schema name wins, the length item is the real one",
       {setDb(-100), serial(), setOp(SET_OP_UPDATE, "x", "cfg"), setOp(SET_OP_INSERT, "cfg2", nullptr),
        tableNames("cfg,cfg2")},
       0,
       {setDb(7), serial(), setOp(SET_OP_UPDATE, "cfg_100_0", "cfg"),
        setOp(SET_OP_INSERT, "cfg2_100_0", "cfg2"), tableNames("cfg_100_0,cfg2_100_0")},
       nullptr},
      {"write without a serial id",
       {setDb(-101), setOp(SET_OP_VERSION, "cfg", nullptr), setOp(SET_OP_DELETE, "cfg", nullptr)},
       0,
       {setDb(8), setOp(SET_OP_VERSION, "cfg_101_3", "cfg"), setOp(SET_OP_DELETE, "cfg_101_3", "cfg")},
       nullptr},
      {"subscriptions by id, by name and of a real database",
       {sub(PUB_OP_SUBSCRIBE, -100, KEMO_DB_DEFAULT_NAME, "cfg"),
        sub(PUB_OP_SUBSCRIBE, 888888, "vdb_b", "cfg2"),
        sub(PUB_OP_SUBSCRIBE, 7, KEMO_DB_DEFAULT_NAME, "cfg_100_0")},
       0,
       {sub(PUB_OP_SUBSCRIBE, 7, KEMO_DB_DEFAULT_NAME, "cfg_100_0"),
        sub(PUB_OP_SUBSCRIBE, 888888, "realdb_t_2", "cfg2_101_3"),
        sub(PUB_OP_SUBSCRIBE, 7, KEMO_DB_DEFAULT_NAME, "cfg_100_0")},
       nullptr},
      {"resubscribe entries and the unsubscribe of a deleted database",
       {sub(KEMO_VIR_RESUBSCRIBE_OP, -100, KEMO_DB_DEFAULT_NAME, "cfg"),
        sub(KEMO_VIR_RESUBSCRIBE_OP, -101, KEMO_DB_DEFAULT_NAME, "cfg"),
        sub(PUB_OP_UNSUBSCRIBE, -150, KEMO_DB_DEFAULT_NAME, "cfg")},
       0,
       {sub(KEMO_VIR_RESUBSCRIBE_OP, 7, KEMO_DB_DEFAULT_NAME, "cfg_100_0"),
        sub(KEMO_VIR_RESUBSCRIBE_OP, 8, KEMO_DB_DEFAULT_NAME, "cfg_101_3")},
       "had been deleted"},
      {"an opcode without a row", {scanDb(-100), op(48)}, -1, {}, "KEMO_VIR: not find  opCode 48."},
      {"a table before the database id", {column("cfg", "a"), scanDb(-100)}, -1, {}, "before the db id"},
      {"a write before the database id",
       {setOp(SET_OP_INSERT, "cfg", nullptr), setDb(-100)},
       -1,
       {},
       nullptr},
      {"a condition before the database id", {simpleWhere("cfg.a = 1"), scanDb(-100)}, -1, {}, nullptr},
      {"a second database id", {scanDb(-101), scanDb(-100), column("cfg", "a")}, -1, {}, "second db id"},
      {"a scan id, then a write id", {scanDb(-101), setDb(-100)}, -1, {}, "second db id"},
      {"an unknown virtual database",
       {scanDb(-150), column("cfg", "a")},
       -1,
       {},
       "can't find virdb,id:-150."},
      {"a real name over 63 characters",
       {scanDb(-101), column(kLongName.c_str(), "a")},
       -1,
       {},
       "does not fit"},
      {"a condition over 2047 bytes", {scanDb(-100), simpleWhere(longCondition)}, -1, {}, "refused"},
  };
  for (const ConversionCase &c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveObj *request = make(c.request);
    ArchiveObj *converted = createArchiveObj();
    // The capture has to exist before the conversion runs. It is made anew for each case, so a
    // line logged by an earlier case cannot satisfy this one.
    DbgLogCapture log;
    EXPECT_EQ(c.ret, requestArchiveObjConversion(request, converted));
    if (c.ret == 0) {
      ArchiveObj *expected = make(c.expected);
      EXPECT_EQ(dump(expected), dump(converted));
      freeArchiveObj(expected);
    } else {
      // After a failure only the log is checked, not what the target archive holds, which may be a
      // part of the operations. The text has to match the logged line letter for letter, spelling
      // included.
      EXPECT_TRUE(log.contains("KEMO_VIR: archiveObj conversin fail."));
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    freeArchiveObj(request);
    freeArchiveObj(converted);
  }
}

// Compares nothing with a built archive but reads the result through getSetOpFromArch, the way a
// consumer of the real database does. The request names the table "x" with length 1, so a length
// item left over from it would disagree with the new nine-character name.
TEST_F(VirConversionTest, ConvertedWritesReadBackWithTheirRealNames) {
  ArchiveObj *request = make({setDb(-101), setOp(SET_OP_UPDATE, "x", "cfg")});
  ArchiveObj *converted = createArchiveObj();
  ASSERT_EQ(0, requestArchiveObjConversion(request, converted));
  mvArchiveObjFristOperPos(converted);
  uint64_t opcode = 0;
  ASSERT_EQ(0, IArchiveStartObjOper(converted, &opcode));
  // The first call opened the database-id operation; this second one opens the write, which
  // getSetOpFromArch then reads as the current operation.
  ASSERT_EQ(0, IArchiveStartObjOper(converted, &opcode));
  SetItem item{};
  ASSERT_EQ(0, getSetOpFromArch(converted, &item)) << "the length item agrees with the name";
  EXPECT_STREQ("cfg_101_3", item.table);
  EXPECT_EQ(9, item.tableLen);
  EXPECT_STREQ("cfg", item.schema);
  freeArchiveObj(request);
  freeArchiveObj(converted);
}

struct ReversionCase {
  const char *what;
  // The virtual database is found from this name alone: "_100_" in cfg_100_0 gives the id -100,
  // which replaces the real id 7 in the operations.
  const char *realTable;
  std::vector<Build> publication;
  int32_t ret;
  std::vector<Build> expected;
};

// In the transaction case the create-table and delete-table operations vanish from the result and
// the schema item of the write is dropped. In the name list "bad" is no virtual table name, so its
// slot is emptied but kept, and the count stays 2.
TEST_F(VirConversionTest, PublicationsOfARealDatabaseRevertToTheVirtualOne) {
  const ReversionCase cases[] = {
      {"a transaction",
       "cfg_100_0",
       {setDb(7), serial(), setOp(SET_OP_UPDATE, "cfg_100_0", "cfg"),
        setOp(SET_OP_CREATE_TABLE, "cfg_100_0", "cfg"), setOp(SET_OP_DELETE_TABLE, "cfg_100_0", "cfg"),
        tableNames("cfg_100_0,bad"), pub(7, "cfg_100_0")},
       0,
       {setDb(-100), serial(), setOp(SET_OP_UPDATE, "cfg", nullptr), tableNames("cfg,"),
        [](ArchiveObj *a) {
          ASSERT_EQ(0, OArchiveStartObjOper(a, PUB_OP_PUBLISH));
          ASSERT_EQ(0, OArchivePubInfo(a, -100, KEMO_DB_DEFAULT_NAME, "cfg", 3, 4));
        }}},
      {"a version notice", "cfg2_101_3", {syncVersion(8, "cfg2_101_3")}, 0, {syncVersion(-101, "cfg2")}},
      {"a subscribed name that is no virtual table", "cfg", {setDb(7)}, -1, {}},
      {"an ordinary id in the name", "cfg_99_0", {setDb(7)}, -1, {}},
      {"a publication of another name", "cfg_100_0", {pub(7, "cfg")}, -1, {}},
      {"an operation without a row",
       "cfg_100_0",
       {sub(PUB_OP_SUBSCRIBE, 7, KEMO_DB_DEFAULT_NAME, "x")},
       -1,
       {}},
  };
  for (const ReversionCase &c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveObj *publication = make(c.publication);
    // Starting from a non-null pointer is what gives the null check below its meaning: with null
    // here, a function that never touched the output would pass too.
    ArchiveObj *reverted = publication;  // a failure must reset it
    EXPECT_EQ(c.ret, requestArchiveObjReversion(c.realTable, publication, &reverted));
    if (c.ret == 0) {
      ASSERT_NE(nullptr, reverted);
      ArchiveObj *expected = make(c.expected);
      EXPECT_EQ(dump(expected), dump(reverted));
      freeArchiveObj(expected);
      freeArchiveObj(reverted);
    } else {
      EXPECT_EQ(nullptr, reverted);
    }
    freeArchiveObj(publication);
  }
}

// These functions work on the text alone, so no fixture is needed. The name is split from its
// right end, which is why "a_b_2147483648_17" gives the table "a_b". The digits are negated to
// form the id: 2147483648 becomes INT32_MIN and is still accepted, while 2147483649 is out of
// range. "cfg_100" fails because one of the two numbers is absent.
TEST(VirTableNames, ReversionAndIdsParseStrictly) {
  struct Case {
    const char *real;
    int32_t ret;
    const char *name;
    int32_t id;
  };
  const Case cases[] = {
      {"cfg_100_0", 0, "cfg", -100},
      {"a_b_2147483648_17", 0, "a_b", INT32_MIN},
      {"cfg_99_0", -1, "", 0},
      {"cfg_0100_0", -1, "", 0},
      {"cfg_2147483649_0", -1, "", 0},
      {"cfg_+100_0", -1, "", 0},
      {"cfg_100_", -1, "", 0},
      {"cfg_100_0x", -1, "", 0},
      {"_100_0", -1, "", 0},
      {"cfg_100", -1, "", 0},
      {"cfg", -1, "", 0},
      {"", -1, "", 0},
  };
  for (const Case &c : cases) {
    // Both outputs are reset for each case, so the empty name and the id 0 expected on failure
    // prove that nothing was written.
    char name[KEMO_VIR_CONV_NAME_SIZE] = {};
    int32_t id = 0;
    EXPECT_EQ(c.ret, tableReversion(name, c.real)) << c.real;
    EXPECT_EQ(c.ret, getVirDbIdFromTableName(c.real, &id)) << c.real;
    EXPECT_STREQ(c.name, name) << c.real;
    EXPECT_EQ(c.id, id) << c.real;
  }
  char name[KEMO_VIR_CONV_NAME_SIZE] = {};
  int32_t id = 0;
  EXPECT_EQ(-1, tableReversion(name, nullptr));
  EXPECT_EQ(-1, getVirDbIdFromTableName(nullptr, &id));
  // The minus sign is dropped in the name: id -100 and sn 0 turn "cfg" into "cfg_100_0", the form
  // that tableReversion takes apart again.
  EXPECT_EQ(0, tableConversion("cfg", name, -100, 0));
  EXPECT_STREQ("cfg_100_0", name);
}

// A name is replaced only if it is in the catalogue and a full stop follows directly: "cfg .b" and
// a lone "cfg" stay, as does "x.cfg.a", where cfg is itself qualified. The length rows sit on the
// limit: 2035 + 6 characters grow by 6 to 2047 and just fit, one more makes 2048 and is refused.
// The row of 70 letters is longer than a table-name buffer and has to be copied unchanged.
TEST_F(VirConversionTest, ConditionsRewriteOnlyLibraryTablesBeforeAFullStop) {
  struct Case {
    std::string text;
    int32_t ret;
    std::string out;
  };
  const Case cases[] = {
      {"cfg.a = 1 AND other.b = 2", 0, "cfg_100_0.a = 1 AND other.b = 2"},
      {"cfg.a=cfg2.b", 0, "cfg_100_0.a=cfg2_100_0.b"},
      {"(cfg.a = 1)", 0, "(cfg.a = 1)"},
      {" cfg.a", 0, " cfg_100_0.a"},
      {".a = cfg .b", 0, ".a = cfg .b"},
      {"x.cfg.a", 0, "x.cfg.a"},
      {"cfg", 0, "cfg"},
      {"", 0, ""},
      {std::string(2047, 'y'), 0, std::string(2047, 'y')},
      {std::string(2048, 'y'), -1, "untouched"},
      {std::string(2036, 'y') + " cfg.a", -1, "untouched"},
      {std::string(2035, 'y') + " cfg.a", 0, std::string(2035, 'y') + " cfg_100_0.a"},
      {std::string(70, 'c') + ".a", 0, std::string(70, 'c') + ".a"},
  };
  for (const Case &c : cases) {
    char out[KEMO_VIR_CONV_EXPRESSION_SIZE];
    // The marker shows that a refused condition leaves the output as it was, with no partly
    // rewritten text in it.
    snprintf(out, sizeof(out), "untouched");
    EXPECT_EQ(c.ret, expressionConversion(out, c.text.c_str(), -100, 0)) << c.text.substr(0, 40);
    EXPECT_EQ(c.out, std::string(out)) << c.text.substr(0, 40);
  }
}

}  // namespace
