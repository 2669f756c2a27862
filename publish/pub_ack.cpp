// Publication retry and acknowledgements. The block and unblock retry
// threads (file statics, stopped and joined by the fini) each take one
// context at a time from their queue, read its version from the log without
// g_pubMutex and handle it under the mutex. Acknowledgements run on the
// manage workers, wholly under g_pubMutex. A context has one holder at a
// time: a retry queue, a send, or the thread working on it.
#include "publish/pub_ack.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "messaging/serv_reply.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "publish/pub_manager.h"
#include "state/flow_monitor.h"

// cap is expanded twice, as both leading arguments of the limited log call, so pass a plain
// constant without side effects.
#define PUB_LOG_RATE(cap, level, ...) \
  KEMO_LOG_LIMITED((cap), (cap), KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {

constexpr uint32_t FLOW_RETRY_PUBLISH = 7;

// Shared by both retry threads. It has to be set before their semaphores are posted, because a
// woken thread looks at it to decide between leaving and taking a context.
std::atomic<bool> s_retryExit{false};
std::thread s_retryThread;
std::thread s_unblockRetryThread;

// Gives a 64-bit version the exact type that %lu expects in the variadic log calls.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// Puts context back on its retry queue; -1 when it cannot be, the subscriber
// then idle and the context freed.
int32_t requeueContext(PubContext *context) {
  // Once queued, the context belongs to the queue again, and the caller must neither use nor free
  // it.
  if (addContextToRetryPubQueue(context) == 0) return -1;
  KEMO_LOG(
      LOG_LEVEL_ERR,
      "KEMO_PUB_SERV:add context  nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) to retry queue failed.",
      context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
  // With the context gone nothing would drive this subscriber any further, so it may not stay
  // marked as publishing. The status call finds the subscriber through the context and therefore
  // comes before the free.
  setRegSubStatusByContext(context, PUB_SUB_IDLE);
  kemoFreeContextOfPubAck(context);
  return -1;
}

// A version the subscriber needs is gone (or its entry cannot be read): the
// client is told and loses its subscriptions of the database; sid 1 keeps
// them and only the context is dropped. g_pubMutex held; frees context.
void endChainAsGone(RegSubEntry *subscriber, PubContext *context) {
  // A null subscriber means the registration is gone or was replaced. Nobody is notified then, and
  // a newer registration of the same client keeps its subscriptions.
  if (subscriber != nullptr && context->sid != PUB_UNBLOCK_SID) {
    (void)kemoPubInvalidNotify(context->nodeId, context->sid, context->dbId, context->tableName,
                               context->site);
    // Comes after the notice, because kemoPubInvalidNotify looks the subscriber up and gives up
    // when it is no longer registered. Do not use subscriber past this point.
    kemoDelSubRegisterOfDb(context->site, context->nodeId, context->sid, context->dbId);
  }
  kemoFreeContextOfPubAck(context);
}

// The context's subscriber when the context is of its current registration.
RegSubEntry *currentSubscriber(const PubContext *context) {
  // Call with g_pubMutex held, and keep the result only as long as the mutex. A context made under
  // epoch 4 finds no subscriber here once the client is registered under epoch 5, so late work for
  // the old registration cannot move the new one.
  RegSubEntry *subscriber = kemoProcessConInfoFromSubInfo(context);
  if (subscriber != nullptr && subscriber->epoch != context->epoch) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_PUB_SERV: reg sub nodeId=%u sid=%u epoch(%lu),context epoch(%lu) not same.",
             subscriber->nodeId, subscriber->sid, ul(subscriber->epoch), ul(context->epoch));
    return nullptr;
  }
  return subscriber;
}

// 0 with *touched when the entry decodes and its table list is read.
int32_t kemoCheckPubTblInfo(const void *entry, uint32_t length, const char *tableName, bool *touched) {
  // The archive is local to this check and is released on each path after it was created. *touched
  // is written only on success, so callers must look at the return value first.
  ArchiveObj *archive = deserArchiveObj(entry, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:deserialize publish data failed.");
    return -1;
  }
  int32_t ret = -1;
  const char *names = nullptr;
  uint32_t count = 0;
  // The table names are read from the last operation of the entry, hence the move before the read.
  if (mvArchiveObjLastOperPos(archive) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:mv publish archive to last failed.");
  } else if (getSetTableNamesFromArch(archive, &names, &count) != 0) {
    PUB_LOG_RATE(20, LOG_LEVEL_ERR, "KEMO_PUB_SERV:get pubish table info failed.");
  } else {
    *touched = kemoFindPubNotifySubReg(tableName, names, count);
    ret = 0;
  }
  freeArchiveObj(archive);
  return ret;
}

// The version notice after a passed-over version, for a subscriber that has
// just become idle.
int32_t kemoSendSyncDbVerMsg(RegSubEntry *subscriber, const PubContext *context) {
  // kemoProcWaitQueuePubInfo has run just before. If it queued a further version, the subscriber
  // is publishing again and that version continues the chain, so the notice is left out and this
  // counts as success.
  if (isRegSubPublishing(subscriber)) return 0;
  PUB_LOG_RATE(
      20, LOG_LEVEL_INFO,
      "KEMO_PUB_SERV:send sync db version site(%s) nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu).",
      context->site, context->nodeId, context->sid, context->dbId, context->tableName,
      ul(context->needVersion));
  ArchiveObj *archive = kemoCreateSyncDbArchive(context->dbId, context->needVersion, context->tableName);
  if (archive == nullptr) return -1;
  int32_t ret = -1;
  // The notice needs a context of its own: it travels with the send, while the caller frees the
  // one passed in as soon as this function returns.
  PubContext *notice =
      kemoCreatePubContext(subscriber, context->needVersion, context->dbId, context->tableName);
  if (notice == nullptr) {
    KEMO_LOG(
        LOG_LEVEL_ERR,
        "KEMO_PUB_SERV:create sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info context fail.",
        context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
  } else if (kemosendServPubArchiveObjToNode(subscriber, notice, archive, PUB_MSG_DB_VERSION,
                                             procKemoSyncDbVersAck) != 0) {
    // A failed send leaves the notice with this function; after a successful one it must not be
    // touched here.
    kemoFreeContextOfPubAck(notice);
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:send sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info fail.",
             context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
  } else {
    // Reset only once the notice is really on its way, so a failed attempt leaves the count as it
    // was.
    subscriber->syncSkipCount = 0;
    ret = 0;
  }
  freeArchiveObj(archive);
  return ret;
}

// One version read from the log for context; g_pubMutex held. The context
// travels with a send, goes back to its queue, or is freed.
int32_t kemoRetrySendLogDataToNode(const void *entry, uint32_t length, PubContext *context) {
  // Looked up afresh because the log was read without the mutex, and the client may have left or
  // registered again in the meantime.
  RegSubEntry *subscriber = currentSubscriber(context);
  if (subscriber == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_PUB_SERV:site=%s,nid=%u,sid=%u,dbid=%d,Table=%s pubver=%lu reginfo maybe deleted.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    kemoFreeContextOfPubAck(context);
    return 0;
  }
  // The subscriber has already got past this version. With virPubVersion 12 and needVersion 10 the
  // entry is not sent; the chain goes on at 13 if the log has it, or the subscriber becomes idle.
  if (subscriber->virPubVersion >= context->needVersion) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_PUB_SERV:Table Sub Reg is new Reg in the PubQueue(relVer=%llu,virVer=%llu,needVer=%llu).",
             static_cast<unsigned long long>(subscriber->relPubVersion),
             static_cast<unsigned long long>(subscriber->virPubVersion),
             static_cast<unsigned long long>(context->needVersion));
    (void)kemoProcWaitQueuePubInfo(subscriber, context);
    // Freed last, since the step before still takes the database and table from it.
    kemoFreeContextOfPubAck(context);
    return 0;
  }
  bool touched = false;
  if (kemoCheckPubTblInfo(entry, length, context->tableName, &touched) != 0) {
    PUB_LOG_RATE(
        20, LOG_LEVEL_ERR,
        "KEMO_PUB_SERV:check data need publish failed,site=%s,nid=%u,sid=%u,table=%s, needPubVers=%llu.",
        context->site, context->nodeId, context->sid, context->tableName,
        static_cast<unsigned long long>(context->needVersion));
    // The same bytes will not decode next time either: after a few tries the
    // chain ends as for a version gone from the log.
    if (++subscriber->undecodableTries >= PUB_UNDECODABLE_TRIES) {
      // The count is raised before the comparison, so the failure that reaches
      // PUB_UNDECODABLE_TRIES already ends the chain. Both the context and, for sids other than 1,
      // the subscription are given up here.
      endChainAsGone(subscriber, context);
      return -1;
    }
    // Below the limit the same version is tried again. The count lives in the subscriber, not in
    // the context.
    return requeueContext(context);
  }
  // Only failures in a row count: one readable entry starts the count again.
  subscriber->undecodableTries = 0;
  if (!touched) {
    KEMO_LOG(
        LOG_LEVEL_DBG,
        "KEMO_PUB_SERV:this data do not need publish,site=%s,nid=%u,sid=%u,table=%s,needPubVers=%llu,sync "
        "virVers to %llu.",
        context->site, context->nodeId, context->sid, context->tableName,
        static_cast<unsigned long long>(context->needVersion),
        static_cast<unsigned long long>(context->needVersion));
    // The version must move before the next step, which queues virPubVersion + 1. Without it the
    // same untouched version would be queued and read over and over.
    setKemoRegVirVers(subscriber, context->needVersion);
    (void)kemoProcWaitQueuePubInfo(subscriber, context);
    (void)kemoSendSyncDbVerMsg(subscriber, context);
    kemoFreeContextOfPubAck(context);
    return 0;
  }
  // The publication carries the subscriber's relPubVersion as well as the new version, and the two
  // need not be neighbours, because versions that do not touch the table are passed over without a
  // publication.
  ArchiveObj *publication = kemoCreatePubArchive(entry, length, context->dbId, context->tableName,
                                                 subscriber->relPubVersion, context->needVersion);
  if (publication == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:Pub notify info (site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver=%lu) serialize "
             "failed.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    return requeueContext(context);
  }
  int32_t ret = kemoPubArchiveToClient(subscriber, context, publication);
  // The archive is released whether or not the send worked; only the context goes along with a
  // successful send.
  freeArchiveObj(publication);
  // From here the acknowledgement owns the context, so nothing may read it after a successful
  // send.
  if (ret == 0) return 0;
  PUB_LOG_RATE(
      20, LOG_LEVEL_ERR,
      "KEMO_PUB_SERV:Pub notify info (site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver=%lu) send failed.",
      context->site, context->nodeId, context->sid, context->dbId, context->tableName,
      ul(context->needVersion));
  (void)requeueContext(context);
  return ret;
}

