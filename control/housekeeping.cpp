// Housekeeping pieces used by the exception decisions: device usage and the
// Paxos-log deletion of every disk database. Called from any thread; the
// test seams are atomics.
#include "control/housekeeping.h"

#include <atomic>

#include "control/serv_state.h"
#include "platform/dbg_log.h"

#ifdef KEMO_TEST_HOOKS
static std::atomic<int32_t (*)(const char *, uint64_t *)> s_testMeasure{nullptr};
static std::atomic<uint32_t> s_testLogDeletes{0};

void housekeepingTestSetMeasure(int32_t (*measure)(const char *device, uint64_t *usage))
{
  s_testMeasure.store(measure);
}

uint32_t housekeepingTestLogDeleteCount(void) { return s_testLogDeletes.load(); }

void housekeepingTestReset(void)
{
  s_testMeasure.store(nullptr);
  s_testLogDeletes.store(0);
}
#endif

// Will run `df` on the device (argument vector, no shell), pass the usage
// column through "/tmp/ratio.log" and read it back; until the housekeeping
// thread is built no measurement is taken.
int32_t checkMediaRatio(const char *device, uint64_t *usage)
{
  if (device == nullptr || usage == nullptr) return -1;
#ifdef KEMO_TEST_HOOKS
  int32_t (*measure)(const char *, uint64_t *) = s_testMeasure.load();
  if (measure != nullptr) return measure(device, usage);
#endif
  return -1;
}

int32_t getWriteCacheRatio(uint64_t *usage) { return checkMediaRatio(KEMO_NVRAM_DEVICE, usage); }

int32_t getDiskRatio(uint64_t *usage) { return checkMediaRatio(KEMO_RAID_DEVICE, usage); }

// Will copy the instance registry and remove the applied Paxos logs of every
// database of store type 0 (paxosRemoveLogs) once the instance manager and
// the Paxos binding are built.
int32_t processDBLogDelete(void)
{
#ifdef KEMO_TEST_HOOKS
  s_testLogDeletes.fetch_add(1);
#endif
  return 0;
}

void processHandleLogDelete(void)
{
  uint16_t state = getKemoServState();
  if (state != KEMO_NORMAL_STATE && state != KEMO_UPGRADE_STATE) {
    DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_DBG, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
            "KEMO server state {%u} is not normal, do not delete log now.", static_cast<unsigned>(state));
    return;
  }
  DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_DBG, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
          "KEMO server clear log now, kemoServerState=%u.", static_cast<unsigned>(state));
  if (processDBLogDelete() != 0) {
    DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_WARN, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
            "process db log delete failed.");
  }
}
