// Housekeeping thread and device-usage measurement. The thread is the only
// caller of the tick rows; the start flow flips its run flag and the init row
// its exit flag (atomics); s_logManagerSem wakes it, s_logManagerDone tells
// the stop that it has ended. Measurements run on the housekeeping thread and
// on DB processors and share "/tmp/ratio.log", so s_ratioLock makes them
// take turns.
#include "control/housekeeping.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

#include "control/upgrade.h"
#include "control/write_cache.h"
#include "instance/inst_manager.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_list.h"
#include "state/serv_state.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cls_monitor.h"
#include "syslib/paxos/paxos.h"
#include "transaction/req_ctrl.h"

namespace {
constexpr uint32_t RATIO_LINE_SIZE = 256;
constexpr uint32_t DF_OUTPUT_MAX = 64 * 1024;
constexpr uint32_t DF_USAGE_COLUMN = 5;
constexpr mode_t RATIO_FILE_MODE = 0660;
constexpr int32_t EXIT_WAIT_SECONDS = 30;

typedef int32_t (*MeasureFunc)(const char *, uint64_t *);
typedef int32_t (*MonOpQueueFunc)(uint32_t, uint32_t, uint32_t, void *, uint32_t);
typedef void (*TickSleepFunc)(uint32_t);

}  // namespace

// Periods are in ticks, so with the 10 ms tick 50 is about half a second, 6000 a minute and 30000
// five minutes, plus the time the handlers take. The longer periods are multiples of the shorter
// ones: tick 6000 runs the first four rows, tick 30000 all five, in this order on the one thread.
const LogManagerCtrl logManagerCtrl[KEMO_LOG_MANAGER_ROWS] = {
    {50, processHandleCheckNvramRatio}, {50, processHandleCheckReqCtrl}, {50, processHandleWriteThtoughCtrl},
    {6000, processHandleLogDelete},     {30000, kemoProcessDegradeDb},
};

// The bands adjoin and exclude their upper bound, so a reading from 0 to 99 matches exactly one
// row: 70 gives level 30, 85 gives 20. The fuller the NVRAM, the lower the level and the fewer
// requests in flight.
const ReqCtrlCondition curReqCtrlCondition[KEMO_REQ_CTRL_CONDITIONS] = {
    {0, 70, KEMO_REQ_CTRL_LEVEL_OFF, isMeetReqCtrlCondition, handleCurReqCtrl},
    {70, 80, 30, isMeetReqCtrlCondition, handleCurReqCtrl},
    {80, 90, 20, isMeetReqCtrlCondition, handleCurReqCtrl},
    {90, 100, 10, isMeetReqCtrlCondition, handleCurReqCtrl},
};

static sem_t s_logManagerSem;                               // g_kemoServLogManagerSem
static sem_t s_logManagerDone;                              // posted by the thread as it ends
static std::atomic<uint8_t> s_logManagerTRunFlag{0};        // g_logManagerTRunFlag
static std::atomic<uint8_t> s_logManagerThreadExitFlag{0};  // g_logManagerThreadExitFlag
// Copy of the thread's own counter for readers on other threads. The thread only writes it, so its
// value never steers the schedule.
static std::atomic<uint64_t> s_tickCount{0};
#ifdef KEMO_TEST_HOOKS
// Tests wait on the tick count through this pair instead of polling it.
static std::mutex s_tickCountLock;
static std::condition_variable s_tickCountCv;
#endif
static std::mutex s_ratioLock;

// Called without a null check, here and for s_tickSleep, so both must always hold a function; the
// test setters turn null back into the default.
static std::atomic<MonOpQueueFunc> s_queueMonOp{addClsMonOpToQueue};
static std::atomic<TickSleepFunc> s_tickSleep{DRUK_sleep};
#ifdef KEMO_TEST_HOOKS
static std::atomic<MeasureFunc> s_testMeasure{nullptr};
static std::atomic<const char *> s_testDfProgram{nullptr};
static std::atomic<const char *> s_testRatioFile{nullptr};
static std::atomic<uint32_t> s_testLogDeletes{0};
#endif

// ---- the thread -----------------------------------------------------------------

