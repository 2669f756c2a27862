// Conflict index, ops queues, result queues, in-flight lists and the list
// of check units (conflict_index.h). The unit list is one state record under
// its mutex; units are shared: the list keeps one reference and every
// getter hands out another, so removal only unlinks and the last holder
// frees. Any thread.
#include "transaction/conflict_index.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/queue/cluster_queue.h"

namespace {

// Removal logs the node count at info level only above this floor and at multiples of 1000. The
// comparison is strict, so 51000 is logged and 50000 is not.
constexpr uint32_t kNodeNumInfoFloor = 50000;
constexpr uint32_t kResultQueueModule = 1010;

// Everything kept for one dbId. The two raw queue pointers are owned by the unit and freed in
// destroyUnit; the hash table and request list are embedded and die with it.
struct DbCheckUnit {
  int32_t dbId = 0;
  DbHashTable hashTable;
  OpsQueue *opsQueue = nullptr;
  CLUSTER_QUEUE *resultQueue = nullptr;
  DbSetReqList setReqList;
  // Atomic because it is read and written through a shared reference after the list lock has been
  // released.
  std::atomic<uint32_t> status{KEMO_CHECK_UNIT_NORMAL};
};

// The list of units: the list's references in creation order.
struct DbCheckUnitList {
  // Guards units and count only. What is inside a unit is protected by that part's own lock.
  std::mutex lock;
  std::vector<std::shared_ptr<DbCheckUnit>> units;
  // Changed in the same locked section as units, so the two agree whenever the lock is free.
  uint16_t count = 0;
};
DbCheckUnitList s_unitList;
// Counts units built and not yet destroyed, including those already unlinked but still held
// through a getter, so it can exceed the listed count.
std::atomic<uint32_t> s_unitsAlive{0};

void freeResultInfo(void *element) { freeKemoMemSub(element); }

// Deleter of the shared units, run by whichever thread drops the last reference. It is also called
// directly when the result queue cannot be created, so the table and request list must be
// initialised before that point.
void destroyUnit(DbCheckUnit *unit) {
  destoryOpsQueue(unit->opsQueue);
  CLUSTER_QUEUE_Destroy_Sub(unit->resultQueue, freeResultInfo);
  destoryDBHashTable(&unit->hashTable);
  destoryDbSetReqList(&unit->setReqList);
  delete unit;
  s_unitsAlive.fetch_sub(1);
}

// The list lock is held by the caller.
std::vector<std::shared_ptr<DbCheckUnit>>::iterator findUnitLocked(int32_t dbId) {
  // The iterator is usable only while the lock stays held, since an add or a removal may move the
  // vector's elements. end() means there is no such unit.
  auto it = s_unitList.units.begin();
  for (; it != s_unitList.units.end(); ++it) {
    if ((*it)->dbId == dbId) break;
  }
  return it;
}

// The reference is copied before the lock is released, so a concurrent removal cannot free the
// unit between lookup and use.
std::shared_ptr<DbCheckUnit> findUnit(int32_t dbId) {
  std::lock_guard<std::mutex> guard(s_unitList.lock);
  auto it = findUnitLocked(dbId);
  return it == s_unitList.units.end() ? nullptr : *it;
}

// The magic is written last in createOpsQueue and cleared first in destoryOpsQueue, so it marks a
// queue that is fully built and not being torn down.
bool isQueueValid(const OpsQueue *queue) { return queue != nullptr && queue->magic == KEMO_OPS_QUEUE_MAGIC; }

// Call with queue->lock held. The second branch covers a wrapped ring: with size 8, head 6 and
// tail 2 it gives 2 + 8 - 6 = 4 operations.
uint32_t opsCount(const OpsQueue *queue) {
  return queue->tail >= queue->head ? queue->tail - queue->head : queue->tail + queue->size - queue->head;
}

// Appends to the string already in buf. A null or oversized part empties buf, so a truncated key
// can never be taken for a different, shorter one.
int32_t appendKeyPart(char *buf, const char *part) {
  if (part == nullptr || strncat_s(buf, KEMO_KEY_STR_SIZE, part, KEMO_KEY_STR_SIZE) != EOK_S) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server key does not fit %zu bytes, refused.", KEMO_KEY_STR_SIZE);
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

// The parts are appended, so buf must arrive holding an empty string and have room for
// KEMO_KEY_STR_SIZE bytes. Kind KEMO_COLUMN with "t1" and "c" gives "KEMO_COLUMN|t1|c". The first
// part that fails ends the chain, leaving buf empty.
int32_t buildKey(char *buf, const char *kind, const char *first, const char *second) {
  if (buf == nullptr) return -1;
  if (appendKeyPart(buf, kind) != 0 || appendKeyPart(buf, "|") != 0 || appendKeyPart(buf, first) != 0)
    return -1;
  if (second == nullptr) return 0;
  return appendKeyPart(buf, "|") == 0 && appendKeyPart(buf, second) == 0 ? 0 : -1;
}

}  // namespace

// ---- index ---------------------------------------------------------------------------------

void lockHash(DbHashTable *table) { table->lock.lock(); }
// Insert, remove and lookup do not lock the table themselves, so callers bracket them with
// lockHash and unlockHash, including the time they use a returned node. destoryDBHashTable takes
// the same non-recursive mutex and must not be called inside that bracket.
void unlockHash(DbHashTable *table) { table->lock.unlock(); }

// Overwrites the bucket heads without freeing anything, so it is for a new or already emptied
// table; nodes still linked would be lost.
void initDBHashTable(DbHashTable *table) {
  for (DbHashNode *&bucket : table->buckets) bucket = nullptr;
  table->nodeNum = 0;
}

void destoryDBHashTable(DbHashTable *table) {
  std::lock_guard<std::mutex> guard(table->lock);
  for (DbHashNode *&bucket : table->buckets) {
    while (bucket != nullptr) {
      DbHashNode *node = bucket;
      // The bucket head moves on before the node is freed, because next is stored in the node. The
      // loop therefore also leaves the bucket null.
      bucket = node->next;
      freeKemoMemSub(node->key);
      freeKemoMemSub(node);
    }
  }
  table->nodeNum = 0;
}

// Multiply-by-33 string hash; overflow simply wraps modulo 2^64. For "a" it gives 5381 * 33 + 97 =
// 177670. Reading unsigned bytes keeps the result the same whether plain char is signed or not.
// The key must not be null.
uint64_t hastHashTableStr(const char *key) {
  uint64_t hash = 5381;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != '\0'; p++) {
    hash = hash * 33 + *p;
  }
  return hash;
}

