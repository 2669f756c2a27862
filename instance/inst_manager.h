// DB instance registry: the table of every hosted database, one DbInstance
// record each in one list under one read-write lock (reader preference: a
// thread holding it for reading may take it again), plus the static record
// of the metadata database "kemo_metadata.db". Init-flow row "init inst
// manager". Any thread; the lock is statically initialised, so lookups work
// before the init row and after its roll-back. Nothing that holds the lock
// for writing calls back into the registry.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "instance/sqlite_conn.h"
#include "platform/kemo_list.h"

struct CLUSTER_QUEUE;

// Registers the read permission queries and the version check with the
// request entry and the manage queues, empties nothing, sets the next
// in-memory id back to -2; 0.
int32_t initInstManager(void);
// Withdraws them and sets the next in-memory id back to -2; the list is not
// emptied and the lock stays usable; 0.
int32_t finiInstManager(void);

// Instance states (DbInstance.instState). A database can be read while it
// recovers or is ready, written only when ready.
constexpr uint8_t KEMO_DB_INST_CREATED = 0;
constexpr uint8_t KEMO_DB_INST_RECOVERING = 1;
constexpr uint8_t KEMO_DB_INST_READY = 2;
constexpr uint8_t KEMO_DB_INST_FLUSHING = 3;
constexpr uint8_t KEMO_DB_INST_NOT_READY = 4;

constexpr uint32_t KEMO_DB_INST_NAME_SIZE = 32;
constexpr uint32_t KEMO_DB_VIEW_TABLES_SIZE = 1000;
constexpr int32_t KEMO_CFG_DB_ID = 0;            // the metadata database
constexpr int32_t KEMO_ALL_DB_ID = -1;           // no database; in a request every database
constexpr uint32_t KEMO_DB_POOL_NUM = 3;         // pools and queues by processor mode: disk, cache, memory
constexpr uint32_t KEMO_DB_VIR_OPTION_REAL = 2;  // a real database of the virtual DB manager
constexpr const char *KEMO_CFG_DB_NAME = "kemo_metadata.db";
constexpr const char *KEMO_CFG_DB_TYPE = "kemo_metadata";

// Store types; 3 answers a store-type lookup of an unregistered name.
constexpr int32_t KEMO_DB_STORE_DISK = 0;
constexpr int32_t KEMO_DB_STORE_VIEW = 1;
constexpr int32_t KEMO_DB_STORE_MEM = 2;
constexpr int32_t KEMO_DB_STORE_NONE = 3;

// Media types (bulidDbInstMediaType).
constexpr int32_t KEMO_DB_MEDIA_DISK = 0;
constexpr int32_t KEMO_DB_MEDIA_READ_CACHE = 1;
constexpr int32_t KEMO_DB_MEDIA_NVRAM = 2;

// The lowest id an in-memory database may take: the ids below belong to the
// virtual databases of the virtual DB manager.
constexpr int32_t KEMO_MEM_DB_ID_FIRST = -2;
constexpr int32_t KEMO_MEM_DB_ID_LAST = -99;

// One hosted database.
struct DbInstance {
  char dbName[KEMO_DB_INST_NAME_SIZE];
  char dbType[KEMO_DB_INST_NAME_SIZE];
  int32_t storeType;
  int32_t refCount;  // view databases naming this one as parent
  int32_t dbId;
  int32_t paxosId;  // -1 while it has no Paxos instance
  uint64_t snapshotVersion;
  uint64_t diskQueueSnapshotVersion;
  uint64_t realSnapshotVersion;      // applied to the cache copy
  uint64_t realDiskSnapshotVersion;  // applied to the disk copy
  uint32_t schemaVersion;
  uint64_t importSeq;  // suffix of the database's directory name
  uint8_t isSupportExport;
  DbConnPool connPool[KEMO_DB_POOL_NUM];
  void *logDeleteInfo;
  uint64_t logDeleteSnapshot;
  uint8_t connReady[KEMO_DB_POOL_NUM];  // 1 while the pool of that index is open
  CLUSTER_QUEUE *writeQueue[KEMO_DB_POOL_NUM];
  CLUSTER_QUEUE *readQueue[KEMO_DB_POOL_NUM];
  uint8_t isSupportCache;
  uint8_t isSupportWriteCache;
  int32_t mediaType;
  char parentDbName[KEMO_DB_INST_NAME_SIZE];
  uint32_t viewMode;
  char viewTables[KEMO_DB_VIEW_TABLES_SIZE];
  uint8_t startPriority;
  uint8_t instState;
  uint8_t runStatus;
  uint8_t queueState;  // 0 normal, 1 busy
  uint64_t cycleReqCtrlSnapshot;
  uint32_t virOption;
  uint8_t isStarting;  // created at run time, not yet through a stop of all databases
};

