// Paxos binding of the hosted databases. Flow threads create, start, stop and
// wait; the monitor's threads shrink, grow and report node faults; the Paxos
// library's threads run callbacks 6 and 7 and the completions (inside the
// wrapper). Walks hold the registry's read lock or work on copies; every
// instance is stopped and finalised with no registry lock held, and its
// record's Paxos id is set to -1 under the write lock afterwards.
#include "instance/paxos_binding.h"

#include <cstring>

#include "instance/inst_file_check.h"
#include "instance/inst_handoff.h"
#include "instance/inst_list.h"
#include "instance/inst_path.h"
#include "instance/inst_queue.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"

// The server program links tcmalloc, which offers this; elsewhere it is absent.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace {

// Number of checks made by waitAllDbRecoveryByPriority. Each failed check is followed by a
// one-second sleep, so the wait gives up after roughly 15 seconds plus the time the checks take.
constexpr uint32_t kRecoveryChecks = 15;
constexpr uint32_t kCfgRecoveryChecks = 45;
constexpr uint32_t kSeparateTries = 3;
// Highest start priority, inclusive: stopAllPaxosInstOfSeparate makes six rounds, 0 to 5. A
// database with a higher priority would not be reached by it.
constexpr uint8_t kLastPriority = 5;
constexpr uint32_t kExceptPaxosLogFile = 7;
// Last argument of the shrink and reconf calls. Forward changes pass 0; both rollback functions
// pass 1 to go back to the previous membership.
constexpr uint32_t kUseCurrentClsInfo = 0;
constexpr uint32_t kUseLastClsInfo = 1;
constexpr int32_t kSleepTicksPerSecond = 100;

void sleepSeconds(uint32_t seconds) { DRUK_sleep(seconds * kSleepTicksPerSecond); }
// The recovery waits sleep through this pointer so that a test can replace the delay; see
// paxosBindingTestSetSleep.
void (*s_sleep)(uint32_t seconds) = sleepSeconds;

// ---- the wrapper, or "not available" while "init paxos" has not run ----------------

int32_t noCreate(int32_t *paxosId) {
  // Callers read -1 as "no instance was created" and then skip the finalise call, so the id must
  // be set even though the call fails.
  if (paxosId != nullptr) *paxosId = -1;
  return -1;
}
// These fallbacks, like noCreate, do nothing and return -1, so that an operation reports an
// ordinary failure to its caller when the wrapper is not available.
int32_t noRegCb(int32_t, PaxosCallbacks) { return -1; }
int32_t noConf(int32_t, int32_t, int32_t) { return -1; }
int32_t noInit(int32_t, const PaxosPathParam *, int32_t, const char *) { return -1; }
int32_t noOp(int32_t) { return -1; }
int32_t noAsync(int32_t, WaitContext *) { return -1; }
int32_t noMember(int32_t, int32_t, int32_t, uint32_t) { return -1; }
int32_t noMemberAsync(int32_t, int32_t, int32_t, uint32_t, WaitContext *) { return -1; }
int32_t noForceSync(const char *) { return -1; }
int32_t noException(uint32_t, void *) { return -1; }
int32_t noMaxVersion(int32_t, uint64_t *) { return -1; }

// Reads the last committed version of an instance. On a nonzero return the callers leave *version
// unused, so a failed query is not taken for version 0.
int32_t maxVersionOf(int32_t paxosId, uint64_t *version) {
  return callServHandOff(g_instHandOffs.paxosMaxVersion, noMaxVersion, paxosId, version);
}

int32_t wrapStart(int32_t paxosId) { return callServHandOff(g_instHandOffs.startPaxos, noOp, paxosId); }
int32_t wrapStop(int32_t paxosId) { return callServHandOff(g_instHandOffs.stopPaxos, noOp, paxosId); }
int32_t wrapFini(int32_t paxosId) { return callServHandOff(g_instHandOffs.finiPaxos, noOp, paxosId); }
int32_t wrapConf(int32_t mediaType, int32_t paxosId, int32_t dbId) {
  return callServHandOff(g_instHandOffs.confPaxos, noConf, mediaType, paxosId, dbId);
}
// useLast selects the membership to apply: kUseCurrentClsInfo for a real shrink, kUseLastClsInfo
// when a reconfiguration is rolled back.
int32_t wrapShrink(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast) {
  return callServHandOff(g_instHandOffs.shrinkPaxos, noMember, mediaType, paxosId, dbId, useLast);
}
void addForceSync(const char *name) { (void)callServHandOff(g_instHandOffs.addForceSync, noForceSync, name); }
void delForceSync(const char *name) { (void)callServHandOff(g_instHandOffs.delForceSync, noForceSync, name); }

// ---- selections ----------------------------------------------------------------------

bool isBusinessDisk(const DbInstance *inst) {
  // The metadata database is left out because its instance is created, started, reconfigured and
  // finalised by the separate CfgDb functions, with its id read through getCfgDbPaxosId.
  return inst->dbId != KEMO_CFG_DB_ID && inst->storeType == KEMO_DB_STORE_DISK;
}

bool isBusinessDiskOfPrio(const DbInstance *inst, uint8_t priority) {
  return isBusinessDisk(inst) && inst->startPriority == priority;
}

// Applied version: the real cache version with a cache copy, else the real
// disk version.
uint64_t appliedVersionOf(const DbInstance *inst) {
  // The recovery checks compare this value with the committed Paxos version, so it has to come
  // from the copy that the database really applies to.
  return inst->isSupportCache != 0 ? inst->realSnapshotVersion : inst->realDiskSnapshotVersion;
}

