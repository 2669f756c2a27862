// Printed replies and server messages of kemo-client over payloads built
// with the messaging writers (result sets from real SQLite rows typed through
// the schema list), carried through bytes; and what is printed when the
// readers refuse a payload.
#include "tools/client/printers.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "messaging/pub_payload.h"
#include "messaging/result_payload.h"
#include "messaging/set_payload.h"
#include "tools/client/requests.h"

namespace {

// The schema fields and the encoded results use this same id, so the readers find each column's
// type; under another id the fields added in SetUp would not belong to the result.
constexpr int32_t kDbId = 5;
// Passed as the opcode of the reply, and seen again in the "reply opcode=25" heading when a row is
// refused.
constexpr uint64_t kScan = 25;

// Runs a SELECT over a small typed table and encodes its whole result as the
// storage answers a scan.
class ResultSetPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &m_db), SQLITE_OK);
    exec(
        "CREATE TABLE t(k TEXT, i INTEGER, b BLOB);"
        "INSERT INTO t VALUES ('alpha', -7, x'00ff'), ('b \"q\"', 12345, x'01');");
    // The schema list lives outside the fixture, so it is emptied here as well as in TearDown;
    // fields left by another test could otherwise type these columns.
    fakeSchemaClear();
    ASSERT_EQ(fakeSchemaAddField(kDbId, "t", "k", KEMO_VALUE_STRING, 32), 0);
    ASSERT_EQ(fakeSchemaAddField(kDbId, "t", "i", KEMO_VALUE_INT32, 4), 0);
    ASSERT_EQ(fakeSchemaAddField(kDbId, "t", "b", KEMO_VALUE_BLOB, 4), 0);
    // m_tables has no initializer of its own, so the head must be set up before the entry is
    // linked. The list links m_entry through its embedded node, which is why both are members and
    // live as long as the test.
    INIT_LIST_HEAD(&m_tables);
    m_entry.tableName = "t";
    m_entry.schemaName = "t";
    list_add_tail(&m_entry.list, &m_tables);
  }

  void TearDown() override {
    sqlite3_close(m_db);
    fakeSchemaClear();
  }

  void exec(const char *sql) {
    ASSERT_EQ(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // The reply to a scan running sql, as the client receives it.
  ArchivePtr reply(const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    ArchivePtr a(createArchiveObj());
    int32_t columns = sqlite3_column_count(stmt);
    // The summary comes from the prepared statement before the first step, so a query without rows
    // still carries its columns: the third case below prints "t.k" above "(0 rows)".
    EXPECT_EQ(addResultSummaryToArch(a.get(), stmt, columns, &m_tables, kDbId), 0);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Storage classes are read again for each row, because SQLite types values and not columns:
      // column i yields an integer for 'alpha' but text for the row holding 'seven'.
      std::vector<int32_t> classes;
      for (int32_t i = 0; i < columns; i++) classes.push_back(sqlite3_column_type(stmt, i));
      EXPECT_EQ(addResultRecordToArch(a.get(), stmt, columns, classes.data(), &m_tables, kDbId), 0);
    }
    sqlite3_finalize(stmt);
    return wire(a.get());
  }

  sqlite3 *m_db = nullptr;
  list_head m_tables;
  ReqTableEntry m_entry{};
};

