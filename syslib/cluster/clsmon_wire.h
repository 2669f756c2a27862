// Wire format between the cluster monitor daemon and its peers in the nodes
// (monitor client, event proxy) and the control command: checked frames on a
// Unix stream socket, the records they carry, and the socket helpers both
// sides use. Pure functions and plain records; no state, any thread. The
// format is documented in README.md ("Cluster monitor protocol").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "syslib/seclink/seclink.h"

static_assert(std::endian::native == std::endian::little, "frames are little-endian");

constexpr uint32_t CLSMON_MAGIC = 0x4E4D4C43;  // "CLMN"
constexpr uint16_t CLSMON_VERSION = 1;
constexpr uint32_t CLSMON_MAX_PAYLOAD = 64 * 1024;
constexpr const char *CLSMON_SOCKET_NAME = "kemo-clustermon.sock";
constexpr uint16_t CLSMON_NO_NODE = 0xFFFF;
constexpr uint32_t CLSMON_MAX_NODES = 8;

// Frame types. Direction: C = monitor client, E = event proxy, T = control
// command, D = daemon.
enum : uint16_t {
  CLSMON_HELLO = 1,         // C/E/T->D  payload ClsMonHello
  CLSMON_REGISTER = 2,      // C->D      arg service; operations are registered
  CLSMON_UNREGISTER = 3,    // C->D      arg service
  CLSMON_HB_REPLY = 4,      // C->D      seq of the request, value result, payload 72-byte ServHbInfo
  CLSMON_OP_RESULT = 5,     // C->D      seq of the run, arg slot, value result, payload u64 detail
  CLSMON_QUEUE_OP = 6,      // C->D      seq token, arg operation, payload its data (17: the name)
  CLSMON_SEND_OPER = 7,     // C->D      seq request, arg node<<16|slot, payload 72-byte record; ACK
  CLSMON_OPER_REPORT = 8,   // C->D      seq request, arg slot, value result; ACK
  CLSMON_SYS_EVENT = 9,     // C->D      seq request, arg event id; ACK
  CLSMON_DIRTY_SET = 10,    // C->D      seq request, payload 24-byte matrix; ACK
  CLSMON_ERROR_EVENT = 11,  // E->D      arg error code, payload its data
  CLSMON_HB_REQ = 20,       // D->C      seq
  CLSMON_RUN_OP = 21,       // D->C      seq run, arg slot, value token (0: ordered by the daemon),
                            //           payload the argument (ordered operations only)
  CLSMON_QOP_DONE = 22,     // D->C      seq token, value result: a queued operation that ran nothing
  CLSMON_ACK = 23,          // D->C/T    seq of the request, value result
  CLSMON_VIEW = 24,         // D->C      payload ClsMonView
  CLSMON_SET_VALUE = 25,    // D->C      payload "key\0value\0"
  CLSMON_EVENT = 26,        // D->E      arg event id, payload the event's data
  CLSMON_CTL_REQ = 30,      // T->D      seq, payload the command's words, each ending in NUL
  CLSMON_CTL_REPLY = 31,    // D->T      seq, value exit status, payload text
};

// Frame head: 32 bytes, little-endian, then `length` payload bytes.
struct ClsMonHead {
  uint32_t magic;    // 0: CLSMON_MAGIC
  uint16_t version;  // 4: CLSMON_VERSION
  uint16_t type;     // 6: CLSMON_* frame type
  uint32_t length;   // 8: payload bytes, at most CLSMON_MAX_PAYLOAD
  uint32_t arg;      // 12: per type
  uint64_t seq;      // 16: per type (correlation, token)
  int64_t value;     // 24: per type (results)
};
static_assert(sizeof(ClsMonHead) == 32, "frame head is 32 bytes");
static_assert(offsetof(ClsMonHead, length) == 8 && offsetof(ClsMonHead, arg) == 12 &&
                  offsetof(ClsMonHead, seq) == 16 && offsetof(ClsMonHead, value) == 24,
              "frame head layout");

// Who says hello.
enum : uint16_t { CLSMON_ROLE_CLIENT = 1, CLSMON_ROLE_EVENTS = 2, CLSMON_ROLE_CONTROL = 3 };

struct ClsMonHello {
  uint16_t role;      // CLSMON_ROLE_*
  uint16_t nodeId;    // 0-7; CLSMON_NO_NODE for the control command
  uint16_t sid;       // the process's service instance
  uint16_t reserved;  // 0
  uint32_t pid;
  uint32_t reserved2;  // 0
};
static_assert(sizeof(ClsMonHello) == 16, "hello is 16 bytes");

// What the daemon tells every monitor client after each change.
struct ClsMonView {
  uint16_t masterId;   // the monitor's master, 0xFFFF none
  uint16_t reserved;   // 0
  uint32_t onlineMap;  // bit n: node n's heartbeats arrive
};
static_assert(sizeof(ClsMonView) == 8, "view is 8 bytes");

// The cluster record of configure, sync, shrink, expand and the separation
// operations: the server's KemoClsInfo layout.
struct ClsMonRecord {
  uint16_t masterId;
  uint16_t slaveId;
  uint32_t nodeMap;
  uint32_t epoch;
  uint32_t schemaVersion;
  uint16_t writeMode;
  uint16_t initFlag;
  uint8_t pad0[4];
  uint64_t initTimeMs;
  uint8_t dirtyFlags[24];
  uint64_t startWorkFeature;
  uint32_t raidFlag;
  uint16_t upgradeStatus;
  uint8_t pad1[2];
};
static_assert(sizeof(ClsMonRecord) == 72, "cluster record is 72 bytes");
static_assert(offsetof(ClsMonRecord, epoch) == 8 && offsetof(ClsMonRecord, writeMode) == 16 &&
                  offsetof(ClsMonRecord, initTimeMs) == 24 && offsetof(ClsMonRecord, dirtyFlags) == 32 &&
                  offsetof(ClsMonRecord, startWorkFeature) == 56 && offsetof(ClsMonRecord, raidFlag) == 64 &&
                  offsetof(ClsMonRecord, upgradeStatus) == 68,
              "cluster record layout");

