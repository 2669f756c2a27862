// The cluster monitor's operations on this server (service 1073), the
// heartbeat and the node-online-map event. Operations run on the monitor
// client's threads; those that change state hold s_monOperLock for their
// whole run, so two of them never overlap, and are refused until the init
// flow has ended under the same mutex; the heartbeat, lease illegal and the
// checks never take it. g_kemoClsInfoLock guards the cluster record and
// g_isStopingWork and is held only around reads and writes of them.
#include "control/monitor_adaptor.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "control/init_flow.h"
#include "control/start_flow.h"
#include "control/upgrade.h"
#include "control/write_cache.h"
#include "instance/paxos_binding.h"
#include "manage/backup.h"
#include "manage/device_partition.h"
#include "manage/disk_event.h"
#include "manage/inst_cmd.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "publish/session.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/event_proxy.h"
#include "transaction/req_ctrl.h"
#include "transaction/trans_handoff.h"

namespace {
// This one value serves as the opcode sent to other nodes, the operation named in result messages,
// and the key that monGetKemoOperDetail matches before it hands out the detail map.
constexpr uint32_t kConfOperation = CLS_MON_OP_CONFIGURE;
constexpr uint32_t kQueuedStop = CLS_MON_QOP_STOP;
constexpr uint32_t kRepairNameSize = 256;
constexpr const char *kSimulateSrcVersion = "G410L006W00";
constexpr size_t kSimulateSrcVersionLen = 11;
constexpr int32_t kPaxosNeedNodeFault = 407;  // shrink result that asks for node-fault events

// The entries are positional, so their order has to match the fields of MonAdaptorCalls.
// Neighbours such as shrinkCfgDbInst and shrinkAllDbInst are called in the same way, so swapping
// two of them could compile without a message and run the wrong step.
constexpr MonAdaptorCalls kBuiltInCalls = {
    startWorkKemoServ,
    stopWorkKemoServ,
    procStartSeparation,
    setSeparateStartWork,
    clearCurTotalReqNum,
    startCycleReqCtrl,
    stopCycleReqCtrl,
    renewKemoServAllSessionEpoch,  // every session a new epoch
    setServiceSchemaVersion,
    chgServToWriteBack,
    chgServToWriteThrough,
    shrinkCfgDbInst,
    shrinkAllDbInst,
    reconfCfgDbInst,
    reconfAllDbInst,
    reconfRollBackCfgDbInst,
    notifyAllPaxosNodeFault,
    checkSoftRaidRecover,
    checkExistOneDiskActive,
    kemoUpdateRaid,
    kemoBackupDb,
    procKemoReStartInstanceReq,
    addClsMonOpToQueue,
    sendKemoOperResultToKemo,
    sendKemoOperToKemo,
};

// The operations reach other components through this copy, so a test build can replace single
// calls. It is read without a lock of its own, so a replacement has to be in place before the
// operations start to run.
MonAdaptorCalls s_calls = kBuiltInCalls;

// ---- state -------------------------------------------------------------------

std::mutex s_monOperLock;
// Under s_monOperLock: false until the init flow has ended. Until then the
// operations that change state are refused, so none of them can run while
// later init rows still bring components up, nor be overwritten by the init
// flow's own end.
bool s_initFlowEnded = false;
// Atomic because monGetKemoOperDetail reads it without s_monOperLock, possibly while a configure
// is still running and adding bits.
std::atomic<uint64_t> operConfDetailMap{0};
#ifdef KEMO_TEST_HOOKS
// Called by lockMonOper just before it blocks, which lets a test know that a second operation has
// really reached the lock and is waiting.
void (*s_waitHook)(void) = nullptr;
#endif

}  // namespace

uint8_t g_isStopingWork = 0;  // under g_kemoClsInfoLock
// Stays CLUSTER_INVALID_ID until a heartbeat manages to read the engine id. Atomic because the
// heartbeat takes no operation lock.
std::atomic<uint16_t> g_engineId{CLUSTER_INVALID_ID};

namespace {

// Serialises the operations that change the server's state. While the init
// flow runs the operation is refused: the lock comes back without the mutex,
// and the caller answers the monitor with a failure, which it retries.
std::unique_lock<std::mutex> lockMonOper(const char *operation) {
#ifdef KEMO_TEST_HOOKS
  // The test build first tries the mutex without blocking. Only when another operation holds it
  // does the hook run, and then the normal blocking wait follows, so the outcome is the same as in
  // the other branch.
  std::unique_lock<std::mutex> lock(s_monOperLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (s_waitHook != nullptr) {
      s_waitHook();
    }
    lock.lock();
  }
#else
  // Lock order is this mutex first, then g_kemoClsInfoLock for short blocks inside the operation.
  // Taking them the other way round anywhere would allow a deadlock.
  std::unique_lock<std::mutex> lock(s_monOperLock);
#endif
  // The flag is tested with the mutex held, so endKemoServInitFlow cannot change it in between.
  // Callers have to test owns_lock() on the result, because a refused call also returns normally.
  // They keep the lock in a local variable, which holds the mutex until the operation returns.
  if (!s_initFlowEnded) {
    lock.unlock();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE:KEMO server is initialising, refuse monitor operation(%s).",
             operation);
  }
  return lock;
}

// The monitor's cluster record: exactly 72 bytes, copied out of the client's
// buffer before anything reads it.
bool readClsRecord(const void *data, uint32_t length, KemoClsInfo *info) {
  // The length must match exactly, so a shorter or longer record is refused instead of being read
  // in part. On failure info is left unset, and callers return before they use it or take the
  // operation lock.
  if (data == nullptr || length != sizeof(KemoClsInfo)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CONF:invalid cls info record(data=%p, length=%u).", data, length);
    return false;
  }
  memcpy(info, data, sizeof(*info));
  return true;
}

bool isSepDeploy(uint64_t feature) { return (feature & KEMO_FEATURE_SEP_DEPLOY) != 0; }

// Any value other than the two modes counts as not set. The callers use this so that a first
// configure, with no earlier mode on record, is not taken for a change of mode.
bool isWriteModeSet(uint16_t writeMode) {
  return writeMode == KEMO_WRITE_MODE_BACK || writeMode == KEMO_WRITE_MODE_THROUGH;
}

