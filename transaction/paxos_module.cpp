// The Paxos wrapper. Init thread ("init paxos"), flow and monitor threads
// (instance life, membership, write-cache requests); notice and completion
// callbacks on the Paxos library's threads; a detached restart thread per
// instance after a consultation failure. A synchronous call waits on its own
// SyncContext, an asynchronous one reports to its caller's WaitContext. The
// only state is the set of instances being restarted, under s_restartLock
// (taken alone; the server state is read under it).
#include "transaction/paxos_module.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "instance/inst_handoff.h"
#include "instance/inst_manager.h"
#include "instance/paxos_binding.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/paxos/paxos_bus.h"
#include "transaction/conflict_load.h"
#include "transaction/force_sync_least.h"
#include "transaction/node_mode.h"
#include "transaction/resolution.h"

namespace {

// Wraps the Paxos library for the DB instance manager, which reaches these functions through the
// hand-offs set by initPaxosModule. Synchronous calls go through callAndWait: the library's notice
// stores the outcome in a SyncContext and wakes the waiter. Asynchronous calls give the caller's
// WaitContext to the library, and a paxosNtf callback reports to it. Some result codes also put
// the instance's database on the force-sync list. A consultation failure leads to a thread that
// stops and starts the instance, with s_restarts making sure that later reports join a running
// restart.
constexpr uint32_t kTuning[2][6] = {
    {200, 4096, 2000, 3000, 4096, 5120},  // logs on disk
    {200, 200, 500, 510, 600, 800},       // logs of write-cache databases (NVRAM)
};

#ifdef KEMO_TEST_HOOKS
// While set, the write-cache requests are completed with success at once and the library is not
// called.
std::atomic<bool> s_testAcceptWriteCtrl{false};
#endif

// The name of database dbId (the metadata database's static record first).
bool dbNameOfPaxos(int32_t paxosId, char (&name)[KEMO_DB_INST_NAME_SIZE], int32_t *dbId) {
  *dbId = getDbIdOfPaxosInst(paxosId);
  // No database is bound to the instance, so the name stays as the caller initialised it and must
  // not be used.
  if (*dbId == -1) return false;
  if (*dbId == getCfgDbId()) {
    (void)strncpy_s(name, sizeof(name), KEMO_CFG_DB_NAME, strlen(KEMO_CFG_DB_NAME));
    return true;
  }
  return getDbNameByDbInst(*dbId, name) == 0;
}

// Puts the database of instance paxosId on the force-sync list.
void forceSyncDbOfPaxos(int32_t paxosId, bool logged) {
  char name[KEMO_DB_INST_NAME_SIZE] = {};
  int32_t dbId = -1;
  if (!dbNameOfPaxos(paxosId, name, &dbId)) return;
  if (logged) {
    KEMO_LOG(LOG_LEVEL_INFO, "set forceSyncDbName:%s,dbId %d paxosId %d.", name, dbId, paxosId);
  }
  // A non-zero answer alone is no failure: if the name is on the list already, the goal is
  // reached. An error is logged only when the name is still missing afterwards.
  if (addForceSyncList(name, getNeedForceSyncList()) != 0 &&
      !isInForceSyncList(name, getNeedForceSyncList())) {
    if (logged) {
      KEMO_LOG(LOG_LEVEL_ERR, "set forceSyncDbName:%s failed,dbId %d paxosId %d.", name, dbId, paxosId);
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "set forceSyncDbName:%s failed!", name);
    }
  }
}

// Stores outcome in sync and wakes its waiter; 0, or -1 when there is no
// context to wake.
int32_t notifySyncResult(int32_t paxosId, SyncContext *sync, int32_t outcome) {
  if (sync != nullptr) {
    // The result has to be stored before the wake-up, because the waiter reads it as soon as it
    // runs and then frees the context.
    sync->result = outcome;
    // The context may be gone once notified: nothing touches it after.
    if (notifySyncContext(sync) == 0) return 0;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "paxos(paxos id = %d) notice kemo server result fail, maybe context is NULL.",
           paxosId);
  return -1;
}

}  // namespace

// ---- notices of the synchronous calls ----------------------------------------------------

int32_t paxosNoticeResultCb(int32_t paxosId, uint32_t result, void *context) {
  // The waiter gets a plain 0 or -1; the library's own code survives only in the log line.
  auto *sync = static_cast<SyncContext *>(context);
  int32_t outcome = 0;
  if (result != 0) {
    // The instance's own database is the one whose copy must be fetched.
    if (result == static_cast<uint32_t>(PAXOS_ERR_VERSIONS_GONE)) forceSyncDbOfPaxos(paxosId, false);
    KEMO_LOG(LOG_LEVEL_ERR, "paxos(paxos id = %d) notice kemo server handle fail(ret = %u).", paxosId,
             result);
    outcome = -1;
  }
  return notifySyncResult(paxosId, sync, outcome);
}

