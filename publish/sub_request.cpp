// Subscription requests of clients (subscribe 9, unsubscribe 14,
// resubscribe-all 11), run on the manage-queue worker, and the two removals
// from inside the server (a dropped table, a lost session). The checks take
// the instance registry's, the conflict index's and the session lock before
// g_pubMutex, never inside it; registry work runs under g_pubMutex.
#include "publish/sub_request.h"

#include <atomic>
#include <mutex>

#include <cstring>

#include "instance/inst_manager.h"
#include "instance/inst_runtime.h"
#include "messaging/name_check.h"
#include "messaging/pub_payload.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "publish/pub_manager.h"
#include "publish/pub_registry.h"
#include "publish/session.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/rpm/rpm.h"
#include "transaction/conflict_index.h"

#define PUB_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {
constexpr int32_t SUB_ERR_NO_DB = 3;
constexpr int32_t SUB_ERR_NOT_DISK = 12;
constexpr int32_t SUB_ERR_NOT_READABLE = 4;
// Comes back from kemoAddRegSubInfo and is turned into success by kemoRegSubInfo, so unlike the
// other codes here it does not reach the caller of a request.
constexpr int32_t SUB_ERR_REPEAT = 11;
constexpr int32_t SUB_ERR_GAP_TOO_LARGE = 89;
constexpr int32_t SUB_ERR_SESSION_EPOCH = 92;
constexpr uint64_t SUB_MAX_GAP = 1000;    // versions a resubscription may be behind
constexpr int32_t VIR_DB_ID_LIMIT = -99;  // ids below it name virtual databases
#ifdef KEMO_TEST_HOOKS
// Atomic because the setter takes no lock, while kemoSyncProcessDelSubInfo loads it under
// g_pubMutex.
std::atomic<void (*)(const char *, uint16_t, uint16_t)> s_delSubHook{nullptr};
#endif

// A name other than the default one replaces the id of item 3.
int32_t getRegisterDbId(SubInfo *subInfo) {
  // With the default name the id read from the entry stands. Any other name overwrites dbId, so
  // checks that use dbId must come after this call.
  if (strcmp(subInfo->dbName, KEMO_DB_DEFAULT_NAME) == 0) {
    return 0;
  }
  if (getDbIdByDbName(&subInfo->dbId, subInfo->dbName) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:get DB id by db name failed.");
    return -1;
  }
  return 0;
}

// This node's own server: the virtual DB manager relays its clients'
// subscriptions from there, naming the client.
bool isLocalServer(const RpmInfo &sender) {
  // All three parts must match: a server module on another node, or another module on this node,
  // does not count as the relay.
  return sender.srcNodeId == getLocalNodeId() && sender.srcSid == RPM_SERVER_SID &&
         sender.srcModuleId == RPM_MODULE_SERVER;
}

// The subscriber is the sender (or the sender is this node's own server,
// relaying): an entry that names another node or sid is refused, and so is a
// table name that is not a safe name of its field.
bool isSubInfoOfSender(const SubInfo &subInfo, const RpmInfo &sender) {
  // Registration and removal key on the nodeId and sid written in the entry, so this check is what
  // ties them to the real sender. One differing field is enough: an entry for node 3, sid 7 sent
  // by node 3, sid 8 is refused unless the local server relays it.
  if ((subInfo.nodeId != sender.srcNodeId || subInfo.sid != sender.srcSid) && !isLocalServer(sender)) {
    PUB_LOG_LIMITED(LOG_LEVEL_ERR,
                    "KEMO_PUB_SERV:sub info(node=%u,sid=%u) is not its sender(node=%u,sid=%u).",
                    subInfo.nodeId, subInfo.sid, sender.srcNodeId, sender.srcSid);
    return false;
  }
  // Applies to relayed entries too; the local server is exempt only from the identity check above.
  if (!isKemoNameSafe(subInfo.tableName, PUB_TABLE_NAME_SIZE)) {
    PUB_LOG_LIMITED(LOG_LEVEL_ERR, "KEMO_PUB_SERV:sub info table name refused.");
    return false;
  }
  return true;
}

