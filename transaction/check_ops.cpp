// The checks of the check pipeline: the two dispatch tables (DB-id step and
// check by request type), the write check and its operations, the single
// door into the ops queues (checkTransItem, with admission control in front),
// and the create, delete, flush, open and scan checks. DB-id steps run on the
// dispatcher, checks on the check processor of the database's mode, one
// request at a time; the index, ops-queue, result-queue and in-flight locks
// are taken inside the conflict-index and operation-check functions.
#include <cstring>

#include "instance/inst_manager.h"
#include "instance/inst_queue.h"
#include "instance/inst_runtime.h"
#include "messaging/dbctl_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_dbg.h"
#include "platform/kemo_mem.h"
#include "platform/kemo_util.h"
#include "state/serv_state.h"
#include "storage/storage_handoff.h"
#include "syslib/rpm/rpm.h"
#include "syslib/vask/vask.h"
#include "transaction/check_ops.h"
#include "transaction/conflict_index.h"
#include "transaction/op_check.h"
#include "transaction/req_ctrl.h"

namespace {

// Turns a client request into claimed and queued operations, or into a result code for the client.
// A request passes through in two stages: getDbIdfromMsg finds its database id, then
// runCheckFunction runs the check for its type, with TransRecord carrying dbId, dbName and
// reqArchive from one stage to the next. The write, create, delete and flush checks build a
// payload and hand it to checkTransItem, while open and scan just test readiness. A payload
// belongs to the check until checkTransItem returns 0. A write request holds several operations,
// so a failure part-way rolls back by serverSn what was accepted before it.
constexpr uint32_t kServiceSchemaVersion = 20170937;  // until server control registers its own
uint32_t noServiceSchemaVersion(void) { return kServiceSchemaVersion; }

bool isUpgrading(void) { return getKemoServState() == KEMO_UPGRADE_STATE; }

DbOpInfo *allocDbOpInfo(void) {
  auto *info = static_cast<DbOpInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(DbOpInfo))));
  if (info == nullptr) KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for dbOpInfo failed.");
  return info;
}

// clientSerialId is read from the archive by checkSetSeriNum, so both are dropped together. A
// second call, or one without an archive, skips the free and leaves both pointers null.
void freeRequestArchive(TransRecord *record) {
  if (record->reqArchive != nullptr) freeArchiveObj(record->reqArchive);
  record->reqArchive = nullptr;
  record->clientSerialId = nullptr;
}

// ---- DB-id steps ----

int32_t getDbIdFromCreateDbReq(TransRecord *record) {
  // A database still to be created has no id, so the request runs under the metadata database.
  record->dbId = KEMO_CFG_DB_ID;
  return 0;
}

// Fills record->dbName as well as dbId, because processDeleteDBReqCheck later copies both into its
// operation. An unreadable message gives -1, a name without an instance gives 3.
int32_t getDbIdFromDeleteDbReq(TransRecord *record) {
  if (getDelDbDesFromArchBuff(record->clientMsg, record->msgLen, record->dbName) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: KEMO server get db describition from archive fail.");
    return -1;
  }
  record->dbId = getDbInstByDbName(record->dbName);
  if (record->dbId == -1) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: Cannot get DB ID before deleting DB: %s", record->dbName);
    return 3;
  }
  return 0;
}

// Deserializes the write request and keeps the archive in the record for processSetReqCheck. The
// error returns after that point leave reqArchive set, and freeTransRecord then frees it with the
// record.
int32_t getDbIdFromSetReq(TransRecord *record) {
  void *payload = nullptr;
  uint32_t payloadLength = 0;
  if (parseClientSetReq(record->clientMsg, record->msgLen, &payload, &payloadLength) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: kemo server parse clientSetReq fail, can not deserialize buff.");
    return -1;
  }
  record->reqArchive = deserArchiveObj(payload, payloadLength);
  // Must run whether or not the archive could be built, so it stands before the null test; payload
  // is not used after it.
  parseClientSetReqEnd(record->clientMsg, payload);
  if (record->reqArchive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: get db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  uint32_t count = 0;
  if (getArchiveObjOperNum(record->reqArchive, &count) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: Get ops number failed.");
    return -1;
  }
  record->dbId = KEMO_CFG_DB_ID;  // no operation 38: the metadata database
  mvArchiveObjFristOperPos(record->reqArchive);
  // Looks for the first SET_OP_DBID and stops there. With table names, DB id and insert in that
  // order, the first turn continues, the second reads the id and the insert is not looked at.
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t opcode = 0;
    if (IArchiveStartObjOper(record->reqArchive, &opcode) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: Get trans op failed.");
      return -1;
    }
    if (opcode != SET_OP_DBID) continue;
    if (getSetDBIdFromArch(record->reqArchive, &record->dbId) != 0) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_CHECK: Get DBID from archive failed.");
      return -1;
    }
    break;
  }
  mvArchiveObjFristOperPos(record->reqArchive);
  return 0;
}