// Returns the address of the bucket head rather than its value, so insert and remove can rewrite
// the link in place.
static DbHashNode **bucketOf(DbHashTable *table, const char *key) {
  return &table->buckets[hastHashTableStr(key) % KEMO_HASH_BUCKET_NUM];
}

// Copies the key and the value fields, so the caller keeps its own. Existing keys are not searched
// for: a second insert of a key goes in front of the first, lookup then finds the newer node, and
// one removal uncovers the older.
int32_t insertDBHashTable(DbHashTable *table, const char *key, const DbHashValue *value) {
  if (table == nullptr || key == nullptr || value == nullptr) return -1;
  auto *node = static_cast<DbHashNode *>(allocKemoMem(static_cast<int32_t>(sizeof(DbHashNode))));
  if (node == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for newNode failed");
    return -1;
  }
  size_t length = strlen(key);
  node->key = static_cast<char *>(allocKemoMem(static_cast<int32_t>(length + 1)));
  if (node->key == nullptr) {
    // The node is not linked into a bucket yet, so freeing it is all the undoing needed.
    freeKemoMemSub(node);
    KEMO_LOG(LOG_LEVEL_ERR, "alloc memory for hash node key failed.");
    return -1;
  }
  memcpy(node->key, key, length + 1);
  node->serverSn = value->serverSn;
  node->version = value->version;
  node->procState = value->procState;
  DbHashNode **bucket = bucketOf(table, key);
  node->next = *bucket;
  *bucket = node;
  table->nodeNum++;
  return 0;
}