// Sets the Paxos id of the record named name to -1 when it still holds
// paxosId (its instance has been finalised).
void unbindPaxosId(const char *name, int32_t paxosId) {
  // The caller works from a copy, so the live record is looked up again by name. Comparing the id
  // keeps a newer binding: if the record was rebound from 7 to 9 meanwhile, a late call for 7
  // changes nothing.
  InstWriteGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst != nullptr && inst->paxosId == paxosId) inst->paxosId = -1;
}

// The registry's copies of every record; false (logged) when they cannot be made.
bool copyAllInsts(list_head *list) {
  // On false the callers return at once without freeing the list; on true they own the copies and
  // must pass the list to freeInstElementList.
  if (getAllDBInsts(list) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get all instance info fail.");
    return false;
  }
  return true;
}

int32_t mediaTypeOfCfgDb(void) { return bulidDbInstMediaType(KEMO_CFG_DB_TYPE); }

// The last part of a path that fits a log line beside another one (a log
// line holds 159 characters; longer ones are dropped whole).
const char *pathTail(const char *path) {
  constexpr size_t kShown = 40;
  // Returns a pointer into path rather than a copy, so it is valid only as long as path is. A path
  // of 100 characters is shown from offset 60 on; one of 40 or fewer is shown whole.
  size_t len = strlen(path);
  return len > kShown ? path + (len - kShown) : path;
}

}  // namespace

// ---- one instance -----------------------------------------------------------------------

uint8_t getConsistentType(void) { return 1; }

uint8_t isPaxosWriteCacheLog(int32_t mediaType, const char *name) {
  // A log qualifies by lying on NVRAM or by its database name; all others get 0. A qualifying log
  // uses the write cache unless the cluster is in write-through mode, and in that mode only a
  // standby node still gets 1.
  if (mediaType != KEMO_DB_MEDIA_NVRAM && !isPaxosLogSupportWriteCacheByName(name)) return 0;
  if (getKemoClsFruStatus() != KEMO_WRITE_MODE_THROUGH) return 1;
  return getKemoServRole() == KEMO_SERV_STANDBY_ROLE ? 1 : 0;
}

// Builds the callback set registered for each new instance. Three entries are read from the
// hand-off table at the time of the call, so they must be published before an instance is created;
// the other four are functions of this program.
PaxosCallbacks getDbPaxosCallbacks(void) {
  PaxosCallbacks callbacks = {};
  callbacks.proposeCb = g_instHandOffs.proposeCb.load(std::memory_order_acquire);
  callbacks.resolutionCb = g_instHandOffs.resolutionCb.load(std::memory_order_acquire);
  callbacks.appliedVersionCb = getDbSnapshotVersion;
  callbacks.persistedVersionCb = getDbRealSnapshotVersion;
  callbacks.consultFailureCb = g_instHandOffs.consultFailureCb.load(std::memory_order_acquire);
  callbacks.stopRetryCb = isNeedStopPaxosRetry;
  callbacks.logFileFaultCb = paxosHandleLogFileException;
  return callbacks;
}

// Runs the fixed sequence create, register callbacks, configure, init, and stops at the first step
// that fails. A failure after the create step leaves the new id in *paxosId, so the caller must
// finalise the instance whenever the return is -1 but the id is not. If the id is -1 there is
// nothing to undo.
int32_t createDbPaxosInst(const DbInstance *inst, uint8_t consistentType, uint8_t callerFlag,
                          int32_t *paxosId) {
  if (inst == nullptr || paxosId == nullptr) return -1;
  *paxosId = -1;
  auto *block = static_cast<PaxosPathParam *>(allocKemoMem(static_cast<int32_t>(sizeof(PaxosPathParam))));
  if (block == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Alloc mem failed.");
    return -1;
  }
  // The block comes uninitialised, and both path buffers and the fields not set below must start
  // as zero.
  memset(block, 0, sizeof(*block));
  block->consistentType = consistentType;
  block->callerFlag = callerFlag;
  block->fixedFlag1 = 1;
  block->fixedFlag2 = 1;
  block->writeCacheLog = isPaxosWriteCacheLog(inst->mediaType, inst->dbName);
  // Each failing step only records its message, so that all paths meet at the single free below.
  const char *failure = nullptr;
  if (getPaxosDbFilePath(inst->mediaType, inst, block->nvramLogPath, block->diskLogPath) != 0) {
    failure = "get paxos db file path of cfg db fail.";
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "db id=%d,name=%s, media=%d, nvrampath =%s, diskpath = %s.", inst->dbId,
             inst->dbName, inst->mediaType, pathTail(block->nvramLogPath), pathTail(block->diskLogPath));
    // The id written here is used by the three steps after it, which is why create has to come
    // first. Callbacks are registered before init so that they are in place when the instance is
    // initialised.
    if (callServHandOff(g_instHandOffs.createPaxos, noCreate, paxosId) != 0) {
      failure = "create cfg db paxos instance fail.";
    } else if (callServHandOff(g_instHandOffs.regPaxosCb, noRegCb, *paxosId, getDbPaxosCallbacks()) != 0) {
      failure = "register cfg db paxos instance callback fail.";
    } else if (wrapConf(inst->mediaType, *paxosId, inst->dbId) != 0) {
      failure = "conf cfg db paxos instance fail.";
    } else if (callServHandOff(g_instHandOffs.initPaxos, noInit, *paxosId,
                               static_cast<const PaxosPathParam *>(block), inst->mediaType,
                               static_cast<const char *>(inst->dbName)) != 0) {
      failure = "init paxos instance fail.";
    }
  }
  // The parameter block belongs to this function and is released on success and failure alike,
  // once init has returned.
  freeKemoMemSub(block);
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    return -1;
  }
  return 0;
}

// ---- fan-outs ---------------------------------------------------------------------------

