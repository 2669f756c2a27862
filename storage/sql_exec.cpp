// The SQL executor and the table of SQL commands. Runs on the thread that
// owns the context; each call makes its own SqlExec and frees it before it
// returns; statements never outlive the call. No lock: the context's
// connection is borrowed exclusively.
#include "storage/sql_exec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "storage/sql_stmt.h"
#include "syslib/boundstr/boundstr.h"

// Defined constexpr (after its extern declaration) so that its shape is checked at compile time.
constexpr SqlExecFuncRow g_sqlExecFuncTbl[KEMO_SQL_CMD_NUM] = {
    {KEMO_SQL_BEGIN_TRAN, createSqlBeginTran, nullptr, nullptr, nullptr},
    {KEMO_SQL_COMMIT_TRAN, createSqlCommitTran, nullptr, nullptr, nullptr},
    {KEMO_SQL_ROLLBACK_TRAN, createSqlRollbackTran, nullptr, nullptr, nullptr},
    {KEMO_SQL_UPDATE_VERSION, createSqlUpdateVersion, nullptr, nullptr, nullptr},
    {KEMO_SQL_SET_DEFAULT_VERSION, createSqlSetDefaultVersion, nullptr, nullptr, nullptr},
    {KEMO_SQL_SET_DEFAULT_PRO_SN, createSqlSetDefaultProductSN, nullptr, nullptr, nullptr},
    {KEMO_SQL_QUERY_VERSION, createSqlQueryVersion, nullptr, procResultQueryVersion, nullptr},
    {KEMO_SQL_QUERY_PRO_SN, createSqlQueryProSN, nullptr, procResultQueryProSN, nullptr},
    {KEMO_SQL_CREATE_CFG_DB, createSqlCreateCfgDb, nullptr, nullptr, nullptr},
    {KEMO_SQL_CREATE_PRO_SN_TBL, createSqlCreateCfgProSNTbl, nullptr, nullptr, nullptr},
    {KEMO_SQL_INSERT_CFG_DB_INFO, createSqlInsertCfgDbInfo, nullptr, nullptr, nullptr},
    {KEMO_SQL_DELETE_CFG_DB_INFO, createSqlDeleteCfgDbInfo, nullptr, nullptr, nullptr},
    {KEMO_SQL_CREATE_VERS_TBL, createSqlCreateVersTbl, nullptr, nullptr, nullptr},
    {KEMO_SQL_QUERY_DB_INST, createSqlQueryDbInst, nullptr, procResultQueryDbInst, nullptr},
    {KEMO_SQL_SCAN, createSqlScan, preProcScan, procResultScan, nullptr},
    {KEMO_SQL_UPDATE_TBL_VERSION, createSqlUpdateTblVersion, nullptr, nullptr, nullptr},
    {KEMO_SQL_CREATE_TBL, createSqlCreateTbl, nullptr, nullptr, nullptr},
    {KEMO_SQL_QUERY_RECORD_VERSION, createSqlQueryRecordVersion, nullptr, procResultQueryRecordVersion,
     nullptr},
    {KEMO_SQL_UPGRADE, processSqlUpgrade, nullptr, nullptr, nullptr},
    {KEMO_SQL_UPDATE_SCHEMA_VERSION, createSqlUpdateSchemaVersion, nullptr, nullptr, nullptr},
    {KEMO_SQL_QUERY_VIEW, createSqlQueryView, nullptr, procResultQueryView, nullptr},
    {KEMO_SQL_SET, createSqlSet, preProcSet, nullptr, nullptr},
    {KEMO_SQL_CREATE_DB_INFO_TBL, createSqlCreateDbInfoTbl, nullptr, nullptr, nullptr},
    {KEMO_SQL_SET_DB_INFO, createSqlSetDbInfo, nullptr, nullptr, nullptr},
    {KEMO_SQL_QUERY_DB_INFO, createSqlQueryDbInfo, nullptr, procResultQueryDbInfo, nullptr},
    {KEMO_SQL_CREATE_TABLE, createSqlCreateTable, nullptr, nullptr, nullptr},
    {KEMO_SQL_DELETE_TABLE, createSqlDeleteTable, nullptr, nullptr, nullptr},
    {KEMO_SQL_QUERY_VIR_DB_INST, createSqlQueryVirDbInst, nullptr, procResultQueryVirDbInst, nullptr},
    {KEMO_SQL_QUERY_SINGLE_DB_INST, createSqlQuerySingleDbInst, nullptr, procResultQuerySingleDbInst,
     nullptr},
    {KEMO_SQL_CREATE_META_TBL, createSqlCreateMetaTbl, nullptr, nullptr, nullptr},
    {KEMO_SQL_GET_META_TBL_INFO, createSqGetMetaTblInfo, nullptr, procGetMetaTblInfoResult, nullptr},
    {KEMO_SQL_GET_META_FIELD_INFO, createSqGetMetaFieldInfo, nullptr, procGetMetaFieldInfoResult, nullptr},
    {KEMO_SQL_GET_ALL_SCHEMA_TBLS, createSqlGetAllSchemaTbls, nullptr, procGetSchemaTblsResult, nullptr},
    {KEMO_SQL_INSERT_SCHEMA_TABLE, createSqlInsertSchemaTable, nullptr, nullptr, nullptr},
    {KEMO_SQL_UPDATE_SCHEMA_TABLE, createSqlUpdateSchemaTable, nullptr, nullptr, nullptr},
    {KEMO_SQL_INSERT_SCHEMA_FIELD, createSqlInsertSchemaField, nullptr, nullptr, nullptr},
    {KEMO_SQL_UPDATE_SCHEMA_FIELD, createSqlUpdateSchemaField, nullptr, nullptr, nullptr},
    {KEMO_SQL_CREATE_TBL_BY_SCHEMA, createSqlCreateTblBySchema, nullptr, nullptr, nullptr},
    {KEMO_SQL_ADD_FIELD_BY_SCHEMA, createSqlAddFieldBySchema, nullptr, nullptr, nullptr},
    {KEMO_SQL_MULTI_INDEX, createSqlMultiIndex, nullptr, nullptr, nullptr},
    {KEMO_SQL_SINGLE_INDEX, createSqlSingleIndex, nullptr, nullptr, nullptr},
};

