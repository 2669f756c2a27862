// The rewrite of an upgrade statement for a virtual database: whole
// identifiers only, both names of an index statement, a table name from the
// file with its line end, and nothing cut.
#include "virtualdb/vir_upgrade.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VirUpgradeRewrite, EachStatementNamesTheVirtualTable) {
  struct Case {
    const char *sql;
    const char *table;
    int32_t virDbId;
    int32_t sn;
    const char *out;  // null: refused
  };
  const std::string longTable(128, 't');
  const Case cases[] = {
      {"ALTER TABLE T ADD COLUMN c INTEGER;", "T", -100, 0, "ALTER TABLE T_100_0 ADD COLUMN c INTEGER;"},
      {"ALTER TABLE T ADD COLUMN c INTEGER;", "T\r\n", -100, 0, "ALTER TABLE T_100_0 ADD COLUMN c INTEGER;"},
      {"CREATE TABLE IF NOT EXISTS shared(a);", nullptr, -100, 0, "CREATE TABLE IF NOT EXISTS shared(a);"},
      {"CREATE TABLE IF NOT EXISTS shared(a);", "", -100, 0, "CREATE TABLE IF NOT EXISTS shared(a);"},
      // "NOT" and "EXISTS" hold a T, and so does "TYPE": only whole names count.
      {"CREATE INDEX IF NOT EXISTS T_idx ON T(v);", "T", -101, 0,
       "CREATE INDEX IF NOT EXISTS T_101_0_idx ON T_101_0(v);"},
      {"CREATE INDEX IF NOT EXISTS idx_T ON \"T\"(v);", "T", -101, 7,
       "CREATE INDEX IF NOT EXISTS idx_T_101_7 ON \"T_101_7\"(v);"},
      {"DELETE FROM T WHERE TYPE = 'T';", "T", -100, 2, "DELETE FROM T_100_2 WHERE TYPE = 'T';"},
      {"CREATE INDEX IF NOT EXISTS ix ON T(v);", "T", -100, 0, nullptr},
      {"CREATE INDEX IF NOT EXISTS T_idx ON TT(v);", "T", -100, 0, nullptr},
      {"ALTER TABLE TT ADD COLUMN c INTEGER;", "T", -100, 0, nullptr},
      {"ALTER TABLE T ADD COLUMN c INTEGER;", longTable.c_str(), -100, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " / " + (c.table ? c.table : "(none)"));
    char out[KEMO_VIR_UPGRADE_SQL_SIZE] = "untouched";
    int32_t ret = createUpgradeSqlStatement(c.sql, c.table, c.virDbId, c.sn, out);
    if (c.out == nullptr) {
      EXPECT_EQ(-1, ret);
    } else {
      ASSERT_EQ(0, ret);
      EXPECT_STREQ(c.out, out);
    }
  }
}

TEST(VirUpgradeRewrite, AStatementThatWouldPassItsBufferIsRefusedNotCut) {
  // "DELETE FROM T WHERE ..." grows by 6 characters as T_100_0: a cut copy
  // could lose its condition and empty the table.
  std::string head = "DELETE FROM T WHERE k = '";
  std::string fits = head + std::string(KEMO_VIR_UPGRADE_SQL_SIZE - 1 - 6 - head.size() - 2, 'x') + "';";
  char out[KEMO_VIR_UPGRADE_SQL_SIZE];
  ASSERT_EQ(0, createUpgradeSqlStatement(fits.c_str(), "T", -100, 0, out));
  EXPECT_EQ(KEMO_VIR_UPGRADE_SQL_SIZE - 1, std::string(out).size());
  std::string over = head + "x" + fits.substr(head.size());
  EXPECT_EQ(-1, createUpgradeSqlStatement(over.c_str(), "T", -100, 0, out));
}

}  // namespace