int32_t startPaxosInstAsyncOf(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  (void)dbId;
  // A return of 0 means the request was accepted and its result will arrive through waitContext;
  // any other value means no report will come, so the caller must report in its place. dbId is
  // there only to fit the shared operation signature.
  return callServHandOff(g_instHandOffs.startPaxosAsync, noAsync, paxosId, waitContext);
}

int32_t stopPaxosInstAsyncOf(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  (void)dbId;
  return callServHandOff(g_instHandOffs.stopPaxosAsync, noAsync, paxosId, waitContext);
}

// Sends one asynchronous request to each selected database and waits for all of them. The first
// walk counts, the second calls, both under one read lock so that no record can be added or
// removed between them. With three databases and the second refused, the library reports twice and
// the walk once, which ends the wait.
int32_t procPaxosInstFanOut(const PaxosFanOut &fanOut) {
  WaitContext *context = allocWaitContext();
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", fanOut.allocFailure);
    return -1;
  }
  // Both walks use this one test, because the number of calls has to match the count stored in
  // pending.
  auto taken = [&](const DbInstance *inst) {
    return fanOut.select(inst, fanOut.priority) && !(fanOut.skipStarting && isDbInstIsStart(inst));
  };
  {
    InstReadGuard guard;
    int32_t count = 0;
    walkInsts([&](DbInstance *inst) {
      if (fanOut.skipStarting && fanOut.select(inst, fanOut.priority) && isDbInstIsStart(inst)) {
        KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      }
      count += taken(inst) ? 1 : 0;
      return true;
    });
    fanOut.logCount(count);
    // With nothing selected no report would ever arrive, so the function returns success without
    // waiting and without the end message.
    if (count == 0) {
      freeWaitContext(context);
      return 0;
    }
    // Every selected instance reports once: the library when it accepted
    // the request, this walk when it did not.
    context->pending = count;
    walkInsts([&](DbInstance *inst) {
      if (!taken(inst)) return true;
      int32_t ret = fanOut.operation(inst->dbId, inst->paxosId, context);
      // A refused request is reported as -1 whatever its code was; without this report the wait
      // below would never end.
      if (ret != 0) ntfWaitContextRet(context, -1);
      fanOut.logCall(inst, ret);
      return true;
    });
  }
  // The read lock was released at the end of the block above, so a slow completion does not hold
  // up threads that need to change the registry.
  downWaitContext(context);
  fanOut.logEnd();
  // Read before the context is freed, and only after the wait, when no completion will touch it
  // any more.
  int32_t result = context->result;
  freeWaitContext(context);
  return result;
}

namespace {

void logInstNum(int32_t count) {
  if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "all inst num = %d.", count);
}
// Failures go through the rate-limited log, while logPriorityCall logs each failure in full with
// the database's id and name.
void logPlainCall(const DbInstance *inst, int32_t ret) {
  if (ret != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "proc db paxos instance fail, ret=%d.", ret);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "proc db paxos instance(%d) OK.", inst->paxosId);
  }
}
void logPriorityCall(const DbInstance *inst, int32_t ret) {
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "proc db paxos instance fail, ret=%d, db id:%d,name %s.", ret, inst->dbId,
             inst->dbName);
  } else if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "proc db paxos instance(%d) OK.", inst->paxosId);
  }
}
void logFanOutEnd(void) {
  if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "proc db all paxos instance finish.");
}

}  // namespace

// Covers all disk databases except id 0, whatever their priority, and does not leave out those
// that are starting.
int32_t procAllPaoxsInstSync(PaxosAsyncOper operation) {
  PaxosFanOut fanOut = {[](const DbInstance *inst, uint8_t) {
                          return inst->dbId != 0 && inst->storeType == KEMO_DB_STORE_DISK;
                        },
                        0,
                        false,
                        operation,
                        "proc db paxos instance fail, alloc context failed.",
                        logInstNum,
                        logPlainCall,
                        logFanOutEnd};
  return procPaxosInstFanOut(fanOut);
}

// Selects by store type and start priority alone. Databases marked as starting are logged and
// skipped, and do not count as failures.
int32_t procAllPaoxsInstSyncByPriority(PaxosAsyncOper operation, uint8_t priority) {
  PaxosFanOut fanOut = {[](const DbInstance *inst, uint8_t p) {
                          return inst->storeType == KEMO_DB_STORE_DISK && inst->startPriority == p;
                        },
                        priority,
                        true,
                        operation,
                        "proc db paxos instance fail, alloc context failed.",
                        logInstNum,
                        logPriorityCall,
                        logFanOutEnd};
  return procPaxosInstFanOut(fanOut);
}

// Waits until each accepted stop has reported. The result tells that some stop failed, not which
// one; the log has the details.
int32_t stopAllPaxosInst(void) {
  int32_t ret = procAllPaoxsInstSync(stopPaxosInstAsyncOf);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "stop all paxos inst failed.");
  return ret;
}

// Turns any failure code of the fan-out into -1. The instances must already exist and be
// configured, as startPaxosInstanceOfDb and startAllPaxosInstOfSeparate arrange.
int32_t startPaxosOfAllInstByPriority(uint8_t priority) {
  if (procAllPaoxsInstSyncByPriority(startPaxosInstAsyncOf, priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start all db paxos instance fail.");
    return -1;
  }
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "start db paxos instance priority(%u) OK.", static_cast<unsigned>(priority));
  }
  return 0;
}

int32_t stopPaxosOfAllInstByPriority(uint8_t priority) {
  if (procAllPaoxsInstSyncByPriority(stopPaxosInstAsyncOf, priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "stop all db paxos instance fail.");
    return -1;
  }
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "stop db paxos instance priority(%u) OK.", static_cast<unsigned>(priority));
  }
  return 0;
}