void removeDBHashTable(DbHashTable *table, const char *key) {
  if (table == nullptr || key == nullptr) return;
  // Walks the addresses of the links instead of the nodes, so unlinking the first node of a bucket
  // and one further down is the same assignment.
  for (DbHashNode **link = bucketOf(table, key); *link != nullptr; link = &(*link)->next) {
    DbHashNode *node = *link;
    if (strcmp(node->key, key) != 0) continue;
    *link = node->next;
    freeKemoMemSub(node->key);
    freeKemoMemSub(node);
    table->nodeNum--;
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server hash table node num = %u", table->nodeNum);
    // Tested after the decrement: going from 51001 to 51000 is logged, going from 50001 to 50000
    // is not.
    if (table->nodeNum > kNodeNumInfoFloor && table->nodeNum % 1000 == 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO server hash table node num = %u", table->nodeNum);
    }
    return;
  }
}

// The node still belongs to the table, and the pointer is good only until that node is removed, so
// keep the table locked while using it.
DbHashNode *lookupHashTable(DbHashTable *table, const char *key) {
  if (table == nullptr || key == nullptr) return nullptr;
  for (DbHashNode *node = *bucketOf(table, key); node != nullptr; node = node->next) {
    if (strcmp(node->key, key) == 0) return node;
  }
  return nullptr;
}

// A missing key is ignored without a report, and setting the state the node already has neither
// writes nor logs.
void setHashNodeProcState(DbHashTable *table, const char *key, uint32_t state) {
  DbHashNode *node = lookupHashTable(table, key);
  if (node != nullptr && node->procState != state) {
    node->procState = state;
    KEMO_LOG(LOG_LEVEL_DBG, "Set hash node state to key  (%s). proc state: %d.", key,
             static_cast<int>(state));
  }
}

int32_t isElementExist(DbHashTable *table, const char *key) {
  if (lookupHashTable(table, key) != nullptr) return 1;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO server check elem(elemStr=%s) not exist.", key);
  return 0;
}

// ---- key builders -------------------------------------------------------------------------

int32_t generateTableStr(char *buf, const char *table) { return buildKey(buf, "KEMO_TABLE", table, nullptr); }

int32_t generateColumnStr(char *buf, const char *table, const char *column) {
  return buildKey(buf, "KEMO_COLUMN", table, column);
}

int32_t generateKeyStr(char *buf, const char *table, const char *key) {
  return buildKey(buf, "KEMO_KEY", table, key);
}

// Gives the same string as generateKeyStr with KEMO_DB_RECORD_TABLE as the table, so a database
// name conflicts with the matching key of that table.
int32_t generateDbNameKeyStr(char *buf, const char *dbName) {
  return buildKey(buf, "KEMO_KEY", KEMO_DB_RECORD_TABLE, dbName);
}

// ---- ops queue ------------------------------------------------------------------------------

void freeOpsInfo(OpsInfo *op) {
  if (op == nullptr) return;
  // The payload goes first, since its pointer is stored in the operation itself.
  freeKemoMemSub(op->data);
  freeKemoMemSub(op);
}

// The queue is a ring: head is the oldest operation, tail the next free slot. Equal indexes mean
// empty, so one slot always stays unused and at most size - 1 operations fit.
OpsQueue *createOpsQueue(void) {
  auto *queue = new (std::nothrow) OpsQueue;
  if (queue == nullptr) return nullptr;
  queue->tail = 0;
  queue->head = 0;
  queue->size = KEMO_OPS_QUEUE_SIZE;
  memset(queue->slots, 0, sizeof(queue->slots));
  queue->magic = KEMO_OPS_QUEUE_MAGIC;
  return queue;
}

// Operations still queued are owned by the queue and freed with it.
void destoryOpsQueue(OpsQueue *queue) {
  if (!isQueueValid(queue)) return;
  {
    // The inner scope releases the lock before the delete below, because a mutex must not be
    // destroyed while it is held.
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->magic = 0;
    for (uint32_t i = queue->head; i != queue->tail; i = (i + 1) % queue->size) {
      freeOpsInfo(queue->slots[i]);
      queue->slots[i] = nullptr;
    }
  }
  delete queue;
}

