// Subscription requests of clients (subscribe 9, unsubscribe 14,
// resubscribe-all 11), run on the manage-queue worker, and the removals of a
// dropped table's and a lost session's subscriptions. The registry is
// publish/pub_registry.h, under g_pubMutex.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

// Each returns 0 once it has answered the request (the request is consumed,
// also when the answer could not be posted), 4 when the database is not
// readable yet, or another code with the request untouched for the caller.
// Subscribe, in this order: items (the reader's code), a sender other than
// the entry's client or an unsafe table name (-1), name (-1), not a disk
// database (12), no such database (3), not readable (4), table unknown to the
// conflict index (-1), registration (-1). Resubscribe-all: the first failing
// entry's code (also 92 stale session epoch, 89 too far behind, -1 a
// version above the current one); entries before it stay registered.
int32_t kemoProcessRegSubInfo(void *message, ArchiveObj *archive);
int32_t kemoProcessDelSubInfo(void *message, ArchiveObj *archive);
int32_t kemoProcessAddAllRegSubInfo(void *message, ArchiveObj *archive);

// A dropped table's subscriptions are removed (the clients are not told);
// called by the conflict index through its hand-off (transaction/
// trans_handoff.h) when a table deletion commits; 0.
int32_t kemoDelSubInfoByTable(int32_t dbId, const char *tableName);

// A lost session's subscriptions: removes every subscription of the client
// (site, nodeId, sid) from every table, under g_pubMutex; 0. Run by the
// session status callback with the session lock held (that lock first, then
// g_pubMutex).
int32_t kemoSyncProcessDelSubInfo(const char *site, uint16_t nodeId, uint16_t sid);

#ifdef KEMO_TEST_HOOKS
// Called by kemoSyncProcessDelSubInfo with its client while it holds
// g_pubMutex (null: none).
void pubTestSetDelSubHook(void (*hook)(const char *site, uint16_t nodeId, uint16_t sid));
#endif
