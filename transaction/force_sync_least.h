// The force-sync lists: names of the databases whose next snapshot
// synchronisation with the master copies them whole (the need list), and the
// names whose forced copy the master has seen completed (the complete list),
// which leave the need list when a synchronisation ends. The Paxos binding
// adds the databases that lag behind their instance after a recovery wait and
// removes those that caught up; a start answered 508 and a growth answered
// 605 add their database. Any thread; each list has its own read-write lock
// (shared for lookups, exclusive for changes), the only lock taken.
#pragma once

#include <cstdint>

struct KemoForceSyncList;

// The need-force-sync and complete-force-sync lists (live as long as the process).
KemoForceSyncList *getNeedForceSyncList(void);
KemoForceSyncList *getCompleteForceSyncList(void);
// Appends name; 0, or -1 for a null name ("set force sync name is NULL."),
// a name already present (debug level) or no memory.
int32_t addForceSyncList(const char *name, KemoForceSyncList *list);
// Removes name; 0 when it was there, else -1.
int32_t delForceSyncDBName(const char *name, KemoForceSyncList *list);
// 0 when name is on list, -1 when not (or no name, logged).
int32_t searchForceSyncList(const char *name, KemoForceSyncList *list);
// True when name is on list.
bool isInForceSyncList(const char *name, KemoForceSyncList *list);
// Removes from needList every name of completeList.
void filterForceSyncList(KemoForceSyncList *needList, KemoForceSyncList *completeList);
// Empties list.
void clearForceSyncList(KemoForceSyncList *list);