// Sets both versions of the client's subscriber; -1 when it is gone.
int32_t syncKemoRegSubInfo(SubTableEntry *table, uint16_t nodeId, uint16_t sid, uint64_t rel, uint64_t vir,
                           const char *site) {
  // Call with g_pubMutex held. The lookup goes by node, sid and site and does not compare epochs;
  // procKemoRegPubInfoAck has done that through currentSubscriber under the same lock.
  RegSubEntry *subscriber = kemoFindSubInfobySid(table, nodeId, sid, site);
  if (subscriber == nullptr) return -1;
  if (subscriber->virPubVersion >= vir) {
    KEMO_LOG(
        LOG_LEVEL_INFO,
        "KEMO_PUB_SERV:sync expire(site=%s,nodeId=%u,sid=%u,reltv(%lu) virVer(%lu)),expire info(reltv(%lu) "
        "virVer(%lu)).",
        site, nodeId, sid, ul(subscriber->relPubVersion), ul(subscriber->virPubVersion), ul(rel), ul(vir));
  }
  // Written even when the subscriber was already further on, which was only logged above. A gap
  // acknowledgement relies on this to move a subscriber back.
  subscriber->relPubVersion = rel;
  subscriber->virPubVersion = vir;
  PUB_LOG_RATE(900, LOG_LEVEL_DBG,
               "KEMO_PUB_SERV:sync site=%s nodeId=%u sid=%u reltPubVersion = (%lu) virVersion = (%lu).", site,
               nodeId, sid, ul(rel), ul(vir));
  return 0;
}

