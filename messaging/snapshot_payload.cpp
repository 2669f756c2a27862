// Snapshot-sync payload: the report holder and the codecs of operations 63
// (one database of a node's report) and 61 (the master's answer for it).
// Stateless apart from the holder, which one thread owns; no lock.
#include "messaging/snapshot_payload.h"

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"

// Encodes and decodes the two operations of a snapshot sync and manages the holder of the archive
// they are written to. A sender creates a holder, appends one report per database to its archive
// and destroys the holder afterwards; a receiver must place the archive on an operation before
// each read, as the readers neither move it nor check the opcode. The codecs run a batch of puts
// or gets and then ask the archive's status once, relying on an error staying set until it is
// cleared.
#define SNAP_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

// The magic is written last, once the archive exists, so a holder that carries it was fully built.
// If the archive cannot be created, the bare block is given back and the caller gets null.
SnapshotSyncDes *createSnapshotSyncDes(void) {
  SnapshotSyncDes *holder = static_cast<SnapshotSyncDes *>(allocKemoMem(sizeof(SnapshotSyncDes)));
  if (holder == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create kemo snapshot sync desc fail, malloc memory failed.");
    return nullptr;
  }
  holder->archive = createArchiveObj();
  if (holder->archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create list failed.");
    freeKemoMemSub(holder);
    return nullptr;
  }
  holder->magic = SNAPSHOT_SYNC_DES_MAGIC;
  return holder;
}

void destorySnapshotSyncDes(SnapshotSyncDes *holder) {
  if (holder == nullptr) {
    return;
  }
  if (holder->magic != SNAPSHOT_SYNC_DES_MAGIC) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:Free invalid memory.");
    return;
  }
  // The archive goes before the holder that points to it. Names read out of this archive are dead
  // from here on.
  freeArchiveObj(holder->archive);
  holder->archive = nullptr;
  holder->magic = 0;
  freeKemoMemSub(holder);
}

// Each call opens an operation of its own, so one call per database stacks the reports in a single
// archive in call order.
int32_t addSyncDBInfoToArch(ArchiveObj *archive, const SyncDbInfo *record) {
  // Checked before the archive is touched, so a null record leaves no empty operation behind.
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:Serialize snapshot sync paramer error, dbDes is NULL.");
    return -1;
  }
  if (archive == nullptr || OArchiveStartObjOper(archive, SNAPSHOT_OP_DB_INFO) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:Serialize snapshot sync operation start failed.");
    return -1;
  }
  const ArchiveOps *ops = archive->ops;
  ops->putU16(archive, SNAPSHOT_TAG_NODE, record->nodeId);
  ops->putStr(archive, SNAPSHOT_TAG_DB_NAME, record->dbName);
  ops->putU64(archive, SNAPSHOT_TAG_VERSION, record->version);
  ops->putI32(archive, SNAPSHOT_TAG_SYNCED, static_cast<int32_t>(record->synced));
  ops->putU32(archive, SNAPSHOT_TAG_CLUSTER_EPOCH, record->clusterEpoch);
  ops->putU32(archive, SNAPSHOT_TAG_SNAPSHOT_EPOCH, record->dbSnapshotEpoch);
  ops->putU8(archive, SNAPSHOT_TAG_FORCE, record->force);
  // One check covers all seven puts; a null dbName, for instance, ends here with -1.
  if (ops->status(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:Serialize snapshot sync operation failed.");
    return -1;
  }
  return 0;
}

int32_t getSyncDBInfoFromArch(ArchiveObj *archive, SyncDbInfo *record) {
  if (archive == nullptr || record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize snapshot sync paramer error, dbDes is NULL.");
    return -1;
  }
  *record = SyncDbInfo{};
  const ArchiveOps *ops = archive->ops;
  // getI32 needs a target of the wire's width; record->synced is a single byte, so the value is
  // narrowed only after the check.
  int32_t synced = 0;
  ops->getU16(archive, SNAPSHOT_TAG_NODE, &record->nodeId);
  ops->getStr(archive, SNAPSHOT_TAG_DB_NAME, &record->dbName);
  ops->getU64(archive, SNAPSHOT_TAG_VERSION, &record->version);
  ops->getI32(archive, SNAPSHOT_TAG_SYNCED, &synced);
  ops->getU32(archive, SNAPSHOT_TAG_CLUSTER_EPOCH, &record->clusterEpoch);
  // Covers the five required items together. The optional ones must be read after this point, or
  // their absence would refuse the whole report.
  int32_t status = ops->status(archive);
  if (status != 0) {
    // Without node, name, version, flag or epoch the master would act on a
    // report it cannot attribute: refuse it.
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:Serialize snapshot sync operation failed.ret:%d", status);
    *record = SyncDbInfo{};
    return -1;
  }
  // The flag travels widened; the valid flag is never taken from the wire.
  record->synced = static_cast<uint8_t>(synced);
  // Senders of an older release have no snapshot epoch or force flag.
  ops->getU32(archive, SNAPSHOT_TAG_SNAPSHOT_EPOCH, &record->dbSnapshotEpoch);
  // The epoch needs its own check and clear before force is read. Otherwise a report with force 1
  // but no epoch would still show the epoch's error at the next check and lose its force flag.
  status = ops->status(archive);
  if (status != 0) {
    SNAP_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize snapshot sync operation failed.may be in upgrage.ret:%d",
                     status);
    record->dbSnapshotEpoch = 0;
    ops->clearError(archive);
  }
  ops->getU8(archive, SNAPSHOT_TAG_FORCE, &record->force);
  status = ops->status(archive);
  if (status != 0) {
    SNAP_LOG_LIMITED(LOG_LEVEL_WARN, "Serialize snapshot sync operation failed.may be in upgrage.ret:%d",
                     status);
    // A missing flag means not forced, and the report still counts as read.
    record->force = 0;
    ops->clearError(archive);
  }
  return 0;
}

int32_t addSyncNodeInfoToArch(ArchiveObj *archive, const SyncNodeInfo *result) {
  // The null checks come first, so a null result opens no operation.
  if (archive == nullptr || result == nullptr || OArchiveStartObjOper(archive, SNAPSHOT_OP_RESULT) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize snapshot sync operation start failed.");
    return -1;
  }
  archive->ops->putU16(archive, SNAPSHOT_TAG_RESULT, result->result);
  archive->ops->putU16(archive, SNAPSHOT_TAG_NODE, result->sourceNode);
  archive->ops->putStr(archive, SNAPSHOT_TAG_DB_NAME, result->dbName);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize snapshot sync dbid failed.");
  }
  return status;
}

// All three items are required. Unlike the reader of operation 63 it neither zeroes *result nor
// clears the error, so use *result only when 0 is returned.
int32_t getSyncNodeInfoFromArch(ArchiveObj *archive, SyncNodeInfo *result) {
  if (archive == nullptr || result == nullptr) {
    return -1;
  }
  archive->ops->getU16(archive, SNAPSHOT_TAG_RESULT, &result->result);
  archive->ops->getU16(archive, SNAPSHOT_TAG_NODE, &result->sourceNode);
  archive->ops->getStr(archive, SNAPSHOT_TAG_DB_NAME, &result->dbName);
  int32_t status = archive->ops->status(archive);
  if (status != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Serialize snapshot sync nodeId failed.");
  }
  return status;
}
