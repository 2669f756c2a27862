// Cluster information: values of the platform configuration (read through the
// configuration reader, which locks), the cluster monitor's view that the
// monitor client records (under s_viewLock), node bitmaps, and in test builds
// forced answers (under s_testLock). The service instance id is an atomic.
#include "syslib/cluster/cluster_info.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/platform_conf.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Answers queries about this node and its cluster. A configuration getter fills a local
// PlatformConf through platformConfGet, checks that the value is present, and only then writes the
// result, so a failed query leaves numeric outputs untouched and empties text outputs; node
// addresses fall back to defaults instead. The monitor getters read the last view stored by
// clusterSetMonitorView and fail before that call or after clusterClearMonitorView. In test builds
// the NVRAM and feature queries look at a forced answer before the configuration.
std::atomic<uint16_t> s_localSid{CLUSTER_INVALID_ID};

// Shared last step of the text getters. An empty value counts as not configured, so it gives -1
// with out emptied. strncpy_s needs room for the NUL too: a 31-character value fits size 32, while
// size 31 is an error.
int copyProductString(const char *value, char *out, uint32_t size) {
  if (out == nullptr || size == 0) {
    return -1;
  }
  if (value[0] == '\0') {
    out[0] = '\0';
    return -1;
  }
  return strncpy_s(out, size, value, strlen(value)) == EOK_S ? 0 : -1;
}

}  // namespace

int getCurrentNodeId(uint16_t *nodeId) {
  PlatformConf conf;
  if (nodeId == nullptr || platformConfGet(&conf) != 0 || !conf.hasNodeId) {
    return -1;
  }
  *nodeId = conf.nodeId;
  return 0;
}

uint16_t getLocalNodeId(void) {
  uint16_t id = CLUSTER_INVALID_ID;
  return getCurrentNodeId(&id) == 0 ? id : CLUSTER_INVALID_ID;
}

uint16_t getLocalSid(void) { return s_localSid.load(); }

int clusterSetLocalSid(uint16_t sid) {
  // CLUSTER_INVALID_ID marks the not-yet-joined state in s_localSid, so it cannot be stored as a
  // real id. Another valid sid simply replaces the earlier one.
  if (sid == CLUSTER_INVALID_ID) {
    return -1;
  }
  s_localSid.store(sid);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void clusterTestResetLocalSid(void) { s_localSid.store(CLUSTER_INVALID_ID); }
#endif

int getClusterProductModel(uint32_t *model) {
  PlatformConf conf;
  if (model == nullptr || platformConfGet(&conf) != 0 || !conf.hasProductModel) {
    return -1;
  }
  *model = conf.productModel;
  return 0;
}

int getClusterEquipmentModel(uint16_t *model) {
  PlatformConf conf;
  if (model == nullptr || platformConfGet(&conf) != 0 || !conf.hasEquipmentModel) {
    return -1;
  }
  *model = conf.equipmentModel;
  return 0;
}

int getClusterProductName(char *name, uint32_t size) {
  PlatformConf conf;
  if (name == nullptr || size == 0) {
    return -1;
  }
  if (platformConfGet(&conf) != 0) {
    // Emptied on a failed read so that a caller who ignores the result still finds a terminated
    // string.
    name[0] = '\0';
    return -1;
  }
  return copyProductString(conf.productName, name, size);
}

int getClusterProductSN(char *sn, uint32_t size) {
  PlatformConf conf;
  if (sn == nullptr || size == 0) {
    return -1;
  }
  if (platformConfGet(&conf) != 0) {
    sn[0] = '\0';
    return -1;
  }
  return copyProductString(conf.productSn, sn, size);
}

// ---- from the cluster monitor ------------------------------------------------------

namespace {

std::mutex s_viewLock;
// Separates a monitor that has not reported from one that reported no master: with s_viewKnown
// true, s_monMaster may still be CLUSTER_INVALID_ID and getClusterMasterId returns 0.
bool s_viewKnown = false;
uint16_t s_monMaster = CLUSTER_INVALID_ID;
uint32_t s_onlineMap = 0;

}  // namespace

// Replaces master and map in one locked step. A reader that calls getClusterMasterId and then
// getOnlineManagerNodeMap takes the lock twice, so the two answers can come from different views.
void clusterSetMonitorView(uint16_t masterId, uint32_t onlineMap) {
  std::lock_guard<std::mutex> guard(s_viewLock);
  s_viewKnown = true;
  s_monMaster = masterId;
  s_onlineMap = onlineMap;
}

void clusterClearMonitorView(void) {
  std::lock_guard<std::mutex> guard(s_viewLock);
  s_viewKnown = false;
  s_monMaster = CLUSTER_INVALID_ID;
  s_onlineMap = 0;
}

int getClusterMasterId(uint16_t *masterId) {
  if (masterId == nullptr) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_viewLock);
  if (!s_viewKnown) {
    return -1;
  }
  *masterId = s_monMaster;
  return 0;
}

