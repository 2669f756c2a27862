// Database-control payloads: every writer read back by its reader after the
// trip through bytes, defaults of optional items, required items refused when
// missing, names refused (never cut) when over-long or unsafe, and the
// table-upgrade operations with their field blob.
#include "messaging/dbctl_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "messaging/payload_test_util.h"
#include "platform/kemo_mem.h"
#include "state/serv_test_log.h"

namespace {

// The longest name that fits a 32-byte database field: 31 characters and the NUL take 32 bytes.
const std::string kName31(31, 'n');
// One character too many for the same field: 32 characters and the NUL need 33 bytes, so this name
// has to be refused, not shortened to 31.
const std::string kName32(32, 'n');

// Borrows the archive: the caller's smart pointer keeps ownership, so one built archive can be
// serialised here and still be inspected or wired again afterwards.
std::vector<uint8_t> bytesOf(const ArchivePtr &archive) { return archiveBytes(archive.get()); }

// ---- names -----------------------------------------------------------------------------

TEST(KemoNameCheck, RefusesWhatCouldLeaveItsDirectoryOrNotFit) {
  // Dots are refused only when they make up the whole name "." or "..": "..x" and "a.b-c_d" pass.
  // A dash is refused only in front, control characters and 0x7f anywhere. The "\x01" case is
  // joined from two strings because a hex escape takes in every hex digit that follows: "a\x01b"
  // would hold the single character 0x1b in place of 0x01 and 'b'.
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"cfg_db", true},
      {"a.b-c_d", true},
      {"..x", true},
      {kName31, true},
      {"", false},
      {kName32, false},
      {"a/b", false},
      {"/", false},
      {".", false},
      {"..", false},
      {"-rf", false},
      {"a\nb", false},
      {std::string("a\x01") + "b", false},
      {"a\x7f", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(isKemoNameSafe(c.name.c_str(), KEMO_NAME_DB_FIELD), c.safe) << "name \"" << c.name << "\"";
  }
  // A null name is answered with false, so a caller may pass on a pointer it has not tested.
  EXPECT_FALSE(isKemoNameSafe(nullptr, KEMO_NAME_DB_FIELD));
  // The fit check looks at length only: "-x/y" passes although its leading dash and its slash
  // would each fail the name check. It suits texts that are never used as a file or directory
  // name.
  EXPECT_TRUE(isKemoTextFit("-x/y", KEMO_NAME_DB_FIELD));
  EXPECT_FALSE(isKemoTextFit(kName32.c_str(), KEMO_NAME_DB_FIELD));
}

// ---- create database ---------------------------------------------------------------------

struct CreateOut {
  // The three text buffers have the field size that getCreateDbDesFromArchBuff expects of its
  // caller. It is given no buffer lengths, so a smaller buffer here would be overrun by a
  // 31-character name.
  char name[KEMO_NAME_DB_FIELD];
  char type[KEMO_NAME_DB_FIELD];
  char parent[KEMO_NAME_DB_FIELD];
  int32_t viewFlag;
  int32_t option;
};

// Runs the whole buffer reader and returns its 0 or -1. The texts start out empty and the two
// numbers at -7, a value no case writes, so an expected 0 in viewFlag or option shows that the
// reader stored it and did not just leave the field alone.
int32_t readCreate(const std::vector<uint8_t> &bytes, CreateOut *out) {
  memset(out, 0, sizeof(*out));
  out->viewFlag = -7;
  out->option = -7;
  return getCreateDbDesFromArchBuff(bytes.data(), static_cast<uint32_t>(bytes.size()), out->name, out->type,
                                    &out->viewFlag, out->parent, &out->option);
}

