// Tests of tables and schemas: the exact schema a typed database gets from
// the instance manager's table hand-off (as the sqlite3 shell shows it), a
// failing table still leaving the schema meta tables, table upgrades (new
// table with single and composite indexes, refused exist type, list loaded
// again after a restart, a rolled-back upgrade leaving the list), the
// description built from a schema table, and the fields blob.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/dbctl_payload.h"
#include "messaging/payload_test_util.h"
#include "messaging/set_payload.h"
#include "storage/storage_test_db.h"

namespace {

// Runs the sqlite3 shell on the file and returns what .schema prints, one entry per line. The
// result is sorted, so comparisons do not depend on the order in which tables and indexes were
// created. If the shell cannot be started, the expectation fails and the list comes back empty.
std::vector<std::string> shellSchema(const std::string &path) {
  std::vector<std::string> shown;
  FILE *shell = popen(("/usr/bin/sqlite3 '" + path + "' .schema").c_str(), "r");
  EXPECT_NE(nullptr, shell);
  if (shell == nullptr) return shown;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), shell) != nullptr) {
    std::string line(buffer);
    // fgets keeps the newline, which would otherwise end up in each entry and break the
    // comparison. A line longer than 4095 characters would arrive as two entries.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    shown.push_back(line);
  }
  // pclose gives the shell's exit status, so a shell that fails is not taken for a database with
  // an empty schema.
  EXPECT_EQ(0, pclose(shell));
  std::sort(shown.begin(), shown.end());
  return shown;
}

// The schema list's record of a table as "key|attr|f:type:size:attr:exist,...", or "none".
std::string listedTable(const char *table) {
  // The lock is held until the text is complete, because the record found is the list's own and
  // not a copy.
  lockReadDbsSchemaList();
  SchemaTableInfo *found = findTableSchemaFromDbsList(kTestDbId, table);
  std::string out = "none";
  if (found != nullptr) {
    out = std::string(found->keyName) + "|" + std::to_string(found->attribute) + "|";
    const SchemaFieldInfo *field = nullptr;
    // Fields come out in list order, so the expected strings also pin the order in which fields
    // were added. Each one ends with a comma, the last included.
    list_for_each_entry(field, &found->fields, list) {
      out += std::string(field->fieldName) + ":" + std::to_string(field->type) + ":" +
             std::to_string(field->size) + ":" + std::to_string(field->attribute) + ":" +
             std::to_string(field->existType) + ",";
    }
  }
  unlockDbsSchemaList();
  return out;
}

class TableOpsTest : public StorageDbTest {};

TEST_F(TableOpsTest, TypedDatabaseGetsKeysDefaultsVersionColumnIndexesAndMetaTables) {
  // Entries stand in byte order to match the sorted output: T_d_idx before T_idx because 'd' is
  // below 'i', and the quoted tables before the meta tables because the shell prints IF NOT EXISTS
  // for quoted names and 'I' is below the lowercase letters.
  const std::vector<std::string> expected = {
      "CREATE INDEX \"T_d_idx\" on \"T\"(\"d\");",
      "CREATE INDEX \"T_idx\" on \"T\"(\"a\",\"b\");",
      "CREATE INDEX \"U_v_idx\" on \"U\"(\"v\");",
      "CREATE TABLE IF NOT EXISTS \"N\"(\"n\" INTEGER PRIMARY KEY  DEFAULT 0,\"x\" INTEGER DEFAULT "
      "0,kemo_resverved_version "
      "INTEGER DEFAULT 1);",
      "CREATE TABLE IF NOT EXISTS \"S\"(\"k\" TEXT PRIMARY KEY  DEFAULT '',\"v\" TEXT DEFAULT '',\"w\" BLOB "
      "DEFAULT "
      "0,kemo_resverved_version INTEGER DEFAULT 1);",
      "CREATE TABLE IF NOT EXISTS \"T\"(\"k\" TEXT PRIMARY KEY COLLATE NOCASE  DEFAULT '',\"a\" INTEGER "
      "DEFAULT 0,\"b\" "
      "INTEGER DEFAULT 0,\"c\" INTEGER DEFAULT 0,\"d\" TEXT DEFAULT '',kemo_resverved_version INTEGER "
      "DEFAULT "
      "1);",
      "CREATE TABLE IF NOT EXISTS \"U\"(\"id\" INTEGER PRIMARY KEY  DEFAULT 0,\"v\" TEXT DEFAULT '',\"n\" "
      "INTEGER DEFAULT "
      "0,kemo_resverved_version INTEGER DEFAULT 1);",
      "CREATE TABLE db_snapshot_version_tbl(version INTEGER, schema_version INTEGER);",
      "CREATE TABLE kemo_field_schema_info(table_name nvarchar(256) DEFAULT '', field_name nvarchar(256) "
      "DEFAULT '', field_type INTEGER DEFAULT 0,field_size INTEGER DEFAULT 0, extend_attr INTEGER DEFAULT 0, "
      "primary key(table_name, field_name));",
      "CREATE TABLE kemo_table_schema_info(table_name nvarchar(256) PRIMARY KEY  DEFAULT '', key_name  "
      "nvarchar(256), extend_attr INTEGER DEFAULT 0);",
      "CREATE UNIQUE INDEX \"T_c_idx\" on \"T\"(\"c\");",
  };
  EXPECT_EQ(expected, shellSchema(m_path));
  for (const char *name : {"T", "U", "N", "S"}) {
    // isVaskObjFromSchemaTable also returns false for a null pointer, so the description has to be
    // proved present before the next check means anything.
    ASSERT_NE(nullptr, findObjectDescByObjName(name));
    EXPECT_FALSE(isVaskObjFromSchemaTable(findObjectDescByObjName(name))) << name;
  }
  // Creating the tables again keeps them as they are.
  ASSERT_EQ(0, initDbTable(kTestDbId, kTestDbType, 0));
  EXPECT_EQ(expected, shellSchema(m_path));
}