// Waits for a post, again after a signal; other errors fall through.
static void waitLogManagerSem(sem_t *sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

void runLogManagerTick(uint64_t counter) {
  for (const LogManagerCtrl &row : logManagerCtrl) {
    // The period is a divisor and must not be 0. Counter 0 is a multiple of every period, which is
    // why the first tick runs every row.
    if (row.handler != nullptr && counter % row.period == 0) row.handler();
  }
}

// The counter lives here and never resets: rows keep their phase across a
// disable and re-enable, and all of them run on the first tick.
static void *logManagerProcThread(void *) {
  // Parks until the first post, which comes from either startHandleLogDelete or exitLogManager;
  // the loop then reads the flags to learn which.
  waitLogManagerSem(&s_logManagerSem);
  uint64_t counter = 0;
  for (;;) {
    // Tested before the run flag, so a stop ends the thread even while the periodic work is
    // enabled. The post on s_logManagerDone has to be the thread's last use of the semaphores,
    // because exitLogManager destroys both as soon as it receives it.
    if (s_logManagerThreadExitFlag.load() != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "Log manager process thread has been exited.");
      (void)sem_post(&s_logManagerDone);
      return nullptr;
    }
    if (s_logManagerTRunFlag.load() == 1) {
      runLogManagerTick(counter);
      // The sleep follows the handlers, so a tick lasts their run time plus one sleep, and a slow
      // handler delays the other rows instead of making them skip a turn.
      s_tickSleep.load()(1);
      counter++;
      s_tickCount.store(counter);
#ifdef KEMO_TEST_HOOKS
      { std::lock_guard<std::mutex> guard(s_tickCountLock); }
      // Taking and dropping the lock just before this closes a gap: a waiter that has tested the
      // old count but is not yet blocked still holds the lock, so the notify cannot slip past it.
      s_tickCountCv.notify_all();
#endif
    } else {
      // Posts can pile up, for example when start is called while the thread is already running.
      // Such a leftover only makes this wait return early; the loop finds the run flag still 0 and
      // waits again.
      waitLogManagerSem(&s_logManagerSem);
    }
  }
}

