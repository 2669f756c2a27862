// Result-set payload (the answer to a scan: a column summary, then one
// operation per row, encoded from a live SQLite statement) and the
// acknowledgement payloads. The encoders run on the DB processor thread of
// the scan; they keep no state and take the schema list's read lock only
// around a lookup, never across an archive call.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "platform/kemo_list.h"
#include "platform/kemo_value.h"
#include "syslib/archive/archive.h"

// Operations.
constexpr uint64_t RESULT_OP_SUMMARY = 34;       // tag 38: the column summary archive, serialised
constexpr uint64_t RESULT_OP_RECORD = 35;        // tag i: the value of column i
constexpr uint64_t RESULT_OP_COLUMN_COUNT = 36;  // inside the summary
constexpr uint64_t RESULT_OP_COLUMN = 37;        // inside the summary, one per column
constexpr uint64_t ACK_OP_ERROR = 47;            // opcode of an error reply

// Tags.
constexpr uint32_t RESULT_TAG_COLUMN_COUNT = 33;
constexpr uint32_t RESULT_TAG_COLUMN_TYPE = 34;
constexpr uint32_t RESULT_TAG_COLUMN_NAME = 35;
constexpr uint32_t RESULT_TAG_TABLE_SCHEMA = 36;
constexpr uint32_t RESULT_TAG_SUMMARY = 38;
constexpr uint32_t ACK_TAG_RESULT = 1;
constexpr uint32_t ACK_TAG_IMPORT_NODE = 3;
constexpr uint32_t ACK_TAG_IMPORT_RESULT = 4;

// The record-version column every table carries; typed UINT64, 8 bytes.
constexpr const char *KEMO_RECORD_VERSION_COLUMN = "kemo_resverved_version";

// ---- server side: encoding a result set ------------------------------------------------
// tableList is the scan's `tables` list of ReqTableEntry: a column of a table
// the scan did not name fails the summary or the row. Columns of tables are
// typed and sized from the schema list through the schema manager's hand-off
// (serv_handoff.h); while none is registered no table column is known.

// One entry of the `tables` list of a scan's execution context: a table the
// scan named and the schema name given with it. Both point into the request
// archive.
struct ReqTableEntry {
  list_head list;
  const char *tableName;
  const char *schemaName;
};

// The schema name stored with table in tables, or null ("not find table %s
// schema."). Names are compared whole.
const char *findSchemaFromTblList(const list_head *tables, const char *table);

// Starts operation 34 and puts the summary blob; 0 or -1.
int32_t addResultSummaryToArch(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                               const list_head *tableList, int32_t dbId);
int32_t OArchiveResultSummaryBlob(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                                  const list_head *tableList, int32_t dbId);
// The serialised summary in a buffer from allocKemoMem (the caller frees it
// with freeKemoMemSub); 0 or -1.
int32_t getResultSummaryBlob(sqlite3_stmt *statement, int32_t columnCount, void **buffer, uint32_t *length,
                             const list_head *tableList, int32_t dbId);
// Operation 36 and one operation 37 per column into archive; the status or -1.
int32_t OArchiveResultSummary(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                              const list_head *tableList, int32_t dbId);

// Starts operation 35 and puts the cells of the statement's current row;
// storageClasses holds the SQLite storage class of each cell of that row
// (sqlite3_column_type). 0 or -1; a REAL cell fails the row.
int32_t addResultRecordToArch(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                              const int32_t *storageClasses, const list_head *tableList, int32_t dbId);
int32_t OArchiveResultRecord(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                             const int32_t *storageClasses, const list_head *tableList, int32_t dbId);

// Column type from the column alone (no table, record version) or the
// object-description catalogue; 0 or -1 when neither knows it.
int32_t getColumnTypeFromVask(const char *table, const char *column, int32_t *type);
// Declared size of a blob column: record version 8, else the schema list,
// else the catalogue; a column without a table has size 0. 0 or -1.
int32_t getColumnSizeFromVask(const char *table, const char *column, uint32_t *size, int32_t dbId);

// ---- acknowledgements ------------------------------------------------------------------
// Tag 1 i32 result into the current operation; the status.
int32_t OArchiveAck(ArchiveObj *archive, int32_t result);
// A new archive with one operation `opcode` holding the result; null on failure.
ArchiveObj *createAckArchive(int32_t result, uint64_t opcode);
int32_t IArchiveAck(ArchiveObj *archive, int32_t *result);
// Tag 3 i16 node id and tag 4 i32 result.
int32_t OArchiveImportAck(ArchiveObj *archive, int16_t nodeId, int32_t result);
int32_t IArchiveImportAck(ArchiveObj *archive, int16_t *nodeId, int32_t *result);

// ---- client side: decoding a result set ----------------------------------------------
struct KemoColumnInfo {
  int32_t type;            // KemoValueType
  const char *columnName;  // into the summary archive
  const char *tableName;   // table schema name, "" for an aggregate
};
static_assert(sizeof(KemoColumnInfo) == 24, "column descriptor is 24 bytes");

struct KemoResultCell {
  KemoValue value;  // STRING and BLOB point into the result archive
  const char *tableName;
  uint32_t tableNameLen;
  const char *columnName;
  uint32_t columnNameLen;
};

// One row being read: the archive with operation 35 current, the columns of
// its summary and room for columnCount cells.
struct KemoResultRow {
  ArchiveObj *archive;
  const KemoColumnInfo *columns;
  uint32_t columnCount;
  KemoResultCell *cells;
};

// Tag 38 of the current operation (34).
int32_t IArchiveResultSummaryBlob(ArchiveObj *archive, const void **blob, uint32_t *length);
// Reads a deserialised summary: *columns from allocKemoMem (the caller frees
// it with freeKemoMemSub), pointing into summary. 0 or -1; a column count
// that the summary's operations cannot hold is refused.
int32_t IArchiveResultSummary(ArchiveObj *summary, KemoColumnInfo **columns, uint32_t *count);
// Reads the cells of the current row operation by the summary's types; 0 or -1.
int32_t IArchiveResultRecord(KemoResultRow *row);
