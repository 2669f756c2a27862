// Replies, the server's own messages and the acknowledgement dispatch. Called
// from any thread (bus request and completion threads, queue workers, DB
// processors). No lock: the only shared state is the log-site buckets and the
// compression counters, both atomics.
#include "messaging/serv_reply.h"

#include <lz4.h>

#include <atomic>
#include <cstring>

#include "messaging/dbctl_payload.h"
#include "messaging/manage_queue.h"
#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_rpm.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/serv_state.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cluster_info.h"

namespace {
// Durations are held in nanoseconds and divided by NS_PER_US just before logging, so a cost of
// 1500000 is compared at full precision and printed as 1500us.
constexpr uint64_t NS_PER_SECOND = 1000000000ULL;
constexpr uint64_t NS_PER_US = 1000ULL;
// The comparison is strict: a compression of exactly 1000000 ns (1 ms) is counted but not logged.
constexpr uint64_t SLOW_COMPRESS_NS = 1000000ULL;
// Each byte takes two hex digits, so a full line is 140 characters and kemoPrintbuf's buffer is
// 141 with the terminator. Changing this value resizes that buffer too.
constexpr uint32_t PRINT_BYTES_PER_LINE = 70;
constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037ULL;
constexpr uint64_t FNV_PRIME = 1099511628211ULL;

// Counters of the compressed send.
std::atomic<uint64_t> s_compressCount{0};
// The sums are updated one by one without a common lock, so a log line written while another
// thread is between two updates can mix values of neighbouring sends. They serve statistics, not
// control flow.
std::atomic<uint64_t> s_compressTotalNs{0};
std::atomic<uint64_t> s_compressInBytes{0};
std::atomic<uint64_t> s_compressOutBytes{0};
std::atomic<uint64_t> s_compressSlowInput{0};

// Chooses between the two families of bus calls, for replies as well as for sends. The comparison
// is bounded by RPM_SITE_NAME_LEN, the size of the site arrays passed in.
bool isLocalSite(const char *site) { return kemoStrncmp(site, RPM_LOCAL_SITE, RPM_SITE_NAME_LEN) == 0; }

// Serialises archive into a new bus message of exactly its length; null on failure.
void *serialiseToMessage(const ArchiveObj *archive, uint32_t *length) {
  // The length has to be known first because the bus message is allocated at exactly that size and
  // the same value later goes to the bus with the message.
  if (getArchiveObjLen(archive, length) != 0) {
    return nullptr;
  }
  void *message = allocRemoteProcessMsg(*length);
  if (message == nullptr) {
    return nullptr;
  }
  // Until serialising succeeds the message belongs to this function, so a failure frees it here.
  // On success it passes to the caller, which hands it to the bus.
  if (serArchiveObj(archive, message, *length) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "ser archive obj failed.");
    freeRemoteProcessMsg(message);
    return nullptr;
  }
  return message;
}

// Common steps of the two sends with an acknowledgement context.
int32_t sendWithContext(uint16_t dstNode, uint16_t dstSid, uint16_t dstModule, const char *site,
                        ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback, void *userData,
                        uint32_t timeout) {
  // The context is made before the send because the completion pair carries its address. It keeps
  // the opcode sent, by which handleServRpmAck later picks the table row whatever opcode the reply
  // has.
  AsynContext *context = createAsynContext(opcode, callback, userData);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo serv create msg asyn context fail.");
    return -1;
  }
  // The pair ties the bus completion to handleServRpmAck, which frees the context after
  // dispatching.
  RpmCompletionPair pair{handleServRpmAck, context};
  RpmSendDes sendDes;
  // Zeroing gives the fields not set below, attrFlag and context, the value 0 and leaves the site
  // terminated after the bounded copy.
  memset_s(&sendDes, sizeof(sendDes), 0, sizeof(sendDes));
  sendDes.srcNodeId = getLocalNodeId();
  sendDes.srcSid = getLocalSid();
  sendDes.srcModuleId = RPM_MODULE_SERVER;
  sendDes.dstNodeId = dstNode;
  sendDes.dstSid = dstSid;
  sendDes.dstModuleId = dstModule;
  (void)strncpy_s(sendDes.site, sizeof(sendDes.site), site, RPM_SITE_NAME_LEN - 1);
  sendDes.timeout = timeout;
  // After a return of 0 the context must not be touched here: the acknowledgement may already have
  // run on a bus thread and freed it.
  int32_t ret = sendArchiveObjToNode(&sendDes, archive, opcode, &pair);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo serv send msg fail, ret=%d.", ret);
    // No completion follows a failed send, so the context is released here. Its userData is left
    // alone, because the caller keeps it when -1 is returned.
    destoryAsynContext(context);
    return -1;
  }
  return 0;
}

