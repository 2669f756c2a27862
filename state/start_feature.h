// Start-work features: the bits of the cluster's start-work feature word and
// their tests, the feature set this server supports (reported in each
// heartbeat) and the registry of start-feature callbacks that the monitor's
// start-feature operation runs. Any thread; the feature word lives in the
// cluster-info record (cls_info.h), the registry behind its own mutex.
#pragma once

#include <cstdint>

constexpr uint64_t KEMO_FEATURE_SHARE_STOR = 0x2;  // shared storage
constexpr uint64_t KEMO_FEATURE_NVRAM = 0x4;       // NVRAM write caching
constexpr uint64_t KEMO_FEATURE_SEP_DEPLOY = 0x8;  // separate deployment
constexpr uint64_t KEMO_FEATURE_CRC = 0x10;        // page checksums of database files
constexpr uint64_t KEMO_FEATURE_FORCE_NVRAM_MOUNT = 0x20;
constexpr uint64_t KEMO_FEATURE_FORCE_RAID_ASSEMBLY = 0x40;

constexpr uint32_t KEMO_FEATURE_SLOT_NUM = 32;

// A start-feature callback; 0 is success.
typedef int32_t (*KemoFeatureFunc)(void);

struct FeatureRegistry {
  uint8_t used[KEMO_FEATURE_SLOT_NUM];
  KemoFeatureFunc callbacks[KEMO_FEATURE_SLOT_NUM];
};

// Init-flow row "init server feature": supported set 0x1E; 0.
int32_t initKemoServerFeature(void);
// Its stop: supported set 0; 0.
int32_t destoryServerFeature(void);
void getServerSupportFeature(uint64_t *supported);

// Whether the start-work feature word and bit share a set bit.
bool checkStartWorkFeature(uint64_t bit);
bool isStartFeatureIncludeShareStor(void);
bool isStartFeatureIncludeNvram(void);
bool isStartFeatureIncludeSepDeploy(void);
bool isStartFeatureIncludeCrc(void);
// True when the word is exactly 2 (shared storage and nothing else).
bool checkStartFeatureIsShareStor(void);
// Sets the word to 2.
void setStartShareStorFeature(void);

// The feature word from the platform's system information; 0, or -1 when it
// cannot be read or is 0 or 1 (invalid).
int32_t querySrcStartWorkFeature(uint64_t *feature);

// Stores callback in the first free slot; 0, or -1 when all 32 are used.
int32_t registerKemoFeature(KemoFeatureFunc callback);

// Monitor operation "start feature": runs every registered callback in slot
// order; the first failure resets the cluster epoch, sets server state 2 and
// is returned; 0 when all succeed.
int32_t kemoStartFeature(void);

#ifdef KEMO_TEST_HOOKS
// Empties the registry.
void startFeatureTestClearRegistry(void);
#endif
