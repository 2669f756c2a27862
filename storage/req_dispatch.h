// Request dispatch: puts reads and writes on their database's request queues
// as DbDiskReq envelopes and wakes the serving DB processor. For now no
// database has request queues, so every request is refused. Any thread; no
// state yet.
#pragma once

#include <cstdint>

#include "syslib/archive/archive.h"

struct Resolution;

// Will queue a DbDiskReq holding these values (and the stage stamps of the
// resolution, when given) on the queue of its database, request type and
// processor mode: 0 when queued (the envelope then owns both archives and the
// message). -1 when the envelope cannot be made, 3 when the database has no
// queue; on failure archives and message stay with the caller.
int32_t insertDBReqToQueue(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                           ArchiveObj *transactionArchive, void *message, uint32_t length, uint32_t reqType,
                           uint32_t source, Resolution *resolution);