// Flags and semaphores must be ready before the thread is created, since it uses them at once.
// Each failure path destroys the semaphores set up so far, so a caller that gets -1 has nothing to
// undo.
int32_t initLogManager(void) {
  s_logManagerThreadExitFlag.store(0);
  s_logManagerTRunFlag.store(0);
  s_tickCount.store(0);
  if (sem_init(&s_logManagerSem, 0, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init log manager semaphore failed.");
    return -1;
  }
  if (sem_init(&s_logManagerDone, 0, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init log manager semaphore failed.");
    (void)sem_destroy(&s_logManagerSem);
    return -1;
  }
  uint64_t threadId = 0;
  if (DRUK_CreateThread(logManagerProcThread, nullptr, &threadId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create log manager process thread failed.");
    (void)sem_destroy(&s_logManagerSem);
    (void)sem_destroy(&s_logManagerDone);
    return -1;
  }
  return 0;
}

// The thread may be parked on the semaphore: it is woken to see the exit
// flag, and the semaphores go only once it has said it ended. A thread stuck
// in a handler past the wait keeps them (leaked, never destroyed under it).
int32_t exitLogManager(void) {
  // The flag is set before the post, so a thread woken by that post is sure to see it.
  s_logManagerThreadExitFlag.store(1);
  (void)sem_post(&s_logManagerSem);
  struct timespec deadline = {};
  (void)clock_gettime(CLOCK_REALTIME, &deadline);
  // sem_timedwait takes an absolute CLOCK_REALTIME time, so retrying after a signal does not
  // lengthen the total wait.
  deadline.tv_sec += EXIT_WAIT_SECONDS;
  int ret = 0;
  while ((ret = sem_timedwait(&s_logManagerDone, &deadline)) != 0 && errno == EINTR) {
  }
  // A thread that did not end is reported in the log only; the caller still gets 0.
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Log manager process thread did not end.");
    return 0;
  }
  (void)sem_destroy(&s_logManagerSem);
  (void)sem_destroy(&s_logManagerDone);
  return 0;
}

int32_t startHandleLogDelete(void) {
  // Set before the post, otherwise the woken thread could read 0 and park again.
  s_logManagerTRunFlag.store(1);
  (void)sem_post(&s_logManagerSem);
  return 0;
}

int32_t stopHandleLogDelete(void) {
  // Does not wait for the thread: a tick already under way runs its remaining handlers after this
  // returns. No post is needed, as the thread parks itself on its next turn.
  s_logManagerTRunFlag.store(0);
  return 0;
}

// ---- device usage -------------------------------------------------------------------

bool parseDfUsage(const char *output, const char *device, uint64_t *usage) {
  // An empty device name is refused because strstr finds an empty string in every line.
  if (output == nullptr || device == nullptr || device[0] == '\0' || usage == nullptr) return false;
  const char *line = output;
  while (*line != '\0') {
    size_t lineLength = strcspn(line, "\n");
    const char *found = strstr(line, device);
    // strstr searches all the remaining text, not just this line, so a hit beyond the line's end
    // belongs to a later line and this one is passed over.
    if (found != nullptr && found < line + lineLength) {
      // The fifth whitespace-separated column of this line, without "%".
      const char *p = line;
      const char *end = line + lineLength;
      char column[32] = {};
      // Each turn skips blanks and then steps over one word, leaving start and p around column n.
      // For "/dev/md200 1000 420 580 42% /mnt" the fifth turn encloses "42%", and copying without
      // the "%" gives "42", so usage becomes 42.
      for (uint32_t n = 1; n <= DF_USAGE_COLUMN; n++) {
        while (p < end && (*p == ' ' || *p == '\t')) p++;
        const char *start = p;
        while (p < end && *p != ' ' && *p != '\t') p++;
        // No characters were left for column n: the line is too short. This ends the whole search,
        // so later lines naming the device are not tried.
        if (start == p) return false;
        if (n == DF_USAGE_COLUMN) {
          size_t k = 0;
          for (const char *c = start; c < p; c++) {
            if (*c == '%') continue;
            // Keeps the last byte of the zeroed array as the terminator; a column of more than 31
            // characters is rejected, not cut.
            if (k + 1 >= sizeof(column)) return false;
            column[k++] = *c;
          }
        }
      }
      // Catches a column that was only "%" or is not a plain number, such as "-".
      // DRUK_IsUnsignedNumbericStr answers 0 for a number. *usage is written only after this test.
      if (column[0] == '\0' || DRUK_IsUnsignedNumbericStr(column) != 0) return false;
      *usage = DRUK_StrToU64(column);
      return true;
    }
    line += lineLength;
    // The last line may end at the NUL without a newline, and then the loop stops there.
    if (*line == '\n') line++;
  }
  return false;
}

static void dfProgramAndRatioFile(const char **program, const char **ratioFile) {
  *program = KEMO_DF_PROGRAM;
  *ratioFile = KEMO_RATIO_FILE;
#ifdef KEMO_TEST_HOOKS
  const char *testProgram = s_testDfProgram.load();
  const char *testFile = s_testRatioFile.load();
  if (testProgram != nullptr) *program = testProgram;
  if (testFile != nullptr) *ratioFile = testFile;
#endif
}

// The whole output of the measuring program (at most DF_OUTPUT_MAX - 1
// bytes), NUL-terminated; false when the file cannot be read.
static bool readDfOutput(const char *path, char *buffer, uint32_t size) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint32_t stored = 0;
  // stored stays below size, so there is always room for the NUL. One read may return only part of
  // the file, hence the loop.
  while (stored + 1 < size) {
    ssize_t n = read(fd, buffer + stored, size - 1 - stored);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and whatever was read so far is still handed to
    // the parser.
    if (n <= 0) break;
    stored += static_cast<uint32_t>(n);
  }
  buffer[stored] = '\0';
  (void)close(fd);
  return true;
}

// The measurement passes through the ratio file as the platform's tools
// expect: df's output, then the one usage line. The file sits in a shared
// directory, so it is never followed through a link.
static int32_t measureWithDf(const char *device, uint64_t *usage) {
  // Must run under s_ratioLock, since both the ratio file and the static buffer are shared. The
  // value returned is the one read back from the file, not the parsed one directly.
  const char *program = nullptr;
  const char *ratioFile = nullptr;
  dfProgramAndRatioFile(&program, &ratioFile);
  // A ratio file that cannot be opened safely (a link planted in its
  // place) would let df's output go to the server's own output instead.
  int fd = open(ratioFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, RATIO_FILE_MODE);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_RATIO: fail to open file /tmp/ratio.log.");
    return -1;
  }
  (void)close(fd);
  const char *argv[] = {program, device, nullptr};
  int status = DRUK_Execute(argv, ratioFile, DRUK_OUT_BOTH);
  // 127: the child could not execute the program.
  if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
    // Saved first, because the formatting and logging below may change errno.
    int error = errno;
    char command[RATIO_LINE_SIZE] = {};
    (void)snprintf_s(command, sizeof(command), sizeof(command) - 1, "%s %s", program, device);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_RATIO:Fail to check mem ratio errno(%d).", error);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_RATIO:Fail to check mem ratio:ret(%d), cmd(%s)", status, command);
    return -1;
  }
  // Static to keep 64 KiB off the stack of the calling thread.
  static char s_output[DF_OUTPUT_MAX];  // under s_ratioLock
  uint64_t parsed = 0;
  // Exit codes other than 127 are not treated as failures above; whether the output holds a usable
  // line decides.
  bool found = readDfOutput(ratioFile, s_output, sizeof(s_output)) && parseDfUsage(s_output, device, &parsed);
  // Truncated even when nothing was found, so df's output never stays behind to be taken for a
  // reading. The file is then empty and the read-back below ends in -1.
  fd = open(ratioFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, RATIO_FILE_MODE);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_RATIO: fail to open file /tmp/ratio.log.");
    return -1;
  }
  if (found) {
    char line[RATIO_LINE_SIZE] = {};
    int length =
        snprintf_s(line, sizeof(line), sizeof(line) - 1, "%llu\n", static_cast<unsigned long long>(parsed));
    if (length > 0) (void)DRUK_write(fd, line, static_cast<uint32_t>(length));
  }
  // The mode given to open applies only when the file is created and is narrowed by the umask, so
  // it is set explicitly here. A failure is logged but does not spoil the measurement.
  if (fchmod(fd, RATIO_FILE_MODE) != 0) {
    int error = errno;
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_RATIO:Fail to chmod mem ratio errno(%d).", error);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_RATIO:Fail to chmod mem ratio ret(%d)", -1);
  }
  (void)close(fd);
  fd = open(ratioFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_RATIO: fail to open file /tmp/ratio.log.");
    return -1;
  }
  char line[RATIO_LINE_SIZE] = {};
  int32_t result = -1;  // a reading that read nothing is no usage of 0 %
  if (DRUK_readline(fd, line, sizeof(line)) != nullptr) {
    size_t length = strlen(line);
    // Drops the newline written above: "42\n" becomes "42", which the number check then accepts.
    if (length > 0) line[length - 1] = '\0';
    if (line[0] != '\0' && DRUK_IsUnsignedNumbericStr(line) == 0) {
      *usage = DRUK_StrToU64(line);
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_DBG, KEMO_LOG_CODE, "KEMO_RATIO:mem ratio is %llu",
                       static_cast<unsigned long long>(*usage));
      result = 0;
    }
  }
  (void)close(fd);
  return result;
}

