// Hand-offs from the storage layer to the subsystems above it. Loading a
// database record asks server control to list a database of an unknown type
// as degraded, the check pipeline to drop the database's conflict-check unit
// and the version synchronisation to list a disk database; the write
// package's version check asks server control for the service schema
// version. Storage sits below all of them, so it calls them through this one
// record, which each fills in at its init row and empties at its exit. An
// empty entry answers as the subsystem does while it holds nothing. Any
// thread; every entry is atomic. Register and call with setServHandOff /
// callServHandOff (messaging/serv_handoff.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/serv_handoff.h"

struct StorageHandOffs {
  // "init upgrade" (server control): getServiceSchemaVersion, kemoAddDegradeDbInfo.
  std::atomic<uint32_t (*)(void)> serviceSchemaVersion{nullptr};
  std::atomic<int32_t (*)(int32_t dbId, const char *name, const char *type)> addDegradeDb{nullptr};
  // "init check": removeDBCheckUnitFromList.
  std::atomic<int32_t (*)(int32_t dbId)> removeCheckUnit{nullptr};
  // "init snap manager": addDBInfoToSyncList.
  std::atomic<int32_t (*)(int32_t mediaType, const char *name)> addSyncDb{nullptr};
};

extern StorageHandOffs g_storageHandOffs;

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void storageHandOffsTestClear(void);
#endif