// The queue owns op only after a return of 0. With -1 (invalid) or 87 (full) it stays with the
// caller, who has to free or retry it. With size 8, head 0 and tail 7, next wraps to 0 and the
// queue is full with 7 operations.
int32_t addOpToOpsQueue(OpsQueue *queue, OpsInfo *op) {
  if (op == nullptr || !isQueueValid(queue)) {
    KEMO_LOG(LOG_LEVEL_WARN, "The ops queue is invalid.");
    return -1;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  uint32_t next = queue->tail + 1 == queue->size ? 0 : queue->tail + 1;
  if (next == queue->head) {
    KEMO_LOG(LOG_LEVEL_ERR, "The ops queue is full.");
    return 87;
  }
  queue->slots[queue->tail] = op;
  queue->tail = next;
  return 0;
}

// Fetches (take) or reads the oldest (first) or newest operation.
static OpsInfo *opAtEnd(OpsQueue *queue, bool first, bool take) {
  if (!isQueueValid(queue)) {
    KEMO_LOG(LOG_LEVEL_WARN, "The ops queue is invalid.");
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  if (queue->tail == queue->head) {
    if (!first) {
      KEMO_LOG(take ? LOG_LEVEL_ERR : LOG_LEVEL_DBG, "The ops queue is empty.");
    }
    return nullptr;
  }
  // The newest operation sits one slot before tail; when tail is 0 that is the last slot of the
  // array.
  uint32_t slot = first ? queue->head : (queue->tail == 0 ? queue->size - 1 : queue->tail - 1);
  OpsInfo *op = queue->slots[slot];
  if (take) {
    queue->slots[slot] = nullptr;
    if (first) {
      queue->head = queue->head + 1 == queue->size ? 0 : queue->head + 1;
    } else {
      // Stepping tail back makes the emptied slot the next one to be filled.
      queue->tail = slot;
    }
  }
  return op;
}

// The fetch variants hand ownership to the caller, who releases the operation with freeOpsInfo.
OpsInfo *fetchFirstOpFromOpsQueue(OpsQueue *queue) { return opAtEnd(queue, true, true); }
// The read variants leave the operation queued and owned by the queue, so the pointer holds only
// as long as nobody else fetches and frees it.
OpsInfo *readFirstOpFromOpsQueue(OpsQueue *queue) { return opAtEnd(queue, true, false); }
OpsInfo *fetchLastOpFromOpsQueue(OpsQueue *queue) { return opAtEnd(queue, false, true); }
OpsInfo *readLastOpFromOpsQueue(OpsQueue *queue) { return opAtEnd(queue, false, false); }

// Takes out the operations of one serverSn and closes the gaps in a single pass, keeping the order
// of the rest. With 5, 7, 5, 8 in slots 0 to 3, taking 5 moves 7 to slot 0 and 8 to slot 1, sets
// tail to 2 and returns 2. Matches beyond capacity stay queued, so a result equal to capacity may
// mean there are more.
uint32_t fetchOpsOfSnFromOpsQueue(OpsQueue *queue, uint64_t serverSn, OpsInfo **out, uint32_t capacity) {
  if (out == nullptr || !isQueueValid(queue)) return 0;
  std::lock_guard<std::mutex> guard(queue->lock);
  uint32_t taken = 0;
  uint32_t write = queue->head;
  for (uint32_t read = queue->head; read != queue->tail; read = read + 1 == queue->size ? 0 : read + 1) {
    OpsInfo *op = queue->slots[read];
    if (op != nullptr && op->serverSn == serverSn && taken < capacity) {
      out[taken++] = op;
      continue;
    }
    // write never gets ahead of read, so this overwrites only slots that have already been
    // examined.
    queue->slots[write] = op;
    write = write + 1 == queue->size ? 0 : write + 1;
  }
  // Clears the slots between the new and the old tail, which still hold pointers to operations
  // that were moved or handed out.
  for (uint32_t slot = write; slot != queue->tail; slot = slot + 1 == queue->size ? 0 : slot + 1) {
    queue->slots[slot] = nullptr;
  }
  queue->tail = write;
  return taken;
}

// Returns 1 when there is room and 0 for both a full queue and an unknown dbId. The answer can be
// outdated once the lock is released, so a later addOpToOpsQueue may still return 87.
int32_t kemoOpsQueueAvail(int32_t dbId) {
  std::shared_ptr<OpsQueue> queue = getCheckOpsQueue(dbId);
  if (!isQueueValid(queue.get())) {
    KEMO_LOG(LOG_LEVEL_WARN, "The ops queue is not available.dbId:%d", dbId);
    return 0;
  }
  bool full;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    full = (queue->tail + 1) % queue->size == queue->head;
  }
  if (full) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE, "The ops queue is full. dbId:%d",
                     dbId);
    return 0;
  }
  return 1;
}

