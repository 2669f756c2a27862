// Publication service: its init table and hand-offs, the two publication
// threads, and the publication of committed versions (in log order per
// database, missing versions read from the log). The threads and their stop
// flag are file statics; the registry is guarded by g_pubMutex, held for the
// handling of one version and released across log reads.
#include "publish/pub_manager.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "publish/pub_ack.h"
#include "publish/sub_request.h"
#include "state/flow_monitor.h"
#include "storage/storage_handoff.h"
#include "transaction/trans_handoff.h"

// Not recursive, and kemoProcPub, kemoProcGapPub and exitSubRegisterLocked lock it themselves, so
// none of them may be called with it held. The helpers that walk subscribers take no lock and rely
// on their caller holding it.
std::mutex g_pubMutex;

// Passes cap as both of the limiter's numeric arguments, so a call site gives one number.
#define PUB_LOG_RATE(cap, level, ...) \
  KEMO_LOG_LIMITED((cap), (cap), KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {

constexpr uint32_t FLOW_PUBLISH = 6;

// Null means archives go out unconverted. Atomic because setPubConversion may store it while a
// sending thread loads it.
std::atomic<const PubConversion *> s_conversion{nullptr};
// Set before the queue semaphores are posted at exit, and cleared again by initpubThread so the
// service can be started anew.
std::atomic<bool> s_pubExit{false};
std::thread s_pubThread;
std::thread s_unblockPubThread;

// ---- one version ----

// Advances the idle subscribers of an untouched table past version, or starts
// the catch-up of those behind.
void kemoSetNodeVirPubVerison(uint64_t version, SubTableEntry *table, int32_t dbId) {
  for (RegSubEntry &sub : table->subscribers) {
    // With virPubVersion 4, version 5 just moves an idle subscriber to 5, since nothing in it
    // concerns the table. Version 7 starts a catch-up at 5, because 5 or 6 may have touched the
    // table. Version 4 or lower changes nothing.
    if (version == sub.virPubVersion + 1) {
      if (!isRegSubPublishing(&sub)) setKemoRegVirVers(&sub, version);
    } else if (version > sub.virPubVersion + 1) {
      PUB_LOG_RATE(20, LOG_LEVEL_INFO,
                   "KEMO_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) virPubVer(%lu) pubver(%lu).",
                   sub.site, sub.nodeId, sub.sid, dbId, table->tableName,
                   static_cast<unsigned long>(sub.virPubVersion), static_cast<unsigned long>(version));
      if (isRegSubPublishing(&sub)) continue;
      // A failure ends the walk. The subscribers not reached keep their virPubVersion, so a later
      // version finds them behind and starts their catch-up then.
      if (procRegSubGapVersion(&sub, version, dbId, table->tableName) != 0) return;
    }
  }
}

// Counts the version as skipped for every subscriber of an untouched table
// and sends the version notice to the idle ones whose count passed the limit
// (sid 1: every time).
int32_t syncCliDbVersOfTbl(int32_t dbId, SubTableEntry *table, uint64_t version) {
  // One archive serves the whole walk, as the notice holds nothing specific to a subscriber. If it
  // cannot be built, the function returns before a skip count is raised.
  ArchiveObj *archive = kemoCreateSyncDbArchive(dbId, version, table->tableName);
  if (archive == nullptr) return -1;
  for (RegSubEntry &sub : table->subscribers) {
    sub.syncSkipCount++;
    // A subscriber being published to is counted but gets no notice. That includes one whose
    // catch-up kemoSetNodeVirPubVerison started just before for this same version.
    if ((sub.syncSkipCount <= PUB_NOTICE_SKIP_LIMIT && sub.sid != PUB_UNBLOCK_SID) ||
        isRegSubPublishing(&sub)) {
      continue;
    }
    KEMO_LOG_LIMITED(3000, 300, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "KEMO_PUB_SERV:sync db vers of table(node=%u,sid=%u,dbId=%d,tbl=%s,version=%llu,gap "
                     "version=%llu).",
                     sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long long>(version),
                     static_cast<unsigned long long>(sub.syncSkipCount));
    PubContext *context = kemoCreatePubContext(&sub, version, dbId, table->tableName);
    if (context == nullptr) {
      KEMO_LOG(
          LOG_LEVEL_ERR,
          "KEMO_PUB_SERV:create sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info context fail.",
          sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version));
      continue;
    }
    // On failure the context is still ours and is freed here. On success it belongs to the
    // acknowledgement callback and must not be touched again.
    if (kemosendServPubArchiveObjToNode(&sub, context, archive, PUB_MSG_DB_VERSION, procKemoSyncDbVersAck) !=
        0) {
      kemoFreeContextOfPubAck(context);
      KEMO_LOG(LOG_LEVEL_ERR,
               "KEMO_PUB_SERV:send sync nodeid(%u) sid(%u) dbid(%d) table(%s) pubver(%lu) db info fail.",
               sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version));
      continue;
    }
    // Reset only after a successful send. After a failed one the count stays above the limit, so
    // the next version that leaves the table untouched tries again.
    sub.syncSkipCount = 0;
  }
  freeArchiveObj(archive);
  return 0;
}