int getOnlineManagerNodeMap(void *bitmap) {
  if (bitmap == nullptr) {
    return -1;
  }
  uint32_t map;
  {
    std::lock_guard<std::mutex> guard(s_viewLock);
    if (!s_viewKnown) {
      return -1;
    }
    map = s_onlineMap;
  }
  memset(bitmap, 0, CLUSTER_NODE_BITMAP_SIZE);
  // Copies the four map bytes into the cleared 64, which relies on a little-endian machine to
  // match checkNodeBitmap. Map 0x105 becomes bytes 05 01 00 00, so nodes 0, 2 and 8 test as
  // online.
  memcpy(bitmap, &map, sizeof(map));
  return 0;
}

// ---- from the platform configuration ---------------------------------------------

namespace {

// The configuration, or false (logged by the reader).
bool conf(PlatformConf *out) { return platformConfGet(out) == 0; }

int copyText(const char *value, char *out, uint32_t size) {
  if (out == nullptr || size == 0) {
    return -1;
  }
  return copyProductString(value, out, size);
}

#ifdef KEMO_TEST_HOOKS
std::mutex s_testLock;
// While a forced flag is set, the query answers from the fields beside it and does not reach the
// configuration.
bool s_nvramForced = false;
int32_t s_nvramResult = -1;
uint16_t s_nvramState = 0;
bool s_featureForced = false;
int32_t s_featureResult = -1;
uint64_t s_feature = 0;
#endif

}  // namespace

int getClusterEngineId(uint16_t *engineId) {
  PlatformConf c;
  if (engineId == nullptr || !conf(&c) || !c.hasEngineId) {
    return -1;
  }
  *engineId = c.engineId;
  return 0;
}

int getClusterLinkedNum(uint16_t *linkedNum) {
  PlatformConf c;
  if (linkedNum == nullptr || !conf(&c) || !c.hasLinkedNum) {
    return -1;
  }
  *linkedNum = c.linkedNum;
  return 0;
}

int getEngineLocationInfo(char *location, uint32_t size) {
  PlatformConf c;
  if (location == nullptr || size == 0) {
    return -1;
  }
  if (!conf(&c)) {
    location[0] = '\0';
    return -1;
  }
  return copyText(c.engineLocation, location, size);
}

int getClusterNodeIpInfoByNid(uint16_t nid, ClusterNodeIpInfo *info) {
  if (info == nullptr || nid > PLATFORM_MAX_NODE_ID) {
    return -1;
  }
  memset(info, 0, sizeof(*info));
  PlatformConf c;
  // The first address decides for both: when it is present the pair is copied together, even if
  // the second is empty. A failed read or an empty first address falls through to the defaults, so
  // a valid nid still gets 0.
  if (conf(&c) && c.nodeAddr[nid][0][0] != '\0') {
    static_assert(sizeof(info->ip[0]) == sizeof(c.nodeAddr[nid][0]), "one address field");
    memcpy(info->ip, c.nodeAddr[nid], sizeof(info->ip));
    return 0;
  }
  snprintf_s(info->ip[0], sizeof(info->ip[0]), sizeof(info->ip[0]) - 1, "192.168.10.%u", nid + 1u);
  snprintf_s(info->ip[1], sizeof(info->ip[1]), sizeof(info->ip[1]) - 1, "192.168.20.%u", nid + 1u);
  return 0;
}

int getClusterOnlineUpgradeState(uint32_t *inProgress) {
  PlatformConf c;
  if (inProgress == nullptr || !conf(&c) || !c.hasOnlineUpgrade) {
    return -1;
  }
  *inProgress = c.onlineUpgrade ? 1 : 0;
  return 0;
}

int getClusterOnlineAndOfflineUpgradeState(uint32_t *inProgress) {
  PlatformConf c;
  // One known flag is enough for an answer, and a missing one counts as not running: online absent
  // with offline true gives 1, online false with offline absent gives 0.
  if (inProgress == nullptr || !conf(&c) || (!c.hasOnlineUpgrade && !c.hasOfflineUpgrade)) {
    return -1;
  }
  *inProgress = (c.hasOnlineUpgrade && c.onlineUpgrade) || (c.hasOfflineUpgrade && c.offlineUpgrade) ? 1 : 0;
  return 0;
}

int getClusterUpgradeSrcVersion(char *version, uint32_t size) {
  PlatformConf c;
  if (version == nullptr || size == 0) {
    return -1;
  }
  if (!conf(&c)) {
    version[0] = '\0';
    return -1;
  }
  return copyText(c.upgradeSrcVersion, version, size);
}

int32_t isSysUpgradeFinish(bool *finished) {
  PlatformConf c;
  if (finished == nullptr || !conf(&c) || !c.hasSysUpgradeFinish) {
    return -1;
  }
  *finished = c.sysUpgradeFinish;
  return 0;
}

