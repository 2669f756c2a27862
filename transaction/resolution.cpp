// Resolution handling: the resolution queue and its thread, the two Paxos
// value callbacks and the gap filling from the Paxos log. The callbacks run
// on the library's threads and touch only the queue (its pointer guarded by
// s_queueLock) and the semaphore; the resolution thread applies one
// resolution at a time; the disk-copy gap runs on the DB processors.
//
// A version of this node's own proposal that is dropped before it reaches a
// write queue (abnormal state, a gap that could not be read, a refused queue)
// is kept with its server SN and intake archive (s_keptOwn, under
// s_keptLock): when the version is later read back from the log, its write
// carries that SN, so the completion still commits the request's operations;
// a kept version that the database's version has passed is released
// (rolled back). Other versions read from the log carry no SN.
#include "transaction/resolution.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "state/cls_info.h"
#include "state/flow_monitor.h"
#include "state/serv_state.h"
#include "storage/req_complete.h"
#include "storage/req_dispatch.h"
#include "storage/storage_handoff.h"
#include "syslib/paxos/paxos.h"
#include "syslib/queue/cluster_queue.h"
#include "syslib/rpm/rpm.h"
#include "transaction/check_handler.h"
#include "transaction/conflict_index.h"
#include "transaction/paxos_module.h"
#include "transaction/req_ctrl.h"

namespace {

// Carries decided Paxos values to the databases' write queues in version order. A callback turns
// the value into a Resolution, queues it and posts the semaphore; the resolution thread takes it
// out, compares its version with the database's snapshot, queues missing versions from the log
// first and then the resolution itself. Ownership of archives and message moves along this path,
// so each failure branch frees just what has not yet been handed on. processResolutionGapOfCache
// fills gaps in the disk queue in the same way. initResolutionHandler must run before the
// callbacks can queue anything, and exitResolutionHandler takes the parts down in reverse
// dependency order.
constexpr uint32_t kQueueModule = 0;

// A dropped own version: the request that proposed it and the archive its
// operations point into.
struct KeptOwn {
  // 0 is reserved for "no own request": takeKeptOwn returns it when nothing is kept, and
  // handleResultion tests for it.
  uint64_t serverSn;
  ArchiveObj *transactionArchive;
};

// Adding and fetching hold it shared; creating and destroying the queue hold it exclusively, so
// the queue cannot vanish during an add or a fetch.
std::shared_mutex s_queueLock;
CLUSTER_QUEUE *s_resolutionQueue = nullptr;  // g_resolutionQueue
sem_t s_resolutionSem;                       // g_kemoServResolutionSem
// Lets stopThread and exitResolutionHandler run without a preceding successful init, when the
// semaphore must not be touched.
bool s_semReady = false;
std::atomic<uint8_t> s_runFlag{0};
std::atomic<uint8_t> s_exitFlag{0};
std::thread s_thread;

std::mutex s_keptLock;
// The key order, instance first and then version, is what lets releasePassedOwn walk one
// instance's versions upwards and stop at the first newer one.
std::map<std::pair<int32_t, uint64_t>, KeptOwn> s_keptOwn;  // (instance, version)

#ifdef KEMO_TEST_HOOKS
std::mutex s_holdLock;
std::condition_variable s_holdCv;
bool s_hold = false;
std::atomic<uint64_t> s_handled{0};
#endif

bool isWorking(uint16_t state) { return state == KEMO_NORMAL_STATE || state == KEMO_UPGRADE_STATE; }

// A working server falls back to ready with epoch 0, so that the monitor
// configures it again and the conflict index is rebuilt.
void fallBackToReady(bool logged) {
  // A server in another state, such as abnormal, keeps that state and its epoch.
  if (!isWorking(getKemoServState())) return;
  if (logged) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_PAXOS_RETURN:paxos notify proposal failed, change state");
  kemoServMonRestEpoch();
  (void)setKemoServState(KEMO_READY_STATE);
}

// Frees the bare record. Use it when archives and message belong to someone else;
// destroyResolution is for a record that still owns them.
void freeResolution(Resolution *resolution) { freeKemoMemSub(resolution); }

// Everything a resolution holds, then the record.
void destroyResolution(Resolution *resolution) {
  if (resolution == nullptr) return;
  if (resolution->requestArchive != nullptr) freeArchiveObj(resolution->requestArchive);
  if (resolution->transactionArchive != nullptr) freeArchiveObj(resolution->transactionArchive);
  if (resolution->message != nullptr) freeRemoteProcessMsg(resolution->message);
  freeResolution(resolution);
}

// On 0 the queue owns the resolution and the resolution thread may already have freed it; on -1 it
// is still the caller's.
int32_t addResolutionToQueue(Resolution *resolution) {
  std::shared_lock<std::shared_mutex> guard(s_queueLock);
  if (s_resolutionQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO resolution queue is null.");
    return -1;
  }
  // The element goes in before the semaphore is posted, so the woken thread finds it there.
  if (CLUSTER_QUEUE_Add(s_resolutionQueue, resolution) != CLUSTER_QUEUE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "Add operation to Kemo resolution queue failed.");
    return -1;
  }
  (void)sem_post(&s_resolutionSem);
  return 0;
}

