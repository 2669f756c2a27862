// Request queues, queue state and version counters of the hosted databases.
// Any thread: queue handles are taken and used under the registry's read
// lock; list counters and queue states change under its write lock; the
// metadata database's static record is read and advanced without it,
// through atomic references so that readers see whole values.
#include "instance/inst_queue.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "instance/inst_conn.h"
#include "instance/inst_list.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/queue/cluster_queue.h"

namespace {

// Modes index the queue arrays of a record, and 0 and 1 also pick the file copy in
// getDbRealSnapshotVersion. WRITE_MODE_THROUGH is on another scale: it is compared with
// getKemoClsFruStatus() and has nothing to do with queue mode 2.
constexpr uint16_t MODE_DISK = 0;
constexpr uint16_t MODE_CACHE = 1;
constexpr uint16_t WRITE_MODE_THROUGH = 2;
// Handed to _exit, which ends the process at once without running exit handlers or static
// destructors.
constexpr int PROCESS_EXIT_QUEUE_FULL = 1;

// Gives freeDbDiskReq the void pointer signature that CLUSTER_QUEUE_Destroy_Sub takes, so the
// queues may hold nothing but DbDiskReq pointers.
void freeQueuedReq(void *element) { freeDbDiskReq(static_cast<DbDiskReq *>(element)); }

// The static record's fields, touched without the registry lock.
template <typename T>
T loadStatic(T &field) {
  // Relaxed order gives a whole value and nothing more: two fields loaded one after the other need
  // not belong to the same moment.
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
void storeStatic(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
// The load and the store are two separate steps, so two threads bumping the same counter could
// lose an increment. This holds only while a single thread advances each counter.
void bumpStatic(uint64_t &field) { storeStatic(field, loadStatic(field) + 1); }

// The record whose queues serve dbId: the static record for id 0, else the
// list record; the caller holds the lock.
DbInstance *queueOwner(int32_t dbId) { return dbId == KEMO_CFG_DB_ID ? &g_cfgDbInst : findInstById(dbId); }

// Compares handles without dereferencing queue, so a handle the record no longer holds is turned
// down before its fill level is asked for.
bool ownsQueue(const DbInstance *inst, uint16_t mode, const CLUSTER_QUEUE *queue) {
  return inst != nullptr && queue != nullptr &&
         (inst->writeQueue[mode] == queue || inst->readQueue[mode] == queue);
}

// Hysteresis of the busy mark at fill level percent.
void applyQueueLevel(int32_t dbId, uint8_t level) {
  // Between the two levels the mark stays as it is. From normal, 79 changes nothing and 80 sets
  // busy; from busy, 76 keeps it and 75 clears it. Both state calls take the registry lock
  // themselves, so callers must have released their guard before coming here.
  uint8_t state = KEMO_DB_QUEUE_NORMAL;
  if (getDbQueueState(dbId, &state) != 0) state = KEMO_DB_QUEUE_NORMAL;
  if (level >= KEMO_DB_QUEUE_BUSY_LEVEL && state != KEMO_DB_QUEUE_BUSY) {
    setDbQueueState(dbId, KEMO_DB_QUEUE_BUSY);
  } else if (level <= KEMO_DB_QUEUE_NORMAL_LEVEL && state == KEMO_DB_QUEUE_BUSY) {
    setDbQueueState(dbId, KEMO_DB_QUEUE_NORMAL);
  }
}

// Reads a version of the list record found by find() into *version under
// the shared lock; false when there is none.
template <typename Find, typename Read>
bool readVersion(Find find, Read read, uint64_t *version) {
  // The guard lives until return, so find and read both run under the shared lock and the record
  // pointer never leaves it. On a miss *version is left untouched and the caller decides what to
  // store there.
  InstReadGuard guard;
  const DbInstance *inst = find();
  if (inst == nullptr) return false;
  *version = read(inst);
  return true;
}

// Adds one to a counter of the list record of dbId under the write lock and
// returns the record's name and new value; false when there is none.
bool bumpListVersion(int32_t dbId, uint64_t DbInstance::*counter, char (&name)[KEMO_DB_INST_NAME_SIZE],
                     uint64_t *value) {
  InstWriteGuard guard;
  DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) return false;
  *value = ++(inst->*counter);
  // The name is copied while the lock is held because the record may be removed once it is
  // released, and the callers log afterwards. The forced terminator on the next line keeps the
  // copy printable even if dbName fills its array.
  for (uint32_t i = 0; i < KEMO_DB_INST_NAME_SIZE; i++) name[i] = inst->dbName[i];
  name[KEMO_DB_INST_NAME_SIZE - 1] = '\0';
  return true;
}

// One of the three per-database increments, the static record first. The
// record's name and new value come back for the log line, which the static
// record does not write (name left empty).
bool bumpVersion(int32_t dbId, uint64_t DbInstance::*counter, char (&name)[KEMO_DB_INST_NAME_SIZE],
                 uint64_t *value) {
  // Cleared before the branch because the callers test name[0] to decide whether to log. For the
  // static record *value is not written either, so it must not be used when the name is empty.
  name[0] = '\0';
  if (isCfgDbId(dbId)) {
    bumpStatic(g_cfgDbInst.*counter);
    return true;
  }
  return bumpListVersion(dbId, counter, name, value);
}

// The copy an instance recovers from: the cache copy of a write-cache
// database, except on a master or slave in write through.
bool recoversFromCache(const DbInstance *inst) {
  // With write cache on, write mode 2 gives false on a master and true on a standby, while write
  // mode 1 gives true for either role. Without write cache the answer is false whatever the mode
  // and role.
  return inst->isSupportWriteCache != 0 &&
         (getKemoClsFruStatus() != WRITE_MODE_THROUGH || getKemoServRole() == KEMO_SERV_STANDBY_ROLE);
}

}  // namespace

// ---- queues ----------------------------------------------------------------------------

void initReqQueueOfInst(DbInstance *inst) {
  // Has to run on a new record before createReqQueueOfInst, whose failure path goes over the
  // handles of every mode, including those it has not reached yet.
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return;
  }
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    inst->writeQueue[mode] = nullptr;
    inst->readQueue[mode] = nullptr;
  }
}

