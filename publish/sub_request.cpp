// Subscription requests of clients, run on the manage-queue worker. For now no
// subscription can be registered: subscribe answers "no such database",
// unsubscribe cannot resolve one, and resubscribe-all runs each entry's
// checks (items, sender, database, session epoch) and then fails at the
// registration. No state yet; registry work takes g_pubMutex.
#include "publish/sub_request.h"

#include <atomic>
#include <mutex>

#include <cstring>

#include "instance/inst_manager.h"
#include "instance/inst_runtime.h"
#include "messaging/pub_payload.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "publish/pub_manager.h"
#include "publish/session.h"
#include "syslib/rpm/rpm.h"

#define PUB_LOG_LIMITED(level, ...) \
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, (level), KEMO_LOG_CODE, __VA_ARGS__)

namespace {
constexpr int32_t SUB_ERR_NO_DB = 3;
constexpr uint64_t KEMO_RESUBSCRIBE_OPCODE = 11;
constexpr int32_t SUB_ERR_NOT_DISK = 12;
constexpr int32_t SUB_ERR_NOT_READABLE = 4;
constexpr int32_t SUB_ERR_SESSION_EPOCH = 92;
constexpr int32_t VIR_DB_ID_LIMIT = -99;  // ids below it name virtual databases
#ifdef KEMO_TEST_HOOKS
std::atomic<void (*)(const char *, uint16_t, uint16_t)> s_delSubHook{nullptr};
#endif

// A name other than the default one replaces the id of item 3.
int32_t getRegisterDbId(SubInfo *subInfo) {
  if (strcmp(subInfo->dbName, KEMO_DB_DEFAULT_NAME) == 0) {
    return 0;
  }
  if (getDbIdByDbName(&subInfo->dbId, subInfo->dbName) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:get DB id by db name failed.");
    return -1;
  }
  return 0;
}

// One entry of a resubscription. The subscriber is the sender: an entry that
// names another node or sid is refused.
int32_t kemoIArchAndRegSubInfoOfAllReg(ArchiveObj *archive, const char *site, const RpmInfo &sender) {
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
  uint64_t epoch = 0;
  if (IArchiveSessionEpoch(archive, &epoch) != 0) {
    archive->ops->clearError(archive);
    epoch = 0;
  }
  if (subInfo.nodeId != sender.srcNodeId || subInfo.sid != sender.srcSid) {
    PUB_LOG_LIMITED(LOG_LEVEL_ERR,
                    "KEMO_PUB_SERV:sub info(node=%u,sid=%u) is not its sender(node=%u,sid=%u).",
                    subInfo.nodeId, subInfo.sid, sender.srcNodeId, sender.srcSid);
    return -1;
  }
  if (getRegisterDbId(&subInfo) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:get register Db id failed.");
    return -1;
  }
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
  memcpy(subInfo.site, site, SUB_SITE_SIZE);
  // The session lock is taken here, before and never inside g_pubMutex.
  if (checkSessionEpoch(site, subInfo.nodeId, subInfo.sid, epoch) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:check session epoch failed, client session epoch=%llu.",
             static_cast<unsigned long long>(epoch));
    return SUB_ERR_SESSION_EPOCH;
  }
  // LEAST VERSION, to be completed with the subscription registry: the
  // registration under g_pubMutex cannot be made yet.
  std::lock_guard<std::mutex> guard(g_pubMutex);
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:Reg sub info (site=%s,table=%s,nid=%u,sid=%u) failed.", site,
           subInfo.tableName, subInfo.nodeId, subInfo.sid);
  return -1;
}
}  // namespace

int32_t kemoProcessRegSubInfo(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return SUB_ERR_NO_DB;
}

int32_t kemoProcessDelSubInfo(void *message, ArchiveObj *archive) {
  (void)message;
  (void)archive;
  return -1;
}

int32_t kemoProcessAddAllRegSubInfo(void *message, ArchiveObj *archive) {
  RpmInfo sender;
  memset(&sender, 0, sizeof(sender));
  char site[RPM_SITE_NAME_LEN] = "";
  uint32_t count = 0;
  if (getRpmInfo(message, &sender) != 0 || getRPMSiteInfoFromRpmMsg(message, site) != 0 ||
      getArchiveObjOperNum(archive, &count) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:resubscribe failed, get archiveObj oper num ERROR.");
    return -1;
  }
  site[RPM_SITE_NAME_LEN - 1] = '\0';
  mvArchiveObjFristOperPos(archive);
  for (uint32_t i = 0; i < count; ++i) {
    int32_t ret = kemoIArchAndRegSubInfoOfAllReg(archive, site, sender);
    if (ret != 0) {
      PUB_LOG_LIMITED(LOG_LEVEL_WARN, "KEMO_PUB_SERV:Add Reg sub is failed.");
      return ret;
    }
  }
  if (servReplyProcessResult(0, message, KEMO_RESUBSCRIBE_OPCODE) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_SERV:ALL Reg sub info send to client failed.");
  }
  return 0;
}

// LEAST VERSION, to be completed with the subscription registry: no
// database has an entry yet.
int32_t kemoDelSubInfoByTable(int32_t dbId, const char *tableName) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:KEMO Serv receive cancel register info(dbid=%d,tbl=%s)", dbId,
           tableName != nullptr ? tableName : "");
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_PUB_SERV:Table of DEL DBid(%d) do not exist.", dbId);
  return 0;
}

// LEAST VERSION, to be completed with the subscription registry: no client
// has a subscription yet, so there is nothing to remove.
int32_t kemoSyncProcessDelSubInfo(const char *site, uint16_t nodeId, uint16_t sid) {
  std::lock_guard<std::mutex> guard(g_pubMutex);
#ifdef KEMO_TEST_HOOKS
  if (auto hook = s_delSubHook.load(); hook != nullptr) {
    hook(site, nodeId, sid);
  }
#else
  (void)site;
  (void)nodeId;
  (void)sid;
#endif
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void pubTestSetDelSubHook(void (*hook)(const char *site, uint16_t nodeId, uint16_t sid)) {
  s_delSubHook.store(hook);
}
#endif
