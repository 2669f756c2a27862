// SQLite storage operations: the table of storage operations
// (g_sqliteOperTbl) that init-flow row "init sqlite" registers, and its
// handlers that are not those of scans, writes and tables: the transaction
// brackets and version row of every write package, the create-database and
// delete-database records of the metadata database (the start or stop of
// the database on this node runs after the transaction's COMMIT), the
// queries of the server's own bookkeeping, the replay of upgrade text and the
// flush acknowledgement. "init sqlite" also registers the storage contexts
// with the DB instance manager (instance/inst_handoff.h), whose loaders run
// these operations. Init thread registers; the handlers run on the thread
// that owns the context, against its connection.
#pragma once

#include <cstdint>

#include "instance/inst_handoff.h"  // the opcodes the instance manager runs
#include "instance/inst_manager.h"
#include "storage/req_context.h"
#include "storage/sql_exec.h"

constexpr uint64_t KEMO_DISK_OP_BEGIN_TRAN = 1;
constexpr uint64_t KEMO_DISK_OP_COMMIT_TRAN = 2;
constexpr uint64_t KEMO_DISK_OP_ROLLBACK_TRAN = 3;
constexpr uint64_t KEMO_DISK_OP_UPDATE_VERSION = 4;
constexpr uint64_t KEMO_DISK_OP_CREATE_DB = 18;       // input: the create-database request
constexpr uint64_t KEMO_DISK_OP_CREATE_CFG_DB = 19;   // the metadata tables
constexpr uint64_t KEMO_DISK_OP_RECORD_VERSION = 20;  // result: entries appended to a list head
constexpr uint64_t KEMO_DISK_OP_DELETE_DB = 23;       // input: the delete-database request
constexpr uint64_t KEMO_DISK_OP_SQL_UPGRADE = 49;     // the upgrade text in context->result
constexpr uint64_t KEMO_DISK_OP_SCHEMA_VERSION = 50;  // schema version 20170937 into the file
constexpr uint64_t KEMO_DISK_OP_QUERY_VIEWS = 71;
constexpr uint64_t KEMO_DISK_OP_FLUSH_DB = 72;       // result: the acknowledgement archive
constexpr uint64_t KEMO_DISK_OP_QUERY_VIR_DBS = 91;  // rows to the virtual-DB registry
constexpr uint64_t KEMO_DISK_OP_META_TABLE = 100;    // input the table name
constexpr uint64_t KEMO_DISK_OP_ALL_META_TABLES = 101;
constexpr uint64_t KEMO_DISK_OP_CREATE_TABLES = 46;  // input: the create-table operation
constexpr uint64_t KEMO_DISK_OP_CREATE_META_TABLE = 99;
constexpr uint64_t KEMO_DISK_OP_OPEN_DB = 48;        // input: the open request; 3 without a ready database
constexpr uint64_t KEMO_DISK_OP_CLOSE_DB = 22;       // input: the close request; 7 for an unknown id
constexpr uint64_t KEMO_DISK_OP_UPGRADE_TABLE = 97;  // one table of a table upgrade
constexpr uint64_t KEMO_DISK_OP_UPGRADE_HEAD = 96;   // no effect

// Results of open and close that reach the client unchanged.
constexpr int32_t KEMO_STORAGE_NO_READY_DB = 3;    // no ready database of that name
constexpr int32_t KEMO_STORAGE_NO_SUCH_DB_ID = 7;  // no database of that id

// Kinds of a write batch (context->batchSetType): rows; a table operation
// leaves the number of its SQL command there.
constexpr uint64_t KEMO_SET_TYPE_INSERT = 8;
constexpr uint64_t KEMO_SET_TYPE_UPDATE = 9;
constexpr uint64_t KEMO_SET_TYPE_DELETE = 12;

// Registers the storage operations and the instance manager's hand-offs;
// the registration's result. No stop.
int32_t initSqlite(void);