int32_t createReqQueueOfInst(DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  // Handles are overwritten without a look at their old value, so a record that already owns
  // queues would leak them. If mode 1 fails, the queues made for mode 0 are destroyed as well, and
  // the record is left with null handles rather than a partial set.
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    inst->writeQueue[mode] = CLUSTER_QUEUE_Create_Sub(KEMO_WRITE_QUEUE_SIZE, KEMO_PID_SERVER);
    inst->readQueue[mode] = CLUSTER_QUEUE_Create_Sub(KEMO_READ_QUEUE_SIZE, KEMO_PID_SERVER);
    if (inst->writeQueue[mode] == nullptr || inst->readQueue[mode] == nullptr) {
      (void)destoryReqQueueOfInst(inst);
      return -1;
    }
  }
  return 0;
}

// Takes no lock itself. The caller has to make sure that no thread is still using these handles
// under the read lock.
int32_t destoryReqQueueOfInst(DbInstance *inst) {
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    CLUSTER_QUEUE_Destroy_Sub(inst->writeQueue[mode], freeQueuedReq);
    CLUSTER_QUEUE_Destroy_Sub(inst->readQueue[mode], freeQueuedReq);
    // With the handles null, a later append finds no queue and answers KEMO_ERR_DB_NOT_FOUND, and
    // a fetch takes nothing, instead of touching freed memory.
    inst->writeQueue[mode] = nullptr;
    inst->readQueue[mode] = nullptr;
  }
  return 0;
}

