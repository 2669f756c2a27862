// DB instance registry: the list and its records' life, the copies, the
// state and permission queries and the metadata database's static record.
// Any thread: the list and its lock (g_businessInstList) are statically
// initialised; readers take the lock shared, list and record changes take it
// exclusive. Work that may wait (Paxos stop, pool and queue teardown) runs
// after the record is unlinked and the lock released.
#include "instance/inst_manager.h"

#include <cstddef>

#include "instance/inst_file_check.h"
#include "instance/inst_handoff.h"
#include "instance/inst_list.h"
#include "instance/inst_queue.h"
#include "instance/paxos_binding.h"
#include "messaging/name_check.h"
#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/queue/cluster_malloc.h"
#include "syslib/vask/vask.h"

namespace {
// Log code given to the messages about a database not found and about a failed allocation while a
// record is being copied.
constexpr uint32_t CODE_NO_DB = 514;

// Until the metadata database is created its static record answers no id.
DbInstance initialCfgDbInst(void) {
  DbInstance inst = {};
  (void)strncpy_s(inst.dbName, sizeof(inst.dbName), KEMO_CFG_DB_NAME, sizeof(inst.dbName) - 1);
  (void)strncpy_s(inst.dbType, sizeof(inst.dbType), KEMO_CFG_DB_TYPE, sizeof(inst.dbType) - 1);
  inst.dbId = -1;
  inst.paxosId = -1;
  return inst;
}

}  // namespace

// The list head starts by pointing at itself, so a walk, lookup or copy made before
// initInstManager sees a valid empty list.
DbInstanceList g_businessInstList = {PTHREAD_RWLOCK_INITIALIZER, KEMO_MEM_DB_ID_FIRST,
                                     LIST_HEAD_INIT(g_businessInstList.head)};
// Filled by a function call while the program loads, not by constants as the list is. A static
// constructor in another source file could run earlier and meet a zeroed record, whose ids are 0
// instead of the -1 that means none.
DbInstance g_cfgDbInst = initialCfgDbInst();

// Null equals nothing, not even another null, so a lookup or type filter given null matches no
// record. The compare length is the full field size, terminator included, so a name that merely
// begins like another one differs from it.
bool isSameDbName(const char *a, const char *b) {
  return a != nullptr && b != nullptr && kemoStrncmp(a, b, KEMO_DB_INST_NAME_SIZE) == 0;
}

// The walk ends as soon as found is set, so among records with the same id the one added first
// wins. The result points into the list itself and may be used only while the caller still holds
// the lock.
DbInstance *findInstById(int32_t dbId) {
  DbInstance *found = nullptr;
  walkInsts([&](DbInstance *inst) {
    if (inst->dbId == dbId) found = inst;
    return found == nullptr;
  });
  return found;
}

DbInstance *findInstByName(const char *name) {
  DbInstance *found = nullptr;
  if (name == nullptr) return nullptr;
  walkInsts([&](DbInstance *inst) {
    if (isSameDbName(inst->dbName, name)) found = inst;
    return found == nullptr;
  });
  return found;
}

DbInstance *findInstByPaxosId(int32_t paxosId) {
  DbInstance *found = nullptr;
  if (paxosId == -1) return nullptr;  // -1 is "no instance", never a key
  walkInsts([&](DbInstance *inst) {
    if (inst->paxosId == paxosId) found = inst;
    return found == nullptr;
  });
  return found;
}

// The copy is shallow: pool and queue handles in it are the same ones the registry record uses.
// Copies must therefore be freed with freeInstElementList, which frees memory only, and not with
// freeDbInstElement, which would tear down the live record's queues and pools.
bool appendInstCopy(list_head *list, const DbInstance *inst) {
  auto *element = static_cast<DbInstElement *>(allocKemoMem(static_cast<int32_t>(sizeof(DbInstElement))));
  if (element == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "Alloc mem for saving db instance failed.");
    return false;
  }
  element->inst = *inst;
  list_add_tail(&element->list, list);
  return true;
}

