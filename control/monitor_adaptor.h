// The server's side of the cluster monitor: the 21 operations of service
// 1073, the heartbeat record and the node-online-map event. Operations run on
// the monitor client's threads, the event on the event proxy's thread. The
// operations that change state (configure, stop, sync, repair, shrink,
// expand, start and set separation, write back, write through) take one
// mutex, s_monOperLock, so they run one after another, and fail with -1
// until the init flow has ended; the heartbeat never takes it. The cluster
// record is read and written under g_kemoClsInfoLock, which is never held
// across a flow or a call into another component.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/cluster/cls_monitor.h"

constexpr uint32_t KEMO_MON_SERVICE = CLS_MON_KEMO_SERVICE;  // 1073
constexpr uint32_t KEMO_SYS_EVENT_NODE_ONLINE_MAP = 22;

// Heartbeat codes of the server state and role.
constexpr uint32_t KEMO_HB_STATE_INITING = 0;   // state 1
constexpr uint32_t KEMO_HB_STATE_READY = 1;     // state 2
constexpr uint32_t KEMO_HB_STATE_WORKING = 2;   // states 3, 5, 6
constexpr uint32_t KEMO_HB_STATE_ABNORMAL = 3;  // states 0, 4 and any other
constexpr uint32_t KEMO_HB_ROLE_MASTER = 1;
constexpr uint32_t KEMO_HB_ROLE_SLAVE = 2;
constexpr uint32_t KEMO_HB_ROLE_STANDBY = 3;

// The heartbeat answer, filled in the 72 bytes the monitor passes.
struct ServHbInfo {
  uint16_t localNodeId;
  uint8_t pad0[2];
  uint32_t epoch;
  uint32_t stateCode;
  uint32_t roleCode;
  uint32_t version;  // 20170937
  uint8_t pad1[12];
  uint16_t engineId;
  uint8_t pad2[14];
  uint64_t initTimeMs;
  uint64_t supportedFeatures;
  uint64_t startWorkFeature;
};
static_assert(sizeof(ServHbInfo) == 72, "ServHbInfo travels as 72 bytes");
static_assert(offsetof(ServHbInfo, epoch) == 4);
static_assert(offsetof(ServHbInfo, stateCode) == 8);
static_assert(offsetof(ServHbInfo, roleCode) == 12);
static_assert(offsetof(ServHbInfo, version) == 16);
static_assert(offsetof(ServHbInfo, engineId) == 32);
static_assert(offsetof(ServHbInfo, initTimeMs) == 48);
static_assert(offsetof(ServHbInfo, supportedFeatures) == 56);
static_assert(offsetof(ServHbInfo, startWorkFeature) == 64);

// Init-flow row "init monitor adaptor": the record's initial values, the
// monitor client and the registration of the server's operations; 0 or -1.
// Its stop unregisters them; 0.
int32_t initKemoServMonAdaptor(void);
int32_t finiKemoServMonAdaptor(void);
// Init-flow row "init reg sys event": the handler of the node-online-map
// event; 0 or the event proxy's result. Its stop removes it.
int32_t initKemoServSysEventHandle(void);
int32_t finiKemoServSysEventHandle(void);
// The end of the init flow: state 2 and role 3, set under the operation
// mutex, and from then on the state-changing operations are accepted. The
// monitor may call in from row "init monitor adaptor" on; until this call
// those operations are refused with -1 (the monitor retries them), so none
// runs beside the later init rows and none is overwritten by this end.
void endKemoServInitFlow(void);

// Registration: regKemoMonOperSet(1073, the 21 operations) and the detail
// function; 0 or -1. unRegKemoServOpOfMon unregisters them.
int32_t regKemoServOpToMon(void);
void unRegKemoServOpOfMon(void);