Resolution *fetchResolutionFromQueue(void) {
  std::shared_lock<std::shared_mutex> guard(s_queueLock);
  void *element = nullptr;
  // Need not block: the caller has already waited on the semaphore, which is posted once for each
  // added element.
  if (s_resolutionQueue == nullptr || CLUSTER_QUEUE_FetchNoWait(s_resolutionQueue, &element) != 0) {
    return nullptr;
  }
  return static_cast<Resolution *>(element);
}

// The resolution of this node's own decided proposal, or null.
Resolution *createResolution(int32_t paxosInstId, uint64_t version, void *message, uint32_t length,
                             const ProposalContext *context) {
  auto *resolution = static_cast<Resolution *>(allocKemoMem(static_cast<int32_t>(sizeof(Resolution))));
  if (resolution == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server create resolution fail,allocate memory for paxos resolution fail.");
    return nullptr;
  }
  void *payload = nullptr;
  uint32_t payloadLength = 0;
  if (parseClientSetReq(message, length, &payload, &payloadLength) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server parse clientSetReq fail, deserialize data fail.");
    freeResolution(resolution);
    return nullptr;
  }
  ArchiveObj *archive = deserArchiveObj(payload, payloadLength);
  // Ends the parse before the archive is tested, so the payload is given back on success and on
  // failure alike.
  parseClientSetReqEnd(message, payload);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server create paxos resolution fail, deserialize data fail.");
    freeResolution(resolution);
    return nullptr;
  }
  resolution->paxosInstId = paxosInstId;
  resolution->version = version;
  resolution->requestArchive = archive;
  // Message and context stay the caller's until this function succeeds; the error returns above
  // free just the record, and processPaxosPropose then cleans up through dropOwnProposal.
  resolution->message = message;
  resolution->messageLength = static_cast<int32_t>(length);
  // The stage times are copied because the proposal context is freed once the resolution is
  // queued.
  resolution->receivedNs = context->queuedNs;
  resolution->checkStartNs = context->checkStartNs;
  resolution->checkEndNs = context->submittedNs;
  resolution->decidedNs = context->decidedNs;
  return resolution;
}

// ---- own versions dropped before they were queued ------------------------------------

// Ends the request of a kept own version that will not be applied here: its
// operations are rolled back, its in-flight entry and count released.
void releaseOwn(int32_t dbId, const KeptOwn &kept) {
  // Runs without s_keptLock held; callers first take the entry out of the map or never put it in.
  rollbackOpsInHashTable(dbId, kept.serverSn, false);
  (void)delDbSetReqToList(dbId, kept.serverSn);
  // handleResultion has usually given the count back before keeping the version; the SN is then no
  // longer in the set and this call changes nothing.
  reduceCurTotalReqNum(dbId, kept.serverSn);
  if (kept.transactionArchive != nullptr) freeArchiveObj(kept.transactionArchive);
}