void closeInstPools(DbInstance *inst) {
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    // The ready flag decides whether a pool is open. It is cleared before the pool is destroyed,
    // so a second call on the same record passes over it. No lock is taken here; the callers in
    // this file pass an unlinked element, one not yet listed, or the static record.
    if (inst->connReady[mode] != 0) {
      inst->connReady[mode] = 0;
      (void)destoryConnPool(&inst->connPool[mode]);
    }
  }
}

namespace {

// Either of these names stands for all databases, so the by-name checks compare with them before
// searching the list, and a record bearing such a name is not looked up on its own there.
bool namesAllDbs(const char *name) {
  return isSameDbName(name, "KEMO_DB_DEFAULT_NAME") || isSameDbName(name, "kemo");
}

// A recovering database can be read but not written. With one record recovering and the others
// ready, checkAllDbInstStateCanRead gives 1 and checkAllDbInstStateCanWrite gives 0.
bool isReadableState(uint8_t state) {
  return state == KEMO_DB_INST_RECOVERING || state == KEMO_DB_INST_READY;
}
bool isWritableState(uint8_t state) { return state == KEMO_DB_INST_READY; }

// Frees an unlinked element with its queues (and its pools when asked).
void releaseInstElement(DbInstElement *element, bool closePools) {
  // The pools are part of the element's own memory, so they have to be closed before the element
  // is freed. Call this with the registry lock released, since the teardown may wait.
  if (closePools) closeInstPools(&element->inst);
  (void)destoryReqQueueOfInst(&element->inst);
  freeKemoMemSub(element);
}

// Unlinks the record named name under the write lock; null when none.
DbInstElement *unlinkInstByName(const char *name) {
  // Search and unlinking happen under one hold of the write lock, so two threads removing the same
  // name cannot both get the element. The one that does owns it from then on and must release it.
  InstWriteGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst == nullptr) return nullptr;
  inst->paxosId = -1;
  DbInstElement *element = instElementOf(inst);
  list_del(&element->list);
  return element;
}

// Cache and media capabilities of a record from its type.
void fillTypeCaps(DbInstance *inst, const char *dbType) {
  // Write cache counts only while the start feature includes NVRAM. A type with write cache but no
  // read cache gets cache 1, write cache 1 and NVRAM media when it does, and 0, 0 and disk media
  // when it does not.
  bool nvramWriteCache = isStartFeatureIncludeNvram() && isDbObjSupportWriteCache(dbType);
  inst->isSupportCache = (isDbObjSupportReadCache(dbType) || nvramWriteCache) ? 1 : 0;
  inst->isSupportWriteCache = nvramWriteCache ? 1 : 0;
  inst->mediaType = bulidDbInstMediaType(dbType);
}

// The field is taken as a reference to an array so that sizeof gives its full size and not that of
// a pointer. Longer text is cut to one character less than the field, and null becomes an empty
// name.
void copyName(char (&field)[KEMO_DB_INST_NAME_SIZE], const char *text) {
  (void)strncpy_s(field, sizeof(field), text != nullptr ? text : "", sizeof(field) - 1);
}

// Passed along with the stop and finish hand-offs of the Paxos instance. destoryDbInst discards
// the answer, so a -1 from here does not keep the record from being removed.
int32_t noPaxosOp(int32_t paxosId) {
  (void)paxosId;
  return -1;
}

// Copies of the records for which select(inst) holds into list (initialised
// here); records still starting skipped (logged) when skipStarting.
template <typename Select>
int32_t copyInsts(list_head *list, bool skipStarting, Select select) {
  if (list == nullptr) return -1;
  // The head is initialised before anything can fail, so the caller may pass the list to
  // freeInstElementList whatever the result. Only a null list returns earlier.
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  bool ok = true;
  walkInsts([&](DbInstance *inst) {
    if (!select(inst)) return true;
    // A record that is still starting is left out without making the call fail: with three
    // matching records, one of them starting, the list receives two and the result is 0.
    if (skipStarting && isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      return true;
    }
    ok = appendInstCopy(list, inst);
    return ok;
  });
  // Callers get all the selected records or none. When memory runs out midway, the copies already
  // made are freed and the list is left empty.
  if (!ok) {
    freeInstElementList(list);
    return -1;
  }
  return 0;
}

