// Event proxy: system events between the platform and the server. Handlers
// registered per event id are called on the proxy's own thread, one event at
// a time, with the payload the cluster monitor daemon broadcast; events the
// server raises (error codes) go to the daemon. One connection to the daemon,
// made and remade in the background; s_proxyLock guards the handler table.
#pragma once

#include <cstdint>

constexpr uint32_t EVENT_PROXY_MAX_HANDLERS = 32;   // registrations at once
constexpr uint32_t EVENT_PROXY_MAX_PAYLOAD = 4096;  // bytes of one event

// System events the server handles (payloads as the server's handlers read
// them: 22 a 4-byte online node map; 53 a node bitmap of up to 64 bytes; 54
// three signed 32-bit values; disk events 20 bytes) and the one it raises.
enum : uint32_t {
  EVENT_DISK_RECOVER = 2,
  EVENT_DISK_OUT = 3,
  EVENT_DISK_IMPEND_FAIL = 5,
  EVENT_DISK_SLOW = 6,
  EVENT_NODE_ONLINE_MAP = 22,
  EVENT_ONLINE_UPGRADE = 53,
  EVENT_CLS_SET_UPGRADE_STATUS = 54,
  EVENT_UPGRADE_NOTIFY_KEMO_START_WORK = 108,
  EVENT_KEMO_MASTER_CHANGE = 145,
  EVENT_ROOT_DISK_RISK_POWEROFFON = 163,
  EVENT_ROOT_DISK_RISK_RECOVERY = 164,
};

// Called on the proxy's thread with the event id and its payload (null and
// 0 for an event without payload). The payload is valid only during the call.
typedef void (*EventProxyNotifyFunc)(uint32_t eventId, const void *data, uint32_t length);

// Starts the proxy for the process's service instance sid (the bus join,
// messageInit, has happened): its thread and its connection to the daemon.
// 0, or -1 (no node id in the platform configuration). A second call is 0.
int32_t initEventProxy(uint16_t sid);

// Stops the proxy: its thread is joined and every registration dropped. 0,
// or -1 when it was not started. Not from a handler.
int32_t exitEventProxy(void);

// Registers func for eventId. The same (eventId, func) twice is one
// registration. 0, or -1 (null func, table full).
int32_t regEventProxyNotify(uint32_t eventId, EventProxyNotifyFunc func);

// Removes the registration of (eventId, func); once it returns, func is not
// running for that registration (unless called from func itself). 0, or -1
// when there is no such registration.
int32_t unRegEventProxyNotify(uint32_t eventId, EventProxyNotifyFunc func);

// Sends error-code event errorCode with length bytes of data (at most
// EVENT_PROXY_MAX_PAYLOAD) to the daemon; queued while the daemon is not
// connected (a bounded queue; the oldest is dropped and logged when full).
// 0, or -1 (data null with length not 0, too long, proxy not started).
int32_t sendKemoErrorCodeEvent(uint32_t errorCode, const char *data, uint32_t length);

#ifdef KEMO_TEST_HOOKS
// Socket path of the daemon instead of the one in the bus directory.
void eventProxyTestSetSocketPath(const char *path);
// Owner the daemon's socket must have (default 0, root).
void eventProxyTestSetTrustedUid(uint32_t uid);
// True while the proxy is connected to the daemon.
bool eventProxyTestConnected(void);
// Number of error-code events sent since the last reset (whether the proxy
// was started or not), and the code and data length of the last one (false
// when none was sent).
uint32_t clusterEventsTestErrorEventCount(void);
bool clusterEventsTestLastErrorEvent(uint32_t *errorCode, uint32_t *length);
// Forgets the counted events and the NVRAM test answer (cluster_info.h).
void clusterEventsTestReset(void);
#endif
