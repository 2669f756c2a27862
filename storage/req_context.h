// Request execution context and the storage-operation table: every piece of
// storage work (a client's read, a package of replicated writes, one of the
// server's own reads or writes of its bookkeeping) runs on a
// DbProcReqContext that borrows one connection of its database's pool for
// its whole life, through execDbDiskOp, which runs the pre, exec and post
// handlers of the operation's row. Reads and write packages execute here
// (execDBReadOp, execDBWriteOp): a write package is one exclusive SQLite
// transaction whose first request's version is checked, and the changes to
// the registry that its operations ask for run only after its COMMIT.
// A context is used by one thread; the table is registered once by the init
// row "init sqlite" and read-only afterwards (an atomic pointer).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "messaging/set_payload.h"
#include "platform/kemo_list.h"
#include "platform/kemo_value.h"
#include "syslib/archive/archive.h"

constexpr int32_t KEMO_NO_DB_ID = -1;  // a context without database and connection

constexpr uint32_t KEMO_CTX_CLAUSE_SIZE = 2048;  // columns, aggregations, join, where
constexpr uint32_t KEMO_CTX_SHORT_SIZE = 256;    // orderBy, limit, offset, distinct
constexpr uint32_t KEMO_CTX_KEY_COLUMN_SIZE = 512;
constexpr uint32_t KEMO_CTX_RESULT_COLUMNS = 50;  // column types kept of a result row
constexpr uint32_t KEMO_CTX_STMT_CACHE = 8;       // statements a write package keeps prepared

// Package types, also the opType of a request's context.
constexpr uint32_t KEMO_REQ_PACKAGE_READ = 1;
constexpr uint32_t KEMO_REQ_PACKAGE_WRITE = 2;

// Entries of the context's lists; names point into the request archive,
// which outlives the context. Entries are allocated with allocKemoMem and
// freed with the context.
struct ReqValueEntry {  // bindValues, setValues: a copy of a value
  list_head list;
  KemoValue value;
};
struct ReqColumnEntry {  // setColumns
  list_head list;
  const char *name;
};
// tables: ReqTableEntry (messaging/result_payload.h), unique by name.

// Work an operation leaves for after its transaction's COMMIT (a database
// started or stopped on this node): run in order by the write package once
// the transaction is committed, or at once by createAndExecDbOper, which runs
// without a transaction; dropped unrun when the transaction rolls back. An
// entry is one allocation (allocKemoMem) that begins with this head.
struct ReqCommitWork {
  list_head list;
  int32_t (*run)(ReqCommitWork *work);  // 0 or the failure the request gets
  void (*drop)(ReqCommitWork *work);    // frees what an unrun entry holds; may be absent
};

struct DbProcReqContext {
  int32_t dbId;                             // -1: no database, no connection
  uint16_t processorMode;                   // 0 disk copy, 1 cache or NVRAM copy, 2 memory
  sqlite3 *conn;                            // borrowed from the database's pool of that mode
  void *result;                             // the operation's output (or input text of 49)
  uint32_t opType;                          // package type: 1 read, 2 write; selector of record queries
  char columns[KEMO_CTX_CLAUSE_SIZE];       // select list
  char aggregations[KEMO_CTX_CLAUSE_SIZE];  // aggregation list
  uint8_t columnCount;
  uint8_t aggregationCount;
  uint8_t tableCount;
  uint8_t conditionCount;
  uint8_t orderCount;
  char orderBy[KEMO_CTX_SHORT_SIZE];
  char limit[KEMO_CTX_SHORT_SIZE];
  char offset[KEMO_CTX_SHORT_SIZE];
  char join[KEMO_CTX_CLAUSE_SIZE];
  char where[KEMO_CTX_CLAUSE_SIZE];  // "WHERE ..." or empty
  char distinct[KEMO_CTX_SHORT_SIZE];
  list_head bindValues;  // ReqValueEntry, bound in order from parameter 1
  list_head tables;      // ReqTableEntry, first-use order
  int32_t resultColumnCount;
  int32_t resultColumnTypes[KEMO_CTX_RESULT_COLUMNS];  // SQLite types of the first row
  int32_t expectedRows;                                // rows the result archive is sized for
  uint8_t resultTypesRead;
  uint64_t setType;       // write operation being parsed: 8 insert, 9 update, 12 delete
  uint64_t batchSetType;  // operation of the open batch: 8, 9, 12, 31, 32
  char keyColumn[KEMO_CTX_KEY_COLUMN_SIZE];
  list_head setValues;   // ReqValueEntry, the batch's column values in order
  list_head setColumns;  // ReqColumnEntry, the batch's column names in order
  uint32_t setColumnCount;
  uint32_t setSqlLength;
  SetItem setItem;         // the column operation just read
  SetItem batchFirstItem;  // first operation of the open batch
  uint8_t batchActive;
  int32_t lastSqliteResult;  // last failure recorded by the SQL executor
  void *fieldSchema;         // the field being upgraded by a table upgrade
  list_head commitWork;      // ReqCommitWork, in the order the operations left it
  // Statements a write package's later requests run again (the row batches
  // of the same columns, the version row), kept prepared on conn by the SQL
  // executor and finalized with the context.
  uint8_t stmtCacheOn;  // set by execDBWriteOp, whose context owns its connection for its whole life
  uint32_t stmtCacheCount;
  sqlite3_stmt *stmtCache[KEMO_CTX_STMT_CACHE];
};
// The exception decisions (server control) read the leading fields through
// their own view of them.
static_assert(offsetof(DbProcReqContext, dbId) == 0);
static_assert(offsetof(DbProcReqContext, processorMode) == 4);
static_assert(offsetof(DbProcReqContext, conn) == 8);
static_assert(offsetof(DbProcReqContext, result) == 16);
static_assert(offsetof(DbProcReqContext, opType) == 24);
static_assert(offsetof(DbProcReqContext, columns) == 28);