// The gap acknowledgement: the client holds version g (0 .. the current
// version; anything else counts as undecodable). True when it moved the
// subscriber.
bool procKemoClientGapAck(SubTableEntry *table, ArchiveObj *reply, const PubContext *context) {
  int32_t result = 0;
  int64_t version = -1;
  uint64_t current = 0;
  // The order matters: the version is compared as unsigned only after negative values are ruled
  // out and current has been filled. With current at 40, the client may report 0 to 40, and 41 is
  // rejected.
  if (IArchiveRedoAck(reply, &result, &version) != 0 || version < 0 ||
      kemoGetPaxosVersion(context->dbId, &current) != 0 || static_cast<uint64_t>(version) > current) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:pub info site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) get ack info "
             "failed.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    return false;
  }
  auto g = static_cast<uint64_t>(version);
  // Both versions become g, so the catch-up resumes at g + 1. If the subscriber stands at 12 and
  // the client reports 9, it goes back to 9 and version 10 is queued next.
  if (syncKemoRegSubInfo(table, context->nodeId, context->sid, g, g, context->site) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:pub info site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) sync failed.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    return false;
  }
  return true;
}

// The plain acknowledgement; true when it moved the subscriber.
bool procKemoClientNormalAck(SubTableEntry *table, ArchiveObj *reply, const PubContext *context) {
  // The read reports trouble through the archive's status, not through a return value. The preset
  // -1 keeps an unset result from passing as success.
  int32_t result = -1;
  reply->ops->getI32(reply, PUB_TAG_RESULT, &result);
  if (reply->ops->status(reply) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:pub info site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver=%lu ack decode failed.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    return false;
  }
  // The client refused the publication. Its versions stay as they are, so the caller's next step
  // queues the version after virPubVersion again.
  if (result != 0) {
    PUB_LOG_RATE(20, LOG_LEVEL_WARN,
                 "KEMO_PUB_SERV:pub info site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s,pubver(%lu) return error.",
                 context->site, context->nodeId, context->sid, context->dbId, context->tableName,
                 ul(context->needVersion));
    return false;
  }
  if (syncKemoRegSubInfo(table, context->nodeId, context->sid, context->needVersion, context->needVersion,
                         context->site) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:proc pub info site=%s,nodeid=%u,sid=%u,dbid=%d,Table=%s pubver(%lu) ack failed.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    return false;
  }
  return true;
}

