// SQLite connections and connection pools: every connection to a database
// file is opened by createSqliteConn with the server's file mode, pragmas and
// hardening settings; each database copy has one pool of them, lent without
// waiting. Any thread; a pool's idle list and counts are guarded by its own
// mutex, held for the list change only. A leaf below the registry: the pools
// live in each DbInstance record, so this sits with the instance manager.
// Also the malformation check the registry runs before it trusts a file and
// the page-checksum hook. The hook keys nothing: the system's SQLite has no
// key (codec) interface, so pages are never checksummed (see README).
#pragma once

#include <pthread.h>
#include <sqlite3.h>

#include <cstdint>

#include "platform/kemo_list.h"

constexpr uint8_t KEMO_CONN_POOL_CAPACITY = 4;  // connections per pool at every caller

// One pool of connections to one database copy. The owner (the instance
// manager) initialises the mutex and the empty idle list (initConnPoolHead)
// before initConnPool fills it.
struct DbConnPool {
  pthread_mutex_t mutex;
  uint8_t capacity;    // connections held when all are idle
  uint8_t idleCount;   // connections in the pool now
  list_head idleList;  // in the order returned: lent from the front
};

// Mutex and empty list of a pool that is not open; 0 / -1.
int32_t initConnPoolHead(DbConnPool *pool);
// Sets the capacity and idle count 0; 0, or -1 for no pool.
int32_t setPoolCapacity(DbConnPool *pool, uint8_t capacity);
// Opens capacity connections to the file at path and adds each, each
// committing without a sync of its own (synchronous NORMAL); 0, or -1 with
// the pool destroyed.
int32_t initConnPool(DbConnPool *pool, uint8_t capacity, const char *path);
// The front idle connection, or null when none is idle.
sqlite3 *getConnFromPool(DbConnPool *pool);
// Appends conn; -1 for no connection, a full pool or no memory (the caller
// then closes conn).
int32_t addConnToPool(DbConnPool *pool, sqlite3 *conn);
// Closes every idle connection and destroys the mutex; 0. Lent connections
// are not touched.
int32_t destoryConnPool(DbConnPool *pool);

// The settings every SQLite connection of the server carries, whoever opens
// it: no double-quoted string literals, defensive mode, no FTS3 tokenizer
// function, no extension loading, untrusted schema. True once SQLite has
// confirmed each of them.
bool hardenConnection(sqlite3 *conn);
// Opens (creating when absent) the database file at path as a connection of
// the server: file mode 0660, the settings of hardenConnection, WAL,
// checkpoint every 100 pages, 4000 pages of cache. Null when any step fails.
sqlite3 *createSqliteConn(const char *path);
// Finalizes the statements kept on conn, then closes it; 0, or -1 for no
// connection or a close SQLite refuses.
int32_t destorySqliteConn(sqlite3 *conn);

// Statements kept on a connection for its next borrowers, so that a query
// run again and again (a key lookup of the conflict index) is prepared once
// per connection. The holder of conn (a pool lends it to one thread at a
// time) gets the statement of text, an idle kept one with its bindings
// cleared or a new one: null with *rc the SQLite code when it cannot be
// prepared. releaseKeptStmt resets it and leaves it on the connection.
sqlite3_stmt *takeKeptStmt(sqlite3 *conn, const char *text, int *rc);
void releaseKeptStmt(sqlite3_stmt *stmt);

// The page-checksum hook of every opened connection: logs that the check
// begins and, with the start feature of page checksums (0x10), its result;
// keys nothing. Always 0.
int32_t addSqlCrcCheck(sqlite3 *conn, const char *path);
// 1 when the database of conn is malformed, else 0: preparing the check
// ("PRAGMA integrity_check" when fullCheck is not 0, else "PRAGMA
// quick_check") fails with SQLITE_CORRUPT (11) or SQLITE_NOTADB (26), a step
// reports either, or the check runs to its end without an "ok" row. A busy
// file, an I/O error or any other failure does not make it malformed. 0 for
// no connection.
int32_t sqliteConnMalformedCheck(sqlite3 *conn, const char *path, int32_t fullCheck);
// Bytes reserved at the end of each page of the main database of conn (page
// size less usable size); 0 for none or no connection.
int32_t sqlite3_GetReservePages(sqlite3 *conn);
