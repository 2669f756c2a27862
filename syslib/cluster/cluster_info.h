// Cluster information: what the node's platform configuration holds (node id,
// product data, engine layout, upgrade state, devices, NVRAM state, the
// start-work feature word) and what the cluster monitor daemon last told the
// monitor client (the monitor's master, the online node map). Any thread;
// configuration values come from the configuration reader (platform_conf.h,
// which locks), the monitor's values sit under s_viewLock, the service
// instance id is an atomic.
#pragma once

#include <cstdint>

constexpr uint16_t CLUSTER_INVALID_ID = 0xFFFF;
constexpr uint32_t CLUSTER_PRODUCT_STR_SIZE = 32;       // buffer size of name and serial
constexpr uint32_t CLUSTER_NODE_BITMAP_SIZE = 64;       // bytes of a node bitmap (bit n: node n)
constexpr uint32_t CLUSTER_UPGRADE_VERSION_SIZE = 129;  // buffer of the upgrade source release
constexpr uint32_t CLUSTER_IP_STR_SIZE = 16;            // one dotted IPv4 address with its NUL
constexpr uint32_t CLUSTER_LOCATION_STR_SIZE = 32;      // buffer of the engine location
constexpr uint32_t CLUSTER_DEVICE_NAME_SIZE = 32;       // buffer of a logical device's name

// The node id of this node. 0 with *nodeId set, -1 when the configuration
// gives none (or nodeId is null).
int getCurrentNodeId(uint16_t *nodeId);

// The node id of this node, CLUSTER_INVALID_ID when the configuration gives
// none.
uint16_t getLocalNodeId(void);

// The service instance id this process joined the message bus with
// (messageInit), CLUSTER_INVALID_ID before it joined.
uint16_t getLocalSid(void);

// Product data of the storage system. 0 with the value, -1 when the
// configuration gives none or an argument is invalid. Strings are copied with
// their NUL into a buffer of size bytes (CLUSTER_PRODUCT_STR_SIZE is always
// enough); a buffer too small is an error and is left as "".
int getClusterProductModel(uint32_t *model);
int getClusterEquipmentModel(uint16_t *model);
int getClusterProductName(char *name, uint32_t size);
int getClusterProductSN(char *sn, uint32_t size);

// ---- from the cluster monitor ------------------------------------------------
// The node the cluster monitor has made master. 0 with the id (0xFFFF when
// the monitor has none), -1 while the monitor has not told this node yet.
int getClusterMasterId(uint16_t *masterId);

// The online node map of the cluster monitor (the nodes whose heartbeats
// arrive): zeroes the 64-byte bitmap and sets the online nodes. 0, or -1
// while the monitor has not told this node yet (bitmap untouched).
int getOnlineManagerNodeMap(void *bitmap);

// ---- from the platform configuration ---------------------------------------
// Each returns 0 with the value, or -1 when the configuration gives none (or
// an argument is invalid). Strings are copied with their NUL into a buffer
// of size bytes; a buffer too small is an error and is left as "".

// Engine of this node, and the number of nodes per engine: the nodes of
// engine G are G*L .. G*L+L-1.
int getClusterEngineId(uint16_t *engineId);
int getClusterLinkedNum(uint16_t *linkedNum);
// Text naming where the local engine sits (for the platform's alarms).
int getEngineLocationInfo(char *location, uint32_t size);

// The two addresses of node nid (0-7), dotted IPv4 text, the second used when
// the first fails: those of the platform configuration's node_addr_<nid>,
// else 192.168.10.(nid+1) and 192.168.20.(nid+1). The node file-copy scripts
// map the defaults back to nodes; the bus's TCP transport connects to them.
struct ClusterNodeIpInfo {
  char ip[2][CLUSTER_IP_STR_SIZE];
};
int getClusterNodeIpInfoByNid(uint16_t nid, ClusterNodeIpInfo *info);

// Upgrade state of the storage system: *inProgress 1 while an online
// upgrade (or, for the second call, an online or offline one) runs, else 0.
int getClusterOnlineUpgradeState(uint32_t *inProgress);
int getClusterOnlineAndOfflineUpgradeState(uint32_t *inProgress);
// The release the running upgrade started from.
int getClusterUpgradeSrcVersion(char *version, uint32_t size);
// Whether the system's part of the upgrade has finished. 0 with *finished,
// or -1 when there is no answer.
int32_t isSysUpgradeFinish(bool *finished);

// Logical devices (the RAID members): the device name of a logical id
// (without "/dev/"), and its health (*healthy 1 healthy, 0 not).
int getBDMDeviceNameByLogicId(uint32_t logicId, char *name, uint32_t size);
int getLdDeviceHealthyInfo(uint32_t logicId, uint32_t *healthy);

// State of the NVRAM adapter (2: the adapter has failed). 0, or -1 when
// there is no answer (state untouched) or state is null.
int32_t getNvramState(uint16_t *state);

// System-information kinds of handleGetSysInfo.
constexpr uint32_t SYS_INFO_START_WORK_FEATURE = 2;  // u64 start-work feature word

// Fills *out (for kind 2 a u64) with the system information of infoType.
// index and subIndex select an element of kinds that have several (none
// here); timeoutSec bounds how long the platform may take. 0, or -1 when
// there is no answer.
int32_t handleGetSysInfo(void *out, uint32_t infoType, uint32_t index, uint32_t subIndex,
                         uint32_t timeoutSec);

// ---- node bitmaps ------------------------------------------------------------
// A node bitmap is CLUSTER_NODE_BITMAP_SIZE bytes; node n is bit n % 8 of
// byte n / 8 (so the first 4 bytes read as a little-endian u32 node map).
// 1 when the node's bit is set, 0 when not or when the node id is beyond the
// bitmap or the bitmap is null.
int checkNodeBitmap(const void *bitmap, uint32_t nodeId);
// Sets the node's bit. 0, or -1 (null bitmap, node id beyond it).
int setNodeBitmap(void *bitmap, uint32_t nodeId);
// 1 when node nodeId (0-63) is in the 64-bit node map, else 0.
int checkNodeMap(uint64_t nodeMap, uint32_t nodeId);

// ---- platform-internal ---------------------------------------------------------
// The monitor client records what the daemon last told it.
void clusterSetMonitorView(uint16_t masterId, uint32_t onlineMap);
// Forgets it (the connection to the daemon is lost).
void clusterClearMonitorView(void);

// Platform-internal: messageInit records the process's service instance id
// here. 0, or -1 when sid is CLUSTER_INVALID_ID.
int clusterSetLocalSid(uint16_t sid);
#ifdef KEMO_TEST_HOOKS
// Forgets the service instance id (a test that tears the bus down).
void clusterTestResetLocalSid(void);
// The next NVRAM state queries answer result and, when result is 0, state
// (instead of the platform configuration).
void clusterEventsTestSetNvramState(int32_t result, uint16_t state);
// The next start-work feature queries answer result and, when result is 0,
// feature (instead of the platform configuration).
void sysInfoTestSetStartWorkFeature(int32_t result, uint64_t feature);
// Both back to "no answer".
void sysInfoTestReset(void);
void clusterInfoTestResetNvramState(void);
#endif