// Operations as the monitor client calls them, (data, length) per
// cls_monitor.h. Records of the wrong length are refused with -1.
int32_t monConfKemoServ(void *data, uint32_t length);
int32_t monStopKemoServ(void *data, uint32_t length);
int32_t monShrinkKemoServ(void *data, uint32_t length);
int32_t monExpandKemoServ(void *data, uint32_t length);
int32_t monSyncKemoServ(void *data, uint32_t length);
int32_t monGetKemoServHbInfo(void *data, uint32_t length);
int32_t monLeaseIllegalKemoServ(void *data, uint32_t length);
int32_t repairDbFile(void *data, uint32_t length);
int32_t procRepairMdFs(void *data, uint32_t length);
int32_t monCheckKemoServ(void *data, uint32_t length);
int32_t monCheckDiskActive(void *data, uint32_t length);
int32_t kemoStartSeparation(void *data, uint32_t length);
int32_t kemoSetSeparation(void *data, uint32_t length);

// Progress detail of an operation: operConfDetailMap for configure (1), else
// 0; returns 0.
int32_t monGetKemoOperDetail(uint64_t operation, uint64_t *detail);
// Configure's detail back to 1; 0.
int32_t resetConfOperSuccResult(void);
// ORs bit (at most 64: 2 NVRAM partition mounted, 4 RAID partition mounted)
// into configure's detail; 0, or -1 above 64.
int32_t addConfOperSuccResult(uint64_t bit);

// Handler of system event 22 (the online node map, 4 bytes): on the master,
// reports the lowest node of the node map that is not online as faulty to
// every database's Paxos instance.
void kemoServerProcNodeChange(uint32_t eventId, const void *data, uint32_t length);
// On the master, reports every node 0-7 outside the node map as faulty.
void kemoServerSimulateNodeFault(void);

// What the operations hand over to other components and to the monitor
// client (tests replace them).
struct MonAdaptorCalls {
  // Start-work flows.
  int32_t (*startWorkKemoServ)(void);
  int32_t (*stopWorkKemoServ)(void);
  int32_t (*procStartSeparation)(void);
  void (*setSeparateStartWork)(uint8_t flag);
  // Request control, sessions, schema version, write cache.
  void (*clearCurTotalReqNum)(void);
  int32_t (*startCycleReqCtrl)(void);
  int32_t (*stopCycleReqCtrl)(void);
  void (*renewAllSessionEpoch)(void);
  int32_t (*setServiceSchemaVersion)(uint32_t version);
  int32_t (*chgServToWriteBack)(void *data, uint32_t length);
  int32_t (*chgServToWriteThrough)(void *data, uint32_t length);
  // Paxos membership.
  int32_t (*shrinkCfgDbInst)(void);
  int32_t (*shrinkAllDbInst)(void);
  int32_t (*reconfCfgDbInst)(void);
  int32_t (*reconfAllDbInst)(void);
  void (*reconfRollBackCfgDbInst)(void);
  void (*notifyAllPaxosNodeFault)(uint16_t nodeId);
  // Devices, backup, instances.
  bool (*checkSoftRaidRecover)(void);
  bool (*checkExistOneDiskActive)(void);
  int32_t (*kemoUpdateRaid)(void *data, uint32_t length);
  int32_t (*kemoBackupDb)(void *data, uint32_t length);
  int32_t (*procKemoReStartInstanceReq)(void *data, uint32_t length);
  // Monitor client.
  int32_t (*addClsMonOpToQueue)(uint32_t service, uint32_t reserved, uint32_t operation, void *data,
                                uint32_t length);
  int32_t (*sendKemoOperResultToKemo)(uint32_t operation, int32_t result);
  int32_t (*sendKemoOperToKemo)(uint16_t nodeId, const void *record, uint32_t operation);
};

#ifdef KEMO_TEST_HOOKS
// Replaces the hand-over calls (null: the built-in ones).
void monAdaptorTestSetCalls(const MonAdaptorCalls *calls);
const MonAdaptorCalls *monAdaptorTestDefaultCalls(void);
// Called when a state-changing operation finds another one running, just
// before it waits for it (null: nothing).
void monAdaptorTestSetWaitHook(void (*hook)(void));
// The operation set the adaptor registers with the monitor client.
const KemoMonOperSet *monAdaptorTestOperSet(void);
// Whether the state-changing operations are accepted, as after the end of
// the init flow (true) or while it runs (false).
void monAdaptorTestSetInitFlowEnded(bool ended);
// The lease-illegal flag, the cached engine id and the configure detail back
// to their values at process start; the operations accepted, as after the
// init flow.
void monAdaptorTestReset(void);
#endif
