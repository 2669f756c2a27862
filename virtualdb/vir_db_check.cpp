// Request interception and checks: the two dispatch tables, the check and
// conflict queues with their threads (one state record, s_check, made in
// init and torn down in exit), and what a check result becomes. The
// interception runs on the bus's request threads; checks on the check
// thread; the registry is read and changed under its lock per lookup.
#include "virtualdb/vir_db_check.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "instance/inst_manager.h"
#include "messaging/dbctl_payload.h"
#include "messaging/pub_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/serv_reply.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/serv_state.h"
#include "syslib/archive/archive.h"
#include "syslib/queue/cluster_queue.h"
#include "syslib/rpm/rpm.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_ctrl.h"
#include "virtualdb/vir_db_state.h"

namespace {

// Takes requests that concern virtual databases off the bus threads and settles them on one check
// thread. An interceptor chosen by opcode decodes the payload and either leaves the message to the
// caller, with taken 0, or queues a request that then holds it. The check thread runs the matching
// check: a pass becomes an event for the database id, a busy result waits in the conflict queue,
// and other results are answered. The conflict thread feeds waiting requests back after a pause.
// Init builds the queues before the threads start; exit joins both threads before destroying the
// queues.
constexpr int32_t KEMO_SUB_DB_BY_NAME = 888888;
constexpr uint16_t KEMO_SERV_STATE_UPGRADE = 6;
constexpr uint64_t OP_SUBSCRIBE = 9;
constexpr uint64_t OP_RESUBSCRIBE = 11;
constexpr uint64_t OP_UNSUBSCRIBE = 14;
constexpr uint64_t OP_SCAN = 25;
constexpr uint64_t OP_SET = 45;
constexpr uint64_t OP_SUB_FAIL_REPLY = 10;

// The queues and semaphore are shared by the request threads, the check thread and the conflict
// thread. The started flags tell exit which threads to join, so a half-finished init can be torn
// down by the same function.
struct CheckState {
  CLUSTER_QUEUE *checkQueue = nullptr;
  CLUSTER_QUEUE *conflictQueue = nullptr;
  sem_t checkSem{};  // g_virDbCheckSem: one post per queued request
  pthread_t checkThread{};
  pthread_t conflictThread{};
  bool checkStarted = false;
  bool conflictStarted = false;
  std::atomic<bool> checkExit{false};     // g_virDbCheckThreadExitFlag
  std::atomic<bool> conflictExit{false};  // g_virDbCheckConflictThreadExitFlag
  // Read by init alone; when false the queues and semaphore are made but nothing drains them.
  bool startThreads = true;
  std::atomic<void (*)(uint32_t)> pause{nullptr};
};
CheckState s_check;

// ---- taking a request -----------------------------------------------------------------------

// Queues a check request for message; 0 with taken set, or -1 (nothing
// queued, the message the caller's).
int32_t queueCheckReq(uint16_t type, void *message, uint32_t length, const char *dbType, int32_t dbId,
                      const char *dbName, uint8_t *taken) {
  auto *req = static_cast<VirDbCheckReq *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbCheckReq))));
  if (req == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: malloc mem failed.");
    return -1;
  }
  // Zeroing starts retryCount at 0 and leaves dbType and dbName as empty strings when the caller
  // passes null.
  memset(req, 0, sizeof(*req));
  req->reqType = type;
  // The pointer is stored, not the bytes, so after a successful add the message must stay alive
  // until the request is answered or its context takes it over.
  req->msg = message;
  req->msgLen = length;
  req->dbId = dbId;
  // The strings are copied, cut to the field size if longer, because the caller's archive is freed
  // when its interceptor returns, possibly before the check thread runs.
  if (dbType != nullptr) (void)snprintf(req->dbType, sizeof(req->dbType), "%s", dbType);
  if (dbName != nullptr) (void)snprintf(req->dbName, sizeof(req->dbName), "%s", dbName);
  CLUSTER_QUEUE *queue = s_check.checkQueue;
  int32_t ret = queue == nullptr ? CLUSTER_QUEUE_ERR_PARAM : CLUSTER_QUEUE_Add(queue, req);
  if (ret != CLUSTER_QUEUE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "Add operation to Kemo Check queue failed.ret:%d", ret);
    // The message is not answered here: taken stays 0 and the caller still has it.
    freeKemoMemSub(req);
    return -1;
  }
  (void)sem_post(&s_check.checkSem);
  *taken = 1;
  return 0;
}

// The deserialised payload of a request, freed when it goes out of scope.
struct Payload {
  ArchiveObj *archive;
  Payload(void *message, uint32_t length) : archive(deserArchiveObj(message, length)) {}
  ~Payload() { freeArchiveObj(archive); }
  // A copy would free the same archive twice, so copying is ruled out.
  Payload(const Payload &) = delete;
  Payload &operator=(const Payload &) = delete;
};

bool isOrdinaryDbName(const char *name) { return getDbInstByDbName(name) != -1; }

