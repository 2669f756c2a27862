// Snapshot synchronisation: the sync list, the node's reports and the
// handling of the master's answers, the master's decisions, the transfers
// (fetch from a node, push from the master) and the waiting loops of the
// start rows. Threads: start flow, manage queue, DB management, record
// loaders. One read-write lock over the sync list (s_snapShotLock), taken
// last: registry lookups, file reads, copies and messages happen outside it,
// and an entry is looked up again by name after the lock was let go.
#include "transaction/snapshot_sync.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_queue.h"
#include "instance/inst_storage.h"
#include "instance/paxos_binding.h"
#include "messaging/name_check.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "state/start_print.h"
#include "storage/file_copy.h"
#include "storage/storage_handoff.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"
#include "transaction/force_sync_least.h"
#include "transaction/node_mode.h"
#include "transaction/trans_handoff.h"

// Used for messages that a node reporting on each pass of the waiting loop would otherwise bring
// out again and again.
#define SNAP_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {

constexpr uint32_t kSyncListMagic = 0x3c3c3c3c;
constexpr uint32_t kNameSize = 32;
constexpr uint32_t kMaxPasses = 300;
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kGiveUpNs = 60 * kNsPerSecond;
constexpr uint64_t kSlowPassNs = 2 * kNsPerSecond;
constexpr uint32_t kPassTicks = 10;  // 100 ms
// These two gaps are the number of versions a node may lag behind the source and still catch up
// from the Paxos log; copyFactsOf picks one per database.
constexpr uint64_t kWriteCacheGap = 400;
constexpr uint64_t kDiskGap = 1000;
constexpr uint32_t kTransferTimeoutSeconds = 10;
constexpr uint64_t kSyncSnapshotOpcode = 64;
// Stands in sourceNode whenever an answer names no node to copy from.
constexpr uint16_t kNoNode = SNAPSHOT_NODE_REFUSED;
// Where the master exports the copy it pushes: the first, else the second.
constexpr const char *kExportDirs[] = {"/QIR/brisel_data/kemo_export", "/QIR/kemo/store/kemo_export"};
// A fetched copy lands in this directory beside the database file first.
constexpr const char *kFetchDirName = "kemo_fetch.tmp";

// info.status is this node's own progress with the database, while nodes holds what other nodes
// and the master itself reported. Both live in one entry because the master is also a reporting
// node.
struct SyncEntry {
  SnapshotDbInfo info;
  std::vector<SnapshotNodeInfo> nodes;  // the master's records of the reports
};

// The sync list (dbSnapshot); the count is entries.size().
std::shared_mutex s_snapShotLock;
// Checked before entries are added by addDBInfoToSyncList and before emptySyncList clears the
// list; a mismatch makes both return -1 without touching the entries.
uint32_t s_syncListMagic = kSyncListMagic;
std::vector<SyncEntry> s_dbSnapshot;

// While these four pointers are null the real clock, sleep, send and push are used; the setters at
// the end of the file replace them.
uint64_t (*s_nowNs)(void) = nullptr;
void (*s_sleepTicks)(uint32_t) = nullptr;
int32_t (*s_sendHook)(uint16_t, ArchiveObj *, SyncContext *) = nullptr;
int32_t (*s_pushHook)(uint32_t, const char *, uint16_t) = nullptr;

uint64_t nowNs() { return s_nowNs != nullptr ? s_nowNs() : DRUK_GetNanoSecond(); }
void pause(uint32_t ticks) { s_sleepTicks != nullptr ? s_sleepTicks(ticks) : DRUK_sleep(ticks); }

bool sameName(const char *a, const char *b) { return strncmp(a, b, kNameSize) == 0; }

// Under the lock.
SyncEntry *findEntry(const char *name) {
  // The first match wins. The pointer leads into the vector, so it is valid only while the lock is
  // held and no entry is added; after a push_back the entry has to be looked up again.
  for (SyncEntry &entry : s_dbSnapshot) {
    if (sameName(entry.info.dbName, name)) return &entry;
  }
  return nullptr;
}

// Call it under the list's lock. The pointer leads into entry->nodes and is lost when a record is
// added, which is why callers search again after a push_back instead of keeping the earlier
// result.
SnapshotNodeInfo *findNode(SyncEntry *entry, uint16_t nodeId) {
  for (SnapshotNodeInfo &node : entry->nodes) {
    if (node.nodeId == nodeId) return &node;
  }
  return nullptr;
}

uint32_t workNodeNum(uint32_t mediaType) {
  // The call's return code is dropped, so a count it does not write reads as 0.
  uint32_t count = 0;
  (void)getKemoWorkNodeNum(mediaType, &count);
  return count;
}

// The fallback for a missing registration. An epoch of 0 tells the master that the report cannot
// be matched to an earlier one, see isRepeatedSnapShotVersionReq.
uint32_t unregisteredEpoch(void) { return 0; }
uint32_t dbSnapshotEpoch(void) { return callServHandOff(g_transHandOffs.dbSnapshotEpoch, unregisteredEpoch); }

// What the copy test needs from outside the sync list, read before its lock.
struct CopyFacts {
  uint64_t gap;   // T
  bool metadata;  // the metadata database
  bool forced;    // on this node's need-force-sync list
};

// Gathers the facts through calls into other modules, so it has to run before s_snapShotLock is
// taken, that lock being the last in the order.
CopyFacts copyFactsOf(const char *name) {
  CopyFacts facts{};
  bool writeCache = isDbSupportWriteCacheByName(name) != 0 || isPaxosLogSupportWriteCacheByName(name);
  facts.gap = writeCache ? kWriteCacheGap : kDiskGap;
  facts.metadata = sameName(name, KEMO_CFG_DB_NAME);
  // searchForceSyncList answers 0 when the name is found, hence the comparison.
  facts.forced = searchForceSyncList(name, getNeedForceSyncList()) == 0;
  return facts;
}

// The copy test: whether a node with the request's version must copy the
// source's file instead of catching up from the Paxos log.
bool isNeedSyncSnapshot(uint64_t sourceVersion, const SyncDbInfo *request, const CopyFacts &facts) {
  uint64_t version = request->version;
  // The first half keeps the unsigned subtraction from wrapping: with a source at 300 and a gap of
  // 400 the difference would become huge and every node would copy. With a source at 1500 and a
  // gap of 1000, version 499 copies while 500 still catches up from the log.
  if (sourceVersion > facts.gap && version < sourceVersion - facts.gap) return true;
  // For the metadata database a lag of a single version is enough, whatever the gap.
  if (facts.metadata && version < sourceVersion) return true;
  // The master's own force list demands a copy even at equal versions, so the node holding the
  // highest version can itself be told to copy. processSingleDbSyncAck recognises that case by the
  // source being the local node.
  if (facts.forced) return true;
  // Version 0 is what querySnapShotVersionByName reports for a file it cannot read, so such a node
  // copies even when the source is at version 1 and the gap is far away.
  if (version == 0 && version < sourceVersion) return true;
  // Unlike the master's list, the force flag in the request counts only when the node is really
  // behind.
  return request->force == 1 && version < sourceVersion;
}