// ---- handlers (input: see the opcodes above) ----------------------------------------
int32_t createCfgDb(void *input, DbProcReqContext *context);
int32_t createCfgSNTable(void *input, DbProcReqContext *context);
int32_t setDefaultProductSN(void *input, DbProcReqContext *context);
// Operation 18: the record (none for an in-memory database), then, once
// committed, the database registered and started on this node.
int32_t insertDbInfoToCfg(void *input, DbProcReqContext *context);
int32_t updateDbInst(void *input, DbProcReqContext *context);
// Operation 23: the record removed (none for an in-memory database), then,
// once committed, the database stopped on this node.
int32_t deleteDbInfoFromCfg(void *input, DbProcReqContext *context);
int32_t deleteDbInst(void *input, DbProcReqContext *context);
int32_t queryDbInstInfo(void *input, DbProcReqContext *context);
int32_t beginSqliteTran(void *input, DbProcReqContext *context);
int32_t commitSqliteTran(void *input, DbProcReqContext *context);
int32_t rollbackSqliteTran(void *input, DbProcReqContext *context);
int32_t updateSnapshotVersion(void *input, DbProcReqContext *context);
int32_t getSnapshotVersion(void *input, DbProcReqContext *context);
int32_t getDBProductSN(void *input, DbProcReqContext *context);
int32_t createVersionTbl(void *input, DbProcReqContext *context);
int32_t setDefaultSnapshotVersion(void *input, DbProcReqContext *context);
int32_t getRecordVersion(void *input, DbProcReqContext *context);
// Operation 49: runs the statements of the text in context->result one by
// one (SQL command 21 each). A statement that fails only because what it
// adds is already there (a table, index or view that exists, a column of
// that name) counts as done, so that an interrupted upgrade can run again;
// any other failure, and a text of 4096 characters or more, fail.
int32_t execSqlUpgrade(void *input, DbProcReqContext *context);
int32_t updateSchemaVersion(void *input, DbProcReqContext *context);
int32_t queryViewInfo(void *input, DbProcReqContext *context);
int32_t flushDb(void *input, DbProcReqContext *context);
int32_t createDbInfoTbl(void *input, DbProcReqContext *context);
int32_t setDbInfo(void *input, DbProcReqContext *context);
int32_t getDbInfo(void *input, DbProcReqContext *context);
int32_t queryVirDbInstInfo(void *input, DbProcReqContext *context);
int32_t querySingleDbInstInfo(void *input, DbProcReqContext *context);
int32_t getMetaTableInfo(void *input, DbProcReqContext *context);
int32_t getMetaFieldInfo(void *input, DbProcReqContext *context);
int32_t getAllMetaTables(void *input, DbProcReqContext *context);

// ---- writes: column operations, batches, tables (set_ops.cpp, table_ops.cpp) ------------
// Column operations 42, 43, 44: merged into the open batch of their row, or
// the batch run (SQL command 27) and a new one opened.
int32_t parseInsertOper(void *input, DbProcReqContext *context);
int32_t parseUpdateOper(void *input, DbProcReqContext *context);
int32_t parseDeleteOper(void *input, DbProcReqContext *context);
// Operation 41: the open batch runs, then the row's record version (SQL 10).
int32_t updateRecordVersion(void *input, DbProcReqContext *context);
// Operation 40: runs the open row batch and closes it.
int32_t execSqliteSet(void *input, DbProcReqContext *context);
// Runs the open row batch, if any, and closes it; 0 or -1.
int32_t flushSetBatch(DbProcReqContext *context);
int32_t createTable(void *input, DbProcReqContext *context);           // 46
int32_t createTableOper(void *input, DbProcReqContext *context);       // 89, after the open batch
int32_t deleteTableOper(void *input, DbProcReqContext *context);       // 90, after the open batch
int32_t createMetaTable(void *input, DbProcReqContext *context);       // 99
int32_t parseSchemaTableInfo(void *input, DbProcReqContext *context);  // 97 pre
int32_t upgradeDbSchema(void *input, DbProcReqContext *context);       // 97 exec
// 97 post: the table goes into the schema list once the transaction commits.
int32_t procAfterUpdateSchema(void *input, DbProcReqContext *context);
// The schema meta tables of database dbId's copy of processorMode, on a
// context of its own; 0 or the operation's failure.
int32_t createSchemaMetaTable(int32_t dbId, uint16_t processorMode);
// The instance manager's table creation (registered as its initDbTable
// hand-off): the metadata tables for id 0; else every table of dbType, then
// the schema meta tables in every case. -1 when a table was not created,
// else the schema meta tables' result.
int32_t initDbTableOfType(int32_t dbId, const char *dbType, uint16_t processorMode);

// ---- reads: scan, open, close (scan_ops.cpp) ----------------------------------------------
int32_t parseDbId(void *input, DbProcReqContext *context);             // 26
int32_t createScanConn(void *input, DbProcReqContext *context);        // 26 post
int32_t parseScanColumn(void *input, DbProcReqContext *context);       // 27
int32_t parseScanAllColumn(void *input, DbProcReqContext *context);    // 33
int32_t parseScanWhere(void *input, DbProcReqContext *context);        // 28
int32_t parseScanWhereNoCase(void *input, DbProcReqContext *context);  // 52
int32_t parseScanSimpleWhere(void *input, DbProcReqContext *context);  // 74
int32_t parseScanOrder(void *input, DbProcReqContext *context);        // 29
int32_t parseScanLimit(void *input, DbProcReqContext *context);        // 30
int32_t parseScanJoin(void *input, DbProcReqContext *context);         // 31
int32_t parseScanDistinct(void *input, DbProcReqContext *context);     // 73
int32_t parseScanAggregation(void *input, DbProcReqContext *context);  // 51
int32_t execSqliteScan(void *input, DbProcReqContext *context);        // 32
int32_t openDb(void *input, DbProcReqContext *context);                // 48
int32_t closeDb(void *input, DbProcReqContext *context);               // 22

// Start of a database just registered by a create request, by store type
// (0 disk, 1 view only in server states 3 and 6, 2 in-memory); 0 or the
// failure. A failed disk start destroys the record.
int32_t procUpdateDbInstByType(int32_t storeType, const DbInstance *record, const char *name,
                               const char *source, uint32_t viewMode, const char *tables);