// Configures synchronously under the read lock and stops at the first failure, so databases later
// in the walk stay unconfigured in that case. The return is 0 or -1, also when no database matches
// (0).
int32_t confPaxosOfAllInstByPriority(uint8_t priority) {
  InstReadGuard guard;
  int32_t ret = 0;
  walkInsts([&](DbInstance *inst) {
    if (inst->storeType != KEMO_DB_STORE_DISK || inst->startPriority != priority) return true;
    ret = wrapConf(inst->mediaType, inst->paxosId, inst->dbId);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server conf paxos instance(%d) fail(ret=%d).", inst->paxosId, ret);
      ret = -1;
      // Returning false ends the walk; ret keeps the -1 for the caller.
      return false;
    }
    if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "proc db paxos instance(%d) OK.", inst->paxosId);
    return true;
  });
  if (ret == 0 && isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "conf db paxos instance priority(%u) OK.", static_cast<unsigned>(priority));
  }
  return ret;
}

// ---- DB-service rows --------------------------------------------------------------------

int32_t initPaxosOfAllInst(uint8_t priority) {
  // Instances are created on copies, without the lock; each id is bound to
  // the live record under the write lock afterwards.
  list_head copies;
  // On failure here there is no list to release, hence the direct return; every later exit goes
  // through freeInstElementList.
  if (dumpDbInstByPrio(priority, &copies) != 0) return -1;
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    // The metadata database is filtered out again here, as the dump selects by priority only as
    // far as this function relies on it.
    if (!isBusinessDiskOfPrio(inst, priority)) continue;
    if (inst->dbId < 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "init paxos of all instance fail, db id of %s is error.", inst->dbName);
      ret = -1;
      break;
    }
    // A database marked as starting is skipped without failing the round, so the remaining ones
    // are still initialised.
    if (isDbInstIsStart(inst)) {
      KEMO_LOG(LOG_LEVEL_WARN, "Db id:%d,name%s is starting.", inst->dbId, inst->dbName);
      continue;
    }
    int32_t paxosId = -1;
    if (createDbPaxosInst(inst, getConsistentType(), 0, &paxosId) != 0) {
      // createDbPaxosInst leaves a half-built instance to its caller. An id other than -1 means it
      // was created, so it is finalised before the loop ends.
      if (paxosId != -1) (void)wrapFini(paxosId);
      KEMO_LOG(LOG_LEVEL_WARN,
               "init paxos of all instance fail, create DB paxos instance fail, db id:%d,name:%s.",
               inst->dbId, inst->dbName);
      ret = -1;
      break;
    }
    bool bound = false;
    {
      InstWriteGuard guard;
      // The record may have been removed while no lock was held during creation, so it is looked
      // up again instead of being reached through the copy.
      DbInstance *live = findInstByName(inst->dbName);
      if (live != nullptr) {
        live->paxosId = paxosId;
        bound = true;
      }
    }
    if (!bound) (void)wrapFini(paxosId);  // the database went meanwhile
  }
  // Databases bound before a failure keep their instances: if the third of five fails, the first
  // two stay bound and the last two are not tried.
  freeInstElementList(&copies);
  return ret;
}

// Creates and binds first, then starts, because the start fan-out takes the Paxos ids from the
// live records. If the start fails, the bound instances are not finalised here.
int32_t startPaxosInstanceOfDb(uint8_t priority) {
  if (initPaxosOfAllInst(priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init paxos instance fail.");
    return -1;
  }
  if (startPaxosOfAllInstByPriority(priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start paxos instance fail.");
    return -1;
  }
  // A weak symbol that nothing defines has a null address, so the test must come before the call.
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
  return 0;
}

// Stops everything first and then finalises from copies, without a registry lock. A failed stop or
// finalise does not end the loop, and the return is 0 in every case, so callers cannot learn of
// failures from it.
int32_t stopPaxosInstanceOfDb(void) {
  (void)stopAllPaxosInst();
  list_head copies;
  if (!copyAllInsts(&copies)) return 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    // An id of -1 means that no instance is bound, so there is nothing to finalise.
    if (!isBusinessDisk(inst) || inst->paxosId == -1) continue;
    (void)wrapFini(inst->paxosId);
    // Follows the finalise call, so that the record keeps its id until the instance is gone. The
    // copy itself still holds the old id afterwards.
    unbindPaxosId(inst->dbName, inst->paxosId);
    removePaxosLogOnFault(inst);
  }
  freeInstElementList(&copies);
  return 0;
}

// Like one round of initPaxosOfAllInst, but writes the new id straight into the caller's record.
// It takes no lock, so the caller must make sure that nobody else uses inst meanwhile. On failure
// the record's id stays unchanged and a half-built instance is finalised.
int32_t initPaxosOfInst(DbInstance *inst) {
  if (inst == nullptr) return -1;
  if (inst->dbId < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init paxos of all instance fail, db id of %s is error.", inst->dbName);
    return -1;
  }
  int32_t paxosId = -1;
  if (createDbPaxosInst(inst, getConsistentType(), 0, &paxosId) != 0) {
    if (paxosId != -1) (void)wrapFini(paxosId);
    KEMO_LOG(LOG_LEVEL_WARN, "create db paxos instance failed(dbid=%d, dbName=%s).", inst->dbId,
             inst->dbName);
    return -1;
  }
  inst->paxosId = paxosId;
  return 0;
}

int32_t startPaxosOfInst(int32_t paxosId) {
  if (wrapStart(paxosId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start db paxos instance fail.");
    return -1;
  }
  return 0;
}

// A null inst is rejected inside initPaxosOfInst, so inst is dereferenced below only when it is
// valid. On return the record either holds a started instance or, after a failed start, -1.
int32_t initDbPaxosInst(DbInstance *inst) {
  if (initPaxosOfInst(inst) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init db instance fail, init paxos instance fail.");
    return -1;
  }
  if (startPaxosOfInst(inst->paxosId) != 0) {
    inst->paxosId = -1;  // the failed start has finalised it
    KEMO_LOG(LOG_LEVEL_WARN, "init db instance fail, start paxos instance fail.");
    return -1;
  }
  return 0;
}

// ---- separate deployment ----------------------------------------------------------------

int32_t startAllPaxosInstOfSeparate(uint8_t priority) {
  // The instances already exist in this path, so they are only configured with the membership and
  // then started. A configuration failure returns at once; only a failed start leads to the
  // retries.
  if (confPaxosOfAllInstByPriority(priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "conf paxos instance fail.");
    return -1;
  }
  if (startPaxosOfAllInstByPriority(priority) == 0) return 0;
  KEMO_LOG(LOG_LEVEL_WARN, "start paxos instance fail.");
  return tryStartAllPaxosInstOfSeparate(priority);
}

// Retries a failed start on the master node only. On any other node it returns 0, and
// startAllPaxosInstOfSeparate passes that on as its own result.
int32_t tryStartAllPaxosInstOfSeparate(uint8_t priority) {
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  int32_t ret = getKemoClsMasterId(&masterId);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Get master id failed.");
    return ret;
  }
  if (masterId != getLocalNodeId()) {
    KEMO_LOG(LOG_LEVEL_INFO, "The node is not master.");
    return 0;
  }
  // Each attempt starts over with stop, because a failed start may have left some instances of
  // this priority running. Any failing step goes to the next attempt without a pause; after
  // attempts 0, 1 and 2 the last error is returned.
  for (uint32_t attempt = 0; attempt < kSeparateTries; attempt++) {
    KEMO_LOG(LOG_LEVEL_INFO, "Try %u restart paxos instance of priority %u.", attempt,
             static_cast<unsigned>(priority));
    ret = stopPaxosOfAllInstByPriority(priority);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "start paxos instance fail.%u", static_cast<unsigned>(priority));
      continue;
    }
    ret = confPaxosOfAllInstByPriority(priority);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "conf paxos instance fail.");
      continue;
    }
    ret = startPaxosOfAllInstByPriority(priority);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "start paxos instance fail.");
      continue;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "Try start ok.");
    break;
  }
  return ret;
}

