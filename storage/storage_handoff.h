// Hand-offs from the storage layer to the subsystems above it. Loading a
// database record asks server control to list a database of an unknown type
// as degraded, the check pipeline to drop the database's conflict-check unit
// and the version synchronisation to list a disk database; the write
// package's version check asks server control for the service schema
// version; request completion reports a write's outcome to the check
// pipeline, asks resolution handling for the versions a disk queue still
// lacks and hands committed writes to publication; the DB processors run on
// worker threads of server control. Storage sits below all of them, so it calls them through this one
// record, which each fills in at its init row and empties at its exit. An
// empty entry answers as the subsystem does while it holds nothing. Any
// thread; every entry is atomic. Register and call with setServHandOff /
// callServHandOff (messaging/serv_handoff.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/serv_handoff.h"

// Worker threads of the DB processors (server control's ThreadProcessor).
// create starts a thread in INIT that will run handler(owner) once per data
// event; null on failure. start, suspend and resume block until the worker
// has handled the event (0, or non-zero when refused); notify queues one
// data event without waiting (0 / -1); destroy finishes the worker and
// frees it (null ignored).
struct DbWorkerOps {
  void *(*create)(int32_t (*handler)(void *owner), void *owner);
  int32_t (*start)(void *worker);
  int32_t (*suspend)(void *worker);
  int32_t (*resume)(void *worker);
  int32_t (*notify)(void *worker);
  void (*destroy)(void *worker);
};

struct StorageHandOffs {
  // "init upgrade" (server control): getServiceSchemaVersion, kemoAddDegradeDbInfo.
  std::atomic<uint32_t (*)(void)> serviceSchemaVersion{nullptr};
  std::atomic<int32_t (*)(int32_t dbId, const char *name, const char *type)> addDegradeDb{nullptr};
  // "init check": removeDBCheckUnitFromList.
  std::atomic<int32_t (*)(int32_t dbId)> removeCheckUnit{nullptr};
  // "init snap manager": addDBInfoToSyncList.
  std::atomic<int32_t (*)(int32_t mediaType, const char *name)> addSyncDb{nullptr};
  // "init check": kemoServUpdateReqCheck(result, dbId, serverSn).
  std::atomic<int32_t (*)(int32_t result, int32_t dbId, uint64_t serverSn)> updateReqCheck{nullptr};
  // "init resoult handle": processResolutionGapOfCache(dbId, version, serverSn, flag).
  std::atomic<int32_t (*)(int32_t dbId, uint64_t version, uint64_t serverSn, uint32_t flag)> gapOfCache{
      nullptr};
  // "init publish": kemoputcontextToPubQueue(dbId, version, message, length).
  std::atomic<int32_t (*)(int32_t dbId, uint64_t version, void *message, uint32_t length)> pubQueue{nullptr};
  // "init db processor" (server control): the DB processors' worker threads.
  std::atomic<const DbWorkerOps *> dbWorkers{nullptr};
};

extern StorageHandOffs g_storageHandOffs;

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void storageHandOffsTestClear(void);
#endif