int32_t addDbReqToInstanceQueue(int32_t dbId, DbDiskReq *request, uint32_t reqType, uint16_t mode) {
  // Checked before anything else because mode indexes the record's queue arrays. On this and each
  // other returned error the request still belongs to the caller.
  if (mode >= KEMO_DB_POOL_NUM) return -1;
  bool isWrite = reqType == KEMO_DISK_REQ_WRITE;
  bool queued = false;
  int32_t ret = CLUSTER_QUEUE_ERR_PARAM;
  uint8_t level = 0;
  bool haveLevel = false;
  {
    // The guard covers the lookup and the append together, so the queue cannot be destroyed
    // between them. Logging and the busy mark wait until the block ends, since applyQueueLevel may
    // need the write lock.
    InstReadGuard guard;
    const DbInstance *inst = queueOwner(dbId);
    CLUSTER_QUEUE *queue =
        inst == nullptr ? nullptr : (isWrite ? inst->writeQueue[mode] : inst->readQueue[mode]);
    if (queue != nullptr) {
      queued = true;
      // Once this succeeds, a consumer may fetch and free the request at any moment, so it must
      // not be touched again below.
      ret = CLUSTER_QUEUE_Add(queue, request);
      // The order of the tests matters: the level is read only after a successful append to a
      // disk-mode queue, and it is valid only when haveLevel ends up true.
      haveLevel = ret == CLUSTER_QUEUE_OK && mode == MODE_DISK && CLUSTER_QUEUE_GET_UTILL(queue, &level) == 0;
    }
  }
  if (!queued) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get req queue is NULL, dbid(%d).", dbId);
    return KEMO_ERR_DB_NOT_FOUND;
  }
  // Reached only when a queue exists but refused the request, which is why a missing queue was
  // answered separately above.
  if (ret != CLUSTER_QUEUE_OK) {
    KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo db req queue with dbid(%d) failed.ret:%d", dbId, ret);
    // A decided write cannot be given back: the node leaves the cluster
    // rather than lose it. A read is only refused.
    if (isWrite) _exit(PROCESS_EXIT_QUEUE_FULL);
    return KEMO_ERR_DB_BUSY;
  }
  if (haveLevel) applyQueueLevel(dbId, level);
  return 0;
}

uint32_t fetchDbReqFromInstanceQueue(int32_t dbId, uint32_t reqType, uint16_t mode, DbDiskReq **out,
                                     uint32_t max) {
  if (mode >= KEMO_DB_POOL_NUM || out == nullptr) return 0;
  // Any type other than KEMO_DISK_REQ_WRITE selects the read queue, as it does when appending, so
  // both sides agree on where a request lies.
  bool isWrite = reqType == KEMO_DISK_REQ_WRITE;
  uint32_t taken = 0;
  uint8_t level = 0;
  bool haveLevel = false;
  {
    InstReadGuard guard;
    const DbInstance *inst = queueOwner(dbId);
    CLUSTER_QUEUE *queue =
        inst == nullptr ? nullptr : (isWrite ? inst->writeQueue[mode] : inst->readQueue[mode]);
    if (queue == nullptr) return 0;
    void *element = nullptr;
    // The room in out is tested before fetching; the other way round, a request would be taken off
    // the queue with no slot to hold it and be lost. With max 0 nothing is taken. Fetched requests
    // belong to the caller.
    while (taken < max && CLUSTER_QUEUE_FetchNoWait(queue, &element) == CLUSTER_QUEUE_OK &&
           element != nullptr) {
      out[taken++] = static_cast<DbDiskReq *>(element);
    }
    // An empty fetch or a read fetch leaves the mark alone. Only the level is noted here; it is
    // applied after the guard is gone, because changing the state takes the write lock.
    haveLevel = taken != 0 && isWrite && mode == MODE_DISK && CLUSTER_QUEUE_GET_UTILL(queue, &level) == 0;
  }
  if (haveLevel) applyQueueLevel(dbId, level);
  return taken;
}

void updateDbQueueState(int32_t dbId, uint16_t mode, CLUSTER_QUEUE *queue) {
  if (mode != MODE_DISK) return;
  uint8_t level = 0;
  {
    InstReadGuard guard;
    // The handle is checked against the record under the same guard that protects the level query,
    // so a queue replaced or removed since the caller got it leaves the mark unchanged.
    if (!ownsQueue(queueOwner(dbId), mode, queue) || CLUSTER_QUEUE_GET_UTILL(queue, &level) != 0) return;
  }
  applyQueueLevel(dbId, level);
}

void setDbQueueState(int32_t dbId, uint8_t state) {
  if (isCfgDbId(dbId)) storeStatic(g_cfgDbInst.queueState, state);
  {
    InstWriteGuard guard;
    DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      inst->queueState = state;
      KEMO_LOG(LOG_LEVEL_DBG, "db id(%d) set db queue state(%d) done.", dbId, state);
      return;
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "find db instance fail, there is no db with id(%d) in memory.", dbId);
}

