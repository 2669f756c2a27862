// Subscription registry, publication contexts and the four queues of the
// publication service. The registry (s_root) is guarded by g_pubMutex, held by
// every caller; the queues by their own locks, each with a counting semaphore
// posted once per element. Init and exit run on the init thread while no
// publication thread runs.
#include "publish/pub_registry.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "instance/inst_manager.h"
#include "instance/paxos_binding.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "syslib/paxos/paxos.h"
#include "syslib/queue/cluster_queue.h"
#include "transaction/paxos_module.h"

namespace {

constexpr uint32_t PUB_QUEUE_MODULE = 603;
// Compared by isUnBolckDbInPub with the type name of a database; an exact, case-sensitive match
// makes it an unblock database.
constexpr const char *UNBLOCK_DB_TYPE = "DLMDB";

// Null before kemoInitSubRegister and after kemoExitSubRegister; the lookups then answer null, so
// a registry that is not up looks like one without entries. Entries live in std::list nodes, so a
// pointer to one stays valid until that very entry is removed.
std::list<SubDbEntry> *s_root = nullptr;
// Highest epoch handed out so far. Atomic, because createRegSubEpoch advances it with
// compare-and-swap instead of relying on a lock.
std::atomic<uint64_t> s_lastEpoch{0};

// One bounded queue with its semaphore. Its own small lock makes an add or a
// fetch and the queue's end exclusive: producers outside the service (request
// completion, the manage workers) may still be adding while the fini runs.
struct PubQueue {
  std::mutex endLock;
  // Written null under endLock when the queue ends. It is atomic because addJob and
  // addContextToRetryPubQueue read it again outside the lock, just to pick their log text.
  std::atomic<CLUSTER_QUEUE *> queue{nullptr};
  sem_t sem;
  // True between a successful sem_init and sem_destroy. The post functions for the stop test it,
  // so they do not touch a semaphore that was not set up.
  bool semUp = false;
};
PubQueue s_pubQueue;
PubQueue s_unblockPubQueue;
PubQueue s_retryQueue;
PubQueue s_unblockRetryQueue;

#ifdef KEMO_TEST_HOOKS
// Test overrides; null or 0 means that the built-in log source or size applies.
std::atomic<const PubLogSource *> s_testLog{nullptr};
std::atomic<uint32_t> s_testPubSize{0};
std::atomic<uint32_t> s_testRetrySize{0};
#endif

uint32_t pubSize(uint32_t size) {
#ifdef KEMO_TEST_HOOKS
  if (uint32_t t = s_testPubSize.load(); t != 0) return t;
#endif
  return size;
}

uint32_t retrySize(uint32_t size) {
#ifdef KEMO_TEST_HOOKS
  if (uint32_t t = s_testRetrySize.load(); t != 0) return t;
#endif
  return size;
}

// Site, node and sid must all match. The epoch is left out on purpose of the identity, so a client
// that registers again is found as the same subscriber.
bool sameClient(const RegSubEntry &s, uint16_t nodeId, uint16_t sid, const char *site) {
  return s.nodeId == nodeId && s.sid == sid && kemoStrncmp(s.site, site, SUB_SITE_SIZE) == 0;
}

// Zero-fills first and copies at most size - 1 characters, so the result is terminated and has no
// stale bytes behind the text: with size 64, a name of 70 characters is cut to 63. A null src
// gives an empty string.
void copyBounded(char *dst, const char *src, size_t size) {
  memset(dst, 0, size);
  if (src != nullptr) strncpy(dst, src, size - 1);
}

// Removes the table entry when empty, then the database entry when empty.
void prune(SubDbEntry *dbEntry, SubTableEntry *tableEntry) {
  // Entries are matched by address, so exactly this one goes. After the call the caller's
  // tableEntry and dbEntry may both be gone and must not be used again.
  if (tableEntry != nullptr && tableEntry->subscribers.empty()) {
    dbEntry->tables.remove_if([tableEntry](const SubTableEntry &t) { return &t == tableEntry; });
  }
  // Runs also with a null tableEntry, for a caller that has already removed the empty tables
  // itself.
  if (dbEntry->tables.empty() && s_root != nullptr) {
    s_root->remove_if([dbEntry](const SubDbEntry &d) { return &d == dbEntry; });
  }
}

int32_t createQueue(PubQueue *q, uint32_t capacity) {
  CLUSTER_QUEUE *queue = CLUSTER_QUEUE_Create_Sub(capacity, PUB_QUEUE_MODULE);
  if (queue == nullptr) return -1;
  q->queue.store(queue);
  return 0;
}

// The pointer is cleared under endLock, so an add or fetch either finishes before the end or finds
// null. Elements still queued are given to freeElement. Ending the queue must come before
// destroySem: addElement posts only while it sees a queue, so no add can post to a destroyed
// semaphore.
void destroyQueue(PubQueue *q, void (*freeElement)(void *)) {
  std::lock_guard<std::mutex> guard(q->endLock);
  CLUSTER_QUEUE *queue = q->queue.exchange(nullptr);
  CLUSTER_QUEUE_Destroy_Sub(queue, freeElement);
}

// Does nothing for a semaphore that is already up, since initialising it a second time would be
// undefined. The count starts at 0, matching an empty queue.
void initSem(PubQueue *q) {
  if (!q->semUp) q->semUp = sem_init(&q->sem, 0, 0) == 0;
}

void destroySem(PubQueue *q) {
  if (q->semUp) {
    (void)sem_destroy(&q->sem);
    q->semUp = false;
  }
}

int32_t waitSem(PubQueue *q) {
  // A signal handler can interrupt sem_wait with EINTR although nothing was posted; the wait is
  // then repeated so that the caller does not take it for a wake-up.
  while (sem_wait(&q->sem) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// Adds element and posts; CLUSTER_QUEUE result, or CLUSTER_QUEUE_ERR_PARAM
// without a queue.
int32_t addElement(PubQueue *q, void *element) {
  // Held over the add and the post together, so the queue and then its semaphore cannot be ended
  // between the two steps.
  std::lock_guard<std::mutex> guard(q->endLock);
  CLUSTER_QUEUE *queue = q->queue.load();
  if (queue == nullptr) return CLUSTER_QUEUE_ERR_PARAM;
  int32_t ret = CLUSTER_QUEUE_Add(queue, element);
  // Posted only after the element is in, so a consumer woken by this post finds it there. A
  // refused element gets no post, which keeps the count in step with the contents.
  if (ret == CLUSTER_QUEUE_OK) (void)sem_post(&q->sem);
  return ret;
}

// Does not wait; the consumer waits on the semaphore first. Null is a normal result: a stop
// wake-up posts without adding an element, and the queue may already have ended.
void *fetchElement(PubQueue *q) {
  std::lock_guard<std::mutex> guard(q->endLock);
  void *element = nullptr;
  CLUSTER_QUEUE *queue = q->queue.load();
  if (queue == nullptr || CLUSTER_QUEUE_FetchNoWait(queue, &element) != CLUSTER_QUEUE_OK) return nullptr;
  return element;
}

void freeJobElement(void *element) { freePubJob(static_cast<PubJob *>(element)); }
void freeContextElement(void *element) { kemoFreeContextOfPubAck(static_cast<PubContext *>(element)); }

// Takes ownership of job in every case: the queue holds it on success, and on failure it is freed
// here with its data. The caller must not touch job after the call, whatever the result.
int32_t addJob(PubQueue *q, PubJob *job, const char *failText) {
  int32_t ret = addElement(q, job);
  if (ret == CLUSTER_QUEUE_OK) return 0;
  // Only selects the log text; the outcome was already decided by addElement.
  if (q->queue.load() == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:KEMO pub queue is null.");
  } else {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Add operation to Kemo pub queue failed.");
  }
  freePubJob(job);
  KEMO_LOG(LOG_LEVEL_ERR, "%s", failText);
  return -1;
}

// ---- the databases' Paxos instances ----
int32_t paxosReadOfDb(int32_t dbId, uint64_t version, void **data, uint32_t *length) {
  // The log is addressed by Paxos instance, not by database, so the id is translated on each call.
  // A database without an instance gives -1, while a failing read passes on the log's own code,
  // which lets a caller tell PUB_LOG_TRIMMED from other failures.
  int32_t paxosId = getPaxosIdOfDbInst(dbId);
  if (paxosId == -1) return -1;
  return readPaxosLog(paxosId, version, data, length);
}

int32_t paxosMaxOfDb(int32_t dbId, uint64_t *version) {
  int32_t paxosId = getPaxosIdOfDbInst(dbId);
  if (paxosId == -1) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Get paxos instance id failed.");
    return -1;
  }
  if (paxosGetMaxVersion(paxosId, version) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Get paxos Version  failed.");
    return -1;
  }
  return 0;
}

// Used by pubLogSource unless a test source is set. The initialiser follows the member order of
// PubLogSource: read, free, highest decided version, applied version.
const PubLogSource s_paxosLog = {paxosReadOfDb, paxosFreeLogUsedMemory, paxosMaxOfDb,
                                 getDbRealSnapshotVersionById};

}  // namespace

// ---- registry life ----

int32_t kemoInitSubRegister(void) {
  // A second init keeps the existing registry and its subscribers.
  if (s_root != nullptr) return 0;
  s_root = new (std::nothrow) std::list<SubDbEntry>();
  if (s_root == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for tPubasyncontext failed.");
    return -1;
  }
  return 0;
}

int32_t kemoExitSubRegister(void) {
  // Frees the database, table and subscriber entries with the list; any pointer obtained from a
  // lookup is dead after this.
  delete s_root;
  s_root = nullptr;
  return 0;
}

// ---- get or create ----

SubDbEntry *kemoGetSubMgDbInfoByDbid(int32_t dbId, uint64_t lastPubVersion) {
  if (s_root == nullptr) return nullptr;
  // Searching first keeps one entry per dbId. For an existing entry the lastPubVersion argument is
  // ignored, so a later registration cannot move the database's publication position.
  SubDbEntry *found = kemoFindSubMgDbInfoByDbid(dbId);
  if (found != nullptr) return found;
  SubDbEntry &entry = s_root->emplace_back();
  entry.dbId = dbId;
  entry.lastPubVersion = lastPubVersion;
  return &entry;
}

SubTableEntry *kemoGetSubMgTabInfoByTab(SubDbEntry *dbEntry, const char *tableName) {
  if (dbEntry == nullptr || tableName == nullptr) return nullptr;
  SubTableEntry *found = kemoFindSubMgTabInfoByTab(dbEntry, tableName);
  if (found != nullptr) return found;
  SubTableEntry &entry = dbEntry->tables.emplace_back();
  // The name is cut to 63 characters.
  copyBounded(entry.tableName, tableName, PUB_TABLE_NAME_SIZE);
  return &entry;
}

int32_t kemoAddRegSubInfo(SubTableEntry *tableEntry, const SubInfo *subInfo, bool first) {
  if (tableEntry == nullptr || subInfo == nullptr) return -1;
  RegSubEntry *found = kemoFindSubInfobySid(tableEntry, subInfo->nodeId, subInfo->sid, subInfo->site);
  // A repeated registration that is not a first one leaves versions, status and epoch untouched,
  // so a publication under way for this subscriber goes on undisturbed.
  if (found != nullptr && !first) return 11;
  RegSubEntry *entry = found;
  if (found != nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO first receive reg info site(%s) node(%u) sid(%u) dbid(%u) table(%s) curbVerson(%u) "
             "dbVerson(%u).",
             subInfo->site, subInfo->nodeId, subInfo->sid, static_cast<uint32_t>(subInfo->dbId),
             tableEntry->tableName, static_cast<uint32_t>(subInfo->tablePubVersion),
             static_cast<uint32_t>(subInfo->dbPubVersion));
  } else {
    entry = &tableEntry->subscribers.emplace_back();
    memcpy(entry->site, subInfo->site, SUB_SITE_SIZE);
    // The site is copied as a full block, so the last byte is forced to zero in case the source
    // filled the whole field.
    entry->site[SUB_SITE_SIZE - 1] = '\0';
    entry->nodeId = subInfo->nodeId;
    entry->sid = subInfo->sid;
  }
  // From here on new and re-registered subscribers are treated alike: the versions are taken from
  // the client, even if they are lower than those held before, and the counters of skips and
  // failures start over.
  entry->relPubVersion = subInfo->tablePubVersion;
  entry->virPubVersion = subInfo->dbPubVersion;
  entry->syncSkipCount = 0;
  // Set to idle even if a publication of the earlier registration is still out. Its context
  // carries the old epoch, so setRegSubStatusByContext will not change this entry when that
  // context comes back.
  entry->status = PUB_SUB_IDLE;
  entry->failRounds = 0;
  entry->undecodableTries = 0;
  createRegSubEpoch(&entry->epoch);
  return 0;
}