// A null type matches no record, so the queries by type then succeed with an empty list or a count
// of 0.
bool isOfType(const DbInstance *inst, const char *dbType) { return isSameDbName(inst->dbType, dbType); }

// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.dbCanReadById, checkDbInstCanReadById, on);
  setServHandOff(g_servHandOffs.dbCanReadByName, checkDbInstCanReadByName, on);
  setServHandOff(g_servHandOffs.versionsEqual, isSnapShotAndPaxosVersionEqual, on);
}

// Only the counter goes back; records already in the list keep the ids they were given.
void resetNextMemDbId(void) {
  InstWriteGuard guard;
  g_businessInstList.nextMemDbId = KEMO_MEM_DB_ID_FIRST;
}

}  // namespace

// ---- the registry ------------------------------------------------------------------

int32_t initInstManager(void) {
  resetNextMemDbId();
  setHandOffs(true);
  return 0;
}

// The lock is statically initialised and stays usable: lookups may still run
// on other threads while the init flow rolls back.
int32_t finiInstManager(void) {
  // Withdraws the hand-offs and resets the id counter, but frees no record: whatever is still in
  // the list stays there and has to be removed through the functions below.
  setHandOffs(false);
  resetNextMemDbId();
  return 0;
}

// ---- records ------------------------------------------------------------------------

int32_t bulidDbInstMediaType(const char *dbType) {
  // The order of the tests matters. A type that supports both caches is NVRAM media while the
  // start feature includes NVRAM and read cache media otherwise. fillTypeCaps relies on this
  // agreeing with its own write-cache flag.
  if (isStartFeatureIncludeNvram() && isDbObjSupportWriteCache(dbType)) return KEMO_DB_MEDIA_NVRAM;
  if (isDbObjSupportReadCache(dbType)) return KEMO_DB_MEDIA_READ_CACHE;
  return KEMO_DB_MEDIA_DISK;
}

DbInstElement *createDbInst(int32_t dbId, int32_t storeType, const char *dbType, const char *dbName,
                            uint64_t importSeq, uint8_t exportFlag) {
  (void)exportFlag;
  // The name is checked before anything is allocated, so a refusal leaves nothing to free. The
  // element returned on success is not yet in the list and belongs to the caller until
  // addInstToDbList takes it.
  if (!isKemoNameSafe(dbName, KEMO_DB_INST_NAME_SIZE)) {
    KEMO_LOG(LOG_LEVEL_WARN, "create kemo instance fail, check param fail.");
    return nullptr;
  }
  auto *element = static_cast<DbInstElement *>(allocKemoMem(static_cast<int32_t>(sizeof(DbInstElement))));
  if (element == nullptr) return nullptr;
  DbInstance *inst = &element->inst;
  inst->paxosId = -1;
  inst->dbId = dbId;
  inst->storeType = storeType;
  inst->importSeq = importSeq;
  inst->isSupportExport = isDbObjSupportImportExport(dbType) ? 1 : 0;
  inst->instState = KEMO_DB_INST_CREATED;
  initReqQueueOfInst(inst);
  if (createReqQueueOfInst(inst) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "create db req queue for instance (%d) failed.", dbId);
    freeKemoMemSub(element);
    return nullptr;
  }
  fillTypeCaps(inst, dbType);
  KEMO_LOG(LOG_LEVEL_INFO, "dbId(%d) dbName(%s) isSupportCache = %d, isSupportWriteCache = %d.", dbId, dbName,
           inst->isSupportCache, inst->isSupportWriteCache);
  copyName(inst->dbName, dbName);
  copyName(inst->dbType, dbType);
  inst->viewMode = 1;
  // An undescribed type gets 255 (-1): no per-priority start step takes it.
  inst->startPriority = static_cast<uint8_t>(getDbObjStartPriority(dbType));
  inst->runStatus = 0;
  return element;
}

