// Memory functions of the server: zero-filled allocation and the
// free-then-clear convention (callers set their pointer to null right after
// freeKemoMemSub). No state; any thread may call them.
#pragma once

#include <cstdint>

// A zero-filled block of size bytes; null when size is negative, 0 or memory
// is exhausted (nothing is logged: the caller reports it).
void *allocKemoMem(int32_t size);
// Frees block; a null block frees nothing and is logged at DBG.
void freeKemoMemSub(void *block);

int initkemoModMem();
void destoryKemoModMemInit();
// Tunes the C library's allocator: no fast bins, mapping threshold 4096 bytes,
// trim threshold 1024 bytes.
void setMallOpt();