// ---- lookups ----

SubDbEntry *kemoFindSubMgDbInfoByDbid(int32_t dbId) {
  if (s_root == nullptr) return nullptr;
  for (SubDbEntry &entry : *s_root) {
    if (entry.dbId == dbId) return &entry;
  }
  return nullptr;
}

SubTableEntry *kemoFindSubMgTabInfoByTab(SubDbEntry *dbEntry, const char *tableName) {
  if (dbEntry == nullptr || tableName == nullptr) return nullptr;
  for (SubTableEntry &entry : dbEntry->tables) {
    if (kemoStrncmp(entry.tableName, tableName, PUB_TABLE_NAME_SIZE) == 0) return &entry;
  }
  return nullptr;
}

RegSubEntry *kemoFindSubInfobySid(SubTableEntry *tableEntry, uint16_t nodeId, uint16_t sid,
                                  const char *site) {
  if (tableEntry == nullptr || site == nullptr) return nullptr;
  for (RegSubEntry &entry : tableEntry->subscribers) {
    if (sameClient(entry, nodeId, sid, site)) return &entry;
  }
  return nullptr;
}

RegSubEntry *kemoProcessConInfoFromSubInfo(const PubContext *context) {
  // A context holds keys instead of pointers because the subscriber may be removed while the
  // context is queued or sent; each level is therefore looked up afresh. The epoch is not compared
  // here, so the result may be a newer registration of the same client.
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(context->dbId);
  if (dbEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:DBID Sub Reg is Deleted in the PubQueue .");
    return nullptr;
  }
  SubTableEntry *tableEntry = kemoFindSubMgTabInfoByTab(dbEntry, context->tableName);
  if (tableEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table Sub Reg is Deleted in the PubQueue .");
    return nullptr;
  }
  RegSubEntry *subscriber = kemoFindSubInfobySid(tableEntry, context->nodeId, context->sid, context->site);
  if (subscriber == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Sub Reg is Deleted in the PubQueue .");
  }
  return subscriber;
}

