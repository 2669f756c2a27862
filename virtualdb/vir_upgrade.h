// Upgrade of the tables a real database hosts, as the recover-flow row
// "check vir db schema upgrade" on every node, each on its own copies: every
// applicable statement of the upgrade file runs once for the real
// database's own tables and once per virtual database on it with the table
// name rewritten to the virtual table's; then every real database gets the
// current schema version. One detached thread per real database; the row's
// thread waits for all of them. The upgrade file's reader and the statement
// calls are server control's, registered by its "init upgrade" row.
#pragma once

#include <cstddef>
#include <cstdint>

// One applicable line of the upgrade file (its fields point into the
// reader's buffer while the callback runs).
struct UpgradeFileLine {
  uint64_t version;
  const char *dbType;
  const char *sql;
  const char *table;  // may be null
};
typedef int32_t (*UpgradeLineFn)(const UpgradeFileLine *line, void *argument);

// What server control lends: the reader (calls onLine for every line that
// applies to dbType above fromVersion, in file order; 0, -1, or the first
// non-zero of onLine), one statement on a database's copies, and the
// database's schema-version mark.
struct VirUpgradeCalls {
  int32_t (*forEachLine)(uint32_t fromVersion, const char *dbType, UpgradeLineFn onLine, void *argument);
  int32_t (*execStatement)(int32_t dbId, const char *dbType, const char *sql);
  int32_t (*updateSchemaVersion)(int32_t dbId);
};
// Registers (null withdraws) the calls; the table must outlive the registration.
void regVirUpgradeCalls(const VirUpgradeCalls *calls);

constexpr size_t KEMO_VIR_UPGRADE_SQL_SIZE = 4096;   // a rewritten statement, NUL included
constexpr size_t KEMO_VIR_UPGRADE_TABLE_SIZE = 128;  // a table name of the file, NUL included

// The recover-flow row; 0 or -1 (a failed thread, a failed statement or a
// failed mark).
int32_t startCheckVirDbSchemaUpgrade(void);

// Rewrites sql for the virtual database virDbId/sn into out
// (KEMO_VIR_UPGRADE_SQL_SIZE bytes): without a table name sql unchanged; an
// index statement ("CREATE INDEX IF NOT EXISTS") gets the table name in its
// index name and its table reference rewritten, any other statement its
// first reference of the table. Names are matched as whole identifiers (an
// index name's part between underscores); 0, or -1 when a reference is
// missing, the table name is 128 characters or more, or the result would
// not fit (never cut).
int32_t createUpgradeSqlStatement(const char *sql, const char *tableName, int32_t virDbId, int32_t sn,
                                  char *out);
