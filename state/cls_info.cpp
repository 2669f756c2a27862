// The cluster-info record and its accessors. Any thread; every field of g_kemoClsInfo and g_kemoLastClsInfo
// is read and written under g_kemoClsInfoLock, a mutex usable from process start; nothing else is called
// while it is held.
#include "state/cls_info.h"

#include <cstring>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/start_feature.h"
#include "syslib/cluster/event_proxy.h"

namespace {

// Keeps the node's cluster record in memory and answers questions about it. Single fields are
// copied out, while bitmaps and counts are worked out afresh from the node map and the two ids on
// each call. Feature tests, the nodes-per-engine lookup and log lines sit outside the locked
// blocks. The saved copy is handed out by getLastClsInfo and supplies the ids and map that
// reconfRollBackClsInfo puts back.
bool isClsNode(uint16_t nodeId) { return nodeId < KEMO_CLS_MAX_NODE; }

// nodeId must stay below 32, the width of the map, or the shift is undefined; the loops that call
// this stop at 8 or 32.
bool nodeMapHas(uint32_t nodeMap, uint32_t nodeId) { return ((nodeMap >> nodeId) & 1U) != 0; }

// Does not check the range, so callers bound nodeId first. Node 3 gives byte 0, mask 0x08; the OR
// keeps bits set earlier, so the bitmap must start zeroed.
void setBit(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE], uint32_t nodeId) {
  bitmap[nodeId / 8] = static_cast<uint8_t>(bitmap[nodeId / 8] | (1U << (nodeId % 8)));
}

// Looks at bits 0 to 7 only: 0x13 gives 3, and a bit set higher up adds nothing. Takes no lock
// itself; callers already hold it.
uint32_t countClsNodes(uint32_t nodeMap) {
  uint32_t count = 0;
  for (uint32_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    count += nodeMapHas(nodeMap, node) ? 1 : 0;
  }
  return count;
}

}  // namespace

std::mutex g_kemoClsInfoLock;
// Constant initialisation puts both records in place before any dynamic initialiser runs, so an
// early reader finds no master and no slave rather than node 0.
constinit KemoClsInfo g_kemoClsInfo = kemoClsInfoInitial(0);
constinit KemoClsInfo g_kemoLastClsInfo = kemoClsInfoInitial(0);

int32_t getKemoClsMasterId(uint16_t *masterId) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *masterId = g_kemoClsInfo.masterId;
  return 0;
}

int32_t getKemoClsSlaveId(uint16_t *slaveId) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *slaveId = g_kemoClsInfo.slaveId;
  return 0;
}

int32_t getKemoClsEpoch(uint32_t *epoch) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *epoch = g_kemoClsInfo.epoch;
  return 0;
}

int32_t getRaidFlag(uint32_t *raidFlag) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *raidFlag = g_kemoClsInfo.raidFlag;
  return 0;
}

int32_t getUpgradeStatus(uint32_t *upgradeStatus) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *upgradeStatus = g_kemoClsInfo.upgradeStatus;
  return 0;
}

void setUpgradeStatus(uint16_t upgradeStatus) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo.upgradeStatus = upgradeStatus;
}

int32_t getServerStartWorkFeature(uint64_t *feature) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *feature = g_kemoClsInfo.startWorkFeature;
  return 0;
}

void setServerStartWorkFeature(uint64_t feature) {
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.startWorkFeature = feature;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WORK_FEATURE:KEMO server startWorkFeature %lu.",
           static_cast<unsigned long>(feature));
}

int32_t getDirtyFlag(DirtyFlagMatrix *matrix) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *matrix = g_kemoClsInfo.dirtyFlags;
  return 0;
}

uint16_t getKemoClsFruStatus(void) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  return g_kemoClsInfo.writeMode;
}

void setKemoClsFruStatus(uint16_t writeMode) {
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.writeMode = writeMode;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO set fru status %d.", writeMode);
}

int32_t getKemoClsNodeMap(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]) {
  memset(bitmap, 0, CLUSTER_NODE_BITMAP_SIZE);
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  uint32_t nodeMap = g_kemoClsInfo.nodeMap;
  // Shifting fixes the byte order whatever the host's: 0x01020304 becomes 04 03 02 01. All 32 bits
  // are copied, not just nodes 0 to 7.
  for (uint32_t byte = 0; byte < sizeof(nodeMap); byte++) {
    bitmap[byte] = static_cast<uint8_t>(nodeMap >> (8 * byte));
  }
  return 0;
}

