// Client sessions of the master. One record, s_sess, owns the session table
// (site records behind the session lock), the session queue with its
// semaphore, and the session and timer threads. Bus request threads only
// queue; the session thread alone creates, keeps and ends sessions; the
// monitor's threads renew epochs and the manage worker checks them, both
// under the session lock. Status callbacks run with the session lock held and
// take g_pubMutex inside it.
#include "publish/session.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "messaging/serv_handoff.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_list.h"
#include "platform/kemo_util.h"
#include "publish/sub_request.h"
#include "state/serv_state.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/queue/cluster_queue.h"
#include "syslib/rpm/rpm.h"

// Every call names the same module and code, so a caller gives just the level and the text. It is
// used for lines that can come once per client or per message; one-off failures go through
// KEMO_LOG.
#define SESSION_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {

// Size of a site name with its closing zero, so 31 characters count. Each copy in this module
// forces the last byte to zero, and findKemoServSession compares within this length.
constexpr uint32_t SESSION_SITE_LEN = 32;
// The 48 bits of a session epoch below the node id, which sits in the top 16.
constexpr uint64_t EPOCH_LOW_MASK = (1ULL << 48) - 1;
constexpr uint32_t SESSION_QUEUE_MODULE = 603;

// ---- records ---------------------------------------------------------------------------

// One client process with a session.
struct SessionNode {
  // Link in the site's nodeList. The node is also held by its slot in nodes, so the two are set
  // together and cleared together.
  list_head link;
  uint16_t nodeId;
  uint16_t sid;
  uint16_t pid;         // for log lines
  uint64_t lastKeepMs;  // session clock at the join or the last accepted keep
  // Compared with the epoch a client sends in a checked keep or a subscription. It becomes 0 when
  // the epochs are set while this server is not master, and then no non-zero client epoch matches.
  uint64_t sessionEpoch;
  // The client's own number from its join request. It tells a repeated join from one by a new
  // incarnation; 0 never counts as a repeat.
  uint16_t cliEpoch;
};

// nodeIdSid points to two values, the node id and then the sid. The function runs under the
// session lock, so it must not call anything here that takes that lock, such as
// getKemoServSessionEpoch.
typedef void (*SessionStatusFunc)(const char *site, const uint16_t *nodeIdSid, bool up);

struct SessionStatusCallback {
  list_head link;
  SessionStatusFunc func;
};

// One per site a session message came from.
struct SiteSession {
  // Link in s_sess.sites. A site record stays there, even with no sessions left, until
  // kemoServerSessionDestroy.
  list_head link;
  char site[SESSION_SITE_LEN];
  // Direct lookup by [nodeId][sid]; null means no session. Indexes come from the bus, so they must
  // be range-checked before they are used here.
  SessionNode *nodes[KEMO_SESSION_MAX_NODE][KEMO_SESSION_MAX_SID];
  // The same nodes as the filled slots, so the time-out check and the epoch update need not scan
  // the whole array.
  list_head nodeList;
  list_head callbacks;
};

// An element of the session queue.
struct SessionMsg {
  uint64_t opcode;  // 66 or 67
  void *message;    // the request (66 only)
  int32_t length;
};

// The three locks here are never nested in one another: the session lock guards the table,
// queueLock the queue and semaphore, and timerLock the timer's sleep. Keep it so, or a lock order
// has to be defined.
struct SessionService {
  // The session table and the session lock over it.
  std::mutex lock;
  // The empty list head points at itself, so this record must stay at one address and must not be
  // copied.
  list_head sites = LIST_HEAD_INIT(sites);
  // The queue and its semaphore; queueLock makes an add and the queue's end
  // exclusive, so no producer adds to a queue being destroyed.
  std::mutex queueLock;
  // Null means that no messages are taken: addSessionMsgToQueue then fails and leaves the request
  // with its caller.
  CLUSTER_QUEUE *queue = nullptr;
  // Posted once for each element added and once more by stopSessionThreads. It is valid only while
  // semReady is true.
  sem_t sem;
  bool semReady = false;
  // Exit flags, set only by the fini; the timer sleeps on timerCv.
  std::atomic<uint32_t> threadExit{0};
  std::atomic<uint32_t> timerExit{0};
  std::mutex timerLock;
  std::condition_variable timerCv;
  pthread_t thread{};
  pthread_t timer{};
  // Each flag is set only after its pthread_create succeeded, so the stop path joins just the
  // threads that exist.
  bool threadStarted = false;
  bool timerStarted = false;
  // Replaces the session clock when set; null means the platform's millisecond clock. Atomic
  // because the session thread reads it without a lock.
  std::atomic<uint64_t (*)(void)> clock{nullptr};
};

SessionService s_sess;

// The pointer is loaded once, so a change between the null test and the call cannot make this call
// null.
uint64_t sessionNowMs(void) {
  uint64_t (*clock)(void) = s_sess.clock.load();
  return clock != nullptr ? clock() : DRUK_GetMilliSecond();
}

