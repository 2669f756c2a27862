// Publication retry and acknowledgements: the two retry threads, which read
// the version a subscriber needs next from its database's log and publish it
// (or pass it over, or report it gone), and the handling of the clients'
// acknowledgements of publications (16) and version notices (69), run on the
// manage workers. Registry work under g_pubMutex; log reads outside it.
#pragma once

#include <cstdint>

#include "publish/pub_registry.h"
#include "syslib/archive/archive.h"

// Init row 4 of the publication service: starts the block and the unblock
// retry thread; 0 or -1. Its fini stops and joins them; 0.
int32_t initpubRetryThread(void);
int32_t exitpubRetryThread(void);

// One context of the block (true) or unblock retry queue: its version read
// from the log and published, passed over or reported gone. 0 when the queue
// was empty, else the step's result (119: the version is gone from the log).
int32_t kemoRetryPubNotify(bool block);

// What follows a finished step of subscriber (null: nothing): the next
// version from the log while it is behind the database's applied version,
// else idle. 0 or -1 (the subscriber is then idle). g_pubMutex held.
int32_t kemoProcWaitQueuePubInfo(RegSubEntry *subscriber, const PubContext *context);

// Each takes over the acknowledgement archive and the publication context
// (from allocKemoMem) and frees both. A publication's acknowledgement moves
// its subscriber on; 0 or -1.
int32_t procKemoRegPubInfoAck(int32_t result, ArchiveObj *reply, void *context);
int32_t procSyncDbVersAck(int32_t result, ArchiveObj *reply, void *context);

// A gone version: tells the client (opcode 84 {3 dbId, 5 table}); 0 or -1.
// g_pubMutex held.
int32_t kemoPubInvalidNotify(uint16_t nodeId, uint16_t sid, int32_t dbId, const char *tableName,
                             const char *site);

// Log entries that cannot be read before a chain ends as for a gone version.
constexpr uint64_t PUB_UNDECODABLE_TRIES = 3;
// Every this many rounds of one context (or of one subscriber's failed
// steps), its retry thread pauses PUB_RETRY_PAUSE_MS.
constexpr uint64_t PUB_RETRY_PAUSE_ROUNDS = 100;
constexpr uint32_t PUB_RETRY_PAUSE_MS = 5;