// Leaves out->dbName alone; handleSyncSnapshotReq and decideSyncSnapshotReport set it before the
// decision is written.
void answer(SyncNodeInfo *out, uint16_t result, uint16_t source) {
  out->result = result;
  out->sourceNode = source;
}

// ---- the master's decisions ----------------------------------------------------------------

void processNodeStartWork(const SyncDbInfo *request, SyncNodeInfo *out) {
  // Decision while the cluster is starting: reports are collected per database until there are as
  // many as work nodes, then the reporter is compared with the highest version reported. The lock
  // is held from the lookup to the answer, so that two reports cannot both miss that they
  // completed the set.
  CopyFacts facts = copyFactsOf(request->dbName);
  std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
  SyncEntry *entry = findEntry(request->dbName);
  if (entry == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:Get db(%s) info from sync list failed.", request->dbName);
    answer(out, KEMO_SNAPSHOT_RESULT_FAILED, kNoNode);
    return;
  }
  SnapshotNodeInfo *record = findNode(entry, request->nodeId);
  if (record != nullptr) {
    record->version = request->version;
    record->synced = request->synced;
    // A node that has finished is confirmed at once, without waiting for the remaining reports.
    // This is also how a node that was told to copy gets its final SYNCED, on its next report.
    if (request->synced == 1) {
      answer(out, KEMO_SNAPSHOT_RESULT_SYNCED, kNoNode);
      if (facts.forced) {
        // Only noted as completed here; emptySyncList and checkKemoSnapVersion later hand both
        // force lists to filterForceSyncList.
        int32_t ret = addForceSyncList(request->dbName, getCompleteForceSyncList());
        KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:force sync db:%s,is completed.insert ret:%d",
                 request->dbName, ret);
      }
      return;
    }
  } else {
    try {
      entry->nodes.push_back(
          SnapshotNodeInfo{request->nodeId, request->version, request->synced, KEMO_SNAPSHOT_SYNC_NOT, 0});
    } catch (...) {
      // Running out of memory becomes a FAILED answer. It leaves the node's entry status
      // unchanged, so the node reports again on its next pass.
      answer(out, KEMO_SNAPSHOT_RESULT_FAILED, kNoNode);
      return;
    }
  }
  // With three work nodes the first two reporters get PENDING and the third is decided
  // immediately; the first two learn their result when they report again. PENDING changes nothing
  // on the node's side.
  if (entry->nodes.size() < workNodeNum(entry->info.mediaType)) {
    answer(out, KEMO_SNAPSHOT_RESULT_PENDING, kNoNode);
    return;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:KEMO master has receive all snapshot version of db(%s).",
           request->dbName);
  const SnapshotNodeInfo *source = nullptr;
  for (const SnapshotNodeInfo &node : entry->nodes) {
    // The strict comparison lets the earliest recorded node win a tie, so equal versions keep
    // giving the same source from pass to pass.
    if (source == nullptr || node.version > source->version) source = &node;
  }
  if (source == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:Get info of source node failed, dbname(%s) sourcenode(%u).",
             request->dbName, kNoNode);
    answer(out, KEMO_SNAPSHOT_RESULT_FAILED, kNoNode);
    return;
  }
  if (isNeedSyncSnapshot(source->version, request, facts)) {
    // The record stays unsynced: the node has to fetch the file and report synced = 1 before
    // isAllSnapshotVersionSynced counts it.
    answer(out, KEMO_SNAPSHOT_RESULT_COPY, source->nodeId);
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_SNAPSHOT_SYNC:KEMO notify node(%u) sync file from node(%u), sync db(%s). "
             "SourceNodeVersion:(%llu), report snapshotVersion:(%llu)",
             request->nodeId, source->nodeId, request->dbName,
             static_cast<unsigned long long>(source->version),
             static_cast<unsigned long long>(request->version));
    return;
  }
  answer(out, KEMO_SNAPSHOT_RESULT_SYNCED, source->nodeId);
  // The lookup cannot fail, since the record was either found or added above under the same lock.
  // The earlier pointer is null when the record was just added.
  findNode(entry, request->nodeId)->synced = 1;
  KEMO_LOG(
      LOG_LEVEL_DBG,
      "KEMO_SNAPSHOT_SYNC:KEMO master notify node(%u) sync OK, sync db(%s), souce node version:(%llu), req "
      "node version(%llu).",
      request->nodeId, request->dbName, static_cast<unsigned long long>(source->version),
      static_cast<unsigned long long>(request->version));
}

// Whether the request repeats an earlier success of the same start (same
// DB-snapshot epoch); a record of an earlier start falls back to status 5.
bool isRepeatedSnapShotVersionReq(const SyncDbInfo *request, SnapshotNodeInfo *record) {
  // Without an epoch the request cannot be tied to an earlier success, so a DONE record is taken
  // back and the node goes through the full decision again.
  if (request->dbSnapshotEpoch == 0) {
    if (record->status == KEMO_SNAPSHOT_SYNC_DONE) record->status = KEMO_SNAPSHOT_SYNC_NOT;
    return false;
  }
  // A record that is DONE with epoch 7 answers a request of epoch 7 as a repeat, while epoch 8
  // resets it to NOT and has the versions compared anew. A READY record passes through here
  // unchanged.
  if (record->status == KEMO_SNAPSHOT_SYNC_DONE && record->lastSnapshotEpoch != request->dbSnapshotEpoch) {
    record->status = KEMO_SNAPSHOT_SYNC_NOT;
  }
  if (record->status != KEMO_SNAPSHOT_SYNC_DONE) return false;
  SNAP_LOG_LIMITED(LOG_LEVEL_INFO, "Repeat Snopshot:db:%s snapshot ver:%llu,epoch:%u,node id:%u",
                   request->dbName, static_cast<unsigned long long>(request->version),
                   request->dbSnapshotEpoch, request->nodeId);
  return true;
}

// Declared ahead because the join decision below pushes the file itself, while the transfers are
// defined further down.
int32_t syncSnapshotToOtherNode(uint32_t mediaType, const char *dbName, uint16_t node);