// In contrast to the start and stop notice, the library's code is passed on unchanged, so the
// caller of a synchronous membership change can tell the reasons apart.
int32_t paxosNoticeReconfResultCb(int32_t paxosId, uint32_t result, void *context) {
  if (result != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "paxos(paxos id = %d) notice kemo server reconf fail(ret = %u).", paxosId,
             result);
  }
  return notifySyncResult(paxosId, static_cast<SyncContext *>(context), static_cast<int32_t>(result));
}

namespace {

// Runs call(notice, context) and waits for its notice; the call's immediate
// failure, the notice's result, or -1 when no context can be had.
template <typename Call>
int32_t callAndWait(Call call, PaxosNoticeCb notice, const char *allocFailure, bool *noContext = nullptr) {
  // The context belongs to this function: it is allocated before the call, lent to the library as
  // the notice's argument and freed after the wait. The flag noContext lets a caller tell this
  // early failure from one reported by the library, as both can be -1.
  SyncContext *context = allocSyncContext();
  if (noContext != nullptr) *noContext = context == nullptr;
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", allocFailure);
    return -1;
  }
  int32_t ret = call(notice, context);
  // The wait is entered only if the library accepted the call. After an immediate failure no
  // notice is waited for, and that failure code is returned as it is.
  if (ret == 0) ret = waitSyncContext(context) == 0 ? context->result : -1;
  freeSyncContext(context);
  return ret;
}

// Shared by the synchronous stop, the asynchronous stop and the fini; the output is limited
// because such calls can repeat.
void logNegativeId(int32_t paxosId) {
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "Stop paxos instance fail,paxosInstance id:%d.", paxosId);
}

// Reports result to waitContext the way the asynchronous completions do.
int32_t reportToWaitContext(void *waitContext, int32_t result, const char *nullText) {
  if (waitContext == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", nullText);
    return -1;
  }
  // The operation's result travels through the context, while the return value just says whether
  // there was a waiter. A failed operation therefore still returns 0 here.
  ntfWaitContextRet(static_cast<WaitContext *>(waitContext), result);
  return 0;
}

// When the hook is on, the completion callback runs on the caller's own thread before the request
// function returns. In a build without the hooks this is a constant false, and the casts keep the
// compiler from warning about unused parameters.
bool acceptedByTestHook(int32_t paxosId, WaitContext *waitContext) {
#ifdef KEMO_TEST_HOOKS
  if (s_testAcceptWriteCtrl.load()) {
    (void)paxosNtfWriteCtrlRetCb(paxosId, 0, waitContext);
    return true;
  }
#else
  (void)paxosId;
  (void)waitContext;
#endif
  return false;
}

// ---- what the DB instance manager gets --------------------------------------------

int32_t addForceSyncOf(const char *name) { return addForceSyncList(name, getNeedForceSyncList()); }
// Adapters such as this one fix the arguments that the instance manager does not supply, here the
// list to use and below the completion callback.
int32_t delForceSyncOf(const char *name) { return delForceSyncDBName(name, getNeedForceSyncList()); }
int32_t reconfAsyncOf(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast,
                      WaitContext *waitContext) {
  return reConfPaxosInstanceAsyn(mediaType, paxosId, dbId, useLast, paxosNtfReconfRetCb, waitContext);
}