// A table the version touched: the version goes to each idle subscriber it is
// due to; subscribers behind start their catch-up. A failed send leaves that
// subscriber idle and the walk goes on.
int32_t kemoPubNotifyToSubNodes(uint64_t version, SubTableEntry *table, const void *data, uint32_t size,
                                int32_t dbId) {
  for (RegSubEntry &sub : table->subscribers) {
    uint64_t vir = sub.virPubVersion;
    // With vir 7, version 7 is already done, version 8 is due now, and version 9 means 8 was
    // missed, so the catch-up has to deliver 8 first.
    if (version <= vir) {
      KEMO_LOG(
          LOG_LEVEL_DBG,
          "KEMO_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) has been published , "
          "cur pubver(%lu)",
          sub.site, sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version),
          static_cast<unsigned long>(vir));
      continue;
    }
    if (version > vir + 1) {
      PUB_LOG_RATE(
          60, LOG_LEVEL_INFO,
          "KEMO_PUB_SERV:now publishing site=%s node=%u sid=%u dbid=%d table=%s pubver=%lu,pubver(%lu) "
          "add to wait queue",
          sub.site, sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(vir + 1),
          static_cast<unsigned long>(version));
      // A subscriber already publishing needs no new catch-up; its running chain goes on through
      // the log. Queuing a second context would give it two chains at once.
      if (!isRegSubPublishing(&sub) && procRegSubGapVersion(&sub, version, dbId, table->tableName) != 0) {
        return -1;
      }
      continue;
    }
    PUB_LOG_RATE(60, LOG_LEVEL_DBG,
                 "KEMO_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu)begin to publish ",
                 sub.site, sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version));
    if (isRegSubPublishing(&sub)) continue;  // its chain delivers this version
    // Built anew for each subscriber because it carries that subscriber's relPubVersion; the
    // archive of one cannot be reused for the next.
    ArchiveObj *publication =
        kemoCreatePubArchive(data, size, dbId, table->tableName, sub.relPubVersion, version);
    if (publication == nullptr) {
      KEMO_LOG(LOG_LEVEL_ERR,
               "KEMO_PUB_SERV:nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) pubinfo encode failed.",
               sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version));
      // Ends the walk for this table, unlike a failed send. This subscriber and those after it
      // keep their virPubVersion, so the next version sees them as behind and they catch up from
      // the log.
      return -1;
    }
    PubContext *context = kemoCreatePubContext(&sub, version, dbId, table->tableName);
    if (context == nullptr) {
      freeArchiveObj(publication);
      KEMO_LOG(
          LOG_LEVEL_ERR,
          "KEMO_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) pubinfo alloc failed.",
          sub.site, sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version));
      return -1;
    }
    if (kemoPubArchiveToClient(&sub, context, publication) != 0) {
      kemoFreeContextOfPubAck(context);
      KEMO_LOG(LOG_LEVEL_ERR,
               "KEMO_PUB_SERV:site(%s) nodeid(%u) sid(%u) dbid(%d) Table(%s) pubver(%lu) publish failed ",
               sub.site, sub.nodeId, sub.sid, dbId, table->tableName, static_cast<unsigned long>(version));
    } else {
      // Set only after the send succeeded. A subscriber marked publishing without a request under
      // way would be passed over by later versions with no acknowledgement to move it on.
      // virPubVersion is left alone here.
      setRegSubStatus(&sub, PUB_SUB_PUBLISHING);
      sub.syncSkipCount = 0;
    }
    // The caller's archive is freed whether or not the send worked, so the send path may not keep
    // a pointer to it.
    freeArchiveObj(publication);
  }
  return 0;
}

