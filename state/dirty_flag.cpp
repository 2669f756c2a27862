// Writers of the cluster-wide dirty-flag matrix. Each builds a whole matrix
// with 0 in every entry it does not mean to set and hands it to the NVRAM
// adapter in one request. Runs on the caller's thread (monitor-client
// operations, start rows, the DB-management thread); the master id, node map,
// write mode and features are read through the locked accessors; the test
// seams are set only while no writer runs.
#include "state/dirty_flag.h"

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/start_feature.h"

namespace {
constexpr uint32_t kLocalAttempts = 3;
constexpr uint32_t kRetryTicks = 100;  // 1 s

int32_t (*s_writer)(const uint8_t *matrix) = setKemoDirtyFlagSync;
void (*s_sleepTicks)(uint32_t ticks) = DRUK_sleep;

bool bitmapHas(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE], uint32_t node) {
  return ((bitmap[node / 8] >> (node % 8)) & 1U) != 0;
}

int32_t writeMatrix(const DirtyFlagMatrix &matrix) { return s_writer(&matrix.flag[0][0]); }

// 1: the local node is the master; 0: it is not (logged), -1: no master id.
int32_t checkLocalIsMaster(void) {
  uint16_t master = KEMO_CLS_INVALID_NODE;
  if (getKemoClsMasterId(&master) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get master id failed.");
    return -1;
  }
  // Without a master no node is the master, whatever the local id reads.
  if (master == KEMO_CLS_INVALID_NODE || getLocalNodeId() != master) {
    KEMO_LOG(LOG_LEVEL_INFO, "the node is not master.");
    return 0;
  }
  return 1;
}

// The master writers try once and report how long the adapter took.
int32_t writeOnce(const DirtyFlagMatrix &matrix, const char *costFormat) {
  uint64_t begin = DRUK_GetMilliSecond();
  int32_t ret = writeMatrix(matrix);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "set Kemo Dirty Flag Sync failed.");
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_DBG, costFormat, static_cast<unsigned long long>(DRUK_GetMilliSecond() - begin));
  return 0;
}

// The local writers try up to three times, sleeping 1 s after each failure.
int32_t writeWithRetry(const DirtyFlagMatrix &matrix, const char *okText, const char *errorText) {
  for (uint32_t attempt = 0; attempt < kLocalAttempts; attempt++) {
    if (writeMatrix(matrix) == 0) {
      KEMO_LOG(LOG_LEVEL_INFO, "%s", okText);
      return 0;
    }
    s_sleepTicks(kRetryTicks);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "%s", errorText);
  return -1;
}

}  // namespace

int32_t setKemoNotOnlineNodeDirtyFlagInvalid(void) {
  uint8_t faultNodes[CLUSTER_NODE_BITMAP_SIZE];
  (void)getKemoFaultNodeMap(faultNodes);
  return setKemoFaultNodeDirtyFlagInvalid(faultNodes);
}

int32_t setKemoFaultNodeDirtyFlagInvalid(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]) {
  int32_t master = checkLocalIsMaster();
  if (master <= 0) {
    return master;
  }
  // Shared storage with NVRAM, in write through, while an upgrade status is
  // set: the flags are left as they are.
  uint32_t upgradeStatus = 0;
  (void)getUpgradeStatus(&upgradeStatus);
  if (isStartFeatureIncludeShareStor() && isStartFeatureIncludeNvram() &&
      getKemoClsFruStatus() == KEMO_WRITE_MODE_THROUGH && upgradeStatus != 0) {
    return 0;
  }
  DirtyFlagMatrix matrix{};
  bool any = false;
  for (uint32_t node = 0; node < DIRTY_FLAG_NODES; node++) {
    if (!bitmapHas(bitmap, node)) {
      continue;
    }
    matrix.flag[KEMO_DIRTY_TYPE_DB][node] = DIRTY_FLAG_INVALID;
    any = true;
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_DIRTY:kemo flag nodeId(%u),typeId(%u),flag(%d).", node, KEMO_DIRTY_TYPE_DB,
             DIRTY_FLAG_INVALID);
  }
  if (!any) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_DIRTY:there is no fault node,no need to set dirty flag.");
    return 0;
  }
  return writeOnce(matrix, "KEMO_TIME_COST: set Kemo Dirty Flag Sync cost %llu ms.");
}