// ---- removals ----

void kemoDelRegSubInfo(SubDbEntry *dbEntry, SubTableEntry *tableEntry, uint16_t nodeId, uint16_t sid,
                       const char *site) {
  if (dbEntry == nullptr || tableEntry == nullptr) return;
  // Removing a client that is not subscribed changes no other subscriber, but the pruning still
  // runs. Either entry may be gone on return.
  tableEntry->subscribers.remove_if([&](const RegSubEntry &s) { return sameClient(s, nodeId, sid, site); });
  prune(dbEntry, tableEntry);
}

void kemoDelRegSubInfoByTable(SubDbEntry *dbEntry, SubTableEntry *tableEntry) {
  if (dbEntry == nullptr || tableEntry == nullptr) return;
  tableEntry->subscribers.clear();
  prune(dbEntry, tableEntry);
}

void kemoDelSubRegisterOfDb(const char *site, uint16_t nodeId, uint16_t sid, int32_t dbId) {
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(dbId);
  if (dbEntry == nullptr) return;
  // Tables are emptied first and removed after the loop, because erasing a table while the range
  // loop stands on it would invalidate the iteration.
  for (SubTableEntry &table : dbEntry->tables) {
    table.subscribers.remove_if([&](const RegSubEntry &s) { return sameClient(s, nodeId, sid, site); });
  }
  dbEntry->tables.remove_if([](const SubTableEntry &t) { return t.subscribers.empty(); });
  prune(dbEntry, nullptr);
}

