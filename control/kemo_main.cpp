// Entry of the kemo server process: makes sure only one server runs on the
// node, sets the process limits, writes the start banner, runs the init flow
// and then parks the first thread, returning free memory to the system every
// 180 s. Takes no arguments and installs no signal handlers.
#include <gperftools/malloc_extension_c.h>
#include <sqlite3.h>

#ifdef KEMO_TEST_HOOKS
#include <cerrno>
#include <cstdlib>
#endif

#include "control/init_flow.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/serv_state.h"

namespace {
constexpr uint32_t s_releaseMemoryTicks = 18000;  // 180 s in 10 ms ticks

#ifdef KEMO_TEST_HOOKS
// The numbers of test variable name, "a" or "a,b": true when it is set and
// reads; *second stays as it was when only one number is given.
bool readTestNumbers(const char *name, long *first, long *second) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  *first = strtol(text, &end, 10);
  if (errno == 0 && *end == ',' && second != nullptr) {
    *second = strtol(end + 1, &end, 10);
  }
  if (errno != 0 || *end != '\0') {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_TEST:ignored %s(%s).", name, text);
    return false;
  }
  return true;
}

// Test builds only: KEMO_TEST_FAIL_INIT_ROW=<row> makes that init row fail,
// so that tests can watch the roll-back of the real program;
// KEMO_TEST_SLOW_INIT_ROW=<row>,<ms> makes it take ms milliseconds longer,
// so that tests can reach the server while its init flow still runs.
void applyTestInitRows(void) {
  long row = -1;
  if (readTestNumbers("KEMO_TEST_FAIL_INIT_ROW", &row, nullptr)) {
    if (row >= 0 && row < KEMO_INIT_FLOW_ROWS) {
      initFlowTestFailRow(static_cast<int32_t>(row));
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_TEST:ignored KEMO_TEST_FAIL_INIT_ROW(%ld).", row);
    }
  }
  long ms = -1;
  if (readTestNumbers("KEMO_TEST_SLOW_INIT_ROW", &row, &ms)) {
    if (row >= 0 && row < KEMO_INIT_FLOW_ROWS && ms >= 0 && ms <= 600000) {
      initFlowTestSlowRow(static_cast<int32_t>(row), static_cast<uint32_t>(ms));
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_TEST:ignored KEMO_TEST_SLOW_INIT_ROW(%ld,%ld).", row, ms);
    }
  }
}
#endif

}  // namespace

int main() {
  if (kemoMkdir(KEMO_TMP_DIR) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server create tmp file path fail. path(%s).", KEMO_TMP_DIR);
    return -1;
  }
  if (isKemoRunning(KEMO_RUNNING_LOCK_FILE)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server is runing, not need to start again.");
    return -1;
  }
  int32_t ret = initKemoUlimit();
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init ulimit failed,ret=%d", ret);
    return -1;
  }
  sqlite3_int64 heapLimit = sqlite3_soft_heap_limit64(KEMO_SQLITE_SOFT_HEAP_LIMIT);
  if (heapLimit < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Set sqlite soft heap limit fail:%d", static_cast<int>(heapLimit));
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Init KEMO server module. version:%s,schema:%llu", KEMO_SERVER_VERSION,
           static_cast<unsigned long long>(KEMO_SCHEMA_VERSION));
#ifdef KEMO_TEST_HOOKS
  applyTestInitRows();
#endif
  if (initServProcess() != 0) {
    (void)setKemoServState(KEMO_ABNORMAL_STATE);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server init fail.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server init success, wait for start work.");
  for (;;) {
    MallocExtension_ReleaseFreeMemory();
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server release free memory.");
    DRUK_sleep(s_releaseMemoryTicks);
  }
}