// On -1 the output is left untouched. The count is a snapshot taken under the queue lock.
int32_t getOpsNumFromOpsQueue(int32_t dbId, uint32_t *num) {
  std::shared_ptr<OpsQueue> queue = getCheckOpsQueue(dbId);
  if (num == nullptr || !isQueueValid(queue.get())) {
    KEMO_LOG(LOG_LEVEL_WARN, "The ops queue is not available.dbId:%d", dbId);
    return -1;
  }
  std::lock_guard<std::mutex> guard(queue->lock);
  *num = opsCount(queue.get());
  return 0;
}

// ---- result queue -----------------------------------------------------------------------------

int32_t addInfoToResultQueue(int32_t dbId, uint64_t serverSn, const SerialId *serialId) {
  // Without a serial id nothing is recorded, and that counts as success.
  if (serialId == nullptr) return 0;
  std::shared_ptr<CLUSTER_QUEUE> queue = getCheckResultQueue(dbId);
  if (queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "get result queue failed.");
    return -1;
  }
  // A full queue gives up one element to admit the new one. The request whose record was dropped
  // can then no longer be marked or found.
  if (CLUSTER_QUEUE_FULL(queue.get())) {
    void *oldest = nullptr;
    if (CLUSTER_QUEUE_FetchNoWait(queue.get(), &oldest) == CLUSTER_QUEUE_OK) freeKemoMemSub(oldest);
  }
  auto *info = static_cast<ResultInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(ResultInfo))));
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "allocate memory for result info failed.");
    return -1;
  }
  info->serverSn = serverSn;
  memcpy(&info->serialId, serialId, sizeof(SerialId));
  info->done = 0;
  int32_t ret = CLUSTER_QUEUE_Add(queue.get(), info);
  // The queue did not take the record, so it is still ours to free.
  if (ret != CLUSTER_QUEUE_OK) freeKemoMemSub(info);
  return ret;
}

namespace {
// Argument passed through the queue walk to both callbacks. markDone reads serverSn only; findDone
// reads serialId and sets found.
struct ResultWalk {
  uint64_t serverSn;
  const SerialId *serialId;
  uint8_t found;
};

int32_t markDone(void *element, void *arg) {
  auto *info = static_cast<ResultInfo *>(element);
  auto *walk = static_cast<ResultWalk *>(arg);
  if (info->serverSn != walk->serverSn) return 0;
  info->done = 1;
  char text[SERI_ID_STRING_SIZE] = {};
  seriIdtoString(&info->serialId, text);
  KEMO_LOG(LOG_LEVEL_DBG, "UPDATE serverSN(%llu) clientSN(%s) done.",
           static_cast<unsigned long long>(info->serverSn), text);
  return -1;
}

// A record with the right serial id that is not done yet is treated like a mismatch, so found
// stays 0 for it.
int32_t findDone(void *element, void *arg) {
  auto *info = static_cast<ResultInfo *>(element);
  auto *walk = static_cast<ResultWalk *>(arg);
  if (compareKEMOSeriId(&info->serialId, walk->serialId) == 1 && info->done == 1) {
    walk->found = 1;
    return -1;
  }
  return 0;
}
}  // namespace

