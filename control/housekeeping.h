// Housekeeping ("log manager") thread: one detached thread on a 10 ms tick
// that, while the start-work flow has enabled it, watches the NVRAM usage
// (frees Paxos logs, throttles writes, asks the monitor for write through and
// back), removes applied Paxos logs every minute and has degraded databases
// deleted every five minutes. Also the device-usage measurement, which the
// exception decisions use from DB processor threads (one mutex serialises
// measurements). Flags are atomics; the semaphores belong to the init row.
#pragma once

#include <cstdint>

constexpr const char *KEMO_NVRAM_DEVICE = "/dev/nvram_adapter";
constexpr const char *KEMO_RAID_DEVICE = "/dev/md200";
constexpr const char *KEMO_RATIO_FILE = "/tmp/ratio.log";
constexpr const char *KEMO_DF_PROGRAM = "df";

// NVRAM usage thresholds, in per cent.
constexpr uint64_t KEMO_NVRAM_FREE_LOG_RATIO = 60;
constexpr uint64_t KEMO_NVRAM_WRITE_BACK_RATIO = 70;
constexpr uint64_t KEMO_NVRAM_WRITE_THROUGH_RATIO = 90;

// One row of the tick table: handler runs when the tick counter is a
// multiple of period.
struct LogManagerCtrl {
  uint64_t period;
  void (*handler)(void);
};
constexpr uint32_t KEMO_LOG_MANAGER_ROWS = 5;
extern const LogManagerCtrl logManagerCtrl[KEMO_LOG_MANAGER_ROWS];

// One band of NVRAM usage and the request-control level it sets.
struct ReqCtrlCondition {
  uint16_t low;
  uint16_t high;
  uint16_t level;
  bool (*test)(uint64_t usage, uint16_t low, uint16_t high);
  void (*action)(uint16_t level);
};
constexpr uint32_t KEMO_REQ_CTRL_CONDITIONS = 4;
constexpr uint16_t KEMO_REQ_CTRL_LEVEL_OFF = 31;
extern const ReqCtrlCondition curReqCtrlCondition[KEMO_REQ_CTRL_CONDITIONS];

// Init-flow row "init log manager": starts the thread, parked; 0 / -1.
int32_t initLogManager(void);
// Its stop: ends the thread and releases the semaphores; 0.
int32_t exitLogManager(void);
// Start-flow row "proc delete log": enable / disable the periodic work; 0.
int32_t startHandleLogDelete(void);
int32_t stopHandleLogDelete(void);

// Runs the rows of logManagerCtrl due at tick counter (in table order).
void runLogManagerTick(uint64_t counter);

// Usage percentage of the medium of device into *usage: 0, or -1 when it
// could not be measured (*usage untouched).
int32_t checkMediaRatio(const char *device, uint64_t *usage);
// checkMediaRatio of the NVRAM device / of the RAID device.
int32_t getWriteCacheRatio(uint64_t *usage);
int32_t getDiskRatio(uint64_t *usage);
// The usage of device in the output of `df device`: the fifth column of the
// first line naming the device, its "%" removed. False when no such line or
// no number is there.
bool parseDfUsage(const char *output, const char *device, uint64_t *usage);

// Deletes the applied Paxos logs of every disk database, only in server
// state 3 or 6.
void processHandleLogDelete(void);
// The deletion itself; 0 / -1.
int32_t processDBLogDelete(void);

// The NVRAM rows of the tick table.
void processHandleCheckNvramRatio(void);
void processHandleCheckReqCtrl(void);
void processHandleWriteThtoughCtrl(void);
// low <= usage < high.
bool isMeetReqCtrlCondition(uint64_t usage, uint16_t low, uint16_t high);
// Level 31 switches request control off, any other sets that many requests
// in flight at most.
void handleCurReqCtrl(uint16_t level);

#ifdef KEMO_TEST_HOOKS
// Answers checkMediaRatio through measure (null: measure for real).
void housekeepingTestSetMeasure(int32_t (*measure)(const char *device, uint64_t *usage));
// Runs program instead of "df" and passes its output through ratioFile
// instead of "/tmp/ratio.log" (nulls: back to those). Both texts must stay
// valid until they are replaced.
void housekeepingTestSetDf(const char *program, const char *ratioFile);
// Number of processDBLogDelete runs since the last reset.
uint32_t housekeepingTestLogDeleteCount(void);
// Monitor operations are queued through queueOp (null: the monitor client).
void housekeepingTestSetMonOpQueue(int32_t (*queueOp)(uint32_t service, uint32_t reserved, uint32_t operation,
                                                      void *data, uint32_t length));
// The thread sleeps one tick through sleepTicks (null: DRUK_sleep).
void housekeepingTestSetTickSleep(void (*sleepTicks)(uint32_t ticks));
// Ticks the thread has counted so far.
uint64_t housekeepingTestTickCount(void);
// Waits at most timeoutMs until the thread has counted tick n; true when it has.
bool housekeepingTestWaitTickCount(uint64_t n, uint32_t timeoutMs);
// Every seam back to the real one, counters 0.
void housekeepingTestReset(void);
#endif
