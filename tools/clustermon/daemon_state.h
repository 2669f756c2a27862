// The cluster monitor daemon's one state record (MonDaemon) and what its
// pieces share: the loop and connections (clustermon_daemon.cpp), the frames
// the nodes send (daemon_frames.cpp), the control requests
// (daemon_control.cpp) and the op and event logs (daemon_logs.cpp). Private to
// the daemon; everything runs on the thread of monDaemonRun, without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "syslib/cluster/clsmon_wire.h"
#include "syslib/cluster/platform_conf.h"
#include "tools/clustermon/clustermon_core.h"
#include "tools/clustermon/clustermon_daemon.h"

namespace clustermon {

constexpr size_t kMaxOutBuffer = 4u * 1024 * 1024;  // a peer further behind is dropped
constexpr size_t kMaxConnections = 64;
constexpr uint64_t kHandshakeMs = 3000;  // a TCP peer not proven by then is closed
constexpr size_t kOpLogSize = 2000;
constexpr size_t kEventLogSize = 500;
constexpr size_t kHbAsks = 32;            // heartbeat requests remembered per node
constexpr uint32_t kFailKeyQueued = 100;  // fail counters of queued-only operations: 100 + op

struct OpName {
  const char *name;
  uint32_t slot;  // 0: queued-only operation
  uint32_t qop;   // queued operation number, 0: none
};

struct Conn {
  int fd;
  uint64_t id;
  std::unique_ptr<ClsMonReader> reader;
  // Over TCP: the session (its handshake first, then sealed frames), the
  // handshake's input so far and its deadline, and the sealed reader.
  std::unique_ptr<SecLinkSession> sec;
  std::string handshakeIn;
  uint64_t handshakeDeadlineMs;
  std::unique_ptr<ClsMonSealedReader> sealed;
  std::string out;
  bool hello;
  ClsMonHello who;
  bool registered;
  bool closing;
};

struct OpLogEntry {
  uint64_t seq;  // run seq (0 for queued operations that ran nothing)
  uint16_t node;
  uint32_t slot;  // 0: no slot ran
  uint32_t qop;   // queued operation number, 0: ordered by the daemon
  uint64_t token;
  uint64_t startMs;
  uint64_t endMs;
  int64_t result;
  uint64_t detail;
  bool done;
  bool injected;
  bool core;  // one of clustermon_core's operations
};

struct EventLogEntry {
  uint64_t ms;
  uint16_t node;  // sender, CLSMON_NO_NODE for the daemon
  const char *kind;
  uint32_t id;
  uint32_t length;
  std::string text;  // an error-code event's data up to its first NUL, printable bytes only
};

struct Wait {
  uint64_t connId;
  uint64_t seq;
  uint32_t nodes;
  uint64_t deadlineMs;
};

struct HbAsk {
  uint64_t seq;
  uint64_t askedMs;
};

}  // namespace clustermon

struct MonDaemon {
  MonDaemonConfig cfg;
  std::string socketPath;
  std::string statePath;
  int listenFd;
  // Nodes over TCP (cfg.tcpConfPath): the configuration read from it, the
  // cluster key, the listeners on clsmon_addr, refusals logged.
  bool tcp;
  PlatformConf tcpConf;
  uint8_t key[SECLINK_KEY_SIZE];
  std::vector<int> tcpFds;
  SecLinkRefusals refusals;
  int wakeFd;
  uint64_t nextConnId;
  uint64_t nextSeq;
  std::vector<std::unique_ptr<clustermon::Conn>> conns;
  MonState core;
  uint64_t lastHbMs;
  clustermon::HbAsk asks[MON_NODES][clustermon::kHbAsks];
  uint32_t lastOnline;
  uint16_t lastMaster;
  std::string savedState;  // what the state file holds
  std::deque<clustermon::OpLogEntry> opLog;
  std::deque<clustermon::EventLogEntry> eventLog;
  std::vector<clustermon::Wait> waits;
  std::map<uint32_t, uint32_t> failCount[MON_NODES];     // key: slot, or 100 + queued op
  std::map<std::string, std::string> values[MON_NODES];  // platform values set at run time
};

namespace clustermon {

// ---- the loop and the connections (clustermon_daemon.cpp) ----

uint64_t monotonicMs();
void sendFrame(MonDaemon *d, Conn *c, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
               const void *payload, uint32_t length);
Conn *nodeConn(MonDaemon *d, uint16_t node, uint16_t role);
Conn *connById(MonDaemon *d, uint64_t id);
bool takeInjectedFailure(MonDaemon *d, uint16_t node, uint32_t key);
// Orders slot on node with payload. The run's log entry, or null when the node
// has no registered client (logged).
OpLogEntry *runOp(MonDaemon *d, uint16_t node, uint32_t slot, uint64_t seq, uint64_t token, uint32_t qop,
                  const void *payload, uint32_t length, bool core, uint64_t nowMs);
void broadcastEvent(MonDaemon *d, uint32_t eventId, const void *data, uint32_t length, uint16_t onlyNode);
void sendView(MonDaemon *d, Conn *c);
void sendValue(MonDaemon *d, Conn *c, const std::string &key, const std::string &value);
// The dirty-flag matrix as 24 digits, type-major (status and state file).
std::string dirtyText(const uint8_t *flags);

// ---- frames from the nodes and the control command (daemon_frames.cpp) ----

void handleFrame(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs);

// ---- control requests (daemon_control.cpp) ----

void handleControl(MonDaemon *d, Conn *c, const ClsMonHead *h, const uint8_t *payload, uint64_t nowMs);
// Answers the waits whose nodes serve, whose time is up or whose asker is gone.
void answerWaits(MonDaemon *d, uint64_t nowMs);
// Device names given with repair-fs: letters, digits, '_' and '-'.
inline bool validDeviceName(const std::string &name) {
  return isSafeDeviceName(name.data(), name.size(), 255);
}

// ---- logs (daemon_logs.cpp) ----

void daemonLog(const MonDaemon *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
const OpName *opByName(const std::string &name);
const OpName *opByQueued(uint32_t qop);
const char *opNameOf(uint32_t slot, uint32_t qop);
OpLogEntry *logOp(MonDaemon *d, uint64_t seq, uint16_t node, uint32_t slot, uint32_t qop, uint64_t token,
                  uint64_t nowMs);
OpLogEntry *findRun(MonDaemon *d, uint16_t node, uint64_t seq);
void finishOp(OpLogEntry *e, int64_t result, uint64_t nowMs);
// data: length bytes of an error-code event (shown up to its first NUL), or null.
void logEvent(MonDaemon *d, uint16_t node, const char *kind, uint32_t id, uint32_t length,
              const uint8_t *data = nullptr);
std::string opLogText(const MonDaemon *d);
std::string eventLogText(const MonDaemon *d);

}  // namespace clustermon