// Decision while the cluster is working: the reporter is compared with the master's own current
// version, not with other reports, and the master pushes the file instead of naming a source. The
// steps are record, compare, push without the lock, then mark the record READY. The node's next
// report with synced = 1 normally turns that into DONE.
void processNewNodeJoin(const SyncDbInfo *request, SyncNodeInfo *out) {
  const char *name = request->dbName;
  CopyFacts facts = copyFactsOf(name);
  DbInstance inst{};
  bool registered = dumpKemoInstByDbName(name, &inst) == 0;
  // Only used for an entry created below; for one already on the list its stored media type
  // replaces this value.
  uint32_t mediaType =
      registered && inst.mediaType == KEMO_DB_MEDIA_NVRAM ? KEMO_MEDIA_NVRAM : KEMO_MEDIA_DISK;
  uint64_t masterVersion = 0;
  bool versionKnown = registered && getDbSnapshotVersionByDbName(name, &masterVersion) == 0;
  uint16_t local = getLocalNodeId();
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    SyncEntry *entry = findEntry(name);
    if (entry == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:Get db(%s) info from sync list is empty.", name);
      // Neither on the list nor registered here, so there is nothing to compare with or to push.
      if (!registered) {
        KEMO_LOG(
            LOG_LEVEL_WARN,
            "KEMO_SNAPSHOT_SYNC:get db(%s) snapshot version failed, after startwork db maybe created , when "
            "new node join db maybe deleted.",
            name);
        answer(out, KEMO_SNAPSHOT_RESULT_REJECT, kNoNode);
        return;
      }
      // A database created after the start phase is not on the list yet, so the first join report
      // enters it.
      SyncEntry added{};
      (void)snprintf(added.info.dbName, sizeof(added.info.dbName), "%s", name);
      added.info.status = KEMO_SNAPSHOT_SYNC_NOT;
      added.info.mediaType = mediaType;
      try {
        s_dbSnapshot.push_back(added);
      } catch (...) {
      }
      // Serves two purposes: the push_back may have moved the vector, and after a swallowed
      // allocation failure this lookup returns null and the node gets FAILED.
      entry = findEntry(name);
      if (entry == nullptr) {
        answer(out, KEMO_SNAPSHOT_RESULT_FAILED, kNoNode);
        return;
      }
    }
    // Copied out because the push below runs after the lock is released, when entry may no longer
    // be valid.
    mediaType = entry->info.mediaType;
    SnapshotNodeInfo *record = findNode(entry, request->nodeId);
    if (record != nullptr) {
      // Answering a repeat from the record keeps a node that asks twice in the same start from
      // being compared again with a master version that has moved on.
      if (isRepeatedSnapShotVersionReq(request, record)) {
        answer(out, KEMO_SNAPSHOT_RESULT_SYNCED, local);
        return;
      }
      // The copy was already pushed but the node still reports itself unsynced, for instance
      // because the earlier answer did not reach it. Repeating READY avoids a second push over a
      // file it may be about to use.
      if (record->status == KEMO_SNAPSHOT_SYNC_READY && request->synced != 1) {
        answer(out, KEMO_SNAPSHOT_RESULT_READY, kNoNode);
        return;
      }
      record->version = request->version;
      record->synced = request->synced;
    } else {
      try {
        entry->nodes.push_back(
            SnapshotNodeInfo{request->nodeId, request->version, request->synced, KEMO_SNAPSHOT_SYNC_NOT, 0});
      } catch (...) {
        KEMO_LOG(
            LOG_LEVEL_INFO,
            "KEMO_SNAPSHOT_SYNC:add nodeId %d, dbname %s, snapshotVersion %llu, isynced %d to list failed.",
            request->nodeId, name, static_cast<unsigned long long>(request->version), request->synced);
        answer(out, KEMO_SNAPSHOT_RESULT_FAILED, kNoNode);
        return;
      }
    }
    // Reached when the database is on the list but its version could not be read, for example
    // because it is no longer registered. The report itself has been recorded by then.
    if (!versionKnown) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:get db(%s) snapshot version failed.", name);
      answer(out, KEMO_SNAPSHOT_RESULT_REJECT, kNoNode);
      return;
    }
    // A node ahead of the master holds versions the master does not have, and pushing would roll
    // it back. The REJECT makes the node's waiting loop give up.
    if (request->version > masterVersion) {
      KEMO_LOG(LOG_LEVEL_WARN,
               "KEMO_SNAPSHOT_SYNC:(%s)master version(%llu) is smaller than new node(%llu), not accepted.",
               name, static_cast<unsigned long long>(masterVersion),
               static_cast<unsigned long long>(request->version));
      answer(out, KEMO_SNAPSHOT_RESULT_REJECT, kNoNode);
      return;
    }
    // The master's own report names the copy every push is made from: a
    // push to itself would write over the file its connections have open.
    if (request->nodeId == local || !isNeedSyncSnapshot(masterVersion, request, facts)) {
      answer(out, KEMO_SNAPSHOT_RESULT_SYNCED, kNoNode);
      // record is still null when this report was the first of the node, so it is looked up again;
      // it exists because the lock was not released since it was added.
      record = findNode(entry, request->nodeId);
      record->status = KEMO_SNAPSHOT_SYNC_DONE;
      // Stored together with DONE, as this is the value isRepeatedSnapShotVersionReq compares with
      // the next request's epoch.
      record->lastSnapshotEpoch = request->dbSnapshotEpoch;
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:sync node(%u) db(%s) snapshot version result(%u).",
               request->nodeId, name, out->result);
      return;
    }
  }
  // The push copies a whole file: the list is not held meanwhile.
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_SNAPSHOT_SYNC:Export master db with name(%s), node(%u) snapshot(%lu)will copy this "
           "snapshot(%lu).",
           name, request->nodeId, static_cast<unsigned long>(request->version),
           static_cast<unsigned long>(masterVersion));
  int32_t pushed = s_pushHook != nullptr ? s_pushHook(mediaType, name, request->nodeId)
                                         : syncSnapshotToOtherNode(mediaType, name, request->nodeId);
  // The record has not been marked READY yet, so a later report of this node starts another push
  // instead of being told that the copy is there.
  if (pushed != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:sync db(%s) to other node(%u) failed.", name,
             request->nodeId);
    answer(out, KEMO_SNAPSHOT_RESULT_FAILED, kNoNode);
    return;
  }
  // The name is taken off the need-force list right after this. Left there, it would make
  // isNeedSyncSnapshot true for the node's follow-up report as well, and the file would be pushed
  // again.
  answer(out, KEMO_SNAPSHOT_RESULT_READY, local);
  (void)delForceSyncDBName(name, getNeedForceSyncList());
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    // The list may have been emptied while the file was being copied, so the entry and the record
    // are searched anew and a missing one is simply passed over.
    SyncEntry *entry = findEntry(name);
    SnapshotNodeInfo *record = entry != nullptr ? findNode(entry, request->nodeId) : nullptr;
    if (record != nullptr) record->status = KEMO_SNAPSHOT_SYNC_READY;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:sync node(%u) db(%s) snapshot version result(%u).",
           request->nodeId, name, out->result);
}

// ---- transfers -------------------------------------------------------------------------------

// Removes the journal files beside a database file, so that a copy put in
// its place is never read together with the old copy's log.
void removeOldLogsOf(const char *file) {
  // These are the names SQLite derives from the database file name. A missing file is the normal
  // case and is not logged; other failures are logged but do not stop the caller.
  for (const char *suffix : {"-wal", "-shm", "-journal"}) {
    std::string path = std::string(file) + suffix;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:remove %s failed(errno %d).", path.c_str(), errno);
    }
  }
}

