// The virtual-DB registry: one VirDbInfo per virtual database, in one list
// under one read-write lock. Loaded from the rows of vir_db_record (storage
// hands each row to saveVirDbRecordRow) and dropped at the manager's exit.
// Least version: ids, limits and grouping come with the manager's own
// flows. Any thread; callers of a lookup hold the lock around
// every use of the record it returns.
#pragma once

#include <cstdint>

#include "platform/kemo_list.h"

struct VirDbRecordRow;

constexpr uint32_t KEMO_VIR_DB_STATUS_INIT = 0;
constexpr uint32_t KEMO_VIR_DB_STATUS_CREATING = 1;
constexpr uint32_t KEMO_VIR_DB_STATUS_CREATED = 2;
constexpr uint32_t KEMO_VIR_DB_STATUS_DELETING = 3;
constexpr uint32_t KEMO_VIR_DB_STATUS_DELETED = 4;

struct VirDbInfo {
  list_head link;
  int32_t virDbId;
  char virDbName[32];
  int32_t realDbId;
  char realDbName[32];
  uint32_t status;
  char dbType[32];
  int32_t sn;
};

// Empty registry; 0.
int32_t initVirDbInfoModule(void);
// Frees every record; 0.
int32_t exitVirDbInfoModule(void);

void readLockVirDbInfoList(void);
void writeLockVirDbInfoList(void);
void unLockVirDbInfoList(void);

// The record of virDbId or null (read or write lock held).
VirDbInfo *getVirDbInfoByDbId(int32_t virDbId);
// Appends info at the tail (write lock held); 0, or -1 when null.
int32_t addVirDbInfoToList(VirDbInfo *info);
// Unlinks and frees the record of virDbId (write lock held); 0, or -1 when
// there is none.
int32_t delVirDbInfoFromList(int32_t virDbId);
// Number of records (any lock held).
int32_t getVirDbInfoCount(void);

constexpr uint32_t KEMO_VIR_NAME_BUF_SIZE = 128;

// Rewrites tableName (KEMO_VIR_NAME_BUF_SIZE bytes) to "<name>_<|virDbId|>_<sn>",
// the name of a virtual database's table in its real database; 0, or -1
// with tableName untouched when it is null or the name does not fit: it is
// refused, never cut. No lock.
int32_t makeVirDbName(char *tableName, int32_t virDbId, uint64_t sn);

// Stores one vir_db_record row, replacing a record of its id: what storage
// calls for every row of its query (registered by the manager's init); 0 or
// -1. Takes the lock itself.
int32_t saveVirDbRecordRow(const VirDbRecordRow *row);
