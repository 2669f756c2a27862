// DB instance registry: the table of every hosted database, one DbInstance
// record each in one list under one read-write lock, plus the static record
// of the metadata database. Init-flow row "init inst manager". Any thread;
// the lock is statically initialised. For now records enter the list only
// through addInstToDbList; the loader from the metadata database, the
// constructors and the other state queries are still to come.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "instance/sqlite_conn.h"
#include "platform/kemo_list.h"

// Registers the read permission queries and the version check with the
// request entry and the manage queues; will set up the registry, its lock and
// the metadata database's static record; 0 or -1.
int32_t initInstManager(void);
// Withdraws them; will tear the registry down; 0.
int32_t finiInstManager(void);

// Instance states (DbInstance.instState). A database can be read while it
// recovers or is ready, written only when ready.
constexpr uint8_t KEMO_DB_INST_CREATED = 0;
constexpr uint8_t KEMO_DB_INST_RECOVERING = 1;
constexpr uint8_t KEMO_DB_INST_READY = 2;
constexpr uint8_t KEMO_DB_INST_FLUSHING = 3;
constexpr uint8_t KEMO_DB_INST_NOT_READY = 4;

// Whether the registered database of that id can be read: 0 with *canRead
// set to 1 or 0, or -1 (*canRead untouched) when no database of that id is
// registered. Id -1 asks for every registered database at once: 1 only when
// each of them can be read (so also for an empty registry).
int32_t checkDbInstCanReadById(int32_t dbId, uint8_t *canRead);
// The same by name (whole names compared); "KEMO_DB_DEFAULT_NAME" and "kemo"
// stand for every database.
int32_t checkDbInstCanReadByName(const char *name, uint8_t *canRead);

// ---- the registry ------------------------------------------------------------------

constexpr uint32_t KEMO_DB_INST_NAME_SIZE = 32;
constexpr int32_t KEMO_CFG_DB_ID = 0;            // the metadata database
constexpr uint32_t KEMO_DB_POOL_NUM = 3;         // pools by processor mode: disk, cache, memory
constexpr uint32_t KEMO_DB_VIR_OPTION_REAL = 2;  // a real database of the virtual DB manager

// Store types.
constexpr int32_t KEMO_DB_STORE_DISK = 0;
constexpr int32_t KEMO_DB_STORE_VIEW = 1;
constexpr int32_t KEMO_DB_STORE_MEM = 2;

// One hosted database (the fields the server uses so far).
struct DbInstance {
  char dbName[KEMO_DB_INST_NAME_SIZE];
  char dbType[KEMO_DB_INST_NAME_SIZE];
  int32_t storeType;
  int32_t refCount;
  int32_t dbId;
  int32_t paxosId;  // -1 while it has no Paxos instance
  uint64_t snapshotVersion;
  uint64_t diskQueueSnapshotVersion;
  uint64_t realSnapshotVersion;
  uint64_t realDiskSnapshotVersion;
  uint32_t schemaVersion;
  uint64_t importSeq;
  uint8_t isSupportExport;
  DbConnPool connPool[KEMO_DB_POOL_NUM];
  uint8_t connReady[KEMO_DB_POOL_NUM];  // 1 while the pool of that index is open
  uint8_t isSupportCache;
  uint8_t isSupportWriteCache;
  int32_t mediaType;
  uint8_t startPriority;
  uint8_t instState;
  uint8_t runStatus;
  uint8_t queueState;
  uint64_t cycleReqCtrlSnapshot;
  uint32_t virOption;
  uint8_t isStarting;  // created at run time, not yet through a stop of all databases
};

// A list element: the link, then a whole record. Copy lists hand out such
// elements holding snapshots of the records.
struct DbInstElement {
  list_head list;
  DbInstance inst;
};

// Appends element to the registry (it belongs to the registry from then on);
// 0, or -1 for none.
int32_t addInstToDbList(DbInstElement *element);

// Copies of registered records into list (initialised here), freed with
// freeInstElementList: every record / the one record named name (-1 when
// it is not registered). 0 / -1.
int32_t getAllDBInsts(list_head *list);
int32_t getDbInstanceByName(const char *name, list_head *list);
// The same for the one record of dbId.
int32_t dumpDbInstById(int32_t dbId, list_head *list);
void freeInstElementList(list_head *list);

// True when the record was created at run time and is still starting.
bool isDbInstIsStart(const DbInstance *inst);

// Accessors of the metadata database's static record.
int32_t getCfgDbId(void);
uint32_t getCfgSchemaVersion(void);

#ifdef KEMO_TEST_HOOKS
// Registers a copy of record with the pools of the modes whose paths[mode]
// is not null opened on those files (4 connections each); 0 / -1.
int32_t instTestAddDbInst(const DbInstance *record, const char *const paths[KEMO_DB_POOL_NUM]);
// Closes the pools of every record and empties the registry.
void instTestReset(void);
#endif