// Each request is read twice, from bytes through getCreateDbDesFromArchBuff and from an archive
// through IArchiveCreateViewDBDes, because the buffer reader has no output for the view mode and
// the table list.
TEST(DbctlPayload, CreateDatabaseRoundTrips) {
  struct Case {
    int32_t viewFlag;
    const char *parent;
    int32_t viewMode;
    const char *tables;
    int32_t option;
  } cases[] = {
      {0, nullptr, 0, nullptr, 0},
      {0, nullptr, 0, nullptr, DBCTL_VIR_OPTION_REAL_DB},
      {1, "parent_db", 3, "t1,t2", 0},
  };
  for (const Case &c : cases) {
    ArchivePtr built(
        createDbDesArch("db_one", "cfg_type", c.viewFlag, c.parent, c.viewMode, c.tables, c.option));
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(opcodesOf(built.get()), std::vector<uint64_t>{DBCTL_OP_CREATE_DB});

    CreateOut out;
    ASSERT_EQ(readCreate(bytesOf(built), &out), 0);
    EXPECT_STREQ(out.name, "db_one");
    EXPECT_STREQ(out.type, "cfg_type");
    EXPECT_EQ(out.viewFlag, c.viewFlag);
    EXPECT_EQ(out.option, c.option);
    // Without the view flag there is no parent to copy, so the buffer has to be an empty string
    // and not leftover bytes.
    EXPECT_STREQ(out.parent, c.viewFlag == 1 ? c.parent : "");

    ArchivePtr got = wire(built.get());
    // The pointers start as "x" and the numbers as -1, so the null pointers and the mode 0
    // expected of a plain database must have been written by the reader.
    const char *parent = "x";
    const char *tables = "x";
    int32_t flag = -1;
    int32_t mode = -1;
    // No operation is started first: on a freshly wired archive the item readers work on the first
    // operation. The name and type in that operation do not disturb this reader, as items are
    // found by tag.
    ASSERT_EQ(IArchiveCreateViewDBDes(got.get(), &flag, &parent, &mode, &tables), 0);
    EXPECT_EQ(mode, c.viewMode);
    if (c.viewFlag == 1) {
      EXPECT_STREQ(parent, c.parent);
      EXPECT_STREQ(tables, c.tables);
    } else {
      EXPECT_EQ(parent, nullptr);
      EXPECT_EQ(tables, nullptr);
    }
  }
  // Name and type are each required by the writer. The result is a null archive, not one with an
  // item missing, so callers have to test the pointer before they serialise it.
  EXPECT_EQ(createDbDesArch(nullptr, "t", 0, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(createDbDesArch("n", nullptr, 0, nullptr, 0, nullptr, 0), nullptr);
}

// The request is put together by hand with type and name only, since createDbDesArch takes the
// optional values as arguments. The three readers then run in turn on one archive, which is where
// an error left behind by an absent item would show.
TEST(DbctlPayload, CreateWithoutOptionalItemsTakesDefaultsAndLeavesStatusClear) {
  ServLogCapture log;
  ArchivePtr built(createArchiveObj());
  OArchiveStartObjOper(built.get(), DBCTL_OP_CREATE_DB);
  built->ops->putStr(built.get(), DBCTL_TAG_DB_TYPE, "cfg_type");
  built->ops->putStr(built.get(), DBCTL_TAG_DB_NAME, "db_one");
  ArchivePtr got = wire(built.get());

  const char *name = nullptr;
  const char *type = nullptr;
  ASSERT_EQ(IArchiveCreateDBDes(got.get(), &name, &type), 0);
  int32_t flag = -1;
  int32_t mode = -1;
  const char *parent = "x";
  const char *tables = "x";
  ASSERT_EQ(IArchiveCreateViewDBDes(got.get(), &flag, &parent, &mode, &tables), 0);
  EXPECT_EQ(flag, 0);
  int32_t option = -1;
  ASSERT_EQ(IArchiveCreateDBVirModeDes(got.get(), &option), 0);
  EXPECT_EQ(option, 0);
  // A later check of the same archive is not spoiled by the absent items.
  EXPECT_EQ(got->ops->status(got.get()), 0);
  // Tag 99 was never put. This read shows that status does report an absent item, so the 0 just
  // above means that the readers cleared the error and not that absence goes unnoticed.
  int32_t dbId = 0;
  got->ops->getI32(got.get(), 99, &dbId);
  EXPECT_EQ(got->ops->status(got.get()), ARCHIVE_ITEM_ABSENT);
}

TEST(DbctlPayload, CreateRefusesMissingRequiredItems) {
  // Each case leaves one required item out of an otherwise good request.
  struct Case {
    const char *what;
    bool type;
    bool name;
    int32_t viewFlag;
    bool parent;
    bool mode;
    bool tables;
  } cases[] = {
      {"type", false, true, 0, false, false, false},     {"name", true, false, 0, false, false, false},
      {"view parent", true, true, 1, false, true, true}, {"view mode", true, true, 1, true, false, true},
      {"view tables", true, true, 1, true, true, false},
  };
  for (const Case &c : cases) {
    ArchivePtr a(createArchiveObj());
    OArchiveStartObjOper(a.get(), DBCTL_OP_CREATE_DB);
    if (c.type) {
      a->ops->putStr(a.get(), DBCTL_TAG_DB_TYPE, "cfg_type");
    }
    if (c.name) {
      a->ops->putStr(a.get(), DBCTL_TAG_DB_NAME, "db_one");
    }
    a->ops->putI32(a.get(), DBCTL_TAG_VIEW_FLAG, c.viewFlag);
    if (c.parent) {
      a->ops->putStr(a.get(), DBCTL_TAG_VIEW_PARENT, "parent_db");
    }
    if (c.mode) {
      a->ops->putI32(a.get(), DBCTL_TAG_VIEW_MODE, 1);
    }
    if (c.tables) {
      a->ops->putStr(a.get(), DBCTL_TAG_VIEW_TABLES, "t1");
    }
    CreateOut out;
    // The view mode and table list are not handed back by the buffer reader, yet their absence
    // still fails the whole request.
    EXPECT_EQ(readCreate(bytesOf(a), &out), -1) << c.what;
  }
  // Three bytes that are no serialised archive: the failure comes from deserialising, before any
  // item is looked up, and gives the same -1.
  std::vector<uint8_t> garbage = {1, 2, 3};
  CreateOut out;
  EXPECT_EQ(readCreate(garbage, &out), -1);
}

// Every reader of a database name, given a request that names `name`; 0 or not.
struct NameReader {
  // The label goes into the failure message, as one loop runs every reader and the name alone
  // would not tell which of them failed.
  const char *what;
  std::function<int32_t(const char *name)> read;
};

std::vector<NameReader> dbNameReaders() {
  // Each entry builds an otherwise valid request with the matching writer and puts the tested name
  // in one place only, so the result depends on that name. The lambdas return just the status: the
  // archives they create are freed on return, and no pointer read from them may leave the lambda.
  // A new reader of a database name belongs in this list.
  return {
      {"create name",
       [](const char *name) {
         ArchivePtr a(createDbDesArch(name, "cfg_type", 0, nullptr, 0, nullptr, 0));
         CreateOut out;
         return readCreate(bytesOf(a), &out);
       }},
      {"create view parent",
       [](const char *name) {
         // The database's own name stays valid and view mode and table list are supplied, so a
         // refusal can only concern the parent.
         ArchivePtr a(createDbDesArch("db_one", "cfg_type", 1, name, 1, "t1", 0));
         CreateOut out;
         return readCreate(bytesOf(a), &out);
       }},
      {"delete",
       [](const char *name) {
         ArchivePtr a(deleteDbDesArch(name));
         std::vector<uint8_t> bytes = bytesOf(a);
         char out[KEMO_NAME_DB_FIELD];
         return getDelDbDesFromArchBuff(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
       }},
      {"open",
       [](const char *name) {
         // The inner smart pointer is a temporary that lives to the end of this statement. The
         // built archive therefore outlasts the wire call and is freed right after it, leaving
         // only the wired one.
         ArchivePtr a = wire(ArchivePtr(openDbDesArch(name)).get());
         const char *got = nullptr;
         return IArchiveOpenDBDes(a.get(), &got);
       }},
      {"instance command",
       [](const char *name) {
         ArchivePtr a = wire(ArchivePtr(createProcInstanceArch(name, 0, 58)).get());
         const char *got = nullptr;
         uint32_t option = 0;
         return getInstanceCmdFromArch(a.get(), &got, &option);
       }},
      {"transfer info",
       [](const char *name) {
         // The path contains slashes and is accepted all the same: the name rules apply to the
         // second argument, not to the path.
         ArchivePtr a = wire(ArchivePtr(createDbInfoArch("/QIR/pkg", name, 0, 55)).get());
         const char *path = nullptr;
         const char *got = nullptr;
         uint32_t option = 0;
         uint16_t node = 0;
         return getDBInfoFromArch(a.get(), &path, &got, &option, &node);
       }},
  };
}

TEST(DbctlPayload, DatabaseNameReadersRefuseOverLongAndUnsafeNames) {
  // Nine names against six readers make 54 reads. The empty name stands for an item that is
  // present but useless, which has to fail like a missing one.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {kName31, true}, {"db_one", true}, {kName32, false}, {"", false},     {"../db", false},
      {"a/b", false},  {"..", false},    {"-db", false},   {"d\tb", false},
  };
  for (const NameReader &reader : dbNameReaders()) {
    for (const Case &c : cases) {
      int32_t ret = reader.read(c.name.c_str());
      if (c.ok) {
        EXPECT_EQ(ret, 0) << reader.what << " \"" << c.name << "\"";
      } else {
        // Any non-zero value counts as a refusal, since the readers are not all bound to -1.
        EXPECT_NE(ret, 0) << reader.what << " \"" << c.name << "\"";
      }
    }
  }
}

// Names of the full 31 characters in all three fields at once: a copy that stopped one character
// early would compare unequal here, while the short names of the other tests would not reveal it.
TEST(DbctlPayload, CreateCopiesWholeNamesIntoTheirFields) {
  ArchivePtr a(createDbDesArch(kName31.c_str(), kName31.c_str(), 1, kName31.c_str(), 1, "t1", 0));
  CreateOut out;
  ASSERT_EQ(readCreate(bytesOf(a), &out), 0);
  EXPECT_EQ(std::string(out.name), kName31);
  EXPECT_EQ(std::string(out.type), kName31);
  EXPECT_EQ(std::string(out.parent), kName31);

  // The type need not be a safe name, but it must fit its 32-byte field. With 32 characters the
  // request is refused as a whole, not stored with a type cut to 31.
  ArchivePtr longType(createDbDesArch("db_one", kName32.c_str(), 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(readCreate(bytesOf(longType), &out), -1);
}

// ---- other database control ----------------------------------------------------------------

TEST(DbctlPayload, DeleteOpenCloseFlushAndTableRoundTrip) {
  char name[KEMO_NAME_DB_FIELD] = {};
  ArchivePtr del(deleteDbDesArch("db_gone"));
  std::vector<uint8_t> bytes = bytesOf(del);
  ASSERT_EQ(getDelDbDesFromArchBuff(bytes.data(), static_cast<uint32_t>(bytes.size()), name), 0);
  EXPECT_STREQ(name, "db_gone");
  EXPECT_EQ(opcodesOf(del.get()), std::vector<uint64_t>{DBCTL_OP_DELETE_DB});

  ArchivePtr open = wire(ArchivePtr(openDbDesArch("db_open")).get());
  const char *openName = nullptr;
  ASSERT_EQ(IArchiveOpenDBDes(open.get(), &openName), 0);
  EXPECT_STREQ(openName, "db_open");

  // Close and flush share their signatures, so one table of function pointers covers both: the
  // writer, the reader that starts the next operation, and the reader that takes raw bytes.
  struct IdCase {
    uint64_t opcode;
    ArchiveObj *(*build)(int32_t);
    int32_t (*readNext)(ArchiveObj *, int32_t *);
    int32_t (*readBuff)(const void *, uint32_t, int32_t *);
  } idCases[] = {
      {DBCTL_OP_CLOSE_DB, closeDbDesArch, getCloseDbDesArch, getCloseDbDesFromArchBuff},
      {DBCTL_OP_FLUSH_DB, flushDbDesArch, getFlushDbDesArch, getFlushDbDesFromArchBuff},
  };
  for (const IdCase &c : idCases) {
    // A negative id shows that the value travels as a signed 32-bit number and that the readers
    // apply no range check to it.
    ArchivePtr built(c.build(-5));
    EXPECT_EQ(opcodesOf(built.get()), std::vector<uint64_t>{c.opcode});
    ArchivePtr got = wire(built.get());
    int32_t id = 0;
    ASSERT_EQ(c.readNext(got.get(), &id), 0);
    EXPECT_EQ(id, -5);
    // The bytes are taken from the built archive, because readNext has already moved the wired one
    // on. The id is set back to 0 so that the second reader cannot pass on the value left by the
    // first.
    std::vector<uint8_t> idBytes = bytesOf(built);
    id = 0;
    ASSERT_EQ(c.readBuff(idBytes.data(), static_cast<uint32_t>(idBytes.size()), &id), 0);
    EXPECT_EQ(id, -5);
  }

  ArchivePtr table = wire(ArchivePtr(createTableDesArch("tbl_one")).get());
  const char *tableName = nullptr;
  ASSERT_EQ(IArchiveTableDes(table.get(), &tableName), 0);
  EXPECT_STREQ(tableName, "tbl_one");
  ArchivePtr badTable = wire(ArchivePtr(createTableDesArch("a/b")).get());
  EXPECT_NE(IArchiveTableDes(badTable.get(), &tableName), 0);

  // The id item can be put under any opcode, here 48, whose usual item is a name. It is fetched by
  // its tag, and as getI32 leaves its outcome in the archive, status has to be asked before the
  // value counts.
  ArchivePtr dbId = wire(ArchivePtr(createDbIdDesArch(42, DBCTL_OP_OPEN_DB)).get());
  EXPECT_EQ(opcodesOf(dbId.get()), std::vector<uint64_t>{DBCTL_OP_OPEN_DB});
  int32_t value = 0;
  dbId->ops->getI32(dbId.get(), DBCTL_TAG_DB_ID, &value);
  EXPECT_EQ(dbId->ops->status(dbId.get()), 0);
  EXPECT_EQ(value, 42);
}

TEST(DbctlPayload, CloseWithNullDestinationFailsBeforeTouchingTheArchive) {
  ArchivePtr got = wire(ArchivePtr(closeDbDesArch(9)).get());
  // The order inside getCloseDbDesArch matters: if it started the operation before testing the
  // pointer, the archive's only operation would be used up and the second call below would have
  // nothing left to read.
  EXPECT_EQ(getCloseDbDesArch(got.get(), nullptr), -1);
  // The read position did not move: the first operation is still next.
  int32_t id = 0;
  ASSERT_EQ(getCloseDbDesArch(got.get(), &id), 0);
  EXPECT_EQ(id, 9);
}

TEST(DbctlPayload, IdReadersRefuseAMissingId) {
  // The operation is there but holds no item, so the readers get past deserialising and fail on
  // the absent id. An id left at 0 must not be reported as success.
  std::vector<uint8_t> empty = archiveBytes(ArchivePtr(commonDesArchWithoutPara(DBCTL_OP_CLOSE_DB)).get());
  int32_t id = 0;
  EXPECT_EQ(getCloseDbDesFromArchBuff(empty.data(), static_cast<uint32_t>(empty.size()), &id), -1);
  EXPECT_EQ(getFlushDbDesFromArchBuff(empty.data(), static_cast<uint32_t>(empty.size()), &id), -1);
}

TEST(DbctlPayload, CommandsTransfersAndFetchRoundTrip) {
  ArchivePtr inst(createProcInstanceArch("db_inst", 1, 59));
  EXPECT_EQ(opcodesOf(inst.get()), std::vector<uint64_t>{59});
  ArchivePtr instGot = wire(inst.get());
  const char *name = nullptr;
  // 9 lies above the highest option, 1, so the value checked below must come from the archive.
  uint32_t option = 9;
  ASSERT_EQ(getInstanceCmdFromArch(instGot.get(), &name, &option), 0);
  EXPECT_STREQ(name, "db_inst");
  EXPECT_EQ(option, 1u);

  // The reader rewinds: reading twice gives the same values.
  ArchivePtr xfer = wire(ArchivePtr(createDbInfoArch("/QIR/brisel_data/pkg", "db_x", 1, 56)).get());
  // Without the rewind the second round would look for an operation after the only one and fail.
  // getInstanceCmdFromArch does not rewind, which is why it is called just once on its archive.
  for (int round = 0; round < 2; round++) {
    const char *path = nullptr;
    // The node is read but not compared: the writer puts the local node id, which this test
    // neither passes in nor sets.
    uint16_t node = 0xFFFF;
    ASSERT_EQ(getDBInfoFromArch(xfer.get(), &path, &name, &option, &node), 0);
    EXPECT_STREQ(path, "/QIR/brisel_data/pkg");
    EXPECT_STREQ(name, "db_x");
    EXPECT_EQ(option, 1u);
  }

  // Here the node id is the caller's argument, unlike in the transfer info, so the value 3 can be
  // checked.
  ArchivePtr fetch = wire(ArchivePtr(createKemoFetchCfgdbDesArch("/QIR/b/P_x-V1-T2.tgz", 3)).get());
  const char *file = nullptr;
  uint16_t node = 0;
  ASSERT_EQ(IArchiveKemoCfgdbBackupFilenameDes(fetch.get(), &file, &node), 0);
  EXPECT_STREQ(file, "/QIR/b/P_x-V1-T2.tgz");
  EXPECT_EQ(node, 3);
  EXPECT_EQ(opcodesOf(fetch.get()), std::vector<uint64_t>{DBCTL_OP_FETCH_CFGDB});
}

TEST(DbctlPayload, CommandReadersRefuseMissingItems) {
  // Each case puts every item its reader needs except one. The delete case puts the id, tag 21,
  // where the name, tag 20, is wanted, so its operation is not empty but still lacks the name. The
  // output variables stay uninitialised because a refused read gives no values, and only the
  // status may be used.
  struct Case {
    const char *what;
    std::function<void(ArchiveObj *)> put;
    std::function<int32_t(ArchiveObj *)> read;
  } cases[] = {
      {"instance without option", [](ArchiveObj *a) { a->ops->putStr(a, DBCTL_TAG_INST_NAME, "db"); },
       [](ArchiveObj *a) {
         const char *n;
         uint32_t o;
         return getInstanceCmdFromArch(a, &n, &o);
       }},
      {"transfer without node",
       [](ArchiveObj *a) {
         a->ops->putStr(a, DBCTL_TAG_XFER_PATH, "/p");
         a->ops->putStr(a, DBCTL_TAG_XFER_NAME, "db");
         a->ops->putU32(a, DBCTL_TAG_XFER_OPTION, 0);
       },
       [](ArchiveObj *a) {
         const char *p;
         const char *n;
         uint32_t o;
         uint16_t node;
         return getDBInfoFromArch(a, &p, &n, &o, &node);
       }},
      {"fetch without node", [](ArchiveObj *a) { a->ops->putStr(a, DBCTL_TAG_FETCH_FILE, "/f"); },
       [](ArchiveObj *a) {
         const char *f;
         uint16_t node;
         return IArchiveKemoCfgdbBackupFilenameDes(a, &f, &node);
       }},
      {"delete without name", [](ArchiveObj *a) { a->ops->putI32(a, DBCTL_TAG_DB_ID, 1); },
       [](ArchiveObj *a) {
         const char *n;
         return getDelDbDesArch(a, &n);
       }},
  };
  for (const Case &c : cases) {
    ArchivePtr a(createArchiveObj());
    // An operation has to be open before items can be put, so this comes ahead of the case's own
    // put.
    OArchiveStartObjOper(a.get(), 1);
    c.put(a.get());
    ArchivePtr got = wire(a.get());
    EXPECT_NE(c.read(got.get()), 0) << c.what;
  }
}

// ---- service queries ------------------------------------------------------------------------

TEST(DbctlPayload, QueryRepliesRoundTrip) {
  ArchivePtr status = wire(ArchivePtr(createKemoStatusDesArch(6, DBCTL_OP_STATUS)).get());
  uint16_t state = 0;
  ASSERT_EQ(IArchiveKemoStatusDes(status.get(), &state), 0);
  EXPECT_EQ(state, 6);

  ArchivePtr ping = wire(ArchivePtr(createKemoActivePingArch(0, DBCTL_OP_ACTIVE_PING)).get());
  // The expected reply is 0, so the variable starts at -1 to show that the reader wrote it.
  int32_t value = -1;
  ASSERT_EQ(IArchiveKemoActivePingState(ping.get(), &value), 0);
  EXPECT_EQ(value, 0);

  // The reply is free text with spaces, a colon and a line break. A reader that applied the name
  // rules would refuse it for the line break.
  ArchivePtr files = wire(ArchivePtr(createKemoBackupFilesDesArch("fileId:0, fileName:a\n")).get());
  const char *text = nullptr;
  ASSERT_EQ(IArchiveKemoBackupFilesDes(files.get(), &text), 0);
  EXPECT_STREQ(text, "fileId:0, fileName:a\n");

  ArchivePtr version = wire(ArchivePtr(createVersionStateArch(1, DBCTL_OP_VERSION_STATE)).get());
  ASSERT_EQ(IArchiveQueryVersionState(version.get(), &value), 0);
  EXPECT_EQ(value, 1);

  ArchivePtr cfgdb = wire(ArchivePtr(createKemoCfgdbBackupDesArch("Prod X", 20170937, 1700000000)).get());
  uint32_t number = 0;
  uint64_t time = 0;
  ASSERT_EQ(IArchiveKemoCfgdbBackupDes(cfgdb.get(), &text, &number, &time), 0);
  EXPECT_STREQ(text, "Prod X");
  EXPECT_EQ(number, 20170937u);
  EXPECT_EQ(time, 1700000000u);

  ArchivePtr schema = wire(ArchivePtr(createKemoSchemaVersionDesArch(20170937, 77)).get());
  ASSERT_EQ(IArchiveKemoSchemaVersionDes(schema.get(), &number, &time), 0);
  EXPECT_EQ(number, 20170937u);
  EXPECT_EQ(time, 77u);

  // The first four archives are raw pointers owned by this array, while the last two are borrowed
  // from cfgdb and schema above.
  struct OpCase {
    ArchiveObj *archive;
    uint64_t opcode;
  } ops[] = {
      {kemoStatusDesArch(), DBCTL_OP_STATUS},
      {kemoActivePingArch(), DBCTL_OP_ACTIVE_PING},
      {kemoBackupFilesDesArch(), DBCTL_OP_BACKUP_FILES},
      {queryVersionStateArch(), DBCTL_OP_VERSION_STATE},
      {cfgdb.get(), DBCTL_OP_CFGDB_BACKUP},
      {schema.get(), DBCTL_OP_SCHEMA_VERSION},
  };
  for (OpCase &c : ops) {
    EXPECT_EQ(opcodesOf(c.archive), std::vector<uint64_t>{c.opcode});
  }
  // Stops at 4 because the smart pointers free the two borrowed archives, and going on to 6 would
  // free those twice. An owned entry added to the table has to go before the borrowed ones, and
  // this bound has to grow with it.
  for (int i = 0; i < 4; i++) {
    freeArchiveObj(ops[i].archive);
  }
}

// ---- table upgrade --------------------------------------------------------------------------

struct Field {
  // The expected content of one operation 98, in the order in which OArchiveUpgradeFieldInfo takes
  // its arguments.
  std::string name;
  uint16_t type;
  uint32_t size;
  uint64_t attribute;
  uint16_t exist;
};

// The upgrade is an archive within an archive: three operations 98 are serialised into a blob,
// which is then one item of operation 97, behind operation 96 in the outer archive. Reading
// unpacks the two levels in the reverse order.
TEST(DbctlPayload, UpgradeArchiveRoundTripsWithItsFieldBlob) {
  const std::vector<Field> fields = {{"id", 7, 8, 0x1, 0}, {"name", 8, 64, 0x0, 1}, {"raw", 9, 16, 0x4, 2}};
  ArchivePtr fieldList(createArchiveObjWithItemNum(5));
  for (const Field &f : fields) {
    ASSERT_EQ(OArchiveUpgradeFieldInfo(fieldList.get(), f.name.c_str(), f.type, f.size, f.attribute, f.exist),
              0);
  }
  void *blob = nullptr;
  uint32_t blobLength = 0;
  ASSERT_EQ(generateFieldsBlobFromArchive(fieldList.get(), &blob, &blobLength), 0);

  ArchivePtr upgrade(createArchiveObjWithItemNum(5));
  // The common info has to come first, as its reader starts the next operation and fails unless
  // that is 96.
  ASSERT_EQ(OArchiveUpgradeTableCommonInfo(upgrade.get(), 12, 20170937), 0);
  ASSERT_EQ(OArchiveUpgradeTableInfo(upgrade.get(), "tbl_up", "key_col", 0x30, blob, blobLength, 3), 0);
  // The buffer belongs to the caller and is released before the upgrade archive is serialised, so
  // by now the archive must hold the blob's bytes itself and not a pointer to them.
  freeKemoMemSub(blob);

  ArchivePtr got = wire(upgrade.get());
  int32_t dbId = 0;
  uint64_t schemaVersion = 0;
  ASSERT_EQ(IArchiveUpgradeTableCommonInfo(got.get(), &dbId, &schemaVersion), 0);
  EXPECT_EQ(dbId, 12);
  EXPECT_EQ(schemaVersion, 20170937u);
  uint64_t opcode = 0;
  // IArchiveUpgradeTableCommonInfo started its operation by itself, but the table reader works on
  // the current one. Without this step it would look for the table's items in operation 96.
  ASSERT_EQ(IArchiveStartObjOper(got.get(), &opcode), 0);
  ASSERT_EQ(opcode, DBCTL_OP_UPGRADE_TABLE);
  const char *table = nullptr;
  const char *key = nullptr;
  uint64_t attribute = 0;
  const void *gotBlob = nullptr;
  uint32_t gotLength = 0;
  uint16_t exist = 0;
  ASSERT_EQ(IArchiveUpgradeTableInfo(got.get(), &table, &key, &attribute, &gotBlob, &gotLength, &exist), 0);
  EXPECT_STREQ(table, "tbl_up");
  EXPECT_STREQ(key, "key_col");
  EXPECT_EQ(attribute, 0x30u);
  EXPECT_EQ(exist, 3);

  ArchivePtr fieldsGot(deserArchiveObj(gotBlob, gotLength));
  ASSERT_NE(fieldsGot, nullptr);
  // The expected vector is the opcode 98 repeated once per field, so three fields give {98, 98,
  // 98}. It checks both the number of operations and that nothing else is in the blob.
  ASSERT_EQ(opcodesOf(fieldsGot.get()), std::vector<uint64_t>(fields.size(), DBCTL_OP_UPGRADE_FIELD));
  for (size_t i = 0; i < fields.size(); i++) {
    // The field reader does not advance, so each round has to select its operation. Without this
    // call every round would read the same field.
    moveToOper(fieldsGot.get(), static_cast<uint32_t>(i));
    const char *name = nullptr;
    uint16_t type = 0;
    uint32_t size = 0;
    uint64_t attr = 0;
    uint16_t fieldExist = 0;
    ASSERT_EQ(IArchiveUpgradeFieldInfo(fieldsGot.get(), &name, &type, &size, &attr, &fieldExist), 0);
    EXPECT_EQ(name, fields[i].name);
    EXPECT_EQ(type, fields[i].type);
    EXPECT_EQ(size, fields[i].size);
    EXPECT_EQ(attr, fields[i].attribute);
    EXPECT_EQ(fieldExist, fields[i].exist);
  }
}

TEST(DbctlPayload, UpgradeReadersRefuseWrongOpcodeMissingItemsAndBadNames) {
  ServLogCapture log;
  ArchivePtr notUpgrade(createArchiveObj());
  OArchiveStartObjOper(notUpgrade.get(), DBCTL_OP_UPGRADE_TABLE);
  notUpgrade->ops->putI32(notUpgrade.get(), DBCTL_TAG_UPGRADE_DBID, 1);
  ArchivePtr got = wire(notUpgrade.get());
  int32_t dbId = 0;
  uint64_t version = 0;
  EXPECT_EQ(IArchiveUpgradeTableCommonInfo(got.get(), &dbId, &version), -1);
  // This request lacks the version item as well, so -1 alone would not tell the reasons apart. The
  // log line shows that the opcode 97 was what caused the refusal.
  EXPECT_EQ(ServLogCapture::count("Invalid opcode :97"), 1u);

  // Now the opcode is right and the id is present, which leaves the missing version as the reason
  // for the -1.
  ArchivePtr noVersion(createArchiveObj());
  OArchiveStartObjOper(noVersion.get(), DBCTL_OP_UPGRADE_COMMON);
  noVersion->ops->putI32(noVersion.get(), DBCTL_TAG_UPGRADE_DBID, 1);
  got = wire(noVersion.get());
  EXPECT_EQ(IArchiveUpgradeTableCommonInfo(got.get(), &dbId, &version), -1);

  const uint8_t blob[1] = {0};
  EXPECT_EQ(OArchiveUpgradeTableInfo(nullptr, "t", "k", 0, blob, 1, 0), -1);
  EXPECT_EQ(OArchiveUpgradeTableInfo(noVersion.get(), "t", nullptr, 0, blob, 1, 0), -1);

  // Table, key and field names have 128 bytes: 127 characters and the NUL just fit, 128 characters
  // need 129.
  const std::string name127(127, 't');
  const std::string name128(128, 't');
  // The table must be a safe name. For the key the cases cover its length and the empty text,
  // which is refused too.
  struct Case {
    std::string table;
    std::string key;
    bool ok;
  } cases[] = {
      {name127, name127, true}, {name128, "k", false}, {"t", name128, false},
      {"a/b", "k", false},      {"..", "k", false},    {"t", "", false},
  };
  for (const Case &c : cases) {
    ArchivePtr a(createArchiveObj());
    // The writer accepts even the bad names and returns 0. The names are checked when they are
    // read, so a reader cannot count on the sender having done it.
    ASSERT_EQ(OArchiveUpgradeTableInfo(a.get(), c.table.c_str(), c.key.c_str(), 0, blob, 1, 0), 0);
    ArchivePtr read = wire(a.get());
    const char *table = nullptr;
    const char *key = nullptr;
    uint64_t attribute = 0;
    const void *data = nullptr;
    uint32_t length = 0;
    // The null last argument is allowed: the exist type is the one output a caller may leave out.
    int32_t ret = IArchiveUpgradeTableInfo(read.get(), &table, &key, &attribute, &data, &length, nullptr);
    EXPECT_EQ(ret == 0, c.ok) << c.table.size() << " " << c.key.size();
    // With the key's destination null the same operation is refused, even in the first case, where
    // both names are good.
    EXPECT_EQ(IArchiveUpgradeTableInfo(read.get(), &table, nullptr, &attribute, &data, &length, nullptr), -1);
  }

  ArchivePtr field(createArchiveObj());
  // As with the tables, the writer takes the 128-character name and the reader has to turn it
  // down. The other four items are present, so the name's length is the only thing at fault.
  ASSERT_EQ(OArchiveUpgradeFieldInfo(field.get(), name128.c_str(), 1, 2, 3, 4), 0);
  ArchivePtr fieldGot = wire(field.get());
  const char *name = nullptr;
  uint16_t type = 0;
  uint32_t size = 0;
  uint64_t attr = 0;
  uint16_t exist = 0;
  EXPECT_NE(IArchiveUpgradeFieldInfo(fieldGot.get(), &name, &type, &size, &attr, &exist), 0);
}

}  // namespace
