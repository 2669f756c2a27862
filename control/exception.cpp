// Exception decisions: g_errExceptionTable maps an error type to its handler
// (and, for Paxos-log faults, a check and a delete). Handlers run on the
// reporting thread (a DB processor, a Paxos library thread). SQL-error records
// are under the read-write lock of g_exceptionList, Paxos-log records under
// g_kemoExceptionInfoLock; no lock is held while a handler changes state or sleeps.
#include "control/exception.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "control/housekeeping.h"
#include "instance/inst_handoff.h"
#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_list.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "syslib/cluster/cluster_events_stub.h"

namespace {

constexpr uint32_t kCodeDisk = 309;
constexpr uint32_t kCodeExec = 310;
constexpr uint32_t kCodeRecord = 311;
constexpr uint32_t kMediaFullSleepTicks = 300;  // 3 s
constexpr uint64_t kFullUsage = 100;
constexpr uint16_t kNvramFailed = 2;
constexpr uint32_t kMalformedEvent = 4;
constexpr uint16_t kPaxosLogRecordLimit = 50;  // a new record is refused above this count

struct DbSqlErrorRecord {
  list_head node;
  int32_t dbId;
  uint8_t isMalformed;
  uint32_t totalSqlErrNum;
  uint64_t lastSqlErrTime;
  uint64_t firstSqlErrTime;
};

struct DbSqlErrorList {
  list_head head;
  std::shared_mutex lock;
};

struct PaxosLogExceptionRecord {
  list_head node;
  uint16_t type;
  int32_t id;
};

struct PaxosLogExceptionList {
  list_head head;
  uint16_t count;
};

}  // namespace

// Both lists are usable from process start (their locks are static and are
// never destroyed), so a late report during a roll-back finds an empty list
// instead of a destroyed lock.
DbSqlErrorList g_exceptionList{LIST_HEAD_INIT(g_exceptionList.head), {}};
PaxosLogExceptionList g_kemoExceptionInfo{LIST_HEAD_INIT(g_kemoExceptionInfo.head), 0};
std::mutex g_kemoExceptionInfoLock;

#ifdef KEMO_TEST_HOOKS
static std::atomic<uint64_t (*)(void)> s_testClock{nullptr};
static std::atomic<void (*)(uint32_t)> s_testSleep{nullptr};

void exceptionTestSetClock(uint64_t (*nowNs)(void)) { s_testClock.store(nowNs); }
void exceptionTestSetSleep(void (*sleepTicks)(uint32_t ticks)) { s_testSleep.store(sleepTicks); }
#endif

static uint64_t nowNanoSeconds() {
#ifdef KEMO_TEST_HOOKS
  uint64_t (*clock)(void) = s_testClock.load();
  if (clock != nullptr) return clock();
#endif
  return DRUK_GetNanoSecond();
}

static void sleepTicks(uint32_t ticks) {
#ifdef KEMO_TEST_HOOKS
  void (*sleep)(uint32_t) = s_testSleep.load();
  if (sleep != nullptr) {
    sleep(ticks);
    return;
  }
#endif
  DRUK_sleep(ticks);
}

// ---- handlers -----------------------------------------------------------------------------

static int32_t prcocessDiskError(void *) {
  KEMO_LOGC(LOG_LEVEL_ERR, kCodeDisk, "Maybe sqlite disk error, need elect master.");
  setKemoServState(KEMO_ABNORMAL_STATE);
  return 0;
}

// A failed read changes nothing; a failed write is fatal only when the NVRAM
// copy it may have gone to is known to have failed.
static int32_t prcocessExcuteError(void *argument) {
  auto *context = static_cast<const DbProcReqContextHead *>(argument);
  if (context == nullptr || context->opType == 1) {
    KEMO_LOGC(LOG_LEVEL_INFO, kCodeExec, "SQL_EXCEPTION: exec sql statement failed.");
    return 0;
  }
  if (isStartFeatureIncludeNvram()) {
    uint16_t nvramState = 0xFFFF;
    (void)getNvramState(&nvramState);
    KEMO_LOGC(LOG_LEVEL_INFO, kCodeExec, "SQL_EXCEPTION: nvram state %u", static_cast<unsigned>(nvramState));
    if (nvramState == kNvramFailed) setKemoServState(KEMO_ABNORMAL_STATE);
  }
  return 0;
}

