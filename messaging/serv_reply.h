// Everything the server puts on the message bus: replies to requests (result,
// OK, error and any caller-built archive), the server's own messages with their
// acknowledgement contexts, the acknowledgement dispatch and the compressed
// payload probe. Called from any thread; no state but the log-site buckets
// and the compression counters (atomics), so no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "syslib/archive/archive.h"
#include "syslib/rpm/rpm.h"

// Message opcode of every error reply.
constexpr uint64_t KEMO_ERROR_REPLY_OPCODE = 47;
// Time-out of every message the server sends, in the bus's unit (seconds).
constexpr uint32_t KEMO_SEND_TIMEOUT = 8;
// Result of the compressed send when the compression step fails.
constexpr int32_t KEMO_COMPRESS_SEND_FAIL = 65487;

// Acknowledgement callback of a message the server sent: result 0 with the
// peer's reply archive, or a bus failure code with a null archive. The callback
// owns the archive and userData from the call on.
typedef int32_t (*KemoAckCallback)(int32_t result, ArchiveObj *reply, void *userData);

// Kept for each message the server sends and expects an acknowledgement for;
// lives from the send until handleServRpmAck has dispatched the acknowledgement.
struct AsynContext {
  uint64_t opcode;           // opcode sent; selects the acknowledgement table row
  KemoAckCallback callback;  // may be null
  void *userData;            // passed to the callback, owned by it from then on
};

// The server's description of one outgoing message; zero it, then fill it.
struct RpmSendDes {
  uint16_t srcNodeId;
  uint16_t srcSid;
  uint16_t srcModuleId;
  uint16_t dstNodeId;
  uint16_t dstSid;
  uint16_t dstModuleId;
  char site[RPM_SITE_NAME_LEN];
  uint32_t timeout;
  uint8_t attrFlag;  // non-zero: a local-site send marks the head with setRpmAttr(head, 1)
  uint64_t context;  // always 0
  uint16_t flags;    // set by the serialising step: 1 ordinary, 3 compressed
};

// The 16-byte context form {opcode, private data}; the server does not use it.
struct AsynContextData {
  uint64_t opcode;
  uint64_t privData;
};
static_assert(sizeof(AsynContextData) == 16, "AsynContextData is 16 bytes");

// ---- contexts ----------------------------------------------------------------
// Zero-filled context holding the three values, or null (logged).
AsynContext *createAsynContext(uint64_t opcode, KemoAckCallback callback, void *userData);
// Frees a context; null is ignored. The user data is not touched.
void destoryAsynContext(AsynContext *context);
AsynContextData *createAsynContextData(uint64_t opcode, uint64_t privateData);
uint64_t getAsynContextOpcode(const AsynContextData *context);
uint64_t getAsynContextPrivData(const AsynContextData *context);

// ---- replies -------------------------------------------------------------------
// Every reply function consumes the request message in every case. The reply
// archive stays the caller's: a copy is serialised into a new message.

// Replies replyArchive to the request's sender (through its site when the
// request came from another site). 0 once the reply call was made, -1 when the
// reply could not be built (the request is then freed).
int32_t postAckToSrcNode(void *request, ArchiveObj *replyArchive);
// Replies {operation opcode, item 1 i32 result}. 0 / -1.
int32_t servReplyProcessResult(int32_t result, void *request, uint64_t opcode);
// Result 0 under the request's own opcode. 0 / -1.
int32_t servReplyOkMsg(void *request);
// Error reply: message opcode 47 holding operation 47 with item 1 = code. Only
// in server states 3 and 6; in any other state the request is freed and the
// result is 0. -1 when the reply could not be sent.
int32_t servReplyErrorMsg(void *request, int32_t code);
// Replies the database-id archive of opcode. 0 / -1; when the archive cannot be
// built the request is left untouched.
int32_t servReplyDbId(int32_t dbId, void *request, uint64_t opcode);

// ---- the server's own messages ---------------------------------------------------
// Each send returns 0 when the message went to the bus: callback(result, reply,
// userData) then runs exactly once on a bus thread. -1: nothing was sent, the
// callback is never called and the caller keeps userData. The archive always
// stays the caller's.