// Setting and withdrawing go through the same list, so a hand-off added here is covered by both
// init and fini; one set elsewhere would stay behind after the module has ended.
void registerInstHandOffs(bool on) {
  InstHandOffs &h = g_instHandOffs;
  setServHandOff(h.createPaxos, createPaxosInstance, on);
  setServHandOff(h.regPaxosCb, regCbOfPaxosInstance, on);
  setServHandOff(h.confPaxos, confPaxosInstance, on);
  setServHandOff(h.initPaxos, initPaxosInstance, on);
  setServHandOff(h.startPaxos, startPaxosInstance, on);
  setServHandOff(h.stopPaxos, stopPaxosInstance, on);
  setServHandOff(h.finiPaxos, finiPaxosInstance, on);
  setServHandOff(h.startPaxosAsync, startPaxosInstAsync, on);
  setServHandOff(h.stopPaxosAsync, stopPaxosInstAsync, on);
  setServHandOff(h.reconfPaxos, reConfPaxosInstance, on);
  setServHandOff(h.reconfPaxosAsync, reconfAsyncOf, on);
  setServHandOff(h.shrinkPaxos, shrinkConfPaxosInst, on);
  setServHandOff(h.paxosMaxVersion, paxosGetMaxVersion, on);
  setServHandOff<PaxosProposeCb>(h.proposeCb, processPaxosPropose, on);
  setServHandOff<PaxosResolutionCb>(h.resolutionCb, processPaxosResolution, on);
  setServHandOff<PaxosConsultFailureCb>(h.consultFailureCb, processPaxosConsultFailure, on);
  setServHandOff(h.addForceSync, addForceSyncOf, on);
  setServHandOff(h.delForceSync, delForceSyncOf, on);
  setServHandOff(h.startOpsCheck, startOpsCheckModule, on);
  setServHandOff(h.stopOpsCheck, stopOpsCheckModule, on);
  setServHandOff(h.loadSingleDbInfo, loadSingleDBInfo, on);
  setServHandOff(h.isSingleNodeMode, isSingleNodeMode, on);
}

}  // namespace

// ---- module rows ------------------------------------------------------------------------

int32_t initPaxosModule(void) {
  int32_t ret = paxosGlobalInit();
  if (ret != PAXOS_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server init paxos module fail, ret=%d.", ret);
    return ret;
  }
  // The library has to be initialised before its transport is started; if the transport fails, the
  // library is destroyed again so that a failed init leaves nothing running.
  if (paxosBusStart() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server init paxos module fail, start paxos transport fail.");
    (void)paxosGlobalDestroy();
    return -1;
  }
  // The hand-offs come last, so the instance manager cannot call in before the library and its
  // transport are up.
  registerInstHandOffs(true);
  return 0;
}

int32_t finiPaxosModule(void) {
  // The order is the reverse of init: first no new calls from the instance manager, then the
  // transport, then the library.
  registerInstHandOffs(false);
  paxosBusStop();
  (void)paxosGlobalDestroy();
  return 0;
}

// ---- membership -------------------------------------------------------------------------

int32_t getPaxosInitParam(int32_t mediaType, int32_t dbId, uint32_t useLast, PaxosInitParam *param,
                          PaxosPeer members[PAXOS_MAX_NODES]) {
  // The result param holds pointers into members, so the caller must keep that array alive and
  // unmoved for as long as it uses param.
  if (param == nullptr || members == nullptr) return -1;
  uint32_t nodeMap = 0;
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  uint16_t slaveId = KEMO_CLS_INVALID_NODE;
  // Membership comes either from the remembered cluster information or from the current one; the
  // two are not mixed, and a failed read of either ends the call before the outputs are written.
  if (useLast != 0) {
    KemoClsInfo last;
    if (getLastClsInfo(&last) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "get last cls info fail.");
      KEMO_LOG(LOG_LEVEL_WARN, "conf paxos instance fail:get node for paxos fail.");
      return -1;
    }
    nodeMap = last.nodeMap;
    masterId = last.masterId;
    slaveId = last.slaveId;
    KEMO_LOG(LOG_LEVEL_DBG, "get last cls info.map:%llu,master:%u,slave:%u.",
             static_cast<unsigned long long>(nodeMap), static_cast<unsigned>(masterId),
             static_cast<unsigned>(slaveId));
  } else {
    uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE] = {};
    uint32_t count = 0;
    // All four reads have to succeed. Going on with an unknown master or slave would leave a
    // member out without a trace.
    if (getKemoClsNodeNum(&count) != 0 || getKemoClsNodeMap(bitmap) != 0 ||
        getKemoClsMasterId(&masterId) != 0 || getKemoClsSlaveId(&slaveId) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "conf paxos instance fail:get node for paxos fail.");
      return -1;
    }
    // Just the first four bytes of the bitmap are used, which covers nodes 0 to 31. The loop below
    // takes bit n of this value as node n.
    memcpy(&nodeMap, bitmap, sizeof(nodeMap));
    KEMO_LOG(LOG_LEVEL_DBG, "there is %u node online when start paxos.", count);
  }
  memset(members, 0, sizeof(PaxosPeer) * PAXOS_MAX_NODES);
  *param = {};
  // Normally the members are the master and the slave alone. With separate deployment or NVRAM
  // media every online node takes part. Example: nodes 0, 1 and 2 online, master 0, slave 2 gives
  // two members, 0 and 2; for NVRAM it gives three.
  bool allNodes = isStartFeatureIncludeSepDeploy() || mediaType == KEMO_DB_MEDIA_NVRAM;
  uint16_t self = getLocalNodeId();
  uint32_t count = 0;
  for (uint16_t node = 0; node < PAXOS_MAX_NODES; node++) {
    // The map has 32 bits, so PAXOS_MAX_NODES must not go beyond 32 or the shift would be
    // undefined.
    if ((nodeMap & (1u << node)) == 0) continue;
    if (!allNodes && node != masterId && node != slaveId) continue;
    // Members are packed without gaps, so the index in the array is not the node id; nodes 0 and 2
    // end up at positions 0 and 1.
    PaxosPeer *peer = &members[count++];
    peer->nodeId = node;
    peer->sid = PAXOS_PEER_SID;
    peer->moduleId = PAXOS_PEER_MODULE;
    peer->peerId = node;
    // If the master or this node is not among the chosen members, its pointer keeps the value from
    // the reset above, so a caller cannot assume that both are set.
    if (node == masterId) param->masterMember = peer;
    if (node == self) param->selfMember = peer;
    KEMO_LOG(LOG_LEVEL_DBG, "kemo conf paxos info:node %u is online.", static_cast<unsigned>(node));
  }
  // The database id serves as the cluster id, so the members must agree on the id of the database.
  param->clusterId = static_cast<uint32_t>(dbId);
  param->memberCount = count;
  param->members = members;
  param->notMaster = self == masterId ? 0 : 1;
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "kemo conf paxos info:master=%u, cluster id =%u, node num=%u, nodemap=%llu.",
             static_cast<unsigned>(masterId), param->clusterId, count,
             static_cast<unsigned long long>(nodeMap));
  }
  return 0;
}

