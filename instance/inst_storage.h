// What the registry reads from and writes into database files through the
// storage layer's operations (inst_handoff.h): the records of the metadata
// database, each file's version row and the metadata file's product serial
// number. Start flows and the snapshot synchronisation call these; each
// borrows one connection of the database's pool (or opens its own on a file
// path) for the call. With no storage operations registered every call
// fails (-1, logged). The registry lock is not held while a file is read.
#pragma once

#include <cstdint>

#include "instance/inst_handoff.h"

// Hands every db_instance_record row of the metadata database that the media
// filter keeps (0 not mirror, 1 mirror, 3 all) to the storage layer's row
// handler, which registers the records; 0 / -1.
int32_t getAllInstFromCfgDb(uint32_t mediaFilter);
// The same for the one row named name; 0 / -1.
int32_t getSingleDbinstFromCfgDb(const char *name);
// Hands every view_info_record row to the storage layer's row handler,
// which stores the views' fields; 0 / -1.
int32_t getAllViewRowsFromCfgDb(void);

// The version row of database dbId's file: the three versions get the
// stored version, schema the stored schema version; 0 / -1.
int32_t queryCfgVersion(int32_t dbId, uint64_t *snapshot, uint64_t *realCache, uint64_t *realDisk,
                        uint32_t *schema);
// The same with the disk-queue version too: all four get the stored version.
int32_t querySnapshotVersion(int32_t dbId, uint64_t *snapshot, uint64_t *diskQueue, uint64_t *realCache,
                             uint64_t *realDisk, uint32_t *schema);
// Loads the counters of every disk database (id not 0) of priority / of the
// named database from its file into its record; -1 at the first failure.
int32_t getSnapshotVersionOfAllInst(uint8_t priority);
int32_t getSnapshotVersionByName(const char *name);
// Creates the version table with its default row in database dbId's file
// (copy of processor mode) when the table is empty; 0 / -1.
int32_t initSnapshotVersionOfInst(int32_t dbId, uint16_t mode);
// The same for every disk database (id not 0) of priority on its disk copy.
int32_t initSnapshotVersionOfAllInst(uint8_t priority);
// Writes the row "dbId" = dbId in decimal into the db_info_tbl of database
// dbId's copy of mode (a row already there stays); 0 / -1.
int32_t initDbIdInfoOfInst(int32_t dbId, uint16_t mode);
// The same on the disk copy of every disk database (id not 0) of priority,
// under the registry read lock; records still starting passed over; -1 at
// the first failure.
int32_t initDbInfoOfAllInst(uint8_t priority);
// Runs storage operation opcode without input or result on database dbId's
// copy of mode; 0, or -1 (contextFailure or execFailure logged).
int32_t runInstOp(int32_t dbId, uint16_t mode, uint64_t opcode, const char *contextFailure,
                  const char *execFailure);

// The stored version of the database file at path (not registered; opened
// read-only, never created); -1 when it cannot be read or has no row.
int32_t querySnapshotByDBName(const char *path, uint64_t *version);
// Creates the product serial number table of the metadata file at path and
// stores the cluster's serial number when the table is empty; 0 / -1.
int32_t createCfgProSNTable(const char *path);
// The value of key in the db_info_tbl of the database file at path (opened
// read-only, never created) into value; 0, -1 when it cannot be read or has
// no such row.
int32_t queryDbInfo(const char *path, const char *key, char value[KEMO_DB_INFO_SIZE]);
// The stored product serial number of the metadata file at path; 0 / -1.
int32_t queryCfgProSN(const char *path, char sn[KEMO_PRODUCT_SN_SIZE]);