// Sender and site of a request; 0 / -1.
int32_t getSubSiteInfo(void *message, RpmInfo *sender, char site[RPM_SITE_NAME_LEN]) {
  memset(sender, 0, sizeof(*sender));
  if (getRpmInfo(message, sender) != 0 || getRPMSiteInfoFromRpmMsg(message, site) != 0) return -1;
  // The site is later logged with %s and handed on as a plain string, so it is terminated here
  // whatever the message held.
  site[RPM_SITE_NAME_LEN - 1] = '\0';
  return 0;
}

// False covers three cases: no index for the database, a key that cannot be built, and a table
// missing from the index. The caller refuses the subscription alike in each.
bool kemoCheckSubRegExist(const SubInfo &subInfo) {
  // The shared pointer keeps the index alive until after unlockHash, even if the database drops
  // its own reference meanwhile.
  std::shared_ptr<DbHashTable> index = getCheckHashTable(subInfo.dbId);
  if (index == nullptr) return false;
  char key[KEMO_KEY_STR_SIZE] = "";
  if (generateTableStr(key, subInfo.tableName) != 0) return false;
  // Only the lookup runs under the index lock. It is released before returning, so the caller can
  // take g_pubMutex afterwards without nesting the two.
  lockHash(index.get());
  bool exists = isElementExist(index.get(), key) != 0;
  unlockHash(index.get());
  return exists;
}

// Starts the catch-up of a resubscribed client from virPubVersion + 1.
int32_t procSubGapVersion(SubTableEntry *table, uint64_t version, const SubInfo &subInfo) {
  // The registry's own entry is looked up again because kemoAddRegSubInfo hands back only a code,
  // and the catch-up needs the entry with its virPubVersion. With virPubVersion 95 and version 100
  // the log shows (96,100) and number 5.
  RegSubEntry *sub = kemoFindSubInfobySid(table, subInfo.nodeId, subInfo.sid, subInfo.site);
  if (sub == nullptr) return -1;
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_PUB_SERV:diff version(%lu,%lu) number(%lu),site(%s),dbid(%d),table(%s),nid(%u),sid(%u).",
           static_cast<unsigned long>(sub->virPubVersion + 1), static_cast<unsigned long>(version),
           static_cast<unsigned long>(version - sub->virPubVersion), sub->site, subInfo.dbId,
           table->tableName, sub->nodeId, sub->sid);
  return procRegSubGapVersion(sub, version, subInfo.dbId, table->tableName);
}

