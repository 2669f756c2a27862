// The bus's state record and what the bus's files share: lifecycle and calls
// (rpm_bus.cpp), connection I/O (rpm_conn.cpp), the pending table and its
// timer (rpm_pending.cpp), the test fault seams (rpm_faults.cpp). Locks,
// never nested, are members of the record; README.md says what each guards.
// Not for use outside syslib/rpm.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "syslib/queue/worker_kick.h"
#include "syslib/rpm/rpm.h"
#include "syslib/rpm/rpm_internal.h"
#include "syslib/rpm/rpm_tcp.h"
#include "syslib/slog/slog.h"

namespace rpmbus {

enum class WatchType { Wake, Listener, Conn, Cuts, TcpListener };

// What an epoll event points at.
struct Watch {
  WatchType type;
  void *owner;
};

struct Endpoint {
  Watch watch{WatchType::Listener, nullptr};
  char site[RPM_SITE_NAME_LEN] = {};
  RpmAddr addr{};
  RpmHandleFunc handler = nullptr;
  int fd = -1;
  std::string path;
};

}  // namespace rpmbus

// One stream connection. Outbound connections carry our requests and their
// replies; accepted ones carry requests to one of our endpoints and our
// replies. References: the connection registry (until closed), each received
// request message, each pending send, each caller between lookup and write.
struct RpmConn {
  rpmbus::Watch watch{rpmbus::WatchType::Conn, nullptr};
  std::atomic<int> refs{1};
  bool outbound = false;
  std::string key;  // outbound: key in Bus::outConns
  RpmAddr local{};  // outbound: our source; accepted: the listening endpoint
  RpmAddr peer{};   // outbound: destination; accepted: the sender, fixed by its first frame
  char localSite[RPM_SITE_NAME_LEN] = {};
  char peerSite[RPM_SITE_NAME_LEN] = {};
  RpmHandleFunc handler = nullptr;  // accepted: the endpoint's handler
  bool peerBound = false;
  pid_t peerPid = 0;
  // Read state: I/O thread only.
  std::vector<uint8_t> in;
  size_t inStart = 0;
  size_t inEnd = 0;
  bool haveHead = false;
  RpmFrameHead cur{};
  RpmMsgBlock *curMsg = nullptr;
  uint32_t curHave = 0;
  // Write state: under wlock.
  std::mutex wlock;
  int fd = -1;
  std::vector<uint8_t> out;
  // TCP: the sealed copy of the payload being written, kept between frames
  // (no allocation per frame; shrunk after a large one).
  std::vector<uint8_t> sealed;
  size_t outOff = 0;
  bool outArmed = false;
  std::atomic<bool> broken{false};
  // TCP to another node: the session (owned); null on a Unix socket.
  // Accepted TCP connections are bound to the endpoint their first frame
  // names (handler null until then).
  SecLinkSession *sec = nullptr;
};

namespace rpmbus {

struct Pending {
  RpmCompletionFunc func;
  void *context;
  uint64_t deadlineMs;
  RpmConn *conn;  // one reference once the frame is on its way
  uint64_t opcode;
  RpmAddr dst;
};

struct Completion {
  RpmCompletionFunc func;
  void *context;
  int32_t result;
  void *reply;
};

struct RequestItem {
  RpmHandleFunc handler;
  RpmMsgBlock *msg;
};

enum class BusState { Off, Joined, Running };

constexpr uint32_t kDefaultRequestThreads = 8;

// A few lines per ten seconds per call site; the rest are counted. A new
// bus (after teardown) starts with fresh limits.
struct RateLimit {
  std::mutex lock;
  uint64_t windowStart = 0;
  uint32_t lines = 0;
  uint32_t suppressed = 0;
};

enum LogSite {
  LOG_SITE_WRITE,
  LOG_SITE_CONNECT,
  LOG_SITE_BAD_FRAME,
  LOG_SITE_QUEUE_FULL,
  LOG_SITE_ACCEPT,
  LOG_SITE_TCP_AUTH,
  LOG_SITE_COUNT
};

// A TCP listening socket on one of the node's addresses.
struct TcpListener {
  Watch watch{WatchType::TcpListener, nullptr};
  int fd = -1;
  char ip[16] = {};
};

// The TCP transport (bus_transport = tcp). Set at join, read-only while
// running; listeners and handshaking belong to the I/O thread.
struct TcpState {
  bool on = false;
  uint16_t portBase = 0;
  uint8_t key[SECLINK_KEY_SIZE] = {};
  std::vector<TcpListener *> listeners;
  std::vector<RpmConn *> handshaking;  // accepted, not yet Open
  // Refusals logged: "address|reason" -> when (monotonic ms); each is
  // logged once a minute at most.
  SecLinkRefusals refusalsLogged;
  // Handshakes that peers refused when we dialed (sending threads), logged
  // alike; under dialRefusalsLock.
  std::mutex dialRefusalsLock;
  SecLinkRefusals dialRefusals;
};

#ifdef KEMO_TEST_HOOKS
// A reply the fault seam holds back until its due time.
struct Delayed {
  RpmConn *conn;
  std::vector<uint8_t> bytes;
};

// The test fault seams' state.
struct Faults {
  std::atomic<bool> failNextSend{false};
  std::atomic<bool> active{false};  // any drop, delay or black hole set
  std::mutex lock;
  std::set<uint64_t> dropOpcodes;
  std::map<uint64_t, uint32_t> delayOpcodes;
  std::vector<RpmAddr> blackHoles;
};

// Bus cuts between nodes (rpm_cuts.cpp): the file RPM_CUTS_FILE in the bus
// directory, watched through inotify by the I/O thread.
constexpr const char *RPM_CUTS_FILE = "bus-cuts";
struct Cuts {
  Watch watch{WatchType::Cuts, nullptr};
  int fd = -1;                    // inotify on the bus directory
  std::atomic<uint32_t> mask{0};  // bit N: node N is cut from ours
};

#endif

// Everything the bus owns. One record per process, made on first use and
// never destroyed: the server leaves the bus only by exiting, and exit() must
// not run destructors of threads and queues that the bus threads still use.
struct Bus {
  std::mutex stateLock;  // join, init, register, teardown
  BusState state = BusState::Off;
  uint16_t nodeId = 0;
  uint16_t sid = 0;
  uint32_t pid = 0;
  std::string busDir;
  std::atomic<uint32_t> trustedUid{0};

