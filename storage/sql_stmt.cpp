// The statements that carry clients' data: the scan (SQL command 7), built
// from the clause buffers the scan operations filled, its values bound and
// every row written into the result archive; the write batch of one row
// (SQL command 27) as INSERT, UPDATE or DELETE, its key and column values
// bound by type. A scan is prepared under an authorizer that lets it read
// only the tables it names (a free-text condition reaches the text), and
// must be one read-only statement. Runs on the thread that owns the context;
// the schema list is read under its read lock only while a description is
// looked up.
#include <cstring>

#include "messaging/result_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "storage/sql_stmt.h"
#include "storage/table_schema.h"

namespace {

// These values are matched against context->batchSetType twice, in createSqlSet to choose the text
// and in preProcSet to choose the binding. A new kind of write needs a case in both.
constexpr int32_t kSetInsert = 8;
constexpr int32_t kSetUpdate = 9;
constexpr int32_t kSetDelete = 12;
// The longest name written into a buffer of this size is "=:colValue4294967295,", which is 21
// characters plus the terminator.
constexpr size_t kParamNameSize = 32;

// ---- scan --------------------------------------------------------------------------

bool isScannedTable(const DbProcReqContext *context, const char *table) {
  // A null name counts as not scanned, so the authorizer denies the read instead of comparing
  // against null.
  if (table == nullptr) return false;
  const ReqTableEntry *entry = nullptr;
  list_for_each_entry(entry, &context->tables, list) {
    // SQLite table names ignore ASCII case, so the comparison does too: a scan naming "Orders" may
    // read "orders".
    if (sqlite3_stricmp(entry->tableName, table) == 0) return true;
  }
  return false;
}

// Reads of the scanned tables of the main database and plain functions;
// nothing else.
int scanAuthorizer(void *data, int action, const char *arg1, const char *arg2, const char *database,
                   const char *) {
  const auto *context = static_cast<const DbProcReqContext *>(data);
  switch (action) {
    // SQLITE_SELECT only announces that a SELECT is being compiled. The columns it touches arrive
    // separately as SQLITE_READ, so allowing it here grants no table access.
    case SQLITE_SELECT:
      return SQLITE_OK;
    // For a read, arg1 is the table and database is the schema it lives in. Tables of attached
    // databases or of "temp" are refused even when their name matches a scanned table.
    case SQLITE_READ:
      return (database == nullptr || strcmp(database, "main") == 0) && isScannedTable(context, arg1)
                 ? SQLITE_OK
                 : SQLITE_DENY;
    // For a function, the name is in arg2. The two names listed are refused because they reach
    // beyond reading data: one loads native code, the other handles tokenizer pointers.
    case SQLITE_FUNCTION:
      return arg2 != nullptr && sqlite3_stricmp(arg2, "load_extension") != 0 &&
                     sqlite3_stricmp(arg2, "fts3_tokenizer") != 0
                 ? SQLITE_OK
                 : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Appends part and a blank.
int32_t appendPart(SqlExec *exec, const char *part) { return sqlAppend(exec, "%s ", part); }

// Keeps two kinds of failure apart. The return value is -1 only for a type that has no case here,
// and then *rc is left untouched; otherwise it is 0 and *rc holds SQLite's own result. Callers
// must test the return value before they look at *rc.
int32_t bindScanValue(sqlite3_stmt *statement, int index, const KemoValue &value, int *rc) {
  switch (value.type) {
    case KEMO_VALUE_INT8:
      *rc = sqlite3_bind_int64(statement, index, value.value.i8);
      return 0;
    case KEMO_VALUE_INT16:
      *rc = sqlite3_bind_int64(statement, index, value.value.i16);
      return 0;
    case KEMO_VALUE_INT32:
      *rc = sqlite3_bind_int64(statement, index, value.value.i32);
      return 0;
    case KEMO_VALUE_UINT8:
      *rc = sqlite3_bind_int64(statement, index, value.value.u8);
      return 0;
    case KEMO_VALUE_UINT16:
      *rc = sqlite3_bind_int64(statement, index, value.value.u16);
      return 0;
    case KEMO_VALUE_UINT32:
      *rc = sqlite3_bind_int64(statement, index, value.value.u32);
      return 0;
    // SQLite integers are signed 64-bit, so the unsigned 64-bit types are bound through i64 as
    // well. A value above INT64_MAX is therefore stored and compared as a negative number:
    // 18446744073709551615 becomes -1. The narrower unsigned types above widen without a change of
    // value.
    case KEMO_VALUE_INT64:
    case KEMO_VALUE_UINT64:
    case KEMO_VALUE_UINT64_2:
      *rc = sqlite3_bind_int64(statement, index, value.value.i64);
      return 0;
    // The length is passed explicitly, so the string needs no terminator. SQLITE_STATIC means that
    // SQLite keeps the pointer without copying, so the value's buffer must stay alive and
    // unchanged until the statement is finished or bound again. The same holds for blobs.
    case KEMO_VALUE_STRING:
      *rc =
          sqlite3_bind_text(statement, index, value.value.str, static_cast<int>(value.length), SQLITE_STATIC);
      return 0;
    case KEMO_VALUE_BLOB:
      *rc = sqlite3_bind_blob(statement, index, value.value.blob, static_cast<int>(value.length),
                              SQLITE_STATIC);
      return 0;
    default:
      return -1;
  }
}

// Clearing the pointer along with the free keeps later code from using or freeing the archive
// again, and makes procResultScan refuse any further row of this scan.
void dropScanResult(DbProcReqContext *context) {
  freeArchiveObj(static_cast<ArchiveObj *>(context->result));
  context->result = nullptr;
}

// ---- write batch -------------------------------------------------------------------

// The batch's table, key column, columns and values written into the text.
int32_t appendSetColumns(SqlExec *exec, DbProcReqContext *context) {
  // The number n ties each column to its value: column 0 is assigned :colValue0, column 1
  // :colValue1. bindSqliteValueSqlParam counts through setValues in the same way, so both lists
  // must be in the same order.
  uint32_t n = 0;
  const ReqColumnEntry *column = nullptr;
  list_for_each_entry(column, &context->setColumns, list) {
    char name[2 * KEMO_CTX_KEY_COLUMN_SIZE];
    char param[kParamNameSize];
    int length = snprintf(param, sizeof(param), "=:colValue%u,", n);
    // The length is checked before appending, so that at least one spare byte remains besides the
    // terminator. Each assignment ends in a comma, and appendSetWhere turns the last one into a
    // blank.
    if (quoteSqlIdent(name, sizeof(name), column->name) < 0 ||
        strnlen(exec->sql, KEMO_SQL_TEXT_SIZE) + strlen(name) + static_cast<size_t>(length) + 1 >
            KEMO_SQL_TEXT_SIZE - 1 ||
        sqlAppend(exec, "%s%s", name, param) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse set column fail, column string is too long.");
      return -1;
    }
    n++;
  }
  return 0;
}

// Closes the assignment list and appends the key condition: the trailing ","
// becomes a blank. A batch without columns assigns the key to itself, so the
// statement stays valid and an insert still creates the row.
int32_t appendSetWhere(SqlExec *exec, DbProcReqContext *context, bool bound) {
  // Must run straight after appendSetColumns, because it looks for the list's trailing comma in
  // the last character of the text.
  size_t used = strnlen(exec->sql, KEMO_SQL_TEXT_SIZE);
  if (context->setColumnCount == 0) {
    if (sqlAppendIdent(exec, context->keyColumn) != 0 || sqlAppend(exec, "=:keyValue ") != 0) return -1;
  } else if (used > 0 && exec->sql[used - 1] == ',') {
    exec->sql[used - 1] = ' ';
  }
  char key[2 * KEMO_CTX_KEY_COLUMN_SIZE];
  // The 19 counts the fixed characters: "WHERE " is 6, " = " is 3, ":keyValue" is 9 and ";" is 1.
  // When bound is false the semicolon is left out, so that the caller can still add a collation to
  // the comparison before ending the statement.
  if (quoteSqlIdent(key, sizeof(key), context->keyColumn) < 0 ||
      strnlen(exec->sql, KEMO_SQL_TEXT_SIZE) + strlen(key) + 19 > KEMO_SQL_TEXT_SIZE - 1 ||
      sqlAppend(exec, "WHERE %s = :keyValue%s", key, bound ? ";" : "") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse set column fail, sql string is too long.");
    return -1;
  }
  return 0;
}

// Builds two statements in one text. For table t, key k and column c they read, apart from
// quoting, INSERT OR IGNORE INTO t(k) VALUES(:keyValue);UPDATE t SET c=:colValue0 WHERE k =
// :keyValue; so a missing row is created with its key first and then filled, while an existing row
// is kept and only the listed columns change.
int32_t createSqlInsert(SqlExec *exec, DbProcReqContext *context) {
  const SetItem &first = context->batchFirstItem;
  if (sqlAppend(exec, "INSERT OR IGNORE INTO ") != 0 || sqlAppendIdent(exec, first.table) != 0 ||
      sqlAppend(exec, "(") != 0 || sqlAppendIdent(exec, context->keyColumn) != 0 ||
      sqlAppend(exec, ") VALUES(:keyValue);UPDATE ") != 0 || sqlAppendIdent(exec, first.table) != 0 ||
      sqlAppend(exec, " SET ") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse set column fail, sql string is too long.");
    return -1;
  }
  if (appendSetColumns(exec, context) != 0) return -1;
  return appendSetWhere(exec, context, true);
}

// Ends the UPDATE that appendSetWhere left open. Only the value 1 means case-sensitive; any other
// value adds the collation, which applies to the key comparison before it, so a key "abc" then
// also matches a stored "ABC". NOCASE folds ASCII letters only.
int32_t procCaseSensiveOfCreateSqlUpdate(SqlExec *exec, int32_t caseSensitive) {
  size_t used = strnlen(exec->sql, KEMO_SQL_TEXT_SIZE);
  if (caseSensitive == 1) {
    if (used + 1 > KEMO_SQL_TEXT_SIZE - 1) return -1;
    return sqlAppend(exec, ";");
  }
  // The 16 is the length of " COLLATE NOCASE;".
  if (used + 16 > KEMO_SQL_TEXT_SIZE - 1) return -1;
  return sqlAppend(exec, " COLLATE NOCASE;");
}

int32_t createSqlUpdate(SqlExec *exec, DbProcReqContext *context) {
  const SetItem &first = context->batchFirstItem;
  if (sqlAppend(exec, "UPDATE ") != 0 || sqlAppendIdent(exec, first.table) != 0 ||
      sqlAppend(exec, " SET ") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse set column fail, sql string is too long.");
    return -1;
  }
  if (appendSetColumns(exec, context) != 0 || appendSetWhere(exec, context, false) != 0) return -1;
  // The description is looked up by schema name, which falls back to the table name when the item
  // carries none.
  const char *schema = first.schema != nullptr ? first.schema : first.table;
  const VaskObjDesc *desc = nullptr;
  int32_t found = findTableDescOfDb(context->dbId, schema, true, &desc);
  if (found == -2) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:generate dbid:%d, table:%s info vask fail.", context->dbId, schema);
    return -1;
  }
  if (found != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo not find table(%s) in vask.", schema);
    return -1;
  }
  // The flag is read before the description is released, since desc must not be used afterwards.
  // The error returns above have no description to release.
  int32_t caseSensitive = isDbObjCaseSensitiveByDesc(desc);
  releaseTableDesc(desc);
  if (procCaseSensiveOfCreateSqlUpdate(exec, caseSensitive) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse set column fail, sql string is too long.");
    KEMO_LOG(LOG_LEVEL_WARN, "proc sensive of table(%s) in fail.", first.table);
    return -1;
  }
  return 0;
}

// Uses one unnamed parameter, which SQLite numbers 1. preProcSet passes that index directly, so
// another parameter placed before it would break the binding.
int32_t createSqlDelete(SqlExec *exec, DbProcReqContext *context) {
  if (sqlAppend(exec, "DELETE FROM ") != 0 || sqlAppendIdent(exec, context->batchFirstItem.table) != 0 ||
      sqlAppend(exec, " WHERE ") != 0 || sqlAppendIdent(exec, context->keyColumn) != 0 ||
      sqlAppend(exec, " = ?;") != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse set column fail, sql string is too long.");
    return -1;
  }
  return 0;
}

// Folds both results of bindScanValue into one: 0 for success, -1 for an unknown type, and a
// positive SQLite code when the bind itself failed.
int32_t bindSqliteParam(sqlite3_stmt *statement, int index, const KemoValue &value) {
  int rc = SQLITE_OK;
  if (bindScanValue(statement, index, value, &rc) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "bind param failed, unknown type:%d.", static_cast<int>(value.type));
    return -1;
  }
  return rc;
}

int32_t bindSqliteValueSqlParam(sqlite3_stmt *statement, DbProcReqContext *context) {
  uint32_t n = 0;
  const ReqValueEntry *entry = nullptr;
  list_for_each_entry(entry, &context->setValues, list) {
    char name[kParamNameSize];
    (void)snprintf(name, sizeof(name), ":colValue%u", n++);
    // An index of 0 means that this statement has no such parameter. That is normal for the INSERT
    // half of an insert, which holds only :keyValue; the UPDATE half takes the values. The counter
    // has already moved on, so a skipped value does not shift the names of those after it.
    int index = sqlite3_bind_parameter_index(statement, name);
    if (index == 0) {
      KEMO_LOG(LOG_LEVEL_DBG,
               "There is no need to bind colValue When KEMO Server bind value sql parameter %s.", name);
      continue;
    }
    int32_t rc = bindSqliteParam(statement, index, entry->value);
    if (rc != 0) {
      // Only a positive code comes from SQLite and has a message on the connection; -1 was already
      // logged by bindSqliteParam.
      if (rc > 0) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO server bind sqlite sql param[%s] fail(error:%s).", name,
                 sqlite3_errmsg(sqlite3_db_handle(statement)));
      }
      KEMO_LOG(LOG_LEVEL_WARN, "bind value faild");
      return -1;
    }
  }
  return 0;
}