// Ids outside the cluster's nodes (0xFFFF = none) have no bit.
uint32_t withNodeBit(uint32_t nodeMap, uint16_t nodeId) {
  // The range test also keeps the shift within the 32 bits of the map. With node 3 in range, map
  // 0b0101 becomes 0b1101; with 0xFFFF the map comes back unchanged.
  return nodeId < KEMO_CLS_MAX_NODE ? (nodeMap | (1U << nodeId)) : nodeMap;
}

// There is no range test here: nodeId must be below 32, or the shift is undefined. The callers
// stay below KEMO_CLS_MAX_NODE.
bool nodeMapHas(uint32_t nodeMap, uint32_t nodeId) { return ((nodeMap >> nodeId) & 1U) != 0; }

// Back to the full run mode: the next start runs the run mode's whole flow.
void enterFullRunMode(void) {
  setKemoServFullRunMode(KEMO_FULL_RUN_MODE);
  s_calls.setSeparateStartWork(0);
}

void assignRole(uint64_t feature, uint16_t masterId, uint16_t slaveId) {
  // In a separated deployment the role follows from the master id alone and the slave id is not
  // used. Otherwise both ids take part in the decision.
  if (isSepDeploy(feature)) {
    assignServRoleWithMasterId(masterId);
  } else {
    assignKemoServRole(masterId, slaveId);
  }
}

uint64_t currentFeature(void) {
  // Starts at 0 because the getter's result code is dropped. With 0 no feature bit is set, so
  // isSepDeploy answers false.
  uint64_t feature = 0;
  (void)getServerStartWorkFeature(&feature);
  return feature;
}

// During an online upgrade from G410L006W00 the monitor's own master may not
// be in the cluster's node map; the server's master configures it in the
// monitor's place.
int32_t simulateMonSendConfServMsg(void) {
  if (isStartFeatureIncludeShareStor()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: startwork storage share,no need simulate send conf.");
    return 0;
  }
  // The role tested here is the one monConfKemoServ has just assigned from the new record, which
  // is why assignRole has to run before this function.
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: Kemo server is not master,no need simulate send conf.");
    return 0;
  }
  uint32_t upgrading = 0;
  if (getClusterOnlineAndOfflineUpgradeState(&upgrading) != 0 || upgrading == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: is not upgrade,no need simulate send conf.");
    return 0;
  }
  char srcVersion[CLUSTER_UPGRADE_VERSION_SIZE] = "";
  if (getClusterUpgradeSrcVersion(srcVersion, sizeof(srcVersion)) != 0) {
    srcVersion[0] = '\0';
  }
  // Only the first 11 characters are compared, so a longer version string that begins with
  // G410L006W00 matches as well.
  if (strncmp(srcVersion, kSimulateSrcVersion, kSimulateSrcVersionLen) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_SIMULATE_CONF: srcVersion(%s) not eq G410L006W00,no need simulate send conf.", srcVersion);
    return 0;
  }
  uint16_t monMaster = CLUSTER_INVALID_ID;
  // Without a usable master id the whole configure fails with -1. The range test also protects the
  // shift in nodeMapHas below.
  if (getClusterMasterId(&monMaster) != 0 || monMaster >= KEMO_CLS_MAX_NODE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: get mon masterNid");
    return -1;
  }
  if (monMaster == getLocalNodeId()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: nodeId eq monMasterId,no need simulate send conf.");
    return 0;
  }
  KemoClsInfo record;
  bool inMap = false;
  {
    // Test, update and copy happen in one locked block, so the record sent out already carries the
    // monitor master's bit and matches the stored one. The mutex is released before the send,
    // which must not run under it.
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    inMap = nodeMapHas(g_kemoClsInfo.nodeMap, monMaster);
    if (!inMap) {
      g_kemoClsInfo.nodeMap = withNodeBit(g_kemoClsInfo.nodeMap, monMaster);
    }
    record = g_kemoClsInfo;
  }
  if (inMap) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_SIMULATE_CONF: monMasterId(%d) is in nodemap(%d),no need simulate send conf.", monMaster,
             record.nodeMap);
    return 0;
  }
  // The bit added above stays set when the send fails. The next configure stores the node map
  // afresh from its own record, so the test for membership starts again from the monitor's data.
  if (s_calls.sendKemoOperToKemo(monMaster, &record, kConfOperation) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: send conf msg failed.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SIMULATE_CONF: send conf msg success, nodemap:%d.", record.nodeMap);
  return 0;
}

int32_t monStartWorkKemoServ(void) {
  // With shared storage a standby node has no start work to do. It goes to the ready state and
  // reports CLS_MON_RESULT_STANDBY_IDLE. The result of sending that report becomes the result of
  // the configure, so a lost report counts as a failure.
  if (checkStartFeatureIsShareStor() && getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE_START:Standby kemo node do not need to start work, return OK.");
    (void)setKemoServState(KEMO_READY_STATE);
    int32_t ret = s_calls.sendKemoOperResultToKemo(kConfOperation, CLS_MON_RESULT_STANDBY_IDLE);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO set state normal fail,op result: %d", ret);
    }
    return ret;
  }
  // After a failed start the server goes back to the ready state instead of staying in
  // reconfiguration, and the monitor gets -1. Only a successful start goes on to
  // setKemoServWorkingState, whose own failure code is passed up unchanged.
  if (s_calls.startWorkKemoServ() != 0) {
    (void)setKemoServState(KEMO_READY_STATE);
    kemoServMonRestEpoch();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_START:KEMO server conf fail.");
    return -1;
  }
  int32_t ret = setKemoServWorkingState();
  if (ret != 0) {
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE_START:KEMO server conf success.");
  return 0;
}