// Frees what it can (the applied Paxos logs), then looks again: a medium that
// is still full makes the server abnormal, otherwise the node gives up its
// configuration and the monitor configures it again.
static int32_t procMediaFullError(void *argument) {
  auto *context = static_cast<const DbProcReqContextHead *>(argument);
  uint16_t mode = context != nullptr ? context->processorMode : 0xFFFF;
  processHandleLogDelete();
  sleepTicks(kMediaFullSleepTicks);
  uint64_t usage = 0;
  int32_t ret = -1;
  if (mode == 0) {
    ret = getDiskRatio(&usage);
  } else if (mode == 1) {
    ret = getWriteCacheRatio(&usage);
  }
  if (ret != 0) usage = 0;
  if (usage == kFullUsage) {
    KEMO_LOGC(LOG_LEVEL_ERR, kCodeExec, "Media(%u) full set kemo state abnormal",
              static_cast<unsigned>(mode));
    setKemoServState(KEMO_ABNORMAL_STATE);
  } else {
    kemoServMonRestEpoch();
  }
  return 0;
}

static int32_t procSqliteFileErr(void *) { return 0; }

static int32_t procSqliteMalformedErr(void *argument) {
  if (argument != nullptr) addDbSqlErrorNum(static_cast<const DbProcReqContextHead *>(argument)->dbId);
  KEMO_LOGC(LOG_LEVEL_ERR, kCodeDisk, "Db is malformed, need elect master.");
  kemoServMonRestEpoch();
  setKemoServState(KEMO_READY_STATE);
  (void)sendKemoErrorCodeEvent(kMalformedEvent, nullptr, 0);
  return 0;
}

static int32_t procPaxosLogFileError(void *argument) {
  if (argument == nullptr) return -1;
  int32_t id = *static_cast<const int32_t *>(argument);
  {
    std::lock_guard<std::mutex> guard(g_kemoExceptionInfoLock);
    if (g_kemoExceptionInfo.count > kPaxosLogRecordLimit) {
      KEMO_LOGC(LOG_LEVEL_WARN, kCodeExec, "KEMO_EXCEPTION: the number of exception record is %d.",
                static_cast<int>(g_kemoExceptionInfo.count));
      return -1;
    }
    auto *record = static_cast<PaxosLogExceptionRecord *>(allocKemoMem(sizeof(PaxosLogExceptionRecord)));
    if (record == nullptr) {
      KEMO_LOGC(LOG_LEVEL_WARN, kCodeExec, "KEMO_EXCEPTION: alloc mem fail, ret=%d.", -1);
      return -1;
    }
    record->type = KEMO_EXCEPT_PAXOS_LOG_FILE;
    record->id = id;
    g_kemoExceptionInfo.count++;
    list_add_tail(&record->node, &g_kemoExceptionInfo.head);
  }
  KEMO_LOGC(LOG_LEVEL_WARN, kCodeExec, "KEMO_EXCEPTION: paxos log file exception, dbid=%d.", id);
  return 0;
}

// The Paxos instance id is not used: records hold the database id that the
// Paxos library reports for its instance.
static int32_t isExistThePaxosLogFileExcepiton(int32_t dbId, int32_t, uint8_t *answer) {
  std::lock_guard<std::mutex> guard(g_kemoExceptionInfoLock);
  PaxosLogExceptionRecord *record;
  list_for_each_entry(record, &g_kemoExceptionInfo.head, node) {
    if (record->id == dbId) {
      if (answer != nullptr) *answer = 1;
      KEMO_LOGC(LOG_LEVEL_INFO, kCodeExec, "KEMO_EXCEPTION: paxos log file(id=%d) is exception.", dbId);
      break;
    }
  }
  return 0;
}

static int32_t deletePaxosLogFileError(int32_t dbId, int32_t) {
  std::lock_guard<std::mutex> guard(g_kemoExceptionInfoLock);
  PaxosLogExceptionRecord *record;
  PaxosLogExceptionRecord *next;
  list_for_each_entry_safe(record, next, &g_kemoExceptionInfo.head, node) {
    if (record->id != dbId) continue;
    list_del(&record->node);
    freeKemoMemSub(record);
    g_kemoExceptionInfo.count--;
    KEMO_LOGC(LOG_LEVEL_WARN, kCodeExec, "KEMO_EXCEPTION: paxos log file exception, dbid=%d.", dbId);
  }
  return 0;
}

