// SQLite storage operations and their registration (init-flow row "init
// sqlite"). The handlers run on the thread that owns the context and touch
// only its borrowed connection.
#include "storage/sqlite_ops.h"

#include <cstring>

#include "platform/dbg_log.h"
#include "syslib/boundstr/boundstr.h"

namespace {

constexpr uint32_t CURRENT_SCHEMA_VERSION = 20170937;

const DbDiskOpRow s_sqliteOperTbl[] = {
    {KEMO_DISK_OP_SQL_UPGRADE, nullptr, execSqlUpgrade, nullptr},
    {KEMO_DISK_OP_SCHEMA_VERSION, nullptr, updateSchemaVersion, nullptr},
};

// What an upgrade statement adds is there already: the file went through
// this line before (an upgrade stopped half-way, or the same line reached
// two copies of the file).
bool isAlreadyApplied(sqlite3 *conn) {
  const char *message = sqlite3_errmsg(conn);
  return sqlite3_errcode(conn) == SQLITE_ERROR && message != nullptr &&
         (strstr(message, "already exists") != nullptr ||
          strstr(message, "duplicate column name") != nullptr);
}

// Where the statement starting at text ends: after the first ";" that
// completes it (quotes, comments and triggers taken into account), else at
// the end of the text. A failed prepare does not say where its statement
// ended, so the next one is found this way.
const char *statementEnd(const char *text) {
  char buffer[KEMO_SQL_TEXT_SIZE];
  size_t length = strnlen(text, sizeof(buffer) - 1);
  for (size_t i = 0; i < length; i++) {
    if (text[i] != ';') continue;
    memcpy(buffer, text, i + 1);
    buffer[i + 1] = '\0';
    if (sqlite3_complete(buffer) != 0) return text + i + 1;
  }
  return text + length;
}

// Runs every statement of text, stepping each to its end. 0, or the SQLite
// result of the first statement that failed (for another reason than being
// applied already, when that is tolerated).
int32_t runStatements(DbProcReqContext *context, const char *text, bool tolerateApplied) {
  const char *next = text;
  while (next != nullptr && *next != '\0') {
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    int rc = sqlite3_prepare_v2(context->conn, next, -1, &stmt, &tail);
    bool prepared = rc == SQLITE_OK;
    if (prepared && stmt != nullptr) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    bool applied = rc != SQLITE_OK && tolerateApplied && isAlreadyApplied(context->conn);
    if (rc != SQLITE_OK) {
      KEMO_LOG(applied ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, "exec sql statement failed(%d:%s), dbid(%d).", rc,
               sqlite3_errmsg(context->conn), context->dbId);
    }
    (void)sqlite3_finalize(stmt);
    context->lastSqliteResult = rc;
    if (rc != SQLITE_OK && !applied) return rc;
    const char *after = prepared ? tail : statementEnd(next);
    if (after == nullptr || after <= next) break;
    next = after;
  }
  return 0;
}

}  // namespace

int32_t initSqlite(void) {
  return regDbDiskOps(s_sqliteOperTbl,
                      static_cast<uint32_t>(sizeof(s_sqliteOperTbl) / sizeof(s_sqliteOperTbl[0])));
}

int32_t execSqlUpgrade(ArchiveObj *, DbProcReqContext *context) {
  if (context == nullptr || context->conn == nullptr || context->result == nullptr) return -1;
  const char *text = static_cast<const char *>(context->result);
  if (strnlen(text, KEMO_SQL_TEXT_SIZE) >= KEMO_SQL_TEXT_SIZE) {
    KEMO_LOG(LOG_LEVEL_WARN, "upgrade sql text of db(%d) is too long to run.", context->dbId);
    return -1;
  }
  return runStatements(context, text, true);
}

int32_t updateSchemaVersion(ArchiveObj *, DbProcReqContext *context) {
  if (context == nullptr || context->conn == nullptr) return -1;
  char text[96] = {};
  (void)snprintf_s(text, sizeof(text), sizeof(text) - 1,
                   "UPDATE db_snapshot_version_tbl SET schema_version = %d;",
                   static_cast<int>(CURRENT_SCHEMA_VERSION));
  return runStatements(context, text, false);
}