// Keeps the SN and intake archive of a dropped own resolution (taken out of
// it); when no more can be kept the request is released at once.
void keepOwn(int32_t dbId, Resolution *resolution) {
  KeptOwn kept{resolution->serverSn, resolution->transactionArchive};
  // Detached so that destroyResolution, which the thread calls next, does not free the archive the
  // kept operations still point into.
  resolution->transactionArchive = nullptr;
  {
    std::lock_guard<std::mutex> guard(s_keptLock);
    if (s_keptOwn.size() < KEMO_RESOLUTION_KEPT_OWN_MAX) {
      s_keptOwn[{resolution->paxosInstId, resolution->version}] = kept;
      return;
    }
  }
  // Reached when the map is full, after the block above has released s_keptLock.
  releaseOwn(dbId, kept);
}

// The kept own version of (instance, version), taken out; serverSn 0 when none.
KeptOwn takeKeptOwn(int32_t paxosInstId, uint64_t version) {
  std::lock_guard<std::mutex> guard(s_keptLock);
  auto it = s_keptOwn.find({paxosInstId, version});
  if (it == s_keptOwn.end()) return KeptOwn{0, nullptr};
  // Copied and erased under one lock, so the caller becomes the sole owner and must queue, put
  // back or release the entry.
  KeptOwn kept = it->second;
  s_keptOwn.erase(it);
  return kept;
}

// Releases the kept own versions of the instance at or below snapshot: the
// database's version has passed them without their SN.
void releasePassedOwn(int32_t paxosInstId, int32_t dbId, uint64_t snapshot) {
  std::vector<KeptOwn> passed;
  {
    std::lock_guard<std::mutex> guard(s_keptLock);
    auto it = s_keptOwn.lower_bound({paxosInstId, 0});
    // With (3,7), (3,9) and (4,1) kept, instance 3 at snapshot 8 releases version 7; 9 is still to
    // come and 4 is another instance.
    while (it != s_keptOwn.end() && it->first.first == paxosInstId && it->first.second <= snapshot) {
      passed.push_back(it->second);
      it = s_keptOwn.erase(it);
    }
  }
  // Released after the lock is dropped, since rolling back calls into other modules.
  for (const KeptOwn &kept : passed) releaseOwn(dbId, kept);
}

// ---- applying one resolution --------------------------------------------------------

int32_t checkResultion(int32_t dbId, const Resolution *resolution, uint64_t *snapshot) {
  // The results differ in what becomes of an own request: after -1 its version may still be read
  // from the log, so it is kept; after 1 the version has been passed and it is rolled back.
  if (getKemoServState() == KEMO_ABNORMAL_STATE) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server handle resolution fail, kemo server is abnormal.");
    return -1;
  }
  if (getDbSnapshotVersion(resolution->paxosInstId, snapshot) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo servr handle resolution fail, get snapshot version fail.");
    return -1;
  }
  // Done before the stale test, so that even a repeated resolution clears out kept versions the
  // snapshot has passed.
  releasePassedOwn(resolution->paxosInstId, dbId, *snapshot);
  // At snapshot 12, version 12 is stale and version 13 is the next one due.
  if (*snapshot >= resolution->version) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "kemo servr handle resolution fail, snapshot version(%lu) larger than resolution version(%lu)",
             static_cast<unsigned long>(*snapshot), static_cast<unsigned long>(resolution->version));
    return 1;  // stale or repeated
  }
  return 0;
}