// Parameters are found by name, so the same code serves the INSERT, the UPDATE behind it and a
// plain UPDATE, whatever position :keyValue has in each. A name used twice in one statement is a
// single parameter and needs one bind.
int32_t bindSqliteKeyValueSqlParam(sqlite3_stmt *statement, DbProcReqContext *context) {
  int index = sqlite3_bind_parameter_index(statement, ":keyValue");
  if (index == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "There is no need to bind colValue When KEMO Server bind insert sql parameter.");
  } else {
    int32_t ret = kemoServBindSqliteKey(statement, &context->batchFirstItem, index, context);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server bind sqlite insert sql param fail(ret=%d).", ret);
      KEMO_LOG(LOG_LEVEL_WARN, "bind key failed");
      return -1;
    }
  }
  return bindSqliteValueSqlParam(statement, context);
}

}  // namespace

// ---- scan ---------------------------------------------------------------------------------

int32_t createSqlScan(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  char tables[KEMO_SCAN_TABLE_LIST_SIZE];
  if (getScanTblName(context, tables, sizeof(tables)) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse scan table name fail, table string is too long.");
    KEMO_LOG(LOG_LEVEL_WARN, "Create sql scan fail.");
    return -1;
  }
  // Without a limit from the client the scan gets the default one, and expectedRows is set to
  // match because preProcScan sizes the archive from it.
  if (context->limit[0] == '\0') {
    (void)snprintf(context->limit, sizeof(context->limit), "LIMIT %d", KEMO_SCAN_DEFAULT_LIMIT);
    context->expectedRows = KEMO_SCAN_DEFAULT_LIMIT;
  }
  // Plain columns beside aggregations become the group key. Aggregations alone treat all matching
  // rows as one group, and columns alone are not grouped.
  bool grouped = context->aggregationCount != 0 && context->columnCount != 0;
  // Aggregations follow the columns, separated by a comma whichever came first.
  const char *aggregationSeparator =
      grouped && context->aggregations[0] != '\0' && context->aggregations[0] != ',' ? "," : "";
  int32_t ret =
      appendPart(exec, "SELECT") | appendPart(exec, context->distinct) | appendPart(exec, context->columns);
  if (context->aggregationCount != 0) {
    ret |= sqlAppend(exec, "%s%s ", aggregationSeparator, context->aggregations);
  }
  ret |= appendPart(exec, "FROM") | appendPart(exec, tables);
  // The " AND " goes in only when both a condition and a join are present, so either one alone
  // still forms a valid WHERE clause.
  if (context->where[0] != '\0' || context->join[0] != '\0') {
    ret |= sqlAppend(exec, "WHERE %s%s%s ", context->where,
                     context->where[0] != '\0' && context->join[0] != '\0' ? " AND " : "", context->join);
  } else {
    ret |= appendPart(exec, "");
  }
  if (grouped) ret |= appendPart(exec, "GROUP BY") | appendPart(exec, context->columns);
  ret |= appendPart(exec, context->orderBy) | appendPart(exec, context->limit) |
         sqlAppend(exec, "%s;", context->offset);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server create sql scan fail, sql string is too long.");
    return -1;
  }
  // The statement is prepared under the authorizer; the first binder call
  // takes it away again (and the scan operation in every case).
  sqlite3_set_authorizer(context->conn, scanAuthorizer, context);
  return 0;
}