  // Sends and replies in progress; teardown waits for them after clearing
  // running.
  std::atomic<bool> running{false};
  std::atomic<uint32_t> inFlight{0};
  std::mutex gateLock;
  std::condition_variable gateCv;

  std::mutex epLock;
  std::vector<Endpoint *> endpoints;

  std::mutex connLock;
  std::unordered_map<std::string, RpmConn *> outConns;
  std::unordered_set<RpmConn *> allConns;
  bool connsClosed = false;

  int epollFd = -1;
  int wakeFd = -1;
  Watch wakeWatch{WatchType::Wake, nullptr};
  std::thread ioThread;
  std::atomic<bool> ioStop{false};

  std::mutex pendLock;
  WorkerClock clock;     // time-outs, late replies, log limits (a test clock in tests)
  WorkerKick timerKick;  // under pendLock: a new first deadline or a stop wakes the timer
  std::unordered_map<uint64_t, Pending> pending;
  std::set<std::pair<uint64_t, uint64_t>> deadlines;  // (deadline in ms, correlation id)
  bool pendClosed = false;
  bool timerRunning = false;
  bool timerStop = false;
  std::thread timerThread;
  std::atomic<uint64_t> nextCorr{1};

  std::mutex reqLock;
  std::condition_variable reqCv;
  std::deque<RequestItem> reqQueue;
  uint32_t reqQueueMax = 0;
  bool reqStop = false;
  std::vector<std::thread> reqThreads;
  uint32_t reqThreadCount = kDefaultRequestThreads;  // a test seam may lower it before init

  std::mutex cplLock;
  std::condition_variable cplCv;
  std::deque<Completion> cplQueue;
  bool cplStop = false;
  std::vector<std::thread> cplThreads;