// Middle step of a result's life: addInfoToResultQueue stores it with done 0, this marks it by
// serverSn, and checkResultInfo later asks for it by the client's serial id.
int32_t updateResultInfo(int32_t dbId, uint64_t serverSn) {
  std::shared_ptr<CLUSTER_QUEUE> queue = getCheckResultQueue(dbId);
  if (queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get result queue is NULL.");
    return -1;
  }
  ResultWalk walk{serverSn, nullptr, 0};
  return CLUSTER_QUEUE_Walk(queue.get(), markDone, &walk);
}

// A done value of 0 with return 0 covers both an unfinished request and one with no record. On -1
// done is not written.
int32_t checkResultInfo(int32_t dbId, const SerialId *serialId, uint8_t *done) {
  std::shared_ptr<CLUSTER_QUEUE> queue = getCheckResultQueue(dbId);
  if (queue == nullptr || done == nullptr) return -1;
  ResultWalk walk{0, serialId, 0};
  (void)CLUSTER_QUEUE_Walk(queue.get(), findDone, &walk);
  *done = walk.found;
  return 0;
}

// ---- in-flight list ---------------------------------------------------------------------------

void initDbSetReqList(DbSetReqList *list, int32_t dbId) {
  // The head must be linked to itself before any walk, including the one in destoryDbSetReqList.
  INIT_LIST_HEAD(&list->head);
  list->reqNum = 0;
  list->dbId = dbId;
}

void destoryDbSetReqList(DbSetReqList *list) {
  std::lock_guard<std::mutex> guard(list->lock);
  DbSetReq *entry = nullptr;
  DbSetReq *next = nullptr;
  // The safe form remembers the following entry in advance, since the body frees the current one.
  list_for_each_entry_safe(entry, next, &list->head, list) {
    list_del(&entry->list);
    freeKemoMemSub(entry);
  }
  list->reqNum = 0;
}

// The list owns entry only after a return of 0. A serverSn already listed gives -1, and the caller
// still has to free its entry.
int32_t addDbReqToList(DbSetReqList *list, DbSetReq *entry) {
  std::lock_guard<std::mutex> guard(list->lock);
  DbSetReq *pos = nullptr;
  list_for_each_entry(pos, &list->head, list) {
    if (pos->serverSn == entry->serverSn) {
      KEMO_LOG(LOG_LEVEL_DBG, "db(%d) add set req failed, serverSN(%lu) is exist.", list->dbId,
               static_cast<unsigned long>(entry->serverSn));
      return -1;
    }
  }
  list_add_tail(&entry->list, &list->head);
  list->reqNum++;
  KEMO_LOG(LOG_LEVEL_DBG, "db(%d) add  serverSN(%lu) set req success, reqNum(%lu).", list->dbId,
           static_cast<unsigned long>(entry->serverSn), static_cast<unsigned long>(list->reqNum));
  return 0;
}

int32_t delDbReqFromList(DbSetReqList *list, uint64_t serverSn) {
  std::lock_guard<std::mutex> guard(list->lock);
  DbSetReq *pos = nullptr;
  list_for_each_entry(pos, &list->head, list) {
    if (pos->serverSn != serverSn) continue;
    list_del(&pos->list);
    // Freeing inside the plain loop works because the function returns before the loop would read
    // pos again.
    freeKemoMemSub(pos);
    list->reqNum--;
    KEMO_LOG(LOG_LEVEL_DBG, "db(%d)  del serverSN(%lu) set req success, reqNum(%lu).", list->dbId,
             static_cast<unsigned long>(serverSn), static_cast<unsigned long>(list->reqNum));
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "db(%d) del set req failed serverSN(%lu) is not exist, reqNum(%lu).", list->dbId,
           static_cast<unsigned long>(serverSn), static_cast<unsigned long>(list->reqNum));
  return -1;
}

