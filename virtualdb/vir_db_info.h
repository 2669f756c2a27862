// The virtual-DB registry: one VirDbInfo per virtual database in one list
// under one read-write lock, the lowest id handed out under a lock of its own
// (taken after the registry's, never before), grouping by real database,
// placement of a new virtual database and the names of virtual tables.
// Loaded from the rows of vir_db_record (storage hands each row to
// saveVirDbRecordRow); any thread. Callers of a lookup hold the registry
// lock around every use of the record it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kemo_list.h"

struct VirDbRecordRow;

constexpr uint32_t KEMO_VIR_DB_STATUS_INIT = 0;
constexpr uint32_t KEMO_VIR_DB_STATUS_CREATING = 1;
constexpr uint32_t KEMO_VIR_DB_STATUS_CREATED = 2;
constexpr uint32_t KEMO_VIR_DB_STATUS_DELETING = 3;
constexpr uint32_t KEMO_VIR_DB_STATUS_DELETED = 4;

constexpr int32_t KEMO_VIR_DB_MAX_NUM = 256;        // virtual databases per type
constexpr int32_t KEMO_VIR_DB_FIRST_ID = -100;      // ids count down from here
constexpr uint32_t KEMO_VIR_FIELD_SIZE = 32;        // name fields, NUL included
constexpr uint32_t KEMO_VIR_NAME_BUF_SIZE = 128;    // the buffer makeVirDbName rewrites
constexpr size_t KEMO_VIR_TABLE_NAME_MAX_LEN = 63;  // longest virtual table name

struct VirDbInfo {
  list_head link;
  int32_t virDbId;
  char virDbName[KEMO_VIR_FIELD_SIZE];
  int32_t realDbId;
  char realDbName[KEMO_VIR_FIELD_SIZE];
  uint32_t status;
  char dbType[KEMO_VIR_FIELD_SIZE];
  int32_t sn;
};

// Grouping lists, built on demand and owned by the caller.
struct VirDbNode {
  list_head link;
  int32_t virDbId;
  char virDbName[KEMO_VIR_FIELD_SIZE];
  int32_t sn;
  int32_t status;
};
struct RealDbNode {
  list_head link;
  int32_t realDbId;
  char realDbName[KEMO_VIR_FIELD_SIZE];
  char dbType[KEMO_VIR_FIELD_SIZE];
  int32_t virDbCount;
  list_head virDbList;
};

// ---- lifecycle ----------------------------------------------------------------------------
// Empty registry, lowest id 0; 0.
int32_t initVirDbInfoModule(void);
// Frees every record; 0.
int32_t exitVirDbInfoModule(void);
// Recover-flow row "load virMetaDb": reads every vir_db_record row of
// "kemo_vir_metadb" into the registry (storage operation 91); a node without
// that database starts empty. 0 or -1.
int32_t startLoadVirMeta(void);
// Its stop: frees every record; the lowest id keeps its value. 0.
int32_t stopLoadVirMeta(void);

void readLockVirDbInfoList(void);
void writeLockVirDbInfoList(void);
void unLockVirDbInfoList(void);

// ---- lookups and changes (lock held as stated) --------------------------------------------
// The record of virDbId / of virDbName, or null (read or write lock).
VirDbInfo *getVirDbInfoByDbId(int32_t virDbId);
VirDbInfo *getVirDbInfoByName(const char *virDbName);
// Appends info at the tail and lowers the lowest id to its id (write lock);
// 0, or -1 when null.
int32_t addVirDbInfoToList(VirDbInfo *info);
// Unlinks and frees every record of virDbId (write lock); 0.
int32_t delVirDbInfoFromList(int32_t virDbId);
// Sets the status of virDbId (write lock); 0, or -1 when there is none.
int32_t updateVirDbStatus(int32_t virDbId, uint16_t status);
// Number of records (any lock held).
int32_t getVirDbInfoCount(void);
// True when 256 or more records have dbType. Takes the read lock.
bool isVirDbNumReachMax(const char *dbType);
// Appends a VirDbNode (virDbId and status) for every record not CREATED, in
// registry order; 0 or -1 (the partial list freed). Takes the read lock.
int32_t findAllNeedRecoverVirDb(list_head *list);
// True when every record is CREATED (an empty registry too). Read lock.
bool isAllVirDbRecover(void);
// True for the ids of virtual databases (below -99).
bool isOperVirDbById(int32_t dbId);

// ---- ids and placement --------------------------------------------------------------------
// One below the lowest id so far (-100 for the first); 0.
int32_t assignVirDbIdByType(int32_t *virDbId);
// The lowest id handed out or loaded so far (0 before any).
int32_t getMinVirDbId(void);
// The real database of dbType hosting fewest virtual databases of the type
// (ties: the first in grouping order, then subsystem 4's order); 0, or -1
// when none has room. realDbName is KEMO_VIR_FIELD_SIZE bytes.
int32_t assignRealDbInfoByType(const char *dbType, int32_t *realDbId, char *realDbName);
// Whether the tables of dbType serve virtual databases (the first table
// description's flag); 0 or the catalogue's failure code.
int32_t isDbTypeSupportVirDb(const char *dbType, bool *supported);

// ---- grouping (results freed with freeRealDbList) ----------------------------------------
typedef bool (*VirDbInfoFilter)(const VirDbInfo *info, const void *argument);
// Groups the records passing filter (all for null) by real database, in
// registry order; 0 or -1 (the partial result freed). Takes the read lock.
int32_t getRealDbOfExistVirDb(list_head *list, VirDbInfoFilter filter, const void *argument);
int32_t getAllRealDbOfExistVirDb(list_head *list);
int32_t getRealDbByDbType(list_head *list, const char *dbType);
RealDbNode *findRealDbNode(list_head *list, int32_t realDbId);
void freeRealDbList(list_head *list);
void freeVirDbListOfRealDbList(list_head *virDbList);

// ---- names ---------------------------------------------------------------------------------
// The id of "kemo_vir_metadb", or -1 when it is not registered.
int32_t getVirMetadbId(void);
// Writes "<name>_<|virDbId|>_<sn>" into out (outSize bytes; out and name
// must not overlap); 0, or -1 with out untouched when an argument is null,
// sn is negative, or the result would be longer than 63 characters: a
// virtual table name is refused, never cut.
int32_t buildVirTableName(const char *name, int32_t virDbId, int64_t sn, char *out, size_t outSize);
// Rewrites tableName (KEMO_VIR_NAME_BUF_SIZE bytes) to its virtual table
// name through buildVirTableName; 0, or -1 with tableName untouched. No lock.
int32_t makeVirDbName(char *tableName, int32_t virDbId, uint64_t sn);
// Reads a virtual database id written as strict decimal text: "-" and
// digits only, no leading zero, the whole length, below -99 and within 32
// bits; 0, or -1 with nothing stored.
int32_t parseVirDbIdText(const char *text, size_t length, int32_t *virDbId);

// Stores one vir_db_record row, replacing a record of its id: what storage
// calls for every row of its query (registered by the manager's init). A row
// whose id, status or names do not hold is skipped (logged, 0); 0 or -1.
// Takes the lock itself.
int32_t saveVirDbRecordRow(const VirDbRecordRow *row);
