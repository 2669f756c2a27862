// log_probe: logs a fixed set of lines through DBG_Log, for the system tests
// of node logging. Single-threaded; runs inside a node sandbox.
//
// Lines: "hello" at INFO, a DBG line the default level drops, and a line from
// a 33-character function name. A first argument adds one INFO line with that
// text, so that tests can tell the nodes' logs apart.
#include "platform/dbg_log.h"

int main(int argc, char **argv) {
  DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_INFO, "f", 10, KEMO_LOG_CODE, "hello");
  DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_DBG, "f", 11, KEMO_LOG_CODE, "debug line");
  DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_INFO, "abcdefghijklmnopqrstuvwxyz0123456", 12, KEMO_LOG_CODE,
          "long name");
  if (argc > 1) {
    DBG_Log(KEMO_PID_SERVER, LOG_LEVEL_INFO, "main", 13, KEMO_LOG_CODE, "%s", argv[1]);
  }
  return 0;
}