// Stop, repair: the start flow's stop functions, standby role, no cluster.
void stopAndLeaveCluster(void) {
  // The caller holds s_monOperLock. The run mode is put back to full before the stop functions
  // run, and only in a separated deployment, the one case in which kemoSetSeparation can have
  // switched it to simple.
  if (isSepDeploy(currentFeature())) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO set full runmode.");
    enterFullRunMode();
  }
  (void)s_calls.stopWorkKemoServ();
  setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  // An abnormal state is kept, so a stop does not hide it from the heartbeat. From the other
  // states the server ends up ready.
  if (getKemoServState() != KEMO_ABNORMAL_STATE) {
    (void)setKemoServState(KEMO_READY_STATE);
  }
  {
    // The cluster fields are cleared as one block, so a heartbeat sees either the old membership
    // or none. Clearing g_isStopingWork here lets the next illegal lease notice queue a new stop.
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.masterId = KEMO_CLS_INVALID_NODE;
    g_kemoClsInfo.slaveId = KEMO_CLS_INVALID_NODE;
    g_kemoClsInfo.epoch = 0;
    g_kemoClsInfo.initFlag = 0;
    g_kemoClsInfo.nodeMap = 0;
    g_isStopingWork = 0;
  }
  // Comes after the stop and after the record has been cleared, so the sessions get their new
  // epoch when this node no longer belongs to a cluster.
  s_calls.renewAllSessionEpoch();
}

// With NVRAM the dirty flags of the faulty nodes are made invalid before any instance shrinks. The
// configuration database then goes before the other databases, and a failure ends the sequence at
// once. The shrink codes are returned as they are, because monShrinkKemoServ looks for 407 among
// them.
int32_t shrinkConfKemo(void) {
  if (isStartFeatureIncludeNvram()) {
    uint8_t faultNodes[CLUSTER_NODE_BITMAP_SIZE];
    (void)getKemoFaultNodeMap(faultNodes);
    if (setKemoFaultNodeDirtyFlagInvalid(faultNodes) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_SHRINK:server set fault node dirty flag fail.");
      return -1;
    }
  }
  int32_t ret = s_calls.shrinkCfgDbInst();
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_SHRINK:server shrink cfg db instance fail.");
    return ret;
  }
  ret = s_calls.shrinkAllDbInst();
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_SHRINK:server shrink all db instance fail, retry");
    return ret;
  }
  return 0;
}

// What the locked part of shrink and expand decided.
enum class MembershipCheck { kRefused, kUnchangedSlave, kStored };

// The write mode functions take no operation lock from this wrapper's caller, so the wrapper holds
// it across the whole call. A refusal during the init flow returns -1 without touching data.
int32_t writeBackSlot(void *data, uint32_t length) {
  auto lock = lockMonOper("write back");
  if (!lock.owns_lock()) {
    return -1;
  }
  return s_calls.chgServToWriteBack(data, length);
}

int32_t writeThroughSlot(void *data, uint32_t length) {
  auto lock = lockMonOper("write through");
  if (!lock.owns_lock()) {
    return -1;
  }
  return s_calls.chgServToWriteThrough(data, length);
}

// The wrapper only adapts the signature: the slot passes a buffer and a length, which the call
// does not need. No operation lock is taken, so it can run beside a configure or a stop.
int32_t monStartCycleReqCtrl(void *, uint32_t) { return s_calls.startCycleReqCtrl(); }

int32_t monStopCycleReqCtrl(void *, uint32_t) { return s_calls.stopCycleReqCtrl(); }

int32_t startFeatureSlot(void *, uint32_t) { return kemoStartFeature(); }

// This wrapper and the two after it hand the buffer on without checking it and without taking
// s_monOperLock, so the called function has to check data and length itself.
int32_t raidUpdateSlot(void *data, uint32_t length) { return s_calls.kemoUpdateRaid(data, length); }

int32_t backupSlot(void *data, uint32_t length) { return s_calls.kemoBackupDb(data, length); }

int32_t restartInstanceSlot(void *data, uint32_t length) {
  return s_calls.procKemoReStartInstanceReq(data, length);
}

// Reconfiguration and upgrade are reported as working, just like the normal state, so the monitor
// does not see a passing reconfiguration as an outage. A state not listed here is reported as
// abnormal.
uint32_t hbStateCode(uint16_t state) {
  switch (state) {
    case KEMO_INITING_STATE:
      return KEMO_HB_STATE_INITING;
    case KEMO_READY_STATE:
      return KEMO_HB_STATE_READY;
    case KEMO_NORMAL_STATE:
    case KEMO_RECONF_STATE:
    case KEMO_UPGRADE_STATE:
      return KEMO_HB_STATE_WORKING;
    default:
      return KEMO_HB_STATE_ABNORMAL;
  }
}

}  // namespace

// ---- configure, stop, repair, sync -----------------------------------------------

