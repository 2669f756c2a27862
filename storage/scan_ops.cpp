// Storage operations of a scan request, opening and closing a database: each
// scan operation reads its items and adds its piece of the SELECT (columns,
// aggregations, conditions, joins, order, limit, distinct) to the context's
// clause buffers, tables and values; the execute operation runs SQL command 7.
// Names from the request are written as quoted identifiers; values are bound.
// A clause that would not fit its buffer fails the operation and adds
// nothing. Runs on the thread that owns the context; the schema list is read
// under its read lock only while a description is looked up.
#include <cstdarg>
#include <cstring>

#include "instance/inst_manager.h"
#include "messaging/dbctl_payload.h"
#include "messaging/result_payload.h"
#include "messaging/scan_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/sqlite_ops.h"
#include "storage/table_schema.h"
#include "syslib/vask/vask.h"

namespace {

// Room for the worst quoted name: quoting an SQL identifier doubles every quote inside it, so a
// name can grow to twice its length, plus the two outer quotes and the terminator.
constexpr size_t kIdentSize = 2 * VASK_NAME_LEN + 4;
// SQLite integers are signed 64-bit, so an unsigned value from 2^63 up shares its bits with a
// negative number. The where builder compares against this constant to tell the two halves apart.
constexpr uint64_t kSignBit = 1ULL << 63;
// A client's limit never sizes more than this many result records ahead.
constexpr uint64_t kExpectedRowsMax = 10000;

// Appends formatted text to buffer (size bytes); false, with buffer as it
// was, when it does not fit.
bool appendClause(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Text is added after the current terminator, so the buffer must hold a terminated string before
// the first call. A buffer without a terminator within size is refused before anything is written.
bool appendClause(char *buffer, size_t size, const char *format, ...) {
  size_t used = strnlen(buffer, size);
  if (used >= size) return false;
  va_list ap;
  va_start(ap, format);
  int written = vsnprintf(buffer + used, size - used, format, ap);
  va_end(ap);
  // vsnprintf returns the length it needed, without the terminator, so a result equal to the room
  // left is already too long. With size 8 and "abcde" in the buffer, 3 bytes are left: "xy" fits,
  // "xyz" does not.
  if (written < 0 || static_cast<size_t>(written) >= size - used) {
    // vsnprintf has already written the part that did fit, so the old end is put back to drop the
    // cut-off text.
    buffer[used] = '\0';
    return false;
  }
  return true;
}

// "table"."column" into out; false when a name does not fit.
bool qualified(char *out, size_t size, const char *table, const char *column) {
  char t[kIdentSize];
  char c[kIdentSize];
  if (quoteSqlIdent(t, sizeof(t), table) < 0 || quoteSqlIdent(c, sizeof(c), column) < 0) return false;
  int written = snprintf(out, size, "%s.%s", t, c);
  return written >= 0 && static_cast<size_t>(written) < size;
}

// The table schema name of the current operation (item 15 or, for the right
// table of a join, 16), else the table's own name.
const char *schemaOrTable(ArchiveObj *archive, const char *table, bool joined) {
  const char *schema = nullptr;
  int32_t ret =
      joined ? getScanTableSchemaFromArch(archive, &schema) : getTableSchemaFromArch(archive, &schema);
  if (ret != 0 || schema == nullptr) {
    // A failed lookup of an optional item must not leave its error on the archive, where it could
    // be taken for a failure of the operation itself.
    archive->ops->clearError(archive);
    return table;
  }
  return schema;
}

// Adds table to the context's tables (first use wins); 0 / -1.
int32_t addTableToContext(DbProcReqContext *context, const char *table, const char *schema) {
  if (table == nullptr) return -1;
  const ReqTableEntry *entry = nullptr;
  list_for_each_entry(entry, &context->tables, list) {
    if (strcmp(entry->tableName, table) == 0) return 0;
  }
  auto *added = static_cast<ReqTableEntry *>(allocKemoMem(sizeof(ReqTableEntry)));
  if (added == nullptr) return -1;
  added->tableName = table;
  added->schemaName = schema != nullptr ? schema : table;
  list_add_tail(&added->list, &context->tables);
  return 0;
}

// Each text holds exactly one "?", which matches the single value that parseScanWhereBase queues
// per condition. An operator with no placeholder, or with two, would shift the values of later
// conditions. In the LIKE form "/" is the escape character, so "/%" in the bound value matches a
// literal percent sign. An unknown operator gives null.
const char *operatorText(uint32_t oper) {
  switch (oper) {
    case SCAN_OPER_LT:
      return "<?";
    case SCAN_OPER_LE:
      return "<=?";
    case SCAN_OPER_EQ:
      return "=?";
    case SCAN_OPER_GT:
      return ">?";
    case SCAN_OPER_GE:
      return ">=?";
    case SCAN_OPER_NE:
      return "!=?";
    case SCAN_OPER_CONTAINS:
      return " LIKE '%'||?||'%' ESCAPE '/'";
    default:
      return nullptr;
  }
}

// Adds one condition in the form ("table"."column" operator ?), joined to earlier ones by AND.
// Unsigned values need a second test on the sign of the column, because SQLite compares the stored
// 64 bits as signed. Equality, inequality and LIKE get no such test, since equal bits mean equal
// values.
int32_t parseScanWhereBase(void *input, DbProcReqContext *context, bool caseSensitive) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *table = nullptr;
  const char *column = nullptr;
  uint32_t oper = 0;
  KemoValue value{};
  if (archive == nullptr || IArchiveScanWhere(archive, &table, &column, &oper, &value) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse where fail, get where info from archive fail.");
    return -1;
  }
  if (addTableToContext(context, table, schemaOrTable(archive, table, false)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server add table to context failed.");
    return -1;
  }
  const char *operText = operatorText(oper);
  if (operText == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "undefine KEMO logic operation.");
    return -1;
  }
  char tc[2 * kIdentSize];
  if (!qualified(tc, sizeof(tc), table, column)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan join fail, where string is too long.");
    return -1;
  }
  // Build the condition apart, so that a failure adds nothing.
  char condition[KEMO_CTX_CLAUSE_SIZE] = {};
  // The condition has its own parentheses because the sign test may bring in an OR. Without them
  // that OR would bind more loosely than the AND between conditions and let through rows that the
  // other conditions exclude.
  bool ok = appendClause(condition, sizeof(condition), "%s (", context->where[0] != '\0' ? " AND " : "");
  bool isUnsigned = value.type == KEMO_VALUE_UINT64 || value.type == KEMO_VALUE_UINT64_2;
  if (ok && isUnsigned && (oper == SCAN_OPER_LT || oper == SCAN_OPER_LE)) {
    // Stored negatives stand for the largest unsigned values. For "below 5" the text is c >= 0 AND
    // c <?, which keeps out a stored -1, that is 2^64 - 1. For a bound of 2^63 or more, all
    // non-negative rows are below it, so OR takes them in and the signed comparison sorts the
    // negative ones.
    ok = appendClause(condition, sizeof(condition), "%s >= 0%s", tc,
                      value.value.u64 >= kSignBit ? " OR " : " AND ");
  } else if (ok && isUnsigned && (oper == SCAN_OPER_GT || oper == SCAN_OPER_GE)) {
    // The mirror case. For "above 5" the text is c < 0 OR c >?, since any stored negative is a
    // larger unsigned value. For a bound of 2^63 or more, a row must itself be negative and also
    // pass the signed comparison, hence AND.
    ok = appendClause(condition, sizeof(condition), "%s < 0%s", tc,
                      value.value.u64 >= kSignBit ? " AND " : " OR ");
  }
  // COLLATE written after the placeholder belongs to the right operand. SQLite lets an explicit
  // collation on either side govern the comparison, so the column needs no change.
  ok = ok && appendClause(condition, sizeof(condition), "%s%s%s )", tc, operText,
                          caseSensitive ? "" : " COLLATE NOCASE ");
  if (!ok || !appendClause(context->where, sizeof(context->where), "%s", condition)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan join fail, join string is too long.");
    return -1;
  }
  auto *entry = static_cast<ReqValueEntry *>(allocKemoMem(sizeof(ReqValueEntry)));
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse where fail, add value to context fail.");
    return -1;
  }
  entry->value = value;
  // Values go to the tail so that their order follows the question marks in the where text.
  // Putting one at the head would pair values with the wrong conditions.
  list_add_tail(&entry->list, &context->bindValues);
  context->conditionCount++;
  return 0;
}