// Takes a create only if its mode is 1, it is not a view and its type supports virtual databases.
// Other well-formed creates return 0 with taken still 0, which leaves them to the ordinary path; a
// payload that cannot be decoded returns -1.
int32_t isCreateVirDb(void *message, uint32_t length, uint8_t *taken) {
  Payload payload(message, length);
  if (payload.archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:get create db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  const char *name = nullptr;
  const char *type = nullptr;
  int32_t viewFlag = 0;
  const char *parent = nullptr;
  int32_t viewMode = 0;
  const char *tables = nullptr;
  int32_t mode = 0;
  if (IArchiveCreateDBDes(payload.archive, &name, &type) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR: get create db des from archive buff fail, can not get storage type and db name");
    return -1;
  }
  if (IArchiveCreateViewDBDes(payload.archive, &viewFlag, &parent, &viewMode, &tables) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "KEMO_VIR: get create view db des from archive buff fail, can not get storage type and db name");
    return -1;
  }
  if (IArchiveCreateDBVirModeDes(payload.archive, &mode) != 0) {
    KEMO_LOG(
        LOG_LEVEL_WARN,
        "KEMO_VIR: get create rv db mode des from archive buff fail, can not get storage type and db name");
    return -1;
  }
  // For example, mode 1 with viewFlag 1 returns 0 here, as does mode 0 with any viewFlag.
  if (mode != 1 || viewFlag == 1) return 0;
  bool supported = false;
  if (isDbTypeSupportVirDb(type, &supported) != 0) return -1;
  if (!supported) return 0;
  return queueCheckReq(DBCTL_OP_CREATE_DB, message, length, type, 0, name, taken);
}