// ---- instance life ----------------------------------------------------------------------

int32_t createPaxosInstance(int32_t *paxosId) {
  if (paxosId == nullptr) return -1;
  // On failure the id is set to -1, which the stop and fini functions recognise and refuse.
  if (paxosCreate(paxosId) != PAXOS_OK) {
    *paxosId = -1;
    KEMO_LOG(LOG_LEVEL_WARN, "create paxos instance id fail.");
    return -1;
  }
  return 0;
}

int32_t regCbOfPaxosInstance(int32_t paxosId, PaxosCallbacks callbacks) {
  if (paxosRegisterCb(paxosId, callbacks) != PAXOS_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server register paxos callback fail.");
    return -1;
  }
  return 0;
}

int32_t confPaxosInstance(int32_t mediaType, int32_t paxosId, int32_t dbId) {
  PaxosInitParam param;
  PaxosPeer members[PAXOS_MAX_NODES];
  // The 0 selects the current cluster information; a first configuration does not use the
  // remembered one.
  if (getPaxosInitParam(mediaType, dbId, 0, &param, members) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get paxos init param failed.");
    return -1;
  }
  if (paxosConf(paxosId, param) != PAXOS_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "conf paxos instance fail.");
    return -1;
  }
  return 0;
}

int32_t initPaxosInstance(int32_t paxosId, const PaxosPathParam *param, int32_t mediaType,
                          const char *dbName) {
  if (param == nullptr) return -1;
  PaxosLogConf conf;
  // Clearing the whole structure gives a defined value to fields that are not assigned below.
  memset(&conf, 0, sizeof(conf));
  // The copy length is the size of the target, so the path arrays in PaxosPathParam must be at
  // least as large as those in PaxosLogConf.
  memcpy(conf.diskLogPath, param->diskLogPath, sizeof(conf.diskLogPath));
  memcpy(conf.nvramLogPath, param->nvramLogPath, sizeof(conf.nvramLogPath));
  conf.writeCacheLog = param->writeCacheLog;
  conf.logOption1 = param->fixedFlag1;
  conf.logOption2 = param->fixedFlag2;
  conf.consistentType = param->consistentType;
  conf.consistentOption = param->callerFlag;
  // The second tuning row applies if the medium is NVRAM or the database's name is one whose log
  // supports the write cache. A database on disk with such a name therefore gets row 1 as well.
  uint32_t row = (mediaType == KEMO_DB_MEDIA_NVRAM || isPaxosLogSupportWriteCacheByName(dbName)) ? 1 : 0;
  memcpy(conf.tuning, kTuning[row], sizeof(conf.tuning));
  if (paxosInit(paxosId, conf) != PAXOS_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "conf paxos instance fail.");
    return -1;
  }
  return 0;
}