// A handler of a storage operation: input is the request archive for a
// client's operation (its operation made current), or the operation's own
// input for the server's (a name, a key, a record; see each row).
typedef int32_t (*DbDiskOpFunc)(void *input, DbProcReqContext *context);

// One row of the storage-operation table; any handler may be absent.
struct DbDiskOpRow {
  uint64_t opcode;
  DbDiskOpFunc pre;
  DbDiskOpFunc exec;
  DbDiskOpFunc post;
};

// Opcodes a table may hold: each row is found by its opcode through an index
// built when the table is registered.
constexpr uint64_t KEMO_DISK_OP_CODE_LIMIT = 128;

// Registers the table (count rows); 0, or -1 for no table, an opcode of
// KEMO_DISK_OP_CODE_LIMIT or more or one given twice (nothing registered).
int32_t regDbDiskOps(const DbDiskOpRow *table, uint32_t count);

// A zero-filled context for the database and processor mode. Unless dbId is
// -1 it borrows a connection of that mode's pool, and is null (logged) when
// none is idle: pools never wait.
DbProcReqContext *createDbProcReqContext(int32_t dbId, uint16_t processorMode);
// The same with the mode a request of the database is queued with: 2 for a
// store type other than disk, 1 when the cache copy is open, else 0.
DbProcReqContext *createDbProcReqContextByDbid(int32_t dbId);
// That processor mode of database dbId (a database not registered: 2).
uint16_t getReqProcessorModeOfDb(int32_t dbId);
// Returns the connection to its pool, frees the list entries (and commit
// work not run) and the context, not its result; 0, or -1 for no context.
int32_t destoryDbProcReqContext(DbProcReqContext *context);

// Runs the row of opcode: pre, exec, post, each when present, stopping at the
// first non-zero result, which is returned. -1 for an opcode without a row.
int32_t execDbDiskOp(uint64_t opcode, void *input, DbProcReqContext *context);
// execDbDiskOp, then (success) the commit work it left; frees archive in
// every case (null allowed). For the server's own single operations.
int32_t createAndExecDbOper(uint64_t opcode, ArchiveObj *archive, DbProcReqContext *context);
// Runs every operation of request in order; 0, or the first failure (the
// rest not run); -1 when an opcode cannot be read.
int32_t parseMutiDbOper(ArchiveObj *request, DbProcReqContext *context);
// Runs the commit work of context in order, all of it, and frees it; 0 or
// the first failure. Drop frees it unrun.
int32_t runReqCommitWork(DbProcReqContext *context);
void dropReqCommitWork(DbProcReqContext *context);

// 0 when the first write of a package carrying version may be applied to
// database dbId's copy of processorMode: real version + 1; for the metadata
// database also the service schema version (unreplicated creates and
// deletes of in-memory databases carry it); any mode but 0 and 1 passes.
// Else -1.
int32_t checkSnapshotVersionOfReq(int32_t dbId, uint16_t processorMode, uint64_t version);

struct KemoReqPackage;
// Executes a write package as one transaction (every request's result set
// to the package's) / a read package (each request's result archive moved
// from its context); the package's result, 0 or the failing code.
int32_t execDBWriteOp(KemoReqPackage *package);
int32_t execDBReadOp(KemoReqPackage *package);

// Creates the tables of table description text in database dbId's copy of
// processorMode (operation 46 on a context of its own); 0 / -1.
int32_t createTableExist(int32_t dbId, const char *tableText, uint16_t processorMode);