int32_t setKemoValidFlag(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE], uint8_t flag) {
  int32_t master = checkLocalIsMaster();
  if (master <= 0) {
    return master;
  }
  uint16_t writeMode = getKemoClsFruStatus();
  KEMO_LOG(LOG_LEVEL_INFO, "get kemo fru status(%d).", writeMode);
  DirtyFlagMatrix matrix{};
  for (uint32_t type = 0; type < DIRTY_FLAG_TYPES; type++) {
    for (uint32_t node = 0; node < DIRTY_FLAG_NODES; node++) {
      if (!bitmapHas(bitmap, node)) {
        continue;
      }
      // In write through the NVRAM copies are not kept up to date.
      bool stale = writeMode == KEMO_WRITE_MODE_THROUGH && type == KEMO_DIRTY_TYPE_NVRAM;
      matrix.flag[type][node] = stale ? DIRTY_FLAG_INVALID : flag;
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_DIRTY:kemo flag nodeId(%u),typeId(%u),flag(%u).", node, type,
               matrix.flag[type][node]);
    }
  }
  return writeOnce(matrix, "KEMO_TIME_COST: set Kemo Dirty Flag cost %llu ms.");
}

int32_t setKemoOnlineNodeDirtyFlagValid(void) {
  uint8_t nodeMap[CLUSTER_NODE_BITMAP_SIZE];
  int32_t ret = getKemoClsNodeMap(nodeMap);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "get kemo cls node map failed.");
    return ret;
  }
  return setKemoValidFlag(nodeMap, DIRTY_FLAG_VALID);
}

int32_t setKemoRecoverNodeValid(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]) {
  return setKemoValidFlag(bitmap, DIRTY_FLAG_VALID);
}

int32_t setKemoNvramDirtyFlagInvalid(void) {
  uint8_t nodeMap[CLUSTER_NODE_BITMAP_SIZE];
  int32_t ret = getKemoClsNodeMap(nodeMap);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "get kemo cls node map failed.");
    return ret;
  }
  int32_t master = checkLocalIsMaster();
  if (master <= 0) {
    return master;
  }
  DirtyFlagMatrix matrix{};
  for (uint32_t node = 0; node < DIRTY_FLAG_NODES; node++) {
    if (!bitmapHas(nodeMap, node)) {
      continue;
    }
    matrix.flag[KEMO_DIRTY_TYPE_NVRAM][node] = DIRTY_FLAG_INVALID;
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_DIRTY:kemo flag nodeId(%u),typeId(%d),flag(%d).", node,
             KEMO_DIRTY_TYPE_NVRAM, DIRTY_FLAG_INVALID);
  }
  ret = writeMatrix(matrix);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "set Kemo Dirty Flag Sync failed.");
    return ret;
  }
  return 0;
}

int32_t setLocalKemoDirtyFalg(uint8_t typeDb, uint8_t typeNvram, uint8_t typeOther) {
  uint16_t local = getLocalNodeId();
  if (local >= DIRTY_FLAG_NODES) {
    KEMO_LOG(LOG_LEVEL_WARN, "get local nid(%u) failed.", local);
    return -1;
  }
  DirtyFlagMatrix matrix{};
  matrix.flag[KEMO_DIRTY_TYPE_DB][local] = typeDb;
  matrix.flag[KEMO_DIRTY_TYPE_NVRAM][local] = typeNvram;
  matrix.flag[KEMO_DIRTY_TYPE_OTHER][local] = typeOther;
  return writeWithRetry(matrix, "set local nid kemo dirty flag OK.", "set local nid kemo dirty flag error.");
}