const ExceptionEntry g_errExceptionTable[6] = {
    {KEMO_EXCEPT_DISK, prcocessDiskError, nullptr, nullptr},
    {KEMO_EXCEPT_SQL_EXEC, prcocessExcuteError, nullptr, nullptr},
    {KEMO_EXCEPT_MEDIA_FULL, procMediaFullError, nullptr, nullptr},
    {KEMO_EXCEPT_SQLITE_FILE, procSqliteFileErr, nullptr, nullptr},
    {KEMO_EXCEPT_MALFORMED, procSqliteMalformedErr, nullptr, nullptr},
    {KEMO_EXCEPT_PAXOS_LOG_FILE, procPaxosLogFileError, isExistThePaxosLogFileExcepiton,
     deletePaxosLogFileError},
};

static const ExceptionEntry *findExceptionEntry(uint32_t errorType) {
  for (const ExceptionEntry &entry : g_errExceptionTable) {
    if (entry.errorType == errorType) return &entry;
  }
  return nullptr;
}

int32_t processException(uint32_t errorType, void *argument) {
  const ExceptionEntry *entry = findExceptionEntry(errorType);
  if (entry == nullptr) {
    KEMO_LOGC(LOG_LEVEL_ERR, kCodeRecord, "Unknown error (%u).", errorType);
    return -1;
  }
  if (entry->handler == nullptr) return -1;
  return entry->handler(argument);
}

int32_t isCheckExistTheExcepiton(int32_t dbId, int32_t paxosId, uint32_t errorType) {
  const ExceptionEntry *entry = findExceptionEntry(errorType);
  if (entry == nullptr || entry->check == nullptr) return 0;
  uint8_t answer = 0;
  (void)entry->check(dbId, paxosId, &answer);
  return answer;
}

int32_t deleteException(int32_t dbId, int32_t paxosId, uint32_t errorType) {
  const ExceptionEntry *entry = findExceptionEntry(errorType);
  if (entry == nullptr || entry->remove == nullptr) return 0;
  return entry->remove(dbId, paxosId);
}

// ---- SQL-error records ----------------------------------------------------------------------

// Caller holds the lock of g_exceptionList.
static DbSqlErrorRecord *findSqlErrorRecord(int32_t dbId) {
  DbSqlErrorRecord *record;
  list_for_each_entry(record, &g_exceptionList.head, node) {
    if (record->dbId == dbId) return record;
  }
  return nullptr;
}

// A corrupt database counts once per incident: further reports count only
// after its stop cleared isMalformed and 3 s have passed since the last
// counted one; a report after 24 h starts a new window.
void addDbSqlErrorNum(int32_t dbId) {
  uint64_t now = nowNanoSeconds();
  std::unique_lock<std::shared_mutex> guard(g_exceptionList.lock);
  DbSqlErrorRecord *record = findSqlErrorRecord(dbId);
  if (record != nullptr) {
    if (now - record->lastSqlErrTime > g_min_add_interval_time && record->isMalformed != 1) {
      record->totalSqlErrNum++;
      record->isMalformed = 1;
      record->lastSqlErrTime = now;
    }
    if (now - record->firstSqlErrTime > g_min_refresh_interval_time) {
      record->isMalformed = 1;
      record->totalSqlErrNum = 1;
      record->lastSqlErrTime = now;
      record->firstSqlErrTime = now;
    }
    KEMO_LOGC(LOG_LEVEL_INFO, kCodeRecord,
              "Add exception info, dbId:%d, isMalformed=%u, totalSqlErrNum:%d, lastSqlErrTime:%lu, "
              "firstSqlErrTime:%lu.",
              dbId, static_cast<unsigned>(record->isMalformed), static_cast<int>(record->totalSqlErrNum),
              static_cast<unsigned long>(record->lastSqlErrTime),
              static_cast<unsigned long>(record->firstSqlErrTime));
    return;
  }
  record = static_cast<DbSqlErrorRecord *>(allocKemoMem(sizeof(DbSqlErrorRecord)));
  if (record == nullptr) return;
  record->dbId = dbId;
  record->isMalformed = 1;
  record->totalSqlErrNum = 1;
  record->lastSqlErrTime = now;
  record->firstSqlErrTime = now;
  list_add_tail(&record->node, &g_exceptionList.head);
  KEMO_LOGC(LOG_LEVEL_INFO, kCodeRecord,
            "Create exception info, dbId:%d, isMalformed=%u, totalSqlErrNum:%d, lastSqlErrTime:%lu, "
            "firstSqlErrTime:%lu.",
            dbId, 1u, 1, static_cast<unsigned long>(now), static_cast<unsigned long>(now));
}

