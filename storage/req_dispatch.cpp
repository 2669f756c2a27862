// Request dispatch: puts reads and writes on their database's request queues
// as DbDiskReq envelopes and wakes the serving DB processor. For now no
// database has request queues, so every request is refused. Any thread; no
// state yet.
#include "storage/req_dispatch.h"

#include "platform/dbg_log.h"

namespace {
constexpr int32_t ERR_NO_QUEUE = 3;
}  // namespace

int32_t insertDBReqToQueue(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                           ArchiveObj *transactionArchive, void *message, uint32_t length, uint32_t reqType,
                           uint32_t source, Resolution *resolution) {
  (void)dbId;
  (void)reqType;
  (void)serverSn;
  (void)version;
  (void)requestArchive;
  (void)transactionArchive;
  (void)message;
  (void)length;
  (void)source;
  (void)resolution;
  KEMO_LOG(LOG_LEVEL_ERR, "Submit request to db Req queue fail.");
  return ERR_NO_QUEUE;
}
