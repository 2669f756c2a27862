// Remote-process messages: the bus between the processes of all nodes. An
// endpoint (node, service instance, module) at a site listens on a Unix socket
// in the bus directory. Requests reach handlers on a pool of library threads;
// every accepted send gets exactly one completion on another pool. All calls
// are thread-safe; README.md gives the threads, locks and frame format.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- addresses and sites ---------------------------------------------------
constexpr uint16_t RPM_SERVER_SID = 2;
constexpr uint16_t RPM_MODULE_SERVER = 1035;
constexpr uint16_t RPM_MODULE_CLIENT = 1036;
constexpr uint16_t RPM_MODULE_PAXOS = 1037;
constexpr uint16_t RPM_MAX_NODE_ID = 15;  // highest node id a frame may carry

constexpr size_t RPM_SITE_NAME_LEN = 32;  // char[32] with its NUL
constexpr const char *RPM_LOCAL_SITE = "local stie QX-2";

constexpr uint32_t RPM_MAX_PAYLOAD = 64u * 1024u * 1024u;  // bytes per message

// ---- records ---------------------------------------------------------------
// What getRpmInfo reports about a message (zero the record before the call).
struct RpmInfo {
  uint64_t opcode;       // 0
  uint32_t length;       // 8: payload length in bytes
  uint16_t srcNodeId;    // 12: sender's address (received messages)
  uint16_t srcSid;       // 14
  uint16_t srcModuleId;  // 16
  uint16_t reserved;     // 18: 0
  uint32_t srcPid;       // 20: sender's process id
  uint16_t flags;        // 24: 1 ordinary, bit of value 2 compressed
  uint16_t dstNodeId;    // 26: the address the message was sent to
  uint16_t dstSid;       // 28
  uint16_t dstModuleId;  // 30
};
static_assert(sizeof(RpmInfo) == 32, "RpmInfo is 32 bytes");
static_assert(offsetof(RpmInfo, length) == 8 && offsetof(RpmInfo, srcNodeId) == 12 &&
                  offsetof(RpmInfo, srcPid) == 20 && offsetof(RpmInfo, flags) == 24,
              "RpmInfo layout");

// Head of an outgoing request: zero it, then fill it.
struct RpmHead {
  uint16_t srcNodeId;    // 0: must be this node
  uint16_t srcSid;       // 2
  uint16_t srcModuleId;  // 4
  uint16_t dstNodeId;    // 6
  uint16_t dstSid;       // 8
  uint16_t dstModuleId;  // 10
  uint32_t timeout;      // 12: seconds until the send completes with RPM_ERR_TIMEOUT
  uint64_t opcode;       // 16
  uint32_t length;       // 24: payload bytes to send (at most the message's size)
  uint32_t reserved1;    // 28: 0
  uint64_t context;      // 32: carried for the caller, not sent
  uint16_t flags;        // 40: RPM_FLAG_* bits
  uint8_t reserved2[6];  // 42: 0
};
static_assert(sizeof(RpmHead) == 48, "RpmHead is 48 bytes");
static_assert(offsetof(RpmHead, timeout) == 12 && offsetof(RpmHead, opcode) == 16 &&
                  offsetof(RpmHead, length) == 24 && offsetof(RpmHead, context) == 32 &&
                  offsetof(RpmHead, flags) == 40,
              "RpmHead layout");

constexpr uint16_t RPM_FLAG_ORDINARY = 1;
constexpr uint16_t RPM_FLAG_COMPRESSED = 2;
constexpr uint16_t RPM_FLAGS_KNOWN = RPM_FLAG_ORDINARY | RPM_FLAG_COMPRESSED;

// Called once per received request or report, on a request thread; the
// handler owns the message (reply to it or free it).
typedef void (*RpmHandleFunc)(void *message);

// Called exactly once per accepted send, on a completion thread. result 0:
// replyMessage is the reply; otherwise one of RPM_ERR_* and replyMessage is
// null. The function owns replyMessage (freeRemoteProcessMsg).
typedef void (*RpmCompletionFunc)(int32_t result, void *replyMessage, void *context);

// Completion pair handed to every send; copied by the call.
struct RpmCompletionPair {
  RpmCompletionFunc func;
  void *context;
};

// Completion results other than 0.
constexpr int32_t RPM_ERR_PEER_GONE = 104;    // connection to the peer lost
constexpr int32_t RPM_ERR_SHUTDOWN = 108;     // the bus was torn down first
constexpr int32_t RPM_ERR_TIMEOUT = 110;      // no reply within the time-out
constexpr int32_t RPM_ERR_UNREACHABLE = 113;  // no such endpoint or site, peer refused

// ---- joining the bus -------------------------------------------------------
// Joins the bus as service instance sid of node nodeId. The node id must be
// the one of the platform configuration, whose bus directory must exist, be a
// directory (not a link) owned by root with mode 0700. 0 or -1. A second call
// with the same values is 0.
int messageInit(uint16_t nodeId, uint16_t sid);

// Starts the library's threads. queueSize bounds the requests waiting for a
// request thread (1 to 1048576); a request that finds the queue full is
// dropped and logged. Needs messageInit. 0 or -1; a second call is 0.
int initRemoteProcessMsgClientWithQueueSize(uint32_t queueSize);

// Registers handler for module moduleId of this process's node and service
// instance at the local site: creates the endpoint's socket. 0, or -1 (not
// initialised, null handler, already registered, endpoint in use by another
// live process, socket error).
int registerRPMHandleFuncByPID(uint16_t moduleId, RpmHandleFunc handler);