// Copies the addressing and context fields only. timeout and flags stay 0 in the returned head:
// sendKemoRpmToNode fills them in afterwards, while sendReportMsgToNode sends the head as it is.
RpmHead headFromSendDes(const RpmSendDes *sendDes, uint64_t opcode, uint32_t length) {
  RpmHead head;
  memset_s(&head, sizeof(head), 0, sizeof(head));
  head.srcNodeId = sendDes->srcNodeId;
  head.srcSid = sendDes->srcSid;
  head.srcModuleId = sendDes->srcModuleId;
  head.dstNodeId = sendDes->dstNodeId;
  head.dstSid = sendDes->dstSid;
  head.dstModuleId = sendDes->dstModuleId;
  head.context = sendDes->context;
  head.opcode = opcode;
  head.length = length;
  return head;
}

// Called after a successful compression, so outLength is positive and its conversion to an
// unsigned 64-bit value cannot wrap.
void logCompressCounters(uint32_t inLength, int32_t outLength, uint64_t costNs) {
  // fetch_add returns the value before the addition, so the own share is added again to get the
  // total including this call. count is therefore at least 1 and the division for the average
  // cannot be by zero.
  uint64_t count = s_compressCount.fetch_add(1) + 1;
  uint64_t total = s_compressTotalNs.fetch_add(costNs) + costNs;
  uint64_t inBytes = s_compressInBytes.fetch_add(inLength) + inLength;
  uint64_t outBytes =
      s_compressOutBytes.fetch_add(static_cast<uint64_t>(outLength)) + static_cast<uint64_t>(outLength);
  // The logged average covers every counted compression, not just slow ones. With costs of 400000
  // and 2600000 ns the second call logs count 2, average 3000000 / 2 / 1000 = 1500us and a current
  // cost of 2600us.
  if (costNs > SLOW_COMPRESS_NS) {
    s_compressSlowInput.store(inLength);
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "%lu compress cost aver_time %luus(%lu->%lu)cur:%lu(%d->%d)",
                     static_cast<unsigned long>(count), static_cast<unsigned long>(total / count / NS_PER_US),
                     static_cast<unsigned long>(inBytes), static_cast<unsigned long>(outBytes),
                     static_cast<unsigned long>(costNs / NS_PER_US), static_cast<int>(inLength),
                     static_cast<int>(outLength));
  }
}

}  // namespace

// ---- contexts ----------------------------------------------------------------

AsynContext *createAsynContext(uint64_t opcode, KemoAckCallback callback, void *userData) {
  // The context comes from the kemo allocator and must go back through destoryAsynContext, not
  // delete or free.
  auto *context = static_cast<AsynContext *>(allocKemoMem(static_cast<int32_t>(sizeof(AsynContext))));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Encode tran operation asyncontext failed.");
    return nullptr;
  }
  context->opcode = opcode;
  context->callback = callback;
  context->userData = userData;
  return context;
}

// Accepts null so that cleanup paths need no check. userData is not released, since by this time
// it belongs to the callback or has stayed with the sender.
void destoryAsynContext(AsynContext *context) {
  if (context != nullptr) {
    freeKemoMemSub(context);
  }
}

// Unlike createAsynContext this form has no callback, just two plain 64-bit values. It comes from
// the same allocator, so it has to be released with the matching kemo free.
AsynContextData *createAsynContextData(uint64_t opcode, uint64_t privateData) {
  auto *context = static_cast<AsynContextData *>(allocKemoMem(static_cast<int32_t>(sizeof(AsynContextData))));
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Encode tran operation asyncontext failed.");
    return nullptr;
  }
  context->opcode = opcode;
  context->privData = privateData;
  return context;
}

// Both getters read through the pointer directly, so a null context is not allowed, although
// createAsynContextData can return null.
uint64_t getAsynContextOpcode(const AsynContextData *context) { return context->opcode; }

uint64_t getAsynContextPrivData(const AsynContextData *context) { return context->privData; }

// ---- replies -------------------------------------------------------------------

