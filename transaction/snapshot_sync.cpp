// Snapshot synchronisation: the snapshot-sync list and the force-sync lists.
// Init-flow row "init snap manager" and the version-synchronisation start
// rows. For now no report is in progress; the sync list only collects the
// loaded disk databases (one mutex). Init thread, the start-work flows, the
// record loaders and the manage-queue worker.
#include "transaction/snapshot_sync.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "messaging/serv_handoff.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "state/start_print.h"
#include "storage/storage_handoff.h"

namespace {

// The databases whose versions are synchronised with the master at start.
std::mutex s_syncListLock;
std::vector<SnapshotDbInfo> s_syncList;

}  // namespace

int32_t initKemoSnapshotManager(void) {
  setServHandOff(g_servHandOffs.syncSnapshotAck, procSyncSnapshotAck, true);
  setServHandOff(g_storageHandOffs.addSyncDb, addDBInfoToSyncList, true);
  return 0;
}

int32_t destoryKemoSnapshotManager(void) {
  setServHandOff(g_servHandOffs.syncSnapshotAck, procSyncSnapshotAck, false);
  setServHandOff(g_storageHandOffs.addSyncDb, addDBInfoToSyncList, false);
  std::lock_guard<std::mutex> guard(s_syncListLock);
  s_syncList.clear();
  return 0;
}

int32_t addDBInfoToSyncList(int32_t mediaType, const char *dbName) {
  if (dbName == nullptr) return -1;
  SnapshotDbInfo info{};
  if (snprintf(info.dbName, sizeof(info.dbName), "%s", dbName) >= static_cast<int>(sizeof(info.dbName))) {
    return -1;
  }
  info.mediaType = mediaType;
  info.status = KEMO_SNAPSHOT_STATUS_INIT;
  {
    std::lock_guard<std::mutex> guard(s_syncListLock);
    s_syncList.push_back(info);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:Kemo snapshot add(%s,%d).", dbName, mediaType);
  return 0;
}

uint32_t getSyncListDbs(SnapshotDbInfo *out, uint32_t capacity) {
  std::lock_guard<std::mutex> guard(s_syncListLock);
  uint32_t n = 0;
  for (const SnapshotDbInfo &info : s_syncList) {
    if (n == capacity) break;
    out[n++] = info;
  }
  return n;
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
