// The worker threads of storage's DB processors: server control lends its
// ThreadProcessor to each (storage sits below control and reaches the threads
// through g_storageHandOffs.dbWorkers). Init-flow row "init db processor".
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