// 0 when the file at path opens as a database and passes quick_check.
int32_t checkFetchedCopy(const char *path) {
  sqlite3 *conn = nullptr;
  int32_t ret = -1;
  if (sqlite3_open_v2(path, &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "PRAGMA quick_check;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char *text = sqlite3_column_text(stmt, 0);
      ret = text != nullptr && strcmp(reinterpret_cast<const char *>(text), "ok") == 0 ? 0 : -1;
    }
    // The statement has to go before the connection, because sqlite3_close refuses to close while
    // statements are open. Both calls accept null, which covers a failed prepare.
    sqlite3_finalize(stmt);
  }
  // Also needed after a failed open, as SQLite normally hands out a connection object even then.
  sqlite3_close(conn);
  if (ret != 0)
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:fetched copy(%s) is not a sound database.", path);
  return ret;
}

// Fetches node source's copy of dbName into this node's file of path kind
// mediaType: into a private directory first, checked, then renamed over the
// file after the old copy's journal files are gone. 0 or -1 (the old file
// stays as it was).
int32_t syncSnapshotFromOtherNode(uint32_t mediaType, const char *dbName, uint16_t source) {
  char file[KEMO_DB_PATH_SIZE];
  char dir[KEMO_DB_PATH_SIZE];
  if (getDbFilePath(mediaType, dbName, file) != 0 || getDbDirPath(mediaType, dbName, dir) != 0 ||
      makeDbDirectory(mediaType, dbName) != 0) {
    return -1;
  }
  // A directory below the database's own one keeps the copy on the same file system, which rename
  // needs to swap the file in one step.
  std::string fetchDir = std::string(dir) + "/" + kFetchDirName;
  std::string fetched = fetchDir + "/" + dbName;
  (void)DRUK_CmdRm(fetchDir.c_str(), 0);
  // The directory was removed just before, so leftovers of an interrupted fetch cannot be taken
  // for the new copy.
  int32_t ret = kemoMkdir(fetchDir.c_str()) == 0 ? 0 : -1;
  // The local path is passed as the path on the source node too, so the nodes must use the same
  // directory layout.
  if (ret == 0) ret = getSqliteFileFormDir(source, file, fetchDir.c_str(), kTransferTimeoutSeconds);
  // Up to this point only the private directory has been written, so a failed transfer or check
  // leaves the present file and its journals untouched.
  if (ret == 0) ret = checkFetchedCopy(fetched.c_str());
  if (ret == 0) {
    removeOldLogsOf(file);
    ret = rename(fetched.c_str(), file) == 0 ? 0 : -1;
  }
  (void)DRUK_CmdRm(fetchDir.c_str(), 0);
  if (ret == 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_SNAPSHOT_SYNC:Sync db snapshot(%s) with file(%s) from node(%u) dir(%s) success.", dbName,
             file, source, dir);
  } else {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_SNAPSHOT_SYNC:Sync db snapshot(%s) with file(%s) from node(%u) dir(%s) failed.", dbName,
             file, source, dir);
  }
  return ret;
}

// The master's push: exports its live copy and sends it into node's
// directory of the database. 0 or -1.
int32_t syncSnapshotToOtherNode(uint32_t mediaType, const char *dbName, uint16_t node) {
  uint8_t online[CLUSTER_NODE_BITMAP_SIZE] = {};
  // An unreadable online map does not stop the push, and the transfer itself then decides. Only a
  // map that was read and lacks the node refuses it before anything is exported.
  if (getOnlineManagerNodeMap(online) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get online manager node map failed.");
  } else if (checkNodeBitmap(online, node) != 1) {
    uint64_t low = 0;
    // Only the first eight bytes of the bitmap go into the log message.
    memcpy(&low, online, sizeof(low));
    KEMO_LOG(LOG_LEVEL_ERR, "NodeId(%u) is not the node of NodeMap(%llu).", node,
             static_cast<unsigned long long>(low));
    return -1;
  }
  char dir[KEMO_DB_PATH_SIZE] = "";
  const char *exportDir = nullptr;
  // Each directory is tried in turn, and a failed attempt is removed before the next. After the
  // break, dir still holds the successful path, which exportDir points to; it must not be
  // overwritten before the final removal.
  for (const char *base : kExportDirs) {
    if (getRootedPath(base, dir) != 0) continue;
    if (kemoMkdir(dir) == 0 && exportSqliteFile(dbName, dir) == 0) {
      exportDir = dir;
      break;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "Export db(%s) for sync snapshot.path:%s fail", dbName, dir);
    (void)DRUK_CmdRm(dir, 0);
  }
  if (exportDir == nullptr) return -1;
  std::string file = std::string(exportDir) + "/" + dbName;
  char remoteDir[KEMO_DB_PATH_SIZE];
  // The target directory is worked out from this node's own path rules, so the receiving node must
  // keep the database in the same place.
  int32_t ret = getDbDirPath(mediaType, dbName, remoteDir) == 0
                    ? putSqliteFileToDir(file.c_str(), node, remoteDir, kTransferTimeoutSeconds)
                    : -1;
  if (ret == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "Sync db snapshot(%s) with export file(%s) to node(%d) success.", dbName,
             file.c_str(), node);
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "Sync db snapshot(%s) with export file(%s) to node(%d) failed.", dbName,
             file.c_str(), node);
  }
  (void)DRUK_CmdRm(exportDir, 0);
  return ret == 0 ? 0 : -1;
}

// ---- the node's side -----------------------------------------------------------------------------

// The version stored in this node's file of dbName (path kind mediaType); 0
// when it cannot be read.
uint64_t querySnapShotVersionByName(uint32_t mediaType, const char *dbName) {
  char file[KEMO_DB_PATH_SIZE] = "";
  uint64_t version = 0;
  if (getDbFilePath(mediaType, dbName, file) != 0 || querySnapshotByDBName(file, &version) != 0) {
    SNAP_LOG_LIMITED(LOG_LEVEL_WARN,
                     "KEMO_SNAPSHOT_SYNC:get db snapshot version failed, maybe this is a new kemo node. "
                     "mediaType(%d), dbName(%s), dbFilePath(%s).",
                     mediaType, dbName, file);
    // Reported as 0 so that the master treats this node as empty: with any source version above 0
    // it is told to take a copy.
    return 0;
  }
  return version;
}

// Finds the entry again by name, since the list can be emptied during a transfer. The -1 for a
// missing entry is ignored by processSingleDbSyncAck, as there is no status left to keep.
int32_t setEntryStatus(const char *name, uint16_t status) {
  std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
  SyncEntry *entry = findEntry(name);
  if (entry == nullptr) return -1;
  entry->info.status = status;
  return 0;
}