int32_t monConfKemoServ(void *data, uint32_t length) {
  KemoClsInfo info;
  if (!readClsRecord(data, length, &info)) {
    return -1;
  }
  auto lock = lockMonOper("configure");
  if (!lock.owns_lock()) {
    return -1;
  }
  // Read before the record is overwritten below. Afterwards the old write mode would be gone and
  // the comparison with the new one could never find a change.
  uint16_t oldWriteMode = getKemoClsFruStatus();
  // A feature of 0 means the message carries none, so it is looked up. If that fails the configure
  // ends here, before the detail map, the record or the state has been changed.
  if (info.startWorkFeature == 0 && querySrcStartWorkFeature(&info.startWorkFeature) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE_START: start work  mode is invalid");
    return -1;
  }
  (void)resetConfOperSuccResult();
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_CONF:KEMO server receive a conf msg(epoch=%u, master=%u, slave=%u, nodemap=%u, writeMode=%u,"
           "feature=%lu, initFlag=%u).",
           info.epoch, info.masterId, info.slaveId, info.nodeMap, info.writeMode,
           static_cast<unsigned long>(info.startWorkFeature), info.initFlag);
  clearKemoServReqCtrlInfo();
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.masterId = info.masterId;
    // The master is added to the map even when the message leaves it out. A map of 0b0110 with
    // master 0 is stored as 0b0111.
    g_kemoClsInfo.nodeMap = withNodeBit(info.nodeMap, info.masterId);
    g_kemoClsInfo.epoch = info.epoch;
    g_kemoClsInfo.slaveId = info.slaveId;
    g_kemoClsInfo.writeMode = info.writeMode;
    g_kemoClsInfo.startWorkFeature = info.startWorkFeature;
    g_kemoClsInfo.raidFlag = info.raidFlag;
    g_kemoClsInfo.upgradeStatus = info.upgradeStatus;
    g_kemoClsInfo.dirtyFlags = info.dirtyFlags;
    g_kemoClsInfo.schemaVersion = info.schemaVersion;
    g_kemoClsInfo.initFlag = info.initFlag;
  }
  (void)s_calls.setServiceSchemaVersion(info.schemaVersion);
  (void)setKemoServState(KEMO_RECONF_STATE);
  // In a separated deployment two things force the full start flow: a set initFlag, or a change
  // between two valid write modes. Write back followed by write through forces it; an unset old
  // mode does not. This has to be decided before monStartWorkKemoServ runs.
  if (isSepDeploy(info.startWorkFeature)) {
    if (info.initFlag != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO set full runmode.");
      enterFullRunMode();
    }
    if (isWriteModeSet(oldWriteMode) && isWriteModeSet(info.writeMode) && oldWriteMode != info.writeMode) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO set full runmode:old writeMode:%u,conf writeMode:%u", oldWriteMode,
               info.writeMode);
      enterFullRunMode();
    }
  }
  // The role comes after the record is stored and before the start. Both
  // simulateMonSendConfServMsg and monStartWorkKemoServ choose their path by getKemoServRole, so
  // with the old role they could take the wrong one.
  assignRole(info.startWorkFeature, info.masterId, info.slaveId);
  s_calls.renewAllSessionEpoch();
  if (simulateMonSendConfServMsg() != 0) {
    return -1;
  }
  // The result is kept, not returned at once, because the write-through information below has to
  // be rebuilt from the new write mode whether or not the start succeeded.
  int32_t result = monStartWorkKemoServ();
  clearCKemoWriteThroughInfo();
  if (info.writeMode == KEMO_WRITE_MODE_THROUGH) {
    setKemoWriteThroughInfo(KEMO_WT_REASON_MONITOR);
  }
  return result;
}

// The message content is not used. The reconfiguration state is set first, so heartbeats report
// the server as working while the stop runs; an abnormal state is left as it is. The operation
// returns 0 whatever the stop functions return.
int32_t monStopKemoServ(void *, uint32_t) {
  auto lock = lockMonOper("stop");
  if (!lock.owns_lock()) {
    return -1;
  }
  if (getKemoServState() != KEMO_ABNORMAL_STATE) {
    (void)setKemoServState(KEMO_RECONF_STATE);
  }
  stopAndLeaveCluster();
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_STOP:monitor notify KEMO server stop.");
  return 0;
}

// Does the same work as a stop, but also enters the reconfiguration state from an abnormal one.
// The name is only used in the log; it does not select what is repaired.
int32_t procRepairMdFs(void *data, uint32_t length) {
  // The name as the client passed it, cut at its NUL and at the buffer.
  char name[kRepairNameSize] = "";
  if (data != nullptr && length != 0) {
    // One byte is kept for the NUL. With length 300 at most 255 characters are read; with length 4
    // and the bytes "db1" plus NUL, count is 3. The scan never goes past length, so the client's
    // string need not be terminated.
    size_t limit = length < kRepairNameSize - 1 ? length : kRepairNameSize - 1;
    size_t count = strnlen(static_cast<const char *>(data), limit);
    (void)memcpy_s(name, sizeof(name), data, count);
    name[count] = '\0';
  }
  auto lock = lockMonOper("repair file system");
  if (!lock.owns_lock()) {
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO fix the filesystem (%s) fault begin.", name);
  (void)setKemoServState(KEMO_RECONF_STATE);
  stopAndLeaveCluster();
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO fix the filesystem (%s) fault end.", name);
  return 0;
}

// Reports success without doing anything. The slot still needs a function, because the
// static_assert on the operation set does not accept an empty one.
int32_t repairDbFile(void *, uint32_t) { return 0; }

int32_t monSyncKemoServ(void *data, uint32_t length) {
  KemoClsInfo info;
  if (!readClsRecord(data, length, &info)) {
    return -1;
  }
  auto lock = lockMonOper("sync");
  if (!lock.owns_lock()) {
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_SYNC:KEMO server receive a sync msg(epoch=%u, master=%u, slave=%u, nodemap=%u, writeMode=%u,"
           "feature=%lu, initFlag=%u).",
           info.epoch, info.masterId, info.slaveId, info.nodeMap, info.writeMode,
           static_cast<unsigned long>(info.startWorkFeature), info.initFlag);
  (void)setKemoServState(KEMO_RECONF_STATE);
  // currentFeature gives the feature from before this message, since the new one is stored only at
  // the end. The question here is how the running work was started, not how the next one will be.
  if (isSepDeploy(currentFeature()) && info.initFlag != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO set full runmode.");
    enterFullRunMode();
  }
  // Unlike configure, this comparison is made for each kind of deployment. The message's write
  // mode is not stored by sync, so the record keeps the older one.
  uint16_t storedWriteMode = getKemoClsFruStatus();
  if (isWriteModeSet(storedWriteMode) && isWriteModeSet(info.writeMode) &&
      storedWriteMode != info.writeMode) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO sync set full runmode:old writeMode:%u,conf writeMode:%u", storedWriteMode,
             info.writeMode);
    enterFullRunMode();
  }
  // If the stop fails, the record, the role and the start feature keep their old values, so the
  // stored membership is not changed while the old work may still be running.
  if (s_calls.stopWorkKemoServ() != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE_SYNC:server stop work faild when sync cluster info.");
    return -1;
  }
  s_calls.clearCurTotalReqNum();
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.epoch = info.epoch;
    g_kemoClsInfo.masterId = info.masterId;
    g_kemoClsInfo.slaveId = info.slaveId;
    g_kemoClsInfo.initFlag = info.initFlag;
    // The node map is emptied because sync brings no membership into force. The next configure
    // stores a new map together with the rest of the record.
    g_kemoClsInfo.nodeMap = 0;
  }
  assignRole(info.startWorkFeature, info.masterId, info.slaveId);
  (void)s_calls.setServiceSchemaVersion(info.schemaVersion);
  setServerStartWorkFeature(info.startWorkFeature);
  return 0;
}

