// The cluster monitor daemon (kemo-clustermon): one per cluster, outside the
// nodes. It listens on a Unix socket in the run's bus directory for the nodes'
// monitor clients and event proxies and for the control command (and, for
// nodes that share nothing but a network, on TCP with the cluster key), asks every
// node for heartbeats, runs the decisions of clustermon_core on them, orders
// operations, keeps the op log, the event log and the cluster-wide dirty
// flags, and answers control requests. One thread runs everything
// (monDaemonRun); only monDaemonStop may be called from elsewhere.
#pragma once

#include <cstdint>

struct MonDaemonConfig {
  const char *socketPath;  // the daemon's socket; its directory must be trustedUid's, mode 0700
  uint32_t expectedMap;    // bit n: node n is part of the cluster
  uint32_t hbIntervalMs;   // heartbeat requests this often
  uint32_t lossTimeoutMs;  // no heartbeat answer for this long: the node is lost
  uint32_t formWaitMs;     // the first formation waits this long for every expected node
  uint32_t retryMs;        // pause before a failed operation is sent again
  uint32_t trustedUid;     // peers must run as this user (root)
  uint64_t featureWord;    // start-work feature word of the records (0: the node's own)
  uint16_t writeMode;      // write mode of the records: 0 none, 1 write back, 2 write through
  const char *statePath;   // file that keeps the epoch and dirty flags across restarts, or null
  int logFd;               // log lines go here
  // Nodes over TCP, or null for the Unix socket alone: a platform
  // configuration (bus_transport = tcp) whose clsmon_addr and clsmon_port
  // the daemon also listens on, whose bus_key_file (trustedUid's, 0600)
  // every node must prove, and whose node_addr_N node N must connect from.
  // The Unix socket stays for the control command.
  const char *tcpConfPath;
};

struct MonDaemon;

// Checks the configuration and the socket's directory, replaces a stale
// socket of a dead daemon (never a live one or another file) and binds.
// Null on failure (logged to cfg->logFd).
MonDaemon *monDaemonCreate(const MonDaemonConfig *cfg);

// Serves until monDaemonStop. 0, or -1 on a failure of the loop itself.
int monDaemonRun(MonDaemon *daemon);

// Makes monDaemonRun return soon. Any thread, also a signal handler.
void monDaemonStop(MonDaemon *daemon);

// Closes every connection and removes the socket. After monDaemonRun returned.
void monDaemonDestroy(MonDaemon *daemon);

// The control command: sends one request (words) to the daemon at
// socketPath and writes the reply's text to outFd. The daemon's exit status
// for the request (0 success), or 2 when the daemon cannot be reached or does
// not answer within timeoutMs.
int monControlRequest(const char *socketPath, uint32_t trustedUid, int argc, const char *const *argv,
                      uint32_t timeoutMs, int outFd);
