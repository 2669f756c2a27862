// Write admission control: strategy mask and current-load limit under one
// statically initialised read-write lock (g_kemoReqCtrlLock). Writers: the
// monitor's operations and the housekeeping thread; readers: any thread.
#include "transaction/req_ctrl.h"

#include <pthread.h>

#include <mutex>
#include <set>

#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "instance/paxos_binding.h"
#include "platform/dbg_log.h"
#include "state/rw_guard.h"
#include "syslib/queue/slow_timer.h"
#include "transaction/conflict_index.h"

// Decides whether a write to a database must be held back. A bit mask says which strategies are
// on: isKemoServNeedCtrlReq reads it once, then asks the predicate of each active row until one
// says yes. The cycle strategy compares a database's version plus its queued operations with a
// recorded start version, and a one-shot timer or stopCycleReqCtrl ends it. The current-load
// strategy compares the set of counted SNs with a stored limit. Mask, limit, timer id and timer
// generation share the read-write lock; the SN set has its own mutex.
pthread_rwlock_t g_kemoReqCtrlLock = PTHREAD_RWLOCK_INITIALIZER;
static uint16_t s_kemoReqCtrlInfo = 0;  // g_kemoReqCtrlInfo
static uint16_t s_maxReqCtrlNum = 0;
static int32_t s_kemoReqCtrltimerID = -1;  // g_kemoReqCtrltimerID
// Bumped by each timer start; an expiry acts only for the timer it was started with.
static uintptr_t s_timerGeneration = 0;

static std::mutex s_curReqNumLock;      // g_kemoCurReqNum_lock
// A set, not a plain counter, so a repeated add or a release without an add cannot shift the
// number.
static std::set<uint64_t> s_countedSn;  // the SNs counted in; g_kemoCurReqNum is their number

constexpr uint32_t kCycleTimerPeriod = 5;
constexpr uint32_t kCycleTimerOnce = 0;
constexpr uint64_t kCycleLimit = 1000;
constexpr uint64_t kCycleLimitWriteCache = 200;

int32_t initKemoReqCtrlMode(void) { return 0; }

int32_t finiKemoReqCtrlMode(void) { return 0; }

// Callers hold the write lock.
static void addReqCtrlBits(uint16_t bits) {
  s_kemoReqCtrlInfo = static_cast<uint16_t>(s_kemoReqCtrlInfo | bits);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: add KEMO req ctrl info (%u) successful, new req ctrl info (%u).",
           static_cast<unsigned>(bits), static_cast<unsigned>(s_kemoReqCtrlInfo));
}

static void delReqCtrlBits(uint16_t bits) {
  // The operands are promoted to int, hence the cast back to 16 bits: mask 3 without bit 1 gives
  // 2.
  s_kemoReqCtrlInfo = static_cast<uint16_t>(s_kemoReqCtrlInfo & ~bits);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: del KEMO req ctrl info (%u) successful, new req ctrl info (%u).",
           static_cast<unsigned>(bits), static_cast<unsigned>(s_kemoReqCtrlInfo));
}

void startCurReqCtrl(uint16_t limit) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  // Stored even when the strategy is already on, so a second call changes the limit in place.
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
  // Clears the mask alone. The limit and a running cycle timer stay, and that timer's expiry then
  // removes a bit that is already clear.
  s_kemoReqCtrlInfo = 0;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: clear KEMO req ctrl info (%u) successful.",
           static_cast<unsigned>(old));
}

uint16_t getKemoReqCtrlInfo(void) {
  RwReadGuard guard(&g_kemoReqCtrlLock);
  return s_kemoReqCtrlInfo;
}

bool checkReqCtrlInfo(uint16_t bits) { return (getKemoReqCtrlInfo() & bits) != 0; }

// ---- cycle strategy ----

// Caller-owned copy of the database's record; false when it is not registered.
static bool dbRecordOf(int32_t dbId, DbInstance *out) {
  list_head list;
  if (dumpDbInstById(dbId, &list) != 0) return false;
  // list_empty returns non-zero for an empty list, so a successful dump with no element still
  // counts as not registered.
  bool found = list_empty(&list) == 0;
  // The record is copied out before the list is freed, so the caller holds no pointer into it.
  if (found) *out = list_first_entry(&list, DbInstElement, list)->inst;
  freeInstElementList(&list);
  return found;
}

