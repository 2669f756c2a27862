// The node's view of the cluster (`KemoClsInfo`): master and slave ids, node
// map, epoch, write mode, dirty flags, start-work feature word, and every
// accessor of it. One record g_kemoClsInfo for the life of the process and
// the copy g_kemoLastClsInfo saved by the last expand, both under the mutex
// g_kemoClsInfoLock (usable from process start); any thread. The cluster
// monitor adaptor (monitor_adaptor.h) fills the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "state/dirty_flag.h"
#include "syslib/cluster/cluster_info.h"

constexpr uint16_t KEMO_CLS_INVALID_NODE = 0xFFFF;
constexpr uint32_t KEMO_CLS_MAX_NODE = 8;  // node ids 0 to 7

// Write modes (the "fru status").
constexpr uint16_t KEMO_WRITE_MODE_NONE = 0;
constexpr uint16_t KEMO_WRITE_MODE_BACK = 1;
constexpr uint16_t KEMO_WRITE_MODE_THROUGH = 2;

// Media types of getKemoWorkNodeNum.
constexpr uint32_t KEMO_MEDIA_DISK = 0;
constexpr uint32_t KEMO_MEDIA_READ_CACHE = 1;
constexpr uint32_t KEMO_MEDIA_NVRAM = 2;

// Layout as exchanged with the cluster monitor library (little-endian), the
// record of configure, sync, shrink, expand, start and set separation.
struct KemoClsInfo {
  uint16_t masterId;  // 0xFFFF = none
  uint16_t slaveId;   // 0xFFFF = none
  uint32_t nodeMap;   // bit n: node n belongs to the cluster
  uint32_t epoch;     // 0 = none: the monitor configures the node again
  uint32_t schemaVersion;
  uint16_t writeMode;  // 0 none, 1 write back, 2 write through
  uint16_t initFlag;   // separate deployment: non-zero forces the full run mode
  uint8_t pad0[4];
  uint64_t initTimeMs;         // monotonic ms when the adaptor was initialised; never from the monitor
  DirtyFlagMatrix dirtyFlags;  // as the monitor last sent them
  uint64_t startWorkFeature;   // start-work feature word
  uint32_t raidFlag;
  uint16_t upgradeStatus;
  uint8_t pad1[2];
};
static_assert(sizeof(KemoClsInfo) == 72, "KemoClsInfo travels as 72 bytes");
static_assert(offsetof(KemoClsInfo, slaveId) == 2);
static_assert(offsetof(KemoClsInfo, nodeMap) == 4);
static_assert(offsetof(KemoClsInfo, epoch) == 8);
static_assert(offsetof(KemoClsInfo, schemaVersion) == 12);
static_assert(offsetof(KemoClsInfo, writeMode) == 16);
static_assert(offsetof(KemoClsInfo, initFlag) == 18);
static_assert(offsetof(KemoClsInfo, initTimeMs) == 24);
static_assert(offsetof(KemoClsInfo, dirtyFlags) == 32);
static_assert(offsetof(KemoClsInfo, startWorkFeature) == 56);
static_assert(offsetof(KemoClsInfo, raidFlag) == 64);
static_assert(offsetof(KemoClsInfo, upgradeStatus) == 68);

extern std::mutex g_kemoClsInfoLock;
extern KemoClsInfo g_kemoClsInfo;      // under g_kemoClsInfoLock
extern KemoClsInfo g_kemoLastClsInfo;  // under g_kemoClsInfoLock

// The record's initial values: no master, no slave, node map 0, write mode 0,
// initTimeMs nowMs, everything else 0.
constexpr KemoClsInfo kemoClsInfoInitial(uint64_t nowMs) {
  KemoClsInfo info{};
  info.masterId = KEMO_CLS_INVALID_NODE;
  info.slaveId = KEMO_CLS_INVALID_NODE;
  info.initTimeMs = nowMs;
  return info;
}

// Copy the field under the mutex; 0.
int32_t getKemoClsMasterId(uint16_t *masterId);
int32_t getKemoClsSlaveId(uint16_t *slaveId);
int32_t getKemoClsEpoch(uint32_t *epoch);
int32_t getRaidFlag(uint32_t *raidFlag);
int32_t getUpgradeStatus(uint32_t *upgradeStatus);
void setUpgradeStatus(uint16_t upgradeStatus);
int32_t getServerStartWorkFeature(uint64_t *feature);
void setServerStartWorkFeature(uint64_t feature);
// The 24-byte dirty-flag matrix as of the last configure.
int32_t getDirtyFlag(DirtyFlagMatrix *matrix);

// The write mode (0 none, 1 write back, 2 write through) and its setter.
uint16_t getKemoClsFruStatus(void);
void setKemoClsFruStatus(uint16_t writeMode);

// Node bitmaps of CLUSTER_NODE_BITMAP_SIZE bytes (bit n: node n); each
// zeroes the bitmap first; 0.
// The node map.
int32_t getKemoClsNodeMap(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]);
// The working nodes: the node map with the NVRAM feature, else the master and
// the slave.
int32_t getKemoClsWorkMap(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]);
// Nodes 0-7 that are not in the node map.
int32_t getKemoFaultNodeMap(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]);

// Number of nodes 0-7 in the node map; 0.
int32_t getKemoClsNodeNum(uint32_t *count);
// Number of nodes holding a database of mediaType (KEMO_MEDIA_...): the node
// map with separate deployment or for NVRAM, else master and slave. 0, or -1
// for an unknown media type (count untouched).
int32_t getKemoWorkNodeNum(uint32_t mediaType, uint32_t *count);
// Nodes of the node map in engine engineId. 0, or -1 when the nodes-per-engine
// count is unknown or 0.
int32_t getKemoClsEngineNodeNum(uint16_t engineId, uint32_t *count);

// Sets the cluster epoch to 0: the next heartbeat reports it and the cluster
// monitor configures the node again. Called by components that give up work,
// together with server state 2.
void kemoServMonRestEpoch(void);

// Copies the record saved by the last expand into *out under the record's
// lock (read by the Paxos membership code); 0, or -1 when out is null.
int32_t getLastClsInfo(KemoClsInfo *out);
// Puts master, slave and node map back from that copy.
void reconfRollBackClsInfo(void);

// The record's initial values (initTimeMs nowMs), and the expand copy's.
void resetKemoClsInfo(uint64_t nowMs);

#ifdef KEMO_TEST_HOOKS
// Replaces the whole record (as a configure would).
void kemoClsInfoTestSet(const KemoClsInfo *info);
// Back to the initial values (initTimeMs 0).
void kemoClsInfoTestReset(void);
#endif