int32_t getDbIdFromFlushDbReq(TransRecord *record) {
  // The id is taken from the message as it stands; processFlushDBReqCheck finds out whether such a
  // database exists.
  if (getFlushDbDesFromArchBuff(record->clientMsg, record->msgLen, &record->dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: KEMO server get db describition from archive fail.");
    return -1;
  }
  return 0;
}

int32_t getDbIdFromOpenDbReq(TransRecord *record) {
  record->dbId = KEMO_CFG_DB_ID;
  return 0;
}

int32_t getDbIdFromScanDbReq(TransRecord *record) {
  record->reqArchive = deserArchiveObj(record->clientMsg, record->msgLen);
  if (record->reqArchive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: get scan db des from buff fail, can not deserialize buff.");
    return -1;
  }
  if (IArchiveDBIdDes(record->reqArchive, &record->dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: get scan db id from archive fail.");
    return -1;
  }
  return 0;
}

int32_t getDbIdFromSchemaDbReq(TransRecord *record) {
  // Kept local and freed below, unlike in the set and scan steps, because
  // processUpgradeTblReqCheck deserializes the message again for itself.
  ArchiveObj *archive = deserArchiveObj(record->clientMsg, record->msgLen);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_CHECK: get scan db des from buff fail, can not deserialize buff.");
    return -1;
  }
  uint64_t attribute = 0;
  int32_t ret = IArchiveUpgradeTableCommonInfo(archive, &record->dbId, &attribute);
  if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SCHEMA:Get common info fail:%d.", ret);
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_SCHEMA: get db id:%d", record->dbId);
  freeArchiveObj(archive);
  return 0;
}

struct CheckDispatchRow {
  uint64_t reqType;
  int32_t (*fn)(TransRecord *record);
};

// Rows in the order 2, 0, 1, 3, 4, 5, 6.
constexpr CheckDispatchRow kCheckFunctions[] = {
    {KEMO_CHECK_REQ_SET, processSetReqCheck},
    {KEMO_CHECK_REQ_CREATE_DB, processCreateDBReqCheck},
    {KEMO_CHECK_REQ_DELETE_DB, processDeleteDBReqCheck},
    {KEMO_CHECK_REQ_FLUSH_VIEW_DB, processFlushDBReqCheck},
    {KEMO_CHECK_REQ_OPEN_NOT_READY, processOpenDBReqCheck},
    {KEMO_CHECK_REQ_SCAN_NOT_READY, processScanDBReqCheck},
    {KEMO_CHECK_REQ_UPGRADE_TABLE, processUpgradeTblReqCheck},
};
// A new request type needs a row here and one in kCheckFunctions.
constexpr CheckDispatchRow kDbIdFunctions[] = {
    {KEMO_CHECK_REQ_SET, getDbIdFromSetReq},
    {KEMO_CHECK_REQ_CREATE_DB, getDbIdFromCreateDbReq},
    {KEMO_CHECK_REQ_DELETE_DB, getDbIdFromDeleteDbReq},
    {KEMO_CHECK_REQ_FLUSH_VIEW_DB, getDbIdFromFlushDbReq},
    {KEMO_CHECK_REQ_OPEN_NOT_READY, getDbIdFromOpenDbReq},
    {KEMO_CHECK_REQ_SCAN_NOT_READY, getDbIdFromScanDbReq},
    {KEMO_CHECK_REQ_UPGRADE_TABLE, getDbIdFromSchemaDbReq},
};

// Calls the first row whose type matches, so a second row of the same type would not be reached.
// The function's code is passed back unchanged, which means that -1 can come from a missing row or
// from the step itself.
template <size_t N>
int32_t dispatchByType(const CheckDispatchRow (&table)[N], TransRecord *record) {
  for (const CheckDispatchRow &row : table) {
    if (row.reqType == record->reqType) return row.fn != nullptr ? row.fn(record) : -1;
  }
  return -1;
}

// ---- the write check ----

void procSetReqCheckFail(int32_t result, TransRecord *record) {
  // The undo goes by serverSn, so it covers what this request has queued so far and not just the
  // failed operation. record->dbId must still be the database those operations were queued in.
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "Check transaction item failed, rollback all operation with serverSN(%lu). ret: %d",
                   static_cast<unsigned long>(record->serverSn), result);
  rollbackOpsInHashTable(record->dbId, record->serverSn, false);
}