int32_t checkMediaRatio(const char *device, uint64_t *usage) {
  if (device == nullptr || usage == nullptr) return -1;
#ifdef KEMO_TEST_HOOKS
  MeasureFunc measure = s_testMeasure.load();
  // A test measure answers before the lock is taken, so it is not serialised and touches no file.
  if (measure != nullptr) return measure(device, usage);
#endif
  std::lock_guard<std::mutex> guard(s_ratioLock);
  return measureWithDf(device, usage);
}

int32_t getWriteCacheRatio(uint64_t *usage) { return checkMediaRatio(KEMO_NVRAM_DEVICE, usage); }

int32_t getDiskRatio(uint64_t *usage) { return checkMediaRatio(KEMO_RAID_DEVICE, usage); }

// ---- Paxos logs -------------------------------------------------------------------------

int32_t processDBLogDelete(void) {
#ifdef KEMO_TEST_HOOKS
  s_testLogDeletes.fetch_add(1);
#endif
  list_head insts;
  if (getAllDBInsts(&insts) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "get all instance info fail.");
    return -1;
  }
  list_head *pos = nullptr;
  list_for_each(pos, &insts) {
    // Points into the list element, so it is valid only until freeInstElementList below.
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->storeType != KEMO_DB_STORE_DISK) continue;
    int32_t ret = paxosRemoveLogs(inst->paxosId);
    // Having nothing to remove counts as success. A real failure is logged and the loop goes on,
    // so one database cannot keep the others' logs from being removed, and the function still
    // returns 0.
    if (ret == 0 || ret == PAXOS_NOTHING_TO_REMOVE) {
      KEMO_LOG(LOG_LEVEL_DBG, "remove paxos log success, paxos return (%d), delete log of dbName is (%s).",
               ret, inst->dbName);
    } else {
      KEMO_LOG(LOG_LEVEL_INFO, "remove paoxs log failed, paxos return (%d), delete log of dbName is (%s).",
               ret, inst->dbName);
    }
  }
  freeInstElementList(&insts);
  return 0;
}