// A list element: the link, then a whole record. Copy lists hand out such
// elements holding snapshots of the records (versions and states do not
// follow the live record; queue and pool handles stay valid only while the
// database stays registered).
struct DbInstElement {
  list_head list;
  DbInstance inst;
};

// ---- records and the list ---------------------------------------------------------

// A new, unlinked element for the database, its six request queues created;
// null for a null or unsafe name, no memory or a queue that cannot be made.
// exportFlag is accepted and not stored: the type's description decides.
DbInstElement *createDbInst(int32_t dbId, int32_t storeType, const char *dbType, const char *dbName,
                            uint64_t importSeq, uint8_t exportFlag);
// Appends element (the registry's from then on). An in-memory database first
// takes the next id -2, -3, ... down to -99; -1 when those are used up (the
// element stays the caller's).
int32_t addInstToDbList(DbInstElement *element);
// Frees an element that was never added (or whose add was refused), with
// its queues and pools. Null is ignored.
void freeDbInstElement(DbInstElement *element);
// Unlinks the record named like element, closes its pools, destroys its
// queues and frees it; -1 when no record has the name.
int32_t delInstToDbList(DbInstElement *element);
// The same without touching the pools (the metadata database's list record).
int32_t removeInstByDbName(const char *name);
// Stops and finalises the named database's Paxos instance (outside the
// registry lock), then unlinks the record, closes its pools, destroys its
// queues and frees it; -1 when no record has the name.
int32_t destoryDbInst(const char *name);
// Unlinks and frees every element of a copy list; the head stays the caller's.
void freeInstElementList(list_head *list);
// Fills the metadata database's static record (id 0, its six queues); 0 / -1.
int32_t createCfgDbInst(void);
// Tears it down (state 4, pools closed, queues destroyed, id -1); 0.
int32_t destoryCfgDbInst(void);
// True when the record was created at run time and is still starting.
bool isDbInstIsStart(const DbInstance *inst);
// 2 with the NVRAM start feature and a type with write cache, else 1 for a
// type with read cache, else 0.
int32_t bulidDbInstMediaType(const char *dbType);

// ---- lookups by id ------------------------------------------------------------------

int32_t getPaxosIdOfDbInst(int32_t dbId);  // Paxos id, or -1
// The Paxos id of database dbId (the metadata database first); 0 or -1.
int32_t getPaxosIdByDbId(int32_t dbId, int32_t *paxosId);
// The database's name copied into name; 0 / -1.
int32_t getDbNameByDbInst(int32_t dbId, char name[KEMO_DB_INST_NAME_SIZE]);
int32_t checkDbisRealdbByDbId(int32_t dbId);  // 1 for a real database of the virtual DB manager
int32_t checkDbIsBusyById(int32_t dbId);      // 1 while a connection of its active copy is lent
int32_t isDbInstExist(int32_t dbId);          // 1 / 0
int32_t closeDbInst(int32_t dbId);            // 0 for a registered id, else -1
int32_t updateDbInstSchemaById(int32_t dbId, uint32_t schemaVersion);
uint8_t isDbSupportWriteCacheById(int32_t dbId);
int32_t getDbIdOfPaxosInst(int32_t paxosId);  // database id, or -1

// ---- lookups by name ----------------------------------------------------------------