TEST_F(ResultSetPrint, RowsAreLinesUnderTheirColumns) {
  // Cells are padded to the widest one of their column plus two spaces. In the first case the
  // quoted b "q" takes 9 characters with its escapes, so the second column starts at offset 11;
  // 12345 takes 5, so the third starts 7 further on. The last column has no padding, and a
  // computed column is headed by its expression without a table name.
  struct Case {
    const char *sql;
    const char *printed;
  } cases[] = {
      {"SELECT k, i, b FROM t ORDER BY i;",
       "t.k        t.i    t.b\n"
       "\"alpha\"    -7     hex:00ff\n"
       "\"b \\\"q\\\"\"  12345  hex:01\n"
       "(2 rows)\n"},
      {"SELECT COUNT(*) FROM t;", "COUNT(*)\n2\n(1 row)\n"},
      {"SELECT k FROM t WHERE i > 99999;", "t.k\n(0 rows)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    ArchivePtr r = reply(c.sql);
    ASSERT_NE(r, nullptr);
    std::string out;
    EXPECT_EQ(printReply(kScan, r.get(), &out), 0);
    EXPECT_EQ(out, c.printed);
  }
}

// The storage sends TEXT as text whatever the column's type; the reader
// decodes by the column's type and refuses the row, so the reply is shown
// as it came.
TEST_F(ResultSetPrint, ARowTheReaderRefusesIsShownAsItsOperations) {
  // An INTEGER column converts text that looks like a number and stores other text unchanged, so
  // 'seven' stays TEXT. A value such as '7' would become an integer and the row would decode.
  exec("INSERT INTO t(k, i) VALUES ('z', 'seven');");
  ArchivePtr r = reply("SELECT i FROM t WHERE k = 'z';");
  ASSERT_NE(r, nullptr);
  std::string out;
  EXPECT_EQ(printReply(kScan, r.get(), &out), -1);
  const std::string head =
      "reply opcode=25 cannot be decoded: a row that does not match the column summary\n";
  // The heading must open the output, while the summary's own operations, which follow it, are
  // left unpinned.
  EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
  // The leading newline in the pattern makes sure that the refused value's operation starts a line
  // of its own.
  EXPECT_NE(out.find("\nop=35 0:str=\"seven\"\n"), std::string::npos) << out;
}

// The opcode written into the archive is independent of the reply opcode handed to printReply,
// which lets a case pair the two differently.
ArchivePtr ack(int32_t result, uint64_t opcode) {
  ArchivePtr a(createAckArchive(result, opcode));
  return wire(a.get());
}

// Starts one operation and lets fill put its items, since items belong to the operation started
// last. fill is a plain function pointer, so the lambdas passed here cannot capture anything.
ArchivePtr oneOperation(uint64_t opcode, void (*fill)(ArchiveObj *)) {
  ArchivePtr a(createArchiveObj());
  EXPECT_EQ(OArchiveStartObjOper(a.get(), opcode), 0);
  fill(a.get());
  return wire(a.get());
}

TEST(ReplyPrint, AcknowledgementsErrorsAndAnswersAreOneLine) {
  // An acknowledgement is printed with the opcode inside the archive and not with the reply's:
  // reply 9 carrying 10 prints "ack opcode=10", and reply 79 carrying 56 prints "ack opcode=56".
  // With reply opcode 47 the same kind of archive prints as "error 3".
  struct Case {
    const char *what;
    uint64_t replyOpcode;
    ArchivePtr reply;
    const char *printed;
  } cases[] = {
      {"error reply", 47, ack(3, 47), "error 3\n"},
      {"close acknowledged", 22, ack(0, 22), "ack opcode=22 result=0\n"},
      {"subscription refused", 9, ack(-1, 10), "ack opcode=10 result=-1\n"},
      {"open reply", 48, wire(ArchivePtr(createDbIdDesArch(7, 48)).get()), "opened id=7\n"},
      {"subscription answer", 9,
       oneOperation(PUB_OP_SUBSCRIBE, [](ArchiveObj *a) { OArchivePubInfo(a, 4, "cfg_db", "users", 17, 0); }),
       "subscribed db=4 name=\"cfg_db\" table=\"users\" version=17\n"},
      {"subscription answer without a name", 9,
       oneOperation(PUB_OP_SUBSCRIBE,
                    [](ArchiveObj *a) {
                      // Puts the items by hand to leave out the database name; the reply still
                      // decodes, with a default in its place. The printed version is the
                      // registered one, 17, and not the 0 that follows.
                      a->ops->putI32(a, PUB_TAG_DBID, 4);
                      a->ops->putStr(a, PUB_TAG_TABLE, "users");
                      a->ops->putU64(a, PUB_TAG_REGISTERED_VERSION, 17);
                      a->ops->putU64(a, PUB_TAG_VERSION, 0);
                    }),
       "subscribed db=4 name=\"KEMO_DB_DEFAULT_NAME\" table=\"users\" version=17\n"},
      {"configuration backup record", 80,
       wire(ArchivePtr(createKemoCfgdbBackupDesArch("QX Storage", 20170937, 1700000000)).get()),
       "cfgdb backup product=\"QX Storage\" version=20170937 time=1700000000\n"},
      {"restore answered by its task", 79, ack(0, 56), "ack opcode=56 result=0\n"},
      {"a kind not known here", 22, wire(ArchivePtr(closeDbDesArch(5)).get()),
       "reply opcode=22\nop=22 21:i32=5\n"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.reply, nullptr);
    std::string out;
    EXPECT_EQ(printReply(c.replyOpcode, c.reply.get(), &out), 0);
    EXPECT_EQ(out, c.printed);
  }
}

TEST(ReplyPrint, KnownKindsTheReadersRefuseAreShownAsOperations) {
  // Each payload is a readable archive whose items do not fit its kind, so the reason and the
  // operations can both be printed. Operation 34 shows two stages: a u32 under tag 38 counts as no
  // summary at all, while a two-byte blob there is found but is a bad one ("xy" is hex 7879).
  struct Case {
    uint64_t replyOpcode;
    ArchivePtr reply;
    const char *printed;
  } cases[] = {
      {47, oneOperation(47, [](ArchiveObj *) {}),
       "reply opcode=47 cannot be decoded: an error reply without its code\nop=47\n"},
      {25, oneOperation(RESULT_OP_SUMMARY, [](ArchiveObj *a) { a->ops->putU32(a, 38, 1); }),
       "reply opcode=25 cannot be decoded: no column summary\nop=34 38:u32=1\n"},
      {25, oneOperation(RESULT_OP_SUMMARY, [](ArchiveObj *a) { a->ops->putBlob(a, 38, "xy", 2); }),
       "reply opcode=25 cannot be decoded: bad column summary\nop=34 38:blob=hex:7879\n"},
      {48, wire(ArchivePtr(openDbDesArch("cfg_db")).get()),
       "reply opcode=48 cannot be decoded: an open reply without the database id\nop=48 20:str=\"cfg_db\"\n"},
      {9, oneOperation(PUB_OP_SUBSCRIBE, [](ArchiveObj *a) { a->ops->putI32(a, PUB_TAG_DBID, 4); }),
       "reply opcode=9 cannot be decoded: not a subscription answer\nop=9 3:i32=4\n"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.printed);
    ASSERT_NE(c.reply, nullptr);
    std::string out;
    EXPECT_EQ(printReply(c.replyOpcode, c.reply.get(), &out), -1);
    EXPECT_EQ(out, c.printed);
  }
}

TEST(ReplyPrint, SessionAnswersAreDecodedFromTheirSixteenBytes) {
  // The epoch is printed in decimal: 0xabcdef0123 is 737894400291.
  ClientSessionAck answer{0, 1, 1, 0xabcdef0123ull};
  std::string out;
  EXPECT_EQ(printSessionReply(66, &answer, sizeof(answer), &out), 0);
  EXPECT_EQ(out, "session result=1 epoch=737894400291\n");

  // The request entry's error reply is an archive.
  ArchivePtr error(createAckArchive(-1, 47));
  std::vector<uint8_t> bytes = archiveBytes(error.get());
  out.clear();
  EXPECT_EQ(printSessionReply(47, bytes.data(), static_cast<uint32_t>(bytes.size()), &out), 0);
  EXPECT_EQ(out, "error -1\n");

  // One byte short of the struct, 15 instead of 16, is enough for a refusal. Neither refusal
  // appends anything, so a single check of out covers both calls.
  out.clear();
  EXPECT_EQ(printSessionReply(66, &answer, sizeof(answer) - 1, &out), -1);
  EXPECT_EQ(printSessionReply(47, &answer, sizeof(answer), &out), -1);  // not an archive
  EXPECT_EQ(out, "");
}

// A committed transaction as the publication service sends it: the
// transaction's operations and operation 8 behind its table list.
ArchivePtr publication() {
  SetOpDes *des = createSetOpDes();
  EXPECT_NE(des, nullptr);
  // The printed serial 1_2_3_4 joins the first two members and the last two; the zeros between
  // them do not show.
  SerialId id{1, 2, 0, {0, 0}, 3, 4};
  KemoValue nine{};
  nine.type = KEMO_VALUE_INT32;
  nine.value.i32 = 9;
  // Database id and serial id come first, then the operations, then the table list, which is the
  // order buildSet in requests.cpp also writes.
  addSetDBIdToArch(des->archive, kDbId);
  addSetSeriIdToArch(des->archive, &id);
  createKemoSetOp(des, "t", "k", "c", &nine, SET_OP_INSERT);
  createKemoSetOp(des, "t", "k", "", nullptr, SET_OP_DELETE);
  createKemoSetOp(des, "u", "", "", nullptr, SET_OP_CREATE_TABLE);
  // createKemoSetOp reports failure through the holder's flag, so one check after the last
  // operation covers all three.
  EXPECT_EQ(des->errFlag, 0);
  // The list is drawn from the operations added so far and names a table once: two operations on
  // "t" and one on "u" print as tables "t" "u".
  EXPECT_EQ(addSetTableNameToArch(des->archive, des), 0);
  EXPECT_EQ(OArchiveStartObjOper(des->archive, PUB_OP_PUBLISH), 0);
  EXPECT_EQ(OArchivePubInfo(des->archive, kDbId, KEMO_DB_DEFAULT_NAME, "t", 3, 4), 0);
  // The bytes have to be carried over before the holder is destroyed, because the holder still
  // owns this archive and frees it.
  ArchivePtr out = wire(des->archive);
  destorySetOpDes(des);
  return out;
}

TEST(MessagePrint, PublicationsAndNoticesAreDecoded) {
  ArchivePtr version(createArchiveObj());
  OArchiveStartObjOper(version.get(), PUB_OP_DB_VERSION);
  OArchiveSyncDbInfo(version.get(), kDbId, "t", 9);
  ArchivePtr invalid(createArchiveObj());  // items without an operation started
  OArchivePubInvalidNotify(invalid.get(), kDbId, "t");
  struct Case {
    uint64_t opcode;
    ArchivePtr message;
    const char *printed;
  } cases[] = {
      {16, publication(),
       "transaction db=5\n"
       "serial 1_2_3_4\n"
       "insert table=\"t\" key=\"k\" column=\"c\" i32=9\n"
       "delete table=\"t\" key=\"k\"\n"
       "create-table table=\"u\"\n"
       "tables \"t\" \"u\"\n"
       "publication db=5 table=\"t\" registered=3 version=4\n"},
      {69, wire(version.get()), "version-notice db=5 table=\"t\" version=9\n"},
      {84, wire(invalid.get()), "invalid-notice db=5 table=\"t\"\n"},
      {99, ack(0, 99), "op=99 1:i32=0\n"},  // any other message: its operations
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.opcode);
    ASSERT_NE(c.message, nullptr);
    std::string out;
    // The return value is 0 for the unknown opcode 99 too; printing plain operations counts as a
    // failure just for the three decoded kinds.
    EXPECT_EQ(printServerMessage(c.opcode, c.message.get(), &out), 0);
    EXPECT_EQ(out, c.printed);
  }
}

