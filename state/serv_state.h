// Server state, role and run mode: the three process-wide values that decide
// what the server does, the full-run-mode flag and the master gate that the
// request entry asks before dispatching a client request.
// Any thread. The state is an atomic written under g_kemoServStateLock, the
// role is read and written under g_kemoServRoleLock; run mode and full-run-mode
// flag are plain atomics. Both locks are usable from process start.
#pragma once

#include <cstdint>

// Server states.
constexpr uint16_t KEMO_UNINIT_STATE = 0;    // process started, init flow not begun
constexpr uint16_t KEMO_INITING_STATE = 1;   // init flow running
constexpr uint16_t KEMO_READY_STATE = 2;     // initialised, not serving
constexpr uint16_t KEMO_NORMAL_STATE = 3;    // working
constexpr uint16_t KEMO_ABNORMAL_STATE = 4;  // init failed, or a storage/NVRAM fault stopped the work
constexpr uint16_t KEMO_RECONF_STATE = 5;    // being reconfigured by the cluster monitor
constexpr uint16_t KEMO_UPGRADE_STATE = 6;   // working while a cluster online upgrade is unfinished

// Server roles (0 until the init flow has ended).
constexpr uint16_t KEMO_SERV_MASTER_ROLE = 1;
constexpr uint16_t KEMO_SERV_SLAVE_ROLE = 2;
constexpr uint16_t KEMO_SERV_STANDBY_ROLE = 3;

// Run modes: which start-work flow runs and where database files live.
constexpr uint32_t KEMO_RUN_MODE_DISK = 0;
constexpr uint32_t KEMO_RUN_MODE_WRITE_THROUGH = 1;
constexpr uint32_t KEMO_RUN_MODE_WRITE_BACK = 2;
constexpr uint32_t KEMO_RUN_MODE_WRITE_BACK_RENEW = 3;
constexpr uint32_t KEMO_RUN_MODE_MIRROR_WRITE_BACK = 4;
constexpr uint32_t KEMO_RUN_MODE_SEPARATE_START = 5;
constexpr uint32_t KEMO_RUN_MODE_CONVERT_SHARE_TO_SEPARATE = 6;
constexpr uint32_t KEMO_RUN_MODE_NONE = 7;

// Full-run-mode flag values.
constexpr uint8_t KEMO_SIMPLE_RUN_MODE = 0;
constexpr uint8_t KEMO_FULL_RUN_MODE = 1;

// Results of the master gate besides 0 (pass).
constexpr int32_t KEMO_ERR_NOT_MASTER = 86;
constexpr int32_t KEMO_ERR_STATE_NOT_WORKING = 81;

// Init-flow row "init serv state" and its stop; 0. The state lock is
// statically initialised and lives as long as the process.
int32_t initServStateModule(void);
int32_t destoryServStateModule(void);

// Stores the low 16 bits of state (any value, any transition); 0.
int32_t setKemoServState(uint32_t state);
uint16_t getKemoServState(void);
// True in state 6.
bool isKemoServOnUpgrade(void);

void setKemoServFullRunMode(uint8_t flag);
uint8_t getKemoServFullRunMode(void);

// Modes 0 to 6 are stored; any other value keeps the previous mode.
void setKemoServRunMode(uint32_t mode);
uint32_t getKemoServRunMode(void);

// Stores the low 16 bits of role.
void setKemoServRole(uint32_t role);
uint16_t getKemoServRole(void);
// True for roles 1 (master) and 2 (slave).
bool isMasterOrSlave(uint16_t role);
// Role 1 when the local node is masterId, else 2 when it is slaveId, else 3.
void assignKemoServRole(uint16_t masterId, uint16_t slaveId);
// Role 1 when the local node is masterId, else 2 (separate deployment).
void assignServRoleWithMasterId(uint16_t masterId);
// Start and stop of the conversion flow's row "set serv role"; 0.
int32_t setKemoServSlaveRole(void);
int32_t setKemoServStandbyRole(void);
// The role lock is statically initialised; these only keep the interface; 0.
int32_t initServRoleModule(void);
int32_t destoryServRoleModule(void);

// The master gate: 0 lets the request through, 86 when the server works but is
// not the master, 81 when it is not in a working state (3 or 6). The exempt
// opcodes pass in every state and role.
int32_t checkKemoMasterState(uint64_t opcode);

#ifdef KEMO_TEST_HOOKS
// Puts state, role, run mode and full-run-mode flag back to their values at
// process start (0, 0, 7, 1).
void servStateTestReset(void);
#endif
