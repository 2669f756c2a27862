// The registry's list, its lock and the metadata database's static record,
// shared by the files of the DB instance manager only: nothing outside this
// folder walks the list or takes the lock.
#pragma once

#include <pthread.h>

#include "instance/inst_manager.h"

struct DbInstanceList {
  pthread_rwlock_t lock;
  int32_t nextMemDbId;  // next id of an in-memory database: -2, -3, ...
  list_head head;       // DbInstElement
};

extern DbInstanceList g_businessInstList;
extern DbInstance g_cfgDbInst;

// The list record of dbId, or null; the caller holds the lock.
DbInstance *findInstById(int32_t dbId);
