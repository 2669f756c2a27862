// Command lines of the request commands, built and carried through bytes as
// a server receives them, then read back with the messaging readers; the
// command lines that are refused before anything is sent.
#include "tools/client/requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "messaging/pub_payload.h"
#include "messaging/set_payload.h"
#include "syslib/cluster/cluster_info.h"

namespace {

// Node and sid handed to buildClientRequest as this client's identity. The subscription tests look
// for them again in the payload; they are distinct nonzero values, so swapped or unset fields show
// up.
constexpr uint16_t kNode = 3;
constexpr uint16_t kRequestSid = 10;

// Parses words that must be accepted. The record holds pointers into its own texts deque and into
// the words, so returning it relies on the local being moved or built in place: a moved deque
// keeps its strings where they are, while a plain copy would leave the pointers aimed at the old
// one. The words passed here are string literals, which outlive the record.
ClientRequest parsed(ClientRequestKind kind, const std::vector<const char *> &words) {
  ClientRequest r;
  char err[CLIENT_REQUEST_ERR_LEN];
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value; after a failed parse the record is still returned. err is streamed only when
  // the check fails, which is when the parser has written a message. With no words, data() may be
  // null, so the parser may read argv only within argc.
  EXPECT_EQ(parseClientRequest(kind, static_cast<int>(words.size()), words.data(), &r, err, sizeof(err)), 0)
      << err;
  return r;
}

// The payload of the command line as the server reads it, first operation
// current; its message opcode in *opcode.
ArchivePtr sent(ClientRequestKind kind, const std::vector<const char *> &words, uint64_t *opcode = nullptr) {
  // The request, and the strings it owns, end with this function, as does the archive built from
  // it. What the caller gets must therefore stand on the bytes that wire() carried over, not on
  // pointers into r.
  ClientRequest r = parsed(kind, words);
  ArchiveObj *a = nullptr;
  EXPECT_EQ(buildClientRequest(&r, kNode, kRequestSid, &a), 0);
  // The EXPECT above does not stop the function, so a failed build ends here and the test sees
  // null. That is why callers check the result with ASSERT_NE before they read from it.
  if (a == nullptr) {
    return nullptr;
  }
  // buildClientRequest leaves freeing the archive to its caller; the smart pointer takes that over
  // before anything else can return.
  ArchivePtr built(a);
  if (opcode != nullptr) {
    *opcode = r.opcode;
  }
  return wire(built.get());
}

// Makes the next operation current; its opcode.
uint64_t next(ArchiveObj *a) {
  // After sent() or opcodesOf() the first call yields the first operation, not the second: the
  // scan test gets SCAN_OP_DBID from it. Payload readers work on the current operation, so each
  // step is a next() followed by the reader that fits the opcode. On failure the opcode stays 0
  // and the caller's ASSERT_EQ reports it.
  uint64_t opcode = 0;
  EXPECT_EQ(IArchiveStartObjOper(a, &opcode), 0);
  return opcode;
}

// Covers the commands that control a database. A create is a single operation holding three groups
// of fields (name and type, view, virtual option), so three readers are called on it with no step
// in between.
TEST(ClientRequests, DatabaseControlCarriesNamesAndIds) {
  uint64_t opcode = 0;
  ArchivePtr a = sent(ClientRequestKind::CREATE_DB, {"cfg_db", "service"}, &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, DBCTL_OP_CREATE_DB);
  EXPECT_EQ(opcodesOf(a.get()), std::vector<uint64_t>{DBCTL_OP_CREATE_DB});
  const char *name = nullptr;
  const char *type = nullptr;
  ASSERT_EQ(IArchiveCreateDBDes(a.get(), &name, &type), 0);
  EXPECT_STREQ(name, "cfg_db");
  EXPECT_STREQ(type, "service");
  // Starting values that a plain create must not produce, so a reader that returns 0 without
  // filling its outputs is caught: viewFlag has to change from -1 to 0.
  int32_t viewFlag = -1;
  int32_t viewMode = -1;
  const char *parent = "x";
  const char *tables = "x";
  ASSERT_EQ(IArchiveCreateViewDBDes(a.get(), &viewFlag, &parent, &viewMode, &tables), 0);
  EXPECT_EQ(viewFlag, 0);
  int32_t virtualOption = -1;
  ASSERT_EQ(IArchiveCreateDBVirModeDes(a.get(), &virtualOption), 0);
  EXPECT_EQ(virtualOption, 0);

  // The optional third word turns the virtual option on and leaves the view flag at 0; the two are
  // separate fields of the same operation.
  a = sent(ClientRequestKind::CREATE_DB, {"vdb", "test_p4_vir", "virtual"});
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(IArchiveCreateDBVirModeDes(a.get(), &virtualOption), 0);
  EXPECT_EQ(virtualOption, DBCTL_VIR_OPTION_VIRTUAL_DB);
  ASSERT_EQ(IArchiveCreateViewDBDes(a.get(), &viewFlag, &parent, &viewMode, &tables), 0);
  EXPECT_EQ(viewFlag, 0);

  // A view is asked for with three keyed words, given here in an order unlike that of the
  // payload's fields to show that their order is free. The quotes around the table list are
  // dropped: "t1,t2" in quotes arrives as t1,t2, still one string with its comma.
  a = sent(ClientRequestKind::CREATE_DB, {"v1", "service", "mode=2", "tables=\"t1,t2\"", "view=cfg_db"});
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(IArchiveCreateViewDBDes(a.get(), &viewFlag, &parent, &viewMode, &tables), 0);
  EXPECT_EQ(viewFlag, DBCTL_VIEW_DB_FLAG);
  EXPECT_STREQ(parent, "cfg_db");
  EXPECT_EQ(viewMode, 2);
  EXPECT_STREQ(tables, "t1,t2");

  a = sent(ClientRequestKind::DELETE_DB, {"cfg_db"}, &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, DBCTL_OP_DELETE_DB);
  ASSERT_EQ(IArchiveDelDBDes(a.get(), &name), 0);
  EXPECT_STREQ(name, "cfg_db");

  a = sent(ClientRequestKind::OPEN_DB, {"cfg_db"}, &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, DBCTL_OP_OPEN_DB);
  ASSERT_EQ(IArchiveOpenDBDes(a.get(), &name), 0);
  EXPECT_STREQ(name, "cfg_db");

  int32_t dbId = 0;
  // Database ids are signed, so a leading minus is part of the number and not the start of an
  // option.
  a = sent(ClientRequestKind::CLOSE_DB, {"-3"}, &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, DBCTL_OP_CLOSE_DB);
  EXPECT_EQ(opcodesOf(a.get()), std::vector<uint64_t>{DBCTL_OP_CLOSE_DB});
  ASSERT_EQ(IArchiveCloseDBDes(a.get(), &dbId), 0);
  EXPECT_EQ(dbId, -3);

  a = sent(ClientRequestKind::FLUSH_DB, {"12"}, &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, DBCTL_OP_FLUSH_DB);
  ASSERT_EQ(IArchiveFlushDBDes(a.get(), &dbId), 0);
  EXPECT_EQ(dbId, 12);

  // Configuration backup, restore and query: one empty operation each.
  const std::pair<ClientRequestKind, uint64_t> cfgdb[] = {{ClientRequestKind::BACKUP_CFGDB, 78},
                                                          {ClientRequestKind::RESTORE_CFGDB, 79},
                                                          {ClientRequestKind::CFGDB_BACKUP_INFO, 80}};
  for (const auto &k : cfgdb) {
    // These commands take no words, so the parser runs with argc 0. There are no fields to read
    // back; the opcode list is the whole check.
    a = sent(k.first, {}, &opcode);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(opcode, k.second);
    EXPECT_EQ(opcodesOf(a.get()), std::vector<uint64_t>{k.second});
  }
}

// The command line gives name then path, while the reader returns path then name; comparing each
// with its own word catches an exchange of the two. The word "all" changes the option from 0 to 1
// and leaves the opcode alone.
TEST(ClientRequests, ExportAndImportCarryPathNameOptionAndThisNode) {
  struct Case {
    ClientRequestKind kind;
    std::vector<const char *> words;
    uint64_t opcode;
    uint32_t option;
  };
  const Case cases[] = {
      {ClientRequestKind::EXPORT_DB, {"cfg_db", "/tmp/out"}, 55, 0},
      {ClientRequestKind::EXPORT_DB, {"pkg", "/tmp/out", "all"}, 55, 1},
      {ClientRequestKind::IMPORT_DB, {"cfg_db", "/tmp/out/cfg_db.tgz"}, 56, 0},
      {ClientRequestKind::IMPORT_DB, {"pkg", "/tmp/out/pkg.tgz", "all"}, 56, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words[1]);
    uint64_t opcode = 0;
    ArchivePtr a = sent(c.kind, c.words, &opcode);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(opcode, c.opcode);
    const char *path = nullptr;
    const char *name = nullptr;
    // Neither 0 nor 1, the two options a command can produce, so an output left unwritten fails
    // the comparison below.
    uint32_t option = 9;
    uint16_t node = 0;
    ASSERT_EQ(getDBInfoFromArch(a.get(), &path, &name, &option, &node), 0);
    EXPECT_STREQ(path, c.words[1]);
    EXPECT_STREQ(name, c.words[0]);
    EXPECT_EQ(option, c.option);
    // The node here is the process's own from getLocalNodeId(), unlike in the subscription tests,
    // where it is the kNode passed to the builder.
    EXPECT_EQ(node, getLocalNodeId());
  }
}

// One command line with many clause forms, checked twice: first the list of opcodes, then the
// fields of each operation in turn. The 14 clause words give 13 operations, since offset= and
// limit= share one, and the database id and the execute operation bring the list to 15.
TEST(ClientRequests, ScanWritesItsClausesInOrderBetweenIdAndExecute) {
  uint64_t opcode = 0;
  ArchivePtr a = sent(ClientRequestKind::SCAN,
                      {"5", "users", "col=name", "col=groups.title", "where=age:ge:i32=18",
                       "where-nocase=name:contains:str=a:b", "where-text=\"age > 1\"", "join=gid=groups.id",
                       "order=age:desc", "offset=10", "distinct", "limit=5", "isolation=2",
                       "count-distinct=*:n", "count=groups.id", "where=v:lt:u64s=9"},
                      &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, 25u);
  // The shared limit operation stands where offset= was given, before distinct, although limit=
  // comes after it. The second where= stays last among the clauses and is not grouped with the
  // first.
  EXPECT_EQ(opcodesOf(a.get()),
            (std::vector<uint64_t>{SCAN_OP_DBID, SCAN_OP_COLUMN, SCAN_OP_COLUMN, SCAN_OP_WHERE,
                                   SCAN_OP_WHERE_NOCASE, SCAN_OP_SIMPLE_WHERE, SCAN_OP_JOIN, SCAN_OP_ORDER,
                                   SCAN_OP_LIMIT, SCAN_OP_DISTINCT, SCAN_OP_ISOLATION_LEVEL,
                                   SCAN_OP_AGGREGATION, SCAN_OP_AGGREGATION, SCAN_OP_WHERE, SCAN_OP_EXEC}));
  ArchiveObj *s = a.get();
  const char *table = nullptr;
  const char *column = nullptr;
  const char *alias = nullptr;
  uint32_t code = 99;
  KemoValue v{};
  int32_t dbId = 0;

  ASSERT_EQ(next(s), SCAN_OP_DBID);
  ASSERT_EQ(IArchiveDBIdDes(s, &dbId), 0);
  EXPECT_EQ(dbId, 5);
  ASSERT_EQ(next(s), SCAN_OP_COLUMN);
  ASSERT_EQ(IArchiveScanColumn(s, &table, &column), 0);
  // A bare column takes the command line's table: col=name becomes users and name. A dotted one
  // names its own, so col=groups.title below gives groups and title.
  EXPECT_STREQ(table, "users");
  EXPECT_STREQ(column, "name");
  ASSERT_EQ(next(s), SCAN_OP_COLUMN);
  ASSERT_EQ(IArchiveScanColumn(s, &table, &column), 0);
  EXPECT_STREQ(table, "groups");
  EXPECT_STREQ(column, "title");

  ASSERT_EQ(next(s), SCAN_OP_WHERE);
  // where=age:ge:i32=18 splits into column age, operator ge, type i32 and value 18. The type
  // decides which member of the value union is filled, so it is checked before i32 is read.
  ASSERT_EQ(IArchiveScanWhere(s, &table, &column, &code, &v), 0);
  EXPECT_STREQ(column, "age");
  EXPECT_EQ(code, SCAN_OPER_GE);
  EXPECT_EQ(v.type, KEMO_VALUE_INT32);
  EXPECT_EQ(v.value.i32, 18);
  ASSERT_EQ(next(s), SCAN_OP_WHERE_NOCASE);
  // The same reader serves both where forms; ignoring case is expressed by the opcode alone, not
  // by a field.
  ASSERT_EQ(IArchiveScanWhere(s, &table, &column, &code, &v), 0);
  EXPECT_EQ(code, SCAN_OPER_CONTAINS);
  EXPECT_EQ(v.type, KEMO_VALUE_STRING);
  EXPECT_STREQ(v.value.str, "a:b");  // the value runs to the end of the word
  // The length counts the three characters of a:b without the terminating zero.
  EXPECT_EQ(v.length, 3u);
  const char *text = nullptr;
  ASSERT_EQ(next(s), SCAN_OP_SIMPLE_WHERE);
  ASSERT_EQ(IArchiveScanSimpleWhere(s, &text), 0);
  EXPECT_STREQ(text, "age > 1");

  ScanJoinDes join{};
  ASSERT_EQ(next(s), SCAN_OP_JOIN);
  ASSERT_EQ(IArchiveScanJoin(s, &join), 0);
  // In join=gid=groups.id the left column has no table and takes users, the default; the right
  // side must name its table, and a join without one is among the refused lines further down.
  EXPECT_STREQ(join.table, "users");
  EXPECT_STREQ(join.column, "gid");
  EXPECT_STREQ(join.joinTable, "groups");
  EXPECT_STREQ(join.joinColumn, "id");
  ASSERT_EQ(next(s), SCAN_OP_ORDER);
  ASSERT_EQ(IArchiveScanOrder(s, &table, &column, &code), 0);
  EXPECT_STREQ(column, "age");
  EXPECT_EQ(code, SCAN_ORDER_DESC);

  uint64_t offset = 0;
  uint64_t limit = 0;
  ASSERT_EQ(next(s), SCAN_OP_LIMIT);  // offset= and limit= make one operation
  ASSERT_EQ(IArchiveScanLimit(s, &offset, &limit), 0);
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(limit, 5u);
  ASSERT_EQ(next(s), SCAN_OP_DISTINCT);
  ASSERT_EQ(IArchiveScanDistinct(s, &code), 0);
  // The distinct word carries no value of its own; the operation holds a flag of 1.
  EXPECT_EQ(code, 1u);
  uint16_t level = 0;
  ASSERT_EQ(next(s), SCAN_OP_ISOLATION_LEVEL);
  ASSERT_EQ(IArchiveScanIsolationLevel(s, &level), 0);
  EXPECT_EQ(level, 2u);

  ASSERT_EQ(next(s), SCAN_OP_AGGREGATION);
  ASSERT_EQ(IArchiveAggregation(s, &table, &column, &alias, &code), 0);
  // In count-distinct=*:n the part after the colon is the alias, and the star stands for all rows.
  // The table still comes from the command line.
  EXPECT_STREQ(table, "users");
  EXPECT_STREQ(column, "*");
  EXPECT_STREQ(alias, "n");
  EXPECT_EQ(code, SCAN_AGG_COUNT_DISTINCT);
  ASSERT_EQ(next(s), SCAN_OP_AGGREGATION);
  ASSERT_EQ(IArchiveAggregation(s, &table, &column, &alias, &code), 0);
  EXPECT_STREQ(table, "groups");
  EXPECT_STREQ(column, "id");
  // Without an alias in the word, the name of the aggregation is used: count=groups.id is returned
  // as count.
  EXPECT_STREQ(alias, "count");
  EXPECT_EQ(code, SCAN_AGG_COUNT);
  ASSERT_EQ(next(s), SCAN_OP_WHERE);
  ASSERT_EQ(IArchiveScanWhere(s, &table, &column, &code, &v), 0);
  // The type word u64s selects a value type of its own, KEMO_VALUE_UINT64_2, though the number is
  // read from the same u64 member as for u64.
  EXPECT_EQ(v.type, KEMO_VALUE_UINT64_2);
  EXPECT_EQ(v.value.u64, 9u);
}

// A scan with no col= word gets an all-columns operation for its table, placed before the clauses.
// Operations are counted from 0 in moveToOper, so 1 is that operation and 2 the limit.
TEST(ClientRequests, ScanWithoutColumnsAsksForAllColumnsOfItsTable) {
  ArchivePtr a = sent(ClientRequestKind::SCAN, {"0", "db_info_tbl", "limit=3"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcodesOf(a.get()),
            (std::vector<uint64_t>{SCAN_OP_DBID, SCAN_OP_ALL_COLUMN, SCAN_OP_LIMIT, SCAN_OP_EXEC}));
  moveToOper(a.get(), 1);
  const char *table = nullptr;
  ASSERT_EQ(IArchiveScanAllColumn(a.get(), &table), 0);
  EXPECT_STREQ(table, "db_info_tbl");
  // Set to 9 so that the 0 expected below must come from the payload: limit= without offset= still
  // writes both numbers.
  uint64_t offset = 9;
  uint64_t limit = 0;
  moveToOper(a.get(), 2);
  ASSERT_EQ(IArchiveScanLimit(a.get(), &offset, &limit), 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(limit, 3u);
}

// The table= and key= words write no operation themselves; they set the table and key for the
// words after them. Seven operation words therefore give ten operations: database id, serial id,
// the seven in the order given, and the table list.
TEST(ClientRequests, SetIsOneTransactionWithSerialIdAndTableListLast) {
  uint64_t opcode = 0;
  ArchivePtr a = sent(ClientRequestKind::SET,
                      {"7", "table=users", "key=k1", "insert:name:str=Ann Lee", "insert:age:u8=41",
                       "table=groups", "create-table", "key=\"g:1\"", "update:title:blob=hex:0102",
                       "table=users", "delete", "version:kemo_resverved_version:u64=3", "delete-table"},
                      &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, 45u);
  EXPECT_EQ(opcodesOf(a.get()),
            (std::vector<uint64_t>{SET_OP_DBID, SET_OP_SERIID, SET_OP_INSERT, SET_OP_INSERT,
                                   SET_OP_CREATE_TABLE, SET_OP_UPDATE, SET_OP_DELETE, SET_OP_VERSION,
                                   SET_OP_DELETE_TABLE, SET_OP_TABLE_NAMES}));
  ArchiveObj *s = a.get();
  int32_t dbId = 0;
  ASSERT_EQ(next(s), SET_OP_DBID);
  ASSERT_EQ(getSetDBIdFromArch(s, &dbId), 0);
  EXPECT_EQ(dbId, 7);
  const SerialId *id = nullptr;
  ASSERT_EQ(next(s), SET_OP_SERIID);
  ASSERT_EQ(getSetSeriIdFromArch(s, &id), 0);
  // The serial id is generated when the request is built, so its value cannot be predicted here;
  // the test asks only that it is present.
  EXPECT_NE(id, nullptr);

  // Fields an operation does not use come back as empty strings, not null. Operations without a
  // value show KEMO_VALUE_INT8, whose number is 0, so the type cannot tell a missing value from an
  // int8 one; the opcode has to. The create and delete of a table have an empty key even while a
  // key= is in force.
  struct Expected {
    uint64_t opcode;
    const char *table;
    const char *key;
    const char *column;
    uint32_t type;
  } expected[] = {
      {SET_OP_INSERT, "users", "k1", "name", KEMO_VALUE_STRING},
      {SET_OP_INSERT, "users", "k1", "age", KEMO_VALUE_UINT8},
      {SET_OP_CREATE_TABLE, "groups", "", "", KEMO_VALUE_INT8},
      {SET_OP_UPDATE, "groups", "g:1", "title", KEMO_VALUE_BLOB},
      {SET_OP_DELETE, "users", "g:1", "", KEMO_VALUE_INT8},  // key= holds until the next key=
      {SET_OP_VERSION, "users", "g:1", "kemo_resverved_version", KEMO_VALUE_UINT64},
      {SET_OP_DELETE_TABLE, "users", "", "", KEMO_VALUE_INT8},
  };
  // Kept so the values can be checked by position after the loop: 0 and 1 are the inserts, 3 the
  // update, 4 the delete, 5 the version.
  std::vector<SetItem> items;
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.opcode);
    ASSERT_EQ(next(s), e.opcode);
    SetItem item{};
    ASSERT_EQ(getSetOpFromArch(s, &item), 0);
    EXPECT_STREQ(item.table, e.table);
    EXPECT_STREQ(item.key, e.key);
    EXPECT_STREQ(item.column, e.column);
    EXPECT_EQ(item.cell.type, e.type);
    items.push_back(item);
  }
  EXPECT_STREQ(items[0].cell.value.str, "Ann Lee");
  EXPECT_EQ(items[1].cell.value.u8, 41);
  // hex:0102 is two bytes, not four characters. The length is asserted first so that memcmp does
  // not read past a shorter blob.
  ASSERT_EQ(items[3].cell.length, 2u);
  EXPECT_EQ(memcmp(items[3].cell.value.blob, "\x01\x02", 2), 0);
  EXPECT_EQ(items[4].cell.value.u64, 0u);  // no value: type 0, value 0
  EXPECT_EQ(items[5].cell.value.u64, 3u);

  const char *names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(next(s), SET_OP_TABLE_NAMES);
  ASSERT_EQ(getSetTableNamesFromArch(s, &names, &count), 0);
  // users is selected twice on the command line and groups once, giving two names. Asserting the
  // count also guards the read of the second name below.
  ASSERT_EQ(count, 2u);  // in first-use order, each once
  EXPECT_STREQ(names, "users");
  // The names lie in slots of fixed size, so the next one starts SET_TABLE_NAME_SIZE bytes on,
  // whatever the length of the first.
  EXPECT_STREQ(names + SET_TABLE_NAME_SIZE, "groups");
}

TEST(ClientRequests, TwoWritesOfOneProcessHaveDistinctSerialIds) {
  ArchivePtr a = sent(ClientRequestKind::SET, {"7", "table=t", "create-table"});
  ArchivePtr b = sent(ClientRequestKind::SET, {"7", "table=t", "create-table"});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const SerialId *ia = nullptr;
  const SerialId *ib = nullptr;
  // The serial id follows the database id, which makes it operation 1 counting from 0.
  moveToOper(a.get(), 1);
  moveToOper(b.get(), 1);
  ASSERT_EQ(getSetSeriIdFromArch(a.get(), &ia), 0);
  ASSERT_EQ(getSetSeriIdFromArch(b.get(), &ib), 0);
  ASSERT_NE(ia, nullptr);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(compareKEMOSeriId(ia, ib), 0);
}

// Subscribe and unsubscribe carry the same fields and differ in opcode. The subscriber comes from
// the builder's arguments, not from the words, and the database name falls back to
// KEMO_DB_DEFAULT_NAME when there is no db= word, even though the id is given.
TEST(ClientRequests, SubscriptionsNameThisClientAsSubscriber) {
  struct Case {
    ClientRequestKind kind;
    std::vector<const char *> words;
    uint64_t opcode;
    const char *dbName;
  } cases[] = {
      {ClientRequestKind::SUBSCRIBE, {"4", "users"}, PUB_OP_SUBSCRIBE, KEMO_DB_DEFAULT_NAME},
      {ClientRequestKind::SUBSCRIBE, {"-1", "users", "db=cfg_db"}, PUB_OP_SUBSCRIBE, "cfg_db"},
      {ClientRequestKind::UNSUBSCRIBE, {"4", "users"}, PUB_OP_UNSUBSCRIBE, KEMO_DB_DEFAULT_NAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words[1]);
    uint64_t opcode = 0;
    ArchivePtr a = sent(c.kind, c.words, &opcode);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(opcode, c.opcode);
    EXPECT_EQ(opcodesOf(a.get()), std::vector<uint64_t>{c.opcode});
    SubInfo info{};
    ASSERT_EQ(IArchiveSubinfo(a.get(), &info), 0);
    EXPECT_EQ(info.nodeId, kNode);
    EXPECT_EQ(info.sid, kRequestSid);
    EXPECT_EQ(info.dbId, atoi(c.words[0]));
    EXPECT_STREQ(info.tableName, "users");
    const char *name = nullptr;
    ASSERT_EQ(IArchivePubNameInfo(a.get(), &name), 0);
    EXPECT_STREQ(name, c.dbName);
    uint64_t epoch = 0;
    EXPECT_NE(IArchiveSessionEpoch(a.get(), &epoch), 0);  // only a resubscription carries one
  }
}

// An entry reads DBID:TABLE:TABLEVERSION:DBVERSION with an optional fifth field for the database
// name, so 4:users:17:20 has table version 17, database version 20 and the default name. The
// epoch= word is no entry and adds no operation.
TEST(ClientRequests, ResubscribeHasOneOperationPerEntryWithVersionsAndEpoch) {
  uint64_t opcode = 0;
  ArchivePtr a = sent(ClientRequestKind::RESUBSCRIBE,
                      {"4:users:17:20", "epoch=0x1234", "-1:groups:0:5:cfg_db"}, &opcode);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(opcode, PUB_OP_ALL_SUBSCRIBE);
  EXPECT_EQ(opcodesOf(a.get()), (std::vector<uint64_t>{PUB_OP_ALL_SUBSCRIBE, PUB_OP_ALL_SUBSCRIBE}));
  struct Expected {
    int32_t dbId;
    const char *table;
    uint64_t tableVersion;
    uint64_t dbVersion;
    const char *dbName;
  } expected[] = {{4, "users", 17, 20, KEMO_DB_DEFAULT_NAME}, {-1, "groups", 0, 5, "cfg_db"}};
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.table);
    ASSERT_EQ(next(a.get()), PUB_OP_ALL_SUBSCRIBE);
    SubInfo info{};
    ASSERT_EQ(IArchiveSubinfo(a.get(), &info), 0);
    EXPECT_EQ(info.nodeId, kNode);
    EXPECT_EQ(info.sid, kRequestSid);
    EXPECT_EQ(info.dbId, e.dbId);
    EXPECT_STREQ(info.tableName, e.table);
    EXPECT_EQ(info.tablePubVersion, e.tableVersion);
    EXPECT_EQ(info.dbPubVersion, e.dbVersion);
    const char *name = nullptr;
    ASSERT_EQ(IArchivePubNameInfo(a.get(), &name), 0);
    EXPECT_STREQ(name, e.dbName);
    uint64_t epoch = 0;
    // The epoch is repeated in both operations, including that of the entry standing before epoch=
    // on the command line. It must therefore be written after all words are parsed, not as entries
    // are met.
    ASSERT_EQ(IArchiveSessionEpoch(a.get(), &epoch), 0);
    EXPECT_EQ(epoch, 0x1234u);
  }
}