// The registration and its version rules; g_pubMutex held. 0, 89 or -1.
int32_t kemoRegSubInfo(SubInfo *subInfo, bool first) {
  uint64_t current = 0;
  if (kemoGetPaxosVersion(subInfo->dbId, &current) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Read paxos version failed.");
    return -1;
  }
  // A new subscriber starts at the current version whatever its request said. The gap is then 0,
  // the version checks below pass, and the acknowledgement carries this same version back to the
  // client.
  if (first) {
    subInfo->dbPubVersion = current;
    subInfo->tablePubVersion = current;
  }
  // Must come before the subtraction below, which is unsigned: with current 10 and dbPubVersion 12
  // the difference would wrap to a huge number and be answered as 89 instead of -1.
  if (subInfo->dbPubVersion > current || subInfo->tablePubVersion > current) {
    KEMO_LOG(
        LOG_LEVEL_ERR,
        "KEMO_PUB_SERV:register version(dbPubVerson=%llu,tablePubVersion=%llu) above paxosVersion(%llu).",
        static_cast<unsigned long long>(subInfo->dbPubVersion),
        static_cast<unsigned long long>(subInfo->tablePubVersion), static_cast<unsigned long long>(current));
    return -1;
  }
  // The limit itself is already too far: at current version 5000 a client at 4000 (gap 1000) is
  // refused and one at 4001 (gap 999) is accepted. Only dbPubVersion counts here; tablePubVersion
  // has just the upper bound above.
  if (current - subInfo->dbPubVersion >= SUB_MAX_GAP) {
    KEMO_LOG(
        LOG_LEVEL_WARN,
        "KEMO_PUB_SERV:log version(site=%s,nid=%u,sid=%u,dbPubVerson:%llu, paxosVersion:%llu) gap too large.",
        subInfo->site, subInfo->nodeId, subInfo->sid, static_cast<unsigned long long>(subInfo->dbPubVersion),
        static_cast<unsigned long long>(current));
    return SUB_ERR_GAP_TOO_LARGE;
  }
  // No entry here fails the registration, whereas the Find lookups used for removal treat a
  // missing entry as nothing to do.
  SubDbEntry *dbEntry = kemoGetSubMgDbInfoByDbid(subInfo->dbId, subInfo->dbPubVersion);
  if (dbEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Table of DBid are OverFlow.");
    return -1;
  }
  SubTableEntry *table = kemoGetSubMgTabInfoByTab(dbEntry, subInfo->tableName);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Table of Tableid are OverFlow.");
    return -1;
  }
  int32_t ret = kemoAddRegSubInfo(table, subInfo, first);
  // Subscribing again is not an error, so a client may repeat its request. The function returns
  // before the catch-up step, so a repeat starts no second one.
  if (ret == SUB_ERR_REPEAT) {
    PUB_LOG_LIMITED(LOG_LEVEL_INFO, "KEMO_PUB_SERV:repeat registe dbid=%d,table=%s,site=%s,nid=%u,sid=%u",
                    subInfo->dbId, subInfo->tableName, subInfo->site, subInfo->nodeId, subInfo->sid);
    return 0;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:KEMO add dbid=%d,table=%s,site=%s,nid=%u,sid=%u", subInfo->dbId,
             subInfo->tableName, subInfo->site, subInfo->nodeId, subInfo->sid);
    return -1;
  }
  if (first) {
    PUB_LOG_LIMITED(LOG_LEVEL_INFO, "KEMO_PUB_SERV:this is first register.");
    return 0;
  }
  // Only a resubscription gets this far. A client at 95 with the current version at 100 is caught
  // up; one already at 100 needs nothing more than its registration.
  if (subInfo->dbPubVersion < current) return procSubGapVersion(table, current, *subInfo);
  PUB_LOG_LIMITED(
      LOG_LEVEL_INFO, "KEMO_PUB_SERV:register db version info(dbPubVerson=%llu,paxosVersion=%llu)",
      static_cast<unsigned long long>(subInfo->dbPubVersion), static_cast<unsigned long long>(current));
  return 0;
}

// Removes one subscription; g_pubMutex held.
void kemoDelSubInfo(const SubInfo &subInfo) {
  // A missing database or table is only logged. Nothing is returned, so an unsubscribe for
  // something never registered is still answered as a success.
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(subInfo.dbId);
  if (dbEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL DBid do not exist.");
    return;
  }
  SubTableEntry *table = kemoFindSubMgTabInfoByTab(dbEntry, subInfo.tableName);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL Tableid do not exist.");
    return;
  }
  kemoDelRegSubInfo(dbEntry, table, subInfo.nodeId, subInfo.sid, subInfo.site);
}

// Answers a subscribe with operation 9 {3, 51, 5, 17 the version the
// subscriber starts at, 18 0}; consumes the request; 0 or the failure.
int32_t kemoPostRegSubAckToClient(void *message, const SubInfo &subInfo) {
  ArchiveObj *archive = createArchiveObj();
  if (archive == nullptr) return -1;
  int32_t ret = OArchiveStartObjOper(archive, PUB_OP_SUBSCRIBE);
  if (ret == 0) {
    ret =
        OArchivePubInfo(archive, subInfo.dbId, subInfo.dbName, subInfo.tableName, subInfo.tablePubVersion, 0);
  }
  // If the answer could not be built, the request is freed here; otherwise it is handed to
  // postAckToSrcNode and must not be touched again.
  if (ret != 0) {
    freeRemoteProcessMsg(message);
  } else {
    ret = postAckToSrcNode(message, archive);
  }
  // The answer archive stays owned by this function and is freed whether or not it was posted.
  freeArchiveObj(archive);
  return ret;
}