// Applies one answer of the master to this node's entry. The status changes under the lock, while
// fetching and file removal follow after it is released, using the media type copied out before.
// Returns -1 for an unknown database or a failed fetch.
int32_t processSingleDbSyncAck(const SyncNodeInfo *ack) {
  const char *name = ack->dbName != nullptr ? ack->dbName : "";
  uint16_t local = getLocalNodeId();
  uint32_t mediaType = 0;
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    SyncEntry *entry = findEntry(name);
    if (entry == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:Get db info from sync list failed.");
      return -1;
    }
    // DONE is final for an entry, so a late or repeated answer cannot start a copy over a database
    // that is already in use.
    if (entry->info.status == KEMO_SNAPSHOT_SYNC_DONE) {
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:The local db(%s) has been synced, ignore this sync ack.",
               name);
      return 0;
    }
    mediaType = entry->info.mediaType;
    switch (ack->result) {
      case KEMO_SNAPSHOT_RESULT_SYNCED:
        entry->info.status = KEMO_SNAPSHOT_SYNC_DONE;
        if (isKemoStartWorkCanPrint()) {
          KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:KEMO server's db(%s) is synced.", name);
        }
        return 0;
      case KEMO_SNAPSHOT_RESULT_COPY:
        // This node holds the highest version itself, which happens when a copy is forced. There
        // is nothing to fetch, and READY makes its next report say synced.
        if (ack->sourceNode == local) {
          entry->info.status = KEMO_SNAPSHOT_SYNC_READY;
          KEMO_LOG(LOG_LEVEL_INFO,
                   "KEMO_SNAPSHOT_SYNC:Node(%u) with db(%s) has been ready, just wait for others sync.",
                   local, name);
          return 0;
        }
        // A COPY answer to an older report may still arrive after the copy is in place; fetching
        // again would replace it needlessly.
        if (entry->info.status == KEMO_SNAPSHOT_SYNC_READY) return 0;
        // While DOING, reportDbSnapshot leaves the entry out, so no second answer is requested
        // during the fetch.
        entry->info.status = KEMO_SNAPSHOT_SYNC_DOING;
        break;  // fetched below, outside the lock
      case KEMO_SNAPSHOT_RESULT_READY:
        entry->info.status = KEMO_SNAPSHOT_SYNC_READY;
        break;  // the pushed copy's journal files are dealt with below
      case KEMO_SNAPSHOT_RESULT_REJECT:
        // rejectedEntry finds this status on the next pass and the waiting loop rolls back.
        entry->info.status = KEMO_SNAPSHOT_SYNC_REJECT;
        KEMO_LOG(LOG_LEVEL_DBG,
                 "KEMO_SNAPSHOT_SYNC:Node(%d) receive sync ack result(%d) of db(%s) from master,db maybe "
                 "deleted or "
                 "you message send not master.",
                 local, ack->result, name);
        return 0;
      // PENDING and FAILED end here with the status unchanged, so the next pass reports the
      // database again.
      default:
        KEMO_LOG(LOG_LEVEL_DBG,
                 "KEMO_SNAPSHOT_SYNC:Node(%u) receive sync ack result(%u) of db(%s) from master.", local,
                 ack->result, name);
        return 0;
    }
  }
  // The master has already put the file in place, so only the journals of the replaced copy are
  // left to remove. The name also leaves this node's need-force list, as otherwise the following
  // reports would keep carrying force = 1.
  if (ack->result == KEMO_SNAPSHOT_RESULT_READY) {
    (void)delForceSyncDBName(name, getNeedForceSyncList());
    char file[KEMO_DB_PATH_SIZE];
    if (getDbFilePath(mediaType, name, file) == 0) removeOldLogsOf(file);
    return 0;
  }
  // Going back to NOT after a failure matters: an entry left in DOING would never be reported
  // again and the loop could only run into its limit.
  if (syncSnapshotFromOtherNode(mediaType, name, ack->sourceNode) != 0) {
    (void)setEntryStatus(name, KEMO_SNAPSHOT_SYNC_NOT);
    return -1;
  }
  (void)setEntryStatus(name, KEMO_SNAPSHOT_SYNC_READY);
  return 0;
}

// Sends all reports in one message and blocks until the answer has been processed, fetches
// included. The result is therefore that of applying the answers, not just of sending.
int32_t sendSnapshotInfoToMaster(const std::vector<SyncDbInfo> &reports) {
  uint16_t master = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsMasterId(&master);
  if (master == KEMO_CLS_INVALID_NODE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:Get kemo master id is invalid.");
    return -1;
  }
  SnapshotSyncDes *des = createSnapshotSyncDes();
  if (des == nullptr) return -1;
  for (const SyncDbInfo &report : reports) {
    if (addSyncDBInfoToArch(des->archive, &report) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:add sync info to arch failed.");
      destorySnapshotSyncDes(des);
      return -1;
    }
  }
  SyncContext *context = allocSyncContext();
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:alloc sync context failed.");
    destorySnapshotSyncDes(des);
    return -1;
  }
  int32_t ret = s_sendHook != nullptr ? s_sendHook(master, des->archive, context)
                                      : sendServArchiveObjToServer(master, des->archive, kSyncSnapshotOpcode,
                                                                   procKemoSyncSnapshotAck, context);
  // The archive is no longer needed once the send call has returned, whatever its result, so it is
  // released before the error check.
  destorySnapshotSyncDes(des);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:send snapshot sync info to master(%u) failed.", master);
    // With nothing sent there is no answer to wait for, so the context is freed here instead of
    // after the wait.
    freeSyncContext(context);
    return -1;
  }
  ret = waitSyncContext(context);
  // procSyncSnapshotAck stores the result before it notifies, so it may be read only after a
  // successful wait, and before the context is freed.
  if (ret == 0) ret = context->result;
  freeSyncContext(context);
  return ret;
}

bool isSomeWorkNodeDown(void) {
  uint8_t work[CLUSTER_NODE_BITMAP_SIZE] = {};
  uint8_t online[CLUSTER_NODE_BITMAP_SIZE] = {};
  (void)getKemoClsWorkMap(work);
  // An unreadable online map counts as no node down, so a passing query failure does not end the
  // waiting loop.
  if (getOnlineManagerNodeMap(online) != 0) return false;
  bool down = false;
  for (uint32_t node = 0; node < KEMO_CLS_MAX_NODE; node++) {
    if (checkNodeBitmap(work, node) == 1 && checkNodeBitmap(online, node) != 1) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:nid(%d) is down", static_cast<int>(node));
      // The loop goes on after the first hit so that each missing node gets its own log line.
      down = true;
    }
  }
  if (down) KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:some node is down stop sync.");
  return down;
}