// Any name that no ordinary database has is taken, even one that exists nowhere. The check then
// reports it as not existing, so this thread needs no look at the virtual registry.
int32_t isDeleteVirDb(void *message, uint32_t length, uint8_t *taken) {
  Payload payload(message, length);
  const char *name = nullptr;
  if (payload.archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get delete db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  if (getDelDbDesArch(payload.archive, &name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN,
             "get delete db des from archive buff fail, can not get storage type and db name");
    return -1;
  }
  if (isOrdinaryDbName(name)) return 0;
  return queueCheckReq(DBCTL_OP_DELETE_DB, message, length, nullptr, 0, name, taken);
}

// Selects by name as delete does: an unknown name is queued as well, and the open check answers
// it.
int32_t isOpenVirDb(void *message, uint32_t length, uint8_t *taken) {
  Payload payload(message, length);
  const char *name = nullptr;
  if (payload.archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get open db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  if (IArchiveOpenDBDes(payload.archive, &name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get open db des from archive buff fail, can not get db name");
    return -1;
  }
  if (isOrdinaryDbName(name)) return 0;
  return queueCheckReq(DBCTL_OP_OPEN_DB, message, length, nullptr, 0, name, taken);
}

// The payload carries an id and no name, so the request is queued with an empty dbName and its
// check looks the record up by id.
int32_t isCloseVirDb(void *message, uint32_t length, uint8_t *taken) {
  Payload payload(message, length);
  int32_t dbId = 0;
  if (payload.archive == nullptr || IArchiveDBIdDes(payload.archive, &dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: get db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  if (!isOperVirDbById(dbId)) return 0;
  return queueCheckReq(DBCTL_OP_CLOSE_DB, message, length, nullptr, dbId, nullptr, taken);
}

// Positions archive at its first operation of opcode; 1 found, 0 none, -1
// when the operations cannot be walked.
int32_t findFirstOper(ArchiveObj *archive, uint64_t opcode) {
  uint32_t count = 0;
  if (getArchiveObjOperNum(archive, &count) != ARCHIVE_OK) return -1;
  // The walk starts from the first operation whatever was read before, and stops right after the
  // matching operation is started, so the caller can read that operation's value next.
  mvArchiveObjFristOperPos(archive);
  for (uint32_t i = 0; i < count; i++) {
    uint64_t current = 0;
    if (IArchiveStartObjOper(archive, &current) != ARCHIVE_OK) return -1;
    if (current == opcode) return 1;
  }
  return 0;
}

// A scan without a database id operation is left to the ordinary path; an id that belongs to no
// virtual database is left there too.
int32_t isScanVirDb(void *message, uint32_t length, uint8_t *taken) {
  Payload payload(message, length);
  if (payload.archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: KEMO server proc client scan req fail, deserialize data failed.");
    return -1;
  }
  int32_t found = findFirstOper(payload.archive, SCAN_OP_DBID);
  if (found < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get scan isolation level from archive failed, get opnum failed.");
    return -1;
  }
  if (found == 0) return 0;
  int32_t dbId = 0;
  if (IArchiveDBIdDes(payload.archive, &dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: KEMO server parse db id fail, get db id from archive fail.");
    return -1;
  }
  if (!isOperVirDbById(dbId)) return 0;
  return queueCheckReq(OP_SCAN, message, length, nullptr, dbId, nullptr, taken);
}

// The archive lies inside a wrapper that parseClientSetReq opens, and parseClientSetReqEnd must
// follow every successful parse. That is why failures after it are kept in ret instead of
// returning at once.
int32_t isSetVirDb(void *message, uint32_t length, uint8_t *taken) {
  void *data = nullptr;
  uint32_t dataLength = 0;
  int32_t ret = parseClientSetReq(message, length, &data, &dataLength);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: kemo server parse clientSetReq fail, can not deserialize buff.");
    return ret;
  }
  int32_t dbId = 0;
  {
    // The inner block frees the archive before parseClientSetReqEnd is given the data it was
    // deserialised from.
    Payload payload(data, dataLength);
    int32_t found = payload.archive == nullptr ? -1 : findFirstOper(payload.archive, SET_OP_DBID);
    if (found > 0 && getSetDBIdFromArch(payload.archive, &dbId) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: Get DBID from archive failed.");
      found = -1;
    }
    if (found < 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:Get ops number failed.");
      ret = -1;
    } else if (found == 0) {
      dbId = 0;
    }
  }
  // This runs before the request is queued: once queued, the message may already be in use on the
  // check thread.
  parseClientSetReqEnd(message, data);
  if (ret != 0 || !isOperVirDbById(dbId)) return ret;
  return queueCheckReq(OP_SET, message, length, nullptr, dbId, nullptr, taken);
}

// A subscription of the current operation: its target, and whether it is a
// virtual database's (by id, or by a name no ordinary database has).
struct SubTarget {
  SubInfo info;
  bool isVirtual;
};

// Fills target from the archive's current operation; a non-zero result means the subscription
// itself could not be read.
int32_t readSubTarget(ArchiveObj *archive, SubTarget *target) {
  int32_t ret = IArchiveSubinfo(archive, &target->info);
  if (ret != 0) return ret;
  // The name is optional. Clearing the archive's error keeps a missing name from failing the reads
  // that follow, such as the next entry of a resubscribe.
  if (IArchivePubNameInfo(archive, &target->info.dbName) != 0) archive->ops->clearError(archive);
  // Id 888888 means the subscription names its database, so the name decides; with another id,
  // such as 5, the name is ignored and the id decides.
  target->isVirtual = target->info.dbId == KEMO_SUB_DB_BY_NAME ? !isOrdinaryDbName(target->info.dbName)
                                                               : isOperVirDbById(target->info.dbId);
  return 0;
}

// Subscription identity is the sender's: a payload naming another client is refused.
bool namesSender(void *message, const SubInfo &info) {
  RpmInfo rpm{};
  // A message whose sender cannot be read counts as not matching, so it is refused too.
  if (getRpmInfo(message, &rpm) != 0) return false;
  if (rpm.srcNodeId == info.nodeId && rpm.srcSid == info.sid) return true;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: subscription of node %u sid %u sent by node %u sid %u refused.",
           static_cast<unsigned>(info.nodeId), static_cast<unsigned>(info.sid),
           static_cast<unsigned>(rpm.srcNodeId), static_cast<unsigned>(rpm.srcSid));
  return false;
}

// Shared by subscribe and unsubscribe, which differ in the queued type and the log text. The
// sender is compared only for virtual targets; subscriptions to ordinary databases return 0 before
// that.
int32_t isSubOrUnsubVirDb(uint16_t type, void *message, uint32_t length, uint8_t *taken) {
  Payload payload(message, length);
  if (payload.archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: KEMO server proc client reg sub req fail, deserialize data failed.");
    return -1;
  }
  SubTarget target{};
  int32_t ret = readSubTarget(payload.archive, &target);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, type == OP_SUBSCRIBE
                                 ? "KEMO_VIR: IArchive sub info fail."
                                 : "KEMO_VIR:proc del sub Info msg failed, get archiveObj failed.");
    return ret;
  }
  if (!target.isVirtual) return 0;
  if (!namesSender(message, target.info)) return -1;
  return queueCheckReq(type, message, length, nullptr, target.info.dbId, target.info.dbName, taken);
}

int32_t isRegSubVirDb(void *message, uint32_t length, uint8_t *taken) {
  return isSubOrUnsubVirDb(OP_SUBSCRIBE, message, length, taken);
}
int32_t isDelSubVirb(void *message, uint32_t length, uint8_t *taken) {
  return isSubOrUnsubVirDb(OP_UNSUBSCRIBE, message, length, taken);
}

// Resubscribe: the first virtual entry makes the whole message virtual.
int32_t isSyncRegSubVirDb(void *message, uint32_t length, uint8_t *taken) {
  // Every entry is read before deciding, so one unreadable entry fails the whole message even if a
  // virtual one came earlier.
  Payload payload(message, length);
  uint32_t count = 0;
  if (payload.archive == nullptr || getArchiveObjOperNum(payload.archive, &count) != ARCHIVE_OK) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:resubscribe failed, get archiveObj oper num ERROR.");
    return -1;
  }
  mvArchiveObjFristOperPos(payload.archive);
  bool fromSender = true;
  SubTarget first{};
  for (uint32_t i = 0; i < count; i++) {
    uint64_t opcode = 0;
    SubTarget target{};
    if (IArchiveStartObjOper(payload.archive, &opcode) != ARCHIVE_OK ||
        readSubTarget(payload.archive, &target) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: Get  op failed.");
      return -1;
    }
    // Once one entry names another client this stays false, and later entries are not compared
    // again.
    fromSender = fromSender && namesSender(message, target.info);
    if (target.isVirtual && !first.isVirtual) first = target;
  }
  if (!first.isVirtual) return 0;
  // The refusal waits until a virtual entry is known. With entries ordinary then virtual, a
  // mismatch in the ordinary one still refuses the message; with ordinary entries alone, the
  // message goes on to the ordinary path.
  if (!fromSender) return -1;
  return queueCheckReq(OP_RESUBSCRIBE, message, length, nullptr, first.info.dbId, first.info.dbName, taken);
}

// Pairs a bus opcode with its interceptor, which returns 0 or -1-style errors and sets taken when
// the message has been queued.
struct MsgDispatchRow {
  uint64_t opcode;
  int32_t (*intercept)(void *message, uint32_t length, uint8_t *taken);
};
// Each opcode here needs a row in checkOpsDispatch as well; without one, a queued request would be
// dropped with -1.
constexpr MsgDispatchRow msgDispatch[] = {
    {DBCTL_OP_CREATE_DB, isCreateVirDb},
    {DBCTL_OP_DELETE_DB, isDeleteVirDb},
    {DBCTL_OP_OPEN_DB, isOpenVirDb},
    {DBCTL_OP_CLOSE_DB, isCloseVirDb},
    {OP_SCAN, isScanVirDb},
    {OP_SET, isSetVirDb},
    {OP_SUBSCRIBE, isRegSubVirDb},
    {OP_UNSUBSCRIBE, isDelSubVirb},
    {OP_RESUBSCRIBE, isSyncRegSubVirDb},
};

// ---- checks ---------------------------------------------------------------------------------

// The record found by req's name (or id), its state; -1 state when none.
struct Found {
  // False when no record matched; the other fields are then zero and the name is empty.
  bool exists;
  int32_t virDbId;
  uint32_t status;
  char name[KEMO_VIR_FIELD_SIZE];
};

// Copies the record while the read lock is held, because the pointer from the registry may no
// longer be valid once another thread can change the list. The caller works on a copy whose status
// may already be out of date.
Found lookUp(const VirDbCheckReq *req, bool byName) {
  Found found{};
  readLockVirDbInfoList();
  const VirDbInfo *info = byName ? getVirDbInfoByName(req->dbName) : getVirDbInfoByDbId(req->dbId);
  if (info != nullptr) {
    found = {true, info->virDbId, info->status, {}};
    memcpy(found.name, info->virDbName, sizeof(found.name));
  }
  unLockVirDbInfoList();
  return found;
}

bool bySubName(const VirDbCheckReq *req) { return req->dbId == KEMO_SUB_DB_BY_NAME; }

// Logs the transitional status and returns the one code that startCheckOpsFromVirDbCheckQueue
// retries.
int32_t busy(const Found &found) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: dbname:%s,status:%d,return doing", found.name,
           static_cast<int>(found.status));
  return KEMO_VIR_CHECK_BUSY;
}