// Current version, start version and limit of a disk database; -1 when it
// has no figures or is not a disk database.
static int32_t getCycleReqCtrlnfo(int32_t dbId, uint64_t *current, uint64_t *start, uint64_t *limit) {
  DbInstance inst;
  if (!dbRecordOf(dbId, &inst) || inst.storeType != KEMO_DB_STORE_DISK) return -1;
  *current = inst.isSupportCache != 0 ? inst.realSnapshotVersion : inst.realDiskSnapshotVersion;
  *start = inst.cycleReqCtrlSnapshot;
  // Either kind of write cache selects the smaller window of 200 versions instead of 1000.
  bool writeCache = inst.isSupportWriteCache != 0 || isPaxosLogSupportWriteCacheByName(inst.dbName);
  *limit = writeCache ? kCycleLimitWriteCache : kCycleLimit;
  return 0;
}

static bool isNeedCycleCtrlReq(int32_t dbId) {
  if (dbId == KEMO_CFG_DB_ID) return true;  // also every create and delete of a database
  uint64_t current = 0;
  uint64_t start = 0;
  uint64_t limit = 0;
  // A database without usable figures is not held back; the same goes for a queue length that
  // cannot be read.
  if (getCycleReqCtrlnfo(dbId, &current, &start, &limit) != 0) return false;
  uint32_t queued = 0;
  if (getOpsNumFromOpsQueue(dbId, &queued) != 0) return false;
  // Queued operations count as if already applied. With start 1000 and limit 200 the bound is
  // 1200, so version 1150 with 50 queued is held back and with 49 it passes.
  uint64_t reached = current + queued;
  uint64_t bound = start + limit;
  if (reached < bound) return false;
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO_REQ_CTRL:  (startSnapshotVersion + maxReqNum) = %lu less than or equal to "
                   "(curSnapshotVersion + opsNum) = %lu need ctrl req.",
                   static_cast<unsigned long>(bound), static_cast<unsigned long>(reached));
  return true;
}

static bool isNeedCurCtrlReq(int32_t) {
  uint16_t count = getCurTotalReqNum();
  uint16_t limit = getCurReqCtrlMaxNum();
  // Reaching the limit is enough to hold back: with limit 10 the tenth counted request closes the
  // gate, and limit 0 holds back even when nothing is in flight.
  if (count < limit) return false;
  KEMO_LOG(LOG_LEVEL_WARN,
           "KEMO_REQ_CTRL:  curTotalReqNum(%u) more than or equal to maxReqNum(%u) need ctrl req.",
           static_cast<unsigned>(count), static_cast<unsigned>(limit));
  return true;
}

struct ReqCtrlStrategy {
  uint64_t bit;
  bool (*need)(int32_t dbId);
  char name[32];
};
// Rows are tried in this order. A new strategy needs its own mask bit and a row here, otherwise
// its bit has no effect.
static const ReqCtrlStrategy g_kemoServReqCtrlStrategy[] = {
    {KEMO_REQ_CTRL_CYCLE, isNeedCycleCtrlReq, "cycle ctrl req"},
    {KEMO_REQ_CTRL_CUR, isNeedCurCtrlReq, "cur ctrl req"},
};

bool isKemoServNeedCtrlReq(int32_t dbId) {
  // Works on a copy of the mask, so the lock is free again when a predicate runs; isNeedCurCtrlReq
  // takes it once more to read the limit.
  uint16_t mask = getKemoReqCtrlInfo();
  if (mask == 0) return false;
  for (const ReqCtrlStrategy &row : g_kemoServReqCtrlStrategy) {
    if ((mask & row.bit) != 0 && row.need(dbId)) return true;
  }
  return false;
}

void cycleReqCtrlTimeout(void *arg) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  // The generation passed at start tells a late expiry of a stopped timer from the current one.
  // Without it, the old expiry would end a window that was started afterwards.
  if (reinterpret_cast<uintptr_t>(arg) != s_timerGeneration || s_kemoReqCtrltimerID == -1) return;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: KEMO cycle req ctrl timeout(%u).",
           static_cast<unsigned>(s_kemoReqCtrltimerID));
  s_kemoReqCtrltimerID = -1;
  delReqCtrlBits(KEMO_REQ_CTRL_CYCLE);
}

static int32_t startCycleReqCtrlTimer(void) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  if (s_kemoReqCtrltimerID != -1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL:  KEMO cycle req ctrl timer(%u) exist.",
             static_cast<unsigned>(s_kemoReqCtrltimerID));
    // Counts as success: startCycleReqCtrl goes on to record new start versions, but the running
    // timer keeps its original end.
    return 0;
  }
  // The timer may stop itself and the stopper never waits for its callback,
  // so holding the write lock here cannot block on an expiry.
  uintptr_t generation = ++s_timerGeneration;
  // An expiry that fires at once waits for the write lock, and so sees the id stored below.
  int32_t id = CLUSTER_SLOWTIMER_StartTimer(kCycleTimerPeriod, kCycleTimerOnce, cycleReqCtrlTimeout,
                                            reinterpret_cast<void *>(generation));
  if (id == -1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: start KEMO cycle req ctrl timer failed.");
    return -1;
  }
  s_kemoReqCtrltimerID = id;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL: start KEMO cycle req ctrl timer(%u) success.",
           static_cast<unsigned>(id));
  return 0;
}