// The name of the first entry the master rejected, or "" when none.
std::string rejectedEntry(uint16_t *status) {
  // Returns the name as a copy, because the entry may be gone as soon as the lock is released.
  // status is written only when a rejected entry is found.
  std::shared_lock<std::shared_mutex> guard(s_snapShotLock);
  for (const SyncEntry &entry : s_dbSnapshot) {
    if (entry.info.status == KEMO_SNAPSHOT_SYNC_REJECT) {
      *status = entry.info.status;
      return entry.info.dbName;
    }
  }
  return "";
}

int32_t emptySyncList(void) {
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    if (s_syncListMagic != kSyncListMagic) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:Free invalid memory, uiMagic(%x).", s_syncListMagic);
      return -1;
    }
    s_dbSnapshot.clear();
  }
  // Has to come before the completed list is cleared, since it works from those names. On a magic
  // mismatch neither force list is touched.
  filterForceSyncList(getNeedForceSyncList(), getCompleteForceSyncList());
  clearForceSyncList(getCompleteForceSyncList());
  return 0;
}

}  // namespace

// ---- list and lifecycle ------------------------------------------------------------------------

int32_t initKemoSnapshotManager(void) {
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    s_syncListMagic = kSyncListMagic;
    s_dbSnapshot.clear();
  }
  clearForceSyncList(getNeedForceSyncList());
  clearForceSyncList(getCompleteForceSyncList());
  // The hand-offs are registered last, so that entries and answers coming through them meet an
  // initialised, empty list.
  setServHandOff(g_servHandOffs.syncSnapshotAck, procSyncSnapshotAck, true);
  setServHandOff(g_storageHandOffs.addSyncDb, addDBInfoToSyncList, true);
  return 0;
}

int32_t destoryKemoSnapshotManager(void) {
  // The hand-offs are withdrawn before the list is cleared, the reverse of the order in
  // initKemoSnapshotManager.
  setServHandOff(g_servHandOffs.syncSnapshotAck, procSyncSnapshotAck, false);
  setServHandOff(g_storageHandOffs.addSyncDb, addDBInfoToSyncList, false);
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    s_dbSnapshot.clear();
  }
  clearForceSyncList(getNeedForceSyncList());
  clearForceSyncList(getCompleteForceSyncList());
  return 0;
}

int32_t addDBInfoToSyncList(int32_t mediaType, const char *dbName) {
  // The name later becomes part of file paths, so it is checked before it gets onto the list.
  if (dbName == nullptr || !isKemoNameSafe(dbName, kNameSize)) return -1;
  SyncEntry entry{};
  (void)snprintf(entry.info.dbName, sizeof(entry.info.dbName), "%s", dbName);
  entry.info.mediaType = static_cast<uint32_t>(mediaType);
  entry.info.status = KEMO_SNAPSHOT_SYNC_NOT;
  {
    std::unique_lock<std::shared_mutex> guard(s_snapShotLock);
    if (s_syncListMagic != kSyncListMagic) return -1;
    try {
      s_dbSnapshot.push_back(entry);
    } catch (...) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:Allocate memory for db info list node failed.");
      return -1;
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:Kemo snapshot add(%s,%d).", dbName, mediaType);
  return 0;
}

uint32_t getSyncListDbs(SnapshotDbInfo *out, uint32_t capacity) {
  std::shared_lock<std::shared_mutex> guard(s_snapShotLock);
  uint32_t n = 0;
  for (const SyncEntry &entry : s_dbSnapshot) {
    // Entries beyond capacity are left out without notice: with 5 databases and a capacity of 3
    // the result is 3.
    if (n == capacity) break;
    out[n] = entry.info;
    // The count is filled in on the copy only; inside the list the size of nodes is the true
    // number.
    out[n].nodeCount = static_cast<uint32_t>(entry.nodes.size());
    n++;
  }
  return n;
}

// ---- the master --------------------------------------------------------------------------------------

void handleSyncSnapshotReq(const SyncDbInfo *request, SyncNodeInfo *out) {
  // The answer borrows the request's name pointer, so whatever holds that name must outlive the
  // answer.
  out->dbName = request->dbName;
  if (getKemoServRole() != KEMO_SERV_MASTER_ROLE) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC: not master receive illegal snapshot message.");
    answer(out, KEMO_SNAPSHOT_RESULT_REJECT, kNoNode);
    return;
  }
  uint32_t epoch = 0;
  (void)getKemoClsEpoch(&epoch);
  uint16_t state = getKemoServState();
  // Selects the kind of decision below: a working server compares with its own version and pushes,
  // a starting one compares the collected reports.
  bool working = state == KEMO_NORMAL_STATE || state == KEMO_UPGRADE_STATE;
  // A report made under another cluster epoch, say 4 when the master is at 5, is rejected before
  // it can enter the list. KEMO_SNAPSHOT_ANY_CLUSTER_EPOCH passes with whatever epoch the master
  // has.
  if (request->clusterEpoch != KEMO_SNAPSHOT_ANY_CLUSTER_EPOCH && request->clusterEpoch != epoch) {
    if (working) {
      KEMO_LOG(
          LOG_LEVEL_INFO,
          "KEMO_SNAPSHOT_SYNC:KEMO server epoch(%u) is not equal with sync req epoch(%u), ignore this sync "
          "request.",
          epoch, request->clusterEpoch);
    } else {
      SNAP_LOG_LIMITED(
          LOG_LEVEL_INFO,
          "KEMO_SNAPSHOT_SYNC:KEMO server epoch(%u) is not equal with sync req epoch(%u), ignore this "
          "sync request.",
          epoch, request->clusterEpoch);
    }
    answer(out, KEMO_SNAPSHOT_RESULT_REJECT, kNoNode);
    return;
  }
  if (working) {
    SNAP_LOG_LIMITED(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:New node join the KEMO cluster, sync snapshot.");
    processNewNodeJoin(request, out);
  } else {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:Node start work in KEMO cluster, sync snapshot.");
    processNodeStartWork(request, out);
  }
}

// Checks a report before it reaches the list. The node number in it must be that of the node the
// message came from, as otherwise one node could overwrite the version and synced flag recorded
// for another.
void decideSyncSnapshotReport(uint16_t senderNode, const SyncDbInfo *request, SyncNodeInfo *out) {
  if (request->dbName == nullptr || !isKemoNameSafe(request->dbName, kNameSize) ||
      request->nodeId != senderNode) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:refuse snapshot report of node(%u) db(%s) sent by node(%u).",
             request->nodeId, request->dbName != nullptr ? request->dbName : "", senderNode);
    out->dbName = request->dbName != nullptr ? request->dbName : "";
    answer(out, KEMO_SNAPSHOT_RESULT_REJECT, kNoNode);
    return;
  }
  handleSyncSnapshotReq(request, out);
}

