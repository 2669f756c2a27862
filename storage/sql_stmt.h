// The statements of the SQL commands (sql_exec.h): the builders, binders and
// row handlers each row of g_sqlExecFuncTbl names, and the records they read
// and leave in the context. The server's own bookkeeping is built in
// sql_meta_stmt.cpp: transaction brackets, the version row of every file,
// the database, view and product-serial records of the metadata database,
// the virtual-database records, the key/value table, record versions of
// rows and the replay of upgrade text. Runs on the thread that owns the
// context.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "instance/inst_handoff.h"  // KEMO_PRODUCT_SN_SIZE
#include "platform/kemo_list.h"
#include "storage/sql_exec.h"

constexpr uint32_t KEMO_CUR_SCHEMA_VERSION = 20170937;  // schema version of the server's files
constexpr uint32_t KEMO_DB_INFO_TEXT_SIZE = 256;        // key and value of db_info_tbl
constexpr uint32_t KEMO_RECORD_KEY_SIZE = 256;
constexpr uint32_t KEMO_VIR_NAME_SIZE = 32;
constexpr uint32_t KEMO_SCAN_TABLE_LIST_SIZE = 512;
constexpr uint64_t KEMO_CONFIG_ATTR_REAL_DB =
    0x1;  // config_attribute bit 0: a real DB of the virtual DB manager

// Selector of the database-record query (context->opType of command 19).
constexpr uint32_t KEMO_QUERY_DB_MEDIA_NOT_MIRROR = 0;  // rows whose media type is not 2
constexpr uint32_t KEMO_QUERY_DB_MEDIA_MIRROR = 1;      // only rows of media type 2
constexpr uint32_t KEMO_QUERY_DB_MEDIA_ALL = 3;

// Output of command 4, allocated (allocKemoMem) into context->result.
struct SqlVersionRecord {
  uint64_t version;
  uint32_t schemaVersion;
};

// Input of command 29.
struct DbInfoKeyValue {
  char key[KEMO_DB_INFO_TEXT_SIZE];
  char value[KEMO_DB_INFO_TEXT_SIZE];
};

// One entry command 20 appends to the list context->result heads.
struct RecordVersionEntry {
  list_head list;
  int32_t version;
  char key[KEMO_RECORD_KEY_SIZE];
};

// One vir_db_record row as command 33 reads it.
struct VirDbRecordRow {
  int32_t virDbId;
  char dbidText[KEMO_VIR_NAME_SIZE];  // the key column as stored, for a strict reading
  char virDbName[KEMO_VIR_NAME_SIZE];
  int32_t status;
  int32_t realDbId;
  char realDbName[KEMO_VIR_NAME_SIZE];
  char dbType[KEMO_VIR_NAME_SIZE];
  uint64_t sn;
};
// Stores a row in the virtual-DB registry (replacing a record of its id);
// 0 or -1. The virtual DB manager registers it at its init ("init
// virManager"); outside that, command 33 fails on any row.
typedef int32_t (*VirDbRecordSink)(const VirDbRecordRow *row);
void regVirDbRecordSink(VirDbRecordSink sink);

// ---- bookkeeping statements ----------------------------------------------------------------
int32_t createSqlBeginTran(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCommitTran(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlRollbackTran(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlUpdateVersion(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlQueryVersion(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlSetDefaultVersion(SqlExec *exec, void *input, DbProcReqContext *context);
// Input: the request archive holding one record-version SetItem (operation 41).
int32_t createSqlUpdateTblVersion(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateCfgDb(SqlExec *exec, void *input, DbProcReqContext *context);
// Input: the create-database request archive.
int32_t createSqlInsertCfgDbInfo(SqlExec *exec, void *input, DbProcReqContext *context);
// Input: the delete-database request archive.
int32_t createSqlDeleteCfgDbInfo(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateVersTbl(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlQueryDbInst(SqlExec *exec, void *input, DbProcReqContext *context);
// From context->columns, context->tables and context->where.
int32_t createSqlQueryRecordVersion(SqlExec *exec, void *input, DbProcReqContext *context);
// The text in context->result (char *); a text of 4096 characters or more fails.
int32_t processSqlUpgrade(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlUpdateSchemaVersion(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateCfgProSNTbl(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlQueryProSN(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlSetDefaultProductSN(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlQueryView(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateDbInfoTbl(SqlExec *exec, void *input, DbProcReqContext *context);
// Input: a DbInfoKeyValue.
int32_t createSqlSetDbInfo(SqlExec *exec, void *input, DbProcReqContext *context);
// Input: the key text (NUL-terminated, under 256 bytes).
int32_t createSqlQueryDbInfo(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlQueryVirDbInst(SqlExec *exec, void *input, DbProcReqContext *context);
// Input: the database name.
int32_t createSqlQuerySingleDbInst(SqlExec *exec, void *input, DbProcReqContext *context);

// Row handlers; 0, or -1 which stops the statement.
int32_t procResultQueryVersion(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQueryProSN(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQueryDbInfo(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQueryRecordVersion(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQueryView(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQueryVirDbInst(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQueryDbInst(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultQuerySingleDbInst(sqlite3_stmt *statement, DbProcReqContext *context);

// The names of context->tables in list order, each an SQL identifier,
// separated by "," into buffer (size bytes); tableCount counts the names.
// 0, or -1 when the list does not fit.
int32_t getScanTblName(DbProcReqContext *context, char *buffer, size_t size);

// ---- scan and write-batch statements (sql_stmt.cpp) -----------------------------------------
constexpr int32_t KEMO_SCAN_DEFAULT_LIMIT = 100;  // rows of a scan without a limit operation
// Command 7: the SELECT of the context's clause buffers and tables, prepared
// under an authorizer that allows reading only the scanned tables; the
// binder refuses a second statement and a statement that writes, creates
// the result archive (expectedRows + 1 records) with its summary and binds
// bindValues from parameter 1; each row is appended to the archive (a row
// that cannot be appended fails the command and frees the archive).
int32_t createSqlScan(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t preProcScan(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t procResultScan(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t createSqlSet(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t preProcSet(sqlite3_stmt *statement, DbProcReqContext *context);
// Binds the key of item's row to parameter parameterIndex by the key type of
// its table (the library's description, then the schema list), parsed
// strictly as the record-version statement does; 0 / -1.
int32_t kemoServBindSqliteKey(sqlite3_stmt *statement, const SetItem *item, int parameterIndex,
                              DbProcReqContext *context);

// ---- table, index and schema statements (sql_table_stmt.cpp) ---------------------------------
// Commands 38 to 46 work on the SchemaTableInfo in context->result and the
// SchemaFieldInfo in context->fieldSchema; 36 and 37 take the table name as
// input and fill the SchemaTableInfo in result; 44 appends name-only tables
// to the list result heads.
int32_t createSqlCreateTbl(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateTable(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlDeleteTable(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateMetaTbl(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqGetMetaTblInfo(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t procGetMetaTblInfoResult(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t createSqGetMetaFieldInfo(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t procGetMetaFieldInfoResult(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t createSqlGetAllSchemaTbls(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t procGetSchemaTblsResult(sqlite3_stmt *statement, DbProcReqContext *context);
int32_t createSqlInsertSchemaTable(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlUpdateSchemaTable(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlInsertSchemaField(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlUpdateSchemaField(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlCreateTblBySchema(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlAddFieldBySchema(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlMultiIndex(SqlExec *exec, void *input, DbProcReqContext *context);
int32_t createSqlSingleIndex(SqlExec *exec, void *input, DbProcReqContext *context);
