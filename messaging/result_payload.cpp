// Result-set and acknowledgement payloads. The encoders read a prepared
// SQLite statement on the DB processor thread that runs the scan; column
// types come from the column itself, the object-description catalogue or
// the schema list (the schema manager's hand-off, which takes the list's read
// lock only around the lookup). No state.
#include "messaging/result_payload.h"

#include <cstring>

#include "messaging/serv_handoff.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/vask/vask.h"

// Turns the columns of an SQLite statement into archive items and turns them back into typed cells
// for the client. A summary is built as an archive of its own, with one operation for the column
// count and one for each column, then packed as a blob into the outer archive. Rows carry only
// values, tagged by column index, so the client needs the column list from the summary to decode
// them. The summary and the rows find a column's type through the same lookup, which keeps the two
// in step. Acknowledgements are small item sets with matching writers and readers.
constexpr uint32_t ACK_LOG_CODE = 359;
constexpr uint32_t IMPORT_ACK_LOG_CODE = 360;

constexpr uint32_t RECORD_VERSION_NAME_LEN = 22;
constexpr uint32_t RECORD_VERSION_SIZE = 8;
// The largest unsigned 64-bit number has 20 decimal digits, so 32 bytes hold it with its
// terminator.
constexpr uint32_t STRING_CELL_SIZE = 32;

// Where a result column comes from: the table in the database file (null for
// an aggregate or expression), the schema name the scan gave with it, and the
// column's name in that table.
struct ResultColumn {
  const char *table;
  const char *schema;
  const char *column;
};

// No schema manager: the schema list is empty.
static int32_t schemaFieldUnregistered(int32_t dbId, const char *table, const char *field, uint16_t *type,
                                       uint32_t *size) {
  (void)table;
  (void)field;
  (void)type;
  (void)size;
  // Returning -1 makes a missing schema manager look like an unknown column, so callers go on to
  // their next source or report failure.
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:not find schema info dbid:%d.", dbId);
  return -1;
}

// Both the type and the size lookup enter the schema list here; the handler registered in
// g_servHandOffs is used, with schemaFieldUnregistered as the stand-by.
static int32_t getSchemaField(int32_t dbId, const char *table, const char *field, uint16_t *type,
                              uint32_t *size) {
  return callServHandOff(g_servHandOffs.schemaField, schemaFieldUnregistered, dbId, table, field, type, size);
}

// Returns the schema name held by the first entry that matches. The pointer is the entry's own,
// not a copy, so it is good only as long as the list entry is. A null list, a null table and a
// table that isn't listed all give null.
const char *findSchemaFromTblList(const list_head *tables, const char *table) {
  if (tables == nullptr || table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find table %s schema.", table != nullptr ? table : "");
    return nullptr;
  }
  // Whole names: two long names that share a prefix are different tables.
  const list_head *pos = nullptr;
  list_for_each(pos, tables) {
    // The cast only satisfies list_entry; the entry is read and not changed.
    const ReqTableEntry *entry = list_entry(const_cast<list_head *>(pos), ReqTableEntry, list);
    if (entry->tableName != nullptr && strcmp(entry->tableName, table) == 0) {
      return entry->schemaName;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find table %s schema.", table);
  return nullptr;
}

// The record version column gets a fixed type and size, an unsigned 64-bit number of 8 bytes, so
// the lookups test for it before they consult the catalogue or the schema list. A null name counts
// as an ordinary column.
static bool isRecordVersionColumn(const char *column) {
  return column != nullptr && kemoStrncmp(column, KEMO_RECORD_VERSION_COLUMN, RECORD_VERSION_NAME_LEN) == 0;
}

// Fills the three names used by the type and size lookups. For "SELECT a AS b FROM t" the column
// is "a", since the lookups know the table's own names and not the alias. For "SELECT count(*) AS
// n" SQLite reports no table, so table stays null, schema becomes an empty string and column is
// "n". The names from SQLite belong to the statement and must not be freed.
static int32_t resolveResultColumn(sqlite3_stmt *statement, int32_t index, const list_head *tableList,
                                   ResultColumn *out) {
  out->table = sqlite3_column_table_name(statement, index);
  if (out->table == nullptr) {
    out->schema = "";
    out->column = sqlite3_column_name(statement, index);
    return out->column != nullptr ? 0 : -1;
  }
  // A real table that is absent from the request's list makes the column fail; it isn't treated as
  // an expression.
  out->schema = findSchemaFromTblList(tableList, out->table);
  out->column = sqlite3_column_origin_name(statement, index);
  return (out->schema != nullptr && out->column != nullptr) ? 0 : -1;
}

// The column's attribute in the object-description catalogue (syslib/vask),
// or null (logged at debug level) when the catalogue has no such table or
// column; the schema list may still know it.
static const VaskAttrDesc *findCatalogueColumn(const char *table, const char *column) {
  const VaskObjDesc *desc = findObjectDescByObjName(table);
  if (desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "get column info from vask failed, table name(%s) is not exist.", table);
    return nullptr;
  }
  const VaskAttrDesc *attr = findAttrDescByAttrName(desc, column);
  if (attr == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "get column info from vask failed, column name(%s) is not exist, return uint64.",
             column != nullptr ? column : "");
  }
  return attr;
}

