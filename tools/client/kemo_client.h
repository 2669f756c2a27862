// The client side of the kemo message bus: joins as client (node, sid, 1036),
// sends requests to a node's server and waits for the reply, and hands the
// messages servers send to this client to one callback, acknowledging each.
// One client per process; every call is thread-safe. The callback runs on the
// bus library's request threads; open and close are serialised by one mutex.
#pragma once

#include "syslib/rpm/rpm.h"

#include <cstdint>
#include <vector>

struct ArchiveObj;

constexpr uint16_t KEMO_CLIENT_DEFAULT_SID = 10;
constexpr uint32_t KEMO_CLIENT_DEFAULT_TIMEOUT = 8;  // seconds, as the server's own sends
constexpr uint64_t KEMO_CLIENT_ERROR_OPCODE = 47;    // opcode of a server's error reply

// Results besides 0 and the bus's RPM_ERR_* (time-out, unreachable, peer
// gone, shutdown).
constexpr int32_t KEMO_CLIENT_REFUSED = -1;    // not open, bad argument, send refused at once
constexpr int32_t KEMO_CLIENT_BAD_REPLY = -2;  // a reply came, but not an archive

// What a request got back. Fill it with kemoClientRequest, release it with
// kemoClientReplyFree.
struct KemoClientReply {
  int32_t status;       // 0, KEMO_CLIENT_BAD_REPLY or RPM_ERR_* (no reply)
  uint64_t opcode;      // message opcode of the reply (KEMO_CLIENT_ERROR_OPCODE: error reply)
  uint32_t length;      // payload bytes of the reply
  ArchiveObj *archive;  // status 0: the reply, positioned at its first operation
  bool hasResult;       // the first operation holds item 1 as i32:
  int32_t result;       // the acknowledgement's result (or the error reply's code)
};

// A message a server sent to this client, as the callback sees it. The
// archive (null when the payload is not an archive) and the record are the
// library's; both are gone when the callback returns.
struct KemoClientMessage {
  uint16_t srcNodeId;
  uint16_t srcSid;
  uint16_t srcModuleId;
  uint64_t opcode;
  uint32_t length;
  char site[RPM_SITE_NAME_LEN];
  ArchiveObj *archive;
};

// Called once per message; returns the result that the acknowledgement
// carries (0: taken). The acknowledgement is the archive {operation = the
// message's opcode, item 1 i32 = result}, sent back as the message's reply.
typedef int32_t (*KemoClientMessageFunc)(const KemoClientMessage *message, void *context);

// Joins the bus as service instance sid of this node (the node of the
// platform configuration). With onMessage, also serves the client endpoint
// (node, sid, 1036); without it, only sends (another process of the same sid
// may then serve the endpoint). 0, or -1 (already open, sid 0xFFFF, no node
// id, the bus refused).
int kemoClientOpen(uint16_t sid, KemoClientMessageFunc onMessage, void *context);

// Sends request (serialised; the archive stays the caller's) with message
// opcode to the server (node, 2, 1035) and waits for the reply or the time-out
// (seconds, at least 1). Fills *reply in every case and returns reply->status.
int32_t kemoClientRequest(uint16_t node, uint64_t opcode, const ArchiveObj *request, uint32_t timeout,
                          KemoClientReply *reply);

// What a bytes request got back.
struct KemoClientBytesReply {
  int32_t status;              // 0, KEMO_CLIENT_REFUSED, KEMO_CLIENT_BAD_REPLY or RPM_ERR_* (no reply)
  uint64_t opcode;             // message opcode of the reply
  std::vector<uint8_t> bytes;  // its payload
};

// The same send and wait as kemoClientRequest for a request whose payload and
// reply are plain bytes rather than archives (the 16-byte session message):
// length bytes of payload (null when length is 0) under opcode.
int32_t kemoClientRequestBytes(uint16_t node, uint64_t opcode, const void *payload, uint32_t length,
                               uint32_t timeout, KemoClientBytesReply *reply);

// Frees the reply's archive and clears the record; null is ignored.
void kemoClientReplyFree(KemoClientReply *reply);

// Leaves the bus: pending requests end with RPM_ERR_SHUTDOWN, running
// callbacks finish, every bus thread is joined. Not from a callback. A closed
// client may be opened again.
void kemoClientClose(void);
