// Acknowledgements of publications and database-version notices, on the
// manage workers. Nothing is published yet: each releases what it carries.
// No state yet.
#include "publish/pub_ack.h"

#include "platform/kemo_mem.h"

namespace {

void releaseAck(ArchiveObj *reply, void *context) {
  freeArchiveObj(reply);
  if (context != nullptr) {
    freeKemoMemSub(context);
  }
}

}  // namespace

int32_t procKemoRegPubInfoAck(int32_t result, ArchiveObj *reply, void *context) {
  (void)result;
  releaseAck(reply, context);
  return 0;
}

int32_t procSyncDbVersAck(int32_t result, ArchiveObj *reply, void *context) {
  (void)result;
  releaseAck(reply, context);
  return 0;
}
