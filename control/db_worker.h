// The worker threads of storage's DB processors: server control lends its
// ThreadProcessor to each (storage sits below control and reaches the threads
// through g_storageHandOffs.dbWorkers). Init-flow rows "init db processor"
// and "init check" (the check processors use the same workers).
// Init thread only.
#pragma once

#include <cstdint>

// Registers the worker operations, then creates and starts the DB processors
// (initDBProcessorManager); 0 / -1.
int32_t initDbProcessorRow(void);
// Destroys the DB processors (exitDBProcessorManager); 0.
int32_t exitDbProcessorRow(void);
// Registers the worker operations alone (tests that drive the DB processors).
void regDbProcessorWorkers(void);
// Init-flow row "init check": the check processors run on the same workers,
// so the row registers them before the check handler's init; 0 / -1.
int32_t initCheckRow(void);