// ---- the table -------------------------------------------------------------------------

// The caller holds the session lock.
SiteSession *findKemoServSession(const char *site) {
  SiteSession *pos = nullptr;
  list_for_each_entry(pos, &s_sess.sites, link) {
    if (kemoStrncmp(pos->site, site, SESSION_SITE_LEN) == 0) {
      return pos;
    }
  }
  return nullptr;
}

// Takes the session lock itself, so the caller must not hold it. A function already in the site's
// list is refused with -1; otherwise one status change would run it twice.
int32_t kemoServerSessionStatusRegister(SiteSession *siteSession, SessionStatusFunc callback) {
  std::lock_guard<std::mutex> guard(s_sess.lock);
  SessionStatusCallback *pos = nullptr;
  list_for_each_entry(pos, &siteSession->callbacks, link) {
    if (pos->func == callback) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: session callback function have registered.");
      return -1;
    }
  }
  auto *record = static_cast<SessionStatusCallback *>(calloc(1, sizeof(SessionStatusCallback)));
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: malloc session callback memory failed.");
    return -1;
  }
  record->func = callback;
  list_add(&record->link, &siteSession->callbacks);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SESSION_SERV: registered session callback success.");
  return 0;
}

// The caller holds the session lock.
void kemoServerSessionStatusNotify(SiteSession *siteSession, const uint16_t *nodeIdSid, bool up) {
  SESSION_LOG_LIMITED(LOG_LEVEL_INFO, "KEMO_SESSION_SERV: notify session status change to %s.",
                      up ? "up" : "down");
  SessionStatusCallback *pos = nullptr;
  // The callbacks run on the calling thread with the session lock held. The list must not change
  // under this loop, which has no saved next pointer, so a callback must not register or remove
  // callbacks.
  list_for_each_entry(pos, &siteSession->callbacks, link) { pos->func(siteSession->site, nodeIdSid, up); }
}

// Every site's first callback: a lost session takes the client's
// subscriptions with it.
void clientSessionChangeCallBack(const char *site, const uint16_t *nodeIdSid, bool up) {
  if (site == nullptr || nodeIdSid == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: Session change client info is null.");
    return;
  }
  // Only a lost session has an effect: the registry drops the subscriptions of this site, node and
  // sid. A session coming up is just logged, since clients subscribe by requests of their own.
  if (!up) {
    (void)kemoSyncProcessDelSubInfo(site, nodeIdSid[0], nodeIdSid[1]);
    SESSION_LOG_LIMITED(LOG_LEVEL_INFO,
                        "KEMO_SESSION_SERV: KEMO server receive client with site(%s) nodeid(%u) sid(%u) "
                        "session status is down.",
                        site, nodeIdSid[0], nodeIdSid[1]);
    return;
  }
  SESSION_LOG_LIMITED(LOG_LEVEL_INFO,
                      "KEMO_SESSION_SERV: KEMO server receive client with site(%s) nodeid(%u) sid(%u) "
                      "session status is up.",
                      site, nodeIdSid[0], nodeIdSid[1]);
}