void kemoDelSubRegister(const char *site, uint16_t nodeId, uint16_t sid) {
  if (s_root == nullptr) return;
  for (auto it = s_root->begin(); it != s_root->end();) {
    // The call below may erase the entry that it points to. The successor is taken beforehand and
    // stays valid, since erasing from a std::list invalidates only iterators to the erased
    // element.
    auto next = std::next(it);
    kemoDelSubRegisterOfDb(site, nodeId, sid, it->dbId);
    it = next;
  }
}

// ---- subscriber state ----

bool isRegSubPublishing(const RegSubEntry *subscriber) { return subscriber->status == PUB_SUB_PUBLISHING; }

void setRegSubStatus(RegSubEntry *subscriber, int16_t status) { subscriber->status = status; }

// Finds the subscriber through the context's keys and sets the status only if the epochs match. A
// subscriber, table or database removed in the meantime is not an error; the call then changes
// nothing.
void setRegSubStatusByContext(const PubContext *context, int16_t status) {
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(context->dbId);
  if (dbEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL DBid do not exist.");
    return;
  }
  SubTableEntry *tableEntry = kemoFindSubMgTabInfoByTab(dbEntry, context->tableName);
  if (tableEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL Tableid do not exist.");
    return;
  }
  RegSubEntry *subscriber = kemoFindSubInfobySid(tableEntry, context->nodeId, context->sid, context->site);
  // A context of an older registration leaves the new one alone.
  if (subscriber != nullptr && subscriber->epoch == context->epoch) subscriber->status = status;
}