void processHandleLogDelete(void) {
  uint16_t state = getKemoServState();
  // Both callers, the minute row and the NVRAM row, pass through this check, so high NVRAM usage
  // does not force a deletion in other states.
  if (state != KEMO_NORMAL_STATE && state != KEMO_UPGRADE_STATE) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server state {%u} is not normal, do not delete log now.",
             static_cast<unsigned>(state));
    return;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO server clear log now, kemoServerState=%u.", static_cast<unsigned>(state));
  if (processDBLogDelete() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "process db log delete failed.");
  }
}

// ---- NVRAM rows -----------------------------------------------------------------------------

void processHandleCheckNvramRatio(void) {
  uint64_t usage = 0;
  // A failed measurement is treated like low usage. From 60 % on, logs are freed at this row's
  // half-second pace instead of once a minute.
  if (getWriteCacheRatio(&usage) != 0 || usage < KEMO_NVRAM_FREE_LOG_RATIO) return;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_RATIO:mem ratio is %llu", static_cast<unsigned long long>(usage));
  processHandleLogDelete();
}

bool isMeetReqCtrlCondition(uint64_t usage, uint16_t low, uint16_t high) {
  // With the upper bound left out, neighbouring bands can share a limit: 80 fails the band 70 to
  // 80 and passes 80 to 90.
  return low <= usage && usage < high;
}

void handleCurReqCtrl(uint16_t level) {
  if (level == KEMO_REQ_CTRL_LEVEL_OFF) {
    stopCurReqCtrl();
  } else {
    startCurReqCtrl(level);
  }
}

void processHandleCheckReqCtrl(void) {
  uint64_t usage = 0;
  // Without a reading the level set earlier stays in force.
  if (getWriteCacheRatio(&usage) != 0) return;
  for (const ReqCtrlCondition &row : curReqCtrlCondition) {
    if (row.test(usage, row.low, row.high)) {
      // The level is applied on every run, even when the band has not changed since the last one.
      row.action(row.level);
      return;
    }
  }
}

void processHandleWriteThtoughCtrl(void) {
  bool nvramReason = isExistWriteThrough(KEMO_WT_REASON_NVRAM);
  uint64_t usage = 0;
  if (getWriteCacheRatio(&usage) != 0) return;
  // The gap between the two thresholds keeps the mode from flapping. At 90 write through is
  // requested; once that reason is recorded, readings from 70 to 89 change nothing, and only 69 or
  // less asks for write back. A request that could not be queued is only logged, and the next run
  // tests the condition again.
  if (usage >= KEMO_NVRAM_WRITE_THROUGH_RATIO && !nvramReason) {
    if (s_queueMonOp.load()(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_WRITE_THROUGH, nullptr, 0) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: send write through failed ratio: %llu",
               static_cast<unsigned long long>(usage));
    }
  } else if (usage < KEMO_NVRAM_WRITE_BACK_RATIO && nvramReason) {
    if (s_queueMonOp.load()(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_WRITE_BACK, nullptr, 0) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_WRITE_CTRL: send write back failed ratio: %llu",
               static_cast<unsigned long long>(usage));
    }
  }
}

#ifdef KEMO_TEST_HOOKS
void housekeepingTestSetMeasure(MeasureFunc measure) { s_testMeasure.store(measure); }

void housekeepingTestSetDf(const char *program, const char *ratioFile) {
  s_testDfProgram.store(program);
  s_testRatioFile.store(ratioFile);
}

uint32_t housekeepingTestLogDeleteCount(void) { return s_testLogDeletes.load(); }

void housekeepingTestSetMonOpQueue(MonOpQueueFunc queueOp) {
  s_queueMonOp.store(queueOp != nullptr ? queueOp : addClsMonOpToQueue);
}

void housekeepingTestSetTickSleep(TickSleepFunc sleepTicks) {
  s_tickSleep.store(sleepTicks != nullptr ? sleepTicks : DRUK_sleep);
}

uint64_t housekeepingTestTickCount(void) { return s_tickCount.load(); }

bool housekeepingTestWaitTickCount(uint64_t n, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(s_tickCountLock);
  // The condition is tested before blocking, so a count that already equals n returns true at
  // once.
  return s_tickCountCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [n] { return s_tickCount.load() == n; });
}

// Leaves the tick count and the thread's flags alone; initLogManager resets those.
void housekeepingTestReset(void) {
  s_testMeasure.store(nullptr);
  s_testDfProgram.store(nullptr);
  s_testRatioFile.store(nullptr);
  s_testLogDeletes.store(0);
  s_queueMonOp.store(addClsMonOpToQueue);
  s_tickSleep.store(DRUK_sleep);
}
#endif
