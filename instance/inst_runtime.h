// Databases started and stopped one at a time while the cluster works: the
// create-database and delete-database results of the storage layer (run
// after their metadata transaction committed), the stop, start and restart
// of one database by name that DB management runs, and the lookups many
// subsystems make of a database's store type and cache copy. Any thread
// that applies such a result, or the DB-management thread. The registry
// lock is held for each lookup or change and released before a pool is
// closed, a Paxos instance is started or stopped or a file is touched; the
// by-name functions work on the record they found, which stays registered
// (only the delete results remove records, on the same thread).
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "instance/inst_file_check.h"
#include "instance/inst_manager.h"
#include "instance/view_db.h"

// Start of a database just registered at run time (record: a copy of it).
// Disk: on a master or slave its disk file is prepared (pool, version row,
// tables, "dbId" row); a standby keeps only write-cache databases (another
// is destroyed, 0); then its read-cache and NVRAM pools and versions, and
// its Paxos instance while the server works (state 3 or 6). 0 / -1; a
// failure leaves the undo (destoryDbInst) to the caller.
int32_t startDiskDbInst(const DbInstance *record);
// In-memory: only the master keeps one (another role, or a record of
// another store type, answers 0); its cache directory, memory pool and
// tables; a failure unlinks and frees the record (-1).
int32_t startDdDbInst(const DbInstance *record);
// Stop of a database deleted at run time: pools closed, the directories
// its node keeps removed once its Paxos instance is stopped, record
// destroyed. 0.
int32_t stopDiskDbInst(const char *name);
int32_t stopDdDbInst(const char *name);

// DB management. Stop: state 0, Paxos instance stopped and finalised (Paxos
// id -1), cache and disk pools closed, the record kept (0; -1 when not
// registered).
// Start: disk pool, versions, a new Paxos instance started, read-cache pool
// (0 / -1; the state is left to the caller). Restart: the run-time start of
// a record just reloaded, its schema upgrade and check data, state 2 and the
// older generations removed (0 / -1).
int32_t stopDbInstanceByName(const char *name);
int32_t startDbInstanceByName(const char *name);
int32_t startSingleInstanceByName(const char *name);
// The read-cache pool of the named database opened (4) / closed; 0 / -1.
int32_t startDbCacheConnectByName(const char *name);
int32_t stopDbCacheConnectByName(const char *name);
// Closes the named database's cache pool; 0, -1 when not registered.
int32_t finiConnCacheOfInstByName(const char *name);

// ---- lookups --------------------------------------------------------------------------

// (Whether a database's cache copy is open: getDbIsSupportCacheOfDbInst,
// inst_conn.h.)
// The store type of the named / numbered database; 3 when not registered;
// the metadata database answers 0.
int32_t getDbStoreTypeByName(const char *name);
int32_t getDbStoreTypeByDbId(int32_t dbId);
// A connection of database dbId's cache pool (null when the pool is not
// open, for the metadata database and for an unregistered id); the caller
// gives it back with addDbConnToDbInst(dbId, conn, 1).
sqlite3 *getDbConnCacheOfDbInst(int32_t dbId);