int32_t postAckToSrcNode(void *request, ArchiveObj *replyArchive) {
  // The caller may pass on the result of a failed archive creation. The request is still consumed,
  // so callers need no separate cleanup for this case.
  if (replyArchive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "post ack to src node fail, archive is NULL.");
    freeRemoteProcessMsg(request);
    return -1;
  }
  uint32_t length = 0;
  // The reply is complete before the request is given to the bus. If building it fails, the
  // request is still ours and can be freed without a reply.
  void *reply = serialiseToMessage(replyArchive, &length);
  if (reply == nullptr) {
    freeRemoteProcessMsg(request);
    return -1;
  }
  // The site must be read out of the request before the reply call, because that call takes the
  // request over. The local copy stays valid across it.
  char site[RPM_SITE_NAME_LEN];
  memset_s(site, sizeof(site), 0, sizeof(site));
  (void)getRPMSiteInfoFromRpmMsg(request, site);
  // From here both messages belong to the bus, whatever the call returns.
  if (isLocalSite(site)) {
    (void)replyAsycRpmACK(request, reply, length);
  } else {
    (void)replyAsycRpmACKWithSite(site, request, reply, length);
  }
  // The bus result is dropped on purpose: both messages are already handed over, so a caller
  // seeing -1 could do nothing more with them. 0 means the reply was handed over, not that it
  // arrived.
  return 0;
}

// Builds an archive with one operation, opcode, whose item 1 is the result. Result -1 for opcode
// 14 becomes operation 14 with item 1 = -1. The opcode goes into the archive only; the opcode of
// the bus message is tied to the request.
int32_t servReplyProcessResult(int32_t result, void *request, uint64_t opcode) {
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server reply msg failed, create archive fail.");
    freeRemoteProcessMsg(request);
    return -1;
  }
  const char *failure = nullptr;
  // The result item can be written only inside a started operation, so the second step is skipped
  // when the first fails. Both failures share the cleanup below.
  if (OArchiveStartObjOper(archive, opcode) != 0) {
    failure = "KEMO server reply msg failed, start archive failed.";
  } else if (OArchiveAck(archive, result) != 0) {
    failure = "KEMO server reply msg failed, OArchive ack failed.";
  }
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    freeRemoteProcessMsg(request);
    freeArchiveObj(archive);
    return -1;
  }
  // From this call on the request is gone whatever ret says, so the failure branch below logs and
  // must not free it.
  int32_t ret = postAckToSrcNode(request, archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server reply msg failed, post ack failed.");
    ret = -1;
  }
  // postAckToSrcNode serialised a copy, so the archive is still owned here and is freed on success
  // and failure alike.
  freeArchiveObj(archive);
  return ret;
}

int32_t servReplyOkMsg(void *request) {
  RpmInfo info;
  memset_s(&info, sizeof(info), 0, sizeof(info));
  // The opcode has to be fetched before replying, because servReplyProcessResult consumes the
  // request. If the head cannot be read there is no opcode to answer under, so the request is
  // freed without a reply.
  if (getRpmInfo(request, &info) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server reply ok to cleint fail, get rpm info fail.");
    freeRemoteProcessMsg(request);
    return -1;
  }
  if (servReplyProcessResult(0, request, info.opcode) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server handle fail, server reply error to client fail.");
    return -1;
  }
  return 0;
}

// Order matters here: the null check comes before any use of the request, the state check decides
// whether to answer, and the opcode is rewritten before the reply is built.
int32_t servReplyErrorMsg(void *request, int32_t code) {
  if (request == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "Reply remote msg error, param is NULL.");
    return -1;
  }
  uint16_t state = getKemoServState();
  if (state != KEMO_NORMAL_STATE && state != KEMO_UPGRADE_STATE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO Server status is not normal or upgrade, do not send ack to client.");
    freeRemoteProcessMsg(request);
    // Withholding the reply counts as success: the request has been dealt with, and callers should
    // not treat the silence as a send failure.
    return 0;
  }
  // The reply goes out under the opcode stored in the request, so it is overwritten first. A
  // failure is logged and the reply still sent: the archive carries the error opcode as its
  // operation in either case.
  if (setRpmOpcode(request, KEMO_ERROR_REPLY_OPCODE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO Server set error code fail.");
  }
  if (servReplyProcessResult(code, request, KEMO_ERROR_REPLY_OPCODE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO Server handle fail, Server reply error to client fail.");
    return -1;
  }
  // Rate-limited, because every rejected request passes here and a misbehaving client could
  // otherwise flood the log.
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO Server handle fail, reply error to client.");
  return 0;
}

int32_t servReplyDbId(int32_t dbId, void *request, uint64_t opcode) {
  ArchiveObj *archive = createDbIdDesArch(dbId, opcode);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO server reply db id to KEMO client fail, create db id describiton archive fail.");
    // Here the request has not been consumed and remains the caller's, whereas the -1 further down
    // means it is already gone. A caller cannot tell the two apart from the return value.
    return -1;
  }
  int32_t ret = postAckToSrcNode(request, archive);
  freeArchiveObj(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server reply db id to KEMO client fail, post ack to client fail.");
    return -1;
  }
  return 0;
}