  RateLimit rateLimits[LOG_SITE_COUNT];
  TcpState tcp;

#ifdef KEMO_TEST_HOOKS
  Faults faults;
  Cuts cuts;
  std::multimap<uint64_t, Delayed> delayed;  // under pendLock: due time (ms) -> frame
#endif
};

Bus &bus();

// ---- rpm_bus.cpp -------------------------------------------------------------
// True when the line may be written; *suppressed gets the lines dropped since
// the last one written.
bool rateAllow(LogSite site, uint32_t *suppressed);

// Logs through SLOG at most ten lines per ten seconds for site; format ends
// with the count of the lines suppressed before this one (%u).
#define RPM_LOG_LIMITED(site, priority, format, ...)               \
  do {                                                             \
    uint32_t rpmSuppressed = 0;                                    \
    if (rpmbus::rateAllow((site), &rpmSuppressed)) {               \
      SLOG("rpm", (priority), format, __VA_ARGS__, rpmSuppressed); \
    }                                                              \
  } while (0)

// "<site>/<node>.<sid>.<module>", the form every log line names an endpoint in.
void addrText(const char *site, const RpmAddr &a, char *out, size_t size);
int endpointPath(const char *site, const RpmAddr &a, char *out, size_t size);
bool peerUidTrusted(int fd, pid_t *pid, uint32_t *uid);
// Creates the endpoint's socket; the caller holds stateLock.
int registerAt(const char *site, uint16_t moduleId, RpmHandleFunc handler);

// ---- rpm_pending.cpp: completions, the pending table, the timer ----------------
// The bus's monotonic clock in milliseconds (the test clock when one is set).
uint64_t nowMs();
void postCompletion(RpmCompletionFunc func, void *context, int32_t result, void *reply);
bool pendingAdd(uint64_t corr, const Pending &p);
// Removes the pending send corr (when conn is given, only if it went out on
// conn). True when the caller now owns its one completion.
bool pendingTake(uint64_t corr, const RpmConn *conn, Pending *out);
void pendingAttachConn(uint64_t corr, RpmConn *conn);
void finishPending(const Pending &p, int32_t result, void *reply);
void failPending(uint64_t corr, int32_t result);
// Fails every pending send that went out on conn (conn null: all of them).
void failPendingOf(const RpmConn *conn, int32_t result);
void timerLoop();

// ---- rpm_conn.cpp: connections, receiving, the I/O thread ----------------------
// Writes one frame, or queues what the socket does not take now. 0, or -1
// when the connection is broken (it is then shut down).
int connWrite(RpmConn *c, const uint8_t *head, const void *payload, uint32_t length);
// Closes a connection once: out of epoll, socket closed, tables cleared,
// its pending sends failed. I/O thread, or teardown after it ended.
void connClose(RpmConn *c);
// An open outbound connection from (srcSite, src) to (dstSite, dst), with one
// reference for the caller; null when the endpoint cannot be reached (logged).
RpmConn *connGet(const char *srcSite, const RpmAddr &src, const char *dstSite, const RpmAddr &dst);
void ioLoop();
// Registers a new connection with the registry and epoll; the caller holds
// connLock. False when the bus is closing (the connection is then freed).
bool connRegisterLocked(RpmConn *c);
// With connLock held: the open outbound connection under key, with one
// reference for the caller; null when there is none or it broke.
RpmConn *outConnFindLocked(const std::string &key);

// ---- rpm_tcp.cpp: the bus between nodes over TCP --------------------------------
// Join (stateLock held): reads the cluster key and port base. 0 or -1.
int tcpJoin(const char *keyFile, bool hasPortBase, uint16_t portBase);
// Init (stateLock held): listens on the node's two addresses. 0 or -1.
int tcpListen();
// True when frames to dst go over TCP (another node in TCP mode).
bool tcpRemote(const RpmAddr &dst);
// connGet for another node: dials its first address, then its second, and
// proves the key; one reference for the caller, or null (logged).
RpmConn *tcpConnGet(const std::string &key, const char *srcSite, const RpmAddr &src, const char *dstSite,
                    const RpmAddr &dst);
// I/O thread: accepts on a listener.
void tcpAccept(TcpListener *l);
// I/O thread: runs an accepted connection's handshake on its buffered
// bytes. False when it fails (the connection is then closed).
bool tcpHandshakeInput(RpmConn *c, const uint8_t *bytes, size_t avail, size_t *used);
// I/O thread: closes handshakes past their deadline; the epoll wait in ms.
int tcpSweep();
// Stopping (I/O thread ended): closes the listeners.
void tcpStop();
// Leaving the bus: TCP off, the key wiped.
void tcpLeave();

#ifdef KEMO_TEST_HOOKS
// ---- rpm_faults.cpp: the test fault seams ---------------------------------------
bool faultFailNextSend();
bool faultBlackHoled(const RpmAddr &dst);
// True when the seam took the reply to opcode (dropped, or held back to be
// written on conn later); head is the encoded head, payload the reply's
// length bytes.
bool faultTakeReply(uint64_t opcode, RpmConn *conn, const uint8_t *head, const void *payload,
                    uint32_t length);
// Timer thread, under pendLock: moves the held-back replies due at now to
// due; returns the next due time (UINT64_MAX: none).
uint64_t faultTakeDueReplies(uint64_t now, std::vector<Delayed> *due);
// Writes replies taken by faultTakeDueReplies, without pendLock.
void faultWriteDueReplies(std::vector<Delayed> *due);
// Teardown, after the timer thread ended: drops every held-back reply.
void faultDropDelayedReplies();

// ---- rpm_cuts.cpp: bus cuts between nodes -----------------------------------------
// True when node is cut from ours (never our own node).
bool cutFrom(uint16_t node);
// Init, after the epoll descriptor exists: watches the bus directory, reads the file.
void cutsStart();
// I/O thread: the inotify descriptor is readable.
void cutsOnEvent();
// Teardown, after the I/O thread ended.
void cutsStop();
#endif

}  // namespace rpmbus