int32_t getDbQueueState(int32_t dbId, uint8_t *state) {
  // On a miss *state keeps its old value, which is why applyQueueLevel resets its own variable to
  // normal when this fails.
  if (state == nullptr) return -1;
  bool found = false;
  if (isCfgDbId(dbId)) {
    *state = loadStatic(g_cfgDbInst.queueState);
    found = true;
  } else {
    InstReadGuard guard;
    const DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      *state = inst->queueState;
      found = true;
    }
  }
  if (!found) {
    KEMO_LOG(LOG_LEVEL_INFO, "find db instance fail, there is no db with id(%d) in memory.", dbId);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "db id(%d) state(%d).", dbId, *state);
  return 0;
}

// The handle is returned without taking the registry lock, so a caller that goes on to use the
// queue has to hold that lock for reading.
CLUSTER_QUEUE *getCfgWriteQueue(uint16_t mode) {
  return mode < KEMO_DB_POOL_NUM ? g_cfgDbInst.writeQueue[mode] : nullptr;
}

CLUSTER_QUEUE *getCfgReadQueue(uint16_t mode) {
  return mode < KEMO_DB_POOL_NUM ? g_cfgDbInst.readQueue[mode] : nullptr;
}

// ---- versions ----------------------------------------------------------------------------

int32_t setDbSnapshotVersion(int32_t paxosId) {
  if (isCfgDbPaxosId(paxosId)) {
    bumpStatic(g_cfgDbInst.snapshotVersion);
    return 0;
  }
  {
    InstWriteGuard guard;
    DbInstance *inst = findInstByPaxosId(paxosId);
    if (inst != nullptr) {
      inst->snapshotVersion++;
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "can not search right instance(paxos instance id = %d) in kemo server.", paxosId);
  return -1;
}

namespace {

// A getter by Paxos id: static record first, then the list; out 0 and the
// warning when no database is bound to the instance.
template <typename Read>
int32_t versionByPaxosId(int32_t paxosId, uint64_t *version, Read read) {
  // A null output is refused without a log line. The flag given to read tells it whether the
  // record is the static one, which is read without the lock, or a list record, which is read
  // inside readVersion under the shared lock.
  if (version == nullptr) return -1;
  if (isCfgDbPaxosId(paxosId)) {
    *version = read(&g_cfgDbInst, true);
    return 0;
  }
  if (readVersion([&] { return findInstByPaxosId(paxosId); },
                  [&](const DbInstance *inst) { return read(inst, false); }, version)) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no paxos of kemo instance(%d) in kemo server.", paxosId);
  *version = 0;
  return -1;
}

// A field of a record: the static record's through an atomic reference.
uint64_t field(const DbInstance *inst, const uint64_t DbInstance::*counter, bool isStatic) {
  // std::atomic_ref needs a non-const object, hence the cast; the field is only loaded. A list
  // record can be read plainly because its writers hold the write lock, which excludes the
  // reader's shared one.
  return isStatic ? loadStatic(const_cast<uint64_t &>(inst->*counter)) : inst->*counter;
}

}  // namespace

int32_t getDbSnapshotVersion(int32_t paxosId, uint64_t *version) {
  return versionByPaxosId(paxosId, version, [](const DbInstance *inst, bool isStatic) {
    return field(inst, &DbInstance::snapshotVersion, isStatic);
  });
}

int32_t getDbRealDiskSnapshotVersion(int32_t paxosId, uint64_t *version) {
  return versionByPaxosId(paxosId, version, [](const DbInstance *inst, bool isStatic) {
    return field(inst, &DbInstance::realDiskSnapshotVersion, isStatic);
  });
}

int32_t getDbRealSnapshotVersion(int32_t paxosId, uint64_t *version) {
  char name[KEMO_DB_INST_NAME_SIZE] = {};
  uint32_t kind = 0;
  // The version and the file kind come from the same choice, so the file synced is the copy the
  // version describes. With cache version 100 and disk version 90, a write-cache master in write
  // mode 2 gets 90 and the disk copy. Kind and name are copied out so that the slow sync runs
  // after the lock is released.
  int32_t ret = versionByPaxosId(paxosId, version, [&](const DbInstance *inst, bool isStatic) {
    bool cache = recoversFromCache(inst);
    kind = dbPoolPathKind(inst, cache ? MODE_CACHE : MODE_DISK);
    (void)snprintf(name, sizeof(name), "%s", inst->dbName);
    return field(inst, cache ? &DbInstance::realSnapshotVersion : &DbInstance::realDiskSnapshotVersion,
                 isStatic);
  });
  if (ret != 0) return ret;
  // Applied is not yet durable: the version read first, then its copy synced,
  // so that everything up to it survives a power loss.
  if (syncDbFileOfKind(kind, name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "sync db(%s) of paxos(%d) fail, its version(%llu) is not durable.", name,
             paxosId, static_cast<unsigned long long>(*version));
    *version = 0;
    return -1;
  }
  return 0;
}

int32_t getDbSnapshotVersionOfDiskQueue(int32_t dbId, uint64_t *version) {
  if (version == nullptr) return -1;
  if (isCfgDbId(dbId)) {
    *version = loadStatic(g_cfgDbInst.diskQueueSnapshotVersion);
    return 0;
  }
  if (readVersion([&] { return findInstById(dbId); },
                  [](const DbInstance *inst) { return inst->diskQueueSnapshotVersion; }, version)) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no db (dbid %d) in kemo server.", dbId);
  *version = 0;
  return -1;
}

// Differs from the neighbouring getters on a miss: *version is not set to 0 but keeps what the
// caller had in it.
int32_t getDbRealSnapVersion(int32_t dbId, uint64_t *version) {
  if (version == nullptr) return -1;
  if (isCfgDbId(dbId)) {
    *version = loadStatic(g_cfgDbInst.realSnapshotVersion);
    return 0;
  }
  if (readVersion([&] { return findInstById(dbId); },
                  [](const DbInstance *inst) { return inst->realSnapshotVersion; }, version)) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "get db realsnapshot fail, there is no db  with id(%d) in memory).", dbId);
  return -1;
}