// A number after join becomes cliEpoch; after keep it becomes sessionEpoch and also sets
// checkEpoch to 1. A keep without a number leaves checkEpoch 0. The cases include the largest u64,
// which has to be accepted as an ordinary epoch.
TEST(ClientRequests, SessionMessagesAreTheSixteenBytesOfJoinAndKeep) {
  struct Case {
    ClientRequestKind kind;
    std::vector<const char *> words;
    ClientSessionMsg expected;
  } cases[] = {
      {ClientRequestKind::SESSION_JOIN, {}, {0, 0, CLIENT_SESSION_JOIN, 0}},
      {ClientRequestKind::SESSION_JOIN, {"513"}, {513, 0, CLIENT_SESSION_JOIN, 0}},
      {ClientRequestKind::SESSION_KEEP, {}, {0, 0, CLIENT_SESSION_KEEP, 0}},
      {ClientRequestKind::SESSION_KEEP, {"18446744073709551615"}, {0, 1, CLIENT_SESSION_KEEP, UINT64_MAX}},
  };
  for (const Case &c : cases) {
    ClientRequest r = parsed(c.kind, c.words);
    EXPECT_TRUE(isSessionRequest(r.kind));
    EXPECT_EQ(r.opcode, 66u);
    // Comparing raw bytes is sound because the fields (2 + 2 + 4 + 8) fill the 16 bytes with no
    // padding. It also shows that fields a command does not use are zero.
    EXPECT_EQ(memcmp(&r.session, &c.expected, sizeof(ClientSessionMsg)), 0);
    ArchiveObj *a = nullptr;
    // Session kinds have no archive form, so callers test isSessionRequest and send r.session
    // instead of calling the builder.
    EXPECT_EQ(buildClientRequest(&r, kNode, kRequestSid, &a), -1);  // not an archive
  }
  // The bytes on the wire, little-endian.
  ClientRequest r = parsed(ClientRequestKind::SESSION_KEEP, {"0x0102030405060708"});
  // Read by field: cliEpoch 0, checkEpoch 1, type 3, then the epoch with its lowest byte 08 first.
  // The struct is sent in the host's byte order, so this expectation holds on little-endian hosts.
  // The local name hides the wire() helper in this scope.
  const uint8_t wire[16] = {0, 0, 1, 0, 3, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(&r.session, wire, sizeof(wire)), 0);
}