// Queues versions snapshot + 1 .. resolution's version - 1 from the log, in
// order; each queued version is counted at once.
int32_t processResolutionGap(int32_t dbId, const Resolution *resolution, uint64_t snapshot) {
  // For snapshot 5 and resolution version 9 this queues 6, 7 and 8. Versions queued before a
  // failure stay counted, so a later attempt does not start over from 6.
  for (uint64_t v = snapshot + 1; v < resolution->version; v++) {
    void *data = nullptr;
    uint32_t length = 0;
    int32_t ret = readPaxosLog(resolution->paxosInstId, v, &data, &length);
    if (ret != 0) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                       "Read paxos log failed, ret=%d.", ret);
      return ret;
    }
    ArchiveObj *archive = deserArchiveObj(data, length);
    if (archive == nullptr) {
      paxosFreeLogUsedMemory(data);
      KEMO_LOG(LOG_LEVEL_ERR, "Deserialize data failed.");
      return -1;
    }
    // If this node proposed v and had to drop it, the write gets the original SN and the intake
    // archive back; otherwise they are 0 and null.
    KeptOwn kept = takeKeptOwn(resolution->paxosInstId, v);
    ret = insertDBReqToQueue(dbId, kept.serverSn, v, archive, kept.transactionArchive, nullptr, 0,
                             KEMO_DISK_REQ_WRITE, KEMO_DISK_REQ_SOURCE_REPLICATED, nullptr);
    // After a refusal both archives are still ours: the one just read is freed, while the kept one
    // goes back under its key for a later attempt.
    if (ret != 0) {
      freeArchiveObj(archive);
      paxosFreeLogUsedMemory(data);
      if (kept.serverSn != 0) {
        std::lock_guard<std::mutex> guard(s_keptLock);
        s_keptOwn[{resolution->paxosInstId, v}] = kept;
      }
      return ret;
    }
    (void)setDbSnapshotVersion(resolution->paxosInstId);
    paxosFreeLogUsedMemory(data);
  }
  return 0;
}

int32_t cacheUpResultion(int32_t dbId, const Resolution *resolution, uint64_t snapshot) {
  // No gap when the resolution directly follows the snapshot: 8 + 1 >= 9.
  if (snapshot + 1 >= resolution->version) return 0;
  if (processResolutionGap(dbId, resolution, snapshot) == 0) return 0;
  KEMO_LOG(
      LOG_LEVEL_WARN,
      "kemo server handle resolution gap fail(dbId=%d,snapshot version = %llu, resolution version = %llu).",
      dbId, static_cast<unsigned long long>(snapshot), static_cast<unsigned long long>(resolution->version));
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "kemo server handle resolution fail, cache up resolution fail.");
  return -1;
}

// 0 when the resolution went to its write queue (which now owns archives
// and message); otherwise they are still the resolution's.
int32_t handleResultion(Resolution *resolution) {
  int32_t dbId = getDbIdOfPaxosInst(resolution->paxosInstId);
  if (dbId == -1) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server handle resolution fail, get db id of paxos instance fail.");
    return -1;
  }
  uint64_t snapshot = 0;
  int32_t checked = checkResultion(dbId, resolution, &snapshot);
  // checked is kept apart from ret, because the failure branch below must tell a stale version
  // from a gap or queue error that came later.
  int32_t ret = checked;
  if (ret == 0) ret = cacheUpResultion(dbId, resolution, snapshot);
  if (ret == 0) {
    // The resolution's own version goes in after the gap versions, which keeps the queue in
    // version order.
    ret = insertDBReqToQueue(dbId, resolution->serverSn, resolution->version, resolution->requestArchive,
                             resolution->transactionArchive, resolution->message,
                             static_cast<uint32_t>(resolution->messageLength), KEMO_DISK_REQ_WRITE,
                             KEMO_DISK_REQ_SOURCE_REPLICATED, resolution);
    if (ret != 0)
      KEMO_LOG(LOG_LEVEL_WARN, "kemo servr handle resolution fail, insert resolution to queue fail.");
  }
  if (ret == 0) return 0;
  // Applies to this node's own proposals. The in-flight entry and count are given back at once,
  // even when the version itself is kept for later.
  if (resolution->serverSn != 0) {
    (void)delDbSetReqToList(dbId, resolution->serverSn);
    reduceCurTotalReqNum(dbId, resolution->serverSn);
    if (checked == 1) {
      // Its version is already applied here: nothing will commit it.
      rollbackOpsInHashTable(dbId, resolution->serverSn, false);
    } else {
      // Covers the abnormal state, an unreadable snapshot, a failed gap and a refused queue.
      keepOwn(dbId, resolution);
    }
  }
  return -1;
}