// On success a new record in INIT status is in the registry and req->dbId holds its id. Until that
// record becomes CREATED, later requests for the same name get a busy result and wait.
int32_t processVirDbCreateDBReqCheck(VirDbCheckReq *req) {
  // A missing real database of this type counts as busy, not as an error, so the create is retried
  // while one may still appear.
  if (!isVirManagerCanWrite() || getRealDbCntByDbType(req->dbType) == 0) return KEMO_VIR_CHECK_BUSY;
  // During an upgrade, creates are refused for types other than DLMDB; this is final and not
  // retried.
  if (getKemoServState() == KEMO_SERV_STATE_UPGRADE &&
      kemoStrncmp(req->dbType, "DLMDB", KEMO_VIR_FIELD_SIZE) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:Not support create db(%s) when sys is on upgrade status.",
             req->dbName);
    return KEMO_VIR_CHECK_UPGRADE;
  }
  if (isOrdinaryDbName(req->dbName)) {  // a virtual name never shadows an ordinary database
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: dbname:%s is exist", req->dbName);
    return KEMO_VIR_CHECK_EXIST;
  }
  Found found = lookUp(req, true);
  if (found.exists) {
    req->dbId = found.virDbId;
    // A record in another status may be on its way in or out. If it is removed before the retries
    // run out, the create can still succeed.
    if (found.status != KEMO_VIR_DB_STATUS_CREATED) return busy(found);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: dbname:%s is exist", req->dbName);
    return KEMO_VIR_CHECK_EXIST;
  }
  if (isVirDbNumReachMax(req->dbType)) return KEMO_VIR_CHECK_FULL;
  auto *info = static_cast<VirDbInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(VirDbInfo))));
  if (info == nullptr) return -1;
  memset(info, 0, sizeof(*info));
  info->status = KEMO_VIR_DB_STATUS_INIT;
  (void)snprintf(info->virDbName, sizeof(info->virDbName), "%s", req->dbName);
  (void)snprintf(info->dbType, sizeof(info->dbType), "%s", req->dbType);
  // Both assignments must succeed before the record is published; on failure it is still private
  // to this function and is simply freed.
  if (assignRealDbInfoByType(req->dbType, &info->realDbId, info->realDbName) != 0 ||
      assignVirDbIdByType(&info->virDbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: assign realdb id failed.dbname:%s", req->dbName);
    freeKemoMemSub(info);
    return -1;
  }
  // undoCheck removes the record by this id if the event cannot be queued.
  req->dbId = info->virDbId;
  writeLockVirDbInfoList();
  (void)addVirDbInfoToList(info);
  unLockVirDbInfoList();
  return 0;
}