TEST_F(TableOpsTest, AFailingTableStillLeavesTheSchemaMetaTables) {
  const std::string other = m_dir.join("other.db");
  sqlite3 *conn = nullptr;
  // SQLite keeps tables and indexes in one namespace, so a table called U_v_idx makes the creation
  // of the index of that name on U fail.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(other.c_str(), &conn));
  // The second table's index name is taken by a table.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(conn, "CREATE TABLE IF NOT EXISTS \"U_v_idx\"(x);", nullptr, nullptr, nullptr));
  sqlite3_close(conn);
  // A second instance under its own id, 8, of the same database type as the fixture's, so the same
  // four tables are attempted on the prepared file.
  DbInstance inst{};
  snprintf(inst.dbName, sizeof(inst.dbName), "%s", "other");
  snprintf(inst.dbType, sizeof(inst.dbType), "%s", kTestDbType);
  inst.dbId = 8;
  inst.paxosId = 42;
  inst.instState = KEMO_DB_INST_READY;
  const char *paths[KEMO_DB_POOL_NUM] = {other.c_str(), nullptr, nullptr};
  ASSERT_EQ(0, instTestAddDbInst(&inst, paths));
  EXPECT_EQ(-1, initDbTable(8, kTestDbType, 0));
  // The expected names include U_v_idx, which was made in other.db, so the query has to read that
  // file. T succeeds, U is created before its index fails, N and S are missing, and both meta
  // tables are there even though the call returned -1.
  m_path = other;
  EXPECT_EQ(
      (std::vector<std::string>{"T", "U", "U_v_idx", "kemo_field_schema_info", "kemo_table_schema_info"}),
      rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name COLLATE BINARY;"))
      << "the tables after the failing one are not created";
  EXPECT_EQ(-1, initDbTable(8, "no_such_type", 0));
}

TEST_F(TableOpsTest, UpgradingANewTableWritesRowsTableAndIndexesAndSurvivesARestart) {
  // Each field is name, type, size, attribute and exist type. The expected SQL shows types 8, 3
  // and 9 becoming TEXT, INTEGER and BLOB. f1 is alone with attribute 1 and gets its own index,
  // while f2 and f3 share attribute 2 and get one index over both columns.
  ArchivePtr request = upgradeRequest("Up", "f1", 1, SCHEMA_EXIST_NEW,
                                      {{"f1", 8, 64, 1, 1}, {"f2", 3, 8, 2, 1}, {"f3", 9, 16, 2, 1}});
  // runPackage gives one more result than there are requests: two values here, three for the
  // package of two requests in the next test.
  EXPECT_EQ((std::vector<int32_t>{0, 0}), runPackage({request.get()}));
  EXPECT_EQ(std::vector<std::string>{"Up|f1|1"}, rows("SELECT * FROM kemo_table_schema_info;"));
  EXPECT_EQ((std::vector<std::string>{"Up|f1|8|64|1", "Up|f2|3|8|2", "Up|f3|9|16|2"}),
            rows("SELECT * FROM kemo_field_schema_info ORDER BY field_name;"));
  // The filter on sql drops the index SQLite makes by itself for a TEXT primary key, which has no
  // SQL text in sqlite_master.
  EXPECT_EQ((std::vector<std::string>{
                "CREATE INDEX \"Up_f1_idx\" on \"Up\"(\"f1\")",
                "CREATE INDEX \"Up_f2_f3_idx\" on \"Up\"(\"f2\",\"f3\")",
                "CREATE TABLE \"Up\"(\"f1\" TEXT PRIMARY KEY DEFAULT '',\"f2\" INTEGER DEFAULT 0,\"f3\" BLOB "
                "DEFAULT 0,kemo_resverved_version INTEGER DEFAULT 1)"}),
            rows("SELECT sql FROM sqlite_master WHERE tbl_name = 'Up' AND sql IS NOT NULL ORDER BY sql;"));
  // The last number of each field is its exist type. The request carried 1, but after the upgrade
  // the list holds 3.
  const std::string listed = "f1|1|f1:8:64:1:3,f2:3:8:2:3,f3:9:16:2:3,";
  EXPECT_EQ(listed, listedTable("Up"));

  // Exist type 4 is refused; the file and the list stay as they were.
  ArchivePtr refused = upgradeRequest("Up", "f1", 0, 4, {{"f1", 8, 64, 1, 3}});
  EXPECT_EQ((std::vector<int32_t>{-1, -1}), runPackage({refused.get()}));
  EXPECT_EQ(listed, listedTable("Up"));

  // A restart loads the list from the file again.
  ASSERT_EQ(0, destorySchemaOfDb());
  EXPECT_EQ("none", listedTable("Up"));
  ASSERT_EQ(0, loadSchemaOfDb(2));
  // Everything but the exist type returns from the file. The field meta table has five columns and
  // none of them holds it, so it reads 0 after loading instead of 3.
  EXPECT_EQ("f1|1|f1:8:64:1:0,f2:3:8:2:0,f3:9:16:2:0,", listedTable("Up"));
  EXPECT_EQ(-1, loadSchemeByDbId(kTestDbId)) << "a database already in the list is refused";
}

TEST_F(TableOpsTest, WideningAColumnAndARolledBackUpgradeChangeTheListOnlyAfterCommit) {
  ArchivePtr created = upgradeRequest("W", "k", 0, SCHEMA_EXIST_NEW, {{"k", 8, 32, 0, 1}});
  ASSERT_EQ((std::vector<int32_t>{0, 0}), runPackage({created.get()}));
  // The column k grows from 32 to 64 and n is added in one request. Both changes have to vanish
  // when the package fails.
  ArchivePtr widened = upgradeRequest("W", "k", 0, SCHEMA_EXIST_ROW, {{"k", 8, 64, 0, 3}, {"n", 3, 8, 1, 1}});
  // A package whose second request fails rolls the widening back.
  ArchivePtr bad = upgradeRequest("W", "k", 0, 4, {});
  // The widening comes first in the package, yet it is reported as -1 too, since the package
  // succeeds or fails as a whole.
  EXPECT_EQ((std::vector<int32_t>{-1, -1, -1}), runPackage({widened.get(), bad.get()}));
  // The list still shows size 32 and no n, and the next query shows that the file has no such
  // column either. List and file must agree after a rollback.
  EXPECT_EQ("k|0|k:8:32:0:3,", listedTable("W"));
  EXPECT_EQ(std::vector<std::string>{"k"}, rows("SELECT name FROM pragma_table_info('W') WHERE name != "
                                                "'kemo_resverved_version';"));
  // The same widening on its own goes through, which shows that the second request caused the
  // failure above.
  ArchivePtr again = upgradeRequest("W", "k", 0, SCHEMA_EXIST_ROW, {{"k", 8, 64, 0, 3}, {"n", 3, 8, 1, 1}});
  EXPECT_EQ((std::vector<int32_t>{0, 0}), runPackage({again.get()}));
  EXPECT_EQ("k|0|k:8:64:0:3,n:3:8:1:3,", listedTable("W"));
  EXPECT_EQ((std::vector<std::string>{"W|k|8|64|0", "W|n|3|8|1"}),
            rows("SELECT * FROM kemo_field_schema_info WHERE table_name = 'W' ORDER BY field_name;"));
  // n has attribute 1 and gets an index; k has attribute 0 and gets none.
  EXPECT_EQ(
      std::vector<std::string>{"W_n_idx"},
      rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'W' AND sql IS NOT NULL;"));
}

TEST(SchemaDescription, BuiltDescriptionHasItsMarkLayoutAndFlags) {
  SchemaTableInfo *table = generateSchemaTableInfo();
  ASSERT_NE(nullptr, table);
  snprintf(table->tableName, SCHEMA_NAME_SIZE, "tb");
  snprintf(table->keyName, SCHEMA_NAME_SIZE, "k");
  ArchivePtr blobArchive(createArchiveObjWithItemNum(5));
  ASSERT_EQ(0, OArchiveUpgradeFieldInfo(blobArchive.get(), "k", 8, 64, 0, 0));
  ASSERT_EQ(0, OArchiveUpgradeFieldInfo(blobArchive.get(), "v", 3, 8, 1, 0));
  void *blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(0, generateFieldsBlobFromArchive(blobArchive.get(), &blob, &length));
  ASSERT_EQ(0, deserFieldsToTableList(table, blob, length));
  // The blob can go at once, because the names were copied into the table's records.
  freeKemoMemSub(blob);
  // The blob written back from the table reads as the same fields.
  ASSERT_EQ(0, generateFieldsBlobFromTable(table, &blob, &length));
  SchemaTableInfo *copy = generateSchemaTableInfo();
  ASSERT_EQ(0, deserFieldsToTableList(copy, blob, length));
  freeKemoMemSub(blob);
  EXPECT_EQ(2, copy->fieldNum);
  // Compares the first field of each table by name, type, size and attribute. A result of 1 means
  // they are equal.
  EXPECT_EQ(1, compareSchemaField(list_first_entry(&table->fields, SchemaFieldInfo, list),
                                  list_first_entry(&copy->fields, SchemaFieldInfo, list)));
  destorySchemaTableInfo(copy);

  // Attribute 0 must give a case-sensitive description and attribute 1 one that is not. Byte 681
  // holds that flag.
  for (uint64_t attribute : {0ull, 1ull}) {
    table->attribute = attribute;
    VaskObjDesc *desc = nullptr;
    ASSERT_EQ(0, generateVaskObjFromSchemaTable(table, &desc));
    // The description is read at fixed byte offsets instead of through its members, so a member
    // that moves makes the test fail.
    const auto *bytes = reinterpret_cast<const uint8_t *>(desc);
    EXPECT_EQ(std::string(SCHEMA_VASK_MARK), std::string(reinterpret_cast<const char *>(bytes)));
    EXPECT_EQ(53u, strlen(SCHEMA_VASK_MARK));
    EXPECT_STREQ("tb", reinterpret_cast<const char *>(bytes + 128));
    EXPECT_STREQ("k", reinterpret_cast<const char *>(bytes + 400));
    uint32_t word = 0;
    memcpy(&word, bytes + 268, 4);
    EXPECT_EQ(20140808u, word);
    memcpy(&word, bytes + 656, 4);
    EXPECT_EQ(2u, word);
    EXPECT_EQ(attribute == 0 ? 1 : 0, bytes[681]);
    // Attribute entries start at byte 688 and are 296 bytes each. The second begins at 984 and its
    // type, 268 bytes in, is read at 1252: 3 for v. The size of the first is read at 688 + 260 =
    // 948: 64 for k.
    memcpy(&word, bytes + 688 + 296 + 268, 4);
    EXPECT_EQ(3u, word);
    memcpy(&word, bytes + 688 + 260, 4);
    EXPECT_EQ(64u, word);
    EXPECT_EQ(8, getObjectKeyTypeOfDesc(desc));
    EXPECT_TRUE(isVaskObjFromSchemaTable(desc));
    releaseTableDesc(desc);
  }
  destorySchemaTableInfo(table);
}

TEST(SchemaDescription, BlobOfAnotherOperationAndOverlongNamesAreRefused) {
  struct Case {
    const char *what;
    uint64_t opcode;
    std::string name;
  };
  const Case cases[] = {
      {"operation other than 98", 97, "f"},
      {"name of 128 characters", SCHEMA_UPGRADE_FIELD_OP, std::string(128, 'n')},
  };
  for (const Case &c : cases) {
    ArchivePtr blobArchive(createArchiveObjWithItemNum(5));
    // A good field goes first in both cases, so that the refusal happens on the second operation.
    ASSERT_EQ(0, OArchiveUpgradeFieldInfo(blobArchive.get(), "f0", 3, 8, 0, 0));
    if (c.opcode == SCHEMA_UPGRADE_FIELD_OP) {
      ASSERT_EQ(0, OArchiveUpgradeFieldInfo(blobArchive.get(), c.name.c_str(), 3, 8, 0, 0));
    } else {
      // Only an operation number is written, with no field after it. The reader has to refuse on
      // the number, before it asks for field data.
      ASSERT_EQ(0, OArchiveStartObjOper(blobArchive.get(), c.opcode));
    }
    void *blob = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(0, generateFieldsBlobFromArchive(blobArchive.get(), &blob, &length));
    SchemaTableInfo *table = generateSchemaTableInfo();
    EXPECT_NE(0, deserFieldsToTableList(table, blob, length)) << c.what;
    // The count is 1 and not 0: reading stops at the bad operation and does not undo f0. The
    // caller still owns the table, and destroying it frees that field as well.
    EXPECT_EQ(1, table->fieldNum) << c.what << ": the fields before stay with the table";
    destorySchemaTableInfo(table);
    freeKemoMemSub(blob);
  }
}

}  // namespace
