// Diagnose relay: the meeting point of the local diagnose channel on UDP
// 127.0.0.1:6002. Keeps the tables of logged-in clients (4) and agents (256),
// runs its own commands "ls", "attach" and "help", forwards other command lines
// to the client's agent and relays output, prompts and done messages back.
// One relay thread owns all of its state, so it takes no lock.
#pragma once

#include <cstdint>

constexpr uint32_t DIAG_RELAY_MAX_CLIENTS = 4;
constexpr uint32_t DIAG_RELAY_MAX_AGENTS = 256;
constexpr uint64_t DIAG_ALIVE_EXPIRY_MS = 10000;  // an entry silent this long is expired
constexpr uint32_t DIAG_FLOW_TIMEOUT_SEC = 30;    // flow-monitor span around one datagram

// Sets the relay up (socket bound to 127.0.0.1 and the relay port) and starts
// its thread, which runs for the life of the process. 0, or -1 when the port
// cannot be bound or the thread cannot start.
int32_t diag_initServerMain(void);

// The port the relay binds and agents log in to: 6002.
uint16_t diag_getRelayPort(void);

#ifdef KEMO_TEST_HOOKS
// The port the next relay start binds; 0 binds a free port, which
// diag_getRelayPort then gives. DIAG_RELAY_PORT restores the default.
void diag_serverTestSetPort(uint16_t port);
// Stops the relay thread, waits until it has ended and closes its socket, so
// that a test can start the channel again. Nothing when no relay runs.
void diag_serverTestStop(void);
#endif