// Finds the record and marks it DELETING under one write lock, so no other thread can change its
// status between the test and the update. Later requests for this database then see a status other
// than CREATED and are told to wait.
int32_t processVirDeleteDBReqCheck(VirDbCheckReq *req) {
  if (!isVirManagerCanWrite()) return KEMO_VIR_CHECK_BUSY;
  if (getKemoServState() == KEMO_SERV_STATE_UPGRADE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR:Not support delete db when sys is on upgrade status.");
    return -1;
  }
  int32_t ret = 0;
  writeLockVirDbInfoList();
  VirDbInfo *info = getVirDbInfoByName(req->dbName);
  if (info == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: dbname:%s is not exist", req->dbName);
    ret = KEMO_VIR_CHECK_NOT_EXIST;
  } else {
    req->dbId = info->virDbId;
    // Only a CREATED record may move to DELETING. A second delete arriving meanwhile gets busy,
    // and once the record is gone its retry ends in not-exist.
    if (info->status == KEMO_VIR_DB_STATUS_CREATED) {
      (void)updateVirDbStatus(info->virDbId, KEMO_VIR_DB_STATUS_DELETING);
    } else {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: dbname:%s,status:%d,return doing", info->virDbName,
               static_cast<int>(info->status));
      ret = KEMO_VIR_CHECK_BUSY;
    }
  }
  unLockVirDbInfoList();
  return ret;
}

// Like lookUp, but also copies the type, which the vask lookup needs after the lock has been
// released.
int32_t processOpenVirDBReqCheck(VirDbCheckReq *req) {
  if (!isVirManagerCanRead()) return KEMO_VIR_CHECK_BUSY;
  char dbType[KEMO_VIR_FIELD_SIZE] = {};
  readLockVirDbInfoList();
  const VirDbInfo *info = getVirDbInfoByName(req->dbName);
  Found found{};
  if (info != nullptr) {
    found = {true, info->virDbId, info->status, {}};
    memcpy(found.name, info->virDbName, sizeof(found.name));
    memcpy(dbType, info->dbType, sizeof(dbType));
  }
  unLockVirDbInfoList();
  if (!found.exists) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO_VIR: dbname:%s is not exist", req->dbName);
    return KEMO_VIR_CHECK_NOT_EXIST;
  }
  // A registered record is not enough: if its type is absent from vask the open is answered as not
  // existing, and this is tested before the status so it is not retried.
  if (isDBTypeExist(dbType) != 1) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO server not find db info from vask(DB name = %s,type = %s).", req->dbName, dbType);
    return KEMO_VIR_CHECK_NOT_EXIST;
  }
  if (found.status != KEMO_VIR_DB_STATUS_CREATED) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "KEMO_VIR: dbname:%s,status:%d,return doing", found.name,
                     static_cast<int>(found.status));
    return KEMO_VIR_CHECK_BUSY;
  }
  // From here the id identifies the database, since the event is queued by id while the open
  // request carried a name.
  req->dbId = found.virDbId;
  return 0;
}

// Close, scan, write, subscribe, unsubscribe and resubscribe: readable (or
// writable), then the record by id (by name for id 888888).
int32_t checkExisting(VirDbCheckReq *req, bool needWrite, bool byName, int32_t notExist) {
  // Writes need NORMAL, reads also pass in RECOVER. In status 1 a scan goes on to the lookup while
  // a set is sent to wait.
  if (needWrite ? !isVirManagerCanWrite() : !isVirManagerCanRead()) return KEMO_VIR_CHECK_BUSY;
  Found found = lookUp(req, byName);
  if (!found.exists) {
    // A missing target is an expected case for unsubscribe, which is answered with success later,
    // so it is logged at debug level.
    if (notExist == KEMO_VIR_CHECK_UNSUB_NOT_EXIST) {
      KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: dbname:%s,dbid:%d,not exist.", req->dbName, req->dbId);
    } else {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: dbid:%d,dbname:%s is not exist", req->dbId, req->dbName);
    }
    return notExist;
  }
  if (found.status != KEMO_VIR_DB_STATUS_CREATED) return busy(found);
  // The id is replaced only on success. A busy subscription by name keeps 888888, so its next try
  // still looks up by name; on success the event gets the real id.
  req->dbId = found.virDbId;
  return 0;
}