// Sorts the database's subscribed tables into touched and untouched by the
// version's table list (the last operation of archive).
int32_t kemoPubNotify(uint64_t version, ArchiveObj *archive, SubDbEntry *dbEntry, const void *data,
                      uint32_t size) {
  // The table list is read from the current position, so the archive has to be moved to its last
  // operation first.
  if (mvArchiveObjLastOperPos(archive) != 0) return -1;
  const char *names = nullptr;
  uint32_t count = 0;
  if (getSetTableNamesFromArch(archive, &names, &count) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:deserialize paxos log data failed.");
    return -1;
  }
  PUB_LOG_RATE(900, LOG_LEVEL_DBG, "KEMO_PUB_SERV:pub table name is (%s), table number is (%u).",
               count > 0 ? names : "", count);
  int32_t dbId = dbEntry->dbId;
  for (auto it = dbEntry->tables.begin(); it != dbEntry->tables.end(); ++it) {
    SubTableEntry &table = *it;
    // A failure in one table is logged and the other tables still get the version, so the function
    // returns 0 even then. Only an unreadable table list gives -1.
    if (kemoFindPubNotifySubReg(table.tableName, names, count)) {
      if (kemoPubNotifyToSubNodes(version, &table, data, size, dbId) != 0) {
        KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:set archive sub info failed.");
      }
      continue;
    }
    KEMO_LOG(
        LOG_LEVEL_DBG,
        "KEMO_PUB_SERV:Not find table with name(%s) in publish Table, the client first Table name is (%s).",
        table.tableName, count > 0 ? names : "");
    // Order matters: this call may mark subscribers as publishing, and the notice step below then
    // leaves those out.
    kemoSetNodeVirPubVerison(version, &table, dbId);
    (void)syncCliDbVersOfTbl(dbId, &table, version);
  }
  return 0;
}

// One version with g_pubMutex held. An entry that cannot be read leaves
// lastPubVersion where it is.
int32_t kemoPubInfo(SubDbEntry *dbEntry, const void *data, uint32_t size, uint64_t version) {
  // Returning here before lastPubVersion moves makes the next version look like a gap, so
  // kemoProcPub reads this one again from the log.
  ArchiveObj *archive = deserArchiveObj(data, size);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:deserialize paxos log data failed.");
    return -1;
  }
  int32_t ret = kemoPubNotify(version, archive, dbEntry, data, size);
  freeArchiveObj(archive);
  // Moves on even when kemoPubNotify failed, since subscribers left behind are recovered one by
  // one through their own virPubVersion. The test keeps the mark from going back.
  if (version > dbEntry->lastPubVersion) dbEntry->lastPubVersion = version;
  return ret;
}