// Words are counted from 1 after the command's name, so for a scan word 1 is the database id and
// word 3 the first clause. For a repeated mode= or limit= the second one is named. The virtual
// word must be the sole option: followed by another word it is refused as word 3, after view= as
// word 4. Numbers are tried just past their range, such as 2147483648 for i32 and 65536 for u16.
TEST(ClientRequests, BadCommandLinesAreRefusedNamingTheWord) {
  // Both strings are declared before the table and must outlive it, since the cases store their
  // c_str() pointers.
  std::string longName(32, 'd');  // one byte too many for a database name
  std::string longTable(64, 't');
  struct Case {
    ClientRequestKind kind;
    std::vector<const char *> words;
    const char *message;  // a part of the message
  } cases[] = {
      {ClientRequestKind::NONE, {}, "unknown request kind"},
      {ClientRequestKind::CREATE_DB, {"../etc", "service"}, "word 1 \"../etc\": not a database name"},
      {ClientRequestKind::CREATE_DB, {"-rf", "service"}, "word 1"},
      {ClientRequestKind::CREATE_DB, {"..", "service"}, "word 1"},
      {ClientRequestKind::CREATE_DB, {longName.c_str(), "service"}, "word 1"},
      {ClientRequestKind::CREATE_DB, {"ok", ""}, "word 2"},
      {ClientRequestKind::CREATE_DB, {"v", "service", "view=cfg_db", "mode=1"}, "needs view=PARENT, mode=N"},
      {ClientRequestKind::CREATE_DB, {"v", "service", "view=a/b", "mode=1", "tables=t"}, "word 3"},
      {ClientRequestKind::CREATE_DB, {"v", "service", "mode=1", "mode=2"}, "word 4"},
      {ClientRequestKind::CREATE_DB, {"v", "service", "virtual", "virtual"}, "word 3"},
      {ClientRequestKind::CREATE_DB, {"v", "service", "virtual", "view=cfg_db"}, "word 3"},
      {ClientRequestKind::CREATE_DB, {"v", "service", "view=cfg_db", "virtual"}, "word 4"},
      {ClientRequestKind::DELETE_DB, {"a\tb"}, "word 1"},
      {ClientRequestKind::OPEN_DB, {}, "expected the database NAME"},
      {ClientRequestKind::CLOSE_DB, {"2147483648"}, "not a number of type i32"},
      {ClientRequestKind::FLUSH_DB, {"1", "2"}, "expected the database id"},
      {ClientRequestKind::RESTORE_CFGDB, {"now"}, "expected no words"},
      {ClientRequestKind::SCAN, {"5"}, "expected DBID TABLE"},
      {ClientRequestKind::SCAN, {"5", "a/b"}, "word 2"},
      {ClientRequestKind::SCAN, {"5", longTable.c_str()}, "word 2"},
      {ClientRequestKind::SCAN, {"5", "t", "where=a:like:str=x"}, "unknown operator"},
      {ClientRequestKind::SCAN, {"5", "t", "where=a:eq:5"}, "TYPE=VALUE"},
      {ClientRequestKind::SCAN, {"5", "t", "where=a:eq:i8=300"}, "word 3"},
      {ClientRequestKind::SCAN, {"5", "t", "where=a"}, "COLUMN:OP:TYPE=VALUE"},
      {ClientRequestKind::SCAN, {"5", "t", "where=../x.a:eq:i8=1"}, "not a table name"},
      {ClientRequestKind::SCAN, {"5", "t", "col=*"}, "asked with all"},
      {ClientRequestKind::SCAN, {"5", "t", "order=a:up"}, "COLUMN:desc"},
      {ClientRequestKind::SCAN, {"5", "t", "join=a=b"}, "TABLE2.COLUMN2"},
      {ClientRequestKind::SCAN, {"5", "t", "limit=1", "limit=2"}, "word 4 \"limit=2\": limit= given twice"},
      {ClientRequestKind::SCAN, {"5", "t", "limit=-1"}, "u64"},
      {ClientRequestKind::SCAN, {"5", "t", "select"}, "unknown scan clause"},
      {ClientRequestKind::SET, {"5"}, "at least one operation"},
      {ClientRequestKind::SET, {"5", "key=k", "insert:c:i32=1"}, "needs table= and key="},
      {ClientRequestKind::SET, {"5", "table=t", "insert:c:i32=1"}, "needs table= and key="},
      {ClientRequestKind::SET, {"5", "create-table"}, "needs table="},
      {ClientRequestKind::SET, {"5", "table=t", "key=k", "insert:c"}, "OP:COLUMN:TYPE=VALUE"},
      {ClientRequestKind::SET, {"5", "table=t", "key=k", "insert::i32=1"}, "column name"},
      {ClientRequestKind::SET, {"5", "table=t", "key=k", "upsert:c:i32=1"}, "unknown set operation"},
      {ClientRequestKind::SET, {"5", "table=t", "key=k", "deletex"}, "unknown set operation"},
      {ClientRequestKind::SET, {"5", "table=.."}, "word 2"},
      {ClientRequestKind::SUBSCRIBE, {"1", "t", "cfg_db"}, "expected db=NAME"},
      {ClientRequestKind::SUBSCRIBE, {"1", "t", "db=a/b"}, "word 3"},
      {ClientRequestKind::UNSUBSCRIBE, {"1"}, "expected DBID TABLE"},
      {ClientRequestKind::RESUBSCRIBE, {}, "expected [epoch=N]"},
      {ClientRequestKind::RESUBSCRIBE, {"1:t:2"}, "word 1"},
      {ClientRequestKind::RESUBSCRIBE, {"1:t:2:3:db:x"}, "too many fields"},
      {ClientRequestKind::RESUBSCRIBE, {"1:t:x:3"}, "u64"},
      {ClientRequestKind::RESUBSCRIBE, {"1:t:2:3", "epoch=1", "epoch=2"}, "epoch= given twice"},
      {ClientRequestKind::SESSION_JOIN, {"65536"}, "u16"},
      {ClientRequestKind::SESSION_KEEP, {"1", "2"}, "expected [SESSION_EPOCH]"},
      {ClientRequestKind::EXPORT_DB, {"cfg_db"}, "expected NAME PATH [all]"},
      {ClientRequestKind::EXPORT_DB, {"cfg_db", "/tmp", "every"}, "expected NAME PATH [all]"},
      {ClientRequestKind::EXPORT_DB, {"cfg_db", "tmp"}, "word 2"},
      {ClientRequestKind::IMPORT_DB, {"../x", "/tmp/x.tgz"}, "word 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.message));
    // A new record and buffer for every case, so no message or field of an earlier case can
    // satisfy a later one.
    ClientRequest r;
    char err[CLIENT_REQUEST_ERR_LEN];
    EXPECT_EQ(
        parseClientRequest(c.kind, static_cast<int>(c.words.size()), c.words.data(), &r, err, sizeof(err)),
        -1);
    // A substring is enough, which lets a case pin down just the word number or the reason. The
    // search needs err to be zero-terminated, so a refusal must always write a message.
    EXPECT_NE(strstr(err, c.message), nullptr) << err;
  }
}

}  // namespace
