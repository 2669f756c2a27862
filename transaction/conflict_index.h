// Conflict index of the master: one check unit per database holding its
// index of claimed and stable keys (tables, columns, row keys and, in the
// metadata database, database names), the ring of accepted operations that
// wait for commit, the memory of the last 1000 checked client requests and
// the server SNs of its writes in flight; the list of all units; the key
// builders. Check processors, the commit and rollback paths, management
// threads and the start flow use it. Locks: the unit list's mutex (held only
// inside the unit-list functions), one mutex per index (taken by callers
// around every consistent sequence, lockHash / unlockHash), one per ops
// queue and per in-flight list (taken inside their functions). No index
// lock is held while the unit-list lock is taken. A unit lives while the
// list or any holder of its index, ops queue, result queue or in-flight
// list keeps it: the getters hand out shared holders, so a unit removed by
// another thread is freed only when the last holder lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "messaging/set_payload.h"
#include "platform/kemo_list.h"

struct CLUSTER_QUEUE;

// procState of a node: claimed by the in-flight request serverSn, or stable.
constexpr uint32_t KEMO_PROC_REQ_DOING = 0;
constexpr uint32_t KEMO_PROC_REQ_DONE = 1;

constexpr uint32_t KEMO_HASH_BUCKET_NUM = 5000;
constexpr size_t KEMO_KEY_STR_SIZE = 352;  // key buffer; keys hold at most 351 characters
constexpr const char *KEMO_VERSION_COLUMN = "kemo_resverved_version";
constexpr const char *KEMO_DB_RECORD_TABLE = "db_instance_record";

// ---- index ---------------------------------------------------------------------------------

struct DbHashNode {
  char *key;          // own copy
  uint64_t serverSn;  // owning request, 0 for none
  uint64_t version;   // record version of a row key
  uint32_t procState;
  DbHashNode *next;
};

// The value of a node as insertion takes it.
struct DbHashValue {
  uint64_t serverSn;
  uint64_t version;
  uint32_t procState;
};

struct DbHashTable {
  DbHashNode *buckets[KEMO_HASH_BUCKET_NUM];
  uint32_t nodeNum;
  std::mutex lock;
};

void lockHash(DbHashTable *table);
void unlockHash(DbHashTable *table);
void initDBHashTable(DbHashTable *table);
// Frees every node under the lock.
void destoryDBHashTable(DbHashTable *table);
// The calls below need the table's lock held by the caller.
// A new node at the front of the key's chain (no test for an equal key); 0 / -1.
int32_t insertDBHashTable(DbHashTable *table, const char *key, const DbHashValue *value);
// Unlinks and frees the first node of that key, if any.
void removeDBHashTable(DbHashTable *table, const char *key);
DbHashNode *lookupHashTable(DbHashTable *table, const char *key);
void setHashNodeProcState(DbHashTable *table, const char *key, uint32_t state);
int32_t isElementExist(DbHashTable *table, const char *key);
// h = h * 33 + byte from 5381, modulo 2^64; the bucket is h % 5000.
uint64_t hastHashTableStr(const char *key);

// ---- key builders -------------------------------------------------------------------------
// Each appends to buf (KEMO_KEY_STR_SIZE bytes, zeroed by the caller); 0, or
// -1 (buf left empty) when the key would not fit: it is refused, never cut.
int32_t generateTableStr(char *buf, const char *table);
int32_t generateColumnStr(char *buf, const char *table, const char *column);
int32_t generateKeyStr(char *buf, const char *table, const char *key);
int32_t generateDbNameKeyStr(char *buf, const char *dbName);

// ---- operations and their queue -----------------------------------------------------------

constexpr uint64_t KEMO_OP_CREATE_DB = 18;
constexpr uint64_t KEMO_OP_DELETE_DB = 23;
constexpr uint64_t KEMO_OP_CREATE_ROW = 42;
constexpr uint64_t KEMO_OP_UPDATE_ROW = 43;
constexpr uint64_t KEMO_OP_DELETE_ROW = 44;
constexpr uint64_t KEMO_OP_FLUSH_DB = 72;
constexpr uint64_t KEMO_OP_CREATE_TABLE = 89;
constexpr uint64_t KEMO_OP_DELETE_TABLE = 90;
constexpr uint64_t KEMO_OP_SCHEMA_TABLE = 97;
constexpr uint64_t KEMO_OP_SCHEMA_FIELD = 98;

// One accepted operation; data (SetItem, DbOpInfo or SchemaOpInfo) and the
// record are allocated with allocKemoMem and freed together (freeOpsInfo).
struct OpsInfo {
  uint64_t opCode;
  uint64_t serverSn;
  uint32_t schemaVersion;
  int32_t dbId;
  void *data;
};
void freeOpsInfo(OpsInfo *op);

