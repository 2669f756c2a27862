// DB processors: the 18 worker threads that execute queued requests against
// SQLite. Init-flow row "init db processor". For now no processor is created,
// so each suspension and resumption only records that it was asked for.
// Init thread and the start-work and write-cache flows; no state yet.
#include "storage/db_processor.h"

#include <atomic>

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"
#include "storage/req_dispatch.h"

namespace {
#ifdef KEMO_TEST_HOOKS
std::atomic<bool> s_testFailHang{false};
#endif
}  // namespace

int32_t initDBProcessorManager(void) {
  setServHandOff(g_servHandOffs.dbReqQueue, insertDBReqToQueue, true);
  return 0;
}

int32_t exitDBProcessorManager(void) {
  setServHandOff(g_servHandOffs.dbReqQueue, insertDBReqToQueue, false);
  return 0;
}

int32_t hangAllDbProcessor(void) {
#ifdef KEMO_TEST_HOOKS
  if (s_testFailHang.load()) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: suspend processor(%d) failed.", 0);
    return -1;
  }
#endif
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: suspend all db processors, none created yet.");
  }
  return 0;
}

int32_t wakeupAllDbProcessor(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: resume all db processors, none created yet.");
  }
  return 0;
}

int32_t hangDbProcessor(int32_t dbId) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: suspend db processors of db(%d), none created yet.", dbId);
  }
  return 0;
}

void wakeupDbProcessor(int32_t dbId) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: resume db processors of db(%d), none created yet.", dbId);
  }
}

#ifdef KEMO_TEST_HOOKS
void dbProcessorTestFailHang(bool fail) { s_testFailHang.store(fail); }
#endif