// Translates the catalogue's element type into a cell type. When the column is unknown, *type is
// left untouched so the caller can try the schema list.
static int32_t getCatalogueColumnType(const char *table, const char *column, int32_t *type) {
  const VaskAttrDesc *attr = findCatalogueColumn(table, column);
  if (attr == nullptr) {
    return -1;
  }
  *type = static_cast<int32_t>(getKemoCellType(attr->elemType));
  return 0;
}

// An attribute may be an array, so its size is that of all elements: 16 elements of 4 bytes give
// 64.
static int32_t getCatalogueColumnSize(const char *table, const char *column, uint32_t *size) {
  const VaskAttrDesc *attr = findCatalogueColumn(table, column);
  if (attr == nullptr) {
    return -1;
  }
  *size = attr->elemSize * attr->elemCount;
  return 0;
}

// A null table stands for an expression such as a count, and is typed as an unsigned 64-bit number
// without any lookup. A named table goes to the catalogue, and -1 there means only that the
// catalogue can't answer.
int32_t getColumnTypeFromVask(const char *table, const char *column, int32_t *type) {
  if (type == nullptr) {
    return -1;
  }
  if (table == nullptr || isRecordVersionColumn(column)) {
    *type = KEMO_VALUE_UINT64;
    return 0;
  }
  return getCatalogueColumnType(table, column, type);
}

// Asks the schema list first and the catalogue second, the reverse of the order used for types in
// getResultColumnType. An expression succeeds with size 0, which the blob writer then refuses.
int32_t getColumnSizeFromVask(const char *table, const char *column, uint32_t *size, int32_t dbId) {
  if (size == nullptr) {
    return -1;
  }
  if (isRecordVersionColumn(column)) {
    *size = RECORD_VERSION_SIZE;
    return 0;
  }
  if (table == nullptr) {
    *size = 0;
    return 0;
  }
  // The schema lookup delivers type and size together; only the size is wanted here.
  uint16_t type = 0;
  if (getSchemaField(dbId, table, column, &type, size) == 0) {
    return 0;
  }
  return getCatalogueColumnSize(table, column, size);
}

// The column's type for the table schema name: catalogue first, then the
// schema kept for the database.
static int32_t getResultColumnType(const ResultColumn *origin, int32_t dbId, int32_t *type, bool summary) {
  // The catalogue is asked by schema name, not by the table's name in the database file. Null is
  // passed for an expression, because its schema is an empty string and would otherwise be looked
  // up as a table.
  const char *table = origin->table != nullptr ? origin->schema : nullptr;
  if (getColumnTypeFromVask(table, origin->column, type) == 0) {
    return 0;
  }
  uint16_t fieldType = 0;
  uint32_t size = 0;
  if (getSchemaField(dbId, origin->schema, origin->column, &fieldType, &size) == 0) {
    *type = fieldType;
    // The summary flag changes only what is logged; the type found is the same for summaries and
    // rows.
    if (summary) {
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA:KEMO server get table:%s column:%s type:%d from schema ok.",
               origin->schema, origin->column, *type);
    }
    return 0;
  }
  if (summary) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:KEMO server get table:%s column:%s type from schema fail.",
             origin->schema, origin->column);
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:KEMO server get table:%s column%s type from schema fail.",
             origin->schema, origin->column);
  }
  return -1;
}

