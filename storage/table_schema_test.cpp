// Schema-list lookups: exact names, copies out of the list, the levels that
// can be missing, and the lookup the schema manager hands to the result
// encoder.
#include "storage/table_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "messaging/serv_handoff.h"
#include "storage/schema_manager.h"

namespace {

TEST(TableSchema, FieldLookupCopiesTheRecordOrReportsTheMissingLevel) {
  schemaTestClear();
  ASSERT_EQ(schemaTestAddField(3, "tbl", "col", 9, 128), 0);
  struct Case {
    int32_t dbId;
    const char *table;
    const char *field;
    int32_t expected;
  } cases[] = {
      {3, "tbl", "col", 0}, {4, "tbl", "col", -1},   {3, "tb", "col", -1},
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

// The result encoder sees the schema list from the schema manager's init row
// until its fini.
TEST(TableSchema, SchemaManagerHandsTheFieldLookupToTheResultEncoder) {
  schemaTestClear();
  ASSERT_EQ(schemaTestAddField(3, "tbl", "col", 9, 128), 0);
  EXPECT_EQ(g_servHandOffs.schemaField.load(), nullptr);
  ASSERT_EQ(initKemoSchemaManager(), 0);
  auto lookup = g_servHandOffs.schemaField.load();
  ASSERT_NE(lookup, nullptr);
  uint16_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(lookup(3, "tbl", "col", &type, &size), 0);
  EXPECT_EQ(type, 9);
  EXPECT_EQ(size, 128u);
  EXPECT_EQ(lookup(3, "tbl", "other", &type, &size), -1);
  ASSERT_EQ(finiKemoSchemaManager(), 0);
  EXPECT_EQ(g_servHandOffs.schemaField.load(), nullptr);
  schemaTestClear();
}

}  // namespace