// Versions last + 1 .. version read from the log, one at a time; the mutex
// is free between two. A version gone from the log is passed over here: the
// subscribers that still need it learn it from their own catch-up.
int32_t kemoProcGapPub(uint64_t last, uint64_t version, int32_t dbId) {
  const PubLogSource &log = pubLogSource();
  // With last 5 and version 8 this reads 6, 7 and 8. The newest version also comes from the log
  // here, not from the job's data.
  for (uint64_t v = last + 1; v <= version; v++) {
    void *entry = nullptr;
    uint32_t length = 0;
    // Read before the mutex is taken, so a slow log does not hold up registry work on other
    // threads.
    int32_t ret = log.readLog(dbId, v, &entry, &length);
    if (ret != 0 && ret != PUB_LOG_TRIMMED) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Read paxos log failed.");
      return -1;
    }
    // Lives for one round of the loop, so the mutex is released before the next read, also on
    // continue and return.
    std::lock_guard<std::mutex> guard(g_pubMutex);
    // Looked up again in each round: while the mutex was free the entry may have been removed, and
    // a pointer from an earlier round could dangle.
    SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(dbId);
    if (dbEntry == nullptr) {
      // An entry exists to be freed only when the read returned 0; after PUB_LOG_TRIMMED there is
      // none.
      if (ret == 0) log.freeLog(entry);
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:dbid(%d) is not exit.", dbId);
      return -1;
    }
    if (ret == PUB_LOG_TRIMMED) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_PUB_SERV:Read paxos log failed.");
      // Only the database's mark moves. The subscribers keep their virPubVersion, so the following
      // version finds them behind and starts their catch-up.
      if (v > dbEntry->lastPubVersion) dbEntry->lastPubVersion = v;
      continue;
    }
    (void)kemoPubInfo(dbEntry, entry, length, v);
    log.freeLog(entry);
  }
  return 0;
}

// One job of the block (true) or unblock publish queue; 0 when it was empty.
int32_t kemoGetPubContextToPubNotify(bool block) {
  PubJob *job = block ? fetchPubContextFromPubQueue() : fetchPubContextFromUnBlockPubQueue();
  if (job == nullptr) return 0;
  void *flow = startKemoServFlowMonitor(FLOW_PUBLISH);
  int32_t ret = kemoProcPub(job->dbId, job->version, job->data, job->size);
  endKemoServFlowMonitor(flow);
  // Freed last because kemoProcPub works directly on the job's data without taking it over.
  freePubJob(job);
  return ret;
}

// Handles at most one job per wake-up, so the semaphore has to be posted once for each queued job.
// A failed wait ends the thread; a failed job does not.
void pubThreadLoop(bool block) {
  while (!s_pubExit.load()) {
    if ((block ? waitPubQueueSem() : waitUnBlockPubQueueSem()) != 0) break;
    // Checked again after the wait because exitpubThread posts the semaphores only to wake the
    // threads, with no job behind the post.
    if (s_pubExit.load()) break;
    (void)kemoGetPubContextToPubNotify(block);
  }
}

// ---- init table ----

int32_t initpubThread(void) {
  // Has to come before the threads start: after an earlier exit the flag is still true and they
  // would end at once.
  s_pubExit.store(false);
  // Assigning to a std::thread that is still joinable terminates the process, so a repeated init
  // leaves running threads as they are.
  if (!s_pubThread.joinable()) {
    s_pubThread = std::thread(pubThreadLoop, true);
  }
  if (!s_unblockPubThread.joinable()) {
    s_unblockPubThread = std::thread(pubThreadLoop, false);
  }
  return 0;
}

// The flag must be set before the posts. The other way round, a thread could wake, see false, go
// back to waiting and leave the join blocked for good.
int32_t exitpubThread(void) {
  s_pubExit.store(true);
  postPubQueueSems();
  if (s_pubThread.joinable()) s_pubThread.join();
  if (s_unblockPubThread.joinable()) s_unblockPubThread.join();
  return 0;
}

// Gives kemoExitSubRegister the lock and the signature that the init table needs.
int32_t exitSubRegisterLocked(void) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
  return kemoExitSubRegister();
}

// Rows are initialised from first to last and finished from last to first, so a row may depend on
// the rows above it. A null init or fini is passed over.
struct PubInitRow {
  int32_t (*init)(void);
  int32_t (*fini)(void);
};