static void stopCycleReqCtrlTimer(void) {
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  if (s_kemoReqCtrltimerID == -1) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL:  KEMO cycle req ctrl timer has been stop.");
    return;
  }
  if (CLUSTER_SLOWTIMER_StopTimer(s_kemoReqCtrltimerID) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL:  stop KEMO cycle req ctrl timer(%u) failed.",
             static_cast<unsigned>(s_kemoReqCtrltimerID));
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_REQ_CTRL:  stop KEMO cycle req ctrl timer(%u) success.",
           static_cast<unsigned>(s_kemoReqCtrltimerID));
  s_kemoReqCtrltimerID = -1;
  ++s_timerGeneration;  // an expiry already under way finds itself stale
}

int32_t startCycleReqCtrl(void) {
  // The timer comes first, so that a failure leaves mask and start versions untouched and the
  // strategy is not switched on without something to end it.
  if (startCycleReqCtrlTimer() != 0) return -1;
  // Start versions are recorded before the bit is set; a check in between would otherwise measure
  // against the previous window.
  setCycleReqCtrlInfo();
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  addReqCtrlBits(KEMO_REQ_CTRL_CYCLE);
  return 0;
}

int32_t stopCycleReqCtrl(void) {
  stopCycleReqCtrlTimer();
  // Taken after the timer helper has returned, because that helper takes the same lock for writing
  // and it is not recursive.
  RwWriteGuard guard(&g_kemoReqCtrlLock);
  delReqCtrlBits(KEMO_REQ_CTRL_CYCLE);
  return 0;
}

// ---- in-flight counter ----

static bool countsInFlight(int32_t dbId) {
  DbInstance inst;
  return dbRecordOf(dbId, &inst) && inst.isSupportWriteCache != 0;
}

void addCurTotalReqNum(int32_t dbId, uint64_t serverSn) {
  // The database lookup is done before the mutex is taken, so the mutex covers the set alone.
  if (!countsInFlight(dbId)) return;
  std::lock_guard<std::mutex> guard(s_curReqNumLock);
  if (!s_countedSn.insert(serverSn).second) return;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_REQ_CTRL: after dbId %d add cur req num %u sn %lu.", dbId,
           static_cast<unsigned>(s_countedSn.size()), static_cast<unsigned long>(serverSn));
}

// Released only for an SN that was counted in, so also after its database is gone.
void reduceCurTotalReqNum(int32_t dbId, uint64_t serverSn) {
  std::lock_guard<std::mutex> guard(s_curReqNumLock);
  if (s_countedSn.erase(serverSn) == 0) return;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_REQ_CTRL: after dbId %d reduce cur req num %u sn %lu.", dbId,
           static_cast<unsigned>(s_countedSn.size()), static_cast<unsigned long>(serverSn));
}

void clearCurTotalReqNum(void) {
  std::lock_guard<std::mutex> guard(s_curReqNumLock);
  s_countedSn.clear();
}

uint16_t getCurTotalReqNum(void) {
  std::lock_guard<std::mutex> guard(s_curReqNumLock);
  // Saturates instead of wrapping: 65536 entries would otherwise read as 0 and open the gate.
  return static_cast<uint16_t>(s_countedSn.size() > UINT16_MAX ? UINT16_MAX : s_countedSn.size());
}

uint16_t getCurReqCtrlMaxNum(void) {
  RwReadGuard guard(&g_kemoReqCtrlLock);
  return s_maxReqCtrlNum;
}

#ifdef KEMO_TEST_HOOKS
void reqCtrlTestReset(void) {
  {
    RwWriteGuard guard(&g_kemoReqCtrlLock);
    if (s_kemoReqCtrltimerID != -1) (void)CLUSTER_SLOWTIMER_StopTimer(s_kemoReqCtrltimerID);
    s_kemoReqCtrltimerID = -1;
    // Makes an expiry that is already waiting for the lock stale, so it cannot touch the state of
    // the next test.
    ++s_timerGeneration;
    s_kemoReqCtrlInfo = 0;
    s_maxReqCtrlNum = 0;
  }
  clearCurTotalReqNum();
}

int32_t reqCtrlTestTimerId(void) {
  RwReadGuard guard(&g_kemoReqCtrlLock);
  return s_kemoReqCtrltimerID;
}
#endif
