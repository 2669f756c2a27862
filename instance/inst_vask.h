// What the registry asks the object-description library about a database
// type: its cache and export capabilities and its start priority. One place
// for these questions, so that the records are built from one answer.
// Stateless; any thread.
#pragma once

#include <cstdint>

// True when the type keeps a read-cache copy.
bool instTypeSupportReadCache(const char *dbType);
// True when the type keeps an NVRAM write-cache copy (with the NVRAM feature).
bool instTypeSupportWriteCache(const char *dbType);
// True when databases of the type may be exported and imported.
bool instTypeSupportExport(const char *dbType);
// The type's start priority (1 to 5).
uint8_t instTypeStartPriority(const char *dbType);