// Threads are stopped and joined before the queues they wait on go.
constexpr PubInitRow g_kemoServPubInitTable[] = {
    {kemoInitSubRegister, exitSubRegisterLocked},   {initServPubQueue, exitServPubQueue},
    {initServRetryPubQueue, exitServRetryPubQueue}, {initpubThread, exitpubThread},
    {initpubRetryThread, exitpubRetryThread},
};
constexpr int32_t kPubInitRows = static_cast<int32_t>(std::size(g_kemoServPubInitTable));

// Finishes rows row - 1 down to 0, leaving out row itself: finiRowsBefore(3) runs 2, 1, 0. Results
// are ignored so that one failing fini does not keep the rest from running.
void finiRowsBefore(int32_t row) {
  for (int32_t i = row - 1; i >= 0; i--) {
    if (g_kemoServPubInitTable[i].fini != nullptr) (void)g_kemoServPubInitTable[i].fini();
  }
}

int32_t initKemoServPub(void) {
  for (int32_t i = 0; i < kPubInitRows; i++) {
    const PubInitRow &row = g_kemoServPubInitTable[i];
    if (row.init == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:kemo server pub init flow(step %d) is NULL, pass it.", i);
      continue;
    }
    if (row.init() != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:kemo server pub init flow(step %d) exec fail.", i);
      // The failed row's own fini is not called, so an init that fails must undo its partial work
      // itself.
      finiRowsBefore(i);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:kemo server pub init flow(step %d) exec success.", i);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:kemo server pub init flow exec success.");
  return 0;
}

// What this module hands to messaging (serv_handoff.h), the conflict index
// (transaction/trans_handoff.h) and request completion
// (storage/storage_handoff.h): registered at init, withdrawn at exit.
void setHandOffs(bool on) {
  // The same list serves both directions, so a hand-off added here is also withdrawn at exit.
  setServHandOff(g_servHandOffs.regSub, kemoProcessRegSubInfo, on);
  setServHandOff(g_servHandOffs.delSub, kemoProcessDelSubInfo, on);
  setServHandOff(g_servHandOffs.addAllRegSub, kemoProcessAddAllRegSubInfo, on);
  setServHandOff(g_servHandOffs.regPubInfoAck, procKemoRegPubInfoAck, on);
  setServHandOff(g_servHandOffs.syncDbVersAck, procSyncDbVersAck, on);
  setServHandOff(g_transHandOffs.delSubInfoByTable, kemoDelSubInfoByTable, on);
  setServHandOff(g_storageHandOffs.pubQueue, kemoputcontextToPubQueue, on);
}

}  // namespace

// The hand-offs are registered only once all rows are up; otherwise other modules could call in
// before the registry and queues exist. After a failure nothing is registered and the rows already
// started are finished.
int32_t kemoInitPubMg(void) {
  if (initKemoServPub() != 0) return -1;
  setHandOffs(true);
  return 0;
}

// Reverse of the init: the hand-offs are withdrawn first, so no new work is handed over through
// them while the threads and queues are taken down.
int32_t kemoFinsPubMg(void) {
  setHandOffs(false);
  finiRowsBefore(kPubInitRows);
  return 0;
}