// Answers all database reports of one message with one reply. The message is freed here on each
// failure path, but once postAckToSrcNode is called it is not touched again. A failure midway
// sends no partial answer, though the decisions already taken stay recorded in the list.
int32_t procKemoSyncSnapshotReq(void *message, uint32_t length) {
  RpmInfo info{};
  ArchiveObj *archive = getRpmInfo(message, &info) == 0 ? deserArchiveObj(message, length) : nullptr;
  if (archive == nullptr) {
    freeRemoteProcessMsg(message);
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_SNAPSHOT_SYNC:KEMO server proc sync snapshot fail, deserialize data failed.");
    return -1;
  }
  const char *failure = nullptr;
  uint32_t count = 0;
  std::vector<SyncNodeInfo> answers;
  if (getArchiveObjOperNum(archive, &count) != 0) {
    failure = "KEMO_SNAPSHOT_SYNC:Get ops number failed.";
  } else {
    try {
      // Reserving for the full operation count up front means the push_back in the loop needs no
      // allocation, and so no exception handling of its own.
      answers.reserve(count);
    } catch (...) {
      failure = "KEMO_SNAPSHOT_SYNC:Allocate memory for nodeinfo failed.";
    }
  }
  if (failure == nullptr) {
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:Receive sync info request with db num(%u).", count);
  }
  for (uint32_t i = 0; failure == nullptr && i < count; i++) {
    uint64_t opcode = 0;
    if (IArchiveStartObjOper(archive, &opcode) != 0) {
      failure = "KEMO_SNAPSHOT_SYNC:Get trans op failed.";
      break;
    }
    if (opcode != SNAPSHOT_OP_DB_INFO) continue;  // nodes send only reports; anything else is not answered
    SyncDbInfo request{};
    if (getSyncDBInfoFromArch(archive, &request) != 0) {
      failure = "KEMO_SNAPSHOT_SYNC:KEMO server get db info from archive failed.";
      break;
    }
    // Starts with no source and an empty name; decideSyncSnapshotReport fills in all three fields
    // on each of its paths.
    SyncNodeInfo decided{0, kNoNode, ""};
    decideSyncSnapshotReport(info.srcNodeId, &request, &decided);
    answers.push_back(decided);
    KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SNAPSHOT_SYNC:process sync snapshot(%s) success, reply ack to node(%u).",
             decided.dbName, info.srcNodeId);
  }
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    freeArchiveObj(archive);
    freeRemoteProcessMsg(message);
    return -1;
  }
  ArchiveObj *reply = createArchiveObj();
  if (reply == nullptr) failure = "Create list failed.";
  // The original archive must still be alive during this loop, because the names in the answers
  // are read from it.
  for (size_t i = 0; failure == nullptr && i < answers.size(); i++) {
    if (addSyncNodeInfoToArch(reply, &answers[i]) != 0) failure = "add sync node info to archvie failed.";
  }
  freeArchiveObj(archive);  // the answers' names point into it
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    freeArchiveObj(reply);
    freeRemoteProcessMsg(message);
    return -1;
  }
  int32_t ret = postAckToSrcNode(message, reply);
  freeArchiveObj(reply);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_INFO, "Send ack for sync snapshot failed.");
  return ret;
}

// ---- the node ------------------------------------------------------------------------------------------

int32_t procSyncSnapshotAck(int32_t result, ArchiveObj *reply, void *syncContext) {
  // Runs the answers through processSingleDbSyncAck and then wakes the reporter, also after a
  // failure, since otherwise sendSnapshotInfoToMaster would keep waiting. The fetches happen
  // inside this call.
  int32_t ret = 0;
  if (result != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO sync result %d is not OK.", result);
    ret = -1;
  }
  uint64_t opcode = 0;
  // Ends when no further operation can be started or at the first failure. Databases after a
  // failed one keep their status and are reported again on the next pass.
  while (ret == 0 && reply != nullptr && IArchiveStartObjOper(reply, &opcode) == 0) {
    if (opcode != SNAPSHOT_OP_RESULT) continue;
    SyncNodeInfo ack{};
    ret = getSyncNodeInfoFromArch(reply, &ack);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:Get sync node info from arch failed ret %d.", ret);
      break;
    }
    ret = processSingleDbSyncAck(&ack);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO server process single db sync failed ret %d.", ret);
    }
  }
  freeArchiveObj(reply);
  SyncContext *context = static_cast<SyncContext *>(syncContext);
  // Must precede the notification: the woken thread reads the result and frees the context, so the
  // context is not used after that and the local ret is returned.
  if (context != nullptr) context->result = ret;
  if (notifySyncContext(context) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:KEMO server notice sync context fail, may context is NULL.");
    return -1;
  }
  return ret;
}

int32_t reportDbSnapshot(void) {
  // A copy of what a report needs from the list, so that the database files can be read with the
  // lock released.
  struct Pending {
    std::string name;
    uint32_t mediaType;
    uint16_t status;
  };
  std::vector<Pending> pending;
  {
    std::shared_lock<std::shared_mutex> guard(s_snapShotLock);
    if (s_dbSnapshot.empty()) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:DB snapshot size is zero, no need to report snapshot.");
      return 0;
    }
    for (const SyncEntry &entry : s_dbSnapshot) {
      // A database being fetched has no version worth reporting yet, and a second answer for it
      // could start another fetch.
      if (entry.info.status == KEMO_SNAPSHOT_SYNC_DOING) continue;
      pending.push_back(Pending{entry.info.dbName, entry.info.mediaType, entry.info.status});
    }
  }
  if (pending.empty()) {
    KEMO_LOG(
        LOG_LEVEL_INFO,
        "KEMO_SNAPSHOT_SYNC:All db in sync list is KEMO_SNAPSHOT_SYNC_DOING, do not report snapshot info.");
    return 0;
  }
  uint32_t clusterEpoch = 0;
  (void)getKemoClsEpoch(&clusterEpoch);
  uint32_t snapshotEpoch = dbSnapshotEpoch();
  std::vector<SyncDbInfo> reports;
  for (const Pending &entry : pending) {
    SyncDbInfo report{};
    report.nodeId = getLocalNodeId();
    // Points into the string held by pending, which is not changed any more and outlives the send.
    report.dbName = entry.name.c_str();
    report.version = querySnapShotVersionByName(entry.mediaType, report.dbName);
    // READY and DONE both count as synced: this tells the master that the copy has arrived, and
    // its SYNCED answer then turns READY into DONE.
    report.synced =
        entry.status == KEMO_SNAPSHOT_SYNC_DONE || entry.status == KEMO_SNAPSHOT_SYNC_READY ? 1 : 0;
    report.clusterEpoch = clusterEpoch;
    report.dbSnapshotEpoch = snapshotEpoch;
    report.force = searchForceSyncList(report.dbName, getNeedForceSyncList()) == 0 ? 1 : 0;
    reports.push_back(report);
  }
  if (sendSnapshotInfoToMaster(reports) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:report db snapshot version to master failed.");
    return -1;
  }
  return 0;
}