int32_t startPaxosInstance(int32_t paxosId) {
  bool noContext = false;
  int32_t ret = callAndWait(
      [paxosId](PaxosNoticeCb notice, SyncContext *context) { return paxosStart(paxosId, notice, context); },
      paxosNoticeResultCb, "start paxos instance fail, alloc sync context fail.", &noContext);
  // Without a context the library was never asked: the instance is left as it is.
  if (ret != 0 && !noContext) {
    (void)stopPaxosInstance(paxosId);
    (void)finiPaxosInstance(paxosId);
    KEMO_LOG(LOG_LEVEL_ERR, "paxos(paxos id = %d) notice kemo server start fail, stop it.", paxosId);
  }
  return ret;
}

int32_t stopPaxosInstance(int32_t paxosId) {
  if (paxosId < 0) {
    logNegativeId(paxosId);
    return -1;
  }
  // Blocks until the library's stop notice has arrived, so the caller may destroy the instance
  // once this returns 0.
  return callAndWait(
      [paxosId](PaxosNoticeCb notice, SyncContext *context) { return paxosStop(paxosId, notice, context); },
      paxosNoticeResultCb, "Stop paxos instance fail, alloc sync context fail.");
}

int32_t finiPaxosInstance(int32_t paxosId) {
  if (paxosId < 0) {
    logNegativeId(paxosId);
    return -1;
  }
  int32_t ret = paxosDestroy(paxosId);
  // An instance that no longer exists counts as finished, so a second fini, for example after a
  // failed start has already done one, answers 0.
  if (ret != PAXOS_OK && ret != PAXOS_ERR_NO_INSTANCE) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server fini paxos instance fail.");
    return -1;
  }
  return 0;
}

// The return value tells whether the library took the request; the outcome arrives later at
// waitContext. Unlike the synchronous start, a failure here does not stop or destroy the instance,
// so that is left to the caller.
int32_t startPaxosInstAsync(int32_t paxosId, WaitContext *waitContext) {
  return paxosStart(paxosId, paxosNtfStartRetCb, waitContext);
}

int32_t stopPaxosInstAsync(int32_t paxosId, WaitContext *waitContext) {
  // This refusal does not signal waitContext, so a caller must look at the return value before it
  // starts to wait.
  if (paxosId < 0) {
    logNegativeId(paxosId);
    return -1;
  }
  return paxosStop(paxosId, paxosNtfStopRetCb, waitContext);
}

int32_t paxosNtfStartRetCb(int32_t paxosId, uint32_t result, void *waitContext) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "paxos(paxos id = %d) notice kemo server start result(ret=%u), start it.",
             paxosId, result);
  }
  // This code means the versions needed are gone, so starting again would not help; the database
  // is marked to be fetched as a whole. The waiter is still told that the start failed.
  if (result == static_cast<uint32_t>(PAXOS_ERR_VERSIONS_GONE)) forceSyncDbOfPaxos(paxosId, false);
  return reportToWaitContext(waitContext, result == 0 ? 0 : -1, "wait result context is NULL.");
}

// A stop has no result that calls for a force sync, so the outcome is just reduced to 0 or -1 and
// passed on.
int32_t paxosNtfStopRetCb(int32_t paxosId, uint32_t result, void *waitContext) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "paxos(paxos id = %d) notice kemo server stop ret(ret=%u), stop it.", paxosId,
             result);
  }
  return reportToWaitContext(waitContext, result == 0 ? 0 : -1, "wait result context is NULL.");
}

// ---- membership changes -----------------------------------------------------------------

int32_t reConfPaxosInstance(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast) {
  PaxosInitParam param;
  PaxosPeer members[PAXOS_MAX_NODES];
  if (getPaxosInitParam(mediaType, dbId, useLast, &param, members) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "reconf paxos instance fail.");
    return -1;
  }
  // The lambda may capture param by reference, since callAndWait runs it before returning and both
  // live on this stack frame for the whole wait.
  int32_t ret =
      callAndWait([&](PaxosNoticeCb notice,
                      SyncContext *context) { return paxosReconf(paxosId, notice, context, param); },
                  paxosNoticeReconfResultCb, "reconf paxos instance fail, alloc sync context fail.");
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "reconf paxos instance fail.");
  return ret;
}

int32_t reConfPaxosInstanceAsyn(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast,
                                PaxosNoticeCb notice, WaitContext *waitContext) {
  PaxosInitParam param;
  PaxosPeer members[PAXOS_MAX_NODES];
  // If the members cannot be determined, the library is not asked and waitContext gets no report;
  // the return value is then the only sign of the failure.
  int32_t ret = getPaxosInitParam(mediaType, dbId, useLast, &param, members);
  if (ret == 0) ret = paxosReconf(paxosId, notice, waitContext, param);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "reconf paxos instance fail.");
  return ret;
}

