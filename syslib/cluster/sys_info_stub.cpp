// System information: the start-work feature word for now. Once the cluster
// information library reads it from the node's platform configuration, the
// query answers from there. Any thread; the test answer is atomic.
#include "syslib/cluster/sys_info_stub.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int32_t> s_featureResult{-1};
std::atomic<uint64_t> s_feature{0};

}  // namespace

int32_t handleGetSysInfo(void *out, uint32_t infoType, uint32_t index, uint32_t subIndex,
                         uint32_t timeoutSec)
{
  (void)index;
  (void)subIndex;
  (void)timeoutSec;
  if (out == nullptr || infoType != SYS_INFO_START_WORK_FEATURE) {
    return -1;
  }
  int32_t result = s_featureResult.load();
  if (result != 0) {
    return result;
  }
  uint64_t feature = s_feature.load();
  std::memcpy(out, &feature, sizeof(feature));
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void sysInfoTestSetStartWorkFeature(int32_t result, uint64_t feature)
{
  s_feature.store(feature);
  s_featureResult.store(result);
}

void sysInfoTestReset(void)
{
  s_featureResult.store(-1);
  s_feature.store(0);
}
#endif
