// The node's view of the cluster (`KemoClsInfo`): master and slave ids, node
// map, epoch, write mode, dirty flags, start-work feature word. One record for
// the life of the process under g_kemoClsInfoLock; any thread. The cluster
// monitor adaptor fills it on configure; for now it holds its initial values
// and the accessors that the rest of the server already uses.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t KEMO_CLS_INVALID_NODE = 0xFFFF;

// Layout as exchanged with the cluster monitor library (little-endian).
struct KemoClsInfo {
  uint16_t masterId;          // 0xFFFF = none
  uint16_t slaveId;           // 0xFFFF = none
  uint32_t nodeMap;           // bit n: node n belongs to the cluster
  uint32_t epoch;             // 0 = none: the monitor configures the node again
  uint32_t schemaVersion;
  uint16_t writeMode;         // 0 none, 1 write back, 2 write through
  uint16_t initFlag;
  uint8_t pad0[4];
  uint64_t initTimeMs;
  uint8_t dirtyFlags[24];     // dirty-flag matrix: 3 flag types x 8 nodes
  uint64_t startWorkFeature;  // start-work feature word
  uint32_t raidFlag;
  uint16_t upgradeStatus;
  uint8_t pad1[2];
};
static_assert(sizeof(KemoClsInfo) == 72, "KemoClsInfo travels as 72 bytes");
static_assert(offsetof(KemoClsInfo, epoch) == 8);
static_assert(offsetof(KemoClsInfo, writeMode) == 16);
static_assert(offsetof(KemoClsInfo, initTimeMs) == 24);
static_assert(offsetof(KemoClsInfo, dirtyFlags) == 32);
static_assert(offsetof(KemoClsInfo, startWorkFeature) == 56);
static_assert(offsetof(KemoClsInfo, raidFlag) == 64);
static_assert(offsetof(KemoClsInfo, upgradeStatus) == 68);

// Copy the field under the record's mutex; 0.
int32_t getKemoClsMasterId(uint16_t *masterId);
int32_t getKemoClsSlaveId(uint16_t *slaveId);
int32_t getKemoClsEpoch(uint32_t *epoch);
int32_t getServerStartWorkFeature(uint64_t *feature);
void setServerStartWorkFeature(uint64_t feature);

// Sets the cluster epoch to 0: the next heartbeat reports it and the cluster
// monitor configures the node again. Called by components that give up work,
// together with server state 2.
void kemoServMonRestEpoch(void);

// Init-flow row "init monitor adaptor" and its stop. Will set the initial
// values and register the server's operations with the cluster monitor
// client (0 or -1); for now the row only succeeds.
int32_t initKemoServMonAdaptor(void);
int32_t finiKemoServMonAdaptor(void);
// Init-flow row "init reg sys event" and its stop. Will register the handler
// of the node-online-map and upgrade system events (0 or -1); for now the row
// only succeeds.
int32_t initKemoServSysEventHandle(void);
int32_t finiKemoServSysEventHandle(void);

#ifdef KEMO_TEST_HOOKS
// Replaces the whole record (as a configure would).
void kemoClsInfoTestSet(const KemoClsInfo *info);
// Back to the initial values: no master, no slave, everything else 0.
void kemoClsInfoTestReset(void);
#endif
