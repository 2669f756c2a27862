// NVRAM dirty flags: the cluster-wide matrix of which nodes' database and
// NVRAM copies can be trusted, kept by the cluster monitor daemon and handed
// to every node in its next configure. A write is one synchronous request
// over the monitor client's connection (cls_monitor.h); any thread.
#pragma once

#include <cstdint>

constexpr uint32_t DIRTY_FLAG_TYPES = 3;
constexpr uint32_t DIRTY_FLAG_NODES = 8;
constexpr uint32_t DIRTY_FLAG_MATRIX_SIZE = DIRTY_FLAG_TYPES * DIRTY_FLAG_NODES;  // 24 bytes

// Entry values: 0 not set (a writer leaves it as stored), 1 valid, 2 invalid.
constexpr uint8_t DIRTY_FLAG_UNSET = 0;
constexpr uint8_t DIRTY_FLAG_VALID = 1;
constexpr uint8_t DIRTY_FLAG_INVALID = 2;

// Writes the non-zero entries of matrix (24 bytes, type-major: the 8 nodes
// of type 0 first) into the cluster-wide matrix. 0 once the daemon stored
// them; -1 (null matrix, an entry above 2, monitor client not connected, no
// answer within the time-out).
int32_t setKemoDirtyFlagSync(const uint8_t *matrix);
