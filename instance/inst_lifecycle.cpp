// Database start and stop (inst_lifecycle.h). Start, stop and write-cache
// flows, one at a time. Records are unlinked (or their queues detached)
// under the registry write lock; pools of unlinked records, queues, files
// and Paxos instances are dealt with after the lock is released.
#include "instance/inst_lifecycle.h"

#include "instance/inst_conn.h"
#include "instance/inst_file_check.h"
#include "instance/inst_list.h"
#include "instance/inst_path.h"
#include "instance/inst_queue.h"
#include "instance/inst_storage.h"
#include "instance/view_db.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "state/start_print.h"

namespace {

constexpr uint16_t MODE_DISK = 0;
constexpr const char *LOAD_FAILED = "start db instance fail, get db instance info from cfg db fail.";

bool isBusiness(const DbInstance *inst) { return inst->dbId != KEMO_CFG_DB_ID; }

// Unlinks every business record that select takes into out (initialised
// here), under the write lock.
template <typename Select>
void unlinkBusinessInsts(list_head *out, Select select) {
  INIT_LIST_HEAD(out);
  InstWriteGuard guard;
  list_head *pos = nullptr;
  list_head *next = nullptr;
  list_for_each_safe(pos, next, &g_businessInstList.head) {
    DbInstElement *element = list_entry(pos, DbInstElement, list);
    if (!isBusiness(&element->inst) || !select(&element->inst)) continue;
    list_del(&element->list);
    list_add_tail(&element->list, out);
  }
}

// Frees the unlinked elements of list: pools closed, queues destroyed, and
// fn(inst) run first on each.
template <typename Fn>
void releaseUnlinked(list_head *list, Fn fn) {
  while (list_empty(list) == 0) {
    DbInstElement *element = list_first_entry(list, DbInstElement, list);
    list_del(&element->list);
    closeInstPools(&element->inst);
    (void)destoryReqQueueOfInst(&element->inst);
    fn(&element->inst);
    freeKemoMemSub(element);
  }
}

// With the NVRAM start feature the load of records decides which local
// files are stale from the local NVRAM copy's validity: when that is not
// known the load fails before any record is made and no file is removed.
int32_t loadRecords(uint32_t filter, bool withViews) {
  if (!isDbFileCheckReady() || getAllInstFromCfgDb(filter) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", LOAD_FAILED);
    return -1;
  }
  if (withViews && getAllViewInfoFromCfgDb() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", LOAD_FAILED);
    return -1;
  }
  return 0;
}

// Sets state on every record of priority that select takes (records still
// starting passed over, logged), under the write lock.
template <typename Select>
void setStateOfPrio(uint8_t priority, uint8_t state, Select select) {
  if (g_cfgDbInst.dbId != -1 && g_cfgDbInst.startPriority == priority) g_cfgDbInst.instState = state;
  bool print = isKemoStartWorkCanPrint();
  InstWriteGuard guard;
  walkInsts([&](DbInstance *inst) {
    if (inst->startPriority != priority || !select(inst)) return true;
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      return true;
    }
    inst->instState = state;
    if (print && state == KEMO_DB_INST_RECOVERING)
      KEMO_LOG(LOG_LEVEL_INFO, "db(%s) is recovering.", inst->dbName);
    if (print && state == KEMO_DB_INST_READY) KEMO_LOG(LOG_LEVEL_INFO, "db(%s) is ready.", inst->dbName);
    return true;
  });
}

// The file work of one disk database of the per-priority start; 0 / -1.
int32_t startOneDiskDb(const DbInstance *inst) {
  if (initSnapshotVersionOfInst(inst->dbId, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db(%d) snapshot version failed", inst->dbId);
    return -1;
  }
  if (initDbIdInfoOfInst(inst->dbId, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db(%d) db info failed", inst->dbId);
    return -1;
  }
  if (initDbTable(inst->dbId, inst->dbType, MODE_DISK) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db(%d) type(%s)table failed", inst->dbId, inst->dbType);
    return -1;
  }
  // Counters and schema version of the record from the file's version row
  // (with the start-work line).
  if (getSnapshotVersionByName(inst->dbName) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "query db(%s) snapshot version failed %d.", inst->dbName, -1);
  }
  return 0;
}

}  // namespace

// ---- load steps ------------------------------------------------------------------------

int32_t startLoadAllDbInst(void) {
  if (loadRecords(KEMO_MEDIA_FILTER_ALL, true) != 0) return -1;
  if (makeAllDbDirectory() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "make db directory fail");
    return -1;
  }
  return 0;
}

int32_t stopLoadAllDbInst(void) { return freeDbInstance(); }

int32_t startLoadMirrorInst(void) {
  if (loadRecords(KEMO_MEDIA_FILTER_MIRROR, false) != 0) return -1;
  if (makeDbDirectoryByPrio(1, KEMO_DB_PATH_NVRAM) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "make db directory fail");
    return -1;
  }
  return 0;
}

int32_t stopLoadMirrorInst(void) { return freeDbInstance(); }

int32_t startLoadNonMirrorInst(void) { return loadRecords(KEMO_MEDIA_FILTER_NOT_MIRROR, true); }

int32_t freeDbInstance(void) {
  list_head unlinked;
  unlinkBusinessInsts(&unlinked, [](const DbInstance *) { return true; });
  // The DB-service stops closed the pools before; any still open are
  // closed here rather than leaked.
  releaseUnlinked(&unlinked, [](const DbInstance *) {});
  return 0;
}

int32_t destoryNonMirrorInst(void) {
  list_head copies;
  if (getAllDBInsts(&copies) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get all instance info fail.");
    return 0;
  }
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (!isBusiness(inst) || inst->isSupportWriteCache == 0) continue;
    // Stops and finalises the Paxos instance with no registry lock held, then
    // unlinks, closes and frees the record.
    if (destoryDbInst(inst->dbName) == 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "kemo server destory db inst success(name:%s).", inst->dbName);
    }
  }
  freeInstElementList(&copies);
  return 0;
}

