// Connections of the hosted databases: lending a connection of a database's
// pool to a storage context and taking it back, and whether a database's
// cache copy is open. Any thread; the registry's read lock is held for each
// lookup, the pool's own mutex for the list change. Nothing here opens or
// closes a pool (initConnPool and destoryConnPool in instance/sqlite_conn.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>

// A connection of database dbId's pool of processor mode (0 disk, 1 cache or
// NVRAM copy, 2 memory): null when the mode is 3 or more, the database is
// not registered, the pool is not open or none is idle. Never waits.
sqlite3 *getDbConnOfDbInstance(int32_t dbId, uint16_t mode);
// Returns conn to that pool; a connection the pool cannot take back (mode 3
// or more, database gone, pool full) is closed.
void addDbConnToDbInst(int32_t dbId, sqlite3 *conn, uint16_t mode);
// True when the database keeps a cache copy and its cache pool is open.
bool getDbIsSupportCacheOfDbInst(int32_t dbId);
