// Virtual DB manager: its own init table of four rows (init-flow row "init
// virManager": registry, control status, check pipeline, state machine) and
// the start rows that will recover its registry and start its work (for now
// each only logs that it ran). Init thread and the start-work flows.
#pragma once

#include <cstdint>

// Runs the manager's four init rows (a failing row stops the rows before
// it, last first), then registers the request interception, the
// vir_db_record loader and the virtual table names; 0 or -1.
int32_t initVirManagerModule(void);
// Withdraws those, then runs the stop functions of the four rows backwards; 0.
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
