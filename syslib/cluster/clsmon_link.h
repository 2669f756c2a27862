// A node's connection to the cluster monitor daemon, made and remade in the
// background: one thread connects, says hello, reads frames and hands them to
// its owner; any thread may send frames or make a request that waits for the
// daemon's acknowledgement. Used by the monitor client and the event proxy
// (internal to syslib/cluster). m_writeLock guards the socket's output (and,
// over TCP, the session's send side and the sealing buffer), m_lock the
// state and the waiting requests. With bus_transport = tcp in the platform
// configuration the link dials the daemon's clsmon_addr:clsmon_port from the
// node's own addresses and proves the cluster key (syslib/seclink); else it
// connects to the daemon's Unix socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "syslib/cluster/clsmon_wire.h"

struct ClsMonLinkOwner {
  // On the link's thread, right after the hello of a new connection
  // (generation gen): send what must go first.
  void (*onConnect)(void *owner, uint64_t gen);
  // On the link's thread, for every frame but acknowledgements. payload is
  // valid only during the call.
  void (*onFrame)(void *owner, uint64_t gen, const ClsMonHead *head, const uint8_t *payload);
  // On the link's thread, after a connection ended.
  void (*onDisconnect)(void *owner);
  void *owner;
};

struct ClsMonLink {
  std::string path;
  uint32_t trustedUid = 0;
  // Over TCP: our node, our two addresses, the daemon's two and its port,
  // and the cluster key (wiped at stop).
  bool tcp = false;
  uint16_t nodeId = 0;
  char ourIp[2][SECLINK_IP_STR_SIZE] = {};
  char daemonIp[2][SECLINK_IP_STR_SIZE] = {};
  uint16_t port = 0;
  uint8_t key[SECLINK_KEY_SIZE] = {};
  std::string where;  // the daemon's socket path or "IP:PORT", for the log
  uint32_t retryMs = 0;
  ClsMonHello hello{};
  ClsMonLinkOwner cb{};

  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_stop = false;
  int m_fd = -1;                        // -1 while not connected
  SecLinkSession *m_sec = nullptr;      // over TCP: the connection's session (the link's thread owns it)
  std::unique_ptr<uint8_t[]> m_sealed;  // over TCP: CLSMON_SEALED_MAX bytes, under m_writeLock
  uint64_t m_gen = 0;                   // generation of the current connection (0: none)
  uint64_t m_nextSeq = 0;
  struct Wait {
    bool done;
    bool ok;  // answered (not failed by a lost connection)
    int64_t result;
  };
  std::map<uint64_t, Wait> m_waits;  // requests waiting for their acknowledgement, by seq
  std::mutex m_writeLock;
  std::thread m_thread;
};

// Starts the link's thread. retryMs: pause between connection attempts.
// path: the daemon's Unix socket, unless the platform configuration says
// bus_transport = tcp (then clsmon_addr, clsmon_port and bus_key_file must
// be given and the key readable). False (logged) when the configuration is
// incomplete or the thread cannot start.
bool clsMonLinkStart(ClsMonLink *link, const char *path, uint32_t trustedUid, uint32_t retryMs,
                     const ClsMonHello *hello, const ClsMonLinkOwner *owner);

// Stops the thread and closes the connection; waiting requests fail. Not from
// the link's thread.
void clsMonLinkStop(ClsMonLink *link);

// The current connection's generation, 0 while not connected.
uint64_t clsMonLinkGen(ClsMonLink *link);

// Sends one frame on the connection of generation gen (0: whichever is
// current). 0, or -1 (not connected, another generation, write failed: the
// connection is then dropped and remade).
int clsMonLinkSend(ClsMonLink *link, uint64_t gen, uint16_t type, uint32_t arg, uint64_t seq, int64_t value,
                   const void *payload, uint32_t length);

// Sends a request frame (its seq is assigned here) and waits at most
// timeoutMs for the acknowledgement. 0 with *result, or -1 (not connected,
// connection lost, time-out).
int clsMonLinkRequest(ClsMonLink *link, uint16_t type, uint32_t arg, int64_t value, const void *payload,
                      uint32_t length, uint32_t timeoutMs, int64_t *result);

// The monitor client's connection carries the dirty-flag writes
// (dirty_flags.cpp): one request with the 24-byte matrix. 0 or -1.
int32_t clsMonSendDirtyFlags(const uint8_t *matrix);
