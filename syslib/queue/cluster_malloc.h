// Zero-filled allocation of the cluster base library.
//
// Thread-safe (the C library's allocator); no state of its own.
#pragma once

#include <cstdint>

// A block of size bytes, every byte zero, to be released with free().
// Null when size is 0 or memory is short.
void *CLUSTER_MallocSub(uint32_t size);
