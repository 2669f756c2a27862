// Write admission control: strategy mask and current-load limit under one
// statically initialised read-write lock (g_kemoReqCtrlLock). Writers: the
// monitor's operations and the housekeeping thread; readers: any thread.
#include "transaction/req_ctrl.h"

#include <pthread.h>

#include "platform/dbg_log.h"
#include "state/rw_guard.h"

pthread_rwlock_t g_kemoReqCtrlLock = PTHREAD_RWLOCK_INITIALIZER;
static uint16_t s_kemoReqCtrlInfo = 0;  // g_kemoReqCtrlInfo
static uint16_t s_maxReqCtrlNum = 0;

int32_t initKemoReqCtrlMode(void) { return 0; }

int32_t finiKemoReqCtrlMode(void) { return 0; }

// Callers hold the write lock.
static void addReqCtrlBits(uint16_t bits) {
  s_kemoReqCtrlInfo = static_cast<uint16_t>(s_kemoReqCtrlInfo | bits);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: add KEMO req ctrl info (%u) successful, new req ctrl info (%u).",
           static_cast<unsigned>(bits), static_cast<unsigned>(s_kemoReqCtrlInfo));
}

static void delReqCtrlBits(uint16_t bits) {
  s_kemoReqCtrlInfo = static_cast<uint16_t>(s_kemoReqCtrlInfo & ~bits);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: del KEMO req ctrl info (%u) successful, new req ctrl info (%u).",
           static_cast<unsigned>(bits), static_cast<unsigned>(s_kemoReqCtrlInfo));
}

void startCurReqCtrl(uint16_t limit) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  s_maxReqCtrlNum = limit;
  if ((s_kemoReqCtrlInfo & KEMO_REQ_CTRL_CUR) == 0) addReqCtrlBits(KEMO_REQ_CTRL_CUR);
}

void stopCurReqCtrl(void) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  if ((s_kemoReqCtrlInfo & KEMO_REQ_CTRL_CUR) != 0) delReqCtrlBits(KEMO_REQ_CTRL_CUR);
}

void clearKemoServReqCtrlInfo(void) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  uint16_t old = s_kemoReqCtrlInfo;
  s_kemoReqCtrlInfo = 0;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: clear KEMO req ctrl info (%u) successful.",
           static_cast<unsigned>(old));
}

uint16_t getKemoReqCtrlInfo(void) {
  RwReadGuard guard(&g_kemoReqCtrlLock);
  return s_kemoReqCtrlInfo;
}

bool checkReqCtrlInfo(uint16_t bits) { return (getKemoReqCtrlInfo() & bits) != 0; }

uint16_t getCurReqCtrlMaxNum(void) {
  RwReadGuard guard(&g_kemoReqCtrlLock);
  return s_maxReqCtrlNum;
}

#ifdef KEMO_TEST_HOOKS
void reqCtrlTestReset(void) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  s_kemoReqCtrlInfo = 0;
  s_maxReqCtrlNum = 0;
}
#endif