int32_t addDbSetReqToList(int32_t dbId, uint64_t serverSn) {
  std::shared_ptr<DbSetReqList> list = getDbReqList(dbId);
  if (list == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db(%d) reqlist failed.", dbId);
    return 3;
  }
  auto *entry = static_cast<DbSetReq *>(allocKemoMem(static_cast<int32_t>(sizeof(DbSetReq))));
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "malloc mem failed.");
    return -1;
  }
  entry->serverSn = serverSn;
  // A serverSn already in flight is not an error here: the spare entry is freed and the call still
  // returns 0.
  if (addDbReqToList(list.get(), entry) != 0) freeKemoMemSub(entry);
  return 0;
}

// Deleting a serverSn that is not listed also returns 0. An unknown dbId gives -1 here, whereas
// addDbSetReqToList returns 3 for it.
int32_t delDbSetReqToList(int32_t dbId, uint64_t serverSn) {
  std::shared_ptr<DbSetReqList> list = getDbReqList(dbId);
  if (list == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db(%d) reqlist failed.", dbId);
    return -1;
  }
  (void)delDbReqFromList(list.get(), serverSn);
  return 0;
}

// ---- check units ------------------------------------------------------------------------------

int32_t initDBCheckUnitList(void) {
  // Initialising again drops whatever units are listed, so a later call works as a reset.
  releaseDBCheckUnitList();
  return 0;
}

int32_t destoryDBCheckUnitList(void) {
  releaseDBCheckUnitList();
  return 0;
}

// Units still held through a getter outlive this call but are no longer found. The same dbId can
// then be added again, and the old and new units exist side by side until the last holder lets go.
void releaseDBCheckUnitList(void) {
  std::vector<std::shared_ptr<DbCheckUnit>> released;
  {
    std::lock_guard<std::mutex> guard(s_unitList.lock);
    released.swap(s_unitList.units);
    s_unitList.count = 0;
  }
  // The list's references go here, outside the list lock: a unit nobody
  // else holds is freed now.
}

int32_t addDBCheckUnitToList(int32_t dbId) {
  // Early way out that saves building a unit. The binding check is the second one, made under the
  // same lock as the insertion.
  if (findUnit(dbId) != nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "The table with id (%d) already exist in hashTable list.", dbId);
    return -1;
  }
  OpsQueue *opsQueue = createOpsQueue();
  if (opsQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create ops queue failed.");
    return -1;
  }
  auto *unit = new (std::nothrow) DbCheckUnit;
  if (unit == nullptr) {
    // No unit owns the queue yet, so it has to be released separately here; from the assignment
    // below on, destroyUnit takes care of it.
    destoryOpsQueue(opsQueue);
    KEMO_LOG(LOG_LEVEL_ERR, "Alloc mem for saving object node failed.");
    return -1;
  }
  // Counted before any path that can reach destroyUnit, which subtracts one.
  s_unitsAlive.fetch_add(1);
  unit->dbId = dbId;
  unit->opsQueue = opsQueue;
  initDBHashTable(&unit->hashTable);
  initDbSetReqList(&unit->setReqList, dbId);
  unit->resultQueue = CLUSTER_QUEUE_Create_Sub(KEMO_RESULT_QUEUE_SIZE, kResultQueueModule);
  if (unit->resultQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK : creat result queue failed.");
    destroyUnit(unit);
    return -1;
  }
  std::shared_ptr<DbCheckUnit> shared;
  try {
    shared = std::shared_ptr<DbCheckUnit>(unit, destroyUnit);
  } catch (const std::bad_alloc &) {
    // The constructor has already run the deleter on unit.
    KEMO_LOG(LOG_LEVEL_ERR, "Alloc mem for saving object node failed.");
    return -1;
  }
  std::shared_ptr<DbCheckUnit> refused;
  {
    std::lock_guard<std::mutex> guard(s_unitList.lock);
    if (findUnitLocked(dbId) != s_unitList.units.end()) {
      refused = std::move(shared);  // another thread made it meanwhile; freed below, unlocked
    } else {
      try {
        // Copied rather than moved, so shared still holds the unit if the vector cannot grow;
        // push_back then leaves the list unchanged.
        s_unitList.units.push_back(shared);
      } catch (const std::bad_alloc &) {
        refused = std::move(shared);
      }
      if (refused == nullptr) s_unitList.count++;
    }
  }
  if (refused != nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "The table with id (%d) already exist in hashTable list.", dbId);
    return -1;
  }
  return 0;
}