// Stops in ascending priority and gives up at the first failure: if priority 2 fails, 3 to 5 are
// not asked to stop.
int32_t stopAllPaxosInstOfSeparate(void) {
  for (uint8_t priority = 0; priority <= kLastPriority; priority++) {
    if (stopPaxosOfAllInstByPriority(priority) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "start paxos instance fail.%u", static_cast<unsigned>(priority));
      return -1;
    }
  }
  return 0;
}

// ---- recovery waits ---------------------------------------------------------------------

bool isAllDbRecoveryByPriority(uint8_t priority) {
  // True when each checked database has applied at least its committed version, and also when none
  // matches. Starting databases are passed over. With 120 committed, an applied version of 118
  // gives false, while 120 or 121 counts as recovered.
  InstReadGuard guard;
  bool all = true;
  walkInsts([&](DbInstance *inst) {
    if (!isBusinessDiskOfPrio(inst, priority) || isDbInstIsStart(inst)) return true;
    uint64_t committed = 0;
    if (maxVersionOf(inst->paxosId, &committed) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "get db paxos last committed version fail");
      // An unreadable committed version counts as not recovered, so the wait goes on and asks
      // again.
      all = false;
      return false;
    }
    uint64_t applied = appliedVersionOf(inst);
    if (applied < committed) {
      KEMO_LOG(LOG_LEVEL_INFO,
               "db id = %d name = %s lastcommittedversion = %lu realSnapshotversion = %lu is not recovery",
               inst->dbId, inst->dbName, static_cast<unsigned long>(committed),
               static_cast<unsigned long>(applied));
      all = false;
      return false;
    }
    // A database that has caught up leaves the force-sync list at once, even if a later one in the
    // walk makes the overall answer false.
    delForceSync(inst->dbName);
    return true;
  });
  return all;
}

// Runs after the wait has timed out and puts each database that is still behind on the force-sync
// list. Unlike the check above it visits all databases of the priority, and skips one whose
// committed version cannot be read.
void handleDbRecoveryResultByPriority(uint8_t priority) {
  InstReadGuard guard;
  walkInsts([&](DbInstance *inst) {
    if (!isBusinessDiskOfPrio(inst, priority) || isDbInstIsStart(inst)) return true;
    uint64_t committed = 0;
    int32_t ret = maxVersionOf(inst->paxosId, &committed);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "Get db paxos last committed version fail, ret=%d.", ret);
      return true;
    }
    uint64_t applied = appliedVersionOf(inst);
    if (applied < committed) {
      addForceSync(inst->dbName);
      KEMO_LOG(LOG_LEVEL_WARN,
               "KEMO id=%d name=%s lastcommittedversion=%lu realSnapshotversion=%lu force sync.", inst->dbId,
               inst->dbName, static_cast<unsigned long>(committed), static_cast<unsigned long>(applied));
    }
    return true;
  });
}

int32_t waitAllDbRecoveryByPriority(uint8_t priority) {
  uint16_t role = getKemoServRole();
  // Without separate deployment only the master waits; other roles return success at once. With
  // separate deployment every role waits.
  if (!isStartFeatureIncludeSepDeploy() && role != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO serv master state is %u, return.", static_cast<unsigned>(role));
    return 0;
  }
  if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "KEMO server wait all db recover begin");
  for (uint32_t check = 0; check < kRecoveryChecks; check++) {
    if (isAllDbRecoveryByPriority(priority)) {
      if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "KEMO server wait all db recover success");
      return 0;
    }
    // The sleep also follows the last check, so a database may catch up just before the final
    // handling.
    s_sleep(1);
  }
  // Reads the versions anew, so a database that caught up during the last sleep is not put on the
  // list. The function still returns -1, as its checks have run out.
  handleDbRecoveryResultByPriority(priority);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server wait all db recover fail");
  return -1;
}