// ---- the server's own messages ---------------------------------------------------

int32_t sendServArchiveObjToNode(uint16_t dstNode, uint16_t dstSid, ArchiveObj *archive, uint64_t opcode,
                                 KemoAckCallback callback, void *userData,
                                 const char site[RPM_SITE_NAME_LEN]) {
  // Fixes the destination to the client module. Site, node and instance are the caller's choice,
  // so processes at other sites can be reached.
  return sendWithContext(dstNode, dstSid, RPM_MODULE_CLIENT, site, archive, opcode, callback, userData,
                         KEMO_SEND_TIMEOUT);
}

int32_t sendServArchiveObjToServerWithTimeout(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                                              KemoAckCallback callback, void *userData, uint32_t timeout) {
  // Servers are addressed by a fixed instance and module, so the node alone tells them apart. The
  // site is fixed to the local one.
  return sendWithContext(dstNode, RPM_SERVER_SID, RPM_MODULE_SERVER, RPM_LOCAL_SITE, archive, opcode,
                         callback, userData, timeout);
}

int32_t sendServArchiveObjToServer(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                                   KemoAckCallback callback, void *userData) {
  return sendServArchiveObjToServerWithTimeout(dstNode, archive, opcode, callback, userData,
                                               KEMO_SEND_TIMEOUT);
}

int32_t sendArchiveObjToNode(RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode,
                             const RpmCompletionPair *pair) {
  // Passes no mutex and flag 0, which the called function ignores, so both entry points behave the
  // same.
  return sendLockArchiveObjToNode(sendDes, archive, opcode, pair, nullptr, 0);
}

int32_t sendLockArchiveObjToNode(RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode,
                                 const RpmCompletionPair *pair, std::mutex *lock, uint32_t flag) {
  (void)lock;
  (void)flag;
  // Written into the caller's description on each call, so a value left by an earlier compressed
  // send cannot mark this plain message as compressed.
  sendDes->flags = RPM_FLAG_ORDINARY;
  uint32_t length = 0;
  void *message = serialiseToMessage(archive, &length);
  if (message == nullptr) {
    return -1;
  }
  // The message is given away with this call. It is not freed here on failure, since that would
  // release it twice.
  return sendKemoRpmToNode(sendDes, message, length, opcode, pair);
}

int32_t sendKemoRpmToNode(const RpmSendDes *sendDes, void *message, uint32_t length, uint64_t opcode,
                          const RpmCompletionPair *pair) {
  RpmHead head = headFromSendDes(sendDes, opcode, length);
  head.timeout = sendDes->timeout;
  head.flags = sendDes->flags;
  int ret;
  // attrFlag takes effect in the local branch only; a send to another site ignores it.
  if (isLocalSite(sendDes->site)) {
    if (sendDes->attrFlag != 0) {
      (void)setRpmAttr(&head, 1);
    }
    ret = sendRemoteProcessMsg(&head, message, pair);
  } else {
    ret = sendRemoteProcessMsgWithSite(sendDes->site, &head, message, pair);
  }
  // Any bus error code is flattened to -1, so callers see the same failure value whatever the
  // cause.
  if (ret != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE, "KEMO client send RPM failed.");
    return -1;
  }
  return 0;
}

// The description is const and its flags are not set, unlike in the acknowledged sends. Only the
// head fields copied by headFromSendDes reach the bus, so site, timeout and flags have no effect.
int32_t reportArchiveObjToNode(const RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode) {
  uint32_t length = 0;
  void *message = serialiseToMessage(archive, &length);
  if (message == nullptr) {
    return -1;
  }
  return sendReportMsgToNode(sendDes, message, length, opcode);
}

