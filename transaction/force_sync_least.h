// The force-sync list: names of the databases whose next snapshot
// synchronisation with the master copies them whole. The Paxos binding adds
// the databases that lag behind their instance after a recovery wait and
// removes those that caught up; a start answered 508 and a growth answered
// 605 add their database. Any thread; the list has its own read-write lock.
//
// LEAST VERSION: one list of names; the completed list and the filtering of
// the snapshot synchronisation are not built yet.
#pragma once

#include <cstdint>

struct KemoForceSyncList;

// The need-force-sync list (lives as long as the process).
KemoForceSyncList *getNeedForceSyncList(void);
// Appends name; 0, or -1 for a null name ("set force sync name is NULL."),
// a name already present (debug level) or no memory.
int32_t addForceSyncList(const char *name, KemoForceSyncList *list);
// Removes name; 0 when it was there, else -1.
int32_t delForceSyncDBName(const char *name, KemoForceSyncList *list);
// True when name is on list.
bool isInForceSyncList(const char *name, KemoForceSyncList *list);
// Empties list.
void clearForceSyncList(KemoForceSyncList *list);
