// The Paxos protocol core of one instance: a pure state machine.
//
// No threads, no clock, no I/O: the owner feeds it calls, peer messages,
// ticks and storage completions, and takes back log records to append
// (numbered by LSN), messages to send and events to deliver. Messages that
// acknowledge durable state are held back until the owner reports those
// records durable, and decided values are delivered only once they are
// durable here. One owner thread at a time; no locks inside.
#pragma once

#include <cstdint>
#include <vector>

#include "syslib/paxos/paxos_log.h"
#include "syslib/paxos/paxos_msg.h"

struct PaxosCore;

// Optional trace of protocol steps (tests and the simulation print it).
typedef void (*PaxosTraceFn)(void *context, const char *text);

struct PaxosCoreParams {
  uint32_t clusterId;
  uint8_t selfNode;
  uint32_t resendTicks;      // resend and heartbeat period
  uint32_t retryQueryTicks;  // ticks without progress before asking whether to stop retrying
  uint32_t stallTicks;       // master with pending proposals and no decision: consult failure
  uint32_t maxPending;       // proposals in flight
  uint32_t batchEntries;     // entries per message
  uint32_t batchBytes;       // value bytes per message (one entry always fits)
  uint64_t keepVersions;     // decided versions kept below the persisted version when trimming
  PaxosTraceFn trace;        // null: no trace
  void *traceContext;
};

enum PaxosEventKind : uint8_t {
  PAXOS_EV_DELIVER = 1,      // version, value: decided value not proposed in this node's current term
  PAXOS_EV_OWN_RESULT,       // version, result, tag (value on success)
  PAXOS_EV_START_DONE,       // result
  PAXOS_EV_RECONF_DONE,      // result, tag
  PAXOS_EV_CONSULT_FAILURE,  // result: the reason
  PAXOS_EV_RETRY_QUERY,      // answer with paxosCoreRetryVerdict
};

struct PaxosEvent {
  uint8_t kind;
  int32_t result;
  uint64_t version;
  uint64_t tag;
  PaxosBytes value;
};

struct PaxosWrite {
  uint64_t lsn;
  PaxosLogRecord record;
};

struct PaxosOutput {
  std::vector<PaxosWrite> writes;  // append in order, then report durable LSNs
  std::vector<PaxosMsg> msgs;      // send now
  std::vector<PaxosEvent> events;  // deliver in order
};

// Roles, for tests and logs.
enum PaxosRole : uint8_t {
  PAXOS_ROLE_STOPPED = 0,
  PAXOS_ROLE_IDLE,  // started, but not a member or no master configured
  PAXOS_ROLE_FOLLOWER,
  PAXOS_ROLE_CANDIDATE,  // master recovering the log (prepare/promise)
  PAXOS_ROLE_LEADER,
};

PaxosCore *paxosCoreCreate(const PaxosCoreParams &params);
void paxosCoreDestroy(PaxosCore *core);

// Loads the records of the log file; only before the first start.
int32_t paxosCoreRestore(PaxosCore *core, const std::vector<PaxosLogRecord> &records);
// master PAXOS_NODE_NONE: no master; members: bit n for node n.
int32_t paxosCoreConfigure(PaxosCore *core, uint8_t master, uint8_t members);
// appVersion: the version the server's database holds durably. Completion:
// PAXOS_EV_START_DONE.
int32_t paxosCoreStart(PaxosCore *core, uint64_t appVersion);
// Fails every pending proposal (newest first), a pending start and change.
int32_t paxosCoreStop(PaxosCore *core);
// On the working master: assigns the next version (out) and replicates value.
int32_t paxosCorePropose(PaxosCore *core, const PaxosBytes &value, uint64_t tag, uint64_t *version);
// New member set. notify: a PAXOS_EV_RECONF_DONE with tag follows.
int32_t paxosCoreChangeMembers(PaxosCore *core, uint8_t members, bool notify, uint64_t tag);
void paxosCoreNodeFault(PaxosCore *core, uint8_t node);

void paxosCoreReceive(PaxosCore *core, const PaxosMsg &msg);
void paxosCoreTick(PaxosCore *core);
void paxosCoreDurable(PaxosCore *core, uint64_t lsn);
void paxosCoreRetryVerdict(PaxosCore *core, bool stop);

// A copy of the value decided at version: 0, PAXOS_ERR_VERSION_TRIMMED or
// PAXOS_ERR_NOT_DECIDED.
int32_t paxosCoreRead(const PaxosCore *core, uint64_t version, PaxosBytes *value);
// Highest version decided and durable here.
uint64_t paxosCoreMaxVersion(const PaxosCore *core);
// The last LSN whose durability something waits for: every record but the
// COMMIT records, and the replies held back. COMMIT records alone may wait
// for a later sync (values go out without them; a crash that loses them
// loses no decision).
uint64_t paxosCoreWaitedLsn(const PaxosCore *core);
// Trims decided versions up to min(persistedVersion, decided) - keepVersions.
// 0 or PAXOS_NOTHING_TO_REMOVE.
int32_t paxosCoreTrim(PaxosCore *core, uint64_t persistedVersion);

void paxosCoreTakeOutput(PaxosCore *core, PaxosOutput *out);
// The whole state as records, for rewriting the log; *lsn gets the last LSN
// the records cover (report it durable once they are).
void paxosCoreSnapshot(const PaxosCore *core, std::vector<PaxosLogRecord> *records, uint64_t *lsn);

// Read-only views for tests and logs.
PaxosRole paxosCoreRole(const PaxosCore *core);
uint64_t paxosCoreBase(const PaxosCore *core);
uint64_t paxosCoreCommit(const PaxosCore *core);  // master: decided by quorum; else decided
uint64_t paxosCoreLastVersion(const PaxosCore *core);
uint64_t paxosCorePromised(const PaxosCore *core);
size_t paxosCorePendingCount(const PaxosCore *core);
PaxosConfigState paxosCoreConfig(const PaxosCore *core);
uint8_t paxosCoreMembers(const PaxosCore *core);  // as configured
bool paxosCoreStarting(const PaxosCore *core);