int32_t sendReportMsgToNode(const RpmSendDes *sendDes, void *message, uint32_t length, uint64_t opcode) {
  RpmHead head = headFromSendDes(sendDes, opcode, length);
  if (sendRemoteReportMsg(&head, message) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "send RPM  failed.");
    return -1;
  }
  return 0;
}

// The archive passes through three buffers: the plain serialised message, a scratch buffer of the
// same size for the LZ4 output, and a final message of exactly the packed size. Failures before
// the plain message exists return -1, later preparation failures KEMO_COMPRESS_SEND_FAIL, and the
// final bus send 0 or -1.
int32_t sendCompressArchiveObjToNode(RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode,
                                     const RpmCompletionPair *pair, std::mutex *lock) {
  sendDes->flags = RPM_FLAG_ORDINARY | RPM_FLAG_COMPRESSED;
  uint32_t length = 0;
  if (getArchiveObjLen(archive, &length) != 0) {
    return -1;
  }
  void *plain = allocRemoteProcessMsg(length);
  if (plain == nullptr) {
    return -1;
  }
  // The null check on the mutex stands first, both to skip serialising and because lock is
  // dereferenced further down. Its failure is logged with the same text as a serialising error.
  if (lock == nullptr || serArchiveObj(archive, plain, length) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "ser archive obj failed.");
    freeRemoteProcessMsg(plain);
    return KEMO_COMPRESS_SEND_FAIL;
  }
  // As large as the input and not LZ4's worst-case bound: output that would be longer than the
  // plain form is of no use, so it is treated as failure.
  auto *packed = static_cast<char *>(allocKemoMem(static_cast<int32_t>(length)));
  if (packed == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "allocKemoMem failed.");
    freeRemoteProcessMsg(plain);
    return KEMO_COMPRESS_SEND_FAIL;
  }
  int32_t packedLength = 0;
  uint64_t costNs = 0;
  {
    // The mutex covers the LZ4 working memory and the compression. Serialising, the final copy and
    // the send run outside it, so a slow bus does not hold up other users of the mutex.
    std::lock_guard<std::mutex> guard(*lock);
    void *state = allocKemoMem(LZ4_sizeofState());
    if (state != nullptr) {
      uint64_t start = DRUK_GetNanoSecond();
      // The output capacity equals the input length, so LZ4 returns 0 when the packed form does
      // not fit. 4000 equal characters shrink easily; random bytes grow slightly and yield 0.
      packedLength = LZ4_compress_fast_extState(state, static_cast<const char *>(plain), packed,
                                                static_cast<int>(length), static_cast<int>(length), 1);
      costNs = DRUK_GetNanoSecond() - start;
      freeKemoMemSub(state);
    }
  }
  // The plain message was just the compressor's input and has not been given to the bus, so it is
  // freed on both outcomes.
  freeRemoteProcessMsg(plain);
  // Covers two cases at once: LZ4 could not fit its output, or the working memory was not
  // allocated and packedLength kept its initial 0.
  if (packedLength <= 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "compress archive obj failed. archiveLen:%u", length);
    freeKemoMemSub(packed);
    return KEMO_COMPRESS_SEND_FAIL;
  }
  // A second allocation is needed because the packed size is known only now, and the bus takes a
  // message from its own allocator, not the scratch buffer.
  void *message = allocRemoteProcessMsg(static_cast<uint32_t>(packedLength));
  if (message == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "allocRemoteProcessMsg failed.");
    freeKemoMemSub(packed);
    return KEMO_COMPRESS_SEND_FAIL;
  }
  (void)memcpy_s(message, static_cast<size_t>(packedLength), packed, static_cast<size_t>(packedLength));
  freeKemoMemSub(packed);
  logCompressCounters(length, packedLength, costNs);
  return sendKemoRpmToNode(sendDes, message, static_cast<uint32_t>(packedLength), opcode, pair);
}

// A null data pointer is accepted together with length 0, in which case the loop does not run and
// the result is the offset basis.
int32_t kemoCompressHash(const void *data, uint32_t length, uint64_t *hash) {
  if (hash == nullptr || (data == nullptr && length != 0)) {
    return -1;
  }
  uint64_t value = FNV_OFFSET_BASIS;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < length; i++) {
    // The XOR comes before the multiplication; the reverse order would be FNV-1 and give other
    // hashes. The product wraps modulo 2^64, which the algorithm relies on and unsigned arithmetic
    // guarantees.
    value ^= bytes[i];
    value *= FNV_PRIME;
  }
  *hash = value;
  return 0;
}