// The new record is prepared completely before it is linked, so a thread that finds the site under
// the lock sees its lists and its callback ready. Returns null, with nothing linked, when memory
// or the registration fails.
SiteSession *addKemoServSession(const char *site) {
  auto *record = static_cast<SiteSession *>(calloc(1, sizeof(SiteSession)));
  if (record == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: alloc mem failed.");
    return nullptr;
  }
  // Reads all 32 bytes whatever the length of the name, so site must point to a full
  // SESSION_SITE_LEN buffer, as the caller's local array does.
  memcpy(record->site, site, SESSION_SITE_LEN);
  record->site[SESSION_SITE_LEN - 1] = '\0';
  INIT_LIST_HEAD(&record->nodeList);
  INIT_LIST_HEAD(&record->callbacks);
  // Must come before the lock below: the registration takes the same non-recursive mutex.
  if (kemoServerSessionStatusRegister(record, clientSessionChangeCallBack) != 0) {
    free(record);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(s_sess.lock);
  list_add_tail(&record->link, &s_sess.sites);
  return record;
}

// Unlinks, empties the slot and frees the node; the caller holds the session
// lock.
void kemoServerSessionClear(SiteSession *siteSession, const uint16_t *nodeIdSid) {
  // The caller has checked both indexes against the table's bounds. An empty slot is left as it
  // is.
  SessionNode *node = siteSession->nodes[nodeIdSid[0]][nodeIdSid[1]];
  if (node == nullptr) {
    return;
  }
  SESSION_LOG_LIMITED(LOG_LEVEL_INFO, "KEMO_SESSION_SERV: clear session info(%s,%u-%u)", siteSession->site,
                      nodeIdSid[0], nodeIdSid[1]);
  // List, slot and memory go in one step under the lock. A slot left set would hand a freed node
  // to the next join, keep or epoch lookup.
  list_del(&node->link);
  siteSession->nodes[nodeIdSid[0]][nodeIdSid[1]] = nullptr;
  free(node);
}

// Reports the slot's session down (its subscriptions go) and ends it; the
// caller holds the session lock.
void endSession(SiteSession *siteSession, const uint16_t *nodeIdSid) {
  // The callbacks come first, while the session is still in the table; the lock is held across
  // both calls, so no other thread sees the state between them. nodeIdSid must not point into the
  // node, which the second call frees.
  kemoServerSessionStatusNotify(siteSession, nodeIdSid, false);
  kemoServerSessionClear(siteSession, nodeIdSid);
}

// ---- the queue -------------------------------------------------------------------------

int32_t addSessionMsgToQueue(uint64_t opcode, void *message, int32_t length) {
  // Held over the null test, the add and the post. destroySessionQueue clears the queue and
  // destroys the semaphore under the same lock, so a producer either finishes before that or finds
  // the queue null.
  std::lock_guard<std::mutex> guard(s_sess.queueLock);
  if (s_sess.queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:KEMO session msg queue is null.");
    return -1;
  }
  auto *element = static_cast<SessionMsg *>(calloc(1, sizeof(SessionMsg)));
  if (element == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:session pointer is NULL.");
    return -1;
  }
  element->opcode = opcode;
  element->message = message;
  element->length = length;
  // On failure only the element is freed. The request inside it still belongs to the caller, as
  // with the other -1 returns here.
  if (CLUSTER_QUEUE_Add(s_sess.queue, element) != CLUSTER_QUEUE_OK) {
    free(element);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:Add session msg to queue failed.");
    return -1;
  }
  (void)sem_post(&s_sess.sem);
  return 0;
}

// Queues a check instead of running it, so that time-outs are handled on the session thread, in
// turn with joins and keeps. The element carries no request.
int32_t kemoServerSessionCheckTimeout(void) {
  if (addSessionMsgToQueue(KEMO_SESSION_OPCODE_CHECK, nullptr, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: add session check event fail.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SESSION_SERV: add timer event success.");
  return 0;
}

// A request still queued when the queue ends is freed unanswered.
void freeQueuedSessionMsg(void *element) {
  auto *msg = static_cast<SessionMsg *>(element);
  freeRemoteProcessMsg(msg->message);
  free(msg);
}

// ---- answers ---------------------------------------------------------------------------

// Answers the request with result and the client's current epoch (2 and 0
// when it has none); consumes the request. 0 or -1.
int32_t kemoServerProcSession(void *message, uint32_t result) {
  // The sender is read from the request itself. The epoch lookup below takes the session lock, so
  // callers must have released it.
  RpmInfo info;
  memset(&info, 0, sizeof(info));
  char site[SESSION_SITE_LEN] = "";
  if (getRpmInfo(message, &info) != 0 || getRPMSiteInfoFromRpmMsg(message, site) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: server get rpm info failed.");
    freeRemoteProcessMsg(message);
    return -1;
  }
  site[SESSION_SITE_LEN - 1] = '\0';
  uint64_t epoch = 0;
  // The table has the last word over the caller's result. After a join that ended an old session
  // the slot is empty, so the answer is a reset with epoch 0; a joined or kept result also turns
  // into a reset if the session has gone in the meantime.
  if (getKemoServSessionEpoch(site, info.srcNodeId, info.srcSid, &epoch) != 0) {
    SESSION_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO_SESSION_SERV:get epoch info failed(%s,%u-%u),notify reset.",
                        site, info.srcNodeId, info.srcSid);
    result = KEMO_SESSION_RESET;
    epoch = 0;
  }
  void *reply = allocRemoteProcessMsg(sizeof(SessionAck));
  if (reply == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: alloc failed.");
    freeRemoteProcessMsg(message);
    return -1;
  }
  SessionAck ack{0, 1, result, epoch};
  memcpy(reply, &ack, sizeof(ack));
  // Only a client of another site needs the site name to route the answer.
  int ret = strcmp(site, RPM_LOCAL_SITE) == 0 ? replyAsycRpmACK(message, reply, sizeof(ack))
                                              : replyAsycRpmACKWithSite(site, message, reply, sizeof(ack));
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: Send rpm ack failed(site=%s).", site);
    return -1;
  }
  return 0;
}

// ---- join and keep ---------------------------------------------------------------------

// Each returns 0 once the request is consumed (answered, or a repeated join
// freed) and -1 with the request left to the caller.
int32_t procKemoSessionJoin(const char *site, void *message, const SessionJoinReq &req, const RpmInfo &info) {
  // These values index the slot array below, so the bound itself is already out of range.
  if (info.srcNodeId >= KEMO_SESSION_MAX_NODE || info.srcSid >= KEMO_SESSION_MAX_SID) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:param error,nid=%u sid=%u.", info.srcNodeId, info.srcSid);
    return -1;
  }
  const uint16_t nodeIdSid[2] = {info.srcNodeId, info.srcSid};
  uint32_t result = KEMO_SESSION_JOINED;
  {
    // The lock covers the decision and the table change, but ends before the answer:
    // kemoServerProcSession locks the same mutex again and would deadlock.
    std::lock_guard<std::mutex> guard(s_sess.lock);
    // Looked up again although the caller has just checked or added the site: the lock was free in
    // between, and kemoServerSessionDestroy, also handed to messaging, can have removed it.
    SiteSession *siteSession = findKemoServSession(site);
    if (siteSession == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:session(%s) invalid.", site);
      return -1;
    }
    SessionNode *node = siteSession->nodes[info.srcNodeId][info.srcSid];
    // A client joined with cliEpoch 7 that sends 7 again is a repeat: its request is freed without
    // an answer and the session stays. With 8 it is a new incarnation: the old session and its
    // subscriptions end and the answer is a reset. The next join with 8 finds the slot empty and
    // creates the session.
    if (node != nullptr && node->cliEpoch != 0 && node->cliEpoch == req.cliEpoch) {
      SESSION_LOG_LIMITED(LOG_LEVEL_INFO,
                          "KEMO_SESSION_SERV:repeat join session, site(%s,%u-%u) cliEpoch=%u.", site,
                          info.srcNodeId, info.srcSid, req.cliEpoch);
      freeRemoteProcessMsg(message);
      return 0;
    }
    if (node != nullptr) {
      SESSION_LOG_LIMITED(LOG_LEVEL_WARN,
                          "KEMO_SESSION_SERV:old session is exit,notify reset site(%s,%u-%u cliEpoch=%llu, "
                          "sessionEpoch=%llu) jioncliEpoch=%llu.",
                          site, info.srcNodeId, info.srcSid, static_cast<unsigned long long>(node->cliEpoch),
                          static_cast<unsigned long long>(node->sessionEpoch),
                          static_cast<unsigned long long>(req.cliEpoch));
      endSession(siteSession, nodeIdSid);
      result = KEMO_SESSION_RESET;
    } else {
      node = static_cast<SessionNode *>(calloc(1, sizeof(SessionNode)));
      if (node == nullptr) {
        KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:alloc mem failed.");
        return -1;
      }
      node->nodeId = info.srcNodeId;
      node->sid = info.srcSid;
      node->pid = static_cast<uint16_t>(info.srcPid);
      // The join counts as the first keep. With the 0 left by calloc, the next check could time
      // the new session out at once.
      node->lastKeepMs = sessionNowMs();
      node->sessionEpoch = newKemoServSessionEpoch();
      node->cliEpoch = req.cliEpoch;
      SESSION_LOG_LIMITED(LOG_LEVEL_INFO,
                          "KEMO_SESSION_SERV:add session node,site=%s,nid=%u,sid=%u,sessionEpoch=%llu, "
                          "cliEpoch=%llu.",
                          site, info.srcNodeId, info.srcSid,
                          static_cast<unsigned long long>(node->sessionEpoch),
                          static_cast<unsigned long long>(node->cliEpoch));
      siteSession->nodes[info.srcNodeId][info.srcSid] = node;
      list_add(&node->link, &siteSession->nodeList);
      // Reported only once the node is in both the slot and the list, so the callbacks run against
      // a complete session.
      kemoServerSessionStatusNotify(siteSession, nodeIdSid, true);
    }
  }
  (void)kemoServerProcSession(message, result);
  return 0;
}