// The master and the other nodes use different tests. A node needs each of its entries at DONE,
// where READY is not enough; the master looks at the reports and needs one from each work node,
// all with synced = 1. An empty list counts as synced.
bool isAllSnapshotVersionSynced(void) {
  bool master = getKemoServRole() == KEMO_SERV_MASTER_ROLE;
  std::vector<uint32_t> workNodes;
  if (master) {
    // Read outside the list's lock.
    for (uint32_t mediaType = 0; mediaType <= KEMO_MEDIA_NVRAM; mediaType++)
      workNodes.push_back(workNodeNum(mediaType));
  }
  std::shared_lock<std::shared_mutex> guard(s_snapShotLock);
  for (const SyncEntry &entry : s_dbSnapshot) {
    if (!master) {
      if (entry.info.status != KEMO_SNAPSHOT_SYNC_DONE) return false;
      continue;
    }
    // The table is indexed by media type; a type beyond it asks for no minimum number of reports,
    // and only the reports present are checked.
    uint32_t work = entry.info.mediaType < workNodes.size() ? workNodes[entry.info.mediaType] : 0;
    if (entry.nodes.size() < work) {
      SNAP_LOG_LIMITED(LOG_LEVEL_INFO,
                       "Not receive all snapshot version info, listSize(%u), workNodeNum(%u).",
                       static_cast<uint32_t>(entry.nodes.size()), work);
      SNAP_LOG_LIMITED(LOG_LEVEL_INFO,
                       "KEMO_SNAPSHOT_SYNC:Not receive all snapshot version info, dbName(%s).",
                       entry.info.dbName);
      return false;
    }
    for (const SnapshotNodeInfo &node : entry.nodes) {
      if (node.synced != 1) return false;
    }
  }
  return true;
}

namespace {
// The waiting loop: reports every 100 ms until every entry is in sync; gives
// up (rollBack run, -1) after 300 passes or 60 s from start, without a
// master, for a rejected entry or a work node that went offline.
int32_t waitAllSnapshotSynced(uint64_t start, int32_t (*rollBack)(void)) {
  uint32_t passes = 0;
  while (!isAllSnapshotVersionSynced()) {
    uint16_t master = KEMO_CLS_INVALID_NODE;
    (void)getKemoClsMasterId(&master);
    uint64_t passStart = nowNs();
    uint16_t status = 0;
    std::string rejected = rejectedEntry(&status);
    if (!rejected.empty()) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SNAPSHOT_SYNC:dbName(%s) status(%u), snapshot should return early.",
               rejected.c_str(), status);
    }
    // start comes from the caller, so time spent before the loop counts towards the 60 s. With
    // quick passes the 300 passes of 100 ms end the wait after about 30 s; the time limit comes
    // first when a pass averages more than 200 ms.
    if (passes >= kMaxPasses || master == KEMO_CLS_INVALID_NODE || passStart - start > kGiveUpNs ||
        !rejected.empty()) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:retry snapshot %u times, master ID %u. timecost:%lu ns",
               passes, master, static_cast<unsigned long>(passStart - start));
      (void)rollBack();
      return -1;
    }
    // Asked only after the cheaper reasons to give up, and before reporting, so that no transfer
    // is begun in a cluster that lacks a work node.
    if (isSomeWorkNodeDown()) {
      (void)rollBack();
      return -1;
    }
    // The report's result is ignored because a failed one is repeated on the next pass. The three
    // readings split the pass into checks, report with its transfers, and sleep, which the
    // slow-pass warning prints in that order.
    uint64_t before = nowNs();
    (void)reportDbSnapshot();
    uint64_t after = nowNs();
    pause(kPassTicks);
    uint64_t end = nowNs();
    passes++;
    if (end - passStart > kSlowPassNs) {
      SNAP_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:cost time: %lu ns.%lu ns.%lu ns.",
                       static_cast<unsigned long>(before - passStart),
                       static_cast<unsigned long>(after - before), static_cast<unsigned long>(end - after));
    }
  }
  return 0;
}
}  // namespace

int32_t checkKemoSnapVersion(int32_t mediaType) {
  // On success the list is kept, so a node joining later finds its databases and records there; a
  // failed wait empties it through the roll-back.
  uint64_t start = nowNs();
  // Without other nodes there is nobody to compare versions with.
  if (isSingleNodeMode(mediaType)) return 0;
  if (waitAllSnapshotSynced(start, stopKemoSnapshotManager) != 0) return -1;
  filterForceSyncList(getNeedForceSyncList(), getCompleteForceSyncList());
  clearForceSyncList(getCompleteForceSyncList());
  return 0;
}

// ---- rows -----------------------------------------------------------------------------------------------

int32_t startKemoMetadataCheck(void) {
  int32_t mediaType = bulidDbInstMediaType(KEMO_CFG_DB_TYPE);
  // The directory is needed by a single node as well, so it is made before that case returns.
  if (makeDbDirectory(static_cast<uint32_t>(mediaType), KEMO_CFG_DB_NAME) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SNAPSHOT_SYNC:make cfg directory fail");
    return -1;
  }
  if (isSingleNodeMode(mediaType)) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_SNAPSHOT_SYNC:this single node, media type(%d)", mediaType);
    return 0;
  }
  uint64_t start = nowNs();
  (void)stopKemoSnapshotManager();
  // The list was emptied just before, so this wait covers the metadata database alone.
  if (addDBInfoToSyncList(mediaType, KEMO_CFG_DB_NAME) != 0) return -1;
  return waitAllSnapshotSynced(start, stopKemoMetaDataManager);
}

// The media type only decides the single-node test; the wait itself covers the whole list,
// whatever the media type of its entries.
int32_t startKemoSnapshotCheck(void) { return checkKemoSnapVersion(KEMO_DB_MEDIA_DISK); }

int32_t startKemoMirrSnapCheck(void) { return checkKemoSnapVersion(KEMO_DB_MEDIA_NVRAM); }

int32_t startKemoNonMirrSnapCheck(void) {
  // The directories have to exist before the check, whose transfers write into them.
  if (makeNonMirrorDbDirectory() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "make db directory fail");
    return -1;
  }
  return checkKemoSnapVersion(KEMO_DB_MEDIA_DISK);
}

// This and stopKemoMetaDataManager clear the same list, so either one also drops entries added for
// the other row.
int32_t stopKemoSnapshotManager(void) { return emptySyncList(); }

int32_t stopKemoMetaDataManager(void) { return emptySyncList(); }

#ifdef KEMO_TEST_HOOKS
// Passing null to any of these setters brings the real function back.
void snapshotSyncTestSetClock(uint64_t (*clock)(void)) { s_nowNs = clock; }
void snapshotSyncTestSetSleep(void (*sleepTicks)(uint32_t ticks)) { s_sleepTicks = sleepTicks; }
void snapshotSyncTestSetSend(int32_t (*send)(uint16_t master, ArchiveObj *report, SyncContext *context)) {
  s_sendHook = send;
}
void snapshotSyncTestSetPush(int32_t (*push)(uint32_t mediaType, const char *dbName, uint16_t node)) {
  s_pushHook = push;
}
#endif
