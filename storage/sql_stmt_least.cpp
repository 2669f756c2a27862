// Least versions of the scan and write-batch statements: each
// builder refuses with a line naming its command, so the command fails
// before SQLite is touched; the binders and row handlers are never reached.
// The caller's thread; no state.
#include "platform/dbg_log.h"
#include "storage/sql_stmt.h"

namespace {

int32_t notBuiltYet(uint64_t command) {
  KEMO_LOG(LOG_LEVEL_WARN, "sql command(%llu) has no statement builder yet.",
           static_cast<unsigned long long>(command));
  return -1;
}

}  // namespace

int32_t createSqlScan(SqlExec *, void *, DbProcReqContext *) { return notBuiltYet(KEMO_SQL_SCAN); }
int32_t preProcScan(sqlite3_stmt *, DbProcReqContext *) { return -1; }
int32_t procResultScan(sqlite3_stmt *, DbProcReqContext *) { return -1; }
int32_t createSqlSet(SqlExec *, void *, DbProcReqContext *) { return notBuiltYet(KEMO_SQL_SET); }
int32_t preProcSet(sqlite3_stmt *, DbProcReqContext *) { return -1; }