namespace {

// Must be raised when a command with a higher number is added: the completeness check rejects a
// row whose command lies above it.
constexpr uint64_t kLastCommand = KEMO_SQL_SINGLE_INDEX;
// The gaps in the header's command enum. Giving one of these numbers a row means removing it here
// and raising KEMO_SQL_CMD_NUM, or the build stops.
constexpr uint64_t kCommandsWithoutRow[] = {5, 8, 9, 11, 12, 16};
constexpr uint64_t kSlowSqlNs = 500000000ULL;  // 500 ms
constexpr size_t kDebugLineWidth = 140;

// Every command from 0 to the last has exactly one row, but the six that
// have none. (That every row has a builder is a unit test: a function's
// address is no constant expression under the sanitizers.)
constexpr bool commandTableIsComplete() {
  // Quadratic, but run at compile time only. Each command number is counted over the whole table,
  // so row order does not matter, while a duplicate or a forgotten row fails the build.
  for (uint64_t command = 0; command <= kLastCommand; command++) {
    bool withoutRow = false;
    for (uint64_t none : kCommandsWithoutRow) withoutRow = withoutRow || none == command;
    size_t rows = 0;
    for (const SqlExecFuncRow &row : g_sqlExecFuncTbl) {
      if (row.command == command) rows++;
      // The outer loop stops at kLastCommand, so a row with a higher number would go uncounted
      // without this test.
      if (row.command > kLastCommand) return false;
    }
    // Two rows for one command must not pass: searchSqlHandleFunc takes the first match and would
    // never reach the second.
    if (rows != (withoutRow ? 0u : 1u)) return false;
  }
  return true;
}
// Here 46 + 1 - 6 = 41. If the initializer list were shorter than the array, the rest would be
// zero rows, which read as extra rows for command 0 and fail the next assertion.
static_assert(KEMO_SQL_CMD_NUM ==
                  kLastCommand + 1 - sizeof(kCommandsWithoutRow) / sizeof(kCommandsWithoutRow[0]),
              "41 rows: commands 0 to 46 but the six without one");
static_assert(commandTableIsComplete(), "one row per command");

// Exception types of processException (server control).
constexpr uint32_t kExceptSqlExec = 0;
constexpr uint32_t kExceptSqliteFile = 3;
constexpr uint32_t kExceptMediaFull = 5;
constexpr uint32_t kExceptMalformed = 6;

// Fallback that kemoDoSqliteFault passes along with the hand-off. Its -1 is discarded there, so
// the caller of the failed step still gets the SQLite code.
int32_t noExceptionHandler(uint32_t errorType, void *) {
  KEMO_LOG(LOG_LEVEL_WARN, "sqlite exception(%u) raised, no exception handler registered.", errorType);
  return -1;
}

// Sets only the four functions and the text buffer. Everything else, such as bindCount,
// scratchUsed and conn, has to start as zero from the allocation: the helpers count up from it and
// execSql takes a null conn to mean the context's connection.
SqlExec *createSqlExec(uint64_t sqlCommand) {
  auto *exec = static_cast<SqlExec *>(allocKemoMem(static_cast<int32_t>(sizeof(SqlExec))));
  if (exec == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create sql exec sql fail, malloc mem fail.");
    return nullptr;
  }
  if (searchSqlHandleFunc(sqlCommand, &exec->createSql, &exec->preProc, &exec->procRow, &exec->onDone) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "create sql exec sql fail, search handle function fail.");
    // The text buffer does not exist yet at this point, so only the struct is released.
    freeKemoMemSub(exec);
    return nullptr;
  }
  exec->sql = static_cast<char *>(allocKemoMem(static_cast<int32_t>(KEMO_SQL_TEXT_SIZE)));
  if (exec->sql == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "create sql exec sql fail, malloc mem fail.");
    freeKemoMemSub(exec);
    return nullptr;
  }
  return exec;
}

