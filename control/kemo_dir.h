// The server's directories: database files under "/QIR/kemo/store", cache
// copies under "/QIR/kemo/cache", "/QIR/kemo" itself with mode 0770.
// Init-flow row "init kemo dir"; runs on the init thread only.
#pragma once

#include <cstdint>

constexpr const char *KEMO_SERV_DIR = "/QIR/kemo";
constexpr const char *KEMO_STORE_DIR = "/QIR/kemo/store";
constexpr const char *KEMO_CACHE_DIR = "/QIR/kemo/cache";

// Creates the store directory, gives "/QIR/kemo" mode 0770, creates the cache
// directory; 0 or -1.
int32_t initKemoServDir(void);
// Removes the cache directory and everything below it; 0.
int32_t exitKemoServDir(void);