// Renews the session's time, or ends the session when the client shows an epoch that is not the
// current one. Either way the client gets an answer; only an index out of range or a missing site
// returns -1.
int32_t procKemoSessionKeep(const char *site, void *message, const SessionJoinReq &req, const RpmInfo &info) {
  if (info.srcNodeId >= KEMO_SESSION_MAX_NODE || info.srcSid >= KEMO_SESSION_MAX_SID) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:param error,nid=%u sid=%u.", info.srcNodeId, info.srcSid);
    return -1;
  }
  const uint16_t nodeIdSid[2] = {info.srcNodeId, info.srcSid};
  // A request with checkEpoch 0 is accepted without comparing epochs; it still needs an existing
  // session to be kept.
  bool accepted = req.checkEpoch == 0;
  if (!accepted) {
    uint64_t current = 0;
    // Done before the lock is taken below, because this lookup locks the same mutex. A client
    // without a session fails the lookup and is treated like one with a wrong epoch.
    accepted = getKemoServSessionEpoch(site, info.srcNodeId, info.srcSid, &current) == 0 &&
               current == req.sessionEpoch;
  }
  // Reset unless a session is really renewed below, so an accepted keep for an empty slot also
  // tells the client to start again.
  uint32_t result = KEMO_SESSION_RESET;
  {
    std::lock_guard<std::mutex> guard(s_sess.lock);
    SiteSession *siteSession = findKemoServSession(site);
    if (siteSession == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:session(%s) invalid.", site);
      return -1;
    }
    SessionNode *node = siteSession->nodes[info.srcNodeId][info.srcSid];
    if (accepted) {
      if (node != nullptr) {
        node->lastKeepMs = sessionNowMs();
        result = KEMO_SESSION_KEPT;
      } else {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SESSION_SERV:session info invalid,notify reset(%u-%u).",
                 info.srcNodeId, info.srcSid);
      }
    } else {
      // Read for the log line before endSession frees the node. If the request has epoch 100 and
      // the session 200, the session ends, its subscriptions go, and the answer finds no session
      // and carries reset with epoch 0.
      uint64_t current = node != nullptr ? node->sessionEpoch : 0;
      if (node != nullptr) {
        endSession(siteSession, nodeIdSid);
      }
      SESSION_LOG_LIMITED(LOG_LEVEL_WARN,
                          "KEMO_SESSION_SERV:epoch not match(req=%llu,current=%llu),notify reset(%u-%u).",
                          static_cast<unsigned long long>(req.sessionEpoch),
                          static_cast<unsigned long long>(current), info.srcNodeId, info.srcSid);
    }
  }
  (void)kemoServerProcSession(message, result);
  return 0;
}

