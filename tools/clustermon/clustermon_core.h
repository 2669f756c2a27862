// The cluster monitor's decisions, free of I/O: which nodes are alive, who is
// master and slave, the epoch, the node map, and which operation each node is
// to run next (configure, sync, shrink, expand). The daemon feeds it events
// with the time and sends the operations it returns. One MonState per daemon,
// used by one thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "syslib/cluster/clsmon_wire.h"

constexpr uint16_t MON_NO_NODE = 0xFFFF;
constexpr uint32_t MON_NODES = 8;
constexpr uint32_t MON_PHASE_TRIES = 3;  // sends of a failed sync/shrink/expand before configure

enum class MonPhase : uint8_t { Idle, Syncing, Shrinking, Expanding };
enum class MonOpKind : uint8_t { None, Configure, Sync, Shrink, Expand };

struct MonTiming {
  uint64_t lossTimeoutMs;  // no heartbeat answer for this long: the node is lost
  uint64_t formWaitMs;     // how long the first formation waits for every expected node
  uint64_t retryMs;        // pause before a failed operation is sent again
};

struct MonNode {
  bool registered;     // its operations are registered on a live connection
  bool alive;          // heartbeats arrive
  uint64_t lastHbMs;   // when the last heartbeat answer arrived
  bool hbFresh;        // the last answer was asked for after the last operation ended
  ClsMonHbInfo hb;     // the last answer
  MonOpKind inflight;  // the operation it runs for us, if any
  uint64_t inflightSeq;
  uint32_t inflightEpoch;
  uint64_t opDoneMs;      // when its last operation ended
  uint32_t appliedEpoch;  // epoch of its last successful configure; 0: none
  bool idleStandby;       // reported that as a standby it needs no start
  uint64_t retryAtMs;     // no configure before this time
  bool reconfigure;       // its running configure names an older node map: again when it ends
};

struct MonState {
  MonTiming timing;
  uint32_t expectedMap;  // nodes the cluster is made of
  uint64_t startMs;
  bool formed;
  uint16_t master;
  uint16_t slave;
  uint32_t epoch;
  uint32_t maxSeenEpoch;  // highest epoch a heartbeat showed: a new epoch is above it
  uint32_t nodeMap;       // members
  uint32_t lastMembers;   // members when the cluster last served; 0: it never did
  bool quorumWait;        // forming again waits for a majority of lastMembers and expectedMap
  MonPhase phase;
  uint32_t phaseWait;    // nodes whose phase operation has not answered
  uint32_t phaseFailed;  // nodes whose phase operation failed
  uint32_t phaseTries;
  uint64_t phaseRetryAtMs;
  ClsMonRecord base;  // the record's other fields: write mode, feature word, dirty flags, ...
  uint64_t nextSeq;
  MonNode nodes[MON_NODES];
};

// One operation to send: slot (CLS_MON_OP_*) with record to node, run seq.
struct MonAction {
  uint16_t node;
  uint32_t slot;
  uint64_t seq;
  ClsMonRecord record;
};

// A fresh state: nothing formed, epoch as given (0, or what a previous run
// of the daemon reached), no node known.
void monCoreInit(MonState *state, const MonTiming *timing, uint32_t expectedMap, uint32_t epoch,
                 uint64_t nowMs);

// The node's client registered its operations / its connection ended.
void monCoreRegistered(MonState *state, uint16_t node, uint64_t nowMs);
void monCoreGone(MonState *state, uint16_t node, uint64_t nowMs);

// A heartbeat answer of node, asked for at askedMs.
void monCoreHeartbeat(MonState *state, uint16_t node, const ClsMonHbInfo *hb, uint64_t askedMs,
                      uint64_t nowMs);

// The result of the operation run seq on node (ignored when it is not the
// one in flight there).
void monCoreResult(MonState *state, uint16_t node, uint64_t seq, int32_t result, uint64_t nowMs);

// A result the server reported by itself (sendKemoOperResultToKemo).
void monCoreReport(MonState *state, uint16_t node, uint32_t slot, int32_t result);

// Loss detection, then the next decisions. Fills at most max actions and
// returns their number; call again after the next event.
size_t monCoreStep(MonState *state, uint64_t nowMs, MonAction *out, size_t max);

// The record configure and the other operations carry now.
void monCoreRecord(const MonState *state, ClsMonRecord *out);

// Nodes whose heartbeats arrive.
uint32_t monCoreOnlineMap(const MonState *state);

// True when every node of nodes is a working member of the current epoch:
// alive, configured in this epoch, idle, and its latest heartbeat (asked for
// after its last operation) shows this epoch and a working state (or the
// ready state of a standby that needs no start).
bool monCoreServing(const MonState *state, uint32_t nodes);

// The same for one node; when it does not serve, *why (unless null) is what
// the monitor knows of the reason.
bool monCoreNodeServing(const MonState *state, uint16_t node, const char **why);

// Role the monitor gives node: 1 master, 2 slave, 3 standby, 0 not a member.
uint32_t monCoreRole(const MonState *state, uint16_t node);

// Text names of the phase and of an operation kind (for status lines).
const char *monPhaseName(MonPhase phase);
const char *monOpKindName(MonOpKind kind);
