// Server state, role and run mode, and the master gate.
// Any thread: the state is an atomic whose writers hold g_kemoServStateLock;
// the role is read and written under g_kemoServRoleLock; run mode and
// full-run-mode flag are lock-free atomics. Both locks are statically
// initialised: they are used before their init row and after its roll-back.
#include "state/serv_state.h"

#include <pthread.h>

#include <atomic>

#include "platform/dbg_log.h"
#include "state/rw_guard.h"
#include "state/start_print.h"
#include "syslib/cluster/cluster_info.h"

namespace {

// Requests every node serves whatever its state and role: the ones the
// servers send each other and the status and ping queries.
constexpr uint64_t s_exemptOpcodes[] = {
    57,  // fetch import package
    58,  // stop instance
    59,  // start instance
    60,  // restart instance
    64,  // sync snapshot
    62,  // query server status
    65,  // active ping
    77,  // log status
    81,  // fetch configuration database from a server
    82,  // restore configuration database on a server
    83,  // write dirty flag of an import
};

bool isExemptOpcode(uint64_t opcode) {
  for (uint64_t exempt : s_exemptOpcodes) {
    if (exempt == opcode) {
      return true;
    }
  }
  return false;
}

}  // namespace

pthread_rwlock_t g_kemoServStateLock = PTHREAD_RWLOCK_INITIALIZER;
std::atomic<uint16_t> g_kemoServState{KEMO_UNINIT_STATE};
pthread_rwlock_t g_kemoServRoleLock = PTHREAD_RWLOCK_INITIALIZER;
uint16_t g_kemoServMasterState = 0;
std::atomic<uint32_t> g_kemoServRunMode{KEMO_RUN_MODE_NONE};
std::atomic<uint8_t> g_isKemoServFullRunMode{KEMO_FULL_RUN_MODE};

// The lock is not destroyed on roll-back: a failed init sets state 4 right
// after undoing this row.
int32_t initServStateModule(void) { return 0; }

int32_t destoryServStateModule(void) { return 0; }

int32_t setKemoServState(uint32_t state) {
  {
    RwWriteGuard guard(&g_kemoServStateLock);
    g_kemoServState.store(static_cast<uint16_t>(state));
  }
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE_CHANGE:Set KEMO server state(%u) successful.", state);
  }
  return 0;
}

uint16_t getKemoServState(void) { return g_kemoServState.load(); }

bool isKemoServOnUpgrade(void) { return getKemoServState() == KEMO_UPGRADE_STATE; }

void setKemoServFullRunMode(uint8_t flag) { g_isKemoServFullRunMode.store(flag); }

uint8_t getKemoServFullRunMode(void) { return g_isKemoServFullRunMode.load(); }

void setKemoServRunMode(uint32_t mode) {
  if (mode > KEMO_RUN_MODE_CONVERT_SHARE_TO_SEPARATE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE:Set KEMO server run mode(%d) error.", static_cast<int32_t>(mode));
    return;
  }
  g_kemoServRunMode.store(mode);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_STATE:Set KEMO server run mode(%d) successful.", static_cast<int32_t>(mode));
}

uint32_t getKemoServRunMode(void) { return g_kemoServRunMode.load(); }

void setKemoServRole(uint32_t role) {
  {
    RwWriteGuard guard(&g_kemoServRoleLock);
    g_kemoServMasterState = static_cast<uint16_t>(role);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "Set KEMO server master role(%u) successful.", role);
}

uint16_t getKemoServRole(void) {
  RwReadGuard guard(&g_kemoServRoleLock);
  return g_kemoServMasterState;
}

bool isMasterOrSlave(uint16_t role) { return role == KEMO_SERV_MASTER_ROLE || role == KEMO_SERV_SLAVE_ROLE; }

void assignKemoServRole(uint16_t masterId, uint16_t slaveId) {
  uint16_t local = getLocalNodeId();
  if (local == masterId) {
    setKemoServRole(KEMO_SERV_MASTER_ROLE);
  } else if (local == slaveId) {
    setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  } else {
    setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  }
}

void assignServRoleWithMasterId(uint16_t masterId) {
  setKemoServRole(getLocalNodeId() == masterId ? KEMO_SERV_MASTER_ROLE : KEMO_SERV_SLAVE_ROLE);
}

int32_t setKemoServSlaveRole(void) {
  setKemoServRole(KEMO_SERV_SLAVE_ROLE);
  return 0;
}

int32_t setKemoServStandbyRole(void) {
  setKemoServRole(KEMO_SERV_STANDBY_ROLE);
  return 0;
}

int32_t initServRoleModule(void) { return 0; }

int32_t destoryServRoleModule(void) { return 0; }

int32_t checkKemoMasterState(uint64_t opcode) {
  if (isExemptOpcode(opcode)) {
    return 0;
  }
  uint16_t state = getKemoServState();
  if (state == KEMO_NORMAL_STATE || state == KEMO_UPGRADE_STATE) {
    uint16_t role = getKemoServRole();
    if (role == KEMO_SERV_MASTER_ROLE) {
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv master role is %u, return error.", static_cast<uint32_t>(role));
    return KEMO_ERR_NOT_MASTER;
  }
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO serv state is %u, return error.", static_cast<uint32_t>(state));
  return KEMO_ERR_STATE_NOT_WORKING;
}

#ifdef KEMO_TEST_HOOKS
void servStateTestReset(void) {
  g_kemoServState.store(KEMO_UNINIT_STATE);
  {
    RwWriteGuard guard(&g_kemoServRoleLock);
    g_kemoServMasterState = 0;
  }
  g_kemoServRunMode.store(KEMO_RUN_MODE_NONE);
  g_isKemoServFullRunMode.store(KEMO_FULL_RUN_MODE);
}
#endif
