// Object descriptions of database types and tables (platform library):
// loaded from the catalogue file. Init-flow row "init vask". For now the row
// only succeeds and no type is described, so every capability query answers
// "no"; no catalogue file is read yet. Any thread: the test-set
// capabilities sit under one mutex.
#pragma once

#include <cstdint>

// Will load the catalogue of database types and tables; 0 or -1.
int32_t initVASKManager(void);
// Will free the loaded descriptions; 0.
int32_t kemoVASKExit(void);

// True when the database type keeps an NVRAM write-cache copy (with the
// NVRAM start feature). False for a type that is not described.
bool isDbObjSupportWriteCache(const char *dbType);

#ifdef KEMO_TEST_HOOKS
// Describes dbType as supporting (or not) the NVRAM write cache.
void vaskTestSetSupportWriteCache(const char *dbType, bool support);
// Forgets every test description.
void vaskTestReset(void);
#endif