// ---- shrink, expand ------------------------------------------------------------

int32_t monShrinkKemoServ(void *data, uint32_t length) {
  KemoClsInfo info;
  if (!readClsRecord(data, length, &info)) {
    return -1;
  }
  auto lock = lockMonOper("shrink");
  if (!lock.owns_lock()) {
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_STATE_SHRINK:server receive a shrink msg(epoch=%u, master=%u, slave=%u, nodemap=%u).",
           info.epoch, info.masterId, info.slaveId, info.nodeMap);
  bool nvram = isStartFeatureIncludeNvram();
  // Without NVRAM a standby node has nothing to shrink. The role is the one held before this
  // message, as assignRole runs further down.
  if (!nvram && getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE_SHRINK:Standby kemo node do not need to process shrink, return OK.");
    (void)setKemoServState(KEMO_READY_STATE);
    return 0;
  }
  KemoClsInfo stored;
  MembershipCheck check = MembershipCheck::kStored;
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    stored = g_kemoClsInfo;
    // Shrink only applies to the membership this node already knows. With epoch 7 stored, a
    // message with epoch 8 is refused even if the master is the same. The copy in stored is taken
    // before any change, so the log can show the old values outside the mutex.
    if (stored.epoch != info.epoch || stored.masterId != info.masterId) {
      check = MembershipCheck::kRefused;
    } else if (!nvram && stored.slaveId == info.slaveId) {
      check = MembershipCheck::kUnchangedSlave;
      g_kemoClsInfo.nodeMap = info.nodeMap;
    } else {
      // Epoch and master passed the equality test above, so only the node map and the slave id can
      // really change here.
      g_kemoClsInfo.nodeMap = info.nodeMap;
      g_kemoClsInfo.masterId = info.masterId;
      g_kemoClsInfo.slaveId = info.slaveId;
      g_kemoClsInfo.epoch = info.epoch;
    }
  }
  if (check == MembershipCheck::kRefused) {
    KEMO_LOG(
        LOG_LEVEL_WARN,
        "KEMO_STATE_SHRINK:server epoch = %u master = %u, but monitor notify epoch = %u master = %u, refuse "
        "shrink.",
        stored.epoch, stored.masterId, info.epoch, info.masterId);
    return -1;
  }
  if (check == MembershipCheck::kUnchangedSlave) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_SHRINK:slave nid no change(nid=%u)", info.slaveId);
    return 0;
  }
  (void)s_calls.setServiceSchemaVersion(info.schemaVersion);
  // Uses the feature the server runs with, not the one in the message, since a shrink does not
  // change the kind of deployment.
  assignRole(currentFeature(), info.masterId, info.slaveId);
  int32_t ret = shrinkConfKemo();
  if (ret == 0) {
    return 0;
  }
  // On 407 the instances are first told about the nodes missing from the map. The operation still
  // answers -1, so the monitor does not take this shrink as done.
  if (ret == kPaxosNeedNodeFault) {
    kemoServerSimulateNodeFault();
  }
  return -1;
}

int32_t monExpandKemoServ(void *data, uint32_t length) {
  KemoClsInfo info;
  if (!readClsRecord(data, length, &info)) {
    return -1;
  }
  auto lock = lockMonOper("expand");
  if (!lock.owns_lock()) {
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_STATE_EXPAND:KEMO server receive a expand msg(epoch=%u,master=%u,slave=%u,nodemap=%u).",
           info.epoch, info.masterId, info.slaveId, info.nodeMap);
  KemoClsInfo stored;
  bool refused = false;
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    stored = g_kemoClsInfo;
    if (stored.epoch != info.epoch || stored.masterId != info.masterId) {
      refused = true;
    } else {
      // The copy has to be taken before the assignments below, or it would already hold the new
      // membership and the previous one would be lost.
      g_kemoLastClsInfo = g_kemoClsInfo;
      g_kemoClsInfo.masterId = info.masterId;
      g_kemoClsInfo.slaveId = info.slaveId;
      g_kemoClsInfo.epoch = info.epoch;
      g_kemoClsInfo.nodeMap = info.nodeMap;
    }
  }
  if (refused) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_STATE_EXPAND:KEMO server epoch = %u master = %u, but monitor notify epoch = %u master = "
             "%u, refuse "
             "expand.",
             stored.epoch, stored.masterId, info.epoch, info.masterId);
    return -1;
  }
  (void)s_calls.setServiceSchemaVersion(info.schemaVersion);
  assignRole(currentFeature(), info.masterId, info.slaveId);
  // Followers stop here with success: they have stored the new record and role, and the master
  // alone reconfigures the database instances.
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_STATE_EXPAND:Slave or Standby kemo node do not need to process expand, return OK.");
    return 0;
  }
  // Failures are undone in reverse order. If the configuration database fails, only the cluster
  // record is rolled back. If a later instance fails, the configuration database is rolled back
  // first and then the record.
  int32_t ret = s_calls.reconfCfgDbInst();
  if (ret != 0) {
    reconfRollBackClsInfo();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_EXPAND:expand cfg db instance fail, ret=%d.", ret);
    return ret;
  }
  ret = s_calls.reconfAllDbInst();
  if (ret != 0) {
    s_calls.reconfRollBackCfgDbInst();
    reconfRollBackClsInfo();
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_EXPAND:expand all db instance fail, retry, ret=%d", ret);
    return ret;
  }
  // The dirty flags of the online nodes are made valid last, after both reconfigurations have
  // succeeded, so a rolled back expand never gets this far.
  if (isStartFeatureIncludeNvram()) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_EXPAND: KEMO server begin to set dirty flag, bitmap %u.",
             info.nodeMap);
    if (setKemoOnlineNodeDirtyFlagValid() != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_EXPAND:KEMO server expand set flag fail, retry");
      return -1;
    }
  }
  return 0;
}

// ---- heartbeat, lease, checks ----------------------------------------------------