constexpr uint32_t KEMO_OPS_QUEUE_MAGIC = 0xa5a5a5a5;
constexpr uint32_t KEMO_OPS_QUEUE_SIZE = 20001;  // holds at most 20000 operations

struct OpsQueue {
  uint32_t magic;
  std::mutex lock;
  uint32_t tail;
  uint32_t head;
  uint32_t size;
  OpsInfo *slots[KEMO_OPS_QUEUE_SIZE];
};

OpsQueue *createOpsQueue(void);
void destoryOpsQueue(OpsQueue *queue);
// 0, 87 when full, -1 for an invalid queue or a null operation.
int32_t addOpToOpsQueue(OpsQueue *queue, OpsInfo *op);
OpsInfo *fetchFirstOpFromOpsQueue(OpsQueue *queue);
OpsInfo *readFirstOpFromOpsQueue(OpsQueue *queue);
OpsInfo *fetchLastOpFromOpsQueue(OpsQueue *queue);
OpsInfo *readLastOpFromOpsQueue(OpsQueue *queue);
// Takes every operation of serverSn out of the queue wherever it stands,
// oldest first, into out (at most capacity); the others keep their order.
// The number taken.
uint32_t fetchOpsOfSnFromOpsQueue(OpsQueue *queue, uint64_t serverSn, OpsInfo **out, uint32_t capacity);
// 1 when the database's queue can take one more operation, else 0.
int32_t kemoOpsQueueAvail(int32_t dbId);
// 0 with the number queued, -1 without a valid queue.
int32_t getOpsNumFromOpsQueue(int32_t dbId, uint32_t *num);

// ---- result queue and in-flight list ---------------------------------------------------------

constexpr uint32_t KEMO_RESULT_QUEUE_SIZE = 1000;

struct ResultInfo {
  uint64_t serverSn;
  SerialId serialId;
  uint8_t done;
};

struct DbSetReq {
  list_head list;
  uint64_t serverSn;
};

struct DbSetReqList {
  list_head head;
  uint64_t reqNum;
  int32_t dbId;
  std::mutex lock;
};

void initDbSetReqList(DbSetReqList *list, int32_t dbId);
void destoryDbSetReqList(DbSetReqList *list);
// 0, or -1 (entry not taken) when its serverSn is listed.
int32_t addDbReqToList(DbSetReqList *list, DbSetReq *entry);
// 0, or -1 when the serverSn is not listed.
int32_t delDbReqFromList(DbSetReqList *list, uint64_t serverSn);

// 0 (also for a null serial id, which records nothing), or -1.
int32_t addInfoToResultQueue(int32_t dbId, uint64_t serverSn, const SerialId *serialId);
int32_t updateResultInfo(int32_t dbId, uint64_t serverSn);
int32_t checkResultInfo(int32_t dbId, const SerialId *serialId, uint8_t *done);

// 0; 3 without a unit; -1 without memory.
int32_t addDbSetReqToList(int32_t dbId, uint64_t serverSn);
// 0, or -1 without a unit.
int32_t delDbSetReqToList(int32_t dbId, uint64_t serverSn);

// ---- check units ----------------------------------------------------------------------------

constexpr uint32_t KEMO_CHECK_UNIT_NORMAL = 0;
constexpr uint32_t KEMO_CHECK_UNIT_DELETING = 1;

int32_t initDBCheckUnitList(void);
int32_t destoryDBCheckUnitList(void);
void releaseDBCheckUnitList(void);
// 0, or -1 when the database has a unit or memory runs out.
int32_t addDBCheckUnitToList(int32_t dbId);
int32_t removeDBCheckUnitFromList(int32_t dbId);
int32_t isHashTableExist(int32_t dbId);

// Holders of a unit's members: empty when the database has no unit; the
// unit stays alive while one is held. Release an index's lock before its
// holder.
std::shared_ptr<DbHashTable> getCheckHashTable(int32_t dbId);
std::shared_ptr<OpsQueue> getCheckOpsQueue(int32_t dbId);
std::shared_ptr<CLUSTER_QUEUE> getCheckResultQueue(int32_t dbId);
std::shared_ptr<DbSetReqList> getDbReqList(int32_t dbId);

// 0 with the status; 3 (status 0) without a unit; -1 for a null output.
int32_t getCheckUnitStatus(int32_t dbId, uint32_t *status);
// 0; -1 for a status above 1; 3 without a unit.
int32_t setCheckUnitStatus(int32_t dbId, uint32_t status);

#ifdef KEMO_TEST_HOOKS
// Number of units in the list and of units not yet freed (listed or held).
uint32_t checkUnitTestListed(void);
uint32_t checkUnitTestAlive(void);
#endif