int32_t processCloseVirDBReqCheck(VirDbCheckReq *req) {
  return checkExisting(req, false, false, KEMO_VIR_CHECK_NOT_EXIST);
}
int32_t processVirDbScanDBReqCheck(VirDbCheckReq *req) {
  return checkExisting(req, false, false, KEMO_VIR_CHECK_NOT_EXIST);
}
int32_t processVirDbSetReqCheck(VirDbCheckReq *req) {
  return checkExisting(req, true, false, KEMO_VIR_CHECK_NOT_EXIST);
}
// Subscribing requires the manager to be writable, unlike unsubscribe and resubscribe, which need
// it only readable. A missing record yields its own code, which selects the special reply.
int32_t processVirDbRegSubReqCheck(VirDbCheckReq *req) {
  return checkExisting(req, true, bySubName(req), KEMO_VIR_CHECK_SUB_NOT_EXIST);
}
int32_t processVirDbDelSubReqCheck(VirDbCheckReq *req) {
  return checkExisting(req, false, bySubName(req), KEMO_VIR_CHECK_UNSUB_NOT_EXIST);
}
int32_t processVirDbSyncRegSubReqCheck(VirDbCheckReq *req) {
  return checkExisting(req, false, bySubName(req), KEMO_VIR_CHECK_NOT_EXIST);
}

// Ties a request type to its check and to the event submitted once that check returns 0.
struct CheckOpsRow {
  uint64_t reqType;
  int32_t (*check)(VirDbCheckReq *req);
  uint16_t event;  // the state machine's event of a request that passed
};
constexpr CheckOpsRow checkOpsDispatch[] = {
    {DBCTL_OP_CREATE_DB, processVirDbCreateDBReqCheck, KEMO_VIR_EVENT_CREATE},
    {DBCTL_OP_DELETE_DB, processVirDeleteDBReqCheck, KEMO_VIR_EVENT_SET_STATUS},
    {DBCTL_OP_OPEN_DB, processOpenVirDBReqCheck, KEMO_VIR_EVENT_OPEN},
    {DBCTL_OP_CLOSE_DB, processCloseVirDBReqCheck, KEMO_VIR_EVENT_CLOSE},
    {OP_SET, processVirDbSetReqCheck, KEMO_VIR_EVENT_WRITE},
    {OP_SCAN, processVirDbScanDBReqCheck, KEMO_VIR_EVENT_SCAN},
    {OP_SUBSCRIBE, processVirDbRegSubReqCheck, KEMO_VIR_EVENT_SUBSCRIBE},
    {OP_UNSUBSCRIBE, processVirDbDelSubReqCheck, KEMO_VIR_EVENT_UNSUBSCRIBE},
    {OP_RESUBSCRIBE, processVirDbSyncRegSubReqCheck, KEMO_VIR_EVENT_RESUBSCRIBE},
};

// Null for a type without a row; callers turn that into -1.
const CheckOpsRow *checkRowOf(uint64_t reqType) {
  for (const CheckOpsRow &row : checkOpsDispatch) {
    if (row.reqType == reqType) return &row;
  }
  return nullptr;
}

// ---- results --------------------------------------------------------------------------------

void answer(VirDbCheckReq *req, int32_t code) {
  if (req->msg != nullptr) (void)servReplyErrorMsg(req->msg, code);
  req->msg = nullptr;
}

// A create or delete whose event could not be queued leaves no half state.
void undoCheck(const VirDbCheckReq *req) {
  // Create removes the record its check added, and delete returns DELETING to CREATED, the only
  // status its check accepts. Other request types changed nothing in the registry, so no branch
  // applies to them.
  writeLockVirDbInfoList();
  if (req->reqType == DBCTL_OP_CREATE_DB) {
    (void)delVirDbInfoFromList(req->dbId);
  } else if (req->reqType == DBCTL_OP_DELETE_DB) {
    (void)updateVirDbStatus(req->dbId, KEMO_VIR_DB_STATUS_CREATED);
  }
  unLockVirDbInfoList();
}

// Hands a passed request over to the state machine. The caller still frees req itself afterwards;
// only the message changes hands.
void submitVirDbOperEvent(VirDbCheckReq *req, uint16_t event) {
  VirDbOperContext *context = createVirDbOperContext(req->msg, req->msgLen, req->dbId, event);
  if (context == nullptr) {
    // The registry is restored before the client hears of the failure, so an immediate repeat does
    // not meet the leftover record.
    undoCheck(req);
    answer(req, -1);
    return;
  }
  // Without this the request and the context would both hold the message, and it could be answered
  // twice.
  req->msg = nullptr;  // the context's from here
  if (addVirDbOperEvent(req->dbId, event, context) != 0) {
    undoCheck(req);
    dropVirDbOperContext(context, -1);
  }
}

// Also serves as the destroy callback of both queues, so requests still waiting at exit are
// answered with -1 before they are freed.
void freeCheckReq(void *element) {
  auto *req = static_cast<VirDbCheckReq *>(element);
  answer(req, -1);
  freeKemoMemSub(req);
}