void startHandleResolution(void) {
  // A signal can interrupt the wait without a post; going on then would fetch from a queue that
  // may be empty.
  while (sem_wait(&s_resolutionSem) != 0 && errno == EINTR) {
  }
  // stopThread posts the semaphore just to wake this thread, so that post does not stand for a
  // queued resolution.
  if (s_exitFlag.load() != 0) return;
#ifdef KEMO_TEST_HOOKS
  {
    std::unique_lock<std::mutex> guard(s_holdLock);
    s_holdCv.wait(guard, [] { return !s_hold || s_exitFlag.load() != 0; });
  }
  // Checked again because the hold above also ends when the thread is being stopped.
  if (s_exitFlag.load() != 0) return;
#endif
  Resolution *resolution = fetchResolutionFromQueue();
  if (resolution == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo servr handle resolution fail, resolution is NULL.");
    return;
  }
  void *watch = startKemoServFlowMonitor(KEMO_FLOW_RESOLUTION);
  // On success the write queue owns the contents and just the record is freed, so nothing queued
  // may keep a pointer to the record that was passed along. On failure destroyResolution frees
  // what is left in it.
  if (handleResultion(resolution) == 0) {
    (void)setDbSnapshotVersion(resolution->paxosInstId);
    freeResolution(resolution);
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo servr handle resolution fail, kemo server check resolution fail.");
    destroyResolution(resolution);
  }
  endKemoServFlowMonitor(watch);
#ifdef KEMO_TEST_HOOKS
  s_handled.fetch_add(1);
#endif
}

void resolutionProcThread(void) {
  while (s_exitFlag.load() == 0) {
    // The thread is created before the run flag is set; until then it sleeps and looks again
    // instead of taking resolutions.
    if (s_runFlag.load() == 0) {
      DRUK_sleep(1);
      continue;
    }
    startHandleResolution();
  }
}

// The failure path of an own proposal: its operations rolled back, its
// in-flight entry and count released, everything it holds freed; -1.
int32_t dropOwnProposal(void *message, ProposalContext *context) {
  rollbackOpsInHashTable(context->dbId, context->serverSn, false);
  (void)delDbSetReqToList(context->dbId, context->serverSn);
  reduceCurTotalReqNum(context->dbId, context->serverSn);
  if (context->reqArchive != nullptr) freeArchiveObj(context->reqArchive);
  // Freed after its last use: the rollback and release calls above still read dbId and serverSn
  // from it.
  freeKemoMemSub(context);
  if (message != nullptr) freeRemoteProcessMsg(message);
  return -1;
}

void freeQueuedResolution(void *element) { destroyResolution(static_cast<Resolution *>(element)); }

void destroyQueue(void) {
  // Waits for adds and fetches in progress. Later callbacks find the null pointer, get -1 and free
  // their own data.
  std::unique_lock<std::shared_mutex> guard(s_queueLock);
  if (s_resolutionQueue != nullptr) CLUSTER_QUEUE_Destroy_Sub(s_resolutionQueue, freeQueuedResolution);
  s_resolutionQueue = nullptr;
}

void stopThread(void) {
  // Set before the wake-ups below, so that the thread sees it when it returns from either wait.
  s_exitFlag.store(1);
#ifdef KEMO_TEST_HOOKS
  {
    // Notifying under the lock means the held thread has either not yet tested the flag or is
    // already waiting, so the wake-up is not lost.
    std::lock_guard<std::mutex> guard(s_holdLock);
    s_holdCv.notify_all();
  }
#endif
  if (s_semReady) (void)sem_post(&s_resolutionSem);
  // Not joinable when init never ran or could not create the thread.
  if (s_thread.joinable()) s_thread.join();
  s_runFlag.store(0);
}

}  // namespace

