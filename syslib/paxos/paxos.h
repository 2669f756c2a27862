// The Paxos library: one replicated, versioned log per database.
//
// This header is the whole contract with the server: the calls, their
// records and callbacks, and the result codes the server interprets. Every
// call may be made from any thread; completions and the value callbacks run
// on the instance's own delivery thread, never inside an API call.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- result codes -------------------------------------------------------------
constexpr int32_t PAXOS_OK = 0;
constexpr int32_t PAXOS_ERR_INVALID = 101;        // bad argument or record
constexpr int32_t PAXOS_ERR_STATE = 102;          // call not allowed in the instance's state
constexpr int32_t PAXOS_ERR_NOT_LEADER = 103;     // proposal on a node that is not the working master
constexpr int32_t PAXOS_ERR_BUSY = 104;           // too many proposals pending, or a change still running
constexpr int32_t PAXOS_ERR_STOPPED = 105;        // the instance stopped before the operation finished
constexpr int32_t PAXOS_ERR_NO_QUORUM = 106;      // no quorum answered and the server said to stop retrying
constexpr int32_t PAXOS_ERR_LOG_IO = 107;         // the log file could not be read or written
constexpr int32_t PAXOS_ERR_LOG_CORRUPT = 108;    // the log file holds damaged records before its tail
constexpr int32_t PAXOS_NOTHING_TO_REMOVE = 109;  // paxosRemoveLogs: no version could be trimmed
constexpr int32_t PAXOS_ERR_NO_MEMORY = 110;
constexpr int32_t PAXOS_ERR_NO_INSTANCE = 115;      // no such instance (destroyed or never created)
constexpr int32_t PAXOS_ERR_VERSION_TRIMMED = 119;  // paxosReadLog: the version is no longer held
constexpr int32_t PAXOS_ERR_NOT_DECIDED = 120;      // paxosReadLog: the version is not decided yet
// Own-proposal results. 302: the proposal was not decided here; its value may
// still be decided later through another master, and then reaches every node
// through the resolution callback. 301 is kept for a proposal known never to
// have left this node; the library does not produce it today.
constexpr int32_t PAXOS_PROPOSE_ROLLBACK = 301;
constexpr int32_t PAXOS_PROPOSE_UNCOMMITTED = 302;
// Start: the versions this member needs are no longer held by any member, so
// its database must be copied from another node.
constexpr int32_t PAXOS_ERR_VERSIONS_GONE = 508;
// Membership growth: an added member needs versions the master no longer holds.
constexpr int32_t PAXOS_ERR_MEMBER_NOT_CAUGHT_UP = 605;

constexpr uint16_t PAXOS_PEER_SID = 2;
constexpr uint16_t PAXOS_PEER_MODULE = 1037;
constexpr uint32_t PAXOS_MAX_NODES = 8;  // node ids 0 .. 7

// ---- records -----------------------------------------------------------------

// One member: the message address of the Paxos peer on that node.
struct PaxosPeer {
  uint16_t nodeId;    // 0 .. 7
  uint16_t sid;       // PAXOS_PEER_SID
  uint16_t moduleId;  // PAXOS_PEER_MODULE
  uint16_t reserved;
  uint32_t peerId;  // the node id again
};
static_assert(sizeof(PaxosPeer) == 12);

// The membership of an instance. The library copies what it needs during the
// call; members may be freed as soon as the call returns.
struct PaxosInitParam {
  uint32_t clusterId;  // the database id
  uint32_t memberCount;
  PaxosPeer *members;
  PaxosPeer *selfMember;    // entry of the local node, null when not a member
  PaxosPeer *masterMember;  // entry of the master, null when the master is not a member
  uint32_t notMaster;       // 0 on the master
};

// Log settings of an instance.
struct PaxosLogConf {
  char diskLogPath[256];
  char nvramLogPath[256];
  uint8_t writeCacheLog;  // 1: the log lives at nvramLogPath, else at diskLogPath
  uint8_t logOption1;
  uint8_t logOption2;
  uint8_t consistentType;
  uint8_t consistentOption;
  uint8_t reserved[3];
  uint32_t tuning[6];  // see README.md for what each value governs
};
static_assert(sizeof(PaxosLogConf) == 544);

// The block the server builds for a new instance and turns into a PaxosLogConf.
struct PaxosPathParam {
  char nvramLogPath[256];
  char diskLogPath[256];
  uint8_t consistentType;
  uint8_t callerFlag;
  uint8_t writeCacheLog;
  uint8_t fixedFlag1;
  uint8_t fixedFlag2;
};
static_assert(sizeof(PaxosPathParam) == 517);

// A failed node, named the way a member is named.
struct PaxosNodeFaultEvent {
  uint16_t nodeId;
  uint16_t sid;       // PAXOS_PEER_SID
  uint16_t moduleId;  // PAXOS_PEER_MODULE
  uint8_t reserved[2];
  uint32_t peerId;  // the node id again
};
static_assert(sizeof(PaxosNodeFaultEvent) == 12);
static_assert(offsetof(PaxosNodeFaultEvent, nodeId) == 0);
static_assert(offsetof(PaxosNodeFaultEvent, sid) == 2);
static_assert(offsetof(PaxosNodeFaultEvent, moduleId) == 4);
static_assert(offsetof(PaxosNodeFaultEvent, peerId) == 8);

constexpr uint32_t PAXOS_CLUSTER_EVENT_NODE_FAULT = 0;  // event type of paxosProcClusterEvent

// ---- callbacks ----------------------------------------------------------------

