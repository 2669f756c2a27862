// The registry's list, its lock and the metadata database's static record,
// shared by the files of the DB instance manager only: nothing outside this
// folder walks the list or takes the lock.
#pragma once

#include <pthread.h>

#include "instance/inst_manager.h"
#include "state/rw_guard.h"

struct DbInstanceList {
  pthread_rwlock_t lock;
  int32_t nextMemDbId;  // next id of an in-memory database: -2, -3, ...
  list_head head;       // DbInstElement
};

extern DbInstanceList g_businessInstList;
extern DbInstance g_cfgDbInst;

// The registry lock for one scope: shared for lookups and copies, exclusive
// for changes of the list or of its records.
class InstReadGuard : public RwReadGuard {
 public:
  InstReadGuard() : RwReadGuard(&g_businessInstList.lock) {}
};

class InstWriteGuard : public RwWriteGuard {
 public:
  InstWriteGuard() : RwWriteGuard(&g_businessInstList.lock) {}
};

// The static record answers for the metadata database once it exists (its
// id is -1 before it is created and after it is destroyed).
inline bool isCfgDbId(int32_t dbId) { return dbId != -1 && dbId == g_cfgDbInst.dbId; }

// The list record of dbId / named name (whole names compared), or null; the
// caller holds the lock.
DbInstance *findInstById(int32_t dbId);
DbInstance *findInstByName(const char *name);