// Checks and binds the prepared scan before its first row. The authorizer is removed first, ahead
// of every early return, so that a refused scan does not leave it on the connection for later
// statements.
int32_t preProcScan(sqlite3_stmt *statement, DbProcReqContext *context) {
  sqlite3_set_authorizer(context->conn, nullptr, nullptr);
  // A successful call stores its archive in context->result, so a second statement in the same
  // text, such as one following a semicolon in a condition, finds it set and is refused. The
  // pointer must therefore be null when a scan starts.
  if (context->result != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server scan fail, the scan holds more than one statement.");
    return -1;
  }
  if (sqlite3_stmt_readonly(statement) == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server scan fail, the statement is not read-only.");
    return -1;
  }
  // resultColumnTypes is later filled with one entry per column, so a wider result has to be
  // stopped here, before procResultScan writes to it.
  int columnCount = sqlite3_column_count(statement);
  if (columnCount > static_cast<int>(KEMO_CTX_RESULT_COLUMNS)) {
    KEMO_LOG(LOG_LEVEL_WARN, "Reslut column num is too large %d.", columnCount);
    return -1;
  }
  // Until it is stored in the context at the end, the archive belongs to this function, and each
  // failure below must free it. The extra record leaves room for the summary added ahead of the
  // rows.
  ArchiveObj *archive = createArchiveObjWithRecordNum(static_cast<uint32_t>(context->expectedRows) + 1);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create archive failed when return result of sql exec.");
    return -1;
  }
  if (addResultSummaryToArch(archive, statement, columnCount, &context->tables, context->dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "add result summary to archive fail when return result of sql exec.");
    freeArchiveObj(archive);
    return -1;
  }
  // SQLite numbers parameters from 1, and the values are taken in list order. A value without a
  // matching parameter makes the bind fail with SQLITE_RANGE, while a parameter without a value
  // stays NULL.
  int index = 1;
  const ReqValueEntry *entry = nullptr;
  list_for_each_entry(entry, &context->bindValues, list) {
    int rc = SQLITE_OK;
    if (bindScanValue(statement, index, entry->value, &rc) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server bind sqlite param failed, unknown kemo type(%d).",
               static_cast<int>(entry->value.type));
      freeArchiveObj(archive);
      return -1;
    }
    if (rc != SQLITE_OK) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server bind sqlite scan param failed, ret=%d", rc);
      freeArchiveObj(archive);
      return -1;
    }
    index++;
  }
  context->resultColumnCount = columnCount;
  context->result = archive;
  return 0;
}