// ---- callbacks ------------------------------------------------------------------------

int32_t processPaxosPropose(int32_t paxosInstId, uint64_t version, uint32_t result, void *message,
                            uint32_t length, void *proposalContext) {
  auto *context = static_cast<ProposalContext *>(proposalContext);
  // Without a context there is no SN or database to roll back, so the message is all that can be
  // released.
  if (context == nullptr) {
    if (message != nullptr) freeRemoteProcessMsg(message);
    return -1;
  }
  // Stamped first, so the time excludes the work below; createResolution copies it.
  context->decidedNs = DRUK_GetNanoSecond();
  if (result != 0) {
    // Rollback and uncommitted results also send a working server back to ready; an unknown result
    // drops the proposal and leaves the state alone.
    if (result == PAXOS_PROPOSE_ROLLBACK) {
      KEMO_LOG(LOG_LEVEL_WARN,
               "KEMO_PAXOS_RETURN:paxos notify proposal failed, rollback hash table(dbId=%d,SN=%lu).",
               context->dbId, static_cast<unsigned long>(context->serverSn));
      fallBackToReady(true);
    } else if (result == PAXOS_PROPOSE_UNCOMMITTED) {
      KEMO_LOG(LOG_LEVEL_WARN,
               "KEMO_PAXOS_RETURN:paxos notify proposal failed, uncommited proposal(dbId=%d).",
               context->dbId);
      fallBackToReady(true);
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_PAXOS_RETURN:Paxos return unknown error with SN(%lu).",
               static_cast<unsigned long>(context->serverSn));
    }
    KEMO_LOG(LOG_LEVEL_WARN, "Paxos propose return error(%u) with SN(%lu).", result,
             static_cast<unsigned long>(context->serverSn));
    return dropOwnProposal(message, context);
  }
  Resolution *resolution = createResolution(paxosInstId, version, message, length, context);
  if (resolution == nullptr) {
    // The value was decided but cannot be turned into a resolution here, so a working server is
    // made to go through configuration again.
    fallBackToReady(false);
    return dropOwnProposal(message, context);
  }
  resolution->serverSn = context->serverSn;
  // Context and resolution both point to this archive until one of them is freed; the two exits
  // below keep it from being freed twice.
  resolution->transactionArchive = context->reqArchive;
  KEMO_LOG(LOG_LEVEL_DBG,
           "Paxos return resolution with SN(%lu) version=%llu to KEMO server. Start to write data to disk.",
           static_cast<unsigned long>(context->serverSn), static_cast<unsigned long long>(version));
  if (addResolutionToQueue(resolution) != 0) {
    // Not destroyResolution: message and transaction archive are still reachable through
    // dropOwnProposal, which frees them. The request archive was made here and is freed here.
    freeArchiveObj(resolution->requestArchive);
    freeResolution(resolution);
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server process paxos resolution fail, add resolution to queue fail.");
    return dropOwnProposal(message, context);
  }
  // Just the context record; its archive and the message now travel with the queued resolution,
  // which must not be touched any more.
  freeKemoMemSub(context);
  return 0;
}