// Body of both retry threads; block selects which queue and semaphore the thread serves. One
// wake-up handles at most one context, and a failed wait ends the thread.
void retryThreadLoop(bool block) {
  while (!s_retryExit.load()) {
    if ((block ? waitRetryPubQueueSem() : waitUnblockRetryPubQueueSem()) != 0) break;
    // Checked again after the wait because exitpubRetryThread wakes the threads by posting the
    // semaphores; without this a thread would still start on a context while shutting down.
    if (s_retryExit.load()) break;
    (void)kemoRetryPubNotify(block);
  }
}

}  // namespace

// The exit flag is cleared before the threads start, or they would end at once after an earlier
// exitpubRetryThread. A second call while they exist starts nothing. A thread whose loop has ended
// stays joinable until joined, so it is started anew only after exitpubRetryThread.
int32_t initpubRetryThread(void) {
  s_retryExit.store(false);
  if (!s_retryThread.joinable()) s_retryThread = std::thread(retryThreadLoop, true);
  if (!s_unblockRetryThread.joinable()) s_unblockRetryThread = std::thread(retryThreadLoop, false);
  return 0;
}

// Flag first, then the posts, then the joins: a thread woken before the flag is set could go back
// to waiting, and the join would hang. Do not call this with g_pubMutex held, since a retry thread
// may need it to finish its current context.
int32_t exitpubRetryThread(void) {
  s_retryExit.store(true);
  postRetryQueueSems();
  if (s_retryThread.joinable()) s_retryThread.join();
  if (s_unblockRetryThread.joinable()) s_unblockRetryThread.join();
  return 0;
}