// The payload must be exactly one SessionJoinReq.
int32_t procKemoServSession(const char *site, void *message, int32_t length, const RpmInfo &info) {
  // Both the length given when the request was queued and the one the bus reports must match the
  // structure, since the copy below reads exactly that many bytes.
  if (message == nullptr || length != static_cast<int32_t>(sizeof(SessionJoinReq)) ||
      info.length != sizeof(SessionJoinReq)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: proc server session failed, join info is NULL.");
    return -1;
  }
  SessionJoinReq req;
  memcpy(&req, message, sizeof(req));
  if (req.type == KEMO_SESSION_TYPE_JOIN) {
    return procKemoSessionJoin(site, message, req, info);
  }
  if (req.type == KEMO_SESSION_TYPE_KEEP) {
    return procKemoSessionKeep(site, message, req, info);
  }
  // An unknown type is not answered; the caller frees the request.
  return -1;
}

// Uses up the request on every path: answered, freed as a repeated join, or freed here on failure.
// The dispatcher therefore never touches it after this call.
int32_t kemoServerSessionJoinAction(void *message, int32_t length) {
  RpmInfo info;
  memset(&info, 0, sizeof(info));
  char site[SESSION_SITE_LEN] = "";
  if (getRpmInfo(message, &info) != 0 || getRPMSiteInfoFromRpmMsg(message, site) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: server get rpm info failed.");
    freeRemoteProcessMsg(message);
    return -1;
  }
  site[SESSION_SITE_LEN - 1] = '\0';
  bool known = false;
  {
    // A short lock just for the lookup: addKemoServSession takes the session lock itself.
    std::lock_guard<std::mutex> guard(s_sess.lock);
    known = findKemoServSession(site) != nullptr;
  }
  // Only this thread adds sites, so none can appear in between.
  if (!known && addKemoServSession(site) == nullptr) {
    freeRemoteProcessMsg(message);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:add session info failed.");
    return -1;
  }
  // A -1 from here means that the request was neither answered nor freed, so it is freed exactly
  // once below.
  if (procKemoServSession(site, message, length, info) != 0) {
    freeRemoteProcessMsg(message);
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:proc KEMO session msg failed.");
    return -1;
  }
  return 0;
}

// ---- time-out --------------------------------------------------------------------------

void kemoServerSessionCheck(void) {
  // One time for the whole pass. Keeps are handled on this same thread, so no session is renewed
  // while the pass runs.
  uint64_t now = sessionNowMs();
  std::lock_guard<std::mutex> guard(s_sess.lock);
  SiteSession *siteSession = nullptr;
  list_for_each_entry(siteSession, &s_sess.sites, link) {
    SessionNode *node = nullptr;
    SessionNode *next = nullptr;
    // The safe form keeps the next node at hand, since endSession unlinks and frees the current
    // one.
    list_for_each_entry_safe(node, next, &siteSession->nodeList, link) {
      if (node->nodeId >= KEMO_SESSION_MAX_NODE || node->sid >= KEMO_SESSION_MAX_SID) {
        KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:param error,nid=%u sid=%u.", node->nodeId, node->sid);
        continue;
      }
      // The first test guards the unsigned subtraction: with a last keep at 5000 and now at 4000,
      // the difference would wrap to a huge value and end a live session. A session silent for
      // exactly the limit stays; one millisecond more ends it.
      if (now <= node->lastKeepMs || now - node->lastKeepMs <= KEMO_SESSION_TIMEOUT_MS) {
        continue;
      }
      // Logged once the session and its subscriptions are gone.
      const uint16_t nodeIdSid[2] = {node->nodeId, node->sid};
      // Copied out because the node no longer exists when the line below is logged.
      const uint32_t pid = node->pid;
      endSession(siteSession, nodeIdSid);
      SESSION_LOG_LIMITED(LOG_LEVEL_WARN,
                          "KEMO_SESSION_SERV: session (site=%s,nid=%u,sid=%u,pid=%u) timeout.",
                          siteSession->site, nodeIdSid[0], nodeIdSid[1], pid);
    }
  }
}