int32_t waitDbRecovery(uint8_t priority) {
  uint64_t begin = DRUK_GetNanoSecond();
  if (waitAllDbRecoveryByPriority(priority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "wait all db recovery fail.");
    return -1;
  }
  if (isKemoStartWorkCanPrint()) {
    // The elapsed time is divided by 1000 for the log, so a difference of 5000000 is printed as
    // 5000.
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO server all db recovery cost time: %lu",
             static_cast<unsigned long>((DRUK_GetNanoSecond() - begin) / 1000));
  }
  return 0;
}

// The committed version is read once and stays the target, so writes committed during the wait do
// not prolong it. If it cannot be read, the function fails at once without retrying. Otherwise it
// checks up to 45 times, one second apart.
int32_t waitCfgDbRecovery(int32_t unused, int32_t paxosId) {
  (void)unused;
  if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "KEMO server wait cfg db recovery begin");
  uint64_t committed = 0;
  if (maxVersionOf(paxosId, &committed) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get db paxos last committed version fail");
    return -1;
  }
  for (uint32_t check = 0; check < kCfgRecoveryChecks; check++) {
    // The static record is read without the registry lock while other threads may update it, so
    // each version is loaded atomically.
    uint64_t applied = g_cfgDbInst.isSupportCache != 0
                           ? std::atomic_ref<uint64_t>(g_cfgDbInst.realSnapshotVersion).load()
                           : std::atomic_ref<uint64_t>(g_cfgDbInst.realDiskSnapshotVersion).load();
    if (applied >= committed) {
      if (isKemoStartWorkCanPrint()) KEMO_LOG(LOG_LEVEL_INFO, "KEMO server wait cfg db recovery success");
      return 0;
    }
    s_sleep(1);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server wait cfg db recovery fail");
  return -1;
}

// ---- the metadata database's instance ---------------------------------------------------

int32_t createCfgDbPaxos(int32_t *paxosId) {
  // createDbPaxosInst needs a database record, so a temporary one is filled with the id, name and
  // media type and freed after the call. The new id goes only to the caller, which has to store
  // it, and which also finds an id other than -1 here if a step after creation failed.
  auto *tmpl = static_cast<DbInstance *>(allocKemoMem(static_cast<int32_t>(sizeof(DbInstance))));
  if (tmpl == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "alloc kemo memory failed.");
    return -1;
  }
  memset(tmpl, 0, sizeof(*tmpl));
  tmpl->dbId = KEMO_CFG_DB_ID;
  (void)strncpy_s(tmpl->dbName, sizeof(tmpl->dbName), KEMO_CFG_DB_NAME, strlen(KEMO_CFG_DB_NAME));
  tmpl->mediaType = mediaTypeOfCfgDb();
  int32_t ret = createDbPaxosInst(tmpl, getConsistentType(), 0, paxosId);
  freeKemoMemSub(tmpl);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server create cfg db instance fail, create paxos instance fail.");
    return -1;
  }
  return 0;
}

// Expects the metadata database's id to have been stored already; -1 means there is no instance to
// start.
int32_t startServCfgPaxosInst(void) {
  int32_t paxosId = getCfgDbPaxosId();
  if (paxosId == -1) {
    KEMO_LOG(LOG_LEVEL_WARN, "start cfg db paxos instance fail, get cfg db paxos id fail.");
    return -1;
  }
  if (wrapStart(paxosId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "start cfg db paxos instance fail.");
    return -1;
  }
  return 0;
}

// Only stops the instance. The id stays in place, because destoryServCfgPaxosInst needs it to
// finalise.
int32_t stopServCfgPaxosInst(void) {
  if (wrapStop(getCfgDbPaxosId()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "stop kemo cfg instance fail.");
    return -1;
  }
  return 0;
}

// The id is read into a local first: clearing the static one would otherwise lose it before the
// registry record is compared with it. Both places are cleared even when the finalise call fails,
// so no later call uses the old id.
int32_t destoryServCfgPaxosInst(void) {
  int32_t paxosId = getCfgDbPaxosId();
  int32_t ret = wrapFini(paxosId);
  setCfgDbPaxosId(-1);
  unbindPaxosId(KEMO_CFG_DB_NAME, paxosId);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "fini kemo cfg instance fail.");
    return -1;
  }
  return 0;
}

// ---- membership -------------------------------------------------------------------------

int32_t shrinkDbInst(int32_t mediaType, int32_t paxosId, int32_t dbId) {
  // Applies the current cluster membership to one instance and hands the wrapper's code back
  // unchanged; undoing it is up to the caller.
  int32_t ret = wrapShrink(mediaType, paxosId, dbId, kUseCurrentClsInfo);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server shrink conf paxos instance(%d) fail.", paxosId);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "kemo server shrink conf paxos instance(%d) success.", paxosId);
  }
  return ret;
}

int32_t shrinkCfgDbInst(void) {
  int32_t ret = shrinkDbInst(mediaTypeOfCfgDb(), getCfgDbPaxosId(), KEMO_CFG_DB_ID);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server shrink cfg db instance fail.");
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "kemo server shrink cfg db instance success.");
  }
  return ret;
}

// Works on copies, so no registry lock is held during the calls. The first failure ends the loop:
// databases already shrunk stay so, and the later ones keep their old membership.
int32_t shrinkAllDbInst(void) {
  list_head copies;
  if (!copyAllInsts(&copies)) return -1;
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (!isBusinessDisk(inst)) continue;
    ret = shrinkDbInst(inst->mediaType, inst->paxosId, inst->dbId);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server shrink all db instance(%d) failed.", inst->dbId);
      break;
    }
  }
  freeInstElementList(&copies);
  if (ret == 0) KEMO_LOG(LOG_LEVEL_INFO, "kemo server shrink all db instance success.");
  return ret;
}

