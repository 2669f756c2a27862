// The manager status: one atomic (see vir_ctrl.h).
#include "virtualdb/vir_ctrl.h"

#include <atomic>

#include "platform/dbg_log.h"
#include "state/start_feature.h"
#include "virtualdb/vir_manager.h"

namespace {

// Keeps the manager status in one atomic that starts at INIT and returns there on init and on
// exit. The two setters go through setStatus, which stores and logs the value; the predicates
// compare a loaded value with the states that permit reading or writing. A result is a snapshot,
// so the status may change right after the call.
std::atomic<uint16_t> s_virManagerStatus{KEMO_VIR_MANAGER_STATUS_INIT};

int32_t setStatus(uint16_t status) {
  s_virManagerStatus.store(status);
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:set virManager status %u.", static_cast<unsigned>(status));
  return 0;
}

}  // namespace

int32_t initVirDbCtrlModule(void) {
  s_virManagerStatus.store(KEMO_VIR_MANAGER_STATUS_INIT);
  // The feature registry keeps what it is given for the process: one slot.
  static std::atomic<bool> s_featureRegistered{false};
  if (s_featureRegistered.load()) return 0;
  // The flag is set after success alone, so a failed init can be repeated.
  if (registerKemoFeature(startVirDbFeature) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:init kemo virManager fail.");
    return -1;
  }
  s_featureRegistered.store(true);
  return 0;
}

int32_t exitVirDbCtrlModule(void) {
  s_virManagerStatus.store(KEMO_VIR_MANAGER_STATUS_INIT);
  return 0;
}

uint16_t getVirManagerStatus(void) { return s_virManagerStatus.load(); }
bool isVirManagerCanRead(void) {
  // One load serves both comparisons: with two, a change from 2 to 1 between them would fail both.
  uint16_t status = s_virManagerStatus.load();
  return status == KEMO_VIR_MANAGER_STATUS_RECOVER || status == KEMO_VIR_MANAGER_STATUS_NORMAL;
}
bool isVirManagerCanWrite(void) { return s_virManagerStatus.load() == KEMO_VIR_MANAGER_STATUS_NORMAL; }
int32_t setVirManagerStatusInit(void) { return setStatus(KEMO_VIR_MANAGER_STATUS_INIT); }
int32_t setVirManagerStatusNormal(void) { return setStatus(KEMO_VIR_MANAGER_STATUS_NORMAL); }