// A test hook receives the milliseconds unchanged; DRUK_sleep is given a tenth of that number, so
// 100 becomes 10.
void pauseConflict(uint32_t milliseconds) {
  void (*pause)(uint32_t) = s_check.pause.load();
  if (pause != nullptr) {
    pause(milliseconds);
  } else {
    DRUK_sleep(milliseconds / 10);
  }
}

void *virDbcheckOpsProcThread(void *) {
  while (!s_check.checkExit.load()) {
    // A signal can interrupt the wait without a post, so EINTR waits again instead of looking for
    // a request that was never announced.
    while (sem_wait(&s_check.checkSem) != 0 && errno == EINTR) {
    }
    // Exit posts the semaphore without queueing anything, so the flag is tested again before
    // fetching.
    if (s_check.checkExit.load()) break;
    void *element = nullptr;
    if (CLUSTER_QUEUE_FetchNoWait(s_check.checkQueue, &element) != CLUSTER_QUEUE_OK || element == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "the virdb check queue is empty.");
      continue;
    }
    // The request belongs to the called function from here, which frees it or passes it to the
    // conflict queue.
    startCheckOpsFromVirDbCheckQueue(static_cast<VirDbCheckReq *>(element));
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Check thread has been exited !");
  return nullptr;
}

void *virDbProcConflictThread(void *) {
  while (!s_check.conflictExit.load()) {
    pauseConflict(KEMO_VIR_CONFLICT_PAUSE_MS);
    // Only what waited before this pass: a request the check thread puts back
    // meanwhile waits for the next pause.
    void *element = nullptr;
    // The count is taken once per pass. If 3 requests wait and the check thread returns one during
    // the pass, at most 3 are moved, so a busy request cannot circle without pausing.
    for (uint32_t waiting = CLUSTER_QUEUE_GET_NUM(s_check.conflictQueue);
         waiting > 0 && !s_check.conflictExit.load() &&
         CLUSTER_QUEUE_FetchNoWait(s_check.conflictQueue, &element) == CLUSTER_QUEUE_OK;
         waiting--) {
      auto *req = static_cast<VirDbCheckReq *>(element);
      // The request is queued before the post, so a wakeup finds something to fetch; if the add
      // fails, the client gets -1 and no post is made.
      if (CLUSTER_QUEUE_Add(s_check.checkQueue, req) != CLUSTER_QUEUE_OK) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add req fail for conflicted oper dbId:%d ", req->dbId);
        freeCheckReq(req);
        continue;
      }
      (void)sem_post(&s_check.checkSem);
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "Proc conflict thread has been exited !");
  return nullptr;
}

}  // namespace

// With taken set to 1 the message no longer belongs to the caller. A result of 0 with taken 0
// means the request is for the ordinary path, as for an opcode without a row.
int32_t checkMsgOperateVirDb(void *message, uint32_t length, uint32_t opcode, uint8_t *taken) {
  *taken = 0;
  for (const MsgDispatchRow &row : msgDispatch) {
    if (row.opcode == opcode) return row.intercept(message, length, taken);
  }
  return 0;
}

// Runs the check alone: no retry, reply or event, and the request stays the caller's. A passed
// create or delete still changes the registry.
int32_t runVirDbCheck(VirDbCheckReq *req) {
  const CheckOpsRow *row = checkRowOf(req->reqType);
  return row == nullptr ? -1 : row->check(req);
}

// Consumes req: it is freed here or handed to the conflict queue, and the caller must not touch it
// afterwards.
void startCheckOpsFromVirDbCheckQueue(VirDbCheckReq *req) {
  const CheckOpsRow *row = checkRowOf(req->reqType);
  int32_t ret = row == nullptr ? -1 : row->check(req);
  // The first check happens with retryCount 0, so a request that stays busy is checked
  // KEMO_VIR_CHECK_RETRY_MAX + 1 times before it is given up.
  if (ret == KEMO_VIR_CHECK_BUSY && req->retryCount < KEMO_VIR_CHECK_RETRY_MAX) {
    req->retryCount++;
    if (s_check.conflictQueue != nullptr &&
        CLUSTER_QUEUE_Add(s_check.conflictQueue, req) == CLUSTER_QUEUE_OK) {
      // After a successful add the conflict thread may already be using req, so nothing here may
      // read it again.
      return;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_VIR: add req fail when processing dbId:%d ", req->dbId);
    freeCheckReq(req);
    return;
  }
  if (ret != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "KEMO_VIR: req will be dropped dbId:%d ; ret:%d", req->dbId, ret);
    // Unsubscribing from a database that is gone is reported as success (0), since there is
    // nothing left to unsubscribe from.
    if (req->msg != nullptr && ret == KEMO_VIR_CHECK_UNSUB_NOT_EXIST) {
      (void)servReplyProcessResult(0, req->msg, OP_UNSUBSCRIBE);
      req->msg = nullptr;
    } else if (req->msg != nullptr && ret == KEMO_VIR_CHECK_SUB_NOT_EXIST) {
      (void)servReplyProcessResult(KEMO_VIR_CHECK_SUB_NOT_EXIST, req->msg, OP_SUB_FAIL_REPLY);
      req->msg = nullptr;
    }
    // Does nothing if a special reply above has cleared msg. A request that is still busy after
    // its last retry gets GIVEN_UP instead of BUSY.
    answer(req, ret == KEMO_VIR_CHECK_BUSY ? KEMO_VIR_CHECK_GIVEN_UP : ret);
  } else {
    // A result of 0 can come only from a row's check, so row is not null here.
    submitVirDbOperEvent(req, row->event);
  }
  freeKemoMemSub(req);
}