// A count below the statement's own is allowed: with 3 asked of 5 columns, the last two are simply
// not sent. A larger or negative count is refused, which keeps later column indexes in range.
static bool columnCountFits(sqlite3_stmt *statement, int32_t columnCount) {
  return columnCount >= 0 && columnCount <= sqlite3_column_count(statement);
}

// ---- summary ---------------------------------------------------------------------------

int32_t OArchiveResultSummary(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                              const list_head *tableList, int32_t dbId) {
  if (archive == nullptr || statement == nullptr || !columnCountFits(statement, columnCount)) {
    return -1;
  }
  if (OArchiveStartObjOper(archive, RESULT_OP_COLUMN_COUNT) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Start obj fail");
    return -1;
  }
  // The count opens the summary, and IArchiveResultSummary insists on finding it first. A result
  // with two columns therefore makes three operations.
  archive->ops->putU32(archive, RESULT_TAG_COLUMN_COUNT, static_cast<uint32_t>(columnCount));
  for (int32_t i = 0; i < columnCount; i++) {
    ResultColumn origin{};
    int32_t type = 0;
    // The type is settled before the column's operation is started, so a column that can't be
    // typed adds nothing. The operations already written stay, and the caller has to discard the
    // archive.
    if (resolveResultColumn(statement, i, tableList, &origin) != 0 ||
        getResultColumnType(&origin, dbId, &type, true) != 0) {
      return -1;
    }
    if (OArchiveStartObjOper(archive, RESULT_OP_COLUMN) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "Start obj fail");
      return -1;
    }
    archive->ops->putStr(archive, RESULT_TAG_TABLE_SCHEMA, origin.schema);
    // The client gets the name the query shows, alias included, while the type came from the
    // origin name.
    archive->ops->putStr(archive, RESULT_TAG_COLUMN_NAME, sqlite3_column_name(statement, i));
    archive->ops->putI32(archive, RESULT_TAG_COLUMN_TYPE, type);
  }
  // The put calls aren't checked one by one; an error among them is picked up here from the
  // archive's status.
  return archive->ops->status(archive);
}

// Serializes a summary into a buffer that passes to the caller, who releases it with
// freeKemoMemSub. *buffer and *length are set only on success, so a caller that gets -1 has
// nothing to free.
int32_t getResultSummaryBlob(sqlite3_stmt *statement, int32_t columnCount, void **buffer, uint32_t *length,
                             const list_head *tableList, int32_t dbId) {
  if (statement == nullptr || buffer == nullptr || length == nullptr || columnCount < 0) {
    return -1;
  }
  // One record more than the columns, for the operation that carries the count.
  ArchiveObj *summary = createArchiveObjWithRecordNum(static_cast<uint32_t>(columnCount) + 1);
  if (summary == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "archive obj is NULL, add scan cloumn to archive fail.");
    return -1;
  }
  int32_t ret = OArchiveResultSummary(summary, statement, columnCount, tableList, dbId);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "serialize archive fail(error code:%d) when add scan cloumn to archive.", ret);
    freeArchiveObj(summary);
    return -1;
  }
  // The length must be known before the buffer is allocated, and it can be asked only once the
  // summary is fully written.
  uint32_t size = 0;
  if (getArchiveObjLen(summary, &size) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get archive length fail, add scan cloumn to archive.");
    freeArchiveObj(summary);
    return -1;
  }
  void *bytes = allocKemoMem(static_cast<int32_t>(size));
  if (bytes == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "malloc memory fail, add scan cloumn to archive fail.");
    freeArchiveObj(summary);
    return -1;
  }
  if (serArchiveObj(summary, bytes, size) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "serilize archive obj fail, add scan cloumn to archive fail.");
    freeKemoMemSub(bytes);
    freeArchiveObj(summary);
    return -1;
  }
  freeArchiveObj(summary);
  *buffer = bytes;
  *length = size;
  return 0;
}

