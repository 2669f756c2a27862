// The Paxos wrapper: global set-up and the write-cache requests. For now no
// database is bound to a Paxos instance, so a write-cache request names an
// instance the library does not hold and is refused. Init thread, the
// write-cache flows, and the library's threads for completions; no state.
#include "transaction/paxos_module.h"

#include <atomic>

#include "platform/dbg_log.h"

namespace {

#ifdef KEMO_TEST_HOOKS
std::atomic<bool> s_testAcceptWriteCtrl{false};
#endif

int32_t refuseUnboundInstance(const char *request, int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
#ifdef KEMO_TEST_HOOKS
  if (s_testAcceptWriteCtrl.load()) {
    (void)paxosNtfWriteCtrlRetCb(paxosId, 0, waitContext);
    return 0;
  }
#else
  (void)waitContext;
#endif
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_WRITE_CTRL: %s of paxos(paxos id = %d) db(%d) refused, no paxos instance bound.", request,
           paxosId, dbId);
  return -1;
}

}  // namespace

int32_t initPaxosModule(void) { return 0; }

int32_t finiPaxosModule(void) { return 0; }

int32_t hangPaxosInstAsync(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  return refuseUnboundInstance("hang io", dbId, paxosId, waitContext);
}

int32_t writeThroughPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  return refuseUnboundInstance("write through", dbId, paxosId, waitContext);
}

int32_t writeBackPaxosInst(int32_t dbId, int32_t paxosId, WaitContext *waitContext) {
  return refuseUnboundInstance("write back", dbId, paxosId, waitContext);
}

int32_t paxosNtfWriteCtrlRetCb(int32_t paxosId, uint32_t result, void *waitContext) {
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_WRITE_CTRL: paxos(paxos id = %d) notice kemo server write ctrl result(ret=%u).", paxosId,
           result);
  if (waitContext == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: wait result context is NULL.");
    return -1;
  }
  ntfWaitContextRet(static_cast<WaitContext *>(waitContext), result == 0 ? 0 : -1);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void paxosModuleTestAcceptWriteCtrl(bool accept) { s_testAcceptWriteCtrl.store(accept); }
#endif