// One retry step: takes a context, reads its version from the log, then sends, passes over,
// requeues or drops it. An empty queue gives 0. The context is owned by this thread from the fetch
// until it is handed on, which is why it can be read below without the mutex.
int32_t kemoRetryPubNotify(bool block) {
  PubContext *context = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_pubMutex);
    context = block ? fetchContextMgFromRetryPubQueue() : fetchContextMgFromUnblockRetryPubQueue();
  }
  if (context == nullptr) return 0;
  // The count is raised first, so a fresh context does not sleep on its first try unless its count
  // starts high. If the round size were 10, it would pause at tries 10, 20 and so on. The sleep is
  // outside g_pubMutex and holds up only this queue's thread.
  if (++context->retryCount % PUB_RETRY_PAUSE_ROUNDS == 0) DRUK_msleep(PUB_RETRY_PAUSE_MS);
  const PubLogSource &log = pubLogSource();
  void *flow = startKemoServFlowMonitor(FLOW_RETRY_PUBLISH);
  void *entry = nullptr;
  uint32_t length = 0;
  // Reading the log may take time, so it happens without g_pubMutex. Everything known about the
  // subscriber has to be looked up again afterwards.
  int32_t ret = log.readLog(context->dbId, context->needVersion, &entry, &length);
  endKemoServFlowMonitor(flow);
  // A trimmed version will not come back, so trying again is pointless and the client has to be
  // told. Sid 1 is left to the general failure branch below, which drops only the context.
  if (ret == PUB_LOG_TRIMMED && context->sid != PUB_UNBLOCK_SID) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:nodeid(%d) sid(%d) dbid(%d) Table(%s) pubver(%lu) read paxos log failed.",
             context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
    std::lock_guard<std::mutex> guard(g_pubMutex);
    // The lookup is made under the mutex just taken. If the client has registered again since, it
    // yields null and only the old context is freed.
    endChainAsGone(currentSubscriber(context), context);
    return ret;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:nodeid(%u) sid(%u) dbid(%d) Table(%s)    pubver(%lu) read paxos log   failed.",
             context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
    std::lock_guard<std::mutex> guard(g_pubMutex);
    // A passing failure leaves the subscriber idle: its next touched version
    // restarts the catch-up. A gone version of sid 1 keeps it publishing.
    if (ret != PUB_LOG_TRIMMED) setRegSubStatusByContext(context, PUB_SUB_IDLE);
    // The context is dropped here, not requeued, after the status call that still needed it.
    kemoFreeContextOfPubAck(context);
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_PUB_SERV:retry nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu).",
           context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
  {
    std::lock_guard<std::mutex> guard(g_pubMutex);
    // Takes over the context, whatever it returns; do not touch it afterwards.
    ret = kemoRetrySendLogDataToNode(entry, length, context);
  }
  // The entry must outlive the call above, which decodes it and builds the publication from it.
  // Releasing it needs no mutex.
  log.freeLog(entry);
  return ret;
}