// Copies message into the job, so the caller keeps its own buffer and may free it after the
// return.
int32_t kemoputcontextToPubQueue(int32_t dbId, uint64_t version, void *message, uint32_t length) {
  auto *job = static_cast<PubJob *>(allocKemoMem(sizeof(PubJob)));
  if (job == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Allocate memory for pubThreadpara failed.");
    return -1;
  }
  job->data = length > 0 ? allocKemoMem(static_cast<int32_t>(length)) : nullptr;
  // One test for all refusals: failed allocation, length 0 (which leaves data null), a null
  // message, or a length above ARCHIVE_MAX_LEN. It must stay ahead of the memcpy.
  if (job->data == nullptr || message == nullptr || length > ARCHIVE_MAX_LEN) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Allocate memory for resData failed.");
    freePubJob(job);
    return -1;
  }
  memcpy(job->data, message, length);
  job->dbId = dbId;
  job->size = length;
  job->version = version;
  int32_t ret = 0;
  // Each kind of database has its own queue and thread, so work for one kind does not wait behind
  // the other.
  if (isUnBolckDbInPub(dbId)) {
    KEMO_LOG(LOG_LEVEL_DBG, "Put unblock db(%d) in unblock queue.", dbId);
    ret = addPubContextToUnBlockPubQueue(job);
  } else {
    KEMO_LOG(LOG_LEVEL_DBG, "Put block db(%d) in block queue.", dbId);
    ret = addPubContextToBlockPubQueue(job);
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Add operation to Kemo queue failed,dbid(%d).", dbId);
    return -1;
  }
  return 0;
}

// Chooses by lastPubVersion. With last at 10, version 10 or lower returns 0 as already done, 11 is
// published from data, and 14 makes kemoProcGapPub read 11 to 14 from the log. A database without
// a registry entry returns -1.
int32_t kemoProcPub(int32_t dbId, uint64_t version, const void *data, uint32_t size) {
  std::unique_lock<std::mutex> lock(g_pubMutex);
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(dbId);
  if (dbEntry == nullptr) {
    lock.unlock();
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_PUB_SERV:dbid(%d) is not register, no need to publish info.", dbId);
    return -1;
  }
  // Copied while locked, since the value is still needed after the unlock, when dbEntry may no
  // longer be used.
  uint64_t last = dbEntry->lastPubVersion;
  if (version <= last) {
    lock.unlock();
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_PUB_SERV:paxos log version has be Published.log:%llu,lastPub:%llu",
             static_cast<unsigned long long>(version), static_cast<unsigned long long>(last));
    return 0;
  }
  int32_t ret = 0;
  if (version == last + 1) {
    ret = kemoPubInfo(dbEntry, data, size, version);
    lock.unlock();
  } else {
    // Must be released before kemoProcGapPub, which locks the same mutex for each version and
    // would otherwise deadlock.
    lock.unlock();
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:paxos log version has be out of date.log:%llu,lastPub:%llu",
             static_cast<unsigned long long>(version), static_cast<unsigned long long>(last));
    ret = kemoProcGapPub(last, version, dbId);
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:paxos log version  Published  Failed.log:%llu,lastPub:%llu",
             static_cast<unsigned long long>(version), static_cast<unsigned long long>(last));
    return -1;
  }
  return 0;
}

// ---- shared pieces ----

ArchiveObj *kemoCreatePubArchive(const void *data, uint32_t size, int32_t dbId, const char *table,
                                 uint64_t relVersion, uint64_t version) {
  // Parses the committed data into a fresh archive and appends the publish operation after the
  // operations already in it. The caller owns the result. If parsing failed, the error path passes
  // null to freeArchiveObj.
  ArchiveObj *archive = deserArchiveObj(data, size);
  if (archive == nullptr || OArchiveStartObjOper(archive, PUB_OP_PUBLISH) != 0 ||
      OArchivePubInfo(archive, dbId, KEMO_DB_DEFAULT_NAME, table, relVersion, version) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Pub notify info serialize is Failed.");
    freeArchiveObj(archive);
    return nullptr;
  }
  return archive;
}

// Starts from an empty archive, so the notice holds only the database, table and version and none
// of the committed data. The caller frees it.
ArchiveObj *kemoCreateSyncDbArchive(int32_t dbId, uint64_t version, const char *table) {
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:create archive sync db info fail.");
    return nullptr;
  }
  int32_t ret = OArchiveStartObjOper(archive, PUB_OP_DB_VERSION);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:start archive failed (error code:%d) when add sync DB version to archive.", ret);
    freeArchiveObj(archive);
    return nullptr;
  }
  if (OArchiveSyncDbInfo(archive, dbId, table, version) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:OArchive sync db info fail.");
    freeArchiveObj(archive);
    return nullptr;
  }
  return archive;
}