void setKemoRegVirVers(RegSubEntry *subscriber, uint64_t version) { subscriber->virPubVersion = version; }

// Gives the clock value, or the last epoch plus one when the clock has not moved past it. With
// last 500 and a clock of 480 the result is 501; if another thread stores 501 first, the exchange
// fails, reloads last as 501 and the next round gives 502. Two registrations thus do not share an
// epoch, even within one clock tick or after the clock steps back.
void createRegSubEpoch(uint64_t *epoch) {
  uint64_t now = DRUK_GetNanoSecond();
  uint64_t last = s_lastEpoch.load();
  uint64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!s_lastEpoch.compare_exchange_weak(last, next));
  *epoch = next;
}

// ---- contexts ----

PubContext *kemoCreatePubContext(const RegSubEntry *subscriber, uint64_t version, int32_t dbId,
                                 const char *tableName) {
  // The messaging layer may free a context with freeKemoMemSub, so it has to come from
  // allocKemoMem and not from new.
  auto *context = static_cast<PubContext *>(allocKemoMem(sizeof(PubContext)));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:asynContext IS NULL.");
    return nullptr;
  }
  memcpy(context->site, subscriber->site, SUB_SITE_SIZE);
  context->nodeId = subscriber->nodeId;
  context->sid = subscriber->sid;
  // Ties the context to the registration of this moment; a later re-registration makes the two
  // epochs differ.
  context->epoch = subscriber->epoch;
  context->dbId = dbId;
  copyBounded(context->tableName, tableName, PUB_TABLE_NAME_SIZE);
  context->needVersion = version;
  // Starts from the subscriber's count of fruitless steps, so the back-off carries over from one
  // context to the next instead of restarting at 0.
  context->retryCount = subscriber->failRounds;
  return context;
}

void kemoFreeContextOfPubAck(PubContext *context) {
  if (context != nullptr) freeKemoMemSub(context);
}