// Decides how a subscriber goes on after a step: it queues the version after virPubVersion, or
// sets the subscriber idle. Call with g_pubMutex held and with virPubVersion already updated. The
// context only supplies database and table; the caller still owns and frees it.
int32_t kemoProcWaitQueuePubInfo(RegSubEntry *subscriber, const PubContext *context) {
  if (subscriber == nullptr) return 0;
  uint64_t applied = 0;
  // Without the applied version there is no telling whether more is due, so the chain stops and
  // the subscriber becomes idle instead of staying marked as publishing.
  if (pubLogSource().appliedVersion(context->dbId, &applied) != 0) {
    setRegSubStatus(subscriber, PUB_SUB_IDLE);
    return -1;
  }
  // With virPubVersion 12 and applied 12 the subscriber has caught up and becomes idle. With
  // applied 15 only version 13 is queued; 14 and 15 follow as each step comes back here.
  if (subscriber->virPubVersion >= applied) {
    setRegSubStatus(subscriber, PUB_SUB_IDLE);
    return 0;
  }
  PubContext *next =
      kemoCreatePubContext(subscriber, subscriber->virPubVersion + 1, context->dbId, context->tableName);
  if (next == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:create KEMO client handele context fail when send archive to master.");
    setRegSubStatus(subscriber, PUB_SUB_IDLE);
    return -1;
  }
  if (addContextToRetryPubQueue(next) != 0) {
    KEMO_LOG(
        LOG_LEVEL_ERR,
        "KEMO_PUB_SERV:add context  nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) to retry queue failed.",
        next->nodeId, next->sid, next->dbId, next->tableName, ul(next->needVersion));
    // A failed add leaves the new context with this function. The subscriber goes idle because no
    // context is left to carry its chain.
    setRegSubStatus(subscriber, PUB_SUB_IDLE);
    kemoFreeContextOfPubAck(next);
    return -1;
  }
  // The context is already queued, yet it can still be read and the status set below: the retry
  // threads fetch under g_pubMutex, which the caller holds.
  KEMO_LOG(LOG_LEVEL_DBG,
           "KEMO_PUB_SERV:add context nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) to retry queue "
           "successfully.",
           next->nodeId, next->sid, next->dbId, next->tableName, ul(next->needVersion));
  setRegSubStatus(subscriber, PUB_SUB_PUBLISHING);
  return 0;
}

// Tells a client that its subscription of the table is no longer valid. It changes no registration
// itself; endChainAsGone removes it afterwards. Returns -1 when the subscriber is not found or the
// message cannot be built or sent.
int32_t kemoPubInvalidNotify(uint16_t nodeId, uint16_t sid, int32_t dbId, const char *tableName,
                             const char *site) {
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(dbId);
  SubTableEntry *table = kemoFindSubMgTabInfoByTab(dbEntry, tableName);
  // The subscriber is looked up only when database and table were both found; the log text below
  // names the first level that was missing.
  if (dbEntry == nullptr || table == nullptr || kemoFindSubInfobySid(table, nodeId, sid, site) == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "%s",
             dbEntry == nullptr ? "KEMO_PUB_SERV:DBID Sub Reg is Deleted in the PubQueue ."
             : table == nullptr ? "KEMO_PUB_SERV:Table Sub Reg is Deleted in the PubQueue ."
                                : "KEMO_PUB_SERV:Sub Reg is Deleted in the PubQueue .");
    return -1;
  }
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:create archive fail, .");
    return -1;
  }
  int32_t ret = -1;
  char dstSite[RPM_SITE_NAME_LEN] = "";
  // Copies one byte less than the buffer, which starts zeroed, so the name is always terminated; a
  // longer site name is cut.
  strncpy(dstSite, site, sizeof(dstSite) - 1);
  if (OArchivePubInvalidNotify(archive, dbId, tableName) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:OArchive pub invalid notify db info fail, dbid(%d) table(%s).",
             dbId, tableName);
  } else if (sendServArchiveObjToNode(nodeId, sid, archive, PUB_MSG_INVALID, nullptr, nullptr, dstSite) !=
             0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:notify pub invalid fail, site(%s) nodeid(%d) sid(%d) dbid(%d) table(%s).", site,
             nodeId, sid, dbId, tableName);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_PUB_SERV:notify pub invalid sucess, site(%s) nodeid(%d) sid(%d) dbid(%d) table(%s).", site,
             nodeId, sid, dbId, tableName);
    ret = 0;
  }
  // Reached after success and failure alike. The send is given neither a callback nor a context,
  // so there is nothing else to release.
  freeArchiveObj(archive);
  return ret;
}

