// Scan request payload (message 25): the operations of a structured read,
// their writers (used by the virtual DB manager and clients) and readers
// (used by the request entry and the storage). Stateless; an archive is
// used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/kemo_value.h"
#include "syslib/archive/archive.h"

// Operations; 26 comes first and 32 last, the clauses between in any order.
constexpr uint64_t SCAN_OP_DBID = 26;
constexpr uint64_t SCAN_OP_COLUMN = 27;
constexpr uint64_t SCAN_OP_WHERE = 28;
constexpr uint64_t SCAN_OP_ORDER = 29;
constexpr uint64_t SCAN_OP_LIMIT = 30;
constexpr uint64_t SCAN_OP_JOIN = 31;
constexpr uint64_t SCAN_OP_EXEC = 32;
constexpr uint64_t SCAN_OP_ALL_COLUMN = 33;
constexpr uint64_t SCAN_OP_AGGREGATION = 51;
constexpr uint64_t SCAN_OP_WHERE_NOCASE = 52;
constexpr uint64_t SCAN_OP_DISTINCT = 73;
constexpr uint64_t SCAN_OP_SIMPLE_WHERE = 74;
constexpr uint64_t SCAN_OP_ISOLATION_LEVEL = 87;

// Tags.
constexpr uint32_t SCAN_TAG_DISTINCT = 5;
constexpr uint32_t SCAN_TAG_SIMPLE_WHERE = 6;
constexpr uint32_t SCAN_TAG_TABLE_SCHEMA = 15;
constexpr uint32_t SCAN_TAG_JOIN_SCHEMA = 16;
constexpr uint32_t SCAN_TAG_DBID = 21;
constexpr uint32_t SCAN_TAG_TABLE = 22;
constexpr uint32_t SCAN_TAG_COLUMN = 23;
constexpr uint32_t SCAN_TAG_OPERATOR = 24;
constexpr uint32_t SCAN_TAG_VALUE_TYPE = 25;
constexpr uint32_t SCAN_TAG_VALUE = 26;
constexpr uint32_t SCAN_TAG_JOIN_TABLE = 27;
constexpr uint32_t SCAN_TAG_JOIN_COLUMN = 28;
constexpr uint32_t SCAN_TAG_OFFSET = 29;
constexpr uint32_t SCAN_TAG_LIMIT = 30;
constexpr uint32_t SCAN_TAG_DIRECTION = 31;
constexpr uint32_t SCAN_TAG_ALL_TABLE = 32;
constexpr uint32_t SCAN_TAG_AGG_TABLE = 40;
constexpr uint32_t SCAN_TAG_AGG_COLUMN = 41;
constexpr uint32_t SCAN_TAG_AGG_ALIAS = 42;
constexpr uint32_t SCAN_TAG_AGG_KIND = 43;
constexpr uint32_t SCAN_TAG_ISOLATION_LEVEL = 44;

// Where operators (tag 24); other values are refused when the query is built.
constexpr uint32_t SCAN_OPER_LT = 0;
constexpr uint32_t SCAN_OPER_LE = 1;
constexpr uint32_t SCAN_OPER_EQ = 2;
constexpr uint32_t SCAN_OPER_GT = 3;
constexpr uint32_t SCAN_OPER_GE = 4;
constexpr uint32_t SCAN_OPER_NE = 5;
constexpr uint32_t SCAN_OPER_CONTAINS = 6;  // "/" escapes a following wildcard
// Aggregation kinds (tag 43).
constexpr uint32_t SCAN_AGG_COUNT = 0;
constexpr uint32_t SCAN_AGG_COUNT_DISTINCT = 1;
// Order directions (tag 31).
constexpr uint32_t SCAN_ORDER_ASC = 0;
constexpr uint32_t SCAN_ORDER_DESC = 1;

// A join: table.column = joinTable.joinColumn.
struct ScanJoinDes {
  const char *table;
  const char *column;
  const char *joinTable;
  const char *joinColumn;
};

// ---- writers: each starts its operation; 0 or -1 ------------------------------------
int32_t addScanDbIdToArchive(ArchiveObj *archive, int32_t dbId);
int32_t addScanColumnToArch(ArchiveObj *archive, const char *table, const char *column);
int32_t addScanAllColumnToArch(ArchiveObj *archive, const char *table);
// A null column is sent as "*" (all rows).
int32_t addScanAggregationToArch(ArchiveObj *archive, const char *table, const char *column,
                                 const char *alias, uint32_t kind);