int32_t paxosNtfReconfRetCb(int32_t paxosId, uint32_t result, void *waitContext) {
  KEMO_LOG(LOG_LEVEL_WARN, "paxos(paxos id = %d) notice kemo server reconf result(ret=%u), start it.",
           paxosId, result);
  // The code says that a member lacks data the new membership needs, so the database is put on the
  // force-sync list, here with its extra log lines.
  if (result == static_cast<uint32_t>(PAXOS_ERR_MEMBER_NOT_CAUGHT_UP)) forceSyncDbOfPaxos(paxosId, true);
  // The library's code goes to the waiter unchanged, not reduced to -1 as for start and stop.
  return reportToWaitContext(waitContext, static_cast<int32_t>(result), "wait result context is NULL.");
}

int32_t shrinkConfPaxosInst(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast) {
  PaxosInitParam param;
  PaxosPeer members[PAXOS_MAX_NODES];
  int32_t ret = getPaxosInitParam(mediaType, dbId, useLast, &param, members);
  // This library call takes no notice and no context, so its return value is the final result and
  // there is nothing to wait for.
  if (ret == 0) ret = paxosShrinkConf(paxosId, param);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_WARN, "shrink conf paxos instance fail, ret=%d.", ret);
  return ret;
}

// ---- callback 5 ---------------------------------------------------------------

namespace {

// Restarts after consultation failures, one per instance at a time. An
// instance is in s_restarts while its restart thread lives: a report while
// the thread stops and starts the instance belongs to the run being replaced
// and is taken by that restart; a report while the restarted instance
// settles (the new run failing again) has the thread restart it once more.
enum class RestartPhase : uint8_t { kReplacing, kSettling };
// One entry stands for one live restart thread. The flag again is set by reports in the settling
// phase, and the thread reads it when that phase ends.
struct RestartEntry {
  RestartPhase phase = RestartPhase::kReplacing;
  bool again = false;
};
std::mutex s_restartLock;
// Never destroyed: a restart thread may still end while the process exits.
std::map<int32_t, RestartEntry> &s_restarts = *new std::map<int32_t, RestartEntry>;
// Decides which thread handles a new failure: within this time after a restart the running thread
// does another round, later the entry is gone and a fresh thread is started.
constexpr uint32_t kRestartSettleTicks = 100;  // 1 s

#ifdef KEMO_TEST_HOOKS
// The gate lets a test hold restart threads at the beginning of a round, so that it can send
// reports while the phase is known.
std::mutex s_testRestartGateLock;
std::condition_variable s_testRestartGate;
bool s_testRestartHeld = false;
std::atomic<uint32_t> s_testRestartThreads{0};
std::atomic<uint32_t> s_testRestartRounds{0};
#endif

// Restarts make sense only in these two states; in others the node is not serving, and the
// instance is left to the normal start and stop flows.
bool isWorkingState(uint16_t state) { return state == KEMO_NORMAL_STATE || state == KEMO_UPGRADE_STATE; }

// Stops and starts the instance; 0 or -1 (a failed start has already stopped
// and finalised it).
int32_t restartPaxosInstOnce(int32_t paxosId) {
#ifdef KEMO_TEST_HOOKS
  {
    std::unique_lock<std::mutex> gate(s_testRestartGateLock);
    s_testRestartGate.wait(gate, [] { return !s_testRestartHeld; });
  }
  // Counted after the gate, so a thread that is still held does not appear as a round.
  s_testRestartRounds.fetch_add(1);
#endif
  // If the stop fails, no start is tried, because the old run may still be active.
  if (stopPaxosInstance(paxosId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server stop paxos instance(%d) failed.", paxosId);
    return -1;
  }
  if (startPaxosInstance(paxosId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server start paxos instance(%d) failed.", paxosId);
    return -1;
  }
  return 0;
}

void *kemoProcPaxosFailureThread(void *arg) {
  // The id comes in a small heap block that this thread now owns; it is copied and freed first, so
  // no later path has to deal with it.
  auto *block = static_cast<int32_t *>(arg);
  const int32_t paxosId = *block;
  free(block);
  for (;;) {
    if (restartPaxosInstOnce(paxosId) != 0) {
      // The node gives up its work; the monitor configures it again.
      kemoServMonRestEpoch();
      (void)setKemoServState(KEMO_READY_STATE);
      // The entry is erased after the server state has changed, so a report that reads the state
      // from then on is turned away instead of beginning another restart.
      std::lock_guard<std::mutex> guard(s_restartLock);
      s_restarts.erase(paxosId);
      return reinterpret_cast<void *>(static_cast<intptr_t>(-1));
    }
    {
      std::lock_guard<std::mutex> guard(s_restartLock);
      // From here on a failure concerns the new run, so reports now set the flag again instead of
      // being taken by the restart just done.
      s_restarts[paxosId].phase = RestartPhase::kSettling;
    }
    // The lock is not held while sleeping, otherwise a report could not get in to set the flag.
    DRUK_sleep(kRestartSettleTicks);
    std::lock_guard<std::mutex> guard(s_restartLock);
    RestartEntry &entry = s_restarts[paxosId];
    // The flag is read and the entry erased under one lock, so no report is lost: it either sets
    // the flag in time or finds no entry and starts its own thread. A node that has left its
    // working state ends the loop even with the flag set.
    if (!entry.again || !isWorkingState(getKemoServState())) {
      s_restarts.erase(paxosId);
      return nullptr;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "paxos instance(%d) failed again after its restart, restart it again.", paxosId);
    // The fresh entry returns to the replacing phase with the flag cleared. The guard is released
    // at the end of the loop body, before the next stop and start. The number of rounds is not
    // limited as long as the instance keeps failing.
    entry = RestartEntry{};
  }
}

}  // namespace

// Leaves the stop and start to a thread, so the library's callback returns without waiting for
// them. A return of 0 means that the failure is dealt with, needs nothing or is covered by a
// running restart; -1 means that no restart could be set up.
int32_t processPaxosConsultFailure(int32_t paxosId, int32_t reason) {
  (void)reason;
  uint16_t state = getKemoServState();
  if (!isWorkingState(state)) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server status is (%u), no need to process restart paxos instance(%d).",
             static_cast<unsigned>(state), paxosId);
    return 0;
  }
  // Held from the lookup to the creation of the thread, so two reports for one instance cannot
  // both find no entry and start two threads.
  std::lock_guard<std::mutex> guard(s_restartLock);
  auto running = s_restarts.find(paxosId);
  if (running != s_restarts.end()) {
    // In the replacing phase the report still concerns the old run, which is being stopped anyway,
    // so it is dropped; just a settling instance needs another round.
    if (running->second.phase == RestartPhase::kSettling) running->second.again = true;
    KEMO_LOG(LOG_LEVEL_INFO, "restart of paxos instance(%d) is running, it takes this failure.", paxosId);
    return 0;
  }
  // The id is copied to the heap because this function returns before the thread may have read it.
  // The thread frees the block, and this function does so only if no thread was created.
  auto *block = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  if (block == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for instance Id failed.");
    return -1;
  }
  *block = paxosId;
  // The entry must exist before the thread does, since it is what marks the restart as running.
  s_restarts[paxosId] = RestartEntry{};
  if (DRUK_CreateThread(kemoProcPaxosFailureThread, block, nullptr) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "create thread to restart paxos instance(%d) failed.", paxosId);
    // Without this the instance would count as being restarted for good, and each later failure
    // report would be swallowed.
    s_restarts.erase(paxosId);
    free(block);
    return -1;
  }