int32_t monGetKemoServHbInfo(void *data, uint32_t length) {
  if (data == nullptr || length != sizeof(ServHbInfo)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO heartbeat record is invalid(data=%p, length=%u).", data, length);
    return -1;
  }
  // The engine id is looked up on the first heartbeat and then kept. If the lookup fails, this
  // heartbeat carries CLUSTER_INVALID_ID and the next one tries again.
  if (g_engineId.load() == CLUSTER_INVALID_ID) {
    uint16_t engineId = CLUSTER_INVALID_ID;
    if (getClusterEngineId(&engineId) == 0) {
      g_engineId.store(engineId);
    }
  }
  ServHbInfo hb{};
  uint16_t local = getLocalNodeId();
  hb.localNodeId = local;
  {
    // Role, epoch, start time and feature are read in one locked block, so they belong to the same
    // record. The role comes from the record's ids, not from getKemoServRole. In a separated
    // deployment a node that is not the master reports slave, never standby.
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    const KemoClsInfo &cls = g_kemoClsInfo;
    if (cls.masterId != KEMO_CLS_INVALID_NODE && local == cls.masterId) {
      hb.roleCode = KEMO_HB_ROLE_MASTER;
    } else if (isSepDeploy(cls.startWorkFeature) ||
               (cls.slaveId != KEMO_CLS_INVALID_NODE && local == cls.slaveId)) {
      hb.roleCode = KEMO_HB_ROLE_SLAVE;
    } else {
      hb.roleCode = KEMO_HB_ROLE_STANDBY;
    }
    hb.epoch = cls.epoch;
    hb.initTimeMs = cls.initTimeMs;
    hb.startWorkFeature = cls.startWorkFeature;
  }
  hb.engineId = g_engineId.load();
  hb.stateCode = hbStateCode(getKemoServState());
  hb.version = static_cast<uint32_t>(KEMO_SCHEMA_VERSION);
  getServerSupportFeature(&hb.supportedFeatures);
  // The answer is built in a local record and copied out at the end, so the client's buffer is
  // never partly filled and need not be aligned.
  memcpy(data, &hb, sizeof(hb));
  return 0;
}

// One notice queues one stop until a stop or repair has run. The flag is
// claimed under the record's mutex and the queue is called without it, so a
// client that runs the stop at once cannot deadlock on the mutex.
int32_t monLeaseIllegalKemoServ(void *data, uint32_t length) {
  if (data == nullptr || length != sizeof(uint8_t)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_STATE_LEASE:lease record is invalid(data=%p, length=%u).", data, length);
    return -1;
  }
  uint8_t legal = *static_cast<const uint8_t *>(data);
  uint16_t state = getKemoServState();
  // Nothing is done for a legal lease, or while the server is still initialising and has no work
  // to stop.
  if (legal != 0 || state == KEMO_INITING_STATE) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_STATE_LEASE:monitor notify KEMO serv lease illegal msg, current kemo state is (%u).", state);
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    if (g_isStopingWork == 1) {
      return 0;
    }
    g_isStopingWork = 1;
  }
  if (s_calls.addClsMonOpToQueue(KEMO_MON_SERVICE, 0, kQueuedStop, nullptr, 0) != 0) {
    {
      // Gives the claim back when nothing was queued. Otherwise the flag would stay at 1 and later
      // notices would return 0 without ever queueing a stop.
      std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
      g_isStopingWork = 0;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_LEASE:KEMO server add cls mon op to queue failed.");
    return -1;
  }
  return 0;
}