// Handles one row. A null archive means that preProcScan did not complete or that an earlier row
// failed and dropped the result, so the row is refused.
int32_t procResultScan(sqlite3_stmt *statement, DbProcReqContext *context) {
  auto *archive = static_cast<ArchiveObj *>(context->result);
  if (archive == nullptr) return -1;
  // Column types are read once, from the first row, and handed on for every later row. They are
  // taken before the values because reading a value in another form may convert it, which leaves
  // its reported type undefined. The flag must be reset before the context serves another scan.
  if (context->resultTypesRead != 1) {
    for (int32_t i = 0; i < context->resultColumnCount; i++) {
      context->resultColumnTypes[i] = sqlite3_column_type(statement, i);
    }
    context->resultTypesRead = 1;
  }
  if (addResultRecordToArch(archive, statement, context->resultColumnCount, context->resultColumnTypes,
                            &context->tables, context->dbId) != 0) {
    // A scan whose rows cannot all be returned fails: never a result
    // missing rows, never success without one.
    dropScanResult(context);
    KEMO_LOG(LOG_LEVEL_WARN, "add result to archive fail when return result of sql exec.");
    return -1;
  }
  return 0;
}

// ---- write batch ---------------------------------------------------------------------------

int32_t kemoServBindSqliteKey(sqlite3_stmt *statement, const SetItem *item, int parameterIndex,
                              DbProcReqContext *context) {
  // The key is bound by the type its table's schema declares, since the item carries only raw
  // bytes and a length. kemoKeyBindValue decides between text and number, and rejects key types it
  // does not support.
  const char *schema = item->schema != nullptr ? item->schema : item->table;
  char keyName[VASK_NAME_LEN];
  uint16_t keyType = 0;
  if (getTableKeyOfDb(context->dbId, schema, keyName, sizeof(keyName), &keyType) != 0) return -1;
  int64_t number = 0;
  bool isText = false;
  if (kemoKeyBindValue(keyType, item->key, item->keyLen, &number, &isText) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "bind param failed, unknown type:%d, table:%s", static_cast<int>(keyType),
             item->table);
    return -1;
  }
  if (keyType == KEMO_VALUE_UINT64) {
    KEMO_LOG(LOG_LEVEL_DBG, "delete key:uint64Value=%llu,int64Value=%lld,key=%.*s",
             static_cast<unsigned long long>(number), static_cast<long long>(number),
             static_cast<int>(item->keyLen), item->key);
  }
  // A text key is bound in place with its byte length, so item->key must outlive the statement's
  // execution. A number is passed by value and has no such tie.
  int rc = isText ? sqlite3_bind_text(statement, parameterIndex, item->key, item->keyLen, SQLITE_STATIC)
                  : sqlite3_bind_int64(statement, parameterIndex, number);
  if (rc != SQLITE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server bind sqlite insert sql text fail(ret=%d).", rc);
    return -1;
  }
  return 0;
}

