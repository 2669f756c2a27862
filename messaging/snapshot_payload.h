// Snapshot-sync payload (message 64): a node reports one operation 63 per
// database to the master, which answers one operation 61 per report
// operation. The holder SnapshotSyncDes belongs to its creator and one
// thread; the codecs are stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/archive/archive.h"

constexpr uint64_t SNAPSHOT_OP_RESULT = 61;
constexpr uint64_t SNAPSHOT_OP_DB_INFO = 63;

constexpr uint32_t SNAPSHOT_TAG_SNAPSHOT_EPOCH = 19;
constexpr uint32_t SNAPSHOT_TAG_RESULT = 45;
constexpr uint32_t SNAPSHOT_TAG_NODE = 46;
constexpr uint32_t SNAPSHOT_TAG_DB_NAME = 47;
constexpr uint32_t SNAPSHOT_TAG_VERSION = 48;
constexpr uint32_t SNAPSHOT_TAG_SYNCED = 49;
constexpr uint32_t SNAPSHOT_TAG_CLUSTER_EPOCH = 50;
constexpr uint32_t SNAPSHOT_TAG_FORCE = 51;

constexpr uint32_t SNAPSHOT_SYNC_DES_MAGIC = 0x3c3c3c3c;
constexpr uint16_t SNAPSHOT_NODE_REFUSED = 0xffff;

struct SnapshotSyncDes {
  uint32_t magic;  // SNAPSHOT_SYNC_DES_MAGIC while valid
  ArchiveObj *archive;
};

// One database of a report; dbName points into the archive when read.
struct SyncDbInfo {
  uint16_t nodeId;           // tag 46
  const char *dbName;        // tag 47
  uint64_t version;          // tag 48
  uint8_t synced;            // tag 49, sent as i32
  uint8_t valid;             // not sent
  uint32_t clusterEpoch;     // tag 50
  uint32_t dbSnapshotEpoch;  // tag 19, optional (older senders)
  uint8_t force;             // tag 51, optional
};
static_assert(sizeof(SyncDbInfo) == 40, "SyncDbInfo is 40 bytes");
static_assert(offsetof(SyncDbInfo, synced) == 24);
static_assert(offsetof(SyncDbInfo, clusterEpoch) == 28);
static_assert(offsetof(SyncDbInfo, force) == 36);

// The master's answer for one database.
struct SyncNodeInfo {
  uint16_t result;      // tag 45
  uint16_t sourceNode;  // tag 46, SNAPSHOT_NODE_REFUSED when refused
  const char *dbName;   // tag 47
};
static_assert(sizeof(SyncNodeInfo) == 16, "SyncNodeInfo is 16 bytes");

SnapshotSyncDes *createSnapshotSyncDes(void);
// Frees a valid holder with its archive; one without the magic is left alone.
void destorySnapshotSyncDes(SnapshotSyncDes *holder);

// Appends operation 63; 0 or -1.
int32_t addSyncDBInfoToArch(ArchiveObj *archive, const SyncDbInfo *record);
// Reads the current operation into *record (zeroed first). Tags 19 and 51
// may be missing (read as 0, the error cleared); a report missing any other
// item is refused with -1.
int32_t getSyncDBInfoFromArch(ArchiveObj *archive, SyncDbInfo *record);
// Appends operation 61; 0 or -1 / the status.
int32_t addSyncNodeInfoToArch(ArchiveObj *archive, const SyncNodeInfo *result);
// Reads the current operation; the status.
int32_t getSyncNodeInfoFromArch(ArchiveObj *archive, SyncNodeInfo *result);
