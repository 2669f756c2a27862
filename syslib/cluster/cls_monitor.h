// Cluster monitor client: the server's side of its conversation with the
// cluster monitor daemon (tools/clustermon/). It registers the
// server's 21 operations as service 1073, runs the operations the daemon
// orders on a pool of client threads, answers heartbeats on its connection
// thread (no operation can block it) and forwards what the server queues for
// the monitor. One state record under s_cliLock; calls are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t CLS_MON_KEMO_SERVICE = 1073;  // the server's monitor service
constexpr uint32_t CLS_MON_KEMO_OPER_NUM = 21;   // operations of the service
constexpr uint32_t CLS_MON_RECORD_SIZE = 72;     // KemoClsInfo and ServHbInfo bytes

// Slots of the operation set (1-based, as the monitor numbers them). What each
// operation receives as (data, length):
//   CONFIGURE, SHRINK, EXPAND, SYNC, START_SEPARATION, SET_SEPARATION:
//       the 72-byte cluster record (KemoClsInfo layout), length 72;
//   HEARTBEAT: a zero-filled 72-byte ServHbInfo record to fill, length 72;
//   LEASE_ILLEGAL: one unsigned 8-bit "legal" value (0 = lease illegal), length 1;
//   REPAIR_FS: the device name, NUL-terminated, length without the NUL;
//   WRITE_BACK, WRITE_THROUGH: an unsigned 64-bit operation number, length 8:
//       20 / 22 when the monitor orders the switch, 28 / 29 when the server
//       queued it (addClsMonOpToQueue);
//   RESTART_INSTANCE: the message and length given to addClsMonOpToQueue(41);
//   every other slot: (null, 0).
// Buffers are 8-byte aligned and belong to the client; they are valid only
// during the call. Every operation returns 0 for success.
enum : uint32_t {
  CLS_MON_OP_CONFIGURE = 1,
  CLS_MON_OP_STOP = 2,
  CLS_MON_OP_SHRINK = 3,
  CLS_MON_OP_EXPAND = 4,
  CLS_MON_OP_SYNC = 5,
  CLS_MON_OP_HEARTBEAT = 6,
  CLS_MON_OP_LEASE_ILLEGAL = 7,
  CLS_MON_OP_REPAIR_DB = 8,
  CLS_MON_OP_REPAIR_FS = 9,
  CLS_MON_OP_CHECK = 10,
  CLS_MON_OP_WRITE_BACK = 11,
  CLS_MON_OP_WRITE_THROUGH = 12,
  CLS_MON_OP_START_REQ_CTRL = 13,
  CLS_MON_OP_STOP_REQ_CTRL = 14,
  CLS_MON_OP_START_FEATURE = 15,
  CLS_MON_OP_RAID_UPDATE = 16,
  CLS_MON_OP_START_SEPARATION = 17,
  CLS_MON_OP_BACKUP = 18,
  CLS_MON_OP_DISK_ACTIVE = 19,
  CLS_MON_OP_SET_SEPARATION = 20,
  CLS_MON_OP_RESTART_INSTANCE = 21,
};

// Operation numbers the server queues for its own service (addClsMonOpToQueue)
// and what the client does with each:
//   2  stop (lease illegal)        -> runs CLS_MON_OP_STOP
//   17 file-system repair (name)   -> runs CLS_MON_OP_REPAIR_FS with the name
//   28 write back                  -> runs CLS_MON_OP_WRITE_BACK with 28
//   29 write through               -> runs CLS_MON_OP_WRITE_THROUGH with 29
//   30 online-upgrade commit       -> recorded by the monitor, nothing runs
//   41 restart instance (message)  -> runs CLS_MON_OP_RESTART_INSTANCE
//   42 / 43 import lock / unlock   -> the monitor's result goes to the
//                                     completion of the context (below)
enum : uint32_t {
  CLS_MON_QOP_STOP = 2,
  CLS_MON_QOP_REPAIR_FS = 17,
  CLS_MON_QOP_WRITE_BACK = 28,
  CLS_MON_QOP_WRITE_THROUGH = 29,
  CLS_MON_QOP_UPGRADE_COMMIT = 30,
  CLS_MON_QOP_RESTART_INSTANCE = 41,
  CLS_MON_QOP_IMPORT_LOCK = 42,
  CLS_MON_QOP_IMPORT_UNLOCK = 43,
};

// Result the server reports for configure when a standby needs no start.
constexpr int32_t CLS_MON_RESULT_STANDBY_IDLE = 6;

typedef int32_t (*KemoMonOperFunc)(void *data, uint32_t length);