// Puts the nested summary into the operation the caller has already started. If the summary can't
// be built, no blob is put and the outer archive gains no item from this call.
int32_t OArchiveResultSummaryBlob(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                                  const list_head *tableList, int32_t dbId) {
  void *buffer = nullptr;
  uint32_t length = 0;
  if (getResultSummaryBlob(statement, columnCount, &buffer, &length, tableList, dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get result summary blob fail.");
    return -1;
  }
  archive->ops->putBlob(archive, RESULT_TAG_SUMMARY, buffer, length);
  freeKemoMemSub(buffer);
  return archive->ops->status(archive);
}

// Starts the operation and fills it, turning every failure into -1. When the second step fails the
// started operation remains in the archive, so the archive shouldn't be sent after an error.
int32_t addResultSummaryToArch(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                               const list_head *tableList, int32_t dbId) {
  if (archive == nullptr || statement == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "add result summary to archive failed, param is NULL");
    return -1;
  }
  int32_t ret = OArchiveStartObjOper(archive, RESULT_OP_SUMMARY);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d) when add result summary.", ret);
    return -1;
  }
  return OArchiveResultSummaryBlob(archive, statement, columnCount, tableList, dbId) == 0 ? 0 : -1;
}

// ---- rows ---------------------------------------------------------------------------------