// One entry of a resubscription.
int32_t kemoIArchAndRegSubInfoOfAllReg(ArchiveObj *archive, const char *site, const RpmInfo &sender) {
  // The operation code is read but not compared; opening the operation is what lets successive
  // calls walk through the entries of one request.
  uint64_t opcode = 0;
  if (IArchiveStartObjOper(archive, &opcode) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Get opCode failed.");
    return -1;
  }
  SubInfo subInfo;
  memset(&subInfo, 0, sizeof(subInfo));
  if (IArchiveSubinfo(archive, &subInfo) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Get sub info failed.");
    return -1;
  }
  if (IArchivePubNameInfo(archive, &subInfo.dbName) != 0) {
    archive->ops->clearError(archive);
  }
  // An entry whose epoch cannot be read is not refused here: the archive error is cleared and 0
  // goes to checkSessionEpoch, which decides.
  uint64_t epoch = 0;
  if (IArchiveSessionEpoch(archive, &epoch) != 0) {
    archive->ops->clearError(archive);
    epoch = 0;
  }
  if (!isSubInfoOfSender(subInfo, sender)) return -1;
  if (getRegisterDbId(&subInfo) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:get register Db id failed.");
    return -1;
  }
  // Tested after the name lookup, so it sees the final id: -100 is skipped, -99 goes on. Returning
  // 0 without registering lets the remaining entries of the request proceed, where an error code
  // would end the whole resubscription.
  if (subInfo.dbId < VIR_DB_ID_LIMIT) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: not find virdb info,maybe dbId:%d, dbName :%s had been deleted.",
             subInfo.dbId, subInfo.dbName);
    return 0;
  }
  if (getDbStoreTypeByDbId(subInfo.dbId) != KEMO_DB_STORE_DISK) {
    PUB_LOG_LIMITED(LOG_LEVEL_ERR, "KEMO_PUB_SERV:not disk db %d.", subInfo.dbId);
    return SUB_ERR_NOT_DISK;
  }
  uint8_t canRead = 0;
  // A failing call means there is no such database (3), while success with canRead at 0 means it
  // exists but cannot be read yet (4). Callers tell the two apart by code.
  if (checkDbInstCanReadById(subInfo.dbId, &canRead) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:db(%d) not exist.", subInfo.dbId);
    return SUB_ERR_NO_DB;
  }
  if (canRead == 0) {
    PUB_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO_PUB_SERV:db(%d) state check failed.", subInfo.dbId);
    return SUB_ERR_NOT_READABLE;
  }
  PUB_LOG_LIMITED(LOG_LEVEL_INFO,
                  "KEMO_PUB_SERV:regInfo(site=%s,node=%u,sid=%u,dbid=%d,vers=%lu),tbl=%s,vers=%lu,epoch=%lu.",
                  site, subInfo.nodeId, subInfo.sid, subInfo.dbId,
                  static_cast<unsigned long>(subInfo.dbPubVersion), subInfo.tableName,
                  static_cast<unsigned long>(subInfo.tablePubVersion), static_cast<unsigned long>(epoch));
  // The site comes from the message, not from the entry, and has to be in place before
  // registration because it is part of the key that identifies the subscriber.
  memcpy(subInfo.site, site, SUB_SITE_SIZE);
  // The session lock is taken here, before and never inside g_pubMutex.
  if (checkSessionEpoch(site, subInfo.nodeId, subInfo.sid, epoch) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:check session epoch failed, client session epoch=%llu.",
             static_cast<unsigned long long>(epoch));
    return SUB_ERR_SESSION_EPOCH;
  }
  // Locked per entry, not for the whole request: the next entry's registry, name and session
  // checks must run without g_pubMutex, and other registry work may come in between.
  std::lock_guard<std::mutex> guard(g_pubMutex);
  // Passing false keeps the versions the client sent, so the rules on versions above the current
  // one and on the gap take effect.
  int32_t ret = kemoRegSubInfo(&subInfo, false);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Reg sub info (site=%s,table=%s,nid=%u,sid=%u) failed.", site,
             subInfo.tableName, subInfo.nodeId, subInfo.sid);
  }
  return ret;
}
}  // namespace

