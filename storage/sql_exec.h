// SQL executor: the only path by which the server runs SQL against its
// SQLite files. Every statement is one numbered SQL command, a row of
// g_sqlExecFuncTbl: a builder writes the statement text (one or more
// statements separated by ";") and the values to bind, an optional binder
// runs before each statement is stepped, a row handler takes every result
// row and a completion check runs when a statement is done. A failed step
// raises the server exception of its SQLite code (processException of server
// control, reached through the hand-off record messaging/serv_handoff.h).
// Runs on the caller's thread against the connection its context borrowed;
// no lock; the only shared state is the rate-limit buckets of the log sites.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "storage/req_context.h"

constexpr uint32_t KEMO_SQL_TEXT_SIZE = 4096;    // statement text buffer of one SQL command
constexpr uint32_t KEMO_SQL_BIND_MAX = 16;       // values a builder may leave for binding
constexpr uint32_t KEMO_SQL_SCRATCH_SIZE = 256;  // texts a builder derives for binding

// SQL command numbers (g_sqlExecFuncTbl).
enum : uint64_t {
  KEMO_SQL_BEGIN_TRAN = 0,
  KEMO_SQL_COMMIT_TRAN = 1,
  KEMO_SQL_ROLLBACK_TRAN = 2,
  KEMO_SQL_UPDATE_VERSION = 3,
  KEMO_SQL_QUERY_VERSION = 4,
  KEMO_SQL_SET_DEFAULT_VERSION = 6,
  KEMO_SQL_SCAN = 7,
  KEMO_SQL_UPDATE_TBL_VERSION = 10,
  KEMO_SQL_CREATE_CFG_DB = 13,
  KEMO_SQL_INSERT_CFG_DB_INFO = 14,
  KEMO_SQL_DELETE_CFG_DB_INFO = 15,
  KEMO_SQL_CREATE_VERS_TBL = 17,
  KEMO_SQL_CREATE_TBL = 18,
  KEMO_SQL_QUERY_DB_INST = 19,
  KEMO_SQL_QUERY_RECORD_VERSION = 20,
  KEMO_SQL_UPGRADE = 21,
  KEMO_SQL_UPDATE_SCHEMA_VERSION = 22,
  KEMO_SQL_CREATE_PRO_SN_TBL = 23,
  KEMO_SQL_QUERY_PRO_SN = 24,
  KEMO_SQL_SET_DEFAULT_PRO_SN = 25,
  KEMO_SQL_QUERY_VIEW = 26,
  KEMO_SQL_SET = 27,
  KEMO_SQL_CREATE_DB_INFO_TBL = 28,
  KEMO_SQL_SET_DB_INFO = 29,
  KEMO_SQL_QUERY_DB_INFO = 30,
  KEMO_SQL_CREATE_TABLE = 31,
  KEMO_SQL_DELETE_TABLE = 32,
  KEMO_SQL_QUERY_VIR_DB_INST = 33,
  KEMO_SQL_QUERY_SINGLE_DB_INST = 34,
  KEMO_SQL_CREATE_META_TBL = 35,
  KEMO_SQL_GET_META_TBL_INFO = 36,
  KEMO_SQL_GET_META_FIELD_INFO = 37,
  KEMO_SQL_INSERT_SCHEMA_TABLE = 38,
  KEMO_SQL_UPDATE_SCHEMA_TABLE = 39,
  KEMO_SQL_INSERT_SCHEMA_FIELD = 40,
  KEMO_SQL_UPDATE_SCHEMA_FIELD = 41,
  KEMO_SQL_CREATE_TBL_BY_SCHEMA = 42,
  KEMO_SQL_ADD_FIELD_BY_SCHEMA = 43,
  KEMO_SQL_GET_ALL_SCHEMA_TBLS = 44,
  KEMO_SQL_MULTI_INDEX = 45,
  KEMO_SQL_SINGLE_INDEX = 46,
};

// One value a builder leaves for binding: parameter `index` (from 1) of
// statement `statement` (from 0) of the text. Texts are bound as copies; the
// text must live until the command ends (the input, or the scratch buffer).
struct SqlBindValue {
  uint32_t statement;
  int32_t index;
  uint8_t isText;
  int64_t number;
  const char *text;
  uint32_t length;
};

struct SqlExec;
typedef int32_t (*SqlCreateFunc)(SqlExec *exec, void *input, DbProcReqContext *context);
typedef int32_t (*SqlStmtFunc)(sqlite3_stmt *statement, DbProcReqContext *context);

