// The transport between this process's Paxos instances and their peers on
// other nodes: one per process, plugged in by the bus binding (module 1037)
// or by tests. Any thread may call these; the transport record is copied
// under the library's registry lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct PaxosTransport {
  // Sends one encoded peer message from node `from` to the Paxos peer on node
  // `to`; 0 when accepted. Called on an instance's worker thread with no
  // library lock held. It must not hand messages to paxosTransportReceive
  // from inside the call (deliver them from another thread).
  int32_t (*send)(void *context, uint8_t from, uint8_t to, const uint8_t *bytes, size_t length);
  void *context;
};

// Copies the transport; null removes it (messages are then dropped).
void paxosSetTransport(const PaxosTransport *transport);

// Hands a received message to the instance it is addressed to (the node and
// cluster id inside it). senderNode is the node the transport received it
// from; a message that claims another sender, is malformed, or has no
// instance here is dropped.
void paxosTransportReceive(uint16_t senderNode, const uint8_t *bytes, size_t length);