// ---- publish queues ----

int32_t initServPubQueue(void) {
  if (createQueue(&s_pubQueue, pubSize(PUB_QUEUE_SIZE)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Init pub queue failed.");
    return -1;
  }
  if (createQueue(&s_unblockPubQueue, pubSize(PUB_UNBLOCK_QUEUE_SIZE)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Init unblock pub queue failed.");
    // Undoes the first queue, so a failed init leaves neither publish queue behind. No semaphore
    // exists yet at this point.
    destroyQueue(&s_pubQueue, freeJobElement);
    return -1;
  }
  initSem(&s_pubQueue);
  initSem(&s_unblockPubQueue);
  return 0;
}

int32_t exitServPubQueue(void) {
  // Both queues end before either semaphore is destroyed, because a producer outside the service
  // may still be adding. The threads waiting on these semaphores must have been joined before this
  // call.
  destroyQueue(&s_pubQueue, freeJobElement);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Exit kemo pub queue.");
  destroyQueue(&s_unblockPubQueue, freeJobElement);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Exit kemo unblock pub queue.");
  destroySem(&s_pubQueue);
  destroySem(&s_unblockPubQueue);
  return 0;
}

int32_t addPubContextToBlockPubQueue(PubJob *job) {
  return addJob(&s_pubQueue, job, "KEMO_PUB_SERV:Add operation to Kemo queue failed.");
}

int32_t addPubContextToUnBlockPubQueue(PubJob *job) {
  return addJob(&s_unblockPubQueue, job, "KEMO_PUB_SERV:Add operation to Kemo unblock queue failed.");
}

PubJob *fetchPubContextFromPubQueue(void) { return static_cast<PubJob *>(fetchElement(&s_pubQueue)); }
PubJob *fetchPubContextFromUnBlockPubQueue(void) {
  return static_cast<PubJob *>(fetchElement(&s_unblockPubQueue));
}
int32_t waitPubQueueSem(void) { return waitSem(&s_pubQueue); }
int32_t waitUnBlockPubQueueSem(void) { return waitSem(&s_unblockPubQueue); }

// One extra post per queue, with no element behind it: it releases a thread blocked in its wait,
// whose next fetch may then return null. One post is enough because each queue has a single
// consumer.
void postPubQueueSems(void) {
  if (s_pubQueue.semUp) (void)sem_post(&s_pubQueue.sem);
  if (s_unblockPubQueue.semUp) (void)sem_post(&s_unblockPubQueue.sem);
}

// Goes from id to name and from name to type. A failure in either lookup answers false, so a
// database whose type cannot be determined is treated like a block database.
bool isUnBolckDbInPub(int32_t dbId) {
  char name[KEMO_DB_INST_NAME_SIZE] = "";
  int32_t ret = getDbNameByDbInst(dbId, name);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "Get db name failed,dbid(%d),ret(%d).", dbId, ret);
    return false;
  }
  char type[KEMO_DB_INST_NAME_SIZE] = "";
  ret = getDbTypeByName(name, type);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_DBG, "Get db(%d) type failed, dbName(%s), ret(%d).", dbId, name, ret);
    return false;
  }
  bool unblock = strcmp(type, UNBLOCK_DB_TYPE) == 0;
  if (unblock) {
    KEMO_LOG(LOG_LEVEL_DBG, "Db(%d) is match, dbtype(%s), ret(%d).", dbId, type, ret);
  } else {
    KEMO_LOG(LOG_LEVEL_DBG, "Db(%d) dbtype(%s) is no need to put unblock queue,ret(%d).", dbId, type, ret);
  }
  return unblock;
}

void freePubJob(PubJob *job) {
  if (job == nullptr) return;
  // A job without data is allowed; the data is a separate allocation and has to be released before
  // the job that points to it.
  if (job->data != nullptr) freeKemoMemSub(job->data);
  freeKemoMemSub(job);
}

// ---- retry queues ----