// Columns of a description: every attribute but structs, by its name or,
// when that is empty, its second name, then the record-version column.
int32_t appendAllColumns(DbProcReqContext *context, const char *table, const VaskObjDesc *desc, char *out,
                         size_t size) {
  // Null asks getNextAttrDesc for the first attribute; after that the previous one is handed back
  // to step on. Struct attributes must therefore still be fetched before they are skipped.
  const VaskAttrDesc *attr = nullptr;
  uint8_t added = 0;
  for (uint32_t i = 0; i < desc->attrNum; i++) {
    attr = getNextAttrDesc(desc, attr);
    if (attr == nullptr) return -1;
    if (attr->elemType == VASK_ELEM_STRUCT) continue;
    const char *name = attr->name[0] != '\0' ? attr->name : attr->alias;
    char tc[2 * kIdentSize];
    if (!qualified(tc, sizeof(tc), table, name) || !appendClause(out, size, "%s,", tc)) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, column string is too long, length(%u).",
               static_cast<unsigned>(strnlen(out, size) + strlen(name)));
      KEMO_LOG(LOG_LEVEL_WARN, "Proc attr all column of  table name(%s) fail.", table);
      return -1;
    }
    added++;
  }
  char tc[2 * kIdentSize];
  if (!qualified(tc, sizeof(tc), table, KEMO_RECORD_VERSION_COLUMN) || !appendClause(out, size, "%s", tc)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, column string is too long, length(%u).",
             static_cast<unsigned>(strnlen(out, size)));
    return -1;
  }
  // The extra 1 is the record-version column, which closes the list and so has no comma after it.
  // With 5 attributes of which 1 is a struct, the count rises by 4 + 1 = 5.
  context->columnCount = static_cast<uint8_t>(context->columnCount + added + 1);
  return 0;
}

}  // namespace