int32_t removeDBCheckUnitFromList(int32_t dbId) {
  // Declared outside the locked block so that the reference is dropped after the lock is released,
  // and a final release does not run destroyUnit under it.
  std::shared_ptr<DbCheckUnit> removed;
  {
    std::lock_guard<std::mutex> guard(s_unitList.lock);
    auto it = findUnitLocked(dbId);
    if (it == s_unitList.units.end()) return 0;
    // Moved out before the erase, which then destroys only an empty pointer. An absent dbId
    // returns 0 just like a removed one.
    removed = std::move(*it);
    s_unitList.units.erase(it);
    s_unitList.count--;
  }
  return 0;
}

// Only a snapshot: the unit may be removed right after. Code that goes on to use the unit should
// call a getter and test for null.
int32_t isHashTableExist(int32_t dbId) { return findUnit(dbId) != nullptr ? 1 : 0; }

std::shared_ptr<DbHashTable> getCheckHashTable(int32_t dbId) {
  std::shared_ptr<DbCheckUnit> unit = findUnit(dbId);
  if (unit == nullptr) return nullptr;
  // This pointer addresses the table but shares ownership of the whole unit, so holding it keeps
  // the queues and the request list alive too. The other getters work the same way.
  return std::shared_ptr<DbHashTable>(unit, &unit->hashTable);
}

std::shared_ptr<OpsQueue> getCheckOpsQueue(int32_t dbId) {
  std::shared_ptr<DbCheckUnit> unit = findUnit(dbId);
  if (unit == nullptr) return nullptr;
  // Holders must not call destoryOpsQueue on it; the unit does that when it is freed. Operations
  // added after the unit was unlinked are freed along with it.
  return std::shared_ptr<OpsQueue>(unit, unit->opsQueue);
}

std::shared_ptr<CLUSTER_QUEUE> getCheckResultQueue(int32_t dbId) {
  std::shared_ptr<DbCheckUnit> unit = findUnit(dbId);
  if (unit == nullptr) return nullptr;
  return std::shared_ptr<CLUSTER_QUEUE>(unit, unit->resultQueue);
}

std::shared_ptr<DbSetReqList> getDbReqList(int32_t dbId) {
  std::shared_ptr<DbCheckUnit> unit = findUnit(dbId);
  if (unit == nullptr) return nullptr;
  return std::shared_ptr<DbSetReqList>(unit, &unit->setReqList);
}

// An unknown dbId yields KEMO_CHECK_UNIT_NORMAL together with return 3, so only the return value
// tells it from a unit that really is normal.
int32_t getCheckUnitStatus(int32_t dbId, uint32_t *status) {
  if (status == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "null pointer.");
    return -1;
  }
  std::shared_ptr<DbCheckUnit> unit = findUnit(dbId);
  if (unit == nullptr) {
    *status = KEMO_CHECK_UNIT_NORMAL;
    KEMO_LOG(LOG_LEVEL_WARN, "can not find dbid:%d.", dbId);
    return 3;
  }
  *status = unit->status.load();
  return 0;
}

int32_t setCheckUnitStatus(int32_t dbId, uint32_t status) {
  // Only the upper bound is checked, which relies on KEMO_CHECK_UNIT_DELETING being the highest
  // status. Any change between accepted values goes through, whatever the current status.
  if (status > KEMO_CHECK_UNIT_DELETING) {
    KEMO_LOG(LOG_LEVEL_WARN, "invalid status:%u.", status);
    return -1;
  }
  std::shared_ptr<DbCheckUnit> unit = findUnit(dbId);
  if (unit == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "can not find dbid:%d.", dbId);
    return 3;
  }
  unit->status.store(status);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
uint32_t checkUnitTestListed(void) {
  std::lock_guard<std::mutex> guard(s_unitList.lock);
  return s_unitList.count;
}

// Exceeds checkUnitTestListed while unlinked units are still held or a new one is being built.
uint32_t checkUnitTestAlive(void) { return s_unitsAlive.load(); }
#endif
