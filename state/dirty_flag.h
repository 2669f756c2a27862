// Dirty-flag matrix: which nodes' database copies and NVRAM copies the
// cluster may trust, and the server's writers of it. Every write is one whole
// request to the NVRAM adapter (setKemoDirtyFlagSync); the stored values come
// back in the monitor's next configure (getDirtyFlag, cls_info.h). Writers run
// on monitor-client threads and the DB-management thread; no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/dirty_flags.h"

// Flag types.
constexpr uint32_t KEMO_DIRTY_TYPE_DB = 0;     // the node's database copy
constexpr uint32_t KEMO_DIRTY_TYPE_NVRAM = 1;  // the node's NVRAM copy
constexpr uint32_t KEMO_DIRTY_TYPE_OTHER = 2;  // written with the others, only logged

// 3 flag types x 8 nodes, type-major; entries 0 not set, 1 valid, 2 invalid.
struct DirtyFlagMatrix {
  uint8_t flag[DIRTY_FLAG_TYPES][DIRTY_FLAG_NODES];
};
static_assert(sizeof(DirtyFlagMatrix) == DIRTY_FLAG_MATRIX_SIZE, "the matrix travels as 24 bytes");
static_assert(offsetof(DirtyFlagMatrix, flag[1][0]) == 8, "type-major: 8 nodes of type 0 first");

// Writers that run on the master only: elsewhere they write nothing and
// return 0. Each returns 0, -1 or the adapter's result.

// Start row "set fault node dirty invalid": type 0 = 2 for every node 0-7
// outside the node map.
int32_t setKemoNotOnlineNodeDirtyFlagInvalid(void);
// Type 0 = 2 for every node of bitmap (CLUSTER_NODE_BITMAP_SIZE bytes).
// Nothing is written with shared storage, NVRAM, write through and an upgrade
// status set.
int32_t setKemoFaultNodeDirtyFlagInvalid(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]);
// Start row "set kemo dirty": setKemoValidFlag(node map, 1).
int32_t setKemoOnlineNodeDirtyFlagValid(void);
// All three types = flag for every node of bitmap, except type 1 = 2 in
// write through.
int32_t setKemoValidFlag(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE], uint8_t flag);
// setKemoValidFlag(bitmap, 1); the server does not call it.
int32_t setKemoRecoverNodeValid(const uint8_t bitmap[CLUSTER_NODE_BITMAP_SIZE]);
// Type 1 = 2 for every node of the node map (import of all databases).
int32_t setKemoNvramDirtyFlagInvalid(void);

// The local node's NVRAM copy from the last configure's dirty flags: *valid 1
// valid, 0 to be renewed; -1 for a node id of 8 or more or a flag never set.
int32_t checkKemoLocalNvramValid(uint8_t *valid);
// The same without a line logged (the checks made per database record).
int32_t isLocalNvramValidQuiet(uint8_t *valid);
// Marks the local node's database copy invalid: the flag of type 0 = 2
// alone, written once; a failure is logged ("set node:%u node dirty invalid
// failed.").
void setDirtyNodeInvalid(void);

// Writers of the local node's own flags, on any node; up to 3 attempts 1 s
// apart; 0 or -1.
// The local node's three flags (write-mode switch).
int32_t setLocalKemoDirtyFalg(uint8_t typeDb, uint8_t typeNvram, uint8_t typeOther);
// Type 0 = 1 and type 1 = flag for the nodes of the local engine; the server
// calls none of these three.
int32_t setLocalEngineNvramDirtyFlag(uint8_t flag);
int32_t setLocalEngineKemoDirtyFalg(void);    // flag 2
int32_t setLocalEngineKemoDirtyFlagOK(void);  // flag 1

#ifdef KEMO_TEST_HOOKS
// Replaces the adapter call (null: setKemoDirtyFlagSync) and the 10 ms tick
// sleep between attempts (null: DRUK_sleep).
void dirtyFlagTestSetWriter(int32_t (*writer)(const uint8_t *matrix));
void dirtyFlagTestSetSleep(void (*sleepTicks)(uint32_t ticks));
#endif