// ---- dispatch and threads --------------------------------------------------------------

int32_t procKemoServSessionMsg(const SessionMsg &msg) {
  if (msg.opcode == KEMO_SESSION_OPCODE_JOIN) {
    uint16_t role = getKemoServRole();
    // A server that is not master handles neither joins nor keeps: the request is answered with a
    // reset and the table is left alone. That still counts as handled, hence 0.
    if (role != KEMO_SERV_MASTER_ROLE) {
      (void)kemoServerProcSession(msg.message, KEMO_SESSION_RESET);
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SESSION_SERV:KEMO serv master state is %u, refuse session connect.",
               role);
      return 0;
    }
    // Read now for the log line after the call, because by then the request has been consumed. A
    // request of another length is not read at all and keeps the initial value.
    uint32_t type = UINT32_MAX;
    if (msg.length == static_cast<int32_t>(sizeof(SessionJoinReq))) {
      memcpy(&type, static_cast<const char *>(msg.message) + offsetof(SessionJoinReq, type), sizeof(type));
    }
    uint64_t start = DRUK_GetNanoSecond();
    int32_t ret = kemoServerSessionJoinAction(msg.message, msg.length);
    uint64_t cost = (DRUK_GetNanoSecond() - start) / 1000;
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_SESSION_SERV:KEMO server proc session msg opcoede = %llu, %s costtime = %llu us.",
             static_cast<unsigned long long>(msg.opcode), type != KEMO_SESSION_TYPE_JOIN ? "keep" : "join",
             static_cast<unsigned long long>(cost));
    return ret;
  }
  if (msg.opcode == KEMO_SESSION_OPCODE_CHECK) {
    uint64_t start = DRUK_GetNanoSecond();
    kemoServerSessionCheck();
    uint64_t cost = (DRUK_GetNanoSecond() - start) / 1000;
    KEMO_LOG(LOG_LEVEL_DBG,
             "KEMO_SESSION_SERV:KEMO server proc session msg opcoede = %llu, costtime = %llu us.",
             static_cast<unsigned long long>(msg.opcode), static_cast<unsigned long long>(cost));
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:KEMO server proc session msg failed, opcoede = %llu",
           static_cast<unsigned long long>(msg.opcode));
  return -1;
}