// The text goes first because its pointer is stored in exec. Cached statements are not touched;
// they belong to the context.
void freeSqlExec(SqlExec *exec) {
  if (exec == nullptr) return;
  freeKemoMemSub(exec->sql);
  freeKemoMemSub(exec);
}

// The text of exec at debug level, 140 characters a line.
void logSqlText(const SqlExec *exec, size_t length) {
  if (length <= 1) return;
  // Rounds up: 140 characters give 139 / 140 + 1 = 1 line, 141 give 140 / 140 + 1 = 2.
  size_t lines = (length - 1) / kDebugLineWidth + 1;
  for (size_t i = 0; i < lines; i++) {
    const char *start = exec->sql + i * kDebugLineWidth;
    // The last piece is usually shorter than the line width, so its length is measured and passed
    // as the precision of the format.
    int width = static_cast<int>(strnlen(start, kDebugLineWidth));
    if (i == 0) {
      KEMO_LOG(LOG_LEVEL_DBG, "EXECUTE SQL: %.*s", width, start);
    } else {
      KEMO_LOG(LOG_LEVEL_DBG, "%.*s", width, start);
    }
  }
}

// Used after a failed step. The whole text is logged, then the part behind the failed statement,
// which execSql will not run.
void showExecSql(const SqlExec *exec, const DbProcReqContext *, const char *unexecutedTail) {
  if (strnlen(exec->sql, KEMO_SQL_TEXT_SIZE) > 1) KEMO_LOG(LOG_LEVEL_INFO, "EXECUTE SQL :%s", exec->sql);
  if (unexecutedTail != nullptr && unexecutedTail[0] != '\0') {
    KEMO_LOG(LOG_LEVEL_INFO, "Nextsql : %s", unexecutedTail);
  }
}

