// Request execution context and the storage-operation table: every piece of
// storage work runs on a DbProcReqContext that borrows one connection of its
// database's pool, through execDbDiskOp, which runs the pre, exec and post
// handlers of the operation's row. A context is used by one thread; the table
// is registered once by the init row "init sqlite" and read-only afterwards.
// A context carries the database, its borrowed connection, the operation's
// input or output, the package type and the pieces of a record-version
// query (select list, where clause, tables).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "platform/kemo_list.h"
#include "syslib/archive/archive.h"

constexpr int32_t KEMO_NO_DB_ID = -1;  // a context without database and connection

struct DbProcReqContext {
  int32_t dbId;
  uint16_t processorMode;    // 0 disk copy, 1 cache or NVRAM copy, 2 memory
  sqlite3 *conn;             // borrowed from the database's pool of that mode
  void *result;              // the operation's input text or output record
  uint32_t opType;           // package type: 1 read, 2 write; selector of record queries
  int32_t lastSqliteResult;  // last failure recorded by the SQL executor
  char columns[2048];        // select list, as SQL text (names already quoted)
  char where[2048];          // where clause, as SQL text ("WHERE ..." or empty)
  uint8_t tableCount;        // names written into the last table list
  list_head tables;          // ReqTableEntry (messaging/result_payload.h), first-use order, owned
};
// The exception decisions read the leading fields through their own view.
static_assert(offsetof(DbProcReqContext, processorMode) == 4);
static_assert(offsetof(DbProcReqContext, conn) == 8);
static_assert(offsetof(DbProcReqContext, result) == 16);
static_assert(offsetof(DbProcReqContext, opType) == 24);

typedef int32_t (*DbDiskOpFunc)(ArchiveObj *archive, DbProcReqContext *context);

// One row of the storage-operation table; any handler may be absent.
struct DbDiskOpRow {
  uint64_t opcode;
  DbDiskOpFunc pre;
  DbDiskOpFunc exec;
  DbDiskOpFunc post;
};

// Registers the table (count rows); 0, or -1 for no table.
int32_t regDbDiskOps(const DbDiskOpRow *table, uint32_t count);

// A zero-filled context for the database and processor mode. Unless dbId is
// -1 it borrows a connection of that mode's pool, and is null (logged) when
// none is idle.
DbProcReqContext *createDbProcReqContext(int32_t dbId, uint16_t processorMode);
// Returns the connection to its pool and frees the context (not its result);
// 0, or -1 for no context.
int32_t destoryDbProcReqContext(DbProcReqContext *context);

// Runs the row of opcode: pre, exec, post, each when present, stopping at the
// first non-zero result, which is returned. -1 for an opcode without a row.
int32_t execDbDiskOp(uint64_t opcode, ArchiveObj *archive, DbProcReqContext *context);
