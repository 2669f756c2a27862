// Cluster information calls that need only the platform configuration. No
// state of its own but the service instance id (an atomic); every value is
// read from the configuration reader, which locks.
#include "syslib/cluster/cluster_info.h"

#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/platform_conf.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint16_t> s_localSid{CLUSTER_INVALID_ID};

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