// A blob cell: its own bytes when it has any, else zeros of the column's
// declared size (a NULL or an integer in a blob column too).
static int32_t setColumnValueToArchWithBlob(ArchiveObj *archive, sqlite3_stmt *statement, int32_t index,
                                            int32_t storageClass, const ResultColumn *origin, int32_t dbId) {
  uint32_t size = 0;
  const char *table = origin->table != nullptr ? origin->schema : nullptr;
  // The declared size is needed even if the cell has bytes of its own: a blob column whose size is
  // unknown or 0 fails the row either way.
  if (getColumnSizeFromVask(table, origin->column, &size, dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get column size from vask fail.");
    return -1;
  }
  if (size == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get column size is 0.");
    return -1;
  }
  uint32_t tag = static_cast<uint32_t>(index);
  if (storageClass == SQLITE_BLOB) {
    // The blob is fetched before its length, the order SQLite advises, so that the length belongs
    // to the form just returned. An empty blob comes back as a null pointer with 0 bytes and falls
    // through to the zero filling.
    const void *data = sqlite3_column_blob(statement, index);
    int bytes = sqlite3_column_bytes(statement, index);
    if (bytes > 0 && data != nullptr) {
      archive->ops->putBlob(archive, tag, data, static_cast<uint32_t>(bytes));
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "Db data size :%u.", static_cast<uint32_t>(bytes));
  }
  // The allocator takes a signed 32-bit size, so a larger declared size is treated like a failed
  // allocation instead of turning negative. A NULL in a column declared as 64 bytes is sent as a
  // blob of 64 bytes.
  void *zeros = size <= static_cast<uint32_t>(INT32_MAX) ? allocKemoMem(static_cast<int32_t>(size)) : nullptr;
  if (zeros == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server malloc mem fail.");
    return -1;
  }
  archive->ops->putBlob(archive, tag, zeros, size);
  freeKemoMemSub(zeros);
  return 0;
}

// An INTEGER, BLOB or NULL cell by its column's type.
static int32_t setColumnValueByType(ArchiveObj *archive, sqlite3_stmt *statement, int32_t index,
                                    int32_t storageClass, int32_t type, const ResultColumn *origin,
                                    int32_t dbId) {
  const ArchiveOps *ops = archive->ops;
  uint32_t tag = static_cast<uint32_t>(index);
  // SQLite gives 0 for a NULL, so a NULL in a number column travels as 0 and the client can't tell
  // the two apart.
  int64_t value = sqlite3_column_int64(statement, index);
  switch (type) {
    case KEMO_VALUE_INT8:
      // The narrow types keep only the low bits and don't check the range: a stored 300 goes out
      // as 44 from an 8-bit column.
      ops->putI8(archive, tag, static_cast<int8_t>(value));
      break;
    case KEMO_VALUE_INT16:
      ops->putI16(archive, tag, static_cast<int16_t>(value));
      break;
    case KEMO_VALUE_INT32:
      ops->putI32(archive, tag, static_cast<int32_t>(value));
      break;
    case KEMO_VALUE_INT64:
      ops->putI64(archive, tag, value);
      break;
    case KEMO_VALUE_UINT8:
      ops->putU8(archive, tag, static_cast<uint8_t>(value));
      break;
    case KEMO_VALUE_UINT16:
      ops->putU16(archive, tag, static_cast<uint16_t>(value));
      break;
    case KEMO_VALUE_UINT32:
      ops->putU32(archive, tag, static_cast<uint32_t>(value));
      break;
    case KEMO_VALUE_UINT64:
    case KEMO_VALUE_UINT64_2:
      // SQLite integers are signed, so a large unsigned value is stored as a negative one. The
      // cast restores it: -1 becomes 18446744073709551615.
      ops->putU64(archive, tag, static_cast<uint64_t>(value));
      break;
    case KEMO_VALUE_STRING: {
      // An integer in a string column is written as unsigned decimal text, so 42 becomes "42". A
      // NULL arrives here as 0 and is sent as "0".
      char text[STRING_CELL_SIZE] = {0};
      (void)snprintf_s(text, sizeof(text), sizeof(text) - 1, "%llu",
                       static_cast<unsigned long long>(static_cast<uint64_t>(value)));
      ops->putStr(archive, tag, text);
      break;
    }
    case KEMO_VALUE_BLOB:
      return setColumnValueToArchWithBlob(archive, statement, index, storageClass, origin, dbId);
    default:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server set column data failed, error type(%d).", type);
      return -1;
  }
  return 0;
}

// Chooses the writer by storage class first and column type second. The class comes from the
// caller and not from the statement, and the item's tag is the column index, which is how the
// client finds the cell again.
static int32_t setColumnValueToArch(ArchiveObj *archive, sqlite3_stmt *statement, int32_t index,
                                    int32_t storageClass, const list_head *tableList, int32_t dbId) {
  if (storageClass == SQLITE_TEXT) {
    // Text travels as text, whatever the column's type says.
    const unsigned char *text = sqlite3_column_text(statement, index);
    archive->ops->putStr(archive, static_cast<uint32_t>(index), reinterpret_cast<const char *>(text));
    return 0;
  }
  // This turns away floating-point cells, for which there is no writer, and fails the whole row.
  if (storageClass != SQLITE_INTEGER && storageClass != SQLITE_BLOB && storageClass != SQLITE_NULL) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server not support type(%d).", storageClass);
    return -1;
  }
  ResultColumn origin{};
  int32_t type = 0;
  // The lookup is repeated for each cell that isn't text, with the same order of sources as the
  // summary, so that a cell is written in the type the summary announced.
  if (resolveResultColumn(statement, index, tableList, &origin) != 0 ||
      getResultColumnType(&origin, dbId, &type, false) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server set column type from vask fail.");
    return -1;
  }
  return setColumnValueByType(archive, statement, index, storageClass, type, &origin, dbId);
}

// Writes one row's cells into the operation already started. storageClasses must hold at least
// columnCount entries, one per column in order; the length can't be checked here. A failing cell
// stops the row with the earlier cells already in the archive.
int32_t OArchiveResultRecord(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                             const int32_t *storageClasses, const list_head *tableList, int32_t dbId) {
  if (archive == nullptr || statement == nullptr || storageClasses == nullptr ||
      !columnCountFits(statement, columnCount)) {
    return -1;
  }
  for (int32_t i = 0; i < columnCount; i++) {
    if (setColumnValueToArch(archive, statement, i, storageClasses[i], tableList, dbId) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server set column data to archive fail.");
      return -1;
    }
  }
  return archive->ops->status(archive);
}