uint8_t isDbMalformedStatus(int32_t dbId) {
  std::shared_lock<std::shared_mutex> guard(g_exceptionList.lock);
  const DbSqlErrorRecord *record = findSqlErrorRecord(dbId);
  return record != nullptr ? record->isMalformed : 0;
}

void setDbMalformedStatus(int32_t dbId, uint8_t status) {
  std::unique_lock<std::shared_mutex> guard(g_exceptionList.lock);
  DbSqlErrorRecord *record = findSqlErrorRecord(dbId);
  if (record != nullptr) record->isMalformed = status;
}

bool isDbSqlErrorUpperLimit(int32_t dbId) {
  std::shared_lock<std::shared_mutex> guard(g_exceptionList.lock);
  const DbSqlErrorRecord *record = findSqlErrorRecord(dbId);
  return record != nullptr && record->totalSqlErrNum >= g_max_sql_error_limit;
}

void delDbSqlInfo(int32_t dbId) {
  std::unique_lock<std::shared_mutex> guard(g_exceptionList.lock);
  DbSqlErrorRecord *record = findSqlErrorRecord(dbId);
  if (record == nullptr) return;
  KEMO_LOGC(LOG_LEVEL_INFO, kCodeRecord,
            "Delete exception info, dbId:%d, isMalformed=%u, totalSqlErrNum:%d, lastSqlErrTime:%lu, "
            "firstSqlErrTime:%lu.",
            dbId, static_cast<unsigned>(record->isMalformed), static_cast<int>(record->totalSqlErrNum),
            static_cast<unsigned long>(record->lastSqlErrTime),
            static_cast<unsigned long>(record->firstSqlErrTime));
  list_del(&record->node);
  freeKemoMemSub(record);
}

#ifdef KEMO_TEST_HOOKS
bool exceptionTestGetSqlError(int32_t dbId, DbSqlErrorView *out) {
  std::shared_lock<std::shared_mutex> guard(g_exceptionList.lock);
  const DbSqlErrorRecord *record = findSqlErrorRecord(dbId);
  if (record == nullptr || out == nullptr) return false;
  *out = {record->isMalformed, record->totalSqlErrNum, record->lastSqlErrTime, record->firstSqlErrTime};
  return true;
}
#endif

// ---- lifecycle ------------------------------------------------------------------------------

static void freePaxosLogRecords() {
  std::lock_guard<std::mutex> guard(g_kemoExceptionInfoLock);
  PaxosLogExceptionRecord *record;
  PaxosLogExceptionRecord *next;
  list_for_each_entry_safe(record, next, &g_kemoExceptionInfo.head, node) {
    list_del(&record->node);
    freeKemoMemSub(record);
  }
  INIT_LIST_HEAD(&g_kemoExceptionInfo.head);
  g_kemoExceptionInfo.count = 0;
}

static void freeSqlErrorRecords() {
  std::unique_lock<std::shared_mutex> guard(g_exceptionList.lock);
  DbSqlErrorRecord *record;
  DbSqlErrorRecord *next;
  list_for_each_entry_safe(record, next, &g_exceptionList.head, node) {
    list_del(&record->node);
    freeKemoMemSub(record);
  }
  INIT_LIST_HEAD(&g_exceptionList.head);
}

// Starts with both registries empty (records left by an earlier run of the
// row are freed, not leaked).
// The SQL executor (storage) raises its exceptions through the hand-off.
// The DB instance manager reads and clears the records through its hand-offs.
void setInstFaultHandOffs(bool on) {
  InstHandOffs &h = g_instHandOffs;
  setServHandOff(h.isDbMalformed, isDbMalformedStatus, on);
  setServHandOff(h.setDbMalformed, setDbMalformedStatus, on);
  setServHandOff(h.isDbSqlErrorLimit, isDbSqlErrorUpperLimit, on);
  setServHandOff(h.delDbSqlInfo, delDbSqlInfo, on);
  setServHandOff(h.isExceptionRecorded, isCheckExistTheExcepiton, on);
  setServHandOff(h.deleteException, deleteException, on);
}

int32_t initExceptModule(void) {
  freePaxosLogRecords();
  freeSqlErrorRecords();
  setServHandOff(g_servHandOffs.processException, processException, true);
  setInstFaultHandOffs(true);
  return 0;
}

int32_t exitExceptModule(void) {
  setServHandOff(g_servHandOffs.processException, processException, false);
  setInstFaultHandOffs(false);
  freePaxosLogRecords();
  freeSqlErrorRecords();
  return 0;
}