// ---- scan operations --------------------------------------------------------------------

int32_t parseDbId(void *input, DbProcReqContext *context) {
  int32_t dbId = KEMO_NO_DB_ID;
  if (input == nullptr || IArchiveDBIdDes(static_cast<ArchiveObj *>(input), &dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse db id fail, get db id from archive fail.");
    return -1;
  }
  // A context that already borrowed a connection serves its own database
  // only: the connection goes back to the pool of the context's id.
  if (context->conn != nullptr && context->dbId != KEMO_NO_DB_ID && dbId != context->dbId) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse db id fail, db id %d is not the request's db %d.", dbId,
             context->dbId);
    return -1;
  }
  context->dbId = dbId;
  return 0;
}

// Borrows through a temporary context for the same id and processor mode, then takes over its
// connection. A repeated call keeps the connection already held and succeeds.
int32_t createScanConn(void *, DbProcReqContext *context) {
  if (context->dbId == KEMO_NO_DB_ID) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server create scan connect fail, check db id or handle fail.");
    return -1;
  }
  if (context->conn != nullptr) return 0;
  DbProcReqContext *borrowed = createDbProcReqContext(context->dbId, context->processorMode);
  if (borrowed == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server create scan connect fail, get db conn of db instance(dbid=%d) fail.",
             context->dbId);
    return -1;
  }
  // The connection moves to this context, which gives it back when destroyed.
  context->conn = borrowed->conn;
  // Both fields are cleared before the temporary context is destroyed. Otherwise its destruction
  // would give back the connection that this context has just taken over.
  borrowed->conn = nullptr;
  borrowed->dbId = KEMO_NO_DB_ID;
  (void)destoryDbProcReqContext(borrowed);
  return 0;
}

