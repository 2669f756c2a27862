// Table schema manager: init-flow row "init schema manager" and the
// DB-service row "load schema data from db", which fills the schema list
// (storage/table_schema.h) from the schema meta tables of the disk
// databases. Init thread and the start-work flows.
#pragma once

#include <cstdint>

// Registers the schema list's lookup with the result encoder (the list is
// empty from the process start); 0.
int32_t initKemoSchemaManager(void);
// Withdraws the lookup; 0. (The lock is static and lives with the process.)
int32_t finiKemoSchemaManager(void);

// DB-service row "load schema data from db": loads the table schemas of the
// disk databases (id not 0) of that start priority; 0 or the first failing
// database's result. Its stop empties the whole schema list; 0.
int32_t loadSchemaOfDb(uint8_t priority);
int32_t destorySchemaOfDb(void);
// Loads database dbId's schema tables into the list; a database without any
// gets no record. 0, or -1 (a database already in the list is refused).
int32_t loadSchemeByDbId(int32_t dbId);