// Decides whether the database can take the write now. An unreadable id gives -1 and a missing
// database 3; a database that is not writable, or whose queue is busy, gives KEMO_CHECK_BUSY. The
// request joins the database's list of set requests after these tests, so a refused one is not
// registered.
int32_t checkDbInstStatus(ArchiveObj *archive, TransRecord *record) {
  int32_t ret = 0;
  uint8_t canWrite = 0;
  if (getSetDBIdFromArch(archive, &record->dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get DBID from archive failed.");
    ret = -1;
  } else if (checkDbInstCanWriteById(record->dbId, &canWrite) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE, "db(%d) not exist", record->dbId);
    ret = 3;
  } else if (canWrite == 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                     "db(%d) is busy, waiting for next check.", record->dbId);
    ret = KEMO_CHECK_BUSY;
  } else {
    uint8_t queueState = 0;
    if (getDbQueueState(record->dbId, &queueState) == 0 && queueState != 0) {
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE, "Db(dbid:%d) queue is busy.",
                       record->dbId);
      ret = KEMO_CHECK_BUSY;
    } else {
      ret = addDbSetReqToList(record->dbId, record->serverSn);
      if (ret != 0) KEMO_LOG(LOG_LEVEL_ERR, "add set req to list failed.");
    }
  }
  if (ret != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                     "check db instance from archive failed.");
    return ret;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO server check dbId=%d", record->dbId);
  return 0;
}

// The serial id belongs to the request's sender only when it names the
// sender's node and instance: another client's id never gets 91.
bool serialIdOfSender(const TransRecord *record, const SerialId *id) {
  // An unreadable message head counts as no match, so checkSetSeriNum lets the request go on
  // instead of reporting it as done.
  RpmInfo info = {};
  if (getRpmInfo(record->clientMsg, &info) != 0) return false;
  return info.srcNodeId == id->nodeId && info.srcSid == id->sid;
}

// Detects the repeat of a request that was already carried out. KEMO_CHECK_DONE_BEFORE needs both
// a recorded result and a matching sender; being nonzero, it ends the operation loop in
// processSetReqCheck. A request without an id goes on with clientSerialId null.
int32_t checkSetSeriNum(ArchiveObj *archive, TransRecord *record) {
  const SerialId *id = nullptr;
  (void)getSetSeriIdFromArch(archive, &id);
  record->clientSerialId = id;
  if (id == nullptr) return 0;
  uint8_t done = 0;
  if (checkResultInfo(record->dbId, id, &done) != 0) return -1;
  if (done == 0 || !serialIdOfSender(record, id)) return 0;
  char text[SERI_ID_STRING_SIZE] = {};
  seriIdtoString(id, text);
  KEMO_LOG(LOG_LEVEL_DBG, "Current seri id is (%s) has been done.", text);
  return KEMO_CHECK_DONE_BEFORE;
}

// Turns one data operation into a SetItem and queues it through checkTransItem. On 0 the item
// belongs to the ops queue; the failing paths after the allocation free it here. The table is
// looked up before the upgrade state is tested, so an unknown table gives 12 during an upgrade
// too.
int32_t processSetCheckItem(TransRecord *record, ArchiveObj *archive, uint64_t opcode) {
  auto *item = static_cast<SetItem *>(allocKemoMem(static_cast<int32_t>(sizeof(SetItem))));
  if (item == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for itemDes failed.");
    return -1;
  }
  if (tryGetSetOpFromArch(archive, item, nullptr, nullptr, nullptr) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get set op from archive failed.");
    freeKemoMemSub(item);
    return -1;
  }
  // The schema name, when given, picks the description: an operation on table kv_1 with schema kv
  // is checked against kv.
  const char *schemaName = item->schema != nullptr ? item->schema : item->table;
  const VaskObjDesc *desc = findObjectDescByObjName(schemaName);
  if (desc == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Not support modify data with table name(%s).", item->table);
    freeKemoMemSub(item);
    return 12;
  }
  item->objDesc = desc;
  if ((isUpgrading() || isSimulateOnlineUpgrade() != 0) && isObjSupUpgradeAccessByDesc(desc) != 1) {
    KEMO_LOG(LOG_LEVEL_ERR, "Not support modify data with table name(%s) when sys is in upgrade status.",
             item->table);
    freeKemoMemSub(item);
    return KEMO_CHECK_UPGRADING;
  }
  // The key is lowered in place before checkTransItem sees it, so that "Ab" and "AB" both become
  // "ab" and count as one key.
  if (isDbObjCaseSensitiveByDesc(desc) != 1 && item->key != nullptr) {
    DRUK_StrToLower(const_cast<char *>(item->key));
  }
  int32_t ret = checkTransItem(record->serverSn, item, opcode, record->dbId, record->schemaVersion);
  if (ret != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "Check table(%s) ops failed ret(%d).", item->table, ret);
    freeKemoMemSub(item);
  }
  return ret;
}