int32_t getDbSnapshotVersionByDbName(const char *name, uint64_t *version) {
  if (version == nullptr) return -1;
  if (isCfgDbName(name)) {
    *version = loadStatic(g_cfgDbInst.snapshotVersion);
    return 0;
  }
  if (readVersion([&] { return findInstByName(name); },
                  [](const DbInstance *inst) { return inst->snapshotVersion; }, version)) {
    return 0;
  }
  // Printing a null pointer with %s is undefined, so a null name is logged as an empty one.
  KEMO_LOG(LOG_LEVEL_WARN, "there is no paxos of kemo name(%s) in kemo server.", name != nullptr ? name : "");
  *version = 0;
  return -1;
}

int32_t setDbSnapshotVersionOfDiskQueue(int32_t dbId) {
  // Can stay uninitialised because bumpVersion writes name[0] before anything else, on every path.
  char name[KEMO_DB_INST_NAME_SIZE];
  uint64_t value = 0;
  if (!bumpVersion(dbId, &DbInstance::diskQueueSnapshotVersion, name, &value)) {
    KEMO_LOG(LOG_LEVEL_ERR, "can not search right instance(db id = %d) in kemo server.", dbId);
    return -1;
  }
  if (name[0] != '\0') {
    KEMO_LOG(LOG_LEVEL_DBG, "db id = %d name = %s  realDiskSnapshotversion = %lu", dbId, name,
             static_cast<unsigned long>(value));
  }
  return 0;
}

int32_t setDbRealCacheSnapshotVersion(int32_t dbId) {
  char name[KEMO_DB_INST_NAME_SIZE];
  uint64_t value = 0;
  if (!bumpVersion(dbId, &DbInstance::realSnapshotVersion, name, &value)) {
    KEMO_LOG(LOG_LEVEL_ERR, "can not search right instance(paxos instance id = %d) in kemo server.", dbId);
    return -1;
  }
  if (name[0] != '\0') {
    KEMO_LOG(LOG_LEVEL_DBG, "db id = %d name = %s  realSnapshotversion = %lu", dbId, name,
             static_cast<unsigned long>(value));
  }
  return 0;
}