void *kemoServSessionMsgProcFunc(void *) {
  while (s_sess.threadExit.load() == 0) {
    if (sem_wait(&s_sess.sem) != 0) {
      continue;  // EINTR: wait again
    }
    // Looked at again after waking, because the stop path sets the flag and then posts without an
    // element. Elements still queued are left for destroySessionQueue.
    if (s_sess.threadExit.load() != 0) {
      break;
    }
    void *element = nullptr;
    // Needs no queueLock: the queue is destroyed only after this thread has been joined.
    if (CLUSTER_QUEUE_FetchNoWait(s_sess.queue, &element) != CLUSTER_QUEUE_OK || element == nullptr) {
      continue;
    }
    auto *msg = static_cast<SessionMsg *>(element);
    (void)procKemoServSessionMsg(*msg);
    // Frees only the element. The request it carried has been consumed by the handler.
    free(msg);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SESSION_SERV:KEMO session process thread has been exited !");
  // Frees the sites and sessions on the thread that worked on them, after its last message.
  kemoServerSessionDestroy();
  return nullptr;
}

// Queues a check at once and then about every second. A failed add is only logged, and the next
// round tries again. timerLock is not held while queueing.
void *kemoServerTimerThread(void *) {
  while (s_sess.timerExit.load() == 0) {
    (void)kemoServerSessionCheckTimeout();
    std::unique_lock<std::mutex> lk(s_sess.timerLock);
    // The predicate ends the sleep as soon as the exit flag is set, so a stop need not wait out
    // the second, and a spurious wake-up does not queue an early check.
    s_sess.timerCv.wait_for(lk, std::chrono::seconds(1), [] { return s_sess.timerExit.load() != 0; });
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SESSION_SERV: server timer thread exited.");
  return nullptr;
}

// Stops and joins both threads; the session thread frees the sessions as it
// ends.
void stopSessionThreads(void) {
  // Set before the post below, so that the session thread finds it when it wakes.
  s_sess.threadExit.store(1);
  {
    // The flag changes under the lock the timer sleeps with. Otherwise the change and the notify
    // could fall between the timer's test and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lk(s_sess.timerLock);
    s_sess.timerExit.store(1);
  }
  s_sess.timerCv.notify_all();
  if (s_sess.timerStarted) {
    (void)pthread_join(s_sess.timer, nullptr);
    s_sess.timerStarted = false;
  }
  if (s_sess.threadStarted) {
    {
      // The session thread may be blocked in sem_wait with an empty queue; without this extra post
      // the join below could wait forever.
      std::lock_guard<std::mutex> guard(s_sess.queueLock);
      (void)sem_post(&s_sess.sem);
    }
    (void)pthread_join(s_sess.thread, nullptr);
    s_sess.threadStarted = false;
  }
}

// Ends the queue and the semaphore; the threads are joined.
void destroySessionQueue(void) {
  CLUSTER_QUEUE *queue = nullptr;
  {
    std::lock_guard<std::mutex> guard(s_sess.queueLock);
    queue = s_sess.queue;
    // Cleared under the lock, so later producers are refused. Adds run wholly under this lock, so
    // none can be using the queue when it is destroyed after the block.
    s_sess.queue = nullptr;
    // Reached also from an init that failed early, where the semaphore may never have been set up.
    if (s_sess.semReady) {
      (void)sem_destroy(&s_sess.sem);
      s_sess.semReady = false;
    }
  }
  CLUSTER_QUEUE_Destroy_Sub(queue, freeQueuedSessionMsg);
}

// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  // Takes on for both directions, so init and exit name the same two functions.
  setServHandOff(g_servHandOffs.sessionJoin, kemoServerSessionJoinEnque, on);
  setServHandOff(g_servHandOffs.sessionDestroy, kemoServerSessionDestroy, on);
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------

int32_t kemoServerSessionInit(void) {
  kemoServerSessionDestroy();
  // An earlier exit leaves both flags at 1, and a thread started then would end at once. They must
  // be cleared before the threads are created.
  s_sess.timerExit.store(0);
  s_sess.threadExit.store(0);
  {
    std::lock_guard<std::mutex> guard(s_sess.queueLock);
    if (sem_init(&s_sess.sem, 0, 0) == 0) {
      s_sess.semReady = true;
      s_sess.queue = CLUSTER_QUEUE_Create_Sub(KEMO_SESSION_QUEUE_SIZE, SESSION_QUEUE_MODULE);
    }
    if (s_sess.queue == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:Init db manager msg queue failed.");
    }
  }
  if (s_sess.queue == nullptr) {
    destroySessionQueue();
    return -1;
  }
  if (pthread_create(&s_sess.timer, nullptr, kemoServerTimerThread, nullptr) == 0) {
    s_sess.timerStarted = true;
  } else {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: call DRUK_CreateThread failed");
  }
  if (pthread_create(&s_sess.thread, nullptr, kemoServSessionMsgProcFunc, nullptr) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:fail to create thread for handle session msg on server.");
    // Only the timer can be running here, as threadStarted is still false. It must be joined
    // before the queue it adds to is destroyed.
    stopSessionThreads();
    destroySessionQueue();
    return -1;
  }
  s_sess.threadStarted = true;
  setKemoServAllSessionEpoch(newKemoServSessionEpoch());
  // Last, so messaging can pass requests in only when the queue and the session thread are there
  // to take them.
  setHandOffs(true);
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SESSION_SERV:KEMO session: init session success.");
  return 0;
}

int32_t kemoServerSessionExit(void) {
  // The reverse of init: the hand-offs are withdrawn first, then the threads stop, and the queue
  // goes last because both threads use it.
  setHandOffs(false);
  stopSessionThreads();
  // The session thread has normally emptied the table already, and this finds nothing; it matters
  // when that thread was never started.
  kemoServerSessionDestroy();
  destroySessionQueue();
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SESSION_SERV:KEMO session: exit session success.");
  return 0;
}

int32_t kemoServerSessionJoinEnque(void *message, uint32_t length) {
  // The queue element holds a signed length, and a larger value would turn negative. On -1 the
  // request has not been taken over and stays with the caller.
  if (length > static_cast<uint32_t>(INT32_MAX) ||
      addSessionMsgToQueue(KEMO_SESSION_OPCODE_JOIN, message, static_cast<int32_t>(length)) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: server proc client session join req fail.");
    return -1;
  }
  return 0;
}

// Frees sites, sessions and callbacks without reporting the sessions down, so the subscriptions
// are not removed through this path. Calling it on an empty table does nothing, and the list can
// be filled again afterwards.
void kemoServerSessionDestroy(void) {
  std::lock_guard<std::mutex> guard(s_sess.lock);
  SiteSession *siteSession = nullptr;
  SiteSession *nextSite = nullptr;
  list_for_each_entry_safe(siteSession, nextSite, &s_sess.sites, link) {
    SessionNode *node = nullptr;
    SessionNode *nextNode = nullptr;
    list_for_each_entry_safe(node, nextNode, &siteSession->nodeList, link) {
      list_del(&node->link);
      free(node);
    }
    SessionStatusCallback *callback = nullptr;
    SessionStatusCallback *nextCallback = nullptr;
    list_for_each_entry_safe(callback, nextCallback, &siteSession->callbacks, link) {
      list_del(&callback->link);
      free(callback);
    }
    list_del(&siteSession->link);
    free(siteSession);
  }
}

// Builds an epoch from the local node id in the top 16 bits and the nanosecond clock plus a random
// number in the low 48. The clock part alone repeats after 2^48 ns, about 78 hours.
uint64_t newKemoServSessionEpoch(void) {
  uint32_t random = 0;
  int ret = generateRandomNum(&random);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: get random error,ret:%d.", ret);
    // Without a random number the epoch rests on the node id and the clock alone; the failure is
    // logged, not returned.
    random = 0;
  }
  // The sum stays within the low 48 bits: a carry must not change the node id.
  uint64_t low = ((DRUK_GetNanoSecond() & EPOCH_LOW_MASK) + random) & EPOCH_LOW_MASK;
  // With node 3, a clock part of 2^48 - 1 and random 5, the sum is 2^48 + 4. The mask leaves 4,
  // and the epoch is 3 * 2^48 + 4, still with node id 3.
  uint64_t epoch = (static_cast<uint64_t>(getLocalNodeId()) << 48) | low;
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SESSION_SERV: new session epoch :%llu, random:%u.",
           static_cast<unsigned long long>(epoch), random);
  return epoch;
}

