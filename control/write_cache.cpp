// Write-through reasons of the write-cache switching: one atomic bit set,
// written by the monitor's operations and read by the housekeeping thread.
#include "control/write_cache.h"

#include <atomic>

#include "platform/dbg_log.h"

static std::atomic<uint16_t> s_kemoWriteThroughInfo{0};  // g_kemoWriteThroughInfo

void setKemoWriteThroughInfo(uint16_t bits)
{
  uint16_t old = s_kemoWriteThroughInfo.load();
  do {
    if ((old & bits) != 0) return;
  } while (!s_kemoWriteThroughInfo.compare_exchange_weak(old, static_cast<uint16_t>(old | bits)));
  DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
          "KEMO_WRITE_CTRL: add write through info %u, cur write through info %u.", static_cast<unsigned>(bits),
          static_cast<unsigned>(old | bits));
}

void delKemoWriteThroughInfo(uint16_t bits)
{
  uint16_t old = s_kemoWriteThroughInfo.load();
  do {
    if ((old & bits) == 0) return;
  } while (!s_kemoWriteThroughInfo.compare_exchange_weak(old, static_cast<uint16_t>(old & ~bits)));
  DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_INFO, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
          "KEMO_WRITE_CTRL: del write through info %u, cur write through info %u.", static_cast<unsigned>(bits),
          static_cast<unsigned>(old & ~bits));
}

bool isNeedWriteBack(uint16_t bits) { return (s_kemoWriteThroughInfo.load() & ~bits) == 0; }

bool isExistWriteThrough(uint16_t bits) { return (s_kemoWriteThroughInfo.load() & bits) != 0; }

void clearCKemoWriteThroughInfo(void) { s_kemoWriteThroughInfo.store(0); }

uint16_t getKemoWriteThroughInfo(void) { return s_kemoWriteThroughInfo.load(); }
