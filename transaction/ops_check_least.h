// Check data of the databases of one start priority, loaded on the master
// when their start ends (the metadata database's flow step loads priority 0).
// Start and stop flows.
//
// LEAST VERSION: the conflict index is not built yet, so there is nothing to
// load: off the master it logs that it is not the master, on the master that
// nothing is loaded; 0 either way.
#pragma once

#include <cstdint>

int32_t startOpsCheckModule(uint8_t priority);