namespace {

// The entry of a subscribe or unsubscribe request, checked against its
// sender, with the sender's site; unreadableLine when it cannot be read.
// 0, the reader's failure, or -1.
int32_t readSubEntry(void *message, ArchiveObj *archive, const char *unreadableLine, SubInfo *subInfo,
                     char site[RPM_SITE_NAME_LEN]) {
  // Cleared first so that fields the reader does not fill are zero rather than stack contents.
  memset(subInfo, 0, sizeof(*subInfo));
  int32_t ret = IArchiveSubinfo(archive, subInfo);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", unreadableLine);
    return ret;
  }
  if (IArchivePubNameInfo(archive, &subInfo->dbName) != 0) {
    archive->ops->clearError(archive);
  }
  RpmInfo sender;
  if (getSubSiteInfo(message, &sender, site) != 0 || !isSubInfoOfSender(*subInfo, sender)) return -1;
  // Overwrites whatever site the entry held with the sender's, so subscribe and unsubscribe
  // identify the client by the same source.
  memcpy(subInfo->site, site, SUB_SITE_SIZE);
  return 0;
}

}  // namespace

// Up to the acknowledgement the request is left untouched, so an error code may be returned and
// the caller can still answer it. Once the acknowledgement has been attempted the result is 0,
// even if posting failed.
int32_t kemoProcessRegSubInfo(void *message, ArchiveObj *archive) {
  SubInfo subInfo;
  char site[RPM_SITE_NAME_LEN] = "";
  int32_t ret = readSubEntry(message, archive, "KEMO_PUB_SERV:IArchive sub info fail.", &subInfo, site);
  if (ret != 0) return ret;
  if (getRegisterDbId(&subInfo) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:get register Db id failed.");
    return -1;
  }
  if (getDbStoreTypeByDbId(subInfo.dbId) != KEMO_DB_STORE_DISK) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:not disk db.");
    return SUB_ERR_NOT_DISK;
  }
  uint8_t canRead = 0;
  if (checkDbInstCanReadById(subInfo.dbId, &canRead) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:db(%d) not exist.", subInfo.dbId);
    return SUB_ERR_NO_DB;
  }
  if (canRead == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_PUB_SERV:db(%d) state check failed.", subInfo.dbId);
    return SUB_ERR_NOT_READABLE;
  }
  // Takes the index lock, so it has to stay ahead of the g_pubMutex block below. Resubscription
  // entries are not put through this check.
  if (!kemoCheckSubRegExist(subInfo)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:SubReg is Not exit in db %d, table %s.", subInfo.dbId,
             subInfo.tableName);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_PUB_SERV:KEMO Serv receive register "
           "info(site=%s,node=%u,sid=%u,dbid=%d,vers=%lu,tbl=%s,vers=%lu)",
           site, subInfo.nodeId, subInfo.sid, subInfo.dbId, static_cast<unsigned long>(subInfo.dbPubVersion),
           subInfo.tableName, static_cast<unsigned long>(subInfo.tablePubVersion));
  {
    // The scope ends before the acknowledgement is sent. The failure path below locks g_pubMutex
    // again, and std::mutex is not recursive, so holding it across the post would deadlock.
    std::lock_guard<std::mutex> guard(g_pubMutex);
    ret = kemoRegSubInfo(&subInfo, true);
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Reg sub info (site=%s,dbid=%d,table=%s,node=%u, sid=%u) failed.",
             site, subInfo.dbId, subInfo.tableName, subInfo.nodeId, subInfo.sid);
    return ret;
  }
  if (kemoPostRegSubAckToClient(message, subInfo) != 0) {
    // The client was not told: it holds no subscription.
    std::lock_guard<std::mutex> guard(g_pubMutex);
    kemoDelSubInfo(subInfo);
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:Reg sub info (site=%s,dbid=%d,table=%s,node=%u,sid=%u,pubVer=%llu) ack failed.",
             site, subInfo.dbId, subInfo.tableName, subInfo.nodeId, subInfo.sid,
             static_cast<unsigned long long>(subInfo.tablePubVersion));
  }
  return 0;
}