// Without NVRAM only the master and the slave hold the databases. Ids beyond
// the cluster's nodes (0xFFFF = none) set no bit.
int32_t getKemoClsWorkMap(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]) {
  // Asked before locking, since the answer depends on this record's feature word and one thread
  // must not lock a std::mutex twice. The feature and the map may thus come from different
  // moments.
  bool nvram = isStartFeatureIncludeNvram();
  memset(bitmap, 0, CLUSTER_NODE_BITMAP_SIZE);
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  if (nvram) {
    // Runs to 32, not 8, so that the result equals getKemoClsNodeMap for higher bits too.
    for (uint32_t node = 0; node < 32; node++) {
      if (nodeMapHas(g_kemoClsInfo.nodeMap, node)) {
        setBit(bitmap, node);
      }
    }
    return 0;
  }
  // The range test also keeps setBit inside the bitmap: 0xFFFF / 8 would index byte 8191. Master 1
  // and slave 3 give 0x0A.
  if (isClsNode(g_kemoClsInfo.masterId)) {
    setBit(bitmap, g_kemoClsInfo.masterId);
  }
  if (isClsNode(g_kemoClsInfo.slaveId)) {
    setBit(bitmap, g_kemoClsInfo.slaveId);
  }
  return 0;
}

int32_t getKemoFaultNodeMap(uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]) {
  memset(bitmap, 0, CLUSTER_NODE_BITMAP_SIZE);
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  // Map 0x0B, nodes 0, 1 and 3, gives 0xF4. An empty map reports all eight nodes.
  for (uint32_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    if (!nodeMapHas(g_kemoClsInfo.nodeMap, node)) {
      setBit(bitmap, node);
    }
  }
  return 0;
}

int32_t getKemoClsNodeNum(uint32_t *count) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *count = countClsNodes(g_kemoClsInfo.nodeMap);
  return 0;
}

int32_t getKemoWorkNodeNum(uint32_t mediaType, uint32_t *count) {
  bool separate = isStartFeatureIncludeSepDeploy();
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  // Tested before the media type is checked, so with separate deployment even an unknown type gets
  // the map's count and 0.
  if (separate || mediaType == KEMO_MEDIA_NVRAM) {
    *count = countClsNodes(g_kemoClsInfo.nodeMap);
    return 0;
  }
  if (mediaType != KEMO_MEDIA_DISK && mediaType != KEMO_MEDIA_READ_CACHE) {
    return -1;
  }
  *count = (g_kemoClsInfo.masterId != KEMO_CLS_INVALID_NODE ? 1U : 0U) +
           (g_kemoClsInfo.slaveId != KEMO_CLS_INVALID_NODE ? 1U : 0U);
  return 0;
}

int32_t getKemoClsEngineNodeNum(uint16_t engineId, uint32_t *count) {
  uint16_t linkedNum = 0;
  // A count of 0 is refused here because the loop below divides by it.
  if (getClusterLinkedNum(&linkedNum) != 0 || linkedNum == 0) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  uint32_t found = 0;
  for (uint32_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    // Nodes are numbered engine by engine: with 2 per engine, nodes 2 and 3 belong to engine 1, so
    // map 0x3C gives 2.
    if (nodeMapHas(g_kemoClsInfo.nodeMap, node) && node / linkedNum == engineId) {
      found++;
    }
  }
  *count = found;
  return 0;
}

void kemoServMonRestEpoch(void) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo.epoch = 0;
}

int32_t getLastClsInfo(KemoClsInfo *out) {
  if (out == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *out = g_kemoLastClsInfo;
  return 0;
}

void reconfRollBackClsInfo(void) {
  KemoClsInfo restored;
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    // Just these three fields go back; epoch, write mode, dirty flags and the rest keep their
    // current values. Until a copy has been saved it holds no master, no slave and map 0.
    g_kemoClsInfo.masterId = g_kemoLastClsInfo.masterId;
    g_kemoClsInfo.slaveId = g_kemoLastClsInfo.slaveId;
    g_kemoClsInfo.nodeMap = g_kemoLastClsInfo.nodeMap;
    restored = g_kemoClsInfo;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_EXPAND: rollback cls info(master=%u,slave=%u,nodemap=%u).",
           restored.masterId, restored.slaveId, restored.nodeMap);
}

void resetKemoClsInfo(uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  // Both records change under one lock, so no reader sees one reset and the other not.
  g_kemoClsInfo = kemoClsInfoInitial(nowMs);
  g_kemoLastClsInfo = kemoClsInfoInitial(0);
}

#ifdef KEMO_TEST_HOOKS
void kemoClsInfoTestSet(const KemoClsInfo *info) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo = *info;
}

void kemoClsInfoTestReset(void) {
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo = kemoClsInfoInitial(0);
  g_kemoLastClsInfo = kemoClsInfoInitial(0);
}
#endif
