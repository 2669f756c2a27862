// DB instance registry: the table of every hosted database. Init-flow row
// "init inst manager". For now the row only succeeds and the registry holds
// no database. Init thread and request threads; no state yet.
#pragma once

#include <cstdint>

// Will set up the registry, its lock and the metadata database's static
// record; 0 or -1.
int32_t initInstManager(void);
// Will tear the registry down; 0.
int32_t finiInstManager(void);

// Whether a database can be read (instance state 1 recovering or 2 ready):
// 0 with *canRead set, or -1 when no database of that id is registered. Id -1
// asks for every registered database at once.
int32_t checkDbInstCanReadById(int32_t dbId, uint8_t *canRead);
// The same by name; "KEMO_DB_DEFAULT_NAME" and "kemo" stand for every database.
int32_t checkDbInstCanReadByName(const char *name, uint8_t *canRead);
