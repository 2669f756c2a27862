// Virtual DB manager: its own init table of four rows (init-flow row "init
// virManager") and the start rows that recover its registry and start its
// work. For now the manager has no registry or flow of its own, so each row
// only records that it ran. Init thread and the start-work flows; no state
// yet.
#pragma once

#include <cstdint>

// Registers the request interception with the request entry; will run the
// manager's four init rows with roll-back and register its start-feature
// callback; 0 or -1.
int32_t initVirManagerModule(void);
// Withdraws the interception; will run the stop functions of those rows
// backwards; 0.
int32_t exitVirManagerModule(void);

// Start row "vir db upgrade": will run the 4-row recover flow; 0 or -1.
int32_t startVirManagerRecover(void);
// Start row "start virManager ok" of the separate-recover flow: the 3-row
// recover flow without the schema upgrade; 0 or -1.
int32_t startVirManagerSeparateRecover(void);
// Stop of both: the last recover flow's stops, last first; 0.
int32_t stopVirManagerRecover(void);
// Start row "start virManager ok": will run the manager's own start flow on
// the master; 0 or -1. Its stop; 0.
int32_t startVirManagerModule(void);
int32_t stopVirManagerModule(void);