// Appends one quoted "table"."column". The comma is chosen by columnCount, so the count must rise
// after each successful append and stay put on failure, or the next column would get a wrong
// separator.
int32_t parseScanColumn(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *table = nullptr;
  const char *column = nullptr;
  if (archive == nullptr || IArchiveScanColumn(archive, &table, &column) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, get column info from archive fail.");
    return -1;
  }
  if (addTableToContext(context, table, schemaOrTable(archive, table, false)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server add table name to context fail.");
    return -1;
  }
  char tc[2 * kIdentSize];
  if (!qualified(tc, sizeof(tc), table, column) ||
      !appendClause(context->columns, sizeof(context->columns), "%s%s", context->columnCount != 0 ? "," : "",
                    tc)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, column string is too long.");
    return -1;
  }
  context->columnCount++;
  return 0;
}

int32_t parseScanAllColumn(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *table = nullptr;
  if (archive == nullptr || IArchiveScanAllColumn(archive, &table) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan all column fail, get column info from archive fail.");
    return -1;
  }
  // Two names are in play: the schema name finds the description, while the table name goes into
  // the SQL text. They may differ when the request carries a schema name of its own.
  const char *schema = schemaOrTable(archive, table, false);
  if (addTableToContext(context, table, schema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, " ");
    return -1;
  }
  const VaskObjDesc *desc = nullptr;
  // On 0 the description is held until releaseTableDesc, so no return may be placed between this
  // check and that call. The result -2 is told apart from other failures just for the log; both
  // end in -1.
  int32_t found = findTableDescOfDb(context->dbId, schema, true, &desc);
  if (found == -2) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:generate dbid:%d, vask obj:%s fail.", context->dbId, schema);
    return -1;
  }
  if (found != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get table info from vask failed, table name(%s) is not exist.", schema);
    return -1;
  }
  // Built apart so that a failure adds nothing.
  char columns[KEMO_CTX_CLAUSE_SIZE];
  // The whole fixed size is copied, so context->columns must have the same size as this local
  // buffer. If it were smaller, this would read past its end and the copy back would cut the text.
  memcpy(columns, context->columns, sizeof(columns));
  bool fits = context->columnCount == 0 || appendClause(columns, sizeof(columns), ",");
  uint8_t before = context->columnCount;
  int32_t ret = fits ? appendAllColumns(context, table, desc, columns, sizeof(columns)) : -1;
  releaseTableDesc(desc);
  if (ret != 0) {
    context->columnCount = before;
    if (!fits) KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, column string is too long.");
    return -1;
  }
  (void)snprintf(context->columns, sizeof(context->columns), "%s", columns);
  return 0;
}