int32_t initServRetryPubQueue(void) {
  // The second queue is created only if the first succeeded, so on failure at most the block retry
  // queue exists and is the one to end.
  if (createQueue(&s_retryQueue, retrySize(PUB_RETRY_QUEUE_SIZE)) != 0 ||
      createQueue(&s_unblockRetryQueue, retrySize(PUB_UNBLOCK_RETRY_QUEUE_SIZE)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init Check queue failed.");
    destroyQueue(&s_retryQueue, freeContextElement);
    return -1;
  }
  initSem(&s_retryQueue);
  initSem(&s_unblockRetryQueue);
  return 0;
}

int32_t exitServRetryPubQueue(void) {
  // Contexts still waiting are freed, not sent. As with the publish queues, the semaphores go last
  // so that a late add finds no queue instead of a destroyed semaphore.
  destroyQueue(&s_retryQueue, freeContextElement);
  KEMO_LOG(LOG_LEVEL_INFO, "Exit kemo Check queue.");
  destroyQueue(&s_unblockRetryQueue, freeContextElement);
  KEMO_LOG(LOG_LEVEL_INFO, "Exit kemo unblock retry pub queue.");
  destroySem(&s_retryQueue);
  destroySem(&s_unblockRetryQueue);
  return 0;
}

int32_t addContextToRetryPubQueue(PubContext *context) {
  // The queue follows from the subscriber's sid and not from the type of the database: sid 1 goes
  // to the unblock retry queue, any other sid to the block one.
  PubQueue *q = context->sid == PUB_UNBLOCK_SID ? &s_unblockRetryQueue : &s_retryQueue;
  int32_t ret = addElement(q, context);
  if (ret == CLUSTER_QUEUE_OK) return 0;
  if (q->queue.load() == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO Check queue is null.");
  } else {
    KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo Check queue failed %d.", ret);
  }
  KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo Check queue failed %d.", -1);
  // Unlike addJob, the context is not freed here; the caller still owns it and has to release it
  // or pass it on.
  return -1;
}

PubContext *fetchContextMgFromRetryPubQueue(void) {
  return static_cast<PubContext *>(fetchElement(&s_retryQueue));
}
PubContext *fetchContextMgFromUnblockRetryPubQueue(void) {
  return static_cast<PubContext *>(fetchElement(&s_unblockRetryQueue));
}
int32_t waitRetryPubQueueSem(void) { return waitSem(&s_retryQueue); }
int32_t waitUnblockRetryPubQueueSem(void) { return waitSem(&s_unblockRetryQueue); }

// Same stop wake-up as postPubQueueSems, for the two retry threads.
void postRetryQueueSems(void) {
  if (s_retryQueue.semUp) (void)sem_post(&s_retryQueue.sem);
  if (s_unblockRetryQueue.semUp) (void)sem_post(&s_unblockRetryQueue.sem);
}

// ---- the database log ----

const PubLogSource &pubLogSource(void) {
#ifdef KEMO_TEST_HOOKS
  // The pointer is loaded once, so the test and the dereference see the same source. The source is
  // not copied, so a test must keep it alive while it is set.
  if (const PubLogSource *t = s_testLog.load(); t != nullptr) return *t;
#endif
  return s_paxosLog;
}

int32_t kemoGetPaxosVersion(int32_t dbId, uint64_t *version) {
  return pubLogSource().maxVersion(dbId, version);
}

#ifdef KEMO_TEST_HOOKS
void pubTestSetLogSource(const PubLogSource *source) { s_testLog.store(source); }

uint32_t pubTestRetryQueueCount(bool block) {
  return CLUSTER_QUEUE_GET_NUM((block ? s_retryQueue : s_unblockRetryQueue).queue.load());
}

// Takes effect when the queues are next created; existing queues keep their capacity. One value
// serves both queues of a pair, so pub 4 gives a capacity of 4 to the block and to the unblock
// publish queue.
void pubTestSetQueueSizes(uint32_t pub, uint32_t retry) {
  s_testPubSize.store(pub);
  s_testRetrySize.store(retry);
}
#endif