void kemoPrintbuf(const void *buffer, uint32_t length, const char *title) {
  if (buffer == nullptr || title == nullptr) {
    return;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "%s begin", title);
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  // Two digits per byte plus the terminator.
  char line[PRINT_BYTES_PER_LINE * 2 + 1];
  for (uint32_t start = 0; start < length; start += PRINT_BYTES_PER_LINE) {
    // The last line may be shorter. For 71 bytes the first round takes 70 and the second, with
    // start = 70, takes 71 - 70 = 1.
    uint32_t count = length - start < PRINT_BYTES_PER_LINE ? length - start : PRINT_BYTES_PER_LINE;
    for (uint32_t i = 0; i < count; i++) {
      (void)snprintf_s(line + i * 2, sizeof(line) - i * 2, 2, "%02x", bytes[start + i]);
    }
    // Ends the text at the current count. It also covers a line whose earlier content was longer,
    // so no digits of the previous line remain visible.
    line[count * 2] = '\0';
    KEMO_LOG(LOG_LEVEL_WARN, "%s", line);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "%s end", title);
}

// ---- acknowledgements ---------------------------------------------------------------

void handleServRpmAck(int32_t result, void *replyMessage, void *context) {
  RpmInfo info;
  memset_s(&info, sizeof(info), 0, sizeof(info));
  ArchiveObj *archive = nullptr;
  bool replyRead = false;
  // A failed send has no reply message: its result alone tells the callback.
  if (replyMessage != nullptr || result == 0) {
    if (getRpmInfo(replyMessage, &info) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "get rpm info fail when kemo client process rpm ack.");
    } else {
      // Marks that info holds real values. Without it the zeroed opcode would be reported as a
      // mismatch for each send that failed or timed out.
      replyRead = true;
      // A failed send may still come with a message. Its head is read for the opcode check, but
      // its body is not parsed, so a callback gets no archive with a failure code.
      if (result == 0) {
        archive = deserArchiveObj(replyMessage, info.length);
        if (archive == nullptr) {
          KEMO_LOG(LOG_LEVEL_WARN, "parse archive fail when kemo process rpm ack.");
        }
      }
    }
  }
  // One release point for every path above. The dispatch below uses the archive and the copied
  // info, not the message.
  freeRemoteProcessMsg(replyMessage);

  auto *asyn = static_cast<AsynContext *>(context);
  if (asyn == nullptr) {
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server process ack msg fail,command (%lu).",
             static_cast<unsigned long>(info.opcode));
    return;
  }
  // A difference is logged and nothing more. An error reply, for example, comes back under opcode
  // 47 for a request sent as 45, and its callback must still run.
  if (replyRead && asyn->opcode != info.opcode) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "kemo server process msg,kemo opcode(%lu) rpm opcode(%lu).",
                     static_cast<unsigned long>(asyn->opcode), static_cast<unsigned long>(info.opcode));
  }
  const RpmAckEntry *row = findServRpmAckEntry(asyn->opcode);
  if (row != nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO server receive a ack msg.(%s)", row->name);
    uint64_t start = servRpmNowNs();
    (void)row->ackFunc(result, archive, asyn);
    uint64_t cost = servRpmNowNs() - start;
    // Measures the row's function alone, which runs on the bus's thread: a slow one delays that
    // thread. A cost of 1500000000 ns is logged as 1500000.
    if (cost > NS_PER_SECOND) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO server handle %s msg cost time: %lu", row->name,
               static_cast<unsigned long>(cost / NS_PER_US));
    }
  } else {
    // No row means no function to take over the archive, so it is released here. The opcode logged
    // is the reply's, which is 0 if no reply was read.
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server process client reply fail, unknown command (%lu).",
             static_cast<unsigned long>(info.opcode));
  }
  destoryAsynContext(asyn);
}

int32_t procKemoSendMsgAck(int32_t result, ArchiveObj *reply, AsynContext *context) {
  if (context == nullptr || context->callback == nullptr) {
    // Nobody takes the archive over: release it here.
    freeArchiveObj(reply);
    return -1;
  }
  // Reply and user data pass to the callback, and its return value is handed through unchanged.
  // The context itself stays with handleServRpmAck.
  return context->callback(result, reply, context->userData);
}