// Handles the client's answer to a publication. It owns reply and context: the reply is freed on
// each path, and the context is either freed or goes back to its queue.
int32_t procKemoRegPubInfoAck(int32_t result, ArchiveObj *reply, void *userData) {
  auto *context = static_cast<PubContext *>(userData);
  if (context == nullptr) {
    freeArchiveObj(reply);
    return -1;
  }
  // A unique_lock, so that the mutex can be given up before the context is logged and freed.
  std::unique_lock<std::mutex> lock(g_pubMutex);
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(context->dbId);
  SubTableEntry *table = kemoFindSubMgTabInfoByTab(dbEntry, context->tableName);
  RegSubEntry *subscriber = currentSubscriber(context);
  // An answer to a version the subscriber has already passed, such as one for 13 when it stands at
  // 15, must not pull it back. It is treated like an answer for a deleted registration.
  if (subscriber != nullptr && subscriber->virPubVersion >= context->needVersion) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_PUB_SERV:sync (nodeId=%u sid=%u reltv(%lu) virVer(%lu)),expire info(virVer(%lu)).",
             subscriber->nodeId, subscriber->sid, ul(subscriber->relPubVersion),
             ul(subscriber->virPubVersion), ul(context->needVersion));
    subscriber = nullptr;
  }
  if (subscriber == nullptr) {
    // From here only the context and the reply are used, and both belong to this call alone.
    lock.unlock();
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_PUB_SERV:Reg site=%s,dbId=%d,nid=%u,sid=%u,Table=%s notify info reg is Deleted.",
             context->site, context->dbId, context->nodeId, context->sid, context->tableName);
    kemoFreeContextOfPubAck(context);
    freeArchiveObj(reply);
    return -1;
  }
  // No usable answer: the same context is queued again, so the same version is read and sent once
  // more. failRounds is left alone here.
  if (result != 0 || reply == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_PUB_SERV:pub info site=%s,nid=%u,sid=%u,dbid=%d,Table=%s pubver=%lu timeout.",
             context->site, context->nodeId, context->sid, context->dbId, context->tableName,
             ul(context->needVersion));
    (void)requeueContext(context);
    freeArchiveObj(reply);
    return 0;
  }
  uint64_t opcode = 0;
  mvArchiveObjFristOperPos(reply);
  if (IArchiveStartObjOper(reply, &opcode) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:pub info  nodeid(%u) sid(%u) dbid(%d) Table(%s)  pubver(%lu) get opcode failed.",
             context->nodeId, context->sid, context->dbId, context->tableName, ul(context->needVersion));
    // An answer that cannot be opened counts as a failed round, but the same context is retried,
    // not a new one.
    subscriber->failRounds++;
    (void)requeueContext(context);
    freeArchiveObj(reply);
    return -1;
  }
  // With the subscriber at 12 and version 13 sent, a plain success moves it to 13 and 14 is due
  // next, a gap answer of 9 moves it to 9 and 10 is due, and a refusal leaves it at 12 so that 13
  // is due again.
  bool moved = opcode == PUB_ACK_OP_GAP ? procKemoClientGapAck(table, reply, context)
                                        : procKemoClientNormalAck(table, reply, context);
  // A client that keeps refusing is counted: its next contexts start with
  // that count, so its retry thread pauses as for a context that keeps failing.
  subscriber->failRounds = moved ? 0 : subscriber->failRounds + 1;
  freeArchiveObj(reply);
  // Runs after the versions and failRounds are settled, since it picks the next version from them.
  // The acknowledged context is still needed for database and table and is freed afterwards.
  int32_t ret = kemoProcWaitQueuePubInfo(subscriber, context);
  lock.unlock();
  kemoFreeContextOfPubAck(context);
  return ret;
}

// Gives back the reply and the context whatever the result. The subscriber's versions and status
// are not changed, and nothing is sent again from here.
int32_t procSyncDbVersAck(int32_t result, ArchiveObj *reply, void *context) {
  (void)result;
  freeArchiveObj(reply);
  kemoFreeContextOfPubAck(static_cast<PubContext *>(context));
  return 0;
}