// Needs only a readable entry, a matching sender and a resolvable name. Store type, readability
// and the conflict index are not consulted, so a client can unsubscribe while its database is not
// readable.
int32_t kemoProcessDelSubInfo(void *message, ArchiveObj *archive) {
  SubInfo subInfo;
  char site[RPM_SITE_NAME_LEN] = "";
  int32_t ret = readSubEntry(
      message, archive, "KEMO_PUB_SERV:proc del sub Info msg failed, get archiveObj failed.", &subInfo, site);
  if (ret != 0) return ret;
  if (getRegisterDbId(&subInfo) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:get register dbid from dbname(%s) failed.", subInfo.dbName);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO,
           "KEMO_PUB_SERV:KEMO Serv receive cancel register info(node=%u,sid=%u,dbid=%d,tbl=%s,vers=%lu)",
           subInfo.nodeId, subInfo.sid, subInfo.dbId, subInfo.tableName,
           static_cast<unsigned long>(subInfo.tablePubVersion));
  {
    std::lock_guard<std::mutex> guard(g_pubMutex);
    kemoDelSubInfo(subInfo);
  }
  // A failed reply is only logged: the subscription is already gone and the request consumed, so
  // returning an error would invite the caller to handle the message again.
  if (servReplyProcessResult(0, message, PUB_OP_UNSUBSCRIBE) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_PUB_SERV:Del sub info (site=%s,dbid=%d,table=%s,nId=%u,sid=%u)send client failed.", site,
             subInfo.dbId, subInfo.tableName, subInfo.nodeId, subInfo.sid);
  }
  return 0;
}

int32_t kemoProcessAddAllRegSubInfo(void *message, ArchiveObj *archive) {
  RpmInfo sender;
  char site[RPM_SITE_NAME_LEN] = "";
  uint32_t count = 0;
  // Sender and site are read once and applied to all entries, so every entry is checked against
  // the same sender.
  if (getSubSiteInfo(message, &sender, site) != 0 || getArchiveObjOperNum(archive, &count) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:resubscribe failed, get archiveObj oper num ERROR.");
    return -1;
  }
  // Puts the archive back at its first operation, which the loop relies on to read exactly count
  // entries from the start.
  mvArchiveObjFristOperPos(archive);
  // Stops at the first failure: if the second of three entries returns 89, the first stays
  // registered, the third is not read, and 89 goes to the caller with no reply sent here. A count
  // of 0 registers nothing and is answered as a success.
  for (uint32_t i = 0; i < count; ++i) {
    int32_t ret = kemoIArchAndRegSubInfoOfAllReg(archive, site, sender);
    if (ret != 0) {
      PUB_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO_PUB_SERV:Add Reg sub is failed.");
      return ret;
    }
  }
  if (servReplyProcessResult(0, message, PUB_OP_ALL_SUBSCRIBE) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:ALL Reg sub info send to client failed.");
  }
  return 0;
}

int32_t kemoDelSubInfoByTable(int32_t dbId, const char *tableName) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:KEMO Serv receive cancel register info(dbid=%d,tbl=%s)", dbId,
           tableName != nullptr ? tableName : "");
  // Taken here, so the caller must not already hold g_pubMutex. A database or table without
  // subscriptions is a normal case and also gives 0.
  std::lock_guard<std::mutex> guard(g_pubMutex);
  SubDbEntry *dbEntry = kemoFindSubMgDbInfoByDbid(dbId);
  if (dbEntry == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL DBid(%d) do not exist.", dbId);
    return 0;
  }
  SubTableEntry *table = kemoFindSubMgTabInfoByTab(dbEntry, tableName);
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL Table(%s) do not exist.",
             tableName != nullptr ? tableName : "");
    return 0;
  }
  // Works on the whole table entry, not on one client as kemoDelRegSubInfo does.
  kemoDelRegSubInfoByTable(dbEntry, table);
  return 0;
}

int32_t kemoSyncProcessDelSubInfo(const char *site, uint16_t nodeId, uint16_t sid) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
#ifdef KEMO_TEST_HOOKS
  // Loaded once into a local, so a concurrent reset to null cannot come between the test and the
  // call. The hook runs with g_pubMutex held and must not call anything that locks it.
  if (auto hook = s_delSubHook.load(); hook != nullptr) {
    hook(site, nodeId, sid);
  }
#endif
  kemoDelSubRegister(site, nodeId, sid);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
// Null switches the hook off, but a removal that has already loaded the old pointer may still call
// it after this returns.
void pubTestSetDelSubHook(void (*hook)(const char *site, uint16_t nodeId, uint16_t sid)) {
  s_delSubHook.store(hook);
}
#endif
