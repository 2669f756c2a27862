// The event proxy: its link's thread receives the events the cluster monitor
// daemon broadcasts and calls the registered handlers one at a time; error-code
// events of the server go the other way, through a small outbox while the
// daemon is away. s_proxyLock guards the handler table, the handler running
// now and the outbox; handlers run without it.
#include "syslib/cluster/event_proxy.h"

#include "syslib/cluster/clsmon_link.h"
#include "syslib/cluster/clsmon_wire.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/slog/slog.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Connects the server's event handlers with the cluster monitor daemon through one ClsMonLink.
// Incoming frames reach onFrame on the link's thread, and dispatch calls the matching handlers
// outside s_proxy.lock, so a handler may itself register, unregister or send. Outgoing error
// events are appended to the outbox and a flush is tried at once; what remains goes out from a
// later flush, such as the one in onConnect. initEventProxy must succeed before
// sendKemoErrorCodeEvent accepts an event, while handlers may be registered earlier;
// exitEventProxy drops both handlers and queued events.
constexpr size_t kOutboxSize = 64;
constexpr uint32_t kRetryMs = 500;

struct Registration {
  uint32_t eventId;
  EventProxyNotifyFunc func;
};

struct ErrorEvent {
  uint32_t code;
  std::string data;
};

struct Proxy {
  std::mutex lock;
  std::condition_variable idle;
  bool started = false;
  std::vector<Registration> handlers;
  Registration running{0, nullptr};  // the handler being called now
  std::thread::id thread;            // the link's thread while it calls handlers
  std::deque<ErrorEvent> outbox;
  ClsMonLink link;
  std::string socketPath;
  uint32_t trustedUid = 0;
};

// Lives as long as the process: its thread may still run when the process
// exits, so it is never destroyed (a joinable std::thread must not be).
Proxy &s_proxy = *new Proxy();

#ifdef KEMO_TEST_HOOKS
std::mutex s_countLock;
uint32_t s_errorEvents = 0;
uint32_t s_lastErrorCode = 0;
uint32_t s_lastErrorLength = 0;
#endif

bool isRegistered(uint32_t eventId, EventProxyNotifyFunc func) {
  for (const Registration &r : s_proxy.handlers) {
    if (r.eventId == eventId && r.func == func) {
      return true;
    }
  }
  return false;
}

void dispatch(uint32_t eventId, const uint8_t *payload, uint32_t length) {
  if (length > EVENT_PROXY_MAX_PAYLOAD) {
    SLOG("clsmon", LOG_ERR, "event proxy: event %u with %u bytes is too long; dropped", eventId, length);
    return;
  }
  // Handlers read the payload as records: give them an aligned copy.
  alignas(8) uint8_t data[EVENT_PROXY_MAX_PAYLOAD];
  memcpy(data, payload, length);
  // The callbacks are copied so that the table may change while handlers run. One registered for
  // this event by a running handler is not called until the next such event.
  std::vector<EventProxyNotifyFunc> funcs;
  {
    std::lock_guard<std::mutex> guard(s_proxy.lock);
    for (const Registration &r : s_proxy.handlers) {
      if (r.eventId == eventId) {
        funcs.push_back(r.func);
      }
    }
  }
  for (EventProxyNotifyFunc func : funcs) {
    {
      std::lock_guard<std::mutex> guard(s_proxy.lock);
      // Checked again and recorded as running under one hold of the lock, so unRegEventProxyNotify
      // either removes the pair before this test or sees it in running and waits.
      if (!isRegistered(eventId, func)) {
        continue;  // removed while an earlier handler ran
      }
      s_proxy.running = Registration{eventId, func};
      s_proxy.thread = std::this_thread::get_id();
    }
    func(eventId, length != 0 ? data : nullptr, length);
    std::lock_guard<std::mutex> guard(s_proxy.lock);
    s_proxy.running = Registration{0, nullptr};
    s_proxy.idle.notify_all();
  }
}

// Caller holds s_proxy.lock.
void flushOutboxLocked(uint64_t gen) {
  while (!s_proxy.outbox.empty()) {
    const ErrorEvent &e = s_proxy.outbox.front();
    // The event leaves the outbox only after a successful send, and the first failure stops the
    // loop, so events keep their order and the rest wait for the next flush. e refers to the front
    // element, so the pop must come last.
    if (clsMonLinkSend(&s_proxy.link, gen, CLSMON_ERROR_EVENT, e.code, 0, 0, e.data.data(),
                       static_cast<uint32_t>(e.data.size())) != 0) {
      return;
    }
    s_proxy.outbox.pop_front();
  }
}

void onConnect(void *, uint64_t gen) {
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  flushOutboxLocked(gen);
}

void onFrame(void *, uint64_t, const ClsMonHead *head, const uint8_t *payload) {
  if (head->type != CLSMON_EVENT) {
    SLOG("clsmon", LOG_ERR, "event proxy: unexpected frame type %u ignored", head->type);
    return;
  }
  dispatch(head->arg, payload, head->length);
}

// Nothing to undo: registrations and unsent events outlast a connection, and onConnect flushes the
// outbox on the next one.
void onDisconnect(void *) {}

}  // namespace

