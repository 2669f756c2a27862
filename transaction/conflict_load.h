// Conflict-index loading on the master: the table and column keys of a
// database's check unit, statically when the unit is made (descriptions of
// its type, a view's chosen tables, tables added online, a virtual
// database's renamed tables), and one row key on demand with its stored
// record version. Also the DB-service rows "proc view hash table" and "proc
// disk hash table" and their stop. Runs on the start flow, the management
// threads, the commit path, the virtual DB manager's start and (on-demand)
// the check processors. Each insertion takes the index lock for itself; the
// schema list's read lock is held while schemas are read; the registry is
// read through private copies.
#pragma once

#include <cstdint>

#include "transaction/conflict_index.h"

constexpr uint32_t KEMO_VIEW_TABLE_NAME_SIZE = 100;
constexpr uint32_t KEMO_VIEW_TABLE_LIST_SIZE = 1000;
constexpr uint32_t KEMO_CONVERT_KEY_SIZE = 512;

// ---- start rows ------------------------------------------------------------------------------
// On the master: the units of the view / disk / all databases of priority;
// a failure releases every unit (-1). On another node: 0, nothing loaded.
int32_t startViewDbCheckModule(uint8_t priority);
int32_t startDiskDbCheckModule(uint8_t priority);
int32_t startOpsCheckModule(uint8_t priority);
// Stop of those rows: releases every unit; 0.
int32_t stopOpsCheckModule(void);

// ---- static loads ----------------------------------------------------------------------------
// Fills the existing unit of a database: a view by its table list, any
// other by its type's descriptions and its tables added online; 0 / -1.
int32_t loadDBInfo(const char *dbType, int32_t dbId);
// Creates and fills the unit of a registered database; a failed fill
// removes the unit again; 0 / -1.
int32_t loadSingleDBInfo(const char *dbName);
int32_t loadViewDbInfo(const char *dbType);
int32_t loadDiskDbInfo(const char *dbType);
int32_t loadAllDBInfo(const char *dbType);
int32_t loadViewDbHashTableDataByPriority(uint8_t priority);
int32_t loadDiskDbHashTableDataByPriority(uint8_t priority);
int32_t startLoadHashTableDataByPriority(uint8_t priority);
// The table and column keys of virtual database virDbId (its tables named
// by makeVirDbName) into the index of the real database realDbId; 0 / -1.
int32_t loadDiskVirDBInfo(const char *realDbType, int32_t realDbId, int32_t virDbId, uint64_t sn);

// ---- on-demand load ----------------------------------------------------------------------------
// Reads the rows of key in table of database dbId with their record
// versions and inserts each as a stable row key; 0 (also when there is no
// row), 87 when the read met SQLite result 11, -1.
int32_t loadKeyAndVersionInfo(DbHashTable *index, int32_t dbId, const char *table,
                              const char *tableSchemaName, const char *key);

// ---- steps, visible for their tests ------------------------------------------------------------
// The next name of a comma-separated view table list from *cursor into name
// (KEMO_VIEW_TABLE_NAME_SIZE bytes); 0, or -1 at the end of the walk (an
// empty or over-long name ends it too).
int32_t getTableName(const char *list, uint32_t *cursor, char *name);
// in with every single quote doubled into out (outLength bytes); 0 / -1.
int32_t kemoCheckConvertKeyValue(const char *in, char *out, uint32_t outLength);
// Removes the table schemas of a deleted database from the schema list,
// under its write lock.
void delSchemaDbOfDeletedDb(int32_t dbId);
