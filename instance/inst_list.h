// The registry's list, its lock and the metadata database's static record,
// shared by the files of the DB instance manager only: nothing outside this
// folder walks the list or takes the lock.
#pragma once

#include <pthread.h>

#include "instance/inst_manager.h"
#include "platform/dbg_log.h"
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
// id is -1 before it is created and after it is destroyed), and for its
// Paxos instance once it has one.
inline bool isCfgDbId(int32_t dbId) { return dbId != -1 && dbId == g_cfgDbInst.dbId; }
inline bool isCfgDbPaxosId(int32_t paxosId) { return paxosId != -1 && paxosId == g_cfgDbInst.paxosId; }
// Whole names compared, as every by-name lookup does.
bool isSameDbName(const char *a, const char *b);
inline bool isCfgDbName(const char *name) { return isSameDbName(name, KEMO_CFG_DB_NAME); }

// The first list record of dbId / named name / bound to paxosId, or null;
// the caller holds the lock.
DbInstance *findInstById(int32_t dbId);
DbInstance *findInstByName(const char *name);
DbInstance *findInstByPaxosId(int32_t paxosId);

// The element holding a list record.
inline DbInstElement *instElementOf(DbInstance *inst) { return container_of(inst, DbInstElement, inst); }

// Calls fn(DbInstance *) for each list record in order while it returns
// true; the caller holds the lock.
template <typename Fn>
void walkInsts(Fn fn) {
  list_head *pos = nullptr;
  list_for_each(pos, &g_businessInstList.head) {
    if (!fn(&list_entry(pos, DbInstElement, list)->inst)) return;
  }
}

// fn(DbInstance *) on the list record named name under the registry's
// write lock, its answer returned; -1 (logged) for a null or unknown name.
template <typename Fn>
int32_t updateInstByName(const char *name, Fn fn) {
  if (name == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "null input.");
    return -1;
  }
  InstWriteGuard guard;
  DbInstance *inst = findInstByName(name);
  if (inst == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name);
    return -1;
  }
  return fn(inst);
}

// Appends a copy of inst to list; false (logged) when memory runs out.
bool appendInstCopy(list_head *list, const DbInstance *inst);
// Closes the open pools of inst (their ready flags cleared).
void closeInstPools(DbInstance *inst);
