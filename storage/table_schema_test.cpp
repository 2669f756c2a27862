// Schema-list lookups and a scan's table list: exact names, copies out of
// the list, and the levels that can be missing.
#include "storage/table_schema.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TableSchema, ScanTableListMatchesWholeNamesOnly)
{
  // Two long names that share their first 32 characters.
  std::string prefix(32, 'p');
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
  EXPECT_EQ(findSchemaFromTblList(&tables, prefix.c_str()), nullptr);
  EXPECT_EQ(findSchemaFromTblList(&tables, "other"), nullptr);
  EXPECT_EQ(findSchemaFromTblList(nullptr, "other"), nullptr);
}

TEST(TableSchema, FieldLookupCopiesTheRecordOrReportsTheMissingLevel)
{
  schemaTestClear();
  ASSERT_EQ(schemaTestAddField(3, "tbl", "col", 9, 128), 0);
  struct Case {
    int32_t dbId;
    const char *table;
    const char *field;
    int32_t expected;
  } cases[] = {
      {3, "tbl", "col", 0}, {4, "tbl", "col", -1}, {3, "tb", "col", -1},
      {3, "tbl", "co", -1}, {3, nullptr, "col", -1}, {3, "tbl", nullptr, -1},
  };
  for (const Case &c : cases) {
    SchemaFieldInfo out{};
    EXPECT_EQ(dumpFieldSchemaFromDbsList(c.dbId, c.table, c.field, &out), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(out.type, 9);
      EXPECT_EQ(out.size, 128u);
      EXPECT_STREQ(out.fieldName, "col");
    }
  }
  lockReadDbsSchemaList();
  EXPECT_NE(findFieldSchemaFromDbsList(3, "tbl", "col"), nullptr);
  unlockDbsSchemaList();
  schemaTestClear();
  SchemaFieldInfo out{};
  EXPECT_EQ(dumpFieldSchemaFromDbsList(3, "tbl", "col", &out), -1);
}

}  // namespace