#ifdef KEMO_TEST_HOOKS
  s_testRestartThreads.fetch_add(1);
#endif
  return 0;
}

// ---- write-cache requests ---------------------------------------------------------------

int32_t hangPaxosInstAsync(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  (void)dbId;
  if (acceptedByTestHook(paxosId, waitContext)) return 0;
  // The answer comes in two steps: the return value says whether the library took the request, and
  // waitContext gets the outcome from the shared completion.
  return paxosThreadHung(paxosId, paxosNtfWriteCtrlRetCb, waitContext);
}

int32_t writeThroughPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  (void)dbId;
  if (acceptedByTestHook(paxosId, waitContext)) return 0;
  // Same pattern as the hang request, but asks the library to move the instance's log from NVRAM
  // to disk.
  return paxosNvramToDisk(paxosId, paxosNtfWriteCtrlRetCb, waitContext);
}

int32_t writeBackPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  (void)dbId;
  if (acceptedByTestHook(paxosId, waitContext)) return 0;
  // The opposite direction, from disk back to NVRAM, with the same completion.
  return paxosDiskToNvram(paxosId, paxosNtfWriteCtrlRetCb, waitContext);
}

int32_t paxosNtfWriteCtrlRetCb(int32_t paxosId, uint32_t result, void *waitContext) {
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_WRITE_CTRL: paxos(paxos id = %d) notice kemo server write ctrl result(ret=%u).", paxosId,
           result);
  // One completion serves the three write-cache requests and the test hook, so the waiter learns
  // only whether its request succeeded, not which kind it was.
  return reportToWaitContext(waitContext, result == 0 ? 0 : -1,
                             "KEMO_WRITE_CTRL: wait result context is NULL.");
}