int32_t processPaxosResolution(int32_t paxosInstId, uint64_t version, uint32_t result, void *value,
                               uint32_t length, void *userData) {
  (void)userData;
  // The value is the library's memory and goes back through paxosFreeProposal on each exit, not
  // through the message functions of the propose path.
  if (result != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server process paxos resolution fail, paxos notice fail(%u).", result);
    if (value != nullptr) paxosFreeProposal(value);
    return -1;
  }
  auto *resolution = static_cast<Resolution *>(allocKemoMem(static_cast<int32_t>(sizeof(Resolution))));
  if (resolution == nullptr) {
    if (value != nullptr) paxosFreeProposal(value);
    KEMO_LOG(LOG_LEVEL_ERR,
             "kemo server process paxos resolution fail, allocate memory for paxos resolution fail.");
    return -1;
  }
  // A null value is handled like one that cannot be deserialised.
  ArchiveObj *archive = value != nullptr ? deserArchiveObj(value, length) : nullptr;
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server process paxos resolution fail, deserialize data fail.");
    freeResolution(resolution);
    if (value != nullptr) paxosFreeProposal(value);
    return -1;
  }
  // No serverSn, transaction archive or message is set here: the value is not tied to a request on
  // this node, and handleResultion relies on serverSn being 0 for that.
  resolution->paxosInstId = paxosInstId;
  resolution->version = version;
  resolution->requestArchive = archive;
  if (addResolutionToQueue(resolution) != 0) {
    freeResolution(resolution);
    paxosFreeProposal(value);
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server process paxos resolution fail, add resolution to queue fail.");
    return -1;
  }
  // The queued resolution uses the deserialised archive, so the raw value can go back at once.
  paxosFreeProposal(value);
  return 0;
}

// ---- disk copy of a write-cache database ----------------------------------------------

int32_t addResolutionToInstanceQueue(int32_t dbId, int32_t paxosInstId, uint64_t version, uint64_t serverSn,
                                     uint16_t processorMode) {
  // Builds a disk write for one version straight from the Paxos log. The request is created first,
  // so the later failures have to free it as well.
  DbDiskReq *request = createDbDiskReq();
  if (request == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server create db disk request fail.");
    return -1;
  }
  void *data = nullptr;
  uint32_t length = 0;
  int32_t ret = readPaxosLog(paxosInstId, version, &data, &length);
  if (ret != 0) {
    freeDbDiskReq(request);
    KEMO_LOG(LOG_LEVEL_ERR, "Read paxos log failed.");
    return ret;
  }
  ArchiveObj *archive = deserArchiveObj(data, length);
  if (archive == nullptr) {
    paxosFreeLogUsedMemory(data);
    freeDbDiskReq(request);
    KEMO_LOG(LOG_LEVEL_ERR, "Deserialize data failed.");
    return -1;
  }
  request->version = version;
  request->dbId = dbId;
  request->serverSn = serverSn;
  request->reqType = KEMO_DISK_REQ_WRITE;
  // From here the request owns the archive, which is why the failure below frees the request
  // alone.
  request->requestArchive = archive;
  request->done = handleDbRequestStep2Done;
  request->processorMode = processorMode;
  request->source = 0;
  // After 0 the request belongs to the instance queue and is not used again here.
  ret = insertDBReqToInstanceQueue(dbId, request, processorMode, KEMO_DISK_REQ_WRITE);
  paxosFreeLogUsedMemory(data);
  if (ret != 0) freeDbDiskReq(request);  // the archive with it
  return ret;
}

