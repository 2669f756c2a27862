// Check pipeline of write requests: conflict handler, check queue,
// dispatcher thread and the three check processors. Init-flow row
// "init check". For now the row only succeeds, the intake refuses every
// request and suspending the (absent) check processors only records that it
// was asked for. Init thread, bus request threads and the stop flow.
#include "transaction/check_handler.h"

#include <atomic>

#include "platform/dbg_log.h"
#include "state/start_print.h"
#include "storage/storage_handoff.h"
#include "transaction/conflict_index.h"

namespace {
#ifdef KEMO_TEST_HOOKS
std::atomic<bool> s_testFailHang{false};
#endif
}  // namespace

int32_t initCheckHandler(void) {
  setServHandOff(g_servHandOffs.checkQueue, addRequestIntoCheckQueue, true);
  setServHandOff(g_storageHandOffs.removeCheckUnit, removeDBCheckUnitFromList, true);
  setServHandOff(g_storageHandOffs.updateReqCheck, kemoServUpdateReqCheck, true);
  return 0;
}

int32_t exitCheckHandler(void) {
  setServHandOff(g_servHandOffs.checkQueue, addRequestIntoCheckQueue, false);
  setServHandOff(g_storageHandOffs.removeCheckUnit, removeDBCheckUnitFromList, false);
  setServHandOff(g_storageHandOffs.updateReqCheck, kemoServUpdateReqCheck, false);
  return 0;
}

int32_t kemoServUpdateReqCheck(int32_t result, int32_t dbId, uint64_t serverSn) {
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_CHECK: db(%d) req(%llu) storage result(%d), no operation claimed.", dbId,
           static_cast<unsigned long long>(serverSn), result);
  return 0;
}

int32_t addRequestIntoCheckQueue(void *message, uint32_t length, int32_t reqType) {
  (void)message;
  (void)length;
  (void)reqType;
  KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo Check queue failed.");
  return -1;
}

int32_t hangAllCheckProcessor(void) {
#ifdef KEMO_TEST_HOOKS
  if (s_testFailHang.load()) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: suspend processor(%d) failed.", 0);
    return -1;
  }
#endif
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_CHECK: suspend all check processors, none created yet.");
  }
  return 0;
}

int32_t wakeupAllCheckProcessor(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_CHECK: resume all check processors, none created yet.");
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void checkHandlerTestFailHang(bool fail) { s_testFailHang.store(fail); }
#endif
