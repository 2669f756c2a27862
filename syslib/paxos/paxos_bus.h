// The Paxos transport over the message bus: this process's instances reach
// their peers at (node, 2, 1037). Every peer message travels as one report
// (one-way, no reply, no completion); losses are covered by the core's own
// resends. Start and stop from one thread; received messages are handed to
// the library on the bus's request threads.
#pragma once

#include <cstdint>

// Opcode of every Paxos peer report on the bus.
constexpr uint64_t PAXOS_BUS_OPCODE = 1;

// Registers module 1037 on this process's bus endpoint and plugs the bus in
// as the Paxos transport. The process must have joined the bus as service
// instance 2 (messageInit) and started its threads. 0, or -1 (bus not
// joined, endpoint in use). A second call after a start is 0.
int32_t paxosBusStart(void);

// Unplugs the transport: nothing is sent, and received messages are dropped.
// The endpoint stays registered (the bus cannot unregister one).
void paxosBusStop(void);