int32_t initEventProxy(uint16_t sid) {
  uint16_t node = 0;
  if (getCurrentNodeId(&node) != 0) {
    SLOG("clsmon", LOG_ERR, "event proxy: no node id in the platform configuration");
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  // A repeated call succeeds without a restart, so a different sid passed then has no effect.
  if (s_proxy.started) {
    return 0;
  }
  if (s_proxy.socketPath.empty()) {
    char path[128];
    if (clsMonDefaultSocketPath(path, sizeof(path)) != 0) {
      SLOG("clsmon", LOG_ERR, "event proxy: no bus directory in the platform configuration");
      return -1;
    }
    s_proxy.socketPath = path;
  }
  ClsMonHello hello;
  memset(&hello, 0, sizeof(hello));
  hello.role = CLSMON_ROLE_EVENTS;
  hello.nodeId = node;
  hello.sid = sid;
  hello.pid = static_cast<uint32_t>(getpid());
  ClsMonLinkOwner owner{onConnect, onFrame, onDisconnect, nullptr};
  if (!clsMonLinkStart(&s_proxy.link, s_proxy.socketPath.c_str(), s_proxy.trustedUid, kRetryMs, &hello,
                       &owner)) {
    SLOG("clsmon", LOG_ERR, "event proxy: cannot start its thread");
    return -1;
  }
  s_proxy.started = true;
  return 0;
}

int32_t exitEventProxy(void) {
  {
    std::lock_guard<std::mutex> guard(s_proxy.lock);
    if (!s_proxy.started) {
      return -1;
    }
  }
  // Stopped without s_proxy.lock held: the link's thread takes that lock in onConnect and
  // dispatch, and joining it while holding the lock could deadlock. The tables are cleared
  // afterwards, once that thread has ended.
  clsMonLinkStop(&s_proxy.link);
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  s_proxy.started = false;
  s_proxy.handlers.clear();
  s_proxy.outbox.clear();
  return 0;
}

int32_t regEventProxyNotify(uint32_t eventId, EventProxyNotifyFunc func) {
  if (func == nullptr) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  if (isRegistered(eventId, func)) {
    return 0;
  }
  if (s_proxy.handlers.size() >= EVENT_PROXY_MAX_HANDLERS) {
    SLOG("clsmon", LOG_ERR, "event proxy: no room for a handler of event %u", eventId);
    return -1;
  }
  s_proxy.handlers.push_back(Registration{eventId, func});
  return 0;
}

int32_t unRegEventProxyNotify(uint32_t eventId, EventProxyNotifyFunc func) {
  std::unique_lock<std::mutex> guard(s_proxy.lock);
  for (auto it = s_proxy.handlers.begin(); it != s_proxy.handlers.end(); ++it) {
    if (it->eventId == eventId && it->func == func) {
      s_proxy.handlers.erase(it);
      // After the erase dispatch will not start this handler again, but a call may be under way,
      // so wait for running to change. On the link's thread the wait is skipped: a handler
      // removing itself would otherwise wait for its own return.
      if (s_proxy.thread != std::this_thread::get_id()) {
        s_proxy.idle.wait(guard, [eventId, func] {
          return s_proxy.running.func != func || s_proxy.running.eventId != eventId;
        });
      }
      return 0;
    }
  }
  return -1;
}

int32_t sendKemoErrorCodeEvent(uint32_t errorCode, const char *data, uint32_t length) {
  if ((data == nullptr && length != 0) || length > EVENT_PROXY_MAX_PAYLOAD) {
    return -1;
  }
#ifdef KEMO_TEST_HOOKS
  {
    // Counted before the started test, so an event refused with -1 because the proxy is not
    // running still shows up in the test counters.
    std::lock_guard<std::mutex> guard(s_countLock);
    s_errorEvents++;
    s_lastErrorCode = errorCode;
    s_lastErrorLength = length;
  }
#endif
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  if (!s_proxy.started) {
    return -1;
  }
  // Makes room before the push: with 64 waiting, the oldest goes and the new one becomes the 64th.
  if (s_proxy.outbox.size() >= kOutboxSize) {
    SLOG("clsmon", LOG_WARNING, "event proxy: outbox full; error-code event %u dropped",
         s_proxy.outbox.front().code);
    s_proxy.outbox.pop_front();
  }
  s_proxy.outbox.push_back(ErrorEvent{errorCode, std::string(data != nullptr ? data : "", length)});
  // If the send fails the event stays queued, so the 0 returned below means accepted, not
  // delivered.
  flushOutboxLocked(clsMonLinkGen(&s_proxy.link));
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void eventProxyTestSetSocketPath(const char *path) {
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  // Read by initEventProxy, so it takes effect at the next start; null clears it and brings back
  // the default path lookup.
  s_proxy.socketPath = path != nullptr ? path : "";
}

void eventProxyTestSetTrustedUid(uint32_t uid) {
  std::lock_guard<std::mutex> guard(s_proxy.lock);
  s_proxy.trustedUid = uid;
}

bool eventProxyTestConnected(void) { return clsMonLinkGen(&s_proxy.link) != 0; }

uint32_t clusterEventsTestErrorEventCount(void) {
  std::lock_guard<std::mutex> guard(s_countLock);
  return s_errorEvents;
}

bool clusterEventsTestLastErrorEvent(uint32_t *errorCode, uint32_t *length) {
  std::lock_guard<std::mutex> guard(s_countLock);
  if (s_errorEvents == 0) {
    return false;
  }
  if (errorCode != nullptr) {
    *errorCode = s_lastErrorCode;
  }
  if (length != nullptr) {
    *length = s_lastErrorLength;
  }
  return true;
}

void clusterEventsTestReset(void) {
  {
    std::lock_guard<std::mutex> guard(s_countLock);
    s_errorEvents = 0;
    s_lastErrorCode = 0;
    s_lastErrorLength = 0;
  }
  // Called after s_countLock is released; it takes the cluster information's own test lock, so the
  // two are not nested here.
  clusterInfoTestResetNvramState();
}
#endif