// Slot 1: outcome of this node's own proposal. result 0: decided at version;
// otherwise a failure code (PAXOS_PROPOSE_UNCOMMITTED) and version is the one
// it had been given. message, length and proposalContext are those given to
// paxosProposeValue; the message belongs to the callee again.
typedef int32_t (*PaxosProposeCb)(int32_t paxosInstId, uint64_t version, uint32_t result, void *message,
                                  uint32_t length, void *proposalContext);
// Slot 2: a value decided for another proposer (or for an earlier term of this
// node). The callee releases value with paxosFreeProposal. Versions arrive
// once each, in order, interleaved in order with slot-1 successes.
typedef int32_t (*PaxosResolutionCb)(int32_t paxosInstId, uint64_t version, uint32_t result, void *value,
                                     uint32_t length, void *userData);
// Slots 3 and 4: the version the server has ordered and the version it has
// made durable in its database file.
typedef int32_t (*PaxosVersionCb)(int32_t paxosInstId, uint64_t *version);
// Slot 5: the instance cannot make progress on its own; the server restarts it.
typedef int32_t (*PaxosConsultFailureCb)(int32_t paxosInstId, int32_t reason);
// Slot 6: asked while the instance retries without a quorum: 1 stops retrying.
typedef int32_t (*PaxosStopRetryCb)(int32_t paxosInstId);
// Slot 7: the log file is damaged (records before its tail fail their check).
typedef void (*PaxosLogFileFaultCb)(int32_t paxosInstId);

struct PaxosCallbacks {
  PaxosProposeCb proposeCb;
  PaxosResolutionCb resolutionCb;
  PaxosVersionCb appliedVersionCb;
  PaxosVersionCb persistedVersionCb;
  PaxosConsultFailureCb consultFailureCb;
  PaxosStopRetryCb stopRetryCb;
  PaxosLogFileFaultCb logFileFaultCb;
};

// Completion of an asynchronous call: called once, on the delivery thread,
// after the call returned 0. A call that returns non-zero calls nothing.
typedef int32_t (*PaxosNoticeCb)(int32_t paxosInstId, uint32_t result, void *context);

// ---- calls --------------------------------------------------------------------

int32_t paxosGlobalInit(void);
int32_t paxosGlobalDestroy(void);

int32_t paxosCreate(int32_t *paxosInstId);
int32_t paxosRegisterCb(int32_t paxosInstId, PaxosCallbacks callbacks);
int32_t paxosUnregisterCb(int32_t paxosInstId);
int32_t paxosConf(int32_t paxosInstId, PaxosInitParam param);
int32_t paxosInit(int32_t paxosInstId, PaxosLogConf conf);
int32_t paxosStart(int32_t paxosInstId, PaxosNoticeCb notice, void *context);
int32_t paxosStop(int32_t paxosInstId, PaxosNoticeCb notice, void *context);
// PAXOS_ERR_NO_INSTANCE for an instance that is already gone.
int32_t paxosDestroy(int32_t paxosInstId);

// Membership growth (completion: 0, PAXOS_ERR_MEMBER_NOT_CAUGHT_UP, or a failure)
// and shrink (no completion).
int32_t paxosReconf(int32_t paxosInstId, PaxosNoticeCb notice, void *context, PaxosInitParam param);
int32_t paxosShrinkConf(int32_t paxosInstId, PaxosInitParam param);

// The library owns message and proposalContext until the slot-1 callback.
int32_t paxosProposeValue(int32_t paxosInstId, void *message, uint32_t length, void *proposalContext);
// A copy of the value decided at version, released with paxosFreeLogUsedMemory.
int32_t paxosReadLog(int32_t paxosInstId, uint64_t version, void **data, uint32_t *length);
void paxosFreeLogUsedMemory(void *data);
void paxosFreeProposal(void *value);
// The highest version decided and held durably on this node.
int32_t paxosGetMaxVersion(int32_t paxosInstId, uint64_t *version);
// Trims decided versions at or below the persisted version (slot 4, asked on
// the instance's thread while the caller waits; not to be called from a
// callback). 0, or PAXOS_NOTHING_TO_REMOVE.
int32_t paxosRemoveLogs(int32_t paxosInstId);

// Write-cache moves of the log between its disk and NVRAM paths: hung makes
// the log durable now; the moves rewrite it whole at the other path.
int32_t paxosThreadHung(int32_t paxosInstId, PaxosNoticeCb notice, void *context);
int32_t paxosDiskToNvram(int32_t paxosInstId, PaxosNoticeCb notice, void *context);
int32_t paxosNvramToDisk(int32_t paxosInstId, PaxosNoticeCb notice, void *context);
// Copies every log file matching srcPattern ("<dir>/paxos_*.db") to the file
// of the same name under dstPattern's directory.
int32_t paxosCpNvramDBToDisk(const char *srcPattern, const char *dstPattern);

// eventType PAXOS_CLUSTER_EVENT_NODE_FAULT with a PaxosNodeFaultEvent.
int32_t paxosProcClusterEvent(int32_t paxosInstId, const PaxosNodeFaultEvent *event, uint32_t eventType,
                              PaxosNoticeCb notice, void *context);

#ifdef KEMO_TEST_HOOKS
// Record of paxosRemoveLogs calls for the tests of its callers: the ids asked
// (up to capacity copied, the count returned), a forced result, and a reset.
uint32_t paxosTestRemoveLogsCalls(int32_t *ids, uint32_t capacity);
void paxosTestSetRemoveLogsResult(int32_t result);
void paxosTestReset(void);
#endif
