// The registry's services to the write-cache switch. Any thread: lookups hold
// the registry's read lock, status and version changes its write lock; the
// metadata database's static record is read and written without it, as the
// rest of the registry does.
#include "instance/inst_write_cache.h"

#include "instance/inst_list.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"

namespace {

const char *runStatusName(uint8_t status) { return status == KEMO_INST_RUN_NORMAL ? "normal" : "pause"; }

void setRunStatus(DbInstance *inst, uint8_t status) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: change inst(%s) run status(%s to %s)", inst->dbName,
           runStatusName(inst->runStatus), runStatusName(status));
  inst->runStatus = status;
}

}  // namespace

void chgWriteCacheInstRunStatus(uint8_t status) {
  InstWriteGuard guard;
  g_cfgDbInst.runStatus = status;
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->isSupportWriteCache != 0) {
      setRunStatus(inst, status);
    }
  }
}

void chgDbWriteCacheInstRunStatus(int32_t dbId, uint8_t status) {
  if (isCfgDbId(dbId)) {
    setRunStatus(&g_cfgDbInst, status);
    return;
  }
  InstWriteGuard guard;
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    if (inst->dbId == dbId) {
      setRunStatus(inst, status);
    }
  }
}

uint8_t getCfgDbRunStatus(void) {
  InstReadGuard guard;
  return g_cfgDbInst.runStatus;
}