int32_t addInstToDbList(DbInstElement *element) {
  if (element == nullptr) return -1;
  InstWriteGuard guard;
  // An in-memory database gets its id here, under the write lock, and loses whatever id
  // createDbInst was given. Ids count downwards: the first record takes -2 and leaves the counter
  // at -3. The last id may still be used; after it the call fails and the element remains the
  // caller's.
  if (element->inst.storeType == KEMO_DB_STORE_MEM) {
    if (g_businessInstList.nextMemDbId < KEMO_MEM_DB_ID_LAST) return -1;
    element->inst.dbId = g_businessInstList.nextMemDbId--;
  }
  // Neither id nor name is compared with the records already listed. Order of addition is the
  // order of each walk, so lookups prefer the older record.
  list_add_tail(&element->list, &g_businessInstList.head);
  return 0;
}

void freeDbInstElement(DbInstElement *element) {
  if (element != nullptr) releaseInstElement(element, true);
}

// The argument supplies only a name. The record removed is the first one listed under it, which
// need not be the element passed in. If a copy was passed, the caller still has to free that copy;
// if it was the listed element itself, it is gone afterwards.
int32_t delInstToDbList(DbInstElement *element) {
  if (element == nullptr) return -1;
  char name[KEMO_DB_INST_NAME_SIZE];
  copyName(name, element->inst.dbName);
  DbInstElement *found = unlinkInstByName(name);
  if (found == nullptr) return -1;
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server del db success(name:%s).", name);
  releaseInstElement(found, true);
  return 0;
}

int32_t removeInstByDbName(const char *name) {
  DbInstElement *found = unlinkInstByName(name);
  if (found == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server remove db instance fail, there is no db(name:%s) in memory",
             name != nullptr ? name : "");
    return -1;
  }
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "kemo server remove db success(name:%s).", found->inst.dbName);
  }
  // Unlike delInstToDbList and destoryDbInst, this frees the queues and the element without
  // closing the pools. A caller that has opened pools must have dealt with them before, because
  // their handles vanish with the element.
  releaseInstElement(found, false);
  return 0;
}

int32_t destoryDbInst(const char *name) {
  char key[KEMO_DB_INST_NAME_SIZE];
  copyName(key, name);
  int32_t paxosId = -1;
  bool found = false;
  {
    InstReadGuard guard;
    const DbInstance *inst = findInstByName(key);
    if (inst != nullptr) {
      found = true;
      paxosId = inst->paxosId;
    }
  }
  // The Paxos library's callbacks take the registry lock: stop the instance
  // while no lock is held and the record still answers them.
  if (found && paxosId != -1) {
    (void)callServHandOff(g_instHandOffs.stopPaxos, noPaxosOp, paxosId);
    (void)callServHandOff(g_instHandOffs.finiPaxos, noPaxosOp, paxosId);
    KEMO_LOG(LOG_LEVEL_INFO, "kemo server destory paxos success(name:%s).", key);
  }
  // The lock was free while Paxos was being stopped, so the record found above may have been
  // removed by another thread. It is therefore searched again by name, never reached through the
  // earlier pointer, and its absence is reported as a failure.
  DbInstElement *element = found ? unlinkInstByName(key) : nullptr;
  if (element == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server destory db instance fail, there is no db(name:%s) in memory", key);
    return -1;
  }
  int32_t dbId = element->inst.dbId;
  releaseInstElement(element, true);
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server destory db success(name:%s),dbid:%d.", key, dbId);
  return 0;
}

void freeInstElementList(list_head *list) {
  // A zeroed head that was never initialised has a null next and is treated as empty. An emptied
  // list stays initialised, so calling this twice on it is harmless.
  if (list == nullptr || list->next == nullptr) return;
  while (list_empty(list) == 0) {
    DbInstElement *element = list_first_entry(list, DbInstElement, list);
    list_del(&element->list);
    freeKemoMemSub(element);
  }
}

