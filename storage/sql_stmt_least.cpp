// Least versions of the scan, write-batch, table and schema statements: each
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
int32_t createSqlCreateTbl(SqlExec *, void *, DbProcReqContext *) { return notBuiltYet(KEMO_SQL_CREATE_TBL); }
int32_t createSqlCreateTable(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_CREATE_TABLE);
}
int32_t createSqlDeleteTable(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_DELETE_TABLE);
}
int32_t createSqlCreateMetaTbl(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_CREATE_META_TBL);
}
int32_t createSqGetMetaTblInfo(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_GET_META_TBL_INFO);
}
int32_t procGetMetaTblInfoResult(sqlite3_stmt *, DbProcReqContext *) { return -1; }
int32_t createSqGetMetaFieldInfo(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_GET_META_FIELD_INFO);
}
int32_t procGetMetaFieldInfoResult(sqlite3_stmt *, DbProcReqContext *) { return -1; }
int32_t createSqlGetAllSchemaTbls(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_GET_ALL_SCHEMA_TBLS);
}
int32_t procGetSchemaTblsResult(sqlite3_stmt *, DbProcReqContext *) { return -1; }
int32_t createSqlInsertSchemaTable(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_INSERT_SCHEMA_TABLE);
}
int32_t createSqlUpdateSchemaTable(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_UPDATE_SCHEMA_TABLE);
}
int32_t createSqlInsertSchemaField(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_INSERT_SCHEMA_FIELD);
}
int32_t createSqlUpdateSchemaField(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_UPDATE_SCHEMA_FIELD);
}
int32_t createSqlCreateTblBySchema(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_CREATE_TBL_BY_SCHEMA);
}
int32_t createSqlAddFieldBySchema(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_ADD_FIELD_BY_SCHEMA);
}
int32_t createSqlMultiIndex(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_MULTI_INDEX);
}
int32_t createSqlSingleIndex(SqlExec *, void *, DbProcReqContext *) {
  return notBuiltYet(KEMO_SQL_SINGLE_INDEX);
}