// Binds the values the builder left for statement number `statement`.
int32_t bindBuilderValues(const SqlExec *exec, uint32_t statement, sqlite3_stmt *stmt) {
  // The whole list is scanned for every statement, so a builder may leave its values in any order.
  // If two name the same parameter, the later one wins.
  for (uint32_t i = 0; i < exec->bindCount; i++) {
    const SqlBindValue &value = exec->binds[i];
    if (value.statement != statement) continue;
    // SQLITE_TRANSIENT makes SQLite take its own copy. A cached statement keeps its bindings after
    // the command has ended, when the scratch buffer the text may point into is already freed.
    int rc = value.isText != 0 ? sqlite3_bind_text(stmt, value.index, value.text,
                                                   static_cast<int>(value.length), SQLITE_TRANSIENT)
                               : sqlite3_bind_int64(stmt, value.index, value.number);
    if (rc != SQLITE_OK) return rc;
  }
  return 0;
}

// ---- statements a write package keeps prepared ----------------------------------------------

// A cached statement whose text begins the rest of the text (a cached text
// always ends with ";", so a match is a whole statement): reset, unbound.
bool takeCachedStmt(DbProcReqContext *context, const char *text, size_t length, sqlite3_stmt **stmt,
                    const char **tail) {
  for (uint32_t i = 0; i < context->stmtCacheCount; i++) {
    const char *cached = sqlite3_sql(context->stmtCache[i]);
    size_t cachedLength = cached != nullptr ? strlen(cached) : 0;
    // The length test comes before memcmp so that the comparison stays inside the remaining text.
    // The match is byte for byte: a builder gets reuse only when it binds its changing values
    // instead of writing them into the text.
    if (cachedLength == 0 || cachedLength > length || memcmp(cached, text, cachedLength) != 0) continue;
    (void)sqlite3_clear_bindings(context->stmtCache[i]);
    *stmt = context->stmtCache[i];
    *tail = text + cachedLength;
    // Resetting a statement does not drop its bindings, hence the clearing above; otherwise a
    // parameter left unbound this time would keep the value of an earlier request.
    return true;
  }
  return false;
}

// Keeps stmt prepared for the package's later requests: only on a write
// package's context (which holds its pooled connection until it is
// destroyed), for a statement whose text ends with ";", while there is room.
bool cacheStmt(DbProcReqContext *context, sqlite3 *conn, sqlite3_stmt *stmt) {
  // A null stmt comes from text without a statement. Requiring the context's own connection keeps
  // statements of another connection out of the cache. When the cache is full, new statements are
  // simply finalized after use.
  if (stmt == nullptr || context->stmtCacheOn == 0 || conn != context->conn ||
      context->stmtCacheCount >= KEMO_CTX_STMT_CACHE) {
    return false;
  }
  const char *text = sqlite3_sql(stmt);
  size_t length = text != nullptr ? strlen(text) : 0;
  // Without the closing semicolon a prefix match could end inside a longer statement: a cached
  // "DELETE FROM t" would also match the start of "DELETE FROM t2;".
  if (length == 0 || text[length - 1] != ';') return false;
  // From here the context owns the statement, and it stays prepared until sqlFinalizeCachedStmts.
  context->stmtCache[context->stmtCacheCount++] = stmt;
  return true;
}

// Relies on stmtCached describing this very statement; execSql sets it anew for each one. The
// return code is dropped because reset and finalize only repeat the error of the last step, which
// the caller already has.
void releaseStmt(sqlite3_stmt *stmt, const SqlExec *exec) {
  if (exec->stmtCached != 0) {
    (void)sqlite3_reset(stmt);
  } else {
    (void)sqlite3_finalize(stmt);
  }
}

// Without a row handler, result rows are stepped over and count as success.
int32_t handleResultRow(sqlite3_stmt *statement, const SqlExec *exec, DbProcReqContext *context) {
  if (exec->procRow == nullptr) return 0;
  return exec->procRow(statement, context);
}

int32_t checkSqlResult(sqlite3_stmt *statement, const SqlExec *exec, DbProcReqContext *context) {
  if (exec->onDone == nullptr) return 0;
  return exec->onDone(statement, context);
}

}  // namespace

