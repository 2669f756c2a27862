// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager". For now the row only succeeds and no
// report is in progress. Init thread and the manage-queue worker; no state
// yet.
#include "transaction/snapshot_sync.h"

#include "messaging/wait_context.h"
#include "platform/dbg_log.h"

#define SNAPSYNC_LOG(level, ...) DBG_Log(KEMO_PID_SERVER, (level), __FUNCTION__, __LINE__, KEMO_LOG_CODE, __VA_ARGS__)

int32_t initKemoSnapshotManager(void) { return 0; }

int32_t destoryKemoSnapshotManager(void) { return 0; }

int32_t procSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *syncContext)
{
  if (result != 0) {
    SNAPSYNC_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO sync result %d is not OK.", result);
  }
  freeArchiveObj(reply);
  SyncContext *context = static_cast<SyncContext *>(syncContext);
  if (context != nullptr) {
    context->result = result == 0 ? 0 : -1;
  }
  if (notifySyncContext(context) != 0) {
    SNAPSYNC_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO server notice sync context fail, may context is NULL.");
    return -1;
  }
  return result == 0 ? 0 : -1;
}
