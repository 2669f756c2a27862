// The cluster-info record and the accessors the server already uses. Any
// thread; every field is read and written under g_kemoClsInfoLock, a mutex
// usable from process start. The monitor adaptor completes this module with
// configure, the heartbeat and the remaining accessors.
#include "control/cls_info.h"

#include <mutex>

#include "platform/dbg_log.h"

namespace {

constexpr uint32_t MY_PID = KEMO_PID_SERVER;

constexpr KemoClsInfo initialClsInfo()
{
  KemoClsInfo info{};
  info.masterId = KEMO_CLS_INVALID_NODE;
  info.slaveId = KEMO_CLS_INVALID_NODE;
  return info;
}

}  // namespace

std::mutex g_kemoClsInfoLock;
KemoClsInfo g_kemoClsInfo = initialClsInfo();

int32_t getKemoClsMasterId(uint16_t *masterId)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *masterId = g_kemoClsInfo.masterId;
  return 0;
}

int32_t getKemoClsSlaveId(uint16_t *slaveId)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *slaveId = g_kemoClsInfo.slaveId;
  return 0;
}

int32_t getKemoClsEpoch(uint32_t *epoch)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *epoch = g_kemoClsInfo.epoch;
  return 0;
}

int32_t getServerStartWorkFeature(uint64_t *feature)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  *feature = g_kemoClsInfo.startWorkFeature;
  return 0;
}

void setServerStartWorkFeature(uint64_t feature)
{
  {
    std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
    g_kemoClsInfo.startWorkFeature = feature;
  }
  DBG_Log(MY_PID, LOG_LEVEL_WARN, __FUNCTION__, __LINE__, KEMO_LOG_CODE,
          "KEMO_WORK_FEATURE:KEMO server startWorkFeature %lu.", static_cast<unsigned long>(feature));
}

void kemoServMonRestEpoch(void)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo.epoch = 0;
}

int32_t initKemoServMonAdaptor(void) { return 0; }

int32_t finiKemoServMonAdaptor(void) { return 0; }

int32_t initKemoServSysEventHandle(void) { return 0; }

int32_t finiKemoServSysEventHandle(void) { return 0; }

#ifdef KEMO_TEST_HOOKS
void kemoClsInfoTestSet(const KemoClsInfo *info)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo = *info;
}

void kemoClsInfoTestReset(void)
{
  std::lock_guard<std::mutex> guard(g_kemoClsInfoLock);
  g_kemoClsInfo = initialClsInfo();
}
#endif
