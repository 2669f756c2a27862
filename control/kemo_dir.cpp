// Init-flow row "init kemo dir": the server's store and cache directories.
// Runs on the init thread; no state.
#include "control/kemo_dir.h"

#include <cerrno>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"

namespace {}  // namespace

int32_t initKemoServDir(void) {
  int32_t ret = kemoMkdir(KEMO_STORE_DIR);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mkdir fail(%s),ret(%d).", KEMO_STORE_DIR, ret);
    return -1;
  }
  const char *const chmodArgv[] = {"chmod", "770", KEMO_SERV_DIR, nullptr};
  int status = DRUK_Execute(chmodArgv, nullptr, DRUK_OUT_STDOUT);
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "chmod fail ret(%d), errno(%d), cmd(%s).", status, errno, "chmod 770 /QIR/kemo");
    return -1;
  }
  if (kemoMkdir(KEMO_CACHE_DIR) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server mkdir fail(%s).", KEMO_CACHE_DIR);
    return -1;
  }
  return 0;
}

int32_t exitKemoServDir(void) {
  (void)DRUK_CmdRm(KEMO_CACHE_DIR, 1);
  return 0;
}