// ---- NVRAM partition ---------------------------------------------------------------------

namespace {

constexpr const char *kNvramMountScript = "/QIR/script/kemo_nvram_mount.sh";
// Null means that the built-in path applies; a test can store another path, which must stay valid
// for as long as it may be used.
std::atomic<const char *> s_nvramScript{nullptr};

// Runs the NVRAM mount script with mode; 0 or -1 with two warnings.
int32_t runNvramScript(const char *mode, const char *how, const char *what) {
  const char *script = s_nvramScript.load(std::memory_order_acquire);
  // The argument list ends with a null pointer, and its order is fixed by what the script expects:
  // device, mount point, mode and manner.
  const char *const argv[] = {script != nullptr ? script : kNvramMountScript,
                              "/dev/nvram_adapter",
                              "/QIR/kemo/nvram",
                              mode,
                              how,
                              nullptr};
  int status = DRUK_Execute(argv, nullptr, DRUK_OUT_BOTH);
  if (status == 0) {
    return 0;
  }
  // A status from a normal exit is reduced to the script's exit code, so a raw 256 is logged as 1.
  // A negative status or an end by signal is logged as it came.
  int ret = status > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status;
  // This text is for the log alone; the script was run from argv, so a cut at 256 characters has
  // no effect on the command.
  char cmd[256];
  (void)snprintf(cmd, sizeof(cmd), "%s %s %s %s %s", argv[0], argv[1], argv[2], argv[3], argv[4]);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_NVRAM: %s nvram failed, errno(%d).", what, errno);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_NVRAM: %s nvram failed, ret(%d), cmd(%s).", what, ret, cmd);
  return -1;
}

}  // namespace

// Force changes just the last argument of the script from SAFE to FORCE.
int32_t mountKemoNvram(bool force) { return runNvramScript("MOUNT", force ? "FORCE" : "SAFE", "mount"); }

// There is no forced variant for unmounting, so a caller has to handle a failure itself.
int32_t unmountKemoNvram(void) { return runNvramScript("UNMOUNT", "SAFE", "umount"); }

#ifdef KEMO_TEST_HOOKS
void paxosModuleTestSetNvramScript(const char *path) { s_nvramScript.store(path); }

void paxosModuleTestAcceptWriteCtrl(bool accept) { s_testAcceptWriteCtrl.store(accept); }
#endif

// ---- values and the log ------------------------------------------------------------------

int32_t submitProposalToPaxos(int32_t paxosId, void *message, uint32_t length, void *context) {
  int32_t ret = paxosProposeValue(paxosId, message, length, context);
  // The library's codes are folded into -1 here, so a caller cannot tell why a proposal was
  // refused.
  if (ret != PAXOS_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server submit proposal to paxos fail.");
    return -1;
  }
  return 0;
}

int32_t readPaxosLog(int32_t paxosId, uint64_t version, void **data, uint32_t *length) {
  // Here the library's code is returned unchanged, so the caller can see why a version could not
  // be read.
  int32_t ret = paxosReadLog(paxosId, version, data, length);
  if (ret != PAXOS_OK) KEMO_LOG(LOG_LEVEL_WARN, "kemo server read paxos log fail, return(%d).", ret);
  return ret;
}

#ifdef KEMO_TEST_HOOKS
void paxosModuleTestHoldRestarts(bool hold) {
  {
    std::lock_guard<std::mutex> gate(s_testRestartGateLock);
    // Changed under the gate's lock so that a thread between its test and its wait cannot miss the
    // wake-up that follows.
    s_testRestartHeld = hold;
  }
  s_testRestartGate.notify_all();
}

uint32_t paxosModuleTestRestartThreads(void) { return s_testRestartThreads.load(); }

uint32_t paxosModuleTestRestartRounds(void) { return s_testRestartRounds.load(); }

// Instances in their settling time are counted too, so the number drops to zero only some time
// after the last restart.
uint32_t paxosModuleTestRestartsRunning(void) {
  std::lock_guard<std::mutex> guard(s_restartLock);
  return static_cast<uint32_t>(s_restarts.size());
}

bool paxosModuleTestRestartSettling(int32_t paxosId) {
  std::lock_guard<std::mutex> guard(s_restartLock);
  auto entry = s_restarts.find(paxosId);
  // False also when no restart is running for the instance, so it cannot be used to tell a
  // replacing phase from no restart.
  return entry != s_restarts.end() && entry->second.phase == RestartPhase::kSettling;
}
#endif