// names holds count slots of PUB_TABLE_NAME_SIZE bytes placed end to end, so slot 2 starts at 2 *
// PUB_TABLE_NAME_SIZE. With count 0 names is not read and may be null.
bool kemoFindPubNotifySubReg(const char *table, const char *names, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (kemoStrncmp(table, names + static_cast<size_t>(i) * PUB_TABLE_NAME_SIZE, PUB_TABLE_NAME_SIZE) == 0) {
      return true;
    }
  }
  return false;
}

// The caller keeps archive in all cases, and keeps context when the result is not 0. Both callers
// here free the context after a failure.
int32_t kemosendServPubArchiveObjToNode(const RegSubEntry *subscriber, PubContext *context,
                                        ArchiveObj *archive, uint64_t opcode,
                                        int32_t (*ack)(int32_t, ArchiveObj *, void *)) {
  // Loaded once, so needed and revert come from the same conversion even if setPubConversion swaps
  // it meanwhile.
  const PubConversion *conversion = s_conversion.load();
  ArchiveObj *reverted = nullptr;
  if (conversion != nullptr && conversion->needed(context->dbId)) {
    int32_t ret = conversion->revert(context->tableName, archive, &reverted);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:reversion archive failed.");
      return ret;
    }
  }
  // If revert succeeds without producing an archive, the original is sent.
  int32_t ret =
      sendServArchiveObjToNode(subscriber->nodeId, subscriber->sid, reverted != nullptr ? reverted : archive,
                               opcode, ack, context, subscriber->site);
  // Frees only the converted copy, and is given null when no conversion took place.
  freeArchiveObj(reverted);
  return ret;
}

// Ties the publish opcode to its acknowledgement callback, so a publication cannot go out with the
// one for version notices.
int32_t kemoPubArchiveToClient(const RegSubEntry *subscriber, PubContext *context, ArchiveObj *archive) {
  return kemosendServPubArchiveObjToNode(subscriber, context, archive, PUB_MSG_PUBLISH, procKemoPubInfoAck);
}

// Queues the first missing version only, vir + 1; the version argument serves just the log line.
// With vir 4 and version 8 the context asks for 5, and the logged number is 3, for 5, 6 and 7.
// Needs g_pubMutex held, as it reads and sets the subscriber's status.
int32_t procRegSubGapVersion(RegSubEntry *subscriber, uint64_t version, int32_t dbId, const char *tableName) {
  uint64_t vir = subscriber->virPubVersion;
  KEMO_LOG(
      LOG_LEVEL_INFO,
      "KEMO_PUB_SERV:Add diff version needpubversion(%lu) pubVersion(%lu) number(%lu), site(%s) dbid(%d), "
      "table(%s), nid(%u), sid(%u) pub info to PubQueue.",
      static_cast<unsigned long>(vir + 1), static_cast<unsigned long>(version),
      static_cast<unsigned long>(version - vir - 1), subscriber->site, dbId, tableName, subscriber->nodeId,
      subscriber->sid);
  if (isRegSubPublishing(subscriber)) return 0;
  PubContext *context = kemoCreatePubContext(subscriber, vir + 1, dbId, tableName);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:create KEMO client handele context fail when send archive to master.");
    return -1;
  }
  if (addContextToRetryPubQueue(context) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:The pub Queue is full, publish info failed.");
    // A context the queue refused is still ours to free; once accepted it belongs to the queue.
    kemoFreeContextOfPubAck(context);
    return -1;
  }
  // Marks the subscriber only after the context is queued, so a failure above leaves it idle and a
  // later version can try again. From here on the status keeps a second context from being queued.
  setRegSubStatus(subscriber, PUB_SUB_PUBLISHING);
  return 0;
}

// Stores only the pointer, so the conversion must outlive its use by the sending threads. Null
// switches conversion off.
void setPubConversion(const PubConversion *conversion) { s_conversion.store(conversion); }