int32_t searchSqlHandleFunc(uint64_t sqlCommand, SqlCreateFunc *createSql, SqlStmtFunc *preProc,
                            SqlStmtFunc *procRow, SqlStmtFunc *onDone) {
  // A linear search is enough for 41 rows. When no row matches, the four outputs are left
  // unwritten.
  for (const SqlExecFuncRow &row : g_sqlExecFuncTbl) {
    if (row.command != sqlCommand) continue;
    *createSql = row.createSql;
    *preProc = row.preProc;
    *procRow = row.procRow;
    *onDone = row.onDone;
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no create sql func of opcode(%lu)",
           static_cast<unsigned long>(sqlCommand));
  return -1;
}

// Builds the text, runs it and frees the execution on success and failure alike. Transactions are
// commands of their own, so a caller that needs several commands to be atomic has to issue begin
// and commit around them on the same context.
int32_t execSqliteCmd(uint64_t sqlCommand, void *input, DbProcReqContext *context) {
  unsigned long command = static_cast<unsigned long>(sqlCommand);
  if (context == nullptr || context->conn == nullptr) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "exec sqlite cmd(%llu) fail, sqlite conn is NULL.",
                     static_cast<unsigned long long>(sqlCommand));
    return -1;
  }
  SqlExec *exec = createSqlExec(sqlCommand);
  if (exec == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "exec sqlite cmd(%lu) fail, create sql exec fail.", command);
    return -1;
  }
  int32_t ret = exec->createSql(exec, input, context);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "exec sqlite cmd(%lu) fail, create sql fail.", command);
    // Whatever code the builder returned is flattened to -1, so a positive result from this
    // function comes from a failed step.
    ret = -1;
  } else {
    ret = execSql(exec, context);
    if (ret != 0) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                       "exec sqlite cmd(%lu) fail, exec sql fail.", command);
    }
  }
  freeSqlExec(exec);
  return ret;
}

// Walks the text one statement at a time: take from the cache or prepare, bind, step, move on. It
// stops at the first failure; statements that already ran keep their effect unless the caller
// rolls back an open transaction.
int32_t execSql(SqlExec *exec, DbProcReqContext *context) {
  uint64_t startNs = DRUK_GetNanoSecond();
  size_t length = strnlen(exec->sql, KEMO_SQL_TEXT_SIZE);
  logSqlText(exec, length);
  sqlite3 *conn = exec->conn != nullptr ? exec->conn : context->conn;
  const char *cursor = exec->sql;
  const char *end = exec->sql + length;
  // statementNo is the number builders use in SqlBindValue.statement, so it has to advance by one
  // per statement of the text, cached or not.
  for (uint32_t statementNo = 0;; statementNo++) {
    // The normal way out. An empty text arrives here at once and succeeds without running
    // anything.
    if (cursor >= end) {
      unsigned long costUs = static_cast<unsigned long>((DRUK_GetNanoSecond() - startNs) / 1000);
      // The cost is in microseconds and the limit in nanoseconds: 600000 us becomes 600000000,
      // above 500000000, and is logged at info level. Exactly 500 ms is not.
      if (costUs * 1000 > kSlowSqlNs) {
        KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                         "KEMO_PERF:cost time: %lu us.", costUs);
      }
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO_PERF:cost time: %lu us.", costUs);
      return 0;
    }
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    // Kept for the log lines, since cursor moves on before the statement is bound and stepped.
    const char *at = cursor;
    exec->stmtCached = 0;
    if (takeCachedStmt(context, cursor, static_cast<size_t>(end - cursor), &stmt, &tail)) {
      exec->stmtCached = 1;
    } else {
      // SQLite compiles only the first statement and points tail behind it, which is how a text of
      // several statements is split. On failure stmt stays null, so there is nothing to release.
      int rc = sqlite3_prepare_v2(conn, cursor, static_cast<int>(end - cursor), &stmt, &tail);
      if (rc != SQLITE_OK) {
        KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                         "sqlite prepare sql fail:%s,sql:%s", sqlite3_errmsg(conn), at);
        context->lastSqliteResult = rc;
        return -1;
      }
      exec->stmtCached = cacheStmt(context, conn, stmt) ? 1 : 0;
    }
    // Advanced before stepping, so that after a failed step cursor already marks the unexecuted
    // rest for showExecSql.
    cursor = tail != nullptr ? tail : end;
    // Text of only spaces or comments prepares without error but yields no statement. That is
    // taken as the end of the command, and no cost line is logged.
    if (stmt == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "May contain spaces at the end of sql when exec sql(=%s).", exec->sql);
      return 0;
    }
    // The builder's values go in first, so the optional binder can add to them or overwrite them.
    // The binder runs for every statement of the text, not just the first.
    int32_t ret = bindBuilderValues(exec, statementNo, stmt);
    if (ret == 0 && exec->preProc != nullptr) ret = exec->preProc(stmt, context);
    if (ret != 0) {
      releaseStmt(stmt, exec);
      KEMO_LOG(LOG_LEVEL_WARN, "handle sql:%s before exec fail", at);
      // The context keeps the detailed code, from SQLite or from the binder, while the caller sees
      // only -1.
      context->lastSqliteResult = ret;
      return -1;
    }
    ret = stepExecSql(stmt, exec, context);
    if (ret != 0) {
      showExecSql(exec, context, cursor);
      context->lastSqliteResult = ret;
      return ret;
    }
  }
}