int32_t processResolutionGapOfCache(int32_t dbId, uint64_t version, uint64_t serverSn,
                                    uint32_t processorMode) {
  (void)serverSn;  // the write that found the gap: its SN is not the gap versions'
  uint64_t queued = 0;
  // Starts from the last version counted for the disk queue, not from the database's snapshot
  // version that the resolution thread uses.
  if (getDbSnapshotVersionOfDiskQueue(dbId, &queued) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get SnapshotVersion Of DiskQueue fail,dbId(%d).", dbId);
    return -1;
  }
  int32_t paxosInstId = -1;
  if (getPaxosIdByDbId(dbId, &paxosInstId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get paxosId fail,dbId(%d).", dbId);
    return -1;
  }
  if (queued + 1 < version) {
    KEMO_LOG(LOG_LEVEL_WARN, "dbId(%d),curVersion(%lu),version(%lu).", dbId,
             static_cast<unsigned long>(queued), static_cast<unsigned long>(version));
  }
  // With 20 counted and version 24 arriving, 21, 22 and 23 are queued; 24 itself is left to the
  // caller. A failure keeps the versions counted so far, so the next call goes on after them.
  for (uint64_t v = queued + 1; v < version; v++) {
    if (addResolutionToInstanceQueue(dbId, paxosInstId, v, 0, static_cast<uint16_t>(processorMode)) != 0) {
      return -1;
    }
    (void)setDbSnapshotVersionOfDiskQueue(dbId);
  }
  return 0;
}

// ---- init row ---------------------------------------------------------------------------

int32_t initResolutionHandler(void) {
  {
    std::unique_lock<std::shared_mutex> guard(s_queueLock);
    s_resolutionQueue = CLUSTER_QUEUE_Create_Sub(KEMO_RESOLUTION_QUEUE_SIZE, kQueueModule);
  }
  if (s_resolutionQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "kemo server init resolution queue fail.");
    KEMO_LOG(LOG_LEVEL_WARN, "start resolution queue failed.");
    return -1;
  }
  (void)sem_init(&s_resolutionSem, 0, 0);
  s_semReady = true;
  // Reset before the thread starts; a flag left at 1 by an earlier exit would end the new thread
  // at once.
  s_exitFlag.store(0);
  // std::thread reports failure by throwing. Queue and semaphore are then undone here, and the
  // flag keeps a later exit from destroying the semaphore twice.
  try {
    s_thread = std::thread(resolutionProcThread);
  } catch (...) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to create thread for process resolution on server!");
    destroyQueue();
    (void)sem_destroy(&s_resolutionSem);
    s_semReady = false;
    KEMO_LOG(LOG_LEVEL_WARN, "start resolution handle module failed.");
    return -1;
  }
  s_runFlag.store(1);
  // Registered last, when queue, semaphore and thread are in place.
  setServHandOff(g_storageHandOffs.gapOfCache, processResolutionGapOfCache, true);
  return 0;
}

int32_t exitResolutionHandler(void) {
  setServHandOff(g_storageHandOffs.gapOfCache, processResolutionGapOfCache, false);
  // Joined before queue and semaphore are destroyed, since the thread uses both.
  stopThread();
  KEMO_LOG(LOG_LEVEL_INFO, "Exit kemo resolution queue.");
  destroyQueue();
  // Must follow destroyQueue: adders post while holding s_queueLock and just when the queue
  // exists, so once it is gone no callback can reach the semaphore.
  if (s_semReady) (void)sem_destroy(&s_resolutionSem);
  s_semReady = false;
  std::map<std::pair<int32_t, uint64_t>, KeptOwn> kept;
  {
    std::lock_guard<std::mutex> guard(s_keptLock);
    // Emptied by swap, so the releases below run without the lock.
    kept.swap(s_keptOwn);
  }
  for (auto &entry : kept) {
    int32_t dbId = getDbIdOfPaxosInst(entry.first.first);
    // Rolling back needs the database id; when the instance no longer maps to one, freeing the
    // archive is all that is done.
    if (dbId != -1) {
      releaseOwn(dbId, entry.second);
    } else if (entry.second.transactionArchive != nullptr) {
      freeArchiveObj(entry.second.transactionArchive);
    }
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void resolutionTestHold(bool hold) {
  std::lock_guard<std::mutex> guard(s_holdLock);
  // While true, the thread stops before fetching, so queued resolutions stay countable; false lets
  // it go on.
  s_hold = hold;
  s_holdCv.notify_all();
}

// Counts failed resolutions too, but not wake-ups that found the queue empty.
uint64_t resolutionTestHandled(void) { return s_handled.load(); }

uint32_t resolutionTestQueued(void) {
  std::shared_lock<std::shared_mutex> guard(s_queueLock);
  return CLUSTER_QUEUE_GET_NUM(s_resolutionQueue);
}

uint32_t resolutionTestKeptOwn(void) {
  std::lock_guard<std::mutex> guard(s_keptLock);
  return static_cast<uint32_t>(s_keptOwn.size());
}
#endif