// Handles one operation of a write request. rolledBack tells processSetReqCheck that the rollback
// was done here and must not be run again. An opcode without a case is accepted and changes
// nothing.
int32_t processSetReqCheckOpCode(ArchiveObj *archive, TransRecord *record, uint64_t opcode,
                                 bool *rolledBack) {
  *rolledBack = false;
  switch (opcode) {
    case SET_OP_DBID:
      return checkDbInstStatus(archive, record);
    case SET_OP_SERIID:
      return checkSetSeriNum(archive, record);
    case SET_OP_TABLE_NAMES: {
      const char *names = nullptr;
      uint32_t count = 0;
      if (getSetTableNamesFromArch(archive, &names, &count) != 0) {
        KEMO_LOG(LOG_LEVEL_ERR, "Get table info from archive failed.");
        return -1;
      }
      KEMO_LOG(LOG_LEVEL_DBG, "SET : The client first Table name is (%s), table number is (%u).",
               count > 0 ? names : "", count);
      return 0;
    }
    case SET_OP_INSERT:
    case SET_OP_UPDATE:
    case SET_OP_DELETE:
    case SET_OP_CREATE_TABLE:
    case SET_OP_DELETE_TABLE: {
      int32_t ret = processSetCheckItem(record, archive, opcode);
      if (ret != 0) {
        procSetReqCheckFail(ret, record);
        *rolledBack = true;
      }
      return ret;
    }
    default:
      return 0;
  }
}

}  // namespace

int32_t getDbIdfromMsg(TransRecord *record) { return dispatchByType(kDbIdFunctions, record); }

int32_t runCheckFunction(TransRecord *record) { return dispatchByType(kCheckFunctions, record); }

// Walks the operations in request order and stops at the first nonzero code. A failure rolls back
// what was queued before it and frees the archive. On success the archive stays in the record. A
// missing archive gives -1 before anything is queued.
int32_t processSetReqCheck(TransRecord *record) {
  ArchiveObj *archive = record->reqArchive;
  uint32_t count = 0;
  if (archive == nullptr || getArchiveObjOperNum(archive, &count) != 0) {
    freeRequestArchive(record);
    KEMO_LOG(LOG_LEVEL_ERR, "Get ops number failed.");
    return -1;
  }
  record->opsCheckStartNs = checkClockNs();
  mvArchiveObjFristOperPos(archive);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t opcode = 0;
    if (IArchiveStartObjOper(archive, &opcode) != 0) {
      rollbackOpsInHashTable(record->dbId, record->serverSn, false);
      freeRequestArchive(record);
      KEMO_LOG(LOG_LEVEL_ERR, "Get trans op failed.");
      return -1;
    }
    bool rolledBack = false;
    int32_t ret = processSetReqCheckOpCode(archive, record, opcode, &rolledBack);
    if (ret != 0) {
      // Operations accepted before a failing 38, 39 or 40 keep no claim either.
      if (!rolledBack) rollbackOpsInHashTable(record->dbId, record->serverSn, false);
      freeRequestArchive(record);
      KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE, "check set op failed ret(%d).",
                       ret);
      return ret;
    }
  }
  record->opsCheckEndNs = checkClockNs();
  // Stands after the loop, so a request refused half-way gets no result entry. If it fails, the
  // operations are already queued and must be rolled back; the log shows -1, while the caller
  // receives the real code.
  int32_t ret = addInfoToResultQueue(record->dbId, record->serverSn, record->clientSerialId);
  if (ret != 0) {
    procSetReqCheckFail(-1, record);
    freeRequestArchive(record);
    return ret;
  }
  record->resultRecordNs = checkClockNs();
  return 0;
}