// ---- DB-service rows ---------------------------------------------------------------------

int32_t startDbInstance(uint8_t priority) {
  if (initConnDiskOfAllInst(KEMO_CONN_POOL_CAPACITY, priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init conn pool instance fail.");
    return -1;
  }
  list_head copies;
  if (getAllDBInsts(&copies) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get all instance info fail.");
    return -1;
  }
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (!isBusiness(inst) || inst->storeType != KEMO_DB_STORE_DISK || inst->startPriority != priority)
      continue;
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      continue;
    }
    if (startOneDiskDb(inst) != 0) {
      ret = -1;
      break;
    }
  }
  freeInstElementList(&copies);
  if (ret != 0) (void)closeDbConnect();
  return ret;
}

int32_t startMirrorDbInstance(uint8_t priority) {
  const uint16_t writeMode = getKemoClsFruStatus();  // read once
  const char *failure = nullptr;
  int32_t ret = 0;
  {
    InstReadGuard guard;
    walkInsts([&](DbInstance *inst) {
      if (!isBusiness(inst) || inst->storeType != KEMO_DB_STORE_DISK || inst->startPriority != priority) {
        return true;
      }
      if (isDbInstIsStart(inst)) {
        KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
        return true;
      }
      if (initConnWriteCacheOfInst(inst, KEMO_CONN_POOL_CAPACITY) != 0) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init write cache conn fail.");
        ret = -1;
        return false;
      }
      return true;
    });
  }
  if (ret != 0) {
    failure = "init all db table fail.";
  } else if (writeMode != KEMO_WRITE_MODE_THROUGH || getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    if (getSnapshotVersionOfAllInst(priority) != 0) failure = "get snap shot verison instance fail.";
  } else if (initConnDiskOfAllInst(KEMO_CONN_POOL_CAPACITY, priority) != 0) {
    failure = "init conn pool instance fail.";
  } else if (initSnapshotVersionOfAllInst(priority) != 0) {
    failure = "get snap shot verison instance fail.";
  } else if (initAllDbTable(priority) != 0 || initDbInfoOfAllInst(priority) != 0) {
    failure = "init all db table fail.";
  } else if (getSnapshotVersionOfAllInst(priority) != 0) {
    failure = "get snap shot verison instance fail.";
  }
  if (failure == nullptr) return 0;
  (void)closeDbConnect();
  KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
  return -1;
}

int32_t stopDbInstance(void) {
  list_head detached;
  INIT_LIST_HEAD(&detached);
  {
    InstWriteGuard guard;
    walkInsts([&](DbInstance *inst) {
      if (!isBusiness(inst)) return true;
      closeInstPools(inst);
      // The copy takes the queue handles; the record keeps none.
      if (!appendInstCopy(&detached, inst)) return true;
      initReqQueueOfInst(inst);
      return true;
    });
    g_businessInstList.nextMemDbId = KEMO_MEM_DB_ID_FIRST;
  }
  while (list_empty(&detached) == 0) {
    DbInstElement *element = list_first_entry(&detached, DbInstElement, list);
    list_del(&element->list);
    (void)destoryReqQueueOfInst(&element->inst);
    removeMalformedOnStop(&element->inst, true);
    instSetDbMalformed(element->inst.dbId, 0);
    freeKemoMemSub(element);
  }
  return 0;
}

int32_t closeDbConnect(void) {
  list_head unlinked;
  unlinkBusinessInsts(&unlinked, [](const DbInstance *) { return true; });
  releaseUnlinked(&unlinked, [](const DbInstance *inst) { removeMalformedOnStop(inst, false); });
  return 0;
}

int32_t startDbCacheConnect(uint8_t priority) {
  if (initConnCacheOfAllInst(KEMO_CONN_POOL_CAPACITY, priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start conn cache connect fail.");
    (void)closeDbCacheConnect();
    return -1;
  }
  return 0;
}

int32_t stopDbCacheConnect(void) {
  if (finiConnCacheOfAllInst() != 0) KEMO_LOG(LOG_LEVEL_WARN, "stop conn cache connect fail.");
  return 0;
}

int32_t setAllDbInstRecover(uint8_t priority) {
  setStateOfPrio(priority, KEMO_DB_INST_RECOVERING,
                 [](const DbInstance *inst) { return inst->storeType == KEMO_DB_STORE_DISK; });
  return 0;
}

int32_t setAllDbInstReady(uint8_t priority) {
  setStateOfPrio(priority, KEMO_DB_INST_READY, [](const DbInstance *) { return true; });
  return 0;
}

int32_t setAllDbInstNotReady(void) {
  g_cfgDbInst.instState = KEMO_DB_INST_NOT_READY;
  g_cfgDbInst.isStarting = 0;
  InstWriteGuard guard;
  walkInsts([](DbInstance *inst) {
    inst->instState = KEMO_DB_INST_NOT_READY;
    inst->isStarting = 0;
    return true;
  });
  return 0;
}

int32_t initAllDbSnapshotVersionOfDisk(void) {
  {
    InstWriteGuard guard;
    walkInsts([](DbInstance *inst) {
      if (!isBusiness(inst) || inst->isSupportWriteCache == 0) return true;
      inst->diskQueueSnapshotVersion = inst->snapshotVersion;
      inst->realDiskSnapshotVersion = inst->realSnapshotVersion;
      return true;
    });
  }
  KEMO_LOG(LOG_LEVEL_INFO, "initAllDbSnapshotVersionOfDisk success.");
  return 0;
}