// A node that is neither master nor slave passes this check, whereas monCheckDiskActive fails such
// a node. Neither takes the operation lock, so a long configure does not hold them up.
int32_t monCheckKemoServ(void *, uint32_t) {
  if (isMasterOrSlave(getKemoServRole())) {
    return s_calls.checkSoftRaidRecover() ? 0 : -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv master role is not master or slave, return check ok.");
  return 0;
}

int32_t monCheckDiskActive(void *, uint32_t) {
  if (isMasterOrSlave(getKemoServRole())) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO serv has received check disk active.");
    return s_calls.checkExistOneDiskActive() ? 0 : -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO serv master role is not master or slave, return check error.");
  return -1;
}

// ---- separation ----------------------------------------------------------------

int32_t kemoStartSeparation(void *data, uint32_t length) {
  KemoClsInfo info;
  if (!readClsRecord(data, length, &info)) {
    return -1;
  }
  auto lock = lockMonOper("start separation");
  if (!lock.owns_lock()) {
    return -1;
  }
  if (isMasterOrSlave(getKemoServRole())) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE:master and slave no need start separation.");
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE: receive start separation.");
  // The new feature has to be in force while procStartSeparation runs. If that fails, the saved
  // value is put back, so the server goes on with the feature it had before.
  uint64_t saved = currentFeature();
  setServerStartWorkFeature(info.startWorkFeature);
  if (s_calls.procStartSeparation() != 0) {
    setServerStartWorkFeature(saved);
    return -1;
  }
  return 0;
}

// The counterpart of kemoStartSeparation: that one acts only on nodes that are neither master nor
// slave, this one only on master and slave. Each returns 0 on the nodes it skips, so the monitor
// can send both to all of them.
int32_t kemoSetSeparation(void *data, uint32_t length) {
  KemoClsInfo info;
  if (!readClsRecord(data, length, &info)) {
    return -1;
  }
  auto lock = lockMonOper("set separation");
  if (!lock.owns_lock()) {
    return -1;
  }
  if (!isMasterOrSlave(getKemoServRole())) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE:not master and slave no need set separation.");
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE: receive set separation.");
  setUpgradeStatus(info.upgradeStatus);
  setServerStartWorkFeature(info.startWorkFeature);
  // isStartFeatureIncludeSepDeploy takes no argument and so cannot see the message; the feature
  // has to be stored first. The run mode test makes a repeated message harmless: once the mode is
  // simple, the switch is not made again. enterFullRunMode reverses it.
  if (isStartFeatureIncludeSepDeploy() && getKemoServFullRunMode() == KEMO_FULL_RUN_MODE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: set simple runmode.");
    s_calls.setSeparateStartWork(1);
    setKemoServFullRunMode(KEMO_SIMPLE_RUN_MODE);
  }
  return 0;
}

// ---- configure detail ----------------------------------------------------------

int32_t monGetKemoOperDetail(uint64_t operation, uint64_t *detail) {
  *detail = 0;
  // The map describes configure operations only. For another operation the caller gets 0 together
  // with a successful result.
  if (operation == kConfOperation) {
    *detail = operConfDetailMap.load();
    KEMO_LOG(LOG_LEVEL_DBG, "Opcode :%llu,map:%llu", static_cast<unsigned long long>(operation),
             static_cast<unsigned long long>(*detail));
  }
  return 0;
}

// Each configure begins with the value 1, not 0, so a map of 0 means that no configure has got
// this far since the process started.
int32_t resetConfOperSuccResult(void) {
  operConfDetailMap.store(1);
  return 0;
}

// The argument is the mask itself, not the number of a bit. After a reset, adding 4 and then 8
// gives 1 | 4 | 8 = 13. A value above 64 is refused and leaves the map as it was; adding the same
// bit twice changes nothing.
int32_t addConfOperSuccResult(uint64_t bit) {
  if (bit > 64) {
    KEMO_LOG(LOG_LEVEL_ERR, "Bad oper feature :%u", static_cast<uint32_t>(bit));
    return -1;
  }
  operConfDetailMap.fetch_or(bit);
  return 0;
}

// ---- node faults ---------------------------------------------------------------

void kemoServerProcNodeChange(uint32_t eventId, const void *data, uint32_t length) {
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "this node is not master,ignore.");
    return;
  }
  // A longer event is accepted, but only its first four bytes are read as the online map.
  if (eventId != KEMO_SYS_EVENT_NODE_ONLINE_MAP || data == nullptr || length < sizeof(uint32_t)) {
    KEMO_LOG(LOG_LEVEL_ERR, "Input parameters is invalid. eventId(%u), eventObj(%p).", eventId, data);
    return;
  }
  uint32_t onlineMap = 0;
  memcpy(&onlineMap, data, sizeof(onlineMap));
  KEMO_LOG(LOG_LEVEL_INFO, "get sys online map:%llu.", static_cast<unsigned long long>(onlineMap));
  uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE];
  if (getKemoClsNodeMap(bitmap) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get node info for paxos fail:get node map fail.");
    return;
  }
  uint32_t nodeMap = 0;
  memcpy(&nodeMap, bitmap, sizeof(nodeMap));
  KEMO_LOG(LOG_LEVEL_INFO, "get last notify paxos online map:%llu.",
           static_cast<unsigned long long>(nodeMap));
  // One node per event: the monitor sends a new map for the next one.
  for (uint16_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    // A fault is a node that is in the cluster's map but not online. With map 0b0111 and online
    // 0b0101, node 1 is reported. If several are missing, the lowest number goes first and the
    // loop ends there.
    if (nodeMapHas(nodeMap, node) && !nodeMapHas(onlineMap, node)) {
      KEMO_LOG(LOG_LEVEL_WARN, "node:%d is fault.", node);
      s_calls.notifyAllPaxosNodeFault(node);
      return;
    }
  }
}

// Called by monShrinkKemoServ, with s_monOperLock held, when a shrink asks for node faults. There
// is no event and so no online map to compare with; the cluster's own map decides.
void kemoServerSimulateNodeFault(void) {
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "this node is not master,ignore.");
    return;
  }
  uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE];
  if (getKemoClsNodeMap(bitmap) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get node info for paxos fail:get node map fail.");
    return;
  }
  uint32_t nodeMap = 0;
  memcpy(&nodeMap, bitmap, sizeof(nodeMap));
  KEMO_LOG(LOG_LEVEL_INFO, "get last notify paxos online map:%llu.",
           static_cast<unsigned long long>(nodeMap));
  for (uint16_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    // The reverse of the event case: nodes absent from the map are reported, and all of them
    // instead of the first. With map 0b0011, node 2 and each one after it up to KEMO_CLS_MAX_NODE
    // is notified.
    if (!nodeMapHas(nodeMap, node)) {
      s_calls.notifyAllPaxosNodeFault(node);
      KEMO_LOG(LOG_LEVEL_WARN, "node:%d is fault.", node);
    }
  }
}

// ---- registration --------------------------------------------------------------

namespace {

// Operation codes start at 1, so code n goes into slot n - 1. As the function is evaluated at
// compile time, a code outside the array stops the build instead of writing past the end.
constexpr KemoMonOperSet buildOperSet(void) {
  KemoMonOperSet set{};
  set.oper[CLS_MON_OP_CONFIGURE - 1] = monConfKemoServ;
  set.oper[CLS_MON_OP_STOP - 1] = monStopKemoServ;
  set.oper[CLS_MON_OP_SHRINK - 1] = monShrinkKemoServ;
  set.oper[CLS_MON_OP_EXPAND - 1] = monExpandKemoServ;
  set.oper[CLS_MON_OP_SYNC - 1] = monSyncKemoServ;
  set.oper[CLS_MON_OP_HEARTBEAT - 1] = monGetKemoServHbInfo;
  set.oper[CLS_MON_OP_LEASE_ILLEGAL - 1] = monLeaseIllegalKemoServ;
  set.oper[CLS_MON_OP_REPAIR_DB - 1] = repairDbFile;
  set.oper[CLS_MON_OP_REPAIR_FS - 1] = procRepairMdFs;
  set.oper[CLS_MON_OP_CHECK - 1] = monCheckKemoServ;
  set.oper[CLS_MON_OP_WRITE_BACK - 1] = writeBackSlot;
  set.oper[CLS_MON_OP_WRITE_THROUGH - 1] = writeThroughSlot;
  set.oper[CLS_MON_OP_START_REQ_CTRL - 1] = monStartCycleReqCtrl;
  set.oper[CLS_MON_OP_STOP_REQ_CTRL - 1] = monStopCycleReqCtrl;
  set.oper[CLS_MON_OP_START_FEATURE - 1] = startFeatureSlot;
  set.oper[CLS_MON_OP_RAID_UPDATE - 1] = raidUpdateSlot;
  set.oper[CLS_MON_OP_START_SEPARATION - 1] = kemoStartSeparation;
  set.oper[CLS_MON_OP_BACKUP - 1] = backupSlot;
  set.oper[CLS_MON_OP_DISK_ACTIVE - 1] = monCheckDiskActive;
  set.oper[CLS_MON_OP_SET_SEPARATION - 1] = kemoSetSeparation;
  set.oper[CLS_MON_OP_RESTART_INSTANCE - 1] = restartInstanceSlot;
  return set;
}

// Slots start out as null in buildOperSet, so an operation added to the array without a function
// here fails the static_assert and not a call at run time.
constexpr bool everySlotSet(const KemoMonOperSet &set) {
  for (KemoMonOperFunc oper : set.oper) {
    if (oper == nullptr) {
      return false;
    }
  }
  return true;
}

// Registration passes the address of this set, so it has static storage and outlives the
// registration.
constexpr KemoMonOperSet s_kemoMonOperSet = buildOperSet();
static_assert(everySlotSet(s_kemoMonOperSet), "the monitor calls all 21 operations");

}  // namespace