// Queue availability and admission control come before the allocation, so a refusal there has
// nothing to undo. checkOpVaild then has to accept the operation before it is appended. The
// OpsInfo is freed here on failure.
int32_t checkTransItem(uint64_t serverSn, void *data, uint64_t opCode, int32_t dbId, uint32_t schemaVersion) {
  // A create skips this test. Create and delete are both sent with KEMO_CFG_DB_ID, so for them
  // dbId is the metadata database and not the target.
  if (opCode != KEMO_OP_CREATE_DB && kemoOpsQueueAvail(dbId) != 1) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                     "The ops queue is not available.");
    return opCode == KEMO_OP_DELETE_DB ? 3 : -1;
  }
  if (isKemoServNeedCtrlReq(dbId)) return KEMO_CHECK_BUSY;
  auto *op = static_cast<OpsInfo *>(allocKemoMem(static_cast<int32_t>(sizeof(OpsInfo))));
  if (op == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Allocate memory for ops_info failed.");
    return -1;
  }
  op->opCode = opCode;
  op->serverSn = serverSn;
  op->schemaVersion = schemaVersion;
  op->dbId = dbId;
  op->data = data;
  int32_t ret = checkOpVaild(op);
  if (ret != 0) {
    freeKemoMemSub(op);
    return ret;
  }
  // Holding the shared_ptr keeps the queue alive while the operation is appended.
  std::shared_ptr<OpsQueue> queue = getCheckOpsQueue(dbId);
  if (queue == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "Get check ops queue failed from check unit.");
    ret = -1;
  } else {
    ret = addOpToOpsQueue(queue.get(), op);
  }
  // checkOpVaild has already passed, so the effects of this one operation are undone. Earlier
  // operations of the request are left to the caller's rollback by serverSn.
  if (ret != 0) {
    (void)rollBackCurrentOp(op);
    freeKemoMemSub(op);
  }
  return ret;
}

// ---- database-level checks ----

int32_t processCreateDBReqCheck(TransRecord *record) {
  DbOpInfo *info = allocDbOpInfo();
  if (info == nullptr) return -1;
  if (getCreateDbDesFromArchBuff(record->clientMsg, record->msgLen, info->dbName, info->dbType,
                                 &info->storeType, info->parentDbName, &info->virDbMode) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get db describition from archive fail.");
    freeKemoMemSub(info);
    return -1;
  }
  if (isDBTypeExist(info->dbType) != 1) {
    KEMO_LOG(LOG_LEVEL_ERR, "Create DB with an unknwon dbType(%s)", info->dbType);
    freeKemoMemSub(info);
    return -1;
  }
  // During an upgrade a create needs type DLMDB or a memory store. DLMDB on disk goes on, another
  // type in memory goes on, and another type on disk gets KEMO_CHECK_UPGRADING.
  if (isUpgrading() && kemoStrncmp(info->dbType, "DLMDB", KEMO_DB_OP_NAME_SIZE) != 0 &&
      info->storeType != KEMO_DB_STORE_MEM) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                     "Not support create db(%s) when sys is on upgrade status.", info->dbType);
    freeKemoMemSub(info);
    return KEMO_CHECK_UPGRADING;
  }
  info->dbId = -1;
  // Copied out beforehand, because info belongs to the ops queue once checkTransItem returns 0 and
  // must not be read after that.
  int32_t storeType = info->storeType;
  int32_t ret =
      checkTransItem(record->serverSn, info, KEMO_OP_CREATE_DB, KEMO_CFG_DB_ID, record->schemaVersion);
  if (ret != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                     "Check transaction item failed, transaction serverSN(%lu).ret:%d",
                     static_cast<unsigned long>(record->serverSn), ret);
    freeKemoMemSub(info);
    return ret;
  }
  record->dbId = KEMO_CFG_DB_ID;
  record->createdStoreType = static_cast<uint32_t>(storeType);
  return 0;
}