// The heartbeat answer: the server's ServHbInfo layout.
struct ClsMonHbInfo {
  uint16_t localNodeId;
  uint8_t pad0[2];
  uint32_t epoch;
  uint32_t stateCode;  // 0 initialising, 1 ready, 2 working or reconfiguring, 3 abnormal
  uint32_t roleCode;   // 1 master, 2 slave (or separate deployment), 3 standby
  uint32_t version;
  uint8_t pad1[12];
  uint16_t engineId;
  uint8_t pad2[14];
  uint64_t initTimeMs;
  uint64_t supportedFeatures;
  uint64_t startWorkFeature;
};
static_assert(sizeof(ClsMonHbInfo) == 72, "heartbeat record is 72 bytes");
static_assert(offsetof(ClsMonHbInfo, epoch) == 4 && offsetof(ClsMonHbInfo, stateCode) == 8 &&
                  offsetof(ClsMonHbInfo, roleCode) == 12 && offsetof(ClsMonHbInfo, version) == 16 &&
                  offsetof(ClsMonHbInfo, engineId) == 32 && offsetof(ClsMonHbInfo, initTimeMs) == 48 &&
                  offsetof(ClsMonHbInfo, supportedFeatures) == 56 &&
                  offsetof(ClsMonHbInfo, startWorkFeature) == 64,
              "heartbeat record layout");

// Checks a received head: magic, version, known type, length within the
// limit and exact where the type has a fixed payload. 0, or -1 with a short
// reason in *why (a static string).
int clsMonCheckHead(const ClsMonHead *head, const char **why);

// Checks a hello payload (role, node id 0-7 for nodes, reserved zero). 0 / -1.
int clsMonCheckHello(const ClsMonHello *hello);

// Incremental frame reader over a byte buffer: appends what recv gave and
// hands out whole checked frames. One per connection, one thread at a time.
struct ClsMonReader {
  uint8_t buf[sizeof(ClsMonHead) + CLSMON_MAX_PAYLOAD];
  size_t used;    // bytes in buf
  size_t handed;  // bytes of the frame handed out last, dropped on the next call
};
void clsMonReaderInit(ClsMonReader *reader);
// Free space to recv into, and the count received.
uint8_t *clsMonReaderSpace(ClsMonReader *reader, size_t *room);
void clsMonReaderCommit(ClsMonReader *reader, size_t received);
// 1: a frame is ready (*head copied, *payload points into the reader until
// the next call); 0: more bytes needed; -1: malformed (reason in *why): the
// connection must be closed.
int clsMonReaderNext(ClsMonReader *reader, ClsMonHead *head, const uint8_t **payload, const char **why);

// ---- frames on the authenticated TCP link (bus_transport = tcp) ----
// After the channel's handshake (syslib/seclink) each frame is its head
// sealed (32 bytes and a 16-byte tag), then, when its length is not 0, its
// payload sealed (length bytes and a tag).
constexpr size_t CLSMON_SEALED_MAX = sizeof(ClsMonHead) + CLSMON_MAX_PAYLOAD + 2 * SECLINK_TAG_SIZE;

// Seals one frame into out (room for CLSMON_SEALED_MAX bytes) with s's next
// send nonces. The bytes written, 0 (errno EINVAL) when length is over the
// limit.
size_t clsMonSealFrame(SecLinkSession *s, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                       const void *payload, uint32_t length, uint8_t *out);

// Incremental reader of sealed frames: takes received bytes, opens each
// record with s's next receive nonce and hands out whole checked frames.
struct ClsMonSealedReader {
  uint8_t buf[CLSMON_SEALED_MAX];
  size_t have;      // bytes of the record being read
  bool headOpened;  // head (below) opened; its payload record is being read
  ClsMonHead head;
};
void clsMonSealedReaderInit(ClsMonSealedReader *reader);
// Takes bytes toward the next frame (*used of n). 1: a frame is ready (*head
// copied, *payload valid until the next call); 0: all n bytes taken, no
// frame yet; -1: a record that does not open or a bad head (reason in
// *why): the connection must be closed.
int clsMonSealedNext(ClsMonSealedReader *reader, SecLinkSession *s, const uint8_t *bytes, size_t n,
                     size_t *used, ClsMonHead *head, const uint8_t **payload, const char **why);

// Fills a head for a frame to send.
void clsMonMakeHead(ClsMonHead *head, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                    uint32_t length);

// Writes a whole frame (head and payload) to a blocking socket, retrying on
// EINTR, without SIGPIPE. 0, or -1 (errno set) when the socket failed or
// length is over the limit.
int clsMonWriteFrame(int fd, uint16_t type, uint32_t arg, uint64_t seq, int64_t value, const void *payload,
                     uint32_t length);

// Connects to the daemon's socket at path (SOCK_CLOEXEC) and checks that the
// listener runs as trustedUid (SO_PEERCRED). The descriptor, or -1 (errno
// set; EPERM for another owner).
int clsMonConnect(const char *path, uint32_t trustedUid);

// The daemon's socket path of a node: "<bus_dir>/kemo-clustermon.sock" from
// the platform configuration. 0, or -1 (no bus directory, too long).
int clsMonDefaultSocketPath(char *path, size_t size);