// Adds COUNT(...) or COUNT(DISTINCT ...) followed by its quoted alias. Other kinds are refused
// before any clause text is written.
int32_t parseScanAggregation(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *table = nullptr;
  const char *column = nullptr;
  const char *alias = nullptr;
  uint32_t kind = 0;
  if (archive == nullptr || IArchiveAggregation(archive, &table, &column, &alias, &kind) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan aggregation fail, parse archive fail.");
    return -1;
  }
  if (addTableToContext(context, table, schemaOrTable(archive, table, false)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server add table name to context fail.");
    return -1;
  }
  const char *head = kind == SCAN_AGG_COUNT            ? "COUNT("
                     : kind == SCAN_AGG_COUNT_DISTINCT ? "COUNT(DISTINCT "
                                                       : nullptr;
  if (head == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server add aggregation to sql fail, %d is known.", static_cast<int>(kind));
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server aggregation to sql fail.");
    return -1;
  }
  char columnText[kIdentSize];
  char aliasText[kIdentSize];
  // The star is kept out of quoting, because a quoted "*" would name a column called * instead of
  // counting rows.
  bool star = column == nullptr || strcmp(column, "*") == 0;
  if ((!star && quoteSqlIdent(columnText, sizeof(columnText), column) < 0) ||
      quoteSqlIdent(aliasText, sizeof(aliasText), alias != nullptr ? alias : "") < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, column string is too long.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server aggregation to sql fail.");
    return -1;
  }
  // The comma links this entry to earlier aggregations or to plain columns read so far. After one
  // column, the first aggregation begins with ",COUNT(". Plain columns must therefore be read
  // before the first aggregation.
  bool comma = context->aggregationCount != 0 || context->columnCount != 0;
  if (!appendClause(context->aggregations, sizeof(context->aggregations), "%s%s%s) %s ", comma ? "," : "",
                    head, star ? "*" : columnText, aliasText)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan aggregation column fail, column string is too long.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server aggregation to sql fail.");
    return -1;
  }
  context->aggregationCount++;
  return 0;
}

// Adds no COLLATE clause, so the column's own collation decides equality and order comparisons.
int32_t parseScanWhere(void *input, DbProcReqContext *context) {
  return parseScanWhereBase(input, context, true);
}

int32_t parseScanWhereNoCase(void *input, DbProcReqContext *context) {
  return parseScanWhereBase(input, context, false);
}

int32_t parseScanSimpleWhere(void *input, DbProcReqContext *context) {
  const char *text = nullptr;
  if (input == nullptr || IArchiveScanSimpleWhere(static_cast<ArchiveObj *>(input), &text) != 0 ||
      text == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server parse scan all where fail, get where string info from archive fail.");
    return -1;
  }
  // This form must come before any other condition or join of the scan; if one is present, the
  // operation is refused and the clauses stay as they were.
  if (context->where[0] != '\0' || context->join[0] != '\0') {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan all where fail.");
    return -1;
  }
  if (!appendClause(context->where, sizeof(context->where), "(%s)", text)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan all where fail,all where string is too long.");
    return -1;
  }
  context->conditionCount++;
  return 0;
}

// Adds one equality between a column of each table, such as "a"."id" = "b"."aid"; several joins
// are tied with AND. Joins raise the same conditionCount as where conditions do.
int32_t parseScanJoin(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  ScanJoinDes join{};
  if (archive == nullptr || IArchiveScanJoin(archive, &join) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  const char *leftSchema = schemaOrTable(archive, join.table, false);
  // The right table's schema name is a separate archive item, hence the true. Reading it as the
  // left one would look up the wrong description for the joined table.
  const char *rightSchema = schemaOrTable(archive, join.joinTable, true);
  if (addTableToContext(context, join.table, leftSchema) != 0 ||
      addTableToContext(context, join.joinTable, rightSchema) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, " ");
    return -1;
  }
  char left[2 * kIdentSize];
  char right[2 * kIdentSize];
  if (!qualified(left, sizeof(left), join.table, join.column) ||
      !qualified(right, sizeof(right), join.joinTable, join.joinColumn)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan column fail, column string is too long.");
    return -1;
  }
  if (!appendClause(context->join, sizeof(context->join), "%s%s = %s",
                    context->join[0] != '\0' ? " AND " : "", left, right)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan join fail, join string is too long.");
    return -1;
  }
  context->conditionCount++;
  return 0;
}

// The order of calls is the sort priority: the first adds " ORDER BY " and its column, later ones
// add ", " and theirs. An unknown direction fails before the clause is touched.
int32_t parseScanOrder(void *input, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(input);
  const char *table = nullptr;
  const char *column = nullptr;
  uint32_t direction = 0;
  if (archive == nullptr || IArchiveScanOrder(archive, &table, &column, &direction) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  if (addTableToContext(context, table, schemaOrTable(archive, table, false)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, " ");
    return -1;
  }
  const char *text = direction == SCAN_ORDER_ASC ? " ASC" : direction == SCAN_ORDER_DESC ? " DESC" : nullptr;
  if (text == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan order fail, not recognize order");
    return -1;
  }
  char tc[2 * kIdentSize];
  if (!qualified(tc, sizeof(tc), table, column) ||
      !appendClause(context->orderBy, sizeof(context->orderBy), "%s%s%s",
                    context->orderCount == 0 ? " ORDER BY " : ", ", tc, text)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan join fail, order by string is too long.");
    return -1;
  }
  context->orderCount++;
  return 0;
}

// The texts are written over and not appended, so the last limit of a request wins.
int32_t parseScanLimit(void *input, DbProcReqContext *context) {
  uint64_t offset = 0;
  uint64_t limit = 0;
  if (input == nullptr || IArchiveScanLimit(static_cast<ArchiveObj *>(input), &offset, &limit) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  // A client's numbers are clamped before they size anything: SQLite takes
  // signed 64-bit limits, and the result archive is sized for at most
  // kExpectedRowsMax rows ahead (it grows past them when there are more).
  const uint64_t signedMax = static_cast<uint64_t>(INT64_MAX);
  limit = limit > signedMax ? signedMax : limit;
  offset = offset > signedMax ? signedMax : offset;
  (void)snprintf(context->limit, sizeof(context->limit), "LIMIT %llu",
                 static_cast<unsigned long long>(limit));
  (void)snprintf(context->offset, sizeof(context->offset), "OFFSET %llu",
                 static_cast<unsigned long long>(offset));
  // The clamp to kExpectedRowsMax also makes the cast to int32_t fit. A limit of 50 expects 50
  // rows; a limit of 2^64 - 1 becomes LIMIT 9223372036854775807 with 10000 rows expected. The
  // number of rows returned is still set by the LIMIT text.
  context->expectedRows = static_cast<int32_t>(limit > kExpectedRowsMax ? kExpectedRowsMax : limit);
  return 0;
}

int32_t parseScanDistinct(void *input, DbProcReqContext *context) {
  uint32_t flag = 0;
  if (input == nullptr || IArchiveScanDistinct(static_cast<ArchiveObj *>(input), &flag) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan order fail, get column info from archive fail.");
    return -1;
  }
  // Any flag but 1 counts as success and leaves the context as it is, so it does not undo an
  // earlier DISTINCT. A second request with flag 1 is refused below.
  if (flag != 1) return 0;
  if (context->distinct[0] != '\0') {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan distinct fail, join string is too long.");
    return -1;
  }
  (void)snprintf(context->distinct, sizeof(context->distinct), "DISTINCT");
  return 0;
}

// Runs after the parse operations have filled the context and after createScanConn has supplied
// the connection. The command's own result is returned unchanged, after the cleanup.
int32_t execSqliteScan(void *, DbProcReqContext *context) {
  int32_t ret = execSqliteCmd(KEMO_SQL_SCAN, nullptr, context);
  // The authorizer never outlives the scan on a pooled connection.
  if (context->conn != nullptr) sqlite3_set_authorizer(context->conn, nullptr, nullptr);
  if (ret != 0) {
    // A failed scan hands back no partial result.
    freeArchiveObj(static_cast<ArchiveObj *>(context->result));
    // The pointer is cleared along with the archive, so nothing later sends or frees an archive
    // that is gone.
    context->result = nullptr;
  }
  return ret;
}

// ---- open and close ----------------------------------------------------------------------

int32_t openDb(void *input, DbProcReqContext *context) {
  const char *name = nullptr;
  int32_t ret = input != nullptr ? IArchiveOpenDBDes(static_cast<ArchiveObj *>(input), &name) : -1;
  if (ret != 0 || name == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "parse db des archive failed (error code:%d) when get description of open db.",
             ret);
    return -1;
  }
  // getDbTypeByName is given no size, so this buffer has to keep the size that function expects.
  char dbType[KEMO_DB_INST_NAME_SIZE] = {};
  if (getDbTypeByName(name, dbType) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get db type in mem fail(DB name = %s).", name);
    return KEMO_STORAGE_NO_READY_DB;
  }
  // Anything but 1 counts as a missing type, so an error from the check also stops the open.
  if (isDBTypeExist(dbType) != 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server not find db info from vask(DB name = %s,type = %s).", name, dbType);
    return KEMO_STORAGE_NO_READY_DB;
  }
  // -1 is the refusal: in-memory databases have ids of their own below it.
  int32_t dbId = openDbInst(name);
  if (dbId == -1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get Db instance in mem fail(DB name = %s).", name);
    return KEMO_STORAGE_NO_READY_DB;
  }
  ArchiveObj *reply = createDbIdDesArch(dbId, KEMO_DISK_OP_OPEN_DB);
  if (reply == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server reply db id to KEMO client fail, open db id describiton archive fail.");
    return -1;
  }
  // The old result is released once the new reply exists, so a failed reply leaves the context's
  // result as it was.
  freeArchiveObj(static_cast<ArchiveObj *>(context->result));
  context->result = reply;
  return 0;
}

int32_t closeDb(void *input, DbProcReqContext *context) {
  int32_t dbId = KEMO_NO_DB_ID;
  int32_t ret = input != nullptr ? IArchiveCloseDBDes(static_cast<ArchiveObj *>(input), &dbId) : -1;
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "set db des archive failed (error code:%d) when create db description of close db.", ret);
    return -1;
  }
  // Every failure of the close is reported as KEMO_STORAGE_NO_SUCH_DB_ID, whatever code
  // closeDbInst gave. The acknowledgement below is built after a successful close and carries 0.
  if (closeDbInst(dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server close Db instance in mem fail(DB id = %d).", dbId);
    return KEMO_STORAGE_NO_SUCH_DB_ID;
  }
  ArchiveObj *reply = createAckArchive(0, KEMO_DISK_OP_CLOSE_DB);
  if (reply == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server reply db id to KEMO client fail, close db describiton archive fail.");
    return -1;
  }
  freeArchiveObj(static_cast<ArchiveObj *>(context->result));
  context->result = reply;
  return 0;
}