int32_t createCfgDbInst(void) {
  InstWriteGuard guard;  // the static record's queue handles change
  DbInstance *inst = &g_cfgDbInst;
  copyName(inst->dbName, KEMO_CFG_DB_NAME);
  // From here isCfgDbId recognises the metadata database; until now the id was -1, which it never
  // matches.
  inst->dbId = KEMO_CFG_DB_ID;
  inst->paxosId = -1;
  inst->snapshotVersion = 0;
  inst->diskQueueSnapshotVersion = 0;
  inst->realSnapshotVersion = 0;
  inst->realDiskSnapshotVersion = 0;
  inst->logDeleteInfo = nullptr;
  inst->logDeleteSnapshot = 0;
  inst->queueState = 0;
  inst->importSeq = 0;
  fillTypeCaps(inst, KEMO_CFG_DB_TYPE);
  inst->runStatus = 0;
  inst->storeType = KEMO_DB_STORE_DISK;
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) inst->connReady[mode] = 0;
  (void)destoryReqQueueOfInst(inst);
  // The queues of an earlier creation are destroyed just before, so creating the record again does
  // not lose their handles.
  if (createReqQueueOfInst(inst) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "create db req queue for cfg db failed.");
    return -1;
  }
  inst->startPriority = 0;
  return 0;
}

// A malformed metadata file goes once its pools are closed, when a valid
// copy exists elsewhere.
int32_t destoryCfgDbInst(void) {
  DbInstance queues = {};
  DbInstance before = {};
  {
    InstWriteGuard guard;
    DbInstance *inst = &g_cfgDbInst;
    // This copy is taken before the fields are wiped because the removal of a malformed file
    // further down still needs the name, the id and the cache capabilities.
    before = *inst;
    inst->paxosId = -1;
    inst->snapshotVersion = 0;
    inst->diskQueueSnapshotVersion = 0;
    inst->realSnapshotVersion = 0;
    inst->realDiskSnapshotVersion = 0;
    inst->logDeleteInfo = nullptr;
    inst->logDeleteSnapshot = 0;
    inst->instState = KEMO_DB_INST_NOT_READY;
    for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
      // The queue handles move to a local record and are then cleared in the static one. Other
      // threads can no longer find them there, and the queues can be destroyed after the lock is
      // released.
      queues.writeQueue[mode] = inst->writeQueue[mode];
      queues.readQueue[mode] = inst->readQueue[mode];
    }
    initReqQueueOfInst(inst);
    inst->dbId = -1;
  }
  closeInstPools(&g_cfgDbInst);
  (void)destoryReqQueueOfInst(&queues);
  // An id of -1 means that the database was never created or is already destroyed, in which case
  // there is no file to examine and no malformed mark to clear.
  if (before.dbId != -1) {
    removeMalformedOnStop(&before, true);
    instSetDbMalformed(before.dbId, 0);
  }
  return 0;
}

// Only the value 1 counts as starting; a null record does not.
bool isDbInstIsStart(const DbInstance *inst) { return inst != nullptr && inst->isStarting == 1; }

// ---- copies ---------------------------------------------------------------------------

uint32_t getRealDbCntByDbType(const char *dbType) {
  uint32_t count = 0;
  {
    InstReadGuard guard;
    walkInsts([&](DbInstance *inst) {
      if (isOfType(inst, dbType) && inst->virOption == KEMO_DB_VIR_OPTION_REAL) count++;
      return true;
    });
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:dbType:%s realDb cnt:%u", dbType != nullptr ? dbType : "", count);
  return count;
}

int32_t getViewDbInstByDbType(const char *dbType, list_head *list) {
  return copyInsts(list, true, [&](const DbInstance *inst) {
    return inst->storeType == KEMO_DB_STORE_VIEW && isOfType(inst, dbType);
  });
}

int32_t getDiskDbInstByDbType(const char *dbType, list_head *list) {
  return copyInsts(list, true, [&](const DbInstance *inst) {
    return inst->storeType == KEMO_DB_STORE_DISK && isOfType(inst, dbType);
  });
}

// Records still starting are included here, whereas getDiskDbInstByDbType and
// getViewDbInstByDbType leave them out.
int32_t getDBInstsByDBType(const char *dbType, list_head *list) {
  return copyInsts(list, false, [&](const DbInstance *inst) { return isOfType(inst, dbType); });
}

int32_t getRealDBInstsByDBType(const char *dbType, list_head *list) {
  return copyInsts(list, false, [&](const DbInstance *inst) {
    return isOfType(inst, dbType) && inst->virOption == KEMO_DB_VIR_OPTION_REAL;
  });
}

int32_t getAllDBInsts(list_head *list) {
  return copyInsts(list, false, [](const DbInstance *) { return true; });
}

int32_t getRealDBInsts(list_head *list) {
  return copyInsts(list, false,
                   [](const DbInstance *inst) { return inst->virOption == KEMO_DB_VIR_OPTION_REAL; });
}

int32_t dumpDbInstByPrio(uint8_t priority, list_head *list) {
  return copyInsts(list, false, [&](const DbInstance *inst) { return inst->startPriority == priority; });
}

// With a null name the list is not even initialised, so the caller must not walk it or free it
// then. For an unknown name it is initialised and empty.
int32_t getDbInstanceByName(const char *name, list_head *list) {
  if (name == nullptr || list == nullptr) return -1;
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  const DbInstance *inst = findInstByName(name);
  if (inst == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "fine db(%s) instance failed.", name);
    return -1;
  }
  return appendInstCopy(list, inst) ? 0 : -1;
}