int32_t createSqlSet(SqlExec *exec, void *, DbProcReqContext *context) {
  exec->conn = context->conn;
  const SetItem &first = context->batchFirstItem;
  KEMO_LOG(LOG_LEVEL_DBG, "set oper write disk table:%s oper:%llu key:%.*s.", first.table,
           static_cast<unsigned long long>(context->batchSetType), static_cast<int>(first.keyLen),
           first.key != nullptr ? first.key : "");
  // Chooses the text by the batch's type; batchFirstItem supplies the table for all three. Any
  // other type appends nothing and still returns 0, whereas preProcSet returns -1 for it.
  switch (context->batchSetType) {
    case kSetInsert:
      return createSqlInsert(exec, context);
    case kSetUpdate:
      return createSqlUpdate(exec, context);
    case kSetDelete:
      return createSqlDelete(exec, context);
    default:
      return 0;
  }
}

// Binds one prepared statement. An insert's text holds two statements, and each needs its own
// call, because bindings belong to a statement and do not carry over to the next.
int32_t preProcSet(sqlite3_stmt *statement, DbProcReqContext *context) {
  switch (context->batchSetType) {
    case kSetInsert:
      return bindSqliteKeyValueSqlParam(statement, context);
    case kSetUpdate:
      if (bindSqliteKeyValueSqlParam(statement, context) != 0) {
        KEMO_LOG(LOG_LEVEL_WARN, "bind key and value failed");
        return -1;
      }
      return 0;
    case kSetDelete:
      return kemoServBindSqliteKey(statement, &context->batchFirstItem, 1, context);
    default:
      return -1;
  }
}
