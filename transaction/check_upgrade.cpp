// Check of a table upgrade request (opcode 95) on the check processor of
// its database. Not built yet: every request is refused with -1 before any
// claim is made.
#include "platform/dbg_log.h"
#include "transaction/check_ops.h"

int32_t processUpgradeTblReqCheck(TransRecord *record) {
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SCHEMA:Check db id:%d info fail:%d.", record->dbId, -1);
  return -1;
}