int32_t dumpDbInstById(int32_t dbId, list_head *list) {
  if (list == nullptr) return -1;
  INIT_LIST_HEAD(list);
  InstReadGuard guard;
  const DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "not find db %d info", dbId);
    return -1;
  }
  return appendInstCopy(list, inst) ? 0 : -1;
}

// Searches a list of copies made earlier, not the registry, and so takes no lock. The version
// returned is the one from the moment of copying.
int32_t getDbSchemaByDbId(list_head *list, int32_t dbId, uint32_t *schemaVersion) {
  if (list != nullptr && schemaVersion != nullptr && list->next != nullptr) {
    list_head *pos = nullptr;
    list_for_each(pos, list) {
      const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
      if (inst->dbId == dbId) {
        *schemaVersion = inst->schemaVersion;
        return 0;
      }
    }
  }
  KEMO_LOGC(LOG_LEVEL_ERR, CODE_NO_DB, "KEMO_VIR: there is no db(%d) inst.", dbId);
  return -1;
}

int32_t getAllExportDBName(char **names, uint32_t *count) {
  if (names == nullptr || count == nullptr) return -1;
  auto exportable = [](const DbInstance *inst) {
    return inst->dbId != KEMO_CFG_DB_ID && inst->storeType == KEMO_DB_STORE_DISK &&
           inst->isSupportExport == 1;
  };
  // The lock is held over both walks: the first counts and the second fills, and a database added
  // in between would write past the end of the array.
  InstReadGuard guard;
  uint32_t n = 0;
  walkInsts([&](DbInstance *inst) {
    n += exportable(inst) ? 1 : 0;
    return true;
  });
  // One byte at least, so that an empty answer is an allocation the caller frees too.
  char *array = static_cast<char *>(CLUSTER_MallocSub(n == 0 ? 1 : n * KEMO_DB_INST_NAME_SIZE));
  if (array == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "alloc memory failed.");
    return -1;
  }
  uint32_t i = 0;
  walkInsts([&](DbInstance *inst) {
    // Each name has a slot of fixed size, so the third one starts at 2 * KEMO_DB_INST_NAME_SIZE.
    // The caller's pointer and count are set only after the array is complete and stay untouched
    // on failure.
    if (exportable(inst)) {
      (void)strncpy_s(array + i * KEMO_DB_INST_NAME_SIZE, KEMO_DB_INST_NAME_SIZE, inst->dbName,
                      KEMO_DB_INST_NAME_SIZE - 1);
      i++;
    }
    return true;
  });
  *names = array;
  *count = n;
  return 0;
}

// ---- state and permission -------------------------------------------------------------

