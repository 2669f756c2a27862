// Cluster information that needs only the node's platform configuration:
// node id, service instance id, product data. Any thread; values come from
// the configuration reader (platform_conf.h, which locks), the service
// instance id from messageInit (an atomic).
#pragma once

#include <cstdint>

constexpr uint16_t CLUSTER_INVALID_ID = 0xFFFF;
constexpr uint32_t CLUSTER_PRODUCT_STR_SIZE = 32;  // buffer size of name and serial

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

// Platform-internal: messageInit records the process's service instance id
// here. 0, or -1 when sid is CLUSTER_INVALID_ID.
int clusterSetLocalSid(uint16_t sid);
#ifdef KEMO_TEST_HOOKS
// Forgets the service instance id (a test that tears the bus down).
void clusterTestResetLocalSid(void);
#endif