// Takes over the release of the statement on every path; the caller must not touch it afterwards.
// A handler failure gives -1 and raises no exception, a failed step gives its SQLite code and
// raises one.
int32_t stepExecSql(sqlite3_stmt *statement, SqlExec *exec, DbProcReqContext *context) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (handleResultRow(statement, exec, context) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "handle sqlite result fail.");
      releaseStmt(statement, exec);
      return -1;
    }
  }
  if (rc == SQLITE_DONE) {
    // Runs before the release because the completion check receives the statement itself.
    int32_t ret = checkSqlResult(statement, exec, context);
    if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "handle sqlite result fail.");
    releaseStmt(statement, exec);
    return ret;
  }
  // The connection has to be read from the statement before it is released, as a finalized
  // statement may no longer be used.
  sqlite3 *conn = sqlite3_db_handle(statement);
  // Copied, because the message belongs to the connection and later calls on it, the release or
  // those of an exception handler, can replace it.
  std::string message = sqlite3_errmsg(conn);
  // Released before the exception is raised, so the handler does not meet a statement still in
  // progress on the context's connection.
  releaseStmt(statement, exec);
  kemoDoSqliteFault(rc, context);
  KEMO_LOG(LOG_LEVEL_WARN, "sqlite step sql fail, dbId=%d, opCode=%d, (return code=%d, error msg is:%s).",
           context->dbId, static_cast<int>(context->opType), rc, message.c_str());
  return rc;
}

// Has to run while the connection is still open, since the statements belong to it. Setting the
// count to zero makes a second call harmless and lets the cache fill again.
void sqlFinalizeCachedStmts(DbProcReqContext *context) {
  if (context == nullptr) return;
  for (uint32_t i = 0; i < context->stmtCacheCount; i++) {
    (void)sqlite3_finalize(context->stmtCache[i]);
    context->stmtCache[i] = nullptr;
  }
  context->stmtCacheCount = 0;
}

void kemoDoSqliteFault(int32_t stepResult, DbProcReqContext *context) {
  uint32_t type = kExceptSqlExec;
  // For example the extended code 1032 is 4 * 256 + 8; its low byte 8 is SQLITE_READONLY, so type
  // 3 is raised.
  switch (stepResult & 0xFF) {  // extended codes keep the primary code in the low byte
    case SQLITE_READONLY:
      type = kExceptSqliteFile;
      break;
    case SQLITE_CORRUPT:
      type = kExceptMalformed;
      break;
    case SQLITE_FULL:
      type = kExceptMediaFull;
      break;
    // All other codes, SQLITE_BUSY among them, keep the general type 0.
    default:
      break;
  }
  (void)callServHandOff(g_servHandOffs.processException, noExceptionHandler, type,
                        static_cast<void *>(context));
}

// ---- builder helpers ----------------------------------------------------------------------

