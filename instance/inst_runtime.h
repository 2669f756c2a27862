// Databases created and deleted at run time (the create-database and
// delete-database results of the storage layer, run after their metadata
// transaction committed), a view's fields and its parent's view count, the
// closing of one database's cache and memory pools by name, and the removal
// of files a database of the same name left behind. Any thread that runs
// storage work; the registry lock is taken for each lookup or change, never
// while the file system is touched.
//
// LEAST VERSION (completed with the run-time start and stop of databases):
// starting a disk, in-memory or view database opens no pool, file or Paxos
// instance yet (logged "..., not built yet." and 0); stopping one closes
// its pools and destroys its record but removes no directory; the stale-file
// check reads the "dbId" row of the store file only (the NVRAM copy is not
// consulted).
#pragma once

#include <cstdint>

#include "instance/inst_manager.h"

// Start of a database just registered at run time (record: a copy). Disk:
// 0 or -1. In-memory: only the master keeps one; another role, or a record
// of another store type, answers 0. View: a record of another store type
// answers 0.
int32_t startDiskDbInst(const DbInstance *record);
int32_t startDdDbInst(const DbInstance *record);
int32_t startViewDbInst(const DbInstance *record);
// Stop of a database deleted at run time: pools closed, record destroyed
// (Paxos instance stopped first); a view also lowers its parent's count. 0.
int32_t stopDiskDbInst(const char *name);
int32_t stopDdDbInst(const char *name);
int32_t stopViewDbInst(const char *name);

// Stores a view's parent (32), view mode and table list (1000) in its
// record and counts it at its parent; nothing on a standby (0). -1 for a
// missing argument, an unregistered view or parent, or a text too long.
int32_t saveViewInfoToDbList(const char *viewName, const char *parentName, uint32_t viewMode,
                             const char *viewTables);
// Closes the named database's cache / memory pool; 0, -1 when not registered.
int32_t finiConnCacheOfInstByName(const char *name);
int32_t finiConnMemOfInstByName(const char *name);

// 1 when the store file of a disk database carries the "dbId" row of
// another database, else 0 (no file, no row: 0).
int32_t checkDbFileExpired(const DbInstance *inst);
// cleanDbFile (instance/inst_path.h) of the record's name when checkDbFileExpired says so.
void cleanExpiredDbFile(const DbInstance *inst);