void setDirtyNodeInvalid(void) {
  uint16_t local = getLocalNodeId();
  DirtyFlagMatrix matrix{};
  if (local < DIRTY_FLAG_NODES) {
    matrix.flag[KEMO_DIRTY_TYPE_DB][local] = DIRTY_FLAG_INVALID;
    if (writeMatrix(matrix) == 0) {
      return;
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "set node:%u node dirty invalid failed.", static_cast<unsigned>(local));
}

int32_t setLocalEngineNvramDirtyFlag(uint8_t flag) {
  uint16_t engine = CLUSTER_INVALID_ID;
  if (getClusterEngineId(&engine) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get local engine id(%u) failed.", engine);
    return -1;
  }
  uint16_t linkedNum = 0;
  if (getClusterLinkedNum(&linkedNum) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get local engine linked num(%u) failed.", linkedNum);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "get local engineId(%u) and linkedNum(%u) success.", engine, linkedNum);
  DirtyFlagMatrix matrix{};
  uint32_t first = static_cast<uint32_t>(engine) * linkedNum;
  uint32_t end = first + linkedNum;
  for (uint32_t node = first; node < end && node < DIRTY_FLAG_NODES; node++) {
    matrix.flag[KEMO_DIRTY_TYPE_DB][node] = DIRTY_FLAG_VALID;
    matrix.flag[KEMO_DIRTY_TYPE_NVRAM][node] = flag;
  }
  return writeWithRetry(matrix, "set local engine kemo dirty flag OK.",
                        "set local engine kemo dirty flag error.");
}

int32_t setLocalEngineKemoDirtyFalg(void) { return setLocalEngineNvramDirtyFlag(DIRTY_FLAG_INVALID); }

int32_t setLocalEngineKemoDirtyFlagOK(void) { return setLocalEngineNvramDirtyFlag(DIRTY_FLAG_VALID); }

namespace {
// The local node's id and its type-1 flag; -1 for an id of 8 or more or a
// flag never set.
int32_t getLocalNvramFlag(uint16_t *nodeId, uint8_t *flag) {
  *nodeId = getLocalNodeId();
  if (*nodeId >= KEMO_CLS_MAX_NODE) return -1;
  DirtyFlagMatrix matrix;
  (void)getDirtyFlag(&matrix);
  *flag = matrix.flag[KEMO_DIRTY_TYPE_NVRAM][*nodeId];
  return *flag == 0 ? -1 : 0;
}
}  // namespace

int32_t checkKemoLocalNvramValid(uint8_t *valid) {
  uint16_t nodeId = KEMO_CLS_INVALID_NODE;
  uint8_t flag = 0;
  int32_t known = getLocalNvramFlag(&nodeId, &flag);
  if (valid == nullptr || nodeId >= KEMO_CLS_MAX_NODE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: node id(%u) invalid.", static_cast<unsigned>(nodeId));
    return -1;
  }
  if (known != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: node id(%u) nvram init.", static_cast<unsigned>(nodeId));
    return -1;
  }
  if (flag == 2) {
    *valid = 0;
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP: nvram invalid, renew nvram.");
    return 0;
  }
  *valid = 1;
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE, "KEMO_START_STOP: nvram valid.");
  return 0;
}

int32_t isLocalNvramValidQuiet(uint8_t *valid) {
  uint16_t nodeId = KEMO_CLS_INVALID_NODE;
  uint8_t flag = 0;
  if (valid == nullptr || getLocalNvramFlag(&nodeId, &flag) != 0) return -1;
  *valid = flag == 2 ? 0 : 1;
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void dirtyFlagTestSetWriter(int32_t (*writer)(const uint8_t *matrix)) {
  s_writer = writer != nullptr ? writer : setKemoDirtyFlagSync;
}

void dirtyFlagTestSetSleep(void (*sleepTicks)(uint32_t ticks)) {
  s_sleepTicks = sleepTicks != nullptr ? sleepTicks : DRUK_sleep;
}
#endif