// Both queues and the semaphore exist before a thread starts, because the threads use them without
// testing for null.
int32_t initVirDbCheckModule(void) {
  s_check.checkQueue = CLUSTER_QUEUE_Create_Sub(KEMO_VIR_CHECK_QUEUE_SIZE, 0);
  if (s_check.checkQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Init Check queue failed.");
    KEMO_LOG(LOG_LEVEL_ERR, "init vir db check queue failed,ret%d", -1);
    return -1;
  }
  s_check.conflictQueue = CLUSTER_QUEUE_Create_Sub(KEMO_VIR_CONFLICT_QUEUE_SIZE, 0);
  if (s_check.conflictQueue == nullptr || sem_init(&s_check.checkSem, 0, 0) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:Init proc conflict queue failed.");
    KEMO_LOG(LOG_LEVEL_ERR, "init vir db conflict queue failed,ret%d", -1);
    // If this queue exists, it was sem_init that failed. Both queues are still empty, so no
    // callback is needed to free elements.
    if (s_check.conflictQueue != nullptr) CLUSTER_QUEUE_Destroy_Sub(s_check.conflictQueue, nullptr);
    CLUSTER_QUEUE_Destroy_Sub(s_check.checkQueue, nullptr);
    s_check.conflictQueue = nullptr;
    s_check.checkQueue = nullptr;
    return -1;
  }
  // An earlier exit leaves both flags true, and threads started with them set would end at once.
  s_check.checkExit.store(false);
  s_check.conflictExit.store(false);
  if (!s_check.startThreads) return 0;
  s_check.checkStarted = pthread_create(&s_check.checkThread, nullptr, virDbcheckOpsProcThread, nullptr) == 0;
  if (!s_check.checkStarted) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to create thread for check ops on server!");
    (void)exitVirDbCheckModule();
    return -1;
  }
  s_check.conflictStarted =
      pthread_create(&s_check.conflictThread, nullptr, virDbProcConflictThread, nullptr) == 0;
  // The check thread is already running at this point, so exit is used to stop and join it before
  // the queues go.
  if (!s_check.conflictStarted) {
    KEMO_LOG(LOG_LEVEL_ERR, "Fail to create thread for proc conflict on server!");
    (void)exitVirDbCheckModule();
    return -1;
  }
  return 0;
}

// Can run after a partial init, or twice, because each step depends on a started flag or on a
// queue pointer that is reset afterwards.
int32_t exitVirDbCheckModule(void) {
  s_check.checkExit.store(true);
  s_check.conflictExit.store(true);
  // The check thread may be blocked on the semaphore and would not see the flag without this post.
  // The conflict thread gets no wakeup and is joined once its current pause ends.
  if (s_check.checkStarted) {
    (void)sem_post(&s_check.checkSem);
    (void)pthread_join(s_check.checkThread, nullptr);
    s_check.checkStarted = false;
  }
  if (s_check.conflictStarted) {
    (void)pthread_join(s_check.conflictThread, nullptr);
    s_check.conflictStarted = false;
  }
  // Init leaves either both queues and the semaphore or none of them, so one pointer stands for
  // all three. Both threads are joined by now, and requests still queued are answered and freed by
  // the callback.
  if (s_check.checkQueue != nullptr) {
    CLUSTER_QUEUE_Destroy_Sub(s_check.checkQueue, freeCheckReq);
    CLUSTER_QUEUE_Destroy_Sub(s_check.conflictQueue, freeCheckReq);
    (void)sem_destroy(&s_check.checkSem);
    KEMO_LOG(LOG_LEVEL_INFO, "Exit kemo Check queue.");
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR:Exit kemo proc queue.");
  }
  s_check.checkQueue = nullptr;
  s_check.conflictQueue = nullptr;
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void virDbCheckTestSetPause(VirDbCheckPause pause) { s_check.pause.store(pause); }
// Takes effect at the next initVirDbCheckModule; threads already running are not stopped.
void virDbCheckTestSetThreads(bool start) { s_check.startThreads = start; }
// Removes a queued request without taking its semaphore post, and returns null when there is none.
// The caller then owns the request and its message.
VirDbCheckReq *virDbCheckTestTake(void) {
  void *element = nullptr;
  if (s_check.checkQueue == nullptr ||
      CLUSTER_QUEUE_FetchNoWait(s_check.checkQueue, &element) != CLUSTER_QUEUE_OK) {
    return nullptr;
  }
  return static_cast<VirDbCheckReq *>(element);
}
uint32_t virDbCheckTestConflictCount(void) { return CLUSTER_QUEUE_GET_NUM(s_check.conflictQueue); }
#endif