int32_t setDbRealDiskSnapshotVersion(int32_t dbId) {
  char name[KEMO_DB_INST_NAME_SIZE];
  uint64_t value = 0;
  if (!bumpVersion(dbId, &DbInstance::realDiskSnapshotVersion, name, &value)) {
    KEMO_LOG(LOG_LEVEL_ERR, "can not search right instance(db id = %d) in kemo server.", dbId);
    return -1;
  }
  if (name[0] != '\0') {
    KEMO_LOG(LOG_LEVEL_DBG, "db id = %d name = %s  realDiskSnapshotversion = %lu", dbId, name,
             static_cast<unsigned long>(value));
  }
  return 0;
}

int32_t updateDbRealCacheSnapshortVersion(int32_t dbId) {
  // A miss is logged twice, as an error by the increment and as a warning here.
  if (setDbRealCacheSnapshotVersion(dbId) == 0) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "there is no  db  instance(id = %d).", dbId);
  return -1;
}

int32_t updateDbRealDiskSnapshortVersion(int32_t dbId) {
  if (setDbRealDiskSnapshotVersion(dbId) == 0) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "there is no  db  instance(id = %d).", dbId);
  return -1;
}

int32_t initDbSnapshotVersionOfDisk(int32_t dbId) {
  if (isCfgDbId(dbId)) {
    // These are separate loads and stores, so a reader may see the first pair already equal and
    // the second not yet. In the list branch both copies happen under one write lock and appear
    // together.
    storeStatic(g_cfgDbInst.diskQueueSnapshotVersion, loadStatic(g_cfgDbInst.snapshotVersion));
    storeStatic(g_cfgDbInst.realDiskSnapshotVersion, loadStatic(g_cfgDbInst.realSnapshotVersion));
    return 0;
  }
  {
    InstWriteGuard guard;
    DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      // With snapshot and cache versions at 100 and both disk versions at 90, the disk versions
      // become 100. Only counters move here; no queued request is touched and no file is written.
      inst->diskQueueSnapshotVersion = inst->snapshotVersion;
      inst->realDiskSnapshotVersion = inst->realSnapshotVersion;
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "there is no db (dbid %d) in kemo server.", dbId);
  return -1;
}

void setCycleReqCtrlInfo(void) {
  {
    InstWriteGuard guard;
    walkInsts([](DbInstance *inst) {
      // Records of other store types keep their old start value. Among disk records, one with
      // cache support starts from the version applied to the cache, one without from the version
      // applied to the disk copy.
      if (inst->storeType == KEMO_DB_STORE_DISK) {
        inst->cycleReqCtrlSnapshot =
            inst->isSupportCache != 0 ? inst->realSnapshotVersion : inst->realDiskSnapshotVersion;
      }
      return true;
    });
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: set cycle req ctrl start snapshot success.");
}

int32_t updateDbLogDeleteInfo(int32_t dbId, void *context) {
  {
    InstWriteGuard guard;
    DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      // Only the pointer is stored: a previous one is overwritten without being freed, and
      // whatever context points to has to outlive its use through the record. The snapshot version
      // is taken under the same lock, so the pair belongs to one moment.
      inst->logDeleteInfo = context;
      inst->logDeleteSnapshot = inst->snapshotVersion;
      return 0;
    }
  }
  KEMO_LOG(LOG_LEVEL_ERR, "can not search right instance(paxos instance id = %d) in kemo server.", dbId);
  return -1;
}

int32_t setCfgDbVersion(uint64_t snapshot, uint64_t realCache, uint64_t realDisk, uint32_t schema) {
  storeStatic(g_cfgDbInst.snapshotVersion, snapshot);
  storeStatic(g_cfgDbInst.realSnapshotVersion, realCache);
  storeStatic(g_cfgDbInst.realDiskSnapshotVersion, realDisk);
  // The queue counter starts at the applied disk version, as nothing is waiting in a queue yet.
  // With snapshot 100 and disk 90 it starts at 90, not 100. The five stores are independent, so a
  // concurrent reader could see a mix of old and new values.
  storeStatic(g_cfgDbInst.diskQueueSnapshotVersion, realDisk);
  storeStatic(g_cfgDbInst.schemaVersion, schema);
  return 0;
}

uint64_t getCfgSnapshotVersion(void) { return loadStatic(g_cfgDbInst.snapshotVersion); }
