// Start-work features: the supported set, the feature tests over the
// cluster's feature word and the start-feature callback registry.
// Any thread. The supported set is an atomic; the registry is guarded by
// s_featureLock, which is never held while a callback runs (a callback may
// take long and register nothing).
#include "state/start_feature.h"

#include <atomic>
#include <mutex>

#include "platform/dbg_log.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/cluster/sys_info_stub.h"

namespace {
// 0x2 | 0x8 | 0x4 | 0x10 = 0x1E. The two FORCE bits, 0x20 and 0x40, are left out and so are not
// reported as supported.
constexpr uint64_t s_supportedFeatures =
    KEMO_FEATURE_SHARE_STOR | KEMO_FEATURE_SEP_DEPLOY | KEMO_FEATURE_NVRAM | KEMO_FEATURE_CRC;
constexpr uint32_t s_sysInfoTimeoutSec = 20;

// Zero before the init row has run and after its stop, so a reader then sees an empty set.
std::atomic<uint64_t> s_kemoServerFeature{0};
std::mutex s_featureLock;

}  // namespace

FeatureRegistry g_kemoFeature = {};

int32_t initKemoServerFeature(void) {
  s_kemoServerFeature.store(s_supportedFeatures);
  return 0;
}

int32_t destoryServerFeature(void) {
  s_kemoServerFeature.store(0);
  return 0;
}

void getServerSupportFeature(uint64_t *supported) { *supported = s_kemoServerFeature.load(); }

// word starts at 0, so a getter that leaves it untouched gives false. An argument with several
// bits set asks for at least one of them: word 0x2 with bit 0x6 is true.
bool checkStartWorkFeature(uint64_t bit) {
  uint64_t word = 0;
  (void)getServerStartWorkFeature(&word);
  return (word & bit) != 0;
}

bool isStartFeatureIncludeShareStor(void) { return checkStartWorkFeature(KEMO_FEATURE_SHARE_STOR); }

bool isStartFeatureIncludeNvram(void) { return checkStartWorkFeature(KEMO_FEATURE_NVRAM); }

bool isStartFeatureIncludeSepDeploy(void) { return checkStartWorkFeature(KEMO_FEATURE_SEP_DEPLOY); }

bool isStartFeatureIncludeCrc(void) { return checkStartWorkFeature(KEMO_FEATURE_CRC); }

bool checkStartFeatureIsShareStor(void) {
  uint64_t word = 0;
  (void)getServerStartWorkFeature(&word);
  // Equality, not a mask: the word 0x6 includes shared storage but fails here.
  return word == KEMO_FEATURE_SHARE_STOR;
}

void setStartShareStorFeature(void) { setServerStartWorkFeature(KEMO_FEATURE_SHARE_STOR); }

int32_t querySrcStartWorkFeature(uint64_t *feature) {
  if (feature == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Input parameter is invalid.");
    return -1;
  }
  *feature = 0;
  if (handleGetSysInfo(feature, SYS_INFO_START_WORK_FEATURE, 0, 0, s_sysInfoTimeoutSec) != 0) {
    return -1;
  }
  // A refused word stays in the output: an answer of 1 returns -1 with *feature equal to 1, so a
  // caller must look at the result first.
  if (*feature == 0 || *feature == 1) {
    KEMO_LOG(LOG_LEVEL_ERR, "start work feature(%lu) is invalid.", static_cast<unsigned long>(*feature));
    return -1;
  }
  return 0;
}

int32_t registerKemoFeature(KemoFeatureFunc callback) {
  std::lock_guard<std::mutex> guard(s_featureLock);
  for (uint32_t slot = 0; slot < KEMO_FEATURE_SLOT_NUM; slot++) {
    // Equal callbacks are not looked for: one registered twice takes two slots and runs twice.
    if (g_kemoFeature.used[slot] != 1) {
      g_kemoFeature.callbacks[slot] = callback;
      g_kemoFeature.used[slot] = 1;
      return 0;
    }
  }
  return -1;
}

int32_t kemoStartFeature(void) {
  FeatureRegistry registry;
  {
    std::lock_guard<std::mutex> guard(s_featureLock);
    // Copied so that the callbacks run unlocked; a registration made meanwhile waits for the next
    // start.
    registry = g_kemoFeature;
  }
  for (uint32_t slot = 0; slot < KEMO_FEATURE_SLOT_NUM; slot++) {
    // A null callback can be registered and takes up a slot, but is passed over here.
    if (registry.used[slot] == 0 || registry.callbacks[slot] == nullptr) {
      continue;
    }
    int32_t result = registry.callbacks[slot]();
    if (result != 0) {
      // Callbacks in earlier slots have already run and are not undone; later slots are not
      // reached.
      kemoServMonRestEpoch();
      (void)setKemoServState(KEMO_READY_STATE);
      return result;
    }
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void startFeatureTestClearRegistry(void) {
  std::lock_guard<std::mutex> guard(s_featureLock);
  g_kemoFeature = {};
}
#endif
