// Request dispatch: puts reads and writes on their database's request queues
// as DbDiskReq envelopes and wakes the serving DB processor. For now no
// database has request queues, so every request is refused. Any thread; no
// state yet.
#pragma once

#include <cstdint>

#include "messaging/wait_context.h"
#include "syslib/archive/archive.h"

struct Resolution;

constexpr uint16_t KEMO_REQ_PACKAGE_MAX = 30;  // writes of one database run as one transaction

// The unit a DB processor executes: up to 30 writes of one database queue,
// or one read. Requests stay owned by the package until their completion.
struct KemoReqPackage {
  DbDiskReq *requests[KEMO_REQ_PACKAGE_MAX];
  uint16_t count;
  uint32_t type;  // KEMO_REQ_PACKAGE_READ / KEMO_REQ_PACKAGE_WRITE (storage/req_context.h)
  uint16_t processorMode;
  int32_t dbId;  // -1 until the first request is added
  uint16_t processorId;
};

// Will queue a DbDiskReq holding these values (and the stage stamps of the
// resolution, when given) on the queue of its database, request type and
// processor mode: 0 when queued (the envelope then owns both archives and the
// message). -1 when the envelope cannot be made, 3 when the database has no
// queue; on failure archives and message stay with the caller.
int32_t insertDBReqToQueue(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                           ArchiveObj *transactionArchive, void *message, uint32_t length, uint32_t reqType,
                           uint32_t source, Resolution *resolution);