int32_t regKemoServOpToMon(void) {
  if (regKemoMonOperSet(KEMO_MON_SERVICE, &s_kemoMonOperSet) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv oper register to mon failed.");
    return -1;
  }
  if (regGetKemoOperDetailFunc(monGetKemoOperDetail) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv oper get detail register to mon failed.");
    return -1;
  }
  return 0;
}

void unRegKemoServOpOfMon(void) { (void)unregKemoMonOperSet(); }

#ifdef KEMO_TEST_HOOKS
void monAdaptorTestSetCalls(const MonAdaptorCalls *calls) {
  // A null pointer restores the built-in calls. The table is copied, so the test's own table may
  // go away afterwards.
  s_calls = calls != nullptr ? *calls : kBuiltInCalls;
}

const MonAdaptorCalls *monAdaptorTestDefaultCalls(void) { return &kBuiltInCalls; }

void monAdaptorTestSetWaitHook(void (*hook)(void)) { s_waitHook = hook; }

const KemoMonOperSet *monAdaptorTestOperSet(void) { return &s_kemoMonOperSet; }

// Takes the same mutex as the operations, so the flag cannot change in the middle of one.
void monAdaptorTestSetInitFlowEnded(bool ended) {
  std::lock_guard<std::mutex> guard(s_monOperLock);
  s_initFlowEnded = ended;
}

// Leaves the init flow marked as ended, so tests can call the operations directly. The two mutexes
// are taken one after the other and never together.
void monAdaptorTestReset(void) {
  monAdaptorTestSetInitFlowEnded(true);
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_isStopingWork = 0;
  }
  g_engineId.store(CLUSTER_INVALID_ID);
  operConfDetailMap.store(0);
  s_calls = kBuiltInCalls;
  s_waitHook = nullptr;
}
#endif

namespace {
// The partition rows read the NVRAM validity and report their configure bits.
void setDevHandOffs(bool on) {
  setServHandOff(g_devHandOffs.checkLocalNvramValid, checkKemoLocalNvramValid, on);
  setServHandOff(g_devHandOffs.addConfOperSuccResult, addConfOperSuccResult, on);
}
}  // namespace

int32_t initKemoServMonAdaptor(void) {
  // The record is reset and the hand-offs are set before the monitor client comes up. Once the
  // operations are registered, a heartbeat may read the record and a configure may reach code that
  // uses the hand-offs.
  resetKemoClsInfo(DRUK_GetMilliSecond());
  // The start work this adaptor drives is what the create-database check waits for.
  setServHandOff(g_transHandOffs.servStartState, getServStartState, true);
  setDevHandOffs(true);
  setServHandOff(g_transHandOffs.separateStartWork, setSeparateStartWork, true);
  setServHandOff(g_transHandOffs.dbSnapshotEpoch, getKemoDbSnapShotEpoch, true);
  if (initClsMonCli() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init cls mon client failed.");
    return -1;
  }
  if (initKemoMon() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "init kemo mon failed.");
    return -1;
  }
  // Registration comes last, after the client and the monitor part are ready. From here on the
  // monitor can call in, but operations that take s_monOperLock are refused until
  // endKemoServInitFlow.
  if (regKemoServOpToMon() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "register kemo serv oper tp mon failed.");
    return -1;
  }
  return 0;
}

void endKemoServInitFlow(void) {
  // State, role and flag change under one hold of the mutex. The first operation let in therefore
  // starts from ready and standby, and its own changes cannot be overwritten by these assignments.
  std::lock_guard<std::mutex> guard(s_monOperLock);
  (void)setKemoServState(KEMO_READY_STATE);
  setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  s_initFlowEnded = true;
}

int32_t finiKemoServMonAdaptor(void) {
  // The operations are unregistered before the hand-offs are taken away, the reverse of the order
  // in initKemoServMonAdaptor.
  unRegKemoServOpOfMon();
  setServHandOff(g_transHandOffs.servStartState, getServStartState, false);
  setDevHandOffs(false);
  setServHandOff(g_transHandOffs.separateStartWork, setSeparateStartWork, false);
  setServHandOff(g_transHandOffs.dbSnapshotEpoch, getKemoDbSnapShotEpoch, false);
  return 0;
}

int32_t initKemoServSysEventHandle(void) {
  // Node faults reach the database instances only through this callback. The handler checks the
  // role on each event, so it can be registered on every node whatever its role is.
  int32_t ret = regEventProxyNotify(KEMO_SYS_EVENT_NODE_ONLINE_MAP, kemoServerProcNodeChange);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO register node change event fail.ret:%d", ret);
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO register node change event ok.");
  return 0;
}

int32_t finiKemoServSysEventHandle(void) {
  // Names the same event and handler as the registration. A failure is returned to the caller
  // unchanged.
  int32_t ret = unRegEventProxyNotify(KEMO_SYS_EVENT_NODE_ONLINE_MAP, kemoServerProcNodeChange);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO register node change event fail.ret:%d", ret);
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO unregister node change event ok.");
  return 0;
}