// ---- messages --------------------------------------------------------------
// A message is a pointer to its payload; a hidden head sits in front of it.
// Every call checks the head's magic and refuses (-1, logged) a pointer that
// is not a live message of this library.

// New message with a payload of length bytes (zero-filled), or null (length
// above RPM_MAX_PAYLOAD, no memory).
void *allocRemoteProcessMsg(uint32_t length);
// Frees a message; null is ignored.
void freeRemoteProcessMsg(void *message);

// Fills *info from the message's head. 0 or -1.
int getRpmInfo(const void *message, RpmInfo *info);
// Copies the site the message came from into site (RPM_SITE_NAME_LEN bytes).
// 0, or -1 for a message that did not arrive from the bus.
int getRPMSiteInfoFromRpmMsg(const void *message, char *site);
// Changes the message's opcode: on a received request, the opcode its reply
// will carry. 0 or -1.
int setRpmOpcode(void *message, uint64_t opcode);
// Copies the routing of src (sender, destination, sites, correlation, kind,
// opcode, flags) into dst, so that replying to dst answers src's sender.
// dst keeps its own payload and length. 0 or -1.
int copyRpmHead(void *dst, const void *src);
// Sets attribute bits (RPM_FLAG_*) in the head's message flags. 0, or -1
// for a null head or an unknown bit.
int setRpmAttr(RpmHead *head, uint16_t attr);

// ---- sends and replies -----------------------------------------------------
// Every send and reply call takes its message(s), whatever it returns; the
// caller never touches them again.

// Sends head->length bytes of message as a request to head's destination at
// the local site. 0: the library owns the message and pair->func will be
// called exactly once (the reply, or RPM_ERR_*: time-out, unreachable
// endpoint or site, peer lost). -1: refused at once (not initialised, bad
// message or head, zero time-out, source node not this node); nothing will
// be called.
int sendRemoteProcessMsg(RpmHead *head, void *message, const RpmCompletionPair *pair);
// The same to an endpoint of the named site.
int sendRemoteProcessMsgWithSite(const char *site, RpmHead *head, void *message,
                                 const RpmCompletionPair *pair);
// A request without reply or completion (head's time-out is not used). 0 when
// handed to the bus, -1 refused or not deliverable.
int sendRemoteReportMsg(RpmHead *head, void *message);

// Replies to a received request with length bytes of reply, carrying the
// request's opcode (or the one setRpmOpcode gave it). Consumes both. 0 once
// the reply is on its way, -1 when it cannot be (bad messages, not a request,
// connection to the sender lost).
int replyAsycRpmACK(void *request, void *reply, uint32_t length);
// The same for a request that came from another site; site must be the
// request's site (getRPMSiteInfoFromRpmMsg).
int replyAsycRpmACKWithSite(const char *site, void *request, void *reply, uint32_t length);

// ---- teardown --------------------------------------------------------------
// Leaves the bus: stops receiving, completes every pending send with
// RPM_ERR_SHUTDOWN, lets running handlers and completions finish, joins every
// thread, removes the endpoints' sockets. Afterwards messageInit may be called
// again. For tests and tools; the server never calls it. Not from a handler
// or a completion (it joins their threads).
void rpmTeardown(void);

#ifdef KEMO_TEST_HOOKS
// ---- test seams ------------------------------------------------------------
// Owner the bus directory and peers must have (default 0, root), so that unit
// tests run without root.
void rpmTestSetTrustedUid(uint32_t uid);
// registerRPMHandleFuncByPID at another site.
int rpmTestRegisterAtSite(const char *site, uint16_t moduleId, RpmHandleFunc handler);
// Request threads the next init starts (0: the usual 8); one makes the
// handlers run in the order the requests arrived.
void rpmTestSetRequestThreads(uint32_t count);
// The next send or report call fails at once (-1).
void rpmTestFailNextSend(void);
// Replies carrying opcode are dropped (the sender's send times out).
void rpmTestDropReplies(uint64_t opcode, bool drop);
// Replies carrying opcode leave delayMs milliseconds late (0 ends it).
void rpmTestDelayReplies(uint64_t opcode, uint32_t delayMs);
// Frames to this endpoint (any site) vanish; sends to it time out.
void rpmTestBlackHole(uint16_t nodeId, uint16_t sid, uint16_t moduleId, bool on);
// Replaces the bus's millisecond clock (time-outs, late replies, log limits)
// with nowMs; null restores the monotonic clock.
void rpmTestSetClock(uint64_t (*nowMs)(void));
// Returns once the timer has checked every deadline against the clock's time
// after this call: the sends that timed out have their completions posted,
// the late replies that are due are written (at once when the timer does not
// run).
void rpmTestTimerSync(void);
// Socket path of an endpoint (for tests that write raw bytes). 0 or -1.
int rpmTestEndpointPath(const char *site, uint16_t nodeId, uint16_t sid, uint16_t moduleId, char *path,
                        size_t size);
// The life of every received request and report, by correlation id: HELD
// when it is handed to its handler or copyRpmHead puts its routing on another
// message, RELEASED when a message carrying that routing is freed (a reply
// frees the request) or gets other routing, REPLIED when a reply to it is
// written. So a request is over once its holds are all released, and it was
// answered once when it got exactly one REPLIED. The hook runs on any bus or
// server thread: it must not block or call the bus. Null ends it.
enum class RpmTestMsgEvent { HELD, RELEASED, REPLIED };
typedef void (*RpmTestMsgHook)(RpmTestMsgEvent event, uint64_t corrId, uint64_t opcode);
void rpmTestSetMsgHook(RpmTestMsgHook hook);
#endif