// The operation set: oper[slot - 1]. A null entry answers -1 when ordered.
struct KemoMonOperSet {
  KemoMonOperFunc oper[CLS_MON_KEMO_OPER_NUM];
};

// Progress detail of an operation (configure: the bits of what was mounted).
// Writes *detail; returns 0.
typedef int32_t (*KemoOperDetailFunc)(uint64_t operation, uint64_t *detail);

// Completion of an asynchronous context: called once, on a client thread,
// with the monitor's result of the queued operation, the context's message
// and opcode. It owns the message from then on.
typedef int32_t (*ClsAsynCompletion)(int32_t result, void *message, uint64_t opcode);

// Initialises the client library: node id and service instance (the bus
// join, messageInit, must have happened), the operation queue and the
// client threads. 0, or -1 (no node id in the platform configuration). A
// second call is 0.
int32_t initClsMonCli(void);

// Starts the server's connection to the cluster monitor daemon (the socket
// "kemo-clustermon.sock" in the bus directory). The connection is made and
// remade in the background, so a daemon that is not there yet is no failure:
// the node then simply waits to be configured. 0, or -1 before initClsMonCli.
int32_t initKemoMon(void);

// Registers the operation set of service (only CLS_MON_KEMO_SERVICE). The
// daemon orders nothing before this. 0, or -1 (not initialised, other
// service, null set, already registered).
int32_t regKemoMonOperSet(uint32_t service, const KemoMonOperSet *operations);

// Unregisters the operation set: no operation is started any more, and the
// call returns once the running ones have returned (from an operation's own
// thread it does not wait). 0, or -1 when nothing was registered.
int32_t unregKemoMonOperSet(void);

// Registers the function the daemon asks for an operation's progress detail
// (after each configure). 0, or -1 (not initialised, null).
int32_t regGetKemoOperDetailFunc(KemoOperDetailFunc func);

// A context for queued operations 42 and 43: completion(result, message,
// opcode) is called once with the monitor's result. Null on a null
// completion or no memory. Released by the client after the completion, or
// by destroyClsAsynContext when addClsMonOpToQueue refused it. Allocated
// with calloc, so free() releases it as well.
void *createClsAsynContext(uint64_t opcode, ClsAsynCompletion completion, void *message);
void destroyClsAsynContext(void *context);

// Queues operation for service (only CLS_MON_KEMO_SERVICE); reserved is 0.
// data and length per operation: 17 the device name (length bytes, or up to
// its NUL when length is 0; at most 255 characters); 41 the message and its
// length (the restart-instance operation gets both and answers the message);
// 42 and 43 a context of createClsAsynContext (length 0); the others none.
// 0: the client owns the argument (41: the message, 42/43: the context) and
// the operation will run (or its completion be called) once, also across a
// reconnection of the daemon. -1: refused (not initialised, nothing
// registered, unknown operation, bad argument, queue full); the argument
// stays the caller's.
int32_t addClsMonOpToQueue(uint32_t service, uint32_t reserved, uint32_t operation, void *data,
                           uint32_t length);

// Asks the daemon to order operation (only CLS_MON_OP_CONFIGURE) with the
// 72-byte record on node nodeId's server. 0 once the daemon forwarded it,
// -1 otherwise (not connected, node not connected, time-out, bad argument).
int32_t sendKemoOperToKemo(uint16_t nodeId, const void *record, uint32_t operation);

// Reports result of an operation of this node to the daemon (configure of
// a standby that needs no start: (CLS_MON_OP_CONFIGURE, 6)). 0 once the
// daemon has it, -1 otherwise.
int32_t sendKemoOperResultToKemo(uint32_t operation, int32_t result);

// Sends a system event raised by the server (145, master change) to the
// daemon, which records it and passes it to every node's event proxy. 0 once
// the daemon has it, -1 otherwise.
int32_t sendKemoClusterSysEvent(uint32_t eventId);

#ifdef KEMO_TEST_HOOKS
// Socket path of the daemon instead of the one in the bus directory.
void clsMonTestSetSocketPath(const char *path);
// Owner the daemon's socket must have (default 0, root), so that unit tests
// run without root.
void clsMonTestSetTrustedUid(uint32_t uid);
// Stops every client thread, closes the connection and forgets all state
// (registrations, queued operations: their arguments are dropped), so that
// initClsMonCli may be called again. Not from a client thread.
void clsMonTestShutdown(void);
// True while the client is connected to the daemon with its operations
// registered there.
bool clsMonTestConnected(void);
#endif