void setKemoServAllSessionEpoch(uint64_t epoch) {
  // Only a master hands out the epoch; in another role the sessions get 0. The role is read before
  // the lock is taken and holds for the whole pass.
  uint64_t value = getKemoServRole() == KEMO_SERV_MASTER_ROLE ? epoch : 0;
  std::lock_guard<std::mutex> guard(s_sess.lock);
  SiteSession *siteSession = nullptr;
  list_for_each_entry(siteSession, &s_sess.sites, link) {
    SessionNode *node = nullptr;
    list_for_each_entry(node, &siteSession->nodeList, link) {
      KEMO_LOG(LOG_LEVEL_INFO,
               "KEMO_SESSION_SERV: KEMO server update (%s, %u-%u) session epoch (%llu to %llu).",
               siteSession->site, node->nodeId, node->sid,
               static_cast<unsigned long long>(node->sessionEpoch), static_cast<unsigned long long>(value));
      // All sessions of all sites get the same value. A client still holding its old epoch fails
      // its next checked keep, loses its session and has to join again.
      node->sessionEpoch = value;
    }
  }
}

void renewKemoServAllSessionEpoch(void) { setKemoServAllSessionEpoch(newKemoServSessionEpoch()); }

// Locks the session table itself, so it must not be called with the session lock held, nor from a
// status callback. *epoch is written only when 0 is returned.
int32_t getKemoServSessionEpoch(const char *site, uint32_t nodeId, uint32_t sid, uint64_t *epoch) {
  // The ids arrive as 32-bit values and are checked at full width before they index the slots.
  if (nodeId >= KEMO_SESSION_MAX_NODE || sid >= KEMO_SESSION_MAX_SID || site == nullptr || epoch == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: param error.");
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_sess.lock);
  SiteSession *siteSession = findKemoServSession(site);
  if (siteSession == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: find session info failed.");
    return -1;
  }
  const SessionNode *node = siteSession->nodes[nodeId][sid];
  if (node == nullptr) {
    SESSION_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO_SESSION_SERV: session(%s-%u-%u) node info is NULL.", site,
                        nodeId, sid);
    return -1;
  }
  *epoch = node->sessionEpoch;
  return 0;
}

int32_t checkSessionEpoch(const char *site, uint32_t nodeId, uint32_t sid, uint64_t clientEpoch) {
  // A client epoch of 0 passes without any lookup, even for a client that has no session.
  if (clientEpoch == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SESSION_SERV:client session epoch is default, cliEpoch(%llu).",
             static_cast<unsigned long long>(clientEpoch));
    return 0;
  }
  uint64_t serverEpoch = 0;
  // A missing session gives the same -1 as a wrong epoch; callers can tell the two apart only in
  // the log.
  if (getKemoServSessionEpoch(site, nodeId, sid, &serverEpoch) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:get server session epoch fail, cliEpoch(%llu).",
             static_cast<unsigned long long>(clientEpoch));
    return -1;
  }
  if (serverEpoch != clientEpoch) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV:check session epoch fail, cliEpoch(%llu) servEpoch(%llu).",
             static_cast<unsigned long long>(clientEpoch), static_cast<unsigned long long>(serverEpoch));
    return -1;
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
// Takes effect from the next clock read; null brings the platform clock back. Sessions keep the
// times already stored, so a replaced clock should go on from comparable values.
void kemoSessionTestSetClock(uint64_t (*nowMs)(void)) { s_sess.clock.store(nowMs); }

// Returns once the check is queued. The check itself runs later on the session thread, so its
// result has to be waited for.
int32_t kemoSessionTestQueueCheck(void) { return kemoServerSessionCheckTimeout(); }
#endif