// To a client process (module 1036) of node dstNode, instance dstSid, at site.
int32_t sendServArchiveObjToNode(uint16_t dstNode, uint16_t dstSid, ArchiveObj *archive, uint64_t opcode,
                                 KemoAckCallback callback, void *userData,
                                 const char site[RPM_SITE_NAME_LEN]);
// To the server (instance 2, module 1035) of node dstNode at the local site.
int32_t sendServArchiveObjToServerWithTimeout(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                                              KemoAckCallback callback, void *userData, uint32_t timeout);
// The same with the time-out KEMO_SEND_TIMEOUT.
int32_t sendServArchiveObjToServer(uint16_t dstNode, ArchiveObj *archive, uint64_t opcode,
                                   KemoAckCallback callback, void *userData);

// Lower steps: serialise the archive into a new message (flags 1) and send it
// with the completion pair. 0 / -1.
int32_t sendArchiveObjToNode(RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode,
                             const RpmCompletionPair *pair);
// The same; lock and flag are not used.
int32_t sendLockArchiveObjToNode(RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode,
                                 const RpmCompletionPair *pair, std::mutex *lock, uint32_t flag);
// Builds the bus head from the description and sends message (taken by the
// call whatever it returns). 0 / -1.
int32_t sendKemoRpmToNode(const RpmSendDes *sendDes, void *message, uint32_t length, uint64_t opcode,
                          const RpmCompletionPair *pair);

// Report without acknowledgement (the server does not call these). 0 / -1.
int32_t reportArchiveObjToNode(const RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode);
int32_t sendReportMsgToNode(const RpmSendDes *sendDes, void *message, uint32_t length, uint64_t opcode);
// Serialises, compresses under the caller's mutex and sends with flags 3 (the
// server does not call it). 0, -1, or KEMO_COMPRESS_SEND_FAIL.
int32_t sendCompressArchiveObjToNode(RpmSendDes *sendDes, ArchiveObj *archive, uint64_t opcode,
                                     const RpmCompletionPair *pair, std::mutex *lock);
// 64-bit FNV-1a of length bytes; 0 / -1 (null argument).
int32_t kemoCompressHash(const void *data, uint32_t length, uint64_t *hash);
// Logs a buffer as lower-case hex, 70 bytes per line, between "%s begin" and "%s end".
void kemoPrintbuf(const void *buffer, uint32_t length, const char *title);

// ---- acknowledgements ---------------------------------------------------------------
// The completion of every send: reads and frees the reply message, dispatches
// by the context's opcode through the acknowledgement table, frees the context.
void handleServRpmAck(int32_t result, void *replyMessage, void *context);
// Calls the context's callback with (result, reply, userData); -1 when the
// context or its callback is null.
int32_t procKemoSendMsgAck(int32_t result, ArchiveObj *reply, AsynContext *context);
// Frees the reply archive; 0.
int32_t procKemoPubInvalidNotifyAck(int32_t result, ArchiveObj *reply, AsynContext *context);

// Callbacks that senders of other subsystems pass.
// Publication (16): queued on the acknowledgement queue; -1 when it cannot be
// (archive and user data freed).
int32_t procKemoPubInfoAck(int32_t result, ArchiveObj *reply, void *userData);
// Snapshot-sync report (64): queued on the manage queue; when it cannot be,
// the archive is freed and the reporter's SyncContext is woken with -1; -1.
int32_t procKemoSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *userData);
// Database-version notice (69): frees archive and user data; 0.
int32_t procKemoSyncDbVersAck(int32_t result, ArchiveObj *reply, void *userData);

// ---- compressed payloads -------------------------------------------------------------
// Bit of value 2 of the message flags; false when the head cannot be read.
bool isMsgCompress(const void *message);
// The payload of a write request: the message itself for an ordinary one (0);
// a compressed one needs the decompressor, which the server does not have (-1).
int32_t parseClientSetReq(void *message, uint32_t length, void **payload, uint32_t *payloadLength);
// Frees the payload only for a compressed message.
void parseClientSetReqEnd(void *message, void *payload);
// Always -1: no decompressor.
int32_t decompressMsg(const void *message, uint32_t length, void **out, uint32_t *outLength);
// Frees out (a decompressed copy); null is ignored.
void decompressMsgEnd(const void *message, void *out);