int32_t sqlAppend(SqlExec *exec, const char *format, ...) {
  // The end of the text is found anew on each call, so builders may mix this with sqlAppendIdent
  // freely. It depends on the buffer always ending in a NUL.
  size_t used = strnlen(exec->sql, KEMO_SQL_TEXT_SIZE);
  size_t room = KEMO_SQL_TEXT_SIZE - used;
  va_list ap;
  va_start(ap, format);
  int written = vsnprintf(exec->sql + used, room, format, ap);
  va_end(ap);
  // vsnprintf returns the length it needed, without the NUL. With 6 bytes of room, 5 characters
  // fit and 6 are refused.
  if (written < 0 || static_cast<size_t>(written) >= room) {
    // Takes back the partly written piece, leaving the text as it was before the call.
    exec->sql[used] = '\0';
    return -1;
  }
  return 0;
}

int32_t quoteSqlIdent(char *buffer, size_t size, const char *name) {
  // Even an empty name needs three bytes: two quotes and the NUL.
  if (buffer == nullptr || name == nullptr || size < 3) return -1;
  size_t out = 0;
  buffer[out++] = '"';
  for (const char *p = name; *p != '\0'; p++) {
    size_t need = *p == '"' ? 2 : 1;
    // With size 5 the name ab passes: 1 + 1 + 2 = 4, then 2 + 1 + 2 = 5. A third character would
    // need 6 and is refused. On refusal the buffer holds an unfinished identifier without a NUL.
    if (out + need + 2 > size) return -1;  // room for the closing quote and the NUL
    buffer[out++] = *p;
    if (*p == '"') buffer[out++] = '"';
  }
  buffer[out++] = '"';
  buffer[out] = '\0';
  // The length counts both quotes but not the NUL, so ab gives 4.
  return static_cast<int32_t>(out);
}

int32_t sqlAppendIdent(SqlExec *exec, const char *name) {
  if (name == nullptr) return -1;
  size_t used = strnlen(exec->sql, KEMO_SQL_TEXT_SIZE);
  if (quoteSqlIdent(exec->sql + used, KEMO_SQL_TEXT_SIZE - used, name) < 0) {
    // quoteSqlIdent may stop without writing a NUL, so the text is cut back to its old end here.
    exec->sql[used] = '\0';
    return -1;
  }
  return 0;
}

namespace {
// Hands out the next slot, cleared, or null once 16 are taken. Slots are never given back during a
// command.
SqlBindValue *nextBind(SqlExec *exec, uint32_t statement, int32_t index) {
  if (exec->bindCount >= KEMO_SQL_BIND_MAX) return nullptr;
  SqlBindValue *value = &exec->binds[exec->bindCount++];
  *value = SqlBindValue{};
  value->statement = statement;
  value->index = index;
  return value;
}
}  // namespace

// Stores the pointer, not the characters, and needs no NUL since the length is kept. A null text
// is refused before a slot is used up; length 0 binds an empty text, not NULL.
int32_t sqlBindText(SqlExec *exec, uint32_t statement, int32_t index, const char *text, uint32_t length) {
  if (text == nullptr) return -1;
  SqlBindValue *value = nextBind(exec, statement, index);
  if (value == nullptr) return -1;
  value->isText = 1;
  value->text = text;
  value->length = length;
  return 0;
}

int32_t sqlBindInt64(SqlExec *exec, uint32_t statement, int32_t index, int64_t number) {
  SqlBindValue *value = nextBind(exec, statement, index);
  if (value == nullptr) return -1;
  // isText stays 0 from the clearing in nextBind, which is what makes bindBuilderValues choose the
  // integer call.
  value->number = number;
  return 0;
}

const char *sqlScratchCopy(SqlExec *exec, const char *text) {
  if (text == nullptr) return nullptr;
  // A text of 256 characters or more measures 256 here and then fails the next test because of its
  // NUL, so nothing is cut short silently.
  size_t length = strnlen(text, KEMO_SQL_SCRATCH_SIZE);
  // With 200 bytes used, 55 characters fit exactly (200 + 55 + 1 = 256) and 56 do not.
  if (exec->scratchUsed + length + 1 > KEMO_SQL_SCRATCH_SIZE) return nullptr;
  char *copy = exec->scratch + exec->scratchUsed;
  memcpy(copy, text, length);
  copy[length] = '\0';
  exec->scratchUsed += static_cast<uint32_t>(length + 1);
  return copy;
}