int getBDMDeviceNameByLogicId(uint32_t logicId, char *name, uint32_t size) {
  PlatformConf c;
  if (name == nullptr || size == 0) {
    return -1;
  }
  if (logicId >= PLATFORM_MAX_LD || !conf(&c)) {
    name[0] = '\0';
    return -1;
  }
  return copyText(c.ldName[logicId], name, size);
}

int getLdDeviceHealthyInfo(uint32_t logicId, uint32_t *healthy) {
  PlatformConf c;
  // The order of the tests matters: hasLdHealth may be indexed only once logicId is known to be
  // below PLATFORM_MAX_LD.
  if (healthy == nullptr || logicId >= PLATFORM_MAX_LD || !conf(&c) || !c.hasLdHealth[logicId]) {
    return -1;
  }
  *healthy = c.ldHealthy[logicId] ? 1 : 0;
  return 0;
}

int32_t getNvramState(uint16_t *state) {
  if (state == nullptr) {
    return -1;
  }
#ifdef KEMO_TEST_HOOKS
  {
    std::lock_guard<std::mutex> guard(s_testLock);
    if (s_nvramForced) {
      if (s_nvramResult == 0) {
        *state = s_nvramState;
      }
      return s_nvramResult;
    }
  }
#endif
  PlatformConf c;
  if (!conf(&c) || !c.hasNvramState) {
    return -1;
  }
  *state = c.nvramState;
  return 0;
}

int32_t handleGetSysInfo(void *out, uint32_t infoType, uint32_t index, uint32_t subIndex,
                         uint32_t timeoutSec) {
  (void)index;
  (void)subIndex;
  (void)timeoutSec;  // answered from memory, never waits
  if (out == nullptr || infoType != SYS_INFO_START_WORK_FEATURE) {
    return -1;
  }
  uint64_t feature = 0;
#ifdef KEMO_TEST_HOOKS
  {
    std::lock_guard<std::mutex> guard(s_testLock);
    if (s_featureForced) {
      if (s_featureResult == 0) {
        memcpy(out, &s_feature, sizeof(s_feature));
      }
      return s_featureResult;
    }
  }
#endif
  PlatformConf c;
  if (!conf(&c) || !c.hasStartWorkFeature) {
    return -1;
  }
  feature = c.startWorkFeature;
  // memcpy, since out is untyped and may not be aligned for a uint64_t.
  memcpy(out, &feature, sizeof(feature));
  return 0;
}

// ---- node bitmaps -------------------------------------------------------------------

int checkNodeBitmap(const void *bitmap, uint32_t nodeId) {
  // The bitmap has 64 * 8 = 512 bits, so ids 0 to 511 are accepted. Node 10 is bit 2 of byte 1.
  if (bitmap == nullptr || nodeId >= CLUSTER_NODE_BITMAP_SIZE * 8) {
    return 0;
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(bitmap);
  return (bytes[nodeId / 8] >> (nodeId % 8)) & 1;
}

int setNodeBitmap(void *bitmap, uint32_t nodeId) {
  if (bitmap == nullptr || nodeId >= CLUSTER_NODE_BITMAP_SIZE * 8) {
    return -1;
  }
  uint8_t *bytes = static_cast<uint8_t *>(bitmap);
  // A read-modify-write of a shared byte: nodes 8 to 15 live in byte 1, so callers setting bits of
  // one bitmap from several threads must lock it themselves.
  bytes[nodeId / 8] = static_cast<uint8_t>(bytes[nodeId / 8] | (1u << (nodeId % 8)));
  return 0;
}

int checkNodeMap(uint64_t nodeMap, uint32_t nodeId) {
  // Shifting a 64-bit value by 64 or more is undefined in C++, so larger ids are answered as not
  // in the map.
  if (nodeId >= 64) {
    return 0;
  }
  return static_cast<int>((nodeMap >> nodeId) & 1);
}

#ifdef KEMO_TEST_HOOKS
void clusterEventsTestSetNvramState(int32_t result, uint16_t state) {
  std::lock_guard<std::mutex> guard(s_testLock);
  s_nvramForced = true;
  s_nvramResult = result;
  s_nvramState = state;
}

void clusterInfoTestResetNvramState(void) {
  std::lock_guard<std::mutex> guard(s_testLock);
  // Stays forced rather than handing back to the configuration, so later queries return -1 until
  // another answer is set.
  s_nvramForced = true;
  s_nvramResult = -1;
  s_nvramState = 0;
}

void sysInfoTestSetStartWorkFeature(int32_t result, uint64_t feature) {
  std::lock_guard<std::mutex> guard(s_testLock);
  s_featureForced = true;
  s_featureResult = result;
  s_feature = feature;
}

void sysInfoTestReset(void) {
  std::lock_guard<std::mutex> guard(s_testLock);
  s_featureForced = true;
  s_featureResult = -1;
  s_feature = 0;
}
#endif