// One execution, made and freed by execSqliteCmd.
struct SqlExec {
  char *sql;      // KEMO_SQL_TEXT_SIZE bytes, zero-filled
  sqlite3 *conn;  // copied from the context by every builder
  SqlCreateFunc createSql;
  SqlStmtFunc preProc;  // binder, before each statement is stepped; may be absent
  SqlStmtFunc procRow;  // per result row; may be absent
  SqlStmtFunc onDone;   // when a statement is done; may be absent
  uint32_t bindCount;
  SqlBindValue binds[KEMO_SQL_BIND_MAX];
  uint32_t scratchUsed;
  char scratch[KEMO_SQL_SCRATCH_SIZE];
  uint8_t stmtCached;  // the statement being stepped stays prepared (reset, not finalized)
};

struct SqlExecFuncRow {
  uint64_t command;
  SqlCreateFunc createSql;
  SqlStmtFunc preProc;
  SqlStmtFunc procRow;
  SqlStmtFunc onDone;
};
constexpr size_t KEMO_SQL_CMD_NUM = 41;
extern const SqlExecFuncRow g_sqlExecFuncTbl[KEMO_SQL_CMD_NUM];

// Runs SQL command sqlCommand with input on the context's connection. 0 when
// every statement ran to completion; -1 when the context has no connection,
// the command has no row, the builder, a prepare, the binder, a row handler
// or a completion check fails; else the SQLite code of the failed step, after
// its exception was raised. Failures are kept in context->lastSqliteResult.
int32_t execSqliteCmd(uint64_t sqlCommand, void *input, DbProcReqContext *context);
// Finalizes the statements a write package's context kept prepared.
void sqlFinalizeCachedStmts(DbProcReqContext *context);
// Maps a failed step's SQLite code to an exception type (8 -> 3, 11 -> 6,
// 13 -> 5, any other -> 0) and raises it with the context.
void kemoDoSqliteFault(int32_t stepResult, DbProcReqContext *context);

// The functions of command sqlCommand's row; 0, or -1 for no row.
int32_t searchSqlHandleFunc(uint64_t sqlCommand, SqlCreateFunc *createSql, SqlStmtFunc *preProc,
                            SqlStmtFunc *procRow, SqlStmtFunc *onDone);
// Runs the statements of exec's text in order (see execSqliteCmd).
int32_t execSql(SqlExec *exec, DbProcReqContext *context);
// Steps one prepared statement to its end and finalizes it; 0, -1 for a
// handler failure, else the failed step's SQLite code.
int32_t stepExecSql(sqlite3_stmt *statement, SqlExec *exec, DbProcReqContext *context);

// ---- builder helpers: each refuses (-1) text that would not fit the buffer ----
// Appends formatted text.
int32_t sqlAppend(SqlExec *exec, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends name as an SQL identifier: in double quotes, inner quotes doubled.
int32_t sqlAppendIdent(SqlExec *exec, const char *name);
// Leaves a value for parameter index of statement statement.
int32_t sqlBindText(SqlExec *exec, uint32_t statement, int32_t index, const char *text, uint32_t length);
int32_t sqlBindInt64(SqlExec *exec, uint32_t statement, int32_t index, int64_t number);
// Copies text into the execution's scratch buffer; the copy, or null when it
// does not fit.
const char *sqlScratchCopy(SqlExec *exec, const char *text);
// Writes name into buffer (size bytes) as an SQL identifier; the length
// written, or -1 when it does not fit.
int32_t quoteSqlIdent(char *buffer, size_t size, const char *name);

// ---- keys of rows -------------------------------------------------------------
// Strict numbers of key texts: decimal digits only (a leading "-" for the
// signed form, "0x" and hex digits as the platform's converters accept), the
// whole length, no overflow. 0, or -1 with nothing stored.
int32_t kemoParseKeyU64(const char *text, uint32_t length, uint64_t *value);
int32_t kemoParseKeyS64(const char *text, uint32_t length, int64_t *value);
// Leaves the key of a row for binding by the key type of its table: types 0
// to 3 as a signed number, 4 to 7 and 10 as an unsigned number (its 64-bit
// pattern), 8 and 9 as the text; a number that does not parse strictly or a
// type above 10 fails (-1, logged).
// The value a key binds as, by the same rules: *isText, or *number. 0 / -1.
int32_t kemoKeyBindValue(uint16_t keyType, const char *key, uint32_t keyLength, int64_t *number,
                         bool *isText);
int32_t sqlBindKey(SqlExec *exec, uint32_t statement, int32_t index, uint16_t keyType, const char *key,
                   uint32_t keyLength);