// ---- keys -----------------------------------------------------------------------------------

namespace {
// Returns 0 to 15, or -1 for any other character, which the parser takes as a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int32_t kemoParseKeyU64(const char *text, uint32_t length, uint64_t *value) {
  // strnlen falls short of length when a NUL lies inside the key, so such a key is refused rather
  // than read up to the NUL.
  if (text == nullptr || value == nullptr || length == 0 || strnlen(text, length) != length) return -1;
  uint64_t result = 0;
  uint32_t base = 10;
  uint32_t i = 0;
  // A bare "0x" is too short for this branch and fails as decimal at the x. A leading zero alone
  // does not change the base: "010" is ten.
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < length; i++) {
    int digit = base == 16 ? hexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return -1;
    // Tested before multiplying, as the product would wrap. After 1844674407370955161 the digit 5
    // is accepted and gives the 64-bit maximum; with 6 the bound drops to 1844674407370955160 and
    // the key is refused.
    if (result > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) return -1;
    result = result * base + static_cast<uint64_t>(digit);
  }
  *value = result;
  return 0;
}

int32_t kemoParseKeyS64(const char *text, uint32_t length, int64_t *value) {
  if (text == nullptr || value == nullptr || length == 0) return -1;
  bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  // The sign is stripped and the rest must be a full unsigned number, so "-" alone and "--5" fail,
  // while "-0x10" gives -16.
  if (kemoParseKeyU64(text + (negative ? 1 : 0), length - (negative ? 1 : 0), &magnitude) != 0) return -1;
  if (negative) {
    // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic avoids
    // signed overflow for that smallest value.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return -1;
    *value = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return -1;
    *value = static_cast<int64_t>(magnitude);
  }
  return 0;
}

int32_t kemoKeyBindValue(uint16_t keyType, const char *key, uint32_t keyLength, int64_t *number,
                         bool *isText) {
  if (key == nullptr || number == nullptr || isText == nullptr) return -1;
  *isText = false;
  // These types are signed, so a key above INT64_MAX fails here although the unsigned types would
  // take it.
  if (keyType <= 3) {
    if (kemoParseKeyS64(key, keyLength, number) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "bind key failed, key(%.*s) is not a number of type %u.",
               static_cast<int>(keyLength), key, static_cast<unsigned>(keyType));
      return -1;
    }
    return 0;
  }
  // number is left unwritten for text keys; the caller has to look at isText first.
  if (keyType == 8 || keyType == 9) {
    *isText = true;
    return 0;
  }
  // Only types 4 to 7 and 10 get this far, since 8 and 9 have already returned.
  if (keyType <= 10) {
    uint64_t value = 0;
    if (kemoParseKeyU64(key, keyLength, &value) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "bind key failed, key(%.*s) is not a number of type %u.",
               static_cast<int>(keyLength), key, static_cast<unsigned>(keyType));
      return -1;
    }
    *number = static_cast<int64_t>(value);
    // Values above INT64_MAX turn negative when stored: 18446744073709551615 binds as -1. Equality
    // still works if rows are written the same way, but SQLite orders them as signed numbers.
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "bind param failed, unknown type:%d.", static_cast<int>(keyType));
  return -1;
}

// A text key is bound by pointer through sqlBindText, so key must stay valid until the command has
// run. Numeric keys are converted here and need not outlive the call.
int32_t sqlBindKey(SqlExec *exec, uint32_t statement, int32_t index, uint16_t keyType, const char *key,
                   uint32_t keyLength) {
  int64_t number = 0;
  bool isText = false;
  if (kemoKeyBindValue(keyType, key, keyLength, &number, &isText) != 0) return -1;
  return isText ? sqlBindText(exec, statement, index, key, keyLength)
                : sqlBindInt64(exec, statement, index, number);
}