int32_t getDbInstByDbName(const char *name);  // database id, or -1
int32_t getDbIdByDbName(int32_t *dbId, const char *name);
// 0, or -1 with *seq untouched when the name is not registered.
int32_t getDbImportSeqByName(const char *name, uint64_t *seq);
int32_t getDbTypeByName(const char *name, char dbType[KEMO_DB_INST_NAME_SIZE]);
int32_t checkDbIsExist(const char *name);       // 1 / 0
int32_t isDbInstExistByName(const char *name);  // 1 / 0; the metadata database always 1
uint8_t isDbSupportWriteCacheByName(const char *name);
int32_t checkDbIsBusy(const char *name);         // -1 while views name it as parent, else 0
int32_t checkDbSupportExport(const char *name);  // 1 for a registered disk database
// Its id when it can be read (state 1 or 2), else -1.
int32_t openDbInst(const char *name);
// Copies the whole record into out; 0 / -1.
int32_t dumpKemoInstByDbName(const char *name, DbInstance *out);

// ---- copies ---------------------------------------------------------------------------
// Each initialises list and appends copies in registry order; 0, or -1 (the
// list freed) when memory runs out or, for the single-record copies, when the
// record is not registered. Records still starting are skipped by the view
// and disk copies.

uint32_t getRealDbCntByDbType(const char *dbType);
int32_t getViewDbInstByDbType(const char *dbType, list_head *list);
int32_t getDiskDbInstByDbType(const char *dbType, list_head *list);
int32_t getDBInstsByDBType(const char *dbType, list_head *list);
int32_t getRealDBInstsByDBType(const char *dbType, list_head *list);
int32_t getAllDBInsts(list_head *list);
int32_t getRealDBInsts(list_head *list);
int32_t dumpDbInstByPrio(uint8_t priority, list_head *list);
int32_t dumpDbInstById(int32_t dbId, list_head *list);
int32_t getDbInstanceByName(const char *name, list_head *list);
// Searches the copy list only (no lock); 0 / -1.
int32_t getDbSchemaByDbId(list_head *list, int32_t dbId, uint32_t *schemaVersion);
// Names (32 bytes each) of the exportable disk databases other than the
// metadata database, in one array allocated with CLUSTER_MallocSub (freed by
// the caller with free); 0 / -1.
int32_t getAllExportDBName(char **names, uint32_t *count);

// ---- state and permission -------------------------------------------------------------
// Id -1 and the names "KEMO_DB_DEFAULT_NAME" and "kemo" ask for every list
// record at once: 1 only when each qualifies (so also for an empty list).
// Unregistered: -1 with the flag untouched.

void setDbInstState(int32_t dbId, uint8_t state);
int32_t checkDbInstCanWriteById(int32_t dbId, uint8_t *canWrite);
int32_t checkDbInstCanWriteByName(const char *name, uint8_t *canWrite);
int32_t checkDbInstCanReadById(int32_t dbId, uint8_t *canRead);
int32_t checkDbInstCanReadByName(const char *name, uint8_t *canRead);
uint8_t checkAllDbInstStateCanWrite(void);
uint8_t checkAllDbInstStateCanRead(void);

// ---- the metadata database's static record (no lock) ----------------------------------

int32_t getCfgDbId(void);
uint32_t getCfgSchemaVersion(void);
void setCfgDbPaxosId(int32_t paxosId);
int32_t getCfgDbPaxosId(void);
int32_t getCfgDbPaxosInstance(void);

#ifdef KEMO_TEST_HOOKS
// Registers a copy of record (no queues) with the pools of the modes whose
// paths[mode] is not null opened on those files (4 connections each); 0 / -1.
int32_t instTestAddDbInst(const DbInstance *record, const char *const paths[KEMO_DB_POOL_NUM]);
// Creates the six request queues of the registered record of dbId; 0 / -1.
int32_t instTestAddQueues(int32_t dbId);
// The metadata database's static record takes id 0 and opens its disk pool
// on the file at diskPath (4 connections); 0 / -1.
int32_t instTestOpenCfgDb(const char *diskPath);
// Its cache pool opens on the file at cachePath (4 connections); 0 / -1.
int32_t instTestOpenCfgCache(const char *cachePath);
// Closes the pools and queues of every record, empties the registry, sets the
// next in-memory id back to -2 and the static record to its process-start
// form (queues destroyed).
void instTestReset(void);
#endif