int32_t procKemoPubInvalidNotifyAck(int32_t result, ArchiveObj *reply, AsynContext *context) {
  (void)result;
  (void)context;
  // The notice needs no answer evaluated, so a failure result is ignored as well. The context is
  // freed by handleServRpmAck.
  freeArchiveObj(reply);
  return 0;
}

namespace {

// Without a publication service nobody waits for the context.
int32_t dropPubAck(int32_t result, ArchiveObj *reply, void *userData) {
  (void)result;
  freeArchiveObj(reply);
  if (userData != nullptr) {
    freeKemoMemSub(userData);
  }
  return -1;
}

}  // namespace

int32_t procKemoPubInfoAck(int32_t result, ArchiveObj *reply, void *userData) {
  // On success the queue holds reply and userData, and the work is done later by a queue worker,
  // not on the bus thread. On failure both are still owned here.
  if (addManageMsgAckToQueue(MANAGE_OP_PUB_ACK, nullptr, 0, result, reply, userData) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client add reg ack req fail.");
  // Released before the hand-off, which therefore passes a null archive and -1 in place of the
  // original result. dropPubAck serves as the fallback that frees userData.
  freeArchiveObj(reply);
  // The subscriber waits for this acknowledgement: it goes back to the
  // publication as lost, so the version is sent again, instead of leaving
  // the subscriber publishing until it registers again.
  callServHandOff(g_servHandOffs.regPubInfoAck, dropPubAck, -1, static_cast<ArchiveObj *>(nullptr), userData);
  return -1;
}

int32_t procKemoSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *userData) {
  // As long as the message is queued the reporter is not woken here; that is left to whoever
  // handles the queued entry.
  if (addManageMsgToQueue(64, nullptr, 0, result, reply, userData) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc sync snapshot ack req fail.");
  freeArchiveObj(reply);
  // The reporter waits on its context: wake it with the failure, or it waits for ever.
  auto *waiter = static_cast<SyncContext *>(userData);
  if (waiter != nullptr) {
    // The result must be stored before the notification, or the reporter could wake and read the
    // old value. After notifying, the context must not be touched or freed here, because the
    // reporter may release it once awake.
    waiter->result = -1;
    (void)notifySyncContext(waiter);
  }
  return -1;
}

// The result is not evaluated, so a lost notice is not repeated from here. userData must come from
// the kemo allocator or be null.
int32_t procKemoSyncDbVersAck(int32_t result, ArchiveObj *reply, void *userData) {
  (void)result;
  freeArchiveObj(reply);
  if (userData != nullptr) {
    freeKemoMemSub(userData);
  }
  return 0;
}

// ---- compressed payloads -------------------------------------------------------------

bool isMsgCompress(const void *message) {
  RpmInfo info;
  memset_s(&info, sizeof(info), 0, sizeof(info));
  if (getRpmInfo(message, &info) != 0) {
    return false;
  }
  // Tests the single bit, so it holds for flags 3 and not for flags 1.
  return (info.flags & RPM_FLAG_COMPRESSED) != 0;
}

// For an ordinary message the payload is the message itself, not a copy, and becomes invalid when
// the message is freed. For a compressed one the outputs are left as the caller set them.
int32_t parseClientSetReq(void *message, uint32_t length, void **payload, uint32_t *payloadLength) {
  if (isMsgCompress(message)) {
    return decompressMsg(message, length, payload, payloadLength);
  }
  *payload = message;
  *payloadLength = length;
  return 0;
}

void parseClientSetReqEnd(void *message, void *payload) {
  // The flags are read from the message again, so this must run before the message is freed. For
  // an ordinary message nothing is freed, since payload and message are the same memory.
  if (isMsgCompress(message)) {
    decompressMsgEnd(message, payload);
  }
}

int32_t decompressMsg(const void *message, uint32_t length, void **out, uint32_t *outLength) {
  (void)message;
  (void)length;
  (void)out;
  (void)outLength;
  // Fails without writing the outputs, which makes parseClientSetReq reject every compressed
  // request.
  return -1;
}

void decompressMsgEnd(const void *message, void *out) {
  (void)message;
  // out must come from the kemo allocator; passing the message itself here would be wrong, as that
  // belongs to the bus allocator.
  if (out != nullptr) {
    freeKemoMemSub(out);
  }
}
