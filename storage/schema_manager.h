// Table schema manager: the table-schema list and its lock. Init-flow row
// "init schema manager" and the DB-service row "load schema data from db".
// For now no database is hosted, so there is no schema to load. Init thread
// and the start-work flows; no state yet.
#pragma once

#include <cstdint>

// Registers the schema-list lookup of the result encoder; will empty the
// table-schema list and create its read-write lock; 0.
int32_t initKemoSchemaManager(void);
// Withdraws the lookup; will destroy the schema-list lock; 0.
int32_t finiKemoSchemaManager(void);

// DB-service row "load schema data from db": loads the table schemas of the
// disk databases (id not 0) of that start priority; 0 or the first failing
// database's result. Its stop empties the whole schema list; 0.
int32_t loadSchemaOfDb(uint8_t priority);
int32_t destorySchemaOfDb(void);