TEST(MessagePrint, AMessageThatDoesNotDecodeIsShownWithANote) {
  // Has the database id and a table name but neither a transaction nor the remaining publication
  // items, so opcode 16 alone does not make it a publication.
  ArchivePtr bare = oneOperation(16, [](ArchiveObj *a) {
    a->ops->putI32(a, 3, 5);
    a->ops->putStr(a, 5, "t1");
  });
  std::string out;
  EXPECT_EQ(printServerMessage(16, bare.get(), &out), -1);
  EXPECT_EQ(out, "op=16 3:i32=5 5:str=\"t1\"\n(not a well-formed publication)\n");

  // A notice with its version but without the table name is refused as a whole; no partly decoded
  // line comes before the operations.
  ArchivePtr noTable = oneOperation(PUB_OP_DB_VERSION, [](ArchiveObj *a) {
    a->ops->putI32(a, PUB_TAG_DBID, 5);
    a->ops->putU64(a, PUB_TAG_VERSION, 9);
  });
  // The printers append, so the text of the first message has to go before the second is compared.
  out.clear();
  EXPECT_EQ(printServerMessage(69, noTable.get(), &out), -1);
  EXPECT_EQ(out, "op=69 3:i32=5 18:u64=9\n(not a well-formed version notice)\n");
}

}  // namespace