void setDbInstState(int32_t dbId, uint8_t state) {
  if (isCfgDbId(dbId)) g_cfgDbInst.instState = state;
  {
    // The inner scope releases the lock before the message about an unknown id is logged. That
    // message is the only sign of it, as the function returns nothing.
    InstWriteGuard guard;
    DbInstance *inst = findInstById(dbId);
    if (inst != nullptr) {
      inst->instState = state;
      if (isKemoStartWorkCanPrint()) {
        KEMO_LOG(LOG_LEVEL_INFO, "db id(%s-%d) state(%u) set done.", inst->dbName, dbId,
                 static_cast<unsigned>(state));
      }
      return;
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "find db instance fail, there is no db with id(%d) in memory.", dbId);
}

uint8_t checkAllDbInstStateCanWrite(void) {
  InstReadGuard guard;
  // An empty list counts as writable. The walk stops at the first record that is not ready, so the
  // log names that one only. The static metadata record is not in the list and has no part in the
  // answer.
  uint8_t all = 1;
  walkInsts([&](DbInstance *inst) {
    if (isWritableState(inst->instState)) return true;
    KEMO_LOG(LOG_LEVEL_INFO, "dbid(%d,%s)is not normal:%u.", inst->dbId, inst->dbName,
             static_cast<unsigned>(inst->instState));
    all = 0;
    return false;
  });
  return all;
}

uint8_t checkAllDbInstStateCanRead(void) {
  InstReadGuard guard;
  uint8_t all = 1;
  walkInsts([&](DbInstance *inst) {
    all = isReadableState(inst->instState) ? 1 : 0;
    return all == 1;
  });
  return all;
}

namespace {

// The state of the list record found by find() tested by test into *flag;
// false when there is none (flag untouched).
template <typename Find>
bool stateFlag(Find find, bool (*test)(uint8_t), uint8_t *flag) {
  // The lookup is passed in as a function so that it runs under this guard and the state is read
  // before the record can be removed.
  InstReadGuard guard;
  const DbInstance *inst = find();
  if (inst == nullptr) return false;
  *flag = test(inst->instState) ? 1 : 0;
  return true;
}

}  // namespace

int32_t checkDbInstCanWriteById(int32_t dbId, uint8_t *canWrite) {
  if (canWrite == nullptr) return -1;
  // The id for all databases is handled before the lookup, as it names no single record. Both
  // paths take the registry lock themselves, so this must not be called while it is held, for
  // instance from within updateInstByName.
  if (dbId == KEMO_ALL_DB_ID) {
    *canWrite = checkAllDbInstStateCanWrite();
    return 0;
  }
  if (stateFlag([&] { return findInstById(dbId); }, isWritableState, canWrite)) return 0;
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE, "not find db info of %d", dbId);
  return -1;
}

int32_t checkDbInstCanWriteByName(const char *name, uint8_t *canWrite) {
  if (canWrite == nullptr) return -1;
  if (namesAllDbs(name)) {
    *canWrite = checkAllDbInstStateCanWrite();
    return 0;
  }
  if (stateFlag([&] { return findInstByName(name); }, isWritableState, canWrite)) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name != nullptr ? name : "");
  return -1;
}

int32_t checkDbInstCanReadById(int32_t dbId, uint8_t *canRead) {
  if (canRead == nullptr) return -1;
  if (dbId == KEMO_ALL_DB_ID) {
    *canRead = checkAllDbInstStateCanRead();
    return 0;
  }
  if (stateFlag([&] { return findInstById(dbId); }, isReadableState, canRead)) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %d", dbId);
  return -1;
}

int32_t checkDbInstCanReadByName(const char *name, uint8_t *canRead) {
  if (canRead == nullptr) return -1;
  if (namesAllDbs(name)) {
    *canRead = checkAllDbInstStateCanRead();
    return 0;
  }
  if (stateFlag([&] { return findInstByName(name); }, isReadableState, canRead)) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name != nullptr ? name : "");
  return -1;
}

// ---- the metadata database's static record ----------------------------------------------

int32_t getCfgDbId(void) { return g_cfgDbInst.dbId; }

uint32_t getCfgSchemaVersion(void) { return g_cfgDbInst.schemaVersion; }

void setCfgDbPaxosId(int32_t paxosId) { g_cfgDbInst.paxosId = paxosId; }

int32_t getCfgDbPaxosId(void) { return g_cfgDbInst.paxosId; }

// Reads the same field as getCfgDbPaxosId, with -1 meaning that there is no instance.
int32_t getCfgDbPaxosInstance(void) { return g_cfgDbInst.paxosId; }

