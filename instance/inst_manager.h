// DB instance registry: the table of every hosted database. Init-flow row
// "init inst manager". For now the row only succeeds. Init thread only; no
// state yet.
#pragma once

#include <cstdint>

// Will set up the registry, its lock and the metadata database's static
// record; 0 or -1.
int32_t initInstManager(void);
// Will tear the registry down; 0.
int32_t finiInstManager(void);