// Gives each row an operation of its own, which lets the column indexes start again at 0 as tags
// for every row.
int32_t addResultRecordToArch(ArchiveObj *archive, sqlite3_stmt *statement, int32_t columnCount,
                              const int32_t *storageClasses, const list_head *tableList, int32_t dbId) {
  if (archive == nullptr || statement == nullptr || storageClasses == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "add result summary to archive failed, param is NULL");
    return -1;
  }
  int32_t ret = OArchiveStartObjOper(archive, RESULT_OP_RECORD);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d) when add result record.", ret);
    return -1;
  }
  return OArchiveResultRecord(archive, statement, columnCount, storageClasses, tableList, dbId) == 0 ? 0 : -1;
}

// ---- acknowledgements ---------------------------------------------------------------------

int32_t OArchiveAck(ArchiveObj *archive, int32_t result) {
  if (archive == nullptr) {
    return -1;
  }
  // No operation is started here, so the caller chooses the opcode under which the result travels,
  // as createAckArchive does.
  archive->ops->putI32(archive, ACK_TAG_RESULT, result);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, ACK_LOG_CODE, "set archive ack failed.");
  }
  return status;
}

// Builds a complete acknowledgement that the caller owns and must release with freeArchiveObj. On
// any failure the half-built archive is freed here and null is returned.
ArchiveObj *createAckArchive(int32_t result, uint64_t opcode) {
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create archive fail when create ack archive.");
    return nullptr;
  }
  int32_t ret = OArchiveStartObjOper(archive, opcode);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start archive failed (error code:%d) when create ack archive.", ret);
    freeArchiveObj(archive);
    return nullptr;
  }
  if (OArchiveAck(archive, result) != 0) {
    freeArchiveObj(archive);
    return nullptr;
  }
  return archive;
}

// The counterpart of OArchiveAck. *result is to be trusted only when 0 is returned, since the
// status is checked after the read.
int32_t IArchiveAck(ArchiveObj *archive, int32_t *result) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->getI32(archive, ACK_TAG_RESULT, result);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, ACK_LOG_CODE, "get archive ack failed.");
  }
  return status;
}

// Node and result have tags of their own, separate from the plain acknowledgement's, so
// IArchiveAck is not the reader for this form.
int32_t OArchiveImportAck(ArchiveObj *archive, int16_t nodeId, int32_t result) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->putI16(archive, ACK_TAG_IMPORT_NODE, nodeId);
  archive->ops->putI32(archive, ACK_TAG_IMPORT_RESULT, result);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, IMPORT_ACK_LOG_CODE, "set import archive ack failed.");
  }
  return status;
}

int32_t IArchiveImportAck(ArchiveObj *archive, int16_t *nodeId, int32_t *result) {
  if (archive == nullptr) {
    return -1;
  }
  archive->ops->getI16(archive, ACK_TAG_IMPORT_NODE, nodeId);
  archive->ops->getI32(archive, ACK_TAG_IMPORT_RESULT, result);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOGC(LOG_LEVEL_ERR, IMPORT_ACK_LOG_CODE, "get import archive ack failed.");
  }
  return status;
}

// ---- client side ----------------------------------------------------------------------------

int32_t IArchiveResultSummaryBlob(ArchiveObj *archive, const void **blob, uint32_t *length) {
  if (archive == nullptr) {
    return -1;
  }
  // Delivers the serialized bytes only. They have to be turned into an archive again before
  // IArchiveResultSummary can walk them.
  archive->ops->getBlob(archive, RESULT_TAG_SUMMARY, blob, length);
  return archive->ops->status(archive);
}

