// View databases: the DB-service row "proc view" that rebuilds the view
// databases of one start priority from their parents and opens their memory
// pools, and its stop. For now no view database is loaded, so the row only
// records that it ran. Start and stop flows; no state yet.
#pragma once

#include <cstdint>

// "proc view" of priority; 0 or -1. Its stop closes every view's pool; 0.
int32_t startDbViewConnect(uint8_t priority);
int32_t stopDbViewConnect(void);
