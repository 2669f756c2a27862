// The start-work print flag and its token bucket. Any thread: flag, bucket and
// clock reading are taken under g_bKemoStartWorkCanPrintLock, a mutex that is
// constant-initialised because the state setter reads the flag before the
// flag's init row has run (and after its roll-back).
#include "state/start_print.h"

#include <algorithm>
#include <mutex>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"

namespace {

uint64_t realNowSeconds(void) { return DRUK_GetMilliSecond() / 1000; }

uint64_t (*s_nowSeconds)(void) = realNowSeconds;
uint64_t s_ulToks = KEMO_START_PRINT_MAX_TOKENS;
uint64_t s_ulLast = 0;

}  // namespace

std::mutex g_bKemoStartWorkCanPrintLock;
uint8_t g_bKemoStartWorkCanPrint = 1;

// The mutex lives as long as the process (see above); the row only resets the flag.
int32_t initKemoStartWorkPrint(void) {
  std::lock_guard<std::mutex> guard(g_bKemoStartWorkCanPrintLock);
  g_bKemoStartWorkCanPrint = 1;
  return 0;
}

int32_t finiKemoStartWorkPrint(void) {
  std::lock_guard<std::mutex> guard(g_bKemoStartWorkCanPrintLock);
  g_bKemoStartWorkCanPrint = 1;
  return 0;
}

void updateKemoStartWorkPrintFlag(void) {
  std::lock_guard<std::mutex> guard(g_bKemoStartWorkCanPrintLock);
  uint64_t now = s_nowSeconds();
  if (now > s_ulLast) {
    s_ulToks = std::min(KEMO_START_PRINT_MAX_TOKENS, s_ulToks + (now - s_ulLast));
  }
  uint8_t canPrint = 0;
  if (s_ulToks >= KEMO_START_PRINT_INTERVAL) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP:kemo start work step can print, (ulToks=%llu s, interval=%u s).",
             static_cast<unsigned long long>(s_ulToks), KEMO_START_PRINT_INTERVAL);
    s_ulToks -= KEMO_START_PRINT_INTERVAL;
    canPrint = 1;
  } else {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_START_STOP:kemo start work step print limit, (ulToks=%llu s, interval=%u s).",
             static_cast<unsigned long long>(s_ulToks), KEMO_START_PRINT_INTERVAL);
  }
  s_ulLast = now;
  g_bKemoStartWorkCanPrint = canPrint;
}

void kemoStartWorkCanPrint(void) {
  std::lock_guard<std::mutex> guard(g_bKemoStartWorkCanPrintLock);
  g_bKemoStartWorkCanPrint = 1;
}

bool isKemoStartWorkCanPrint(void) {
  std::lock_guard<std::mutex> guard(g_bKemoStartWorkCanPrintLock);
  return g_bKemoStartWorkCanPrint != 0;
}

#ifdef KEMO_TEST_HOOKS
void startPrintTestSetClock(uint64_t (*nowSeconds)(void)) {
  std::lock_guard<std::mutex> guard(g_bKemoStartWorkCanPrintLock);
  s_nowSeconds = nowSeconds != nullptr ? nowSeconds : realNowSeconds;
  s_ulToks = KEMO_START_PRINT_MAX_TOKENS;
  s_ulLast = 0;
  g_bKemoStartWorkCanPrint = 1;
}
#endif
