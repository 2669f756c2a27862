// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager" and the version-synchronisation start
// rows. For now no database is hosted and no report is in progress. Init
// thread, the start-work flows and the manage-queue worker; no state yet.
#include "transaction/snapshot_sync.h"

#include "messaging/serv_handoff.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"

int32_t initKemoSnapshotManager(void) {
  setServHandOff(g_servHandOffs.syncSnapshotAck, procSyncSnapshotAck, true);
  return 0;
}

int32_t destoryKemoSnapshotManager(void) {
  setServHandOff(g_servHandOffs.syncSnapshotAck, procSyncSnapshotAck, false);
  return 0;
}

int32_t procSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *syncContext) {
  if (result != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO sync result %d is not OK.", result);
  }
  freeArchiveObj(reply);
  SyncContext *context = static_cast<SyncContext *>(syncContext);
  if (context != nullptr) {
    context->result = result == 0 ? 0 : -1;
  }
  if (notifySyncContext(context) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO server notice sync context fail, may context is NULL.");
    return -1;
  }
  return result == 0 ? 0 : -1;
}

int32_t startKemoMetadataCheck(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync meta db snapshot, no db hosted yet.");
  }
  return 0;
}

int32_t startKemoSnapshotCheck(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync disk db snapshot, no db hosted yet.");
  }
  return 0;
}

int32_t startKemoMirrSnapCheck(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync mirror db snapshot, no db hosted yet.");
  }
  return 0;
}

int32_t startKemoNonMirrSnapCheck(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:sync non mirror db snapshot, no db hosted yet.");
  }
  return 0;
}

int32_t stopKemoSnapshotManager(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:stop snapshot manager, sync list empty.");
  }
  return 0;
}

int32_t stopKemoMetaDataManager(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:stop meta data manager, sync list empty.");
  }
  return 0;
}