// The operation goes into the metadata database's queue, while info->dbId names the database to
// delete.
int32_t processDeleteDBReqCheck(TransRecord *record) {
  if (isUpgrading()) {
    KEMO_LOG(LOG_LEVEL_ERR, "Not support delete db when sys is on upgrade status.");
    return -1;
  }
  DbOpInfo *info = allocDbOpInfo();
  if (info == nullptr) return -1;
  // Copies the full array, so record->dbName must be at least as large as info->dbName. The last
  // byte is then forced to zero, which ends even a name that fills the field.
  memcpy(info->dbName, record->dbName, sizeof(info->dbName));
  info->dbName[sizeof(info->dbName) - 1] = '\0';
  info->dbId = record->dbId;
  int32_t ret =
      checkTransItem(record->serverSn, info, KEMO_OP_DELETE_DB, KEMO_CFG_DB_ID, record->schemaVersion);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Check transaction item failed, transaction serverSN(%lu).",
             static_cast<unsigned long>(record->serverSn));
    freeKemoMemSub(info);
    return ret;
  }
  // Changed only after success, to the database whose queue now holds the operation. On failure
  // the record keeps the id of the target.
  record->dbId = KEMO_CFG_DB_ID;
  return 0;
}

// Unlike create and delete, a flush is queued in the target database's own queue. The order of the
// tests picks the code: 3 for a missing database, 14 for one that is not a view database, then
// KEMO_CHECK_BUSY.
int32_t processFlushDBReqCheck(TransRecord *record) {
  if (isUpgrading()) {
    KEMO_LOG(LOG_LEVEL_ERR, "Not support flush db when sys is on upgrade status.");
    return -1;
  }
  DbOpInfo *info = allocDbOpInfo();
  if (info == nullptr) return -1;
  info->dbId = record->dbId;
  int32_t ret = 0;
  uint8_t canWrite = 0;
  if (getDbNameByDbInst(record->dbId, info->dbName) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "Cannot get DB name(Id %d) before flush DB.", record->dbId);
    ret = 3;
  } else if (getDbStoreTypeByDbId(record->dbId) != KEMO_DB_STORE_VIEW) {
    KEMO_LOG(LOG_LEVEL_ERR, " DB: %d is not viewdb, can not flush", record->dbId);
    ret = 14;
  } else if (checkDbInstCanWriteById(record->dbId, &canWrite) != 0 || canWrite == 0) {
    KEMO_LOG(LOG_LEVEL_ERR, " DB: %d is not ready, waiting for next check", record->dbId);
    ret = KEMO_CHECK_BUSY;
  } else {
    ret = checkTransItem(record->serverSn, info, KEMO_OP_FLUSH_DB, record->dbId, record->schemaVersion);
    // Returns at once because info now belongs to the queue; the free below serves the failures.
    if (ret == 0) return 0;
    KEMO_LOG(LOG_LEVEL_ERR, "Check transaction item failed, transaction serverSN(%lu).",
             static_cast<unsigned long>(record->serverSn));
  }
  freeKemoMemSub(info);
  return ret;
}

int32_t processOpenDBReqCheck(TransRecord *record) {
  record->dbId = KEMO_CFG_DB_ID;
  ArchiveObj *archive = deserArchiveObj(record->clientMsg, record->msgLen);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get open db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  const char *name = nullptr;
  int32_t ret = 0;
  uint8_t canRead = 0;
  if (IArchiveOpenDBDes(archive, &name) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "get open db des from archive buff fail, can not get db name");
    ret = -1;
  } else if (checkDbInstCanReadByName(name, &canRead) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE, "db(%s) is not exist.", name);
    ret = 3;
  } else if (canRead == 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "db[%s] is not ready, waiting for next check.", name);
    ret = KEMO_CHECK_BUSY;
  }
  // Freed after the logs above, which still use the name read from this archive.
  freeArchiveObj(archive);
  return ret;
}

int32_t processScanDBReqCheck(TransRecord *record) {
  int32_t ret = 0;
  uint8_t canRead = 0;
  if (checkDbInstCanReadById(record->dbId, &canRead) != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE, "db[%d] is not exist.",
                     record->dbId);
    ret = 3;
  } else if (canRead == 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                     "db[%d] is not ready, waiting for next check.", record->dbId);
    ret = KEMO_CHECK_BUSY;
  }
  // A scan queues no operation, so the archive made by getDbIdFromScanDbReq is released whatever
  // the result.
  freeRequestArchive(record);
  return ret;
}

// ---- helpers ----

uint32_t checkServiceSchemaVersion(void) {
  return callServHandOff(g_storageHandOffs.serviceSchemaVersion, noServiceSchemaVersion);
}

// Ignores its arguments, so neither the archives nor the message are used or freed here.
int32_t dbReqQueueRefused(int32_t, uint64_t, uint64_t, ArchiveObj *, ArchiveObj *, void *, uint32_t, uint32_t,
                          uint32_t, Resolution *) {
  KEMO_LOG(LOG_LEVEL_ERR, "Submit request to db Req queue fail.");
  return 3;
}
