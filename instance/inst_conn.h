// Connection pools of the hosted databases: opening and closing each
// database's three pools (disk copy in the store, cache copy: a read-cache
// copy made from the store file or the NVRAM write-cache copy, memory copy),
// the tables and rows of a fresh NVRAM copy, lending a connection to a
// storage context and taking it back, and whether a write applied to a cache
// copy must also go to the disk copy. Start and stop flows open and close
// pools while the DB processors are suspended, holding the registry lock for
// reading only (the metadata database's static record without it); lending
// and taking back run on any thread, the registry's read lock held for the
// lookup and the pool's own mutex for the list change.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "instance/inst_manager.h"

// ---- opening and closing (0 / -1; capacity is 4 at every caller) -------------------

// Opens pool index (0 disk, 1 cache or NVRAM copy by the record's media type,
// 2 memory) on its file, creating the directory; sets its ready flag.
int32_t initConnOfInst(DbInstance *inst, uint8_t capacity, uint32_t index);
int32_t initConnDiskOfInst(DbInstance *inst, uint8_t capacity);
// Disk pools of every disk database (id not 0) of priority; records still
// starting are passed over. Pools opened before a failure stay open.
int32_t initConnDiskOfAllInst(uint8_t capacity, uint8_t priority);
// Disk pool of the first disk database named name (older import
// generations removed first).
int32_t initConnDiskOfInstByName(const char *name, uint8_t capacity);
// Disk pool of database dbId (0: the metadata database's static record).
int32_t initConnDiskOfInstByDbId(uint8_t capacity, int32_t dbId);
// Disk pool of the metadata database's static record (4 connections).
int32_t createDiskCfgDbConn(void);
// Close the disk pool when it is open; 0 (-1 for no record / an
// unregistered name).
int32_t finiConnDiskOfInst(DbInstance *inst);
int32_t finiConnDiskOfInstByName(const char *name);
int32_t finiConnDiskOfInstByDbId(int32_t dbId);
// Every disk database (id not 0) of priority: disk pool closed and every
// write queued for the disk copy freed unanswered; 0.
int32_t finiConnDiskOfAllInst(uint8_t priority);

// A read-cache database on a master or slave: a fresh copy of its store file
// ("-wal" and "-shm" with it) in the cache directory, pool 1 opened on it.
// Other databases and roles: nothing, 0. A copy that fails fails the open.
int32_t initConnCacheOfInst(DbInstance *inst, uint8_t capacity);
int32_t initConnCacheOfInstByName(const char *name, uint8_t capacity);
// Every disk database (id not 0) of priority; -1 at the first failure.
int32_t initConnCacheOfAllInst(uint8_t capacity, uint8_t priority);
// Closes pool 1 when open (the copied files stay); 0 (-1 for no record).
int32_t finiConnCacheOfInst(DbInstance *inst);
// Pool 1 of every record (read lock / write lock, the undo of "proc cache");
// memory pools of every record (write lock); 0.
int32_t finiConnCacheOfAllInst(void);
int32_t closeDbCacheConnect(void);
int32_t closeDbViewConnect(void);

// A write-cache database: pool 1 on its NVRAM copy, then in that copy its
// type's tables, its version row and its "dbId" row. Others: nothing, 0.
int32_t initConnWriteCacheOfInst(DbInstance *inst, uint8_t capacity);
// The same for the metadata database's static record (4 connections).
int32_t createWriteCacheCfgDbConn(void);
// The tables of database dbId's type in its copy of mode (id 0: the metadata
// tables); 0 / -1.
int32_t initDbTable(int32_t dbId, const char *dbType, uint16_t mode);
// initDbTable on the disk copy of every disk database (id not 0) of
// priority; records still starting are passed over; -1 at the first failure.
int32_t initAllDbTable(uint8_t priority);

// ---- lending ----------------------------------------------------------------------

// A connection of database dbId's pool of processor mode (0 disk, 1 cache or
// NVRAM copy, 2 memory): null when the mode is 3 or more, the database is
// not registered, the pool is not open or none is idle. Never waits.
sqlite3 *getDbConnOfDbInstance(int32_t dbId, uint16_t mode);
// Returns conn to that pool; a connection the pool cannot take back (mode 3
// or more, database gone, pool closed or full) is closed.
void addDbConnToDbInst(int32_t dbId, sqlite3 *conn, uint16_t mode);
// True when the database keeps a cache copy and its cache pool is open.
bool getDbIsSupportCacheOfDbInst(int32_t dbId);

// 1 when a write just applied to database dbId in processor mode must also
// be written to the disk copy: only writes of mode 1 outside a standby, and
// then when the disk pool is open (for a write-cache database also only in
// write through); else 0.
uint8_t isNeedWriteDisk(int32_t dbId, uint16_t mode);

// ---- durability -------------------------------------------------------------------

// The path kind pool index (0 disk, 1 cache or NVRAM copy, 2 memory) of inst
// opens.
uint32_t dbPoolPathKind(const DbInstance *inst, uint32_t index);
// Makes every commit the file of kind of the database named name holds
// durable: its "-wal" and then the file synced. The pools commit without a
// sync of their own (the Paxos log holds each decided version until the
// database's durable version passes it). A file that is not there holds
// nothing, and neither does one without a path (no pool opens it): 0. Else
// 0, or -1 when a sync fails. Looks the path up under the registry's read
// lock: call it without the registry lock.
int32_t syncDbFileOfKind(uint32_t kind, const char *name);

#ifdef KEMO_TEST_HOOKS
// Called with each path syncDbFileOfKind synced (null: none).
void instTestOnFileSync(void (*seen)(const char *path));
#endif