// opcode 28 or 52. A value type above 10 is refused before anything is added.
int32_t addScanWhereToArch(ArchiveObj *archive, const char *table, const char *column, uint32_t oper,
                           const KemoValue *value, uint64_t opcode);
int32_t addScanSimpleWhereToArch(ArchiveObj *archive, const char *text);
int32_t addScanJoinToArch(ArchiveObj *archive, const ScanJoinDes *join);
int32_t addScanOrderToArch(ArchiveObj *archive, const char *table, const char *column, uint32_t direction);
int32_t addScanLimitToArch(ArchiveObj *archive, uint64_t offset, uint64_t limit);
int32_t addScanDistinctToArch(ArchiveObj *archive);
int32_t addScanIsolationLevelToArch(ArchiveObj *archive, uint16_t level);
int32_t addScanExecToArch(ArchiveObj *archive);
// Put the table schema name (tag 15) or the joined table's schema name
// (tag 16) into the operation just written.
int32_t addSetTableSchemaToArch(ArchiveObj *archive, const char *schema);
int32_t addScanTableSchemaToArch(ArchiveObj *archive, const char *schema);

// The parts: put the items into the current write operation; the status.
int32_t OArchiveDBIdDes(ArchiveObj *archive, int32_t dbId);
int32_t OArchiveScanColumn(ArchiveObj *archive, const char *table, const char *column);
int32_t OArchiveScanAllColumn(ArchiveObj *archive, const char *table);
int32_t OArchiveAggregation(ArchiveObj *archive, const char *table, const char *column, const char *alias,
                            uint32_t kind);
int32_t OArchiveScanWhere(ArchiveObj *archive, const char *table, const char *column, uint32_t oper,
                          const KemoValue *value);
int32_t OArchiveScanSimpleWhere(ArchiveObj *archive, const char *text);
int32_t OArchiveScanJoin(ArchiveObj *archive, const ScanJoinDes *join);
int32_t OArchiveScanOrder(ArchiveObj *archive, const char *table, const char *column, uint32_t direction);
int32_t OArchiveScanLimit(ArchiveObj *archive, uint64_t offset, uint64_t limit);
int32_t OArchiveScanDistinct(ArchiveObj *archive);
int32_t OArchiveScanIsolationLevel(ArchiveObj *archive, uint16_t level);

// ---- readers: the current operation, one status check; 0 or non-zero ----------------
// Strings point into the archive.
int32_t IArchiveDBIdDes(ArchiveObj *archive, int32_t *dbId);
int32_t IArchiveScanColumn(ArchiveObj *archive, const char **table, const char **column);
int32_t IArchiveScanAllColumn(ArchiveObj *archive, const char **table);
int32_t IArchiveAggregation(ArchiveObj *archive, const char **table, const char **column, const char **alias,
                            uint32_t *kind);
// -1 for a value type above 10.
int32_t IArchiveScanWhere(ArchiveObj *archive, const char **table, const char **column, uint32_t *oper,
                          KemoValue *value);
int32_t IArchiveScanSimpleWhere(ArchiveObj *archive, const char **text);
int32_t IArchiveScanJoin(ArchiveObj *archive, ScanJoinDes *join);
int32_t IArchiveScanOrder(ArchiveObj *archive, const char **table, const char **column, uint32_t *direction);
int32_t IArchiveScanLimit(ArchiveObj *archive, uint64_t *offset, uint64_t *limit);
int32_t IArchiveScanDistinct(ArchiveObj *archive, uint32_t *flag);
int32_t IArchiveScanIsolationLevel(ArchiveObj *archive, uint16_t *level);
// Tag 15 / 16 of the current operation; -1 when absent. The caller then
// clears the archive's error and uses the table's own name.
int32_t getTableSchemaFromArch(ArchiveObj *archive, const char **schema);
int32_t getScanTableSchemaFromArch(ArchiveObj *archive, const char **schema);
// The level of the first operation 87, 0 without one. Moves the read position.
int32_t getScanIsolationLevelFromArch(ArchiveObj *archive, uint16_t *level);