int32_t reconfCfgDbInst(void) {
  int32_t ret = callServHandOff(g_instHandOffs.reconfPaxos, noMember, mediaTypeOfCfgDb(), getCfgDbPaxosId(),
                                KEMO_CFG_DB_ID, kUseCurrentClsInfo);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server reconf cfg db instance fail.");
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "kemo server reconf cfg db instance success.");
  }
  return ret;
}

// Undoes reconfCfgDbInst by shrinking back to the last membership. The result is only logged,
// since the caller is already handling a failure.
void reconfRollBackCfgDbInst(void) {
  int32_t ret = wrapShrink(mediaTypeOfCfgDb(), getCfgDbPaxosId(), KEMO_CFG_DB_ID, kUseLastClsInfo);
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server shrink roll back cfg db instance %d.", ret);
}

// Changes the membership of all business databases in parallel and waits for the reports. If one
// request is refused or one change fails, all of them are rolled back and the first-seen error is
// returned.
int32_t reconfAllDbInst(void) {
  WaitContext *context = allocWaitContext();
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "proc db paxos reconf instance fail, alloc context failed.");
    return -1;
  }
  // The walk runs on a copy, so no registry lock is held around the calls.
  list_head copies;
  if (!copyAllInsts(&copies)) {
    freeWaitContext(context);
    return -1;
  }
  int32_t count = 0;
  list_head *pos = nullptr;
  // Counted on the same copies that the calls use, so the number of expected reports stays right
  // even if the registry changes meanwhile.
  list_for_each(pos, &copies) count += isBusinessDisk(&list_entry(pos, DbInstElement, list)->inst) ? 1 : 0;
  KEMO_LOG(LOG_LEVEL_INFO, "reconf inst num = %d.", count);
  if (count == 0) {
    freeInstElementList(&copies);
    freeWaitContext(context);
    return 0;
  }
  // Must be set before any request goes out, since completions may arrive at once.
  context->pending = count;
  int32_t failed = 0;
  int32_t started = 0;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (!isBusinessDisk(inst)) continue;
    int32_t ret = callServHandOff(g_instHandOffs.reconfPaxosAsync, noMemberAsync, inst->mediaType,
                                  inst->paxosId, inst->dbId, kUseCurrentClsInfo, context);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server reconf all db instance(paxosInstId:%d dbId:%u) fail,ret:%d.",
               inst->paxosId, static_cast<unsigned>(inst->dbId), ret);
      failed = ret;
      // The failing database and those not started report here, so that
      // the wait ends once every change already started has reported.
      for (int32_t rest = started; rest < count; rest++) ntfWaitContextRet(context, ret);
      break;
    }
    started++;
  }
  freeInstElementList(&copies);
  // Needed after a refusal too: accepted requests still refer to the context, so it cannot be
  // freed before they have reported.
  downWaitContext(context);
  // The code of a refused request takes precedence over the collected result of the accepted ones.
  int32_t result = failed != 0 ? failed : context->result;
  freeWaitContext(context);
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server reconf all db instance %d.", result);
  // The rollback covers every business database, including those whose change never started. Its
  // own result is dropped so that the caller sees the original error.
  if (result != 0) (void)rollbackReconfAllDbInst();
  return result;
}

// Shrinks each database back to the last membership. A failure is logged and the loop goes on, so
// that one bad instance does not keep the others from being rolled back.
int32_t rollbackReconfAllDbInst(void) {
  list_head copies;
  if (!copyAllInsts(&copies)) return -1;
  int32_t ret = 0;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (!isBusinessDisk(inst)) continue;
    ret = wrapShrink(inst->mediaType, inst->paxosId, inst->dbId, kUseLastClsInfo);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server recover reconf all db instance(paxosInstId:%d dbId:%u) ret:%d.",
               inst->paxosId, static_cast<unsigned>(inst->dbId), ret);
    }
  }
  freeInstElementList(&copies);
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server reconf all db rollback instance %d.", ret);
  return ret;
}

// ---- node faults ------------------------------------------------------------------------

int32_t notifyPaxosFaultResult(int32_t paxosId, uint32_t result, void *event) {
  // The completion owns the event allocated by notifyAllPaxosNodeFault and frees it here, whatever
  // the result is.
  if (event == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "context is null");
  } else {
    freeKemoMemSub(event);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server  notify all paxos(paxosInstId:%d) result:%u.", paxosId, result);
  return 0;
}

namespace {
int32_t faultNotice(int32_t paxosId, uint32_t result, void *event) {
  return notifyPaxosFaultResult(paxosId, result, event);
}
}  // namespace

// Sends the node fault to the instance of every disk database; the metadata database is not
// filtered out as it is elsewhere. If memory runs out, the loop ends and the remaining instances
// are not told.
void notifyAllPaxosNodeFault(uint16_t nodeId) {
  list_head copies;
  if (!copyAllInsts(&copies)) return;
  list_head *pos = nullptr;
  list_for_each(pos, &copies) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->storeType != KEMO_DB_STORE_DISK) continue;
    // Each instance gets an event of its own, because each completion frees the one it receives; a
    // shared block would be freed more than once.
    auto *event =
        static_cast<PaxosNodeFaultEvent *>(allocKemoMem(static_cast<int32_t>(sizeof(PaxosNodeFaultEvent))));
    if (event == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "alloc mem failed!");
      break;
    }
    memset(event, 0, sizeof(*event));
    event->nodeId = nodeId;
    event->sid = PAXOS_PEER_SID;
    event->moduleId = PAXOS_PEER_MODULE;
    event->peerId = nodeId;
    // The event is passed twice, as the data of the notice and as the argument that faultNotice
    // gets back in order to free it.
    int32_t ret =
        paxosProcClusterEvent(inst->paxosId, event, PAXOS_CLUSTER_EVENT_NODE_FAULT, faultNotice, event);
    if (ret != PAXOS_OK) {
      KEMO_LOG(LOG_LEVEL_WARN, "kemo server notify all paxos(paxosInstId:%d) may fail,ret:%d.", inst->paxosId,
               ret);
      // A refused event stays with this function and is released here; for an accepted one the
      // completion does it.
      freeKemoMemSub(event);
    }
  }
  freeInstElementList(&copies);
  KEMO_LOG(LOG_LEVEL_INFO, "kemo server notify all paxos over, faultNodeId(%u).",
           static_cast<unsigned>(nodeId));
}