#ifdef KEMO_TEST_HOOKS
int32_t instTestAddDbInst(const DbInstance *record, const char *const paths[KEMO_DB_POOL_NUM]) {
  if (record == nullptr) return -1;
  auto *element = static_cast<DbInstElement *>(allocKemoMem(static_cast<int32_t>(sizeof(DbInstElement))));
  if (element == nullptr) return -1;
  element->inst = *record;
  // The queue handles copied from the caller's record are dropped, so the new element does not
  // share queues with it. instTestAddQueues can give it its own.
  initReqQueueOfInst(&element->inst);
  for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
    element->inst.connReady[mode] = 0;
    // A null array opens no pool and a null entry skips that mode. A ready flag is set only after
    // its pool has opened, so a failure at a later mode closes exactly the pools opened before it.
    if (paths == nullptr || paths[mode] == nullptr) continue;
    if (initConnPoolHead(&element->inst.connPool[mode]) != 0 ||
        initConnPool(&element->inst.connPool[mode], KEMO_CONN_POOL_CAPACITY, paths[mode]) != 0) {
      closeInstPools(&element->inst);
      freeKemoMemSub(element);
      return -1;
    }
    element->inst.connReady[mode] = 1;
  }
  InstWriteGuard guard;
  list_add_tail(&element->list, &g_businessInstList.head);
  return 0;
}

int32_t instTestAddQueues(int32_t dbId) {
  InstWriteGuard guard;
  DbInstance *inst = findInstById(dbId);
  return inst != nullptr ? createReqQueueOfInst(inst) : -1;
}

int32_t instTestOpenCfgCache(const char *cachePath) {
  if (cachePath == nullptr || initConnPoolHead(&g_cfgDbInst.connPool[1]) != 0 ||
      initConnPool(&g_cfgDbInst.connPool[1], KEMO_CONN_POOL_CAPACITY, cachePath) != 0) {
    return -1;
  }
  g_cfgDbInst.connReady[1] = 1;
  return 0;
}

int32_t instTestOpenCfgDb(const char *diskPath) {
  if (diskPath == nullptr || initConnPoolHead(&g_cfgDbInst.connPool[0]) != 0 ||
      initConnPool(&g_cfgDbInst.connPool[0], KEMO_CONN_POOL_CAPACITY, diskPath) != 0) {
    return -1;
  }
  g_cfgDbInst.connReady[0] = 1;
  // Setting the id makes the static record answer for the metadata database, which
  // instTestOpenCfgCache does not do for the cache pool.
  g_cfgDbInst.dbId = KEMO_CFG_DB_ID;
  return 0;
}

void instTestReset(void) {
  list_head removed;
  INIT_LIST_HEAD(&removed);
  DbInstance cfgQueues = {};
  {
    InstWriteGuard guard;
    while (list_empty(&g_businessInstList.head) == 0) {
      DbInstElement *element = list_first_entry(&g_businessInstList.head, DbInstElement, list);
      list_del(&element->list);
      // Elements are only moved to a local list under the lock; their queues and pools are torn
      // down after it is released, as in the normal removal.
      list_add_tail(&element->list, &removed);
    }
    g_businessInstList.nextMemDbId = KEMO_MEM_DB_ID_FIRST;
    for (uint32_t mode = 0; mode < KEMO_DB_POOL_NUM; mode++) {
      cfgQueues.writeQueue[mode] = g_cfgDbInst.writeQueue[mode];
      cfgQueues.readQueue[mode] = g_cfgDbInst.readQueue[mode];
    }
    initReqQueueOfInst(&g_cfgDbInst);
  }
  while (list_empty(&removed) == 0) {
    DbInstElement *element = list_first_entry(&removed, DbInstElement, list);
    list_del(&element->list);
    releaseInstElement(element, true);
  }
  closeInstPools(&g_cfgDbInst);
  (void)destoryReqQueueOfInst(&cfgQueues);
  // Comes last because it overwrites the whole record: pools still open at this point would lose
  // their handles.
  g_cfgDbInst = initialCfgDbInst();
}
#endif