// Rebuilds the column list by stepping through the operations in the order they were written. On
// success the caller owns the array. The outputs are reset once the count is accepted and filled
// only at the end, so a failure halfway leaves null and 0.
int32_t IArchiveResultSummary(ArchiveObj *summary, KemoColumnInfo **columns, uint32_t *count) {
  if (summary == nullptr || columns == nullptr || count == nullptr) {
    return -1;
  }
  uint64_t opcode = 0;
  uint32_t n = 0;
  uint32_t operations = 0;
  if (IArchiveStartObjOper(summary, &opcode) != 0 || opcode != RESULT_OP_COLUMN_COUNT) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get opCode failed.");
    return -1;
  }
  summary->ops->getU32(summary, RESULT_TAG_COLUMN_COUNT, &n);
  // The operation total includes the count operation, so three operations allow at most two
  // columns. The total is at least 1 here because an operation has just been started, which keeps
  // the subtraction below from wrapping.
  if (summary->ops->status(summary) != 0 || getArchiveObjOperNum(summary, &operations) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get column count failed.");
    return -1;
  }
  // The count is the sender's word: it must fit the operations that follow.
  if (n > operations - 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "column count %u exceeds the summary's %u operations.", n, operations);
    return -1;
  }
  *columns = nullptr;
  *count = 0;
  // A result without columns is valid: it succeeds with a null array and a count of 0.
  if (n == 0) {
    return 0;
  }
  // The accepted count bounds this allocation. Only the array is allocated; the names are pointers
  // filled in by getStr, which is why the error paths free nothing else.
  KemoColumnInfo *info =
      static_cast<KemoColumnInfo *>(allocKemoMem(static_cast<int32_t>(n * sizeof(KemoColumnInfo))));
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "colInfoBuff is null.");
    return -1;
  }
  for (uint32_t i = 0; i < n; i++) {
    // Each step moves on to the next operation, so a foreign operation between the columns ends
    // the parse instead of shifting the columns after it.
    if (IArchiveStartObjOper(summary, &opcode) != 0 || opcode != RESULT_OP_COLUMN) {
      KEMO_LOG(LOG_LEVEL_WARN, "Get opCode failed.");
      freeKemoMemSub(info);
      return -1;
    }
    summary->ops->getI32(summary, RESULT_TAG_COLUMN_TYPE, &info[i].type);
    summary->ops->getStr(summary, RESULT_TAG_COLUMN_NAME, &info[i].columnName);
    summary->ops->getStr(summary, RESULT_TAG_TABLE_SCHEMA, &info[i].tableName);
    if (summary->ops->status(summary) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "get column info failed.");
      freeKemoMemSub(info);
      return -1;
    }
  }
  *columns = info;
  *count = n;
  return 0;
}

// Decodes one cell by the type the summary gave for its column. That type came over the wire, so
// it is checked against the known range before it selects how the value is read.
static int32_t parseCellFromArchive(ArchiveObj *archive, const KemoColumnInfo *column, uint32_t index,
                                    KemoResultCell *cell) {
  *cell = KemoResultCell{};
  if (column->type < 0 || column->type > static_cast<int32_t>(KEMO_VALUE_TYPE_LAST)) {
    return -1;
  }
  cell->value.type = static_cast<uint32_t>(column->type);
  if (getKemoValueFromArch(archive, index, &cell->value) != 0) {
    return -1;
  }
  // The value reader's return code isn't the whole answer; a missing or mismatched item may show
  // only in the archive's status.
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    if (cell->value.type == KEMO_VALUE_STRING) {
      KEMO_LOG(LOG_LEVEL_WARN, "getString from archive fail, ret(%d).", status);
    }
    return -1;
  }
  // The cell borrows the names from the column list, so that list has to stay alive while the
  // cells are in use. A null name gets length 0.
  cell->tableName = column->tableName;
  cell->tableNameLen = column->tableName != nullptr ? static_cast<uint32_t>(strlen(column->tableName)) : 0;
  cell->columnName = column->columnName;
  cell->columnNameLen = column->columnName != nullptr ? static_cast<uint32_t>(strlen(column->columnName)) : 0;
  return 0;
}

// Expects row->archive to stand at the record's operation and row->cells to have room for
// columnCount entries. A row of zero columns succeeds even with null arrays. After a failure the
// cells before the bad one are filled, so the row must not be used.
int32_t IArchiveResultRecord(KemoResultRow *row) {
  if (row == nullptr || row->archive == nullptr ||
      (row->columnCount != 0 && (row->columns == nullptr || row->cells == nullptr))) {
    return -1;
  }
  for (uint32_t i = 0; i < row->columnCount; i++) {
    if (parseCellFromArchive(row->archive, &row->columns[i], i, &row->cells[i]) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "parse result record fail, parse cell from archive fail.");
      return -1;
    }
  }
  return 0;
}