// ---- callbacks 6 and 7 ------------------------------------------------------------------

int32_t isNeedStopPaxosRetry(int32_t paxosId) {
  // Returns 1 when a node of the work map is not online, so that retries stop. With nodes 0, 1 and
  // 2 working and only 0 and 2 online, node 1 gives 1. The id serves only for the log.
  uint8_t work[CLUSTER_NODE_BITMAP_SIZE] = {};
  uint8_t online[CLUSTER_NODE_BITMAP_SIZE] = {};
  (void)getKemoClsWorkMap(work);
  // If the online map cannot be read, no node can be called down, so the retries go on.
  if (getOnlineManagerNodeMap(online) != 0) return 0;
  unsigned long long workMap = 0;
  unsigned long long onlineMap = 0;
  // The first eight bytes of each map are copied into integers for logging only; the decision
  // below tests the bitmaps themselves.
  memcpy(&workMap, work, sizeof(workMap));
  memcpy(&onlineMap, online, sizeof(onlineMap));
  KEMO_LOG(LOG_LEVEL_DBG, "Kemo work map %llu online map %llu.", workMap, onlineMap);
  for (uint32_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    if (checkNodeBitmap(work, node) == 1 && checkNodeBitmap(online, node) != 1) {
      KEMO_LOG(LOG_LEVEL_INFO, "Kemo nid(%u) is down, paxosId=%d, work map %llu online map %llu", node,
               paxosId, workMap, onlineMap);
      return 1;
    }
  }
  return 0;
}

// Passes the id on by the address of a local variable, so the handler must have finished with it,
// or copied it, by the time it returns.
void paxosHandleLogFileException(int32_t paxosId) {
  int32_t argument = paxosId;
  (void)callServHandOff(g_servHandOffs.processException, noException, kExceptPaxosLogFile,
                        static_cast<void *>(&argument));
}

// ---- versions ---------------------------------------------------------------------------

bool isPaxosLogSupportWriteCacheByName(const char *name) {
  // Without the NVRAM start feature no database qualifies by name; isPaxosWriteCacheLog then goes
  // by the media type alone.
  if (name == nullptr || !isStartFeatureIncludeNvram()) return false;
  return isSameDbName(name, "DLMDB") || isSameDbName(name, "ha_service_db");
}

// Stricter than the recovery check: the disk version must equal the committed one, so being ahead
// also counts as different, and the disk version is used even for databases with a cache copy.
// Databases without an instance are skipped, and if none is left the answer is true.
bool isSnapShotAndPaxosVersionEqual(void) {
  InstReadGuard guard;
  bool equal = true;
  walkInsts([&](DbInstance *inst) {
    if (inst->dbId == KEMO_CFG_DB_ID || inst->storeType == KEMO_DB_STORE_VIEW || inst->paxosId == -1)
      return true;
    uint64_t committed = 0;
    if (maxVersionOf(inst->paxosId, &committed) != 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "get db paxos(paxos_id: %d) last committed version fail.", inst->paxosId);
      equal = false;
      return false;
    }
    bool same = inst->realDiskSnapshotVersion == committed;
    KEMO_LOG(same ? LOG_LEVEL_INFO : LOG_LEVEL_WARN,
             "check paxos id %d, db id = %d name = %s, paxosVersion = %lu, realDiskSnapshotversion = %lu %s",
             inst->paxosId, inst->dbId, inst->dbName, static_cast<unsigned long>(committed),
             static_cast<unsigned long>(inst->realDiskSnapshotVersion), same ? "equal." : "not equal.");
    equal = same;
    // The first difference ends the walk, so the log shows at most one unequal database per call.
    return same;
  });
  return equal;
}

// The metadata database is answered from its static record with atomic loads and no lock; others
// are looked up under the read lock. An unknown id yields version 0 together with -1, so callers
// must check the return before using the version.
int32_t getDbRealSnapshotVersionById(int32_t dbId, uint64_t *version) {
  if (version == nullptr) return -1;
  if (isCfgDbId(dbId)) {
    *version = g_cfgDbInst.isSupportCache != 0
                   ? std::atomic_ref<uint64_t>(g_cfgDbInst.realSnapshotVersion).load()
                   : std::atomic_ref<uint64_t>(g_cfgDbInst.realDiskSnapshotVersion).load();
    return 0;
  }
  InstReadGuard guard;
  // The record pointer is valid only while the guard is held, so the version is copied out before
  // the function returns.
  const DbInstance *inst = findInstById(dbId);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "there is no db of kemo instance(%d) in kemo server.", dbId);
    *version = 0;
    return -1;
  }
  *version = appliedVersionOf(inst);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void paxosBindingTestSetSleep(void (*sleepSeconds)(uint32_t seconds)) {
  // Null restores the real sleep. The parameter hides the function of the same name, so the
  // leading :: is needed to reach it.
  s_sleep = sleepSeconds != nullptr ? sleepSeconds : ::sleepSeconds;
}
#endif
