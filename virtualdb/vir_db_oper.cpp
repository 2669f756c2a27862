// Virtual-DB operations: the state machine's actions and the
// acknowledgements of the requests they send to the own node's server (see
// vir_db_oper.h). The manager's own writes are write transactions: database
// id, the context's serial id (so that a resent step whose first copy was
// committed is answered OK without being applied twice), the row or table
// operations, the table names. Actions: event threads; acknowledgements:
// bus threads. No lock of its own: the registry record is copied under the
// registry's read lock before a request is built.
#include "virtualdb/vir_db_oper.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "messaging/dbctl_payload.h"
#include "messaging/pub_payload.h"
#include "messaging/result_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/serv_reply.h"
#include "messaging/set_payload.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/vask/vask.h"
#include "virtualdb/vir_conversion.h"
#include "virtualdb/vir_db_info.h"

namespace {

using A = VirDbAction;

// The subscribe, unsubscribe and resubscribe codes work in both directions: they label the
// converted request sent to the local server and also the answer to the client. OP_SCAN and OP_SET
// go out on requests here, while OP_OPEN_DB and OP_CLOSE_DB label replies.
constexpr uint64_t OP_SUBSCRIBE = 9;
constexpr uint64_t OP_SUB_FAIL_REPLY = 10;
constexpr uint64_t OP_RESUBSCRIBE = 11;
constexpr uint64_t OP_UNSUBSCRIBE = 14;
constexpr uint64_t OP_CLOSE_DB = 22;
constexpr uint64_t OP_SCAN = 25;
constexpr uint64_t OP_SET = 45;
constexpr uint64_t OP_ERROR_REPLY = 47;
constexpr uint64_t OP_OPEN_DB = 48;
// Accepted as success by the row insert and the table creation, so a step that is run again and
// finds its work already done still moves forward.
constexpr int32_t RESULT_KEY_EXISTS = 5;
// The counterpart for deletion: dropping tables or the record row counts as done when the target
// is already gone.
constexpr int32_t RESULT_KEY_MISSING = 6;
constexpr const char *VIR_RECORD_TABLE = "vir_db_record";
constexpr const char *SUB_DEFAULT_DB_NAME = "KEMO_DB_DEFAULT_NAME";

// Requests leave through this pointer and not by a direct call, so that virDbOperTestSetSend can
// put a substitute in its place.
int32_t (*s_send)(uint16_t, ArchiveObj *, uint64_t, KemoAckCallback, void *,
                  uint32_t) = sendServArchiveObjToServerWithTimeout;

// The context travels as the callback's user data and comes back there as a void pointer. A return
// of 0 therefore hands it to the acknowledgement, which may run on another thread; any other
// return leaves it with the caller.
int32_t sendToLocalServer(ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback,
                          VirDbOperContext *context) {
  return s_send(getLocalNodeId(), archive, opcode, callback, context, KEMO_SEND_TIMEOUT);
}

// Ends a context with an OK reply (none for a context made at start).
void finishOk(VirDbOperContext *context) {
  if (context->msg != nullptr) {
    (void)servReplyOkMsg(context->msg);
    // A null msg marks the request as answered. The actions test msg before replying, so clearing
    // it right after the reply keeps one request from getting two answers.
    context->msg = nullptr;
  }
  freeVirDbOperContext(context);
}

// Ends a context with a reply of opcode and result.
void finishWithResult(VirDbOperContext *context, int32_t result, uint64_t opcode) {
  if (context->msg != nullptr) {
    (void)servReplyProcessResult(result, context->msg, opcode);
    context->msg = nullptr;
  }
  freeVirDbOperContext(context);
}

// Posts the follow-up event of an acknowledgement; when it cannot be queued
// the client gets -1 and the context goes.
int32_t postNext(VirDbOperContext *context, uint16_t event) {
  // The id is copied first because a queued context belongs to the event that carries it, and
  // another thread may process and free it at once. Nothing may read the context after
  // addVirDbOperEvent has returned 0.
  int32_t virDbId = context->virDbId;
  if (addVirDbOperEvent(virDbId, event, context) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: add vir db oper event failed %d.", virDbId);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  return 0;
}

// A copy of the registry record of virDbId; false when it has none.
bool copyRecord(int32_t virDbId, VirDbInfo *out) {
  // The pointer from the registry is good only while the read lock is held, so the whole struct is
  // copied inside it. After the unlock the pointer is merely compared with null, never followed.
  // When there is no record, out keeps its old content.
  readLockVirDbInfoList();
  const VirDbInfo *info = getVirDbInfoByDbId(virDbId);
  if (info != nullptr) *out = *info;
  unLockVirDbInfoList();
  return info != nullptr;
}

// ---- the manager's own writes ---------------------------------------------------------------

typedef bool (*AddSetOps)(SetOpDes *des, const VirDbInfo *info, const void *argument);

// Builds the write transaction on dbId (38, 39, the operations addOps puts,
// 40) and sends it; 0 once sent (the context then belongs to callback).
int32_t sendVirSetReq(VirDbOperContext *context, int32_t dbId, const VirDbInfo *info, AddSetOps addOps,
                      const void *argument, KemoAckCallback callback) {
  // The flag is set by procStepAck when the transport failed. The pause happens on the thread that
  // runs the action, and the flag is cleared so that a later step with the same context does not
  // wait without a new loss.
  if (context->resend) {
    // The local server did not answer the last copy: do not press it.
    DRUK_msleep(KEMO_VIR_RESEND_PAUSE_MS);
    context->resend = false;
  }
  SetOpDes *des = createSetOpDes();
  if (des == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get db oper context failed.");
    return -1;
  }
  int32_t ret = -1;
  // The chain fixes the order of the parts in the archive and stops at the first failure, so a
  // partly built transaction is never sent. The serial id comes from the context and not from this
  // call, which is why a repeated step carries the same one.
  if (addSetDBIdToArch(des->archive, dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:add set dbid failed.");
  } else if (addSetSeriIdToArch(des->archive, &context->serialId) != 0) {
    // Two checks are needed: addOps reports its own failure by returning false, and the descriptor
    // keeps an error flag with the opcode that caused it. Either one stops the send.
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:add serid failed.");
  } else if (!addOps(des, info, argument) || des->errFlag != 0) {
    KEMO_LOG(
        LOG_LEVEL_ERR,
        "KEMO_VIR: exec kemo set operation fail because there is error in this set operation(error opcode "
        "= %u)",
        des->errOpcode);
  } else if (addSetTableNameToArch(des->archive, des) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: kemo client archive table name failed.");
  } else if (sendToLocalServer(des->archive, OP_SET, callback, context) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: KEMO client send set ops to master fail.");
  } else {
    ret = 0;
  }
  // The descriptor is destroyed whether or not the send worked. On failure the context is
  // untouched and remains the caller's, which must reply and release it.
  destorySetOpDes(des);
  return ret;
}

// Puts six insert operations, one per column, all under the same row key: the decimal id, so id 42
// gives key "42". The buffer of 16 is enough for any int32_t, whose longest form, "-2147483648",
// takes 12 bytes with its terminator.
bool addInsertOps(SetOpDes *des, const VirDbInfo *info, const void *) {
  char key[16];
  (void)snprintf(key, sizeof(key), "%d", info->virDbId);
  KemoValue name{};
  KemoValue status{};
  KemoValue realDbId{};
  KemoValue realDbName{};
  KemoValue dbType{};
  KemoValue sn{};
  setKemoValueString(&name, info->virDbName);
  // The status written is the constant CREATING, not the one in the copied record. The row changes
  // to CREATED in a later transaction, once the tables exist, so a creation that was cut short can
  // be recognised by its row.
  setKemoValueINT32(&status, static_cast<int32_t>(KEMO_VIR_DB_STATUS_CREATING));
  setKemoValueINT32(&realDbId, info->realDbId);
  setKemoValueString(&realDbName, info->realDbName);
  setKemoValueString(&dbType, info->dbType);
  setKemoValueINT32(&sn, info->sn);
  const struct {
    const char *column;
    const KemoValue *value;
  } cells[] = {{"dbName", &name},           {"status", &status}, {"realDbId", &realDbId},
               {"realDbName", &realDbName}, {"dbType", &dbType}, {"sn", &sn}};
  // The first operation that fails ends the loop, and the false result makes sendVirSetReq throw
  // the transaction away, so a row with only some of its columns is not sent.
  for (const auto &cell : cells) {
    // createKemoSetOp copies key and column into the archive before it returns.
    if (createKemoSetOp(des, VIR_RECORD_TABLE, key, cell.column, cell.value, SET_OP_INSERT) != 0)
      return false;
  }
  return true;
}

// Updates the status cell of the row whose key addInsertOps built, so both must format the id the
// same way. The argument must point to an int32_t status; it is read here, while the transaction
// is being built, and not kept.
bool addStatusOp(SetOpDes *des, const VirDbInfo *info, const void *argument) {
  char key[16];
  (void)snprintf(key, sizeof(key), "%d", info->virDbId);
  KemoValue status{};
  setKemoValueINT32(&status, *static_cast<const int32_t *>(argument));
  return createKemoSetOp(des, VIR_RECORD_TABLE, key, "status", &status, SET_OP_UPDATE) == 0;
}

// One delete operation under the same decimal key as the insert. The argument is unused, and
// procDeleteVirMetadbRecord passes null for it.
bool addDeleteOp(SetOpDes *des, const VirDbInfo *info, const void *) {
  char key[16];
  (void)snprintf(key, sizeof(key), "%d", info->virDbId);
  return createKemoSetOp(des, VIR_RECORD_TABLE, key, "", nullptr, SET_OP_DELETE) == 0;
}

// One create (89) or drop (90) per table of the virtual database's type,
// each followed by its schema name.
bool addTableOps(SetOpDes *des, const VirDbInfo *info, const void *argument) {
  // The argument must point to a uint32_t opcode, either SET_OP_CREATE_TABLE or
  // SET_OP_DELETE_TABLE. Creation and deletion share this loop so that both derive the same list
  // of table names from the type, the id and the sn.
  uint32_t opcode = *static_cast<const uint32_t *>(argument);
  VaskObjDescList descs = {0, nullptr};
  if (findObjectDescsByDbType(info->dbType, &descs) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:get obj desc info fail.");
    return false;
  }
  bool ok = true;
  for (uint32_t i = 0; i < descs.count && ok; i++) {
    char table[KEMO_VIR_TABLE_NAME_MAX_LEN + 1];
    // The name depends on the descriptor name, virDbId and sn. A change to any of these between
    // creation and deletion would make the drop look for different tables.
    if (buildVirTableName(descs.descs[i]->name, info->virDbId, info->sn, table, sizeof(table)) != 0) {
      ok = false;
      break;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: will create or delete table %s.opcode:%u", table, opcode);
    // The && keeps a schema name from being archived without its table operation in front of it.
    // The operation carries the built table name, while the schema entry is the descriptor's own
    // name.
    ok = createKemoSetOp(des, table, "", "", nullptr, opcode) == 0 &&
         addSetTableSchemaToArch(des->archive, descs.descs[i]->name) == 0;
  }
  // Reached after a failed name or operation too, since the loop leaves by break or by its ok
  // condition and not by return. The descriptor list is therefore released on every path after a
  // successful lookup.
  freeObjectDescList(&descs);
  return ok;
}

// The action part every create and delete step shares: copy the record,
// build and send. On failure: failLine, error reply -1, context freed, -1.
int32_t sendStep(VirDbOperContext *context, int32_t dbIdOrMeta, AddSetOps addOps, const void *argument,
                 KemoAckCallback callback, const char *failLine) {
  // The record is copied afresh for each step, so the transaction is built from the registry's
  // present content and no lock is held during the send or the resend pause.
  VirDbInfo info{};
  int32_t virDbId = context->virDbId;
  if (!copyRecord(virDbId, &info)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: can't find virdb,id:%d.", virDbId);
  } else {
    // Despite its name, the parameter is a selector and not a database id: 0 picks the meta
    // database, anything else the real database named in the record. With ON_REALDB and a record
    // whose realDbId is 7, the transaction goes to database 7.
    int32_t dbId = dbIdOrMeta == 0 ? getVirMetadbId() : info.realDbId;
    if (dbId == -1) {
      KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get virMetadb id failed.");
    } else if (sendVirSetReq(context, dbId, &info, addOps, argument, callback) == 0) {
      return 0;  // the context is the acknowledgement's now
    }
  }
  KEMO_LOG(LOG_LEVEL_ERR, failLine, virDbId);
  dropVirDbOperContext(context, -1);
  return -1;
}
// Selectors for sendStep's second parameter. They share its int32_t type with real ids, so passing
// an actual database id there would pick the real database for any value but 0.
constexpr int32_t ON_METADB = 0;
constexpr int32_t ON_REALDB = 1;

// How the acknowledgement of a create or delete step reads its reply.
struct StepAck {
  uint16_t okEvent;
  uint16_t failEvent;
  int32_t alsoOk;  // a result that counts as done (exists / missing), or 0
};

// Transport failure: the same step again after a pause; unreadable or
// refused: failEvent; done: okEvent.
int32_t procStepAck(int32_t sendResult, ArchiveObj *ack, void *userData, const StepAck &step,
                    const char *lostLine, const char *failLine) {
  auto *context = static_cast<VirDbOperContext *>(userData);
  int32_t result = -1;
  // The reply is decoded only when the transport succeeded and there is an archive; otherwise
  // result stays -1. The archive is freed straight after this, before the context is looked at, so
  // each return path below is free of that duty.
  bool readable = sendResult == 0 && ack != nullptr && IArchiveAck(ack, &result) == 0;
  if (ack != nullptr) freeArchiveObj(ack);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: context is NULL.");
    return -1;
  }
  // Posting the context's own event again runs the same action with the same context. The request
  // stays unanswered meanwhile, and the cycle repeats as long as the transport fails and the event
  // can be queued.
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, lostLine, sendResult, static_cast<unsigned>(context->event), context->virDbId);
    context->resend = true;
    return postNext(context, context->event);
  }
  if (!readable) {
    KEMO_LOG(LOG_LEVEL_ERR, failLine, -1, static_cast<unsigned>(context->event), context->virDbId);
    return postNext(context, step.failEvent);
  }
  // For the insert, whose step is {2, 3, RESULT_KEY_EXISTS}, results 0 and 5 both post event 2,
  // while 6 posts event 3. The test for a nonzero alsoOk makes 0 mean that no extra result is
  // accepted, as for the status updates.
  if (result == 0 || (step.alsoOk != 0 && result == step.alsoOk)) return postNext(context, step.okEvent);
  KEMO_LOG(LOG_LEVEL_ERR, failLine, result, static_cast<unsigned>(context->event), context->virDbId);
  context->result = result;
  return postNext(context, step.failEvent);
}

// ---- creation ---------------------------------------------------------------------------------

int32_t procInsertVirMetadbRecordFail(VirDbOperContext *context) {
  // Unlike the other failure actions of creation, this one answers the client itself and passes
  // the context on, because the registry record has to go too: no row was confirmed for it.
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: insert virMetadb virdb(%d) failed", context->virDbId);
  if (context->msg != nullptr) {
    (void)servReplyErrorMsg(context->msg, -1);
    context->msg = nullptr;
  }
  // The finish event drops the record once the state is DELETED.
  if (addVirDbOperEvent(context->virDbId, KEMO_VIR_EVENT_FINISH, context) != 0) {
    (void)procFiniVirDbStateObj(context);
    return -1;
  }
  return 0;
}

// Carries the context on to the next step without answering. The client hears of success only when
// the CREATED status has been written, so each step in between must pass msg along or reply with
// an error.
int32_t procInsertVirMetadbRecordSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: insert virMetadb virdb(%d) success.", context->virDbId);
  if (addVirDbOperEvent(context->virDbId, 4, context) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: add vir db oper event failed %d.", context->virDbId);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  return 0;
}

// Returns 0 although the creation failed: the return value tells whether the action did its work,
// and here that work is replying -1 and releasing the context.
int32_t procCreateTablesFail(VirDbOperContext *context) {
  dropVirDbOperContext(context, -1);  // stays CREATING: the next start completes it
  return 0;
}

// With the tables in place, the status update is posted next. If it cannot be queued, the client
// gets -1 and the row keeps its CREATING status.
int32_t procCreateTablesSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: create virDb tables(%d) success.", context->virDbId);
  if (addVirDbOperEvent(context->virDbId, KEMO_VIR_EVENT_SET_STATUS, context) != 0) {
    dropVirDbOperContext(context, -1);
    return -1;
  }
  return 0;
}

// Shared by three rows of the action table: failure to write CREATED, failure to write DELETING,
// and failure to drop the tables. Each ends the request with -1 and leaves the registry record
// alone.
int32_t procStepFail(VirDbOperContext *context) {
  dropVirDbOperContext(context, -1);
  return 0;
}

// Last step of creation and the point where the client gets its OK. The context ends here, so no
// further event is posted.
int32_t procSetVirMetadbRecordCreatedSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: create virDb tables(%d) success.", context->virDbId);
  finishOk(context);
  return 0;
}

// ---- deletion -----------------------------------------------------------------------------------

int32_t procSetVirMetadbRecordDeletingSucc(VirDbOperContext *context) {
  // Deletion marks the row DELETING before it touches a table. The next event is posted only after
  // that mark was acknowledged, so an interrupted deletion can be told from a usable database.
  if (addVirDbOperEvent(context->virDbId, 10, context) != 0) {
    dropVirDbOperContext(context, -1);
    return -1;
  }
  return 0;
}

int32_t procDeleteTablesSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: delete virDb tables(%d) success.", context->virDbId);
  // The record row is removed after the tables and not before, because it is the stored trace of a
  // deletion still under way.
  if (addVirDbOperEvent(context->virDbId, 13, context) != 0) {
    dropVirDbOperContext(context, -1);
    return -1;
  }
  return 0;
}

int32_t procDeleteVirMetadbRecordFail(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: delete virMetadb virdb(%d) failed", context->virDbId);
  dropVirDbOperContext(context, -1);
  return 0;
}

int32_t procDeleteVirMetadbRecordSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: delete virDb tables(%d) success.", context->virDbId);
  // The client is answered before the finish event is posted, since the row is already gone and
  // the deletion holds. If the post then fails, only the context is left to release, hence the
  // plain free and no error reply.
  if (context->msg != nullptr) {
    (void)servReplyOkMsg(context->msg);
    context->msg = nullptr;
  }
  if (addVirDbOperEvent(context->virDbId, KEMO_VIR_EVENT_FINISH, context) != 0) {
    freeVirDbOperContext(context);
    return -1;
  }
  return 0;
}

// ---- relayed requests ----------------------------------------------------------------------------

// The client's request converted into a new archive; null (logged) when it
// cannot be read or converted.
ArchiveObj *convertRequest(const void *payload, uint32_t length, const char *readLine) {
  // The parsed request is a temporary and is freed on every path that follows a successful parse.
  // The returned archive belongs to the caller; a failed conversion frees it and yields null, so a
  // half converted request cannot be sent on.
  ArchiveObj *request = deserArchiveObj(payload, length);
  if (request == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "%s", readLine);
    return nullptr;
  }
  ArchiveObj *converted = createArchiveObj();
  if (converted == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR:create archive failed.");
  } else if (requestArchiveObjConversion(request, converted) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: archiveObj conversion failed.");
    freeArchiveObj(converted);
    converted = nullptr;
  }
  freeArchiveObj(request);
  return converted;
}

// Sends converted with opcode; 0 once sent, else error reply -1 and -1.
int32_t relay(VirDbOperContext *context, ArchiveObj *converted, uint64_t opcode, KemoAckCallback callback) {
  // Accepting null lets callers pass convertRequest's result straight in. The cause has been
  // logged there, so this only answers -1 and releases the context.
  if (converted == nullptr) {
    dropVirDbOperContext(context, -1);
    return -1;
  }
  int32_t ret = sendToLocalServer(converted, opcode, callback, context);
  // The archive is owned by this function and freed after the send whatever its outcome. On
  // success only the local return value is used afterwards, because the context may already be in
  // the hands of the callback.
  freeArchiveObj(converted);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: KEMO client send set ops to master fail.");
    dropVirDbOperContext(context, -1);
    return -1;
  }
  return 0;
}

// For requests whose message is itself the serialised archive. Writes need their payload extracted
// first, and resubscriptions need a look at the converted result, so those two call convertRequest
// and relay themselves.
int32_t relayConverted(VirDbOperContext *context, uint64_t opcode, KemoAckCallback callback,
                       const char *readLine) {
  return relay(context, convertRequest(context->msg, context->msgLen, readLine), opcode, callback);
}

// The first operation of a reply and, for an error reply (or one of
// resultOpcode), its result; false when unreadable.
bool readReplyHead(ArchiveObj *ack, uint64_t resultOpcode, uint64_t *opcode, int32_t *result) {
  if (ack == nullptr) return false;
  // The position is set to the first operation before the opcode is read, and the reader is left
  // behind what was read. A caller that hands the archive on as a whole must move it back, as the
  // scan acknowledgement does.
  mvArchiveObjFristOperPos(ack);
  if (IArchiveStartObjOper(ack, opcode) != 0) return false;
  // For any other opcode result is left as the caller set it. Callers start it at -1, so a reply
  // of an unexpected kind does not turn into a success by accident. The archive stays the caller's
  // in every case.
  if (*opcode == OP_ERROR_REPLY || *opcode == resultOpcode) {
    if (IArchiveAck(ack, result) != 0) return false;
  }
  return true;
}

// Ends a relayed request whose real request was not answered: no reply.
int32_t lost(VirDbOperContext *context, ArchiveObj *ack) {
  // Uses the plain free and not dropVirDbOperContext, which would send an error reply. The return
  // is 0 because nothing is left to do for this request.
  if (ack != nullptr) freeArchiveObj(ack);
  freeVirDbOperContext(context);
  return 0;
}

int32_t procReadVirDbSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: read(event :%u) virDb(%d) success.",
           static_cast<unsigned>(context->event), context->virDbId);
  // The scan result goes to the client exactly as the server sent it, with no name or id
  // translated back. It was attached to the context by procScanVirDbAck and is not freed
  // separately here.
  if (context->msg != nullptr && context->ackArchive != nullptr) {
    (void)postAckToSrcNode(context->msg, context->ackArchive);
    context->msg = nullptr;
  }
  freeVirDbOperContext(context);
  return 0;
}

// Passes on the result the server gave, or -1 when the scan acknowledgement could not read one, in
// contrast to the create and delete steps, which answer -1 for every refusal.
int32_t procReadVirDbFail(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: read virdb(%d) failed, ret %d", context->virDbId, context->result);
  dropVirDbOperContext(context, context->result);
  return 0;
}

int32_t procWriteVirDbSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: write(event :%u) virDb(%d) success.",
           static_cast<unsigned>(context->event), context->virDbId);
  finishOk(context);
  return 0;
}

// The result was stored by procSetVirDbAck: the server's own code, or -1 for an unreadable
// acknowledgement.
int32_t procWriteVirDbFail(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: write virdb(%d) failed, ret %d", context->virDbId, context->result);
  dropVirDbOperContext(context, context->result);
  return 0;
}

int32_t procRegSubVirDb(VirDbOperContext *context) {
  return relayConverted(context, OP_SUBSCRIBE, procRegSubVirDbAck, "KEMO_VIR:create archive failed.");
}

int32_t procDelSubVirDb(VirDbOperContext *context) {
  return relayConverted(context, OP_UNSUBSCRIBE, procDelSubVirDbAck, "KEMO_VIR:create archive failed.");
}

// Does the conversion itself because the converted request may turn out empty, which has to be
// noticed before sending.
int32_t procSyncSubVirDb(VirDbOperContext *context) {
  ArchiveObj *converted = convertRequest(context->msg, context->msgLen, "KEMO_VIR:create archive failed.");
  if (converted == nullptr) {
    dropVirDbOperContext(context, -1);
    return -1;
  }
  uint32_t length = 0;
  // The length is not used further; the call serves as a check that the converted archive can be
  // measured, and a failure ends the request with -1.
  if (getArchiveObjLen(converted, &length) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get  opCode num fail.");
    freeArchiveObj(converted);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  uint32_t operations = 0;
  // Zero operations counts as success: result 0 and event 31, the same event procSyncSubVirDbAck
  // posts for an accepted resubscription, so the client sees no difference. If the count cannot be
  // read, the request is sent on as usual.
  if (getArchiveObjOperNum(converted, &operations) == 0 && operations == 0) {
    // Every subscription named a deleted virtual database: nothing to send.
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: length eq 0.");
    freeArchiveObj(converted);
    context->result = 0;
    return postNext(context, 31);
  }
  return relay(context, converted, OP_RESUBSCRIBE, procSyncSubVirDbAck);
}

// Turns the server's publication item into one the client understands: the real table name is
// mapped back to the virtual one, and the virtual id and default database name replace the real
// ones.
int32_t procRegSubVirDbSucc(VirDbOperContext *context) {
  int32_t realDbId = 0;
  const char *realTable = nullptr;
  uint64_t registered = 0;
  uint64_t version = 0;
  char table[KEMO_VIR_CONV_NAME_SIZE];
  int32_t ret = -1;
  ArchiveObj *answer = nullptr;
  // Each condition needs the one before it. Reading the item relies on the position
  // procRegSubVirDbAck left, just behind the opcode, so the archive must not be moved in between.
  // The answer repeats the registered value but carries 0 in the last field, not the version that
  // was read.
  if (context->ackArchive != nullptr &&
      IArchivePubInfo(context->ackArchive, &realDbId, &realTable, &registered, &version) == 0 &&
      tableReversion(table, realTable) == 0 && (answer = createArchiveObj()) != nullptr &&
      OArchiveStartObjOper(answer, OP_SUBSCRIBE) == 0 &&
      OArchivePubInfo(answer, context->virDbId, SUB_DEFAULT_DB_NAME, table, registered, 0) == 0) {
    ret = 0;
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: sub(event :%u) virDb(%d) failed ret: %d.",
             static_cast<unsigned>(context->event), context->virDbId, ret);
    freeArchiveObj(answer);
    freeVirDbOperContext(context);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_VIR: sub(event :%u) virDb(%d) success.",
           static_cast<unsigned>(context->event), context->virDbId);
  if (context->msg != nullptr) {
    (void)postAckToSrcNode(context->msg, answer);
    context->msg = nullptr;
  }
  freeArchiveObj(answer);
  freeVirDbOperContext(context);
  return 0;
}

// A refused subscription is reported under its own opcode, OP_SUB_FAIL_REPLY, whereas unsubscribe
// and resubscribe use one opcode for both outcomes and let the result tell them apart.
int32_t procRegSubVirDbFail(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: sub virdb(%d) failed, ret %d", context->virDbId, context->result);
  finishWithResult(context, context->result, OP_SUB_FAIL_REPLY);
  return 0;
}

int32_t procDelSubVirDbSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: del sub virdb(%d) succ, ret %d", context->virDbId, context->result);
  finishWithResult(context, context->result, OP_UNSUBSCRIBE);
  return 0;
}

int32_t procDelSubVirDbFail(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: del sub virdb(%d) failed, ret %d", context->virDbId, context->result);
  finishWithResult(context, context->result, OP_UNSUBSCRIBE);
  return 0;
}

// Also reached without any request to the server, when procSyncSubVirDb found nothing to send;
// result is 0 in that case as well.
int32_t procSyncSubVirDbSucc(VirDbOperContext *context) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_VIR: sync sub virdb(%d) succ, ret %d", context->virDbId, context->result);
  finishWithResult(context, context->result, OP_RESUBSCRIBE);
  return 0;
}

int32_t procSyncSubVirDbFail(VirDbOperContext *context) {
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_ERR, KEMO_LOG_CODE,
                   "KEMO_VIR: sync sub virdb(%d) failed, ret %d", context->virDbId, context->result);
  finishWithResult(context, context->result, OP_RESUBSCRIBE);
  return 0;
}

// Unsubscribe and resubscribe: the result decides.
int32_t procSubResultAck(int32_t sendResult, ArchiveObj *ack, void *userData, uint64_t opcode,
                         uint16_t okEvent, uint16_t failEvent, const char *lostLine) {
  // The context is checked first because everything below needs it, yet the archive must still be
  // freed when there is none.
  auto *context = static_cast<VirDbOperContext *>(userData);
  if (context == nullptr) {
    if (ack != nullptr) freeArchiveObj(ack);
    return -1;
  }
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, lostLine, sendResult);
    return lost(context, ack);
  }
  uint64_t first = 0;
  int32_t result = -1;
  // A reply counts as success only if it has the expected opcode, or the error opcode, and a
  // result of 0. An unsubscribe answered with 14 and 0 posts event 28; one answered with opcode 9
  // leaves result at -1 and posts 29. The reset covers a read that failed after changing result.
  if (!readReplyHead(ack, opcode, &first, &result)) result = -1;
  if (ack != nullptr) freeArchiveObj(ack);
  context->result = result;
  return postNext(context, result == 0 ? okEvent : failEvent);
}

// Ties an action to the function that carries it out. Rows are registered by their key, so their
// order in the table has no effect.
struct ActionRow {
  VirDbAction action;
  VirDbActionFn function;
};
const ActionRow g_virDbOperActions[] = {
    {A::InsertVirMetadbRecord, procInsertVirMetadbRecord},
    {A::InsertVirMetadbRecordFail, procInsertVirMetadbRecordFail},
    {A::InsertVirMetadbRecordSucc, procInsertVirMetadbRecordSucc},
    {A::CreateTables, procCreateTables},
    {A::CreateTablesFail, procCreateTablesFail},
    {A::CreateTablesSucc, procCreateTablesSucc},
    {A::SetVirMetadbRecordCreated, procSetVirMetadbRecordCreated},
    {A::SetVirMetadbRecordCreatedFail, procStepFail},
    {A::SetVirMetadbRecordCreatedSucc, procSetVirMetadbRecordCreatedSucc},
    {A::OpenVirDb, procOpenVirDb},
    {A::CloseVirDb, procCloseVirDb},
    {A::ReadVirDb, procReadVirDb},
    {A::ReadVirDbSucc, procReadVirDbSucc},
    {A::ReadVirDbFail, procReadVirDbFail},
    {A::WriteVirDb, procWriteVirDb},
    {A::WriteVirDbSucc, procWriteVirDbSucc},
    {A::WriteVirDbFail, procWriteVirDbFail},
    {A::RegSubVirDb, procRegSubVirDb},
    {A::RegSubVirDbSucc, procRegSubVirDbSucc},
    {A::RegSubVirDbFail, procRegSubVirDbFail},
    {A::DelSubVirDb, procDelSubVirDb},
    {A::DelSubVirDbSucc, procDelSubVirDbSucc},
    {A::DelSubVirDbFail, procDelSubVirDbFail},
    {A::SyncSubVirDb, procSyncSubVirDb},
    {A::SyncSubVirDbSucc, procSyncSubVirDbSucc},
    {A::SyncSubVirDbFail, procSyncSubVirDbFail},
    {A::DeleteTables, procDeleteTables},
    {A::SetVirMetadbRecordDeleting, procSetVirMetadbRecordDeleting},
    {A::SetVirMetadbRecordDeletingFail, procStepFail},
    {A::SetVirMetadbRecordDeletingSucc, procSetVirMetadbRecordDeletingSucc},
    {A::DeleteTablesFail, procStepFail},
    {A::DeleteTablesSucc, procDeleteTablesSucc},
    {A::DeleteVirMetadbRecord, procDeleteVirMetadbRecord},
    {A::DeleteVirMetadbRecordFail, procDeleteVirMetadbRecordFail},
    {A::DeleteVirMetadbRecordSucc, procDeleteVirMetadbRecordSucc},
};
// Adding an action before Count without a row here stops the build. The table has 35 rows, so
// Count must be 36. The test compares numbers, not keys, so a new row still has to name the right
// action.
static_assert(std::size(g_virDbOperActions) == static_cast<size_t>(A::Count) - 1,
              "every action but the finish has its function");

}  // namespace

// Switching off walks the same table and sets each entry to null, so what was registered is
// exactly what is withdrawn. The finish action is not in the table and is not touched here.
void regVirDbOperActions(bool on) {
  for (const ActionRow &row : g_virDbOperActions) setVirDbAction(row.action, on ? row.function : nullptr);
}

// ---- creation and deletion steps ------------------------------------------------------------------

int32_t procInsertVirMetadbRecord(VirDbOperContext *context) {
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: insert virMetadb failed");
    return -1;
  }
  VirDbInfo info{};
  int32_t virDbId = context->virDbId;
  // Written out instead of using sendStep because a failure here must also remove the registry
  // record, which sendStep's error path does not do.
  int32_t metaDbId = getVirMetadbId();
  if (metaDbId == -1) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get virMetadb id failed.");
  } else if (!copyRecord(virDbId, &info)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: can't find virdb,id:%d.", virDbId);
  } else if (sendVirSetReq(context, metaDbId, &info, addInsertOps, nullptr, procInsertVirMetadbRecordAck) ==
             0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: insert virMetadb virdb(%d) failed", virDbId);
  // The reply is sent and msg cleared before the context is handed to the cleanup, so the client
  // is answered once, with -1. The context is not freed here after that call.
  if (context->msg != nullptr) {
    (void)servReplyErrorMsg(context->msg, -1);
    context->msg = nullptr;
  }
  (void)procFiniVirDbStateObj(context);  // the name is free again
  return -1;
}

// An existing row counts as inserted, which lets a creation that was interrupted after its first
// transaction be run again.
int32_t procInsertVirMetadbRecordAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procStepAck(sendResult, ack, context, {2, 3, RESULT_KEY_EXISTS},
                     "KEMO_VIR: insert virMetaDb result failed %d, event %u, dbId %d.",
                     "KEMO_VIR: insert virMetaDb failed %d, event %u, dbId %d.");
}

// Works on the real database, where the tables live, while the status and record steps work on the
// meta database. The opcode is passed by address and read while the transaction is built.
int32_t procCreateTables(VirDbOperContext *context) {
  static const uint32_t kCreate = SET_OP_CREATE_TABLE;
  return sendStep(context, ON_REALDB, addTableOps, &kCreate, procCreateTablesAck,
                  "KEMO_VIR: create virdb (%d) tables failed");
}

// Tables that already exist are accepted, so repeating the step after an interruption goes on to
// the status update.
int32_t procCreateTablesAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procStepAck(sendResult, ack, context, {6, 5, RESULT_KEY_EXISTS},
                     "KEMO_VIR: get create table result failed %d, event %u, dbId %d.",
                     "KEMO_VIR: create table failed %d, event %u, dbId %d.");
}

int32_t procSetVirMetadbRecordCreated(VirDbOperContext *context) {
  static const int32_t kCreated = static_cast<int32_t>(KEMO_VIR_DB_STATUS_CREATED);
  return sendStep(context, ON_METADB, addStatusOp, &kCreated, procUpdateVirMetadbRecordAck,
                  "KEMO_VIR: update virMetadb virdb (%d) failed");
}

int32_t procSetVirMetadbRecordDeleting(VirDbOperContext *context) {
  static const int32_t kDeleting = static_cast<int32_t>(KEMO_VIR_DB_STATUS_DELETING);
  return sendStep(context, ON_METADB, addStatusOp, &kDeleting, procUpdateVirMetadbRecordAck,
                  "KEMO_VIR: update virMetadb virdb (%d) failed");
}

// Serves both status updates, so 9 and 8 mean success and failure for CREATED and DELETING alike;
// which action follows must depend on the state the database is in. No other result is taken as
// done.
int32_t procUpdateVirMetadbRecordAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procStepAck(sendResult, ack, context, {9, 8, 0},
                     "KEMO_VIR: update virMetaDb result failed %d, event %u, dbId %d.",
                     "KEMO_VIR: update virMetaDb result failed %d, event %u, dbId %d.");
}

int32_t procDeleteTables(VirDbOperContext *context) {
  static const uint32_t kDelete = SET_OP_DELETE_TABLE;
  return sendStep(context, ON_REALDB, addTableOps, &kDelete, procDeleteTablesAck,
                  "KEMO_VIR: delete virdb (%d) tables failed");
}

// A result saying the target is missing posts event 12 like a 0 does, so a deletion that is run
// again passes tables dropped the first time.
int32_t procDeleteTablesAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procStepAck(sendResult, ack, context, {12, 11, RESULT_KEY_MISSING},
                     "KEMO_VIR: delete  table result failed %d, event %u, dbid %d.",
                     "KEMO_VIR: delete  table failed %d, event %u, dbid %d.");
}

int32_t procDeleteVirMetadbRecord(VirDbOperContext *context) {
  return sendStep(context, ON_METADB, addDeleteOp, nullptr, procDeleteVirMetadbRecordAck,
                  "KEMO_VIR: delete virMetadb virdb(%d) failed");
}

// Same tolerance as for the tables: a row that is already gone posts 15, and deletion can end
// normally.
int32_t procDeleteVirMetadbRecordAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procStepAck(sendResult, ack, context, {15, 14, RESULT_KEY_MISSING},
                     "KEMO_VIR: delete virMetaDb record result failed %d, event %u, dbId %d.",
                     "KEMO_VIR: delete virMetaDb record failed %d, event %u, dbId %d.");
}

// ---- open and close -------------------------------------------------------------------------------

int32_t procOpenVirDb(VirDbOperContext *context) {
  // Opening needs no request to the server: the reply is built from the virtual id alone and the
  // context ends within this one action, with no acknowledgement or follow-up event.
  ArchiveObj *reply = createDbIdDesArch(context->virDbId, OP_OPEN_DB);
  if (reply == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO server reply db id to KEMO client fail, open db id describiton archive fail.");
    dropVirDbOperContext(context, -1);
    return 0;
  }
  if (context->msg != nullptr && postAckToSrcNode(context->msg, reply) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO server reply db request result to KEMO client fail, post ack to client fail.");
  }
  // Cleared even when posting failed. That failure is logged and not retried, and the action still
  // returns 0.
  context->msg = nullptr;
  freeArchiveObj(reply);
  freeVirDbOperContext(context);
  return 0;
}

int32_t procCloseVirDb(VirDbOperContext *context) {
  // Closing answers with result 0 and changes nothing in the registry or on the server from here;
  // it completes in one action, like opening.
  ArchiveObj *reply = createAckArchive(0, OP_CLOSE_DB);
  if (reply == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_VIR: KEMO server reply db id to KEMO client fail, close db describiton archive fail.");
    dropVirDbOperContext(context, -1);
    return 0;
  }
  if (context->msg != nullptr && postAckToSrcNode(context->msg, reply) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_VIR: KEMO server reply db request result to KEMO client fail, post ack to client fail.");
  }
  context->msg = nullptr;
  freeArchiveObj(reply);
  freeVirDbOperContext(context);
  return 0;
}

// ---- scan and write --------------------------------------------------------------------------------

int32_t procReadVirDb(VirDbOperContext *context) {
  return relayConverted(context, OP_SCAN, procScanVirDbAck,
                        "KEMO_VIR: get db des from archive buff fail, can not deserialize buff.");
}

int32_t procScanVirDbAck(int32_t sendResult, ArchiveObj *ack, void *userData) {
  auto *context = static_cast<VirDbOperContext *>(userData);
  if (context == nullptr) {
    if (ack != nullptr) freeArchiveObj(ack);
    return -1;
  }
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: read virdb get result failed %d.", sendResult);
    return lost(context, ack);
  }
  uint64_t first = 0;
  int32_t result = -1;
  // Passing OP_ERROR_REPLY as the result opcode means that a result is read from error replies
  // alone. Scan data starts with another opcode and is left unread past its head.
  if (!readReplyHead(ack, OP_ERROR_REPLY, &first, &result)) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: get opcode failed ret %d.", -1);
    if (ack != nullptr) freeArchiveObj(ack);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  if (first == OP_ERROR_REPLY) {
    freeArchiveObj(ack);
    context->result = result;
    return postNext(context, 20);
  }
  // Reading the opcode moved the position, so the archive is set back to its first operation
  // before it is passed on. From here it belongs to the context and must not be freed in this
  // function.
  mvArchiveObjFristOperPos(ack);
  context->ackArchive = ack;  // the scan result, relayed unchanged
  return postNext(context, 19);
}

int32_t procWriteVirDb(VirDbOperContext *context) {
  void *payload = nullptr;
  uint32_t length = 0;
  // A set request wraps its archive, so the payload is extracted first. When this fails,
  // parseClientSetReqEnd is not called and the request ends with -1.
  if (parseClientSetReq(context->msg, context->msgLen, &payload, &length) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: kemo server parse clientSetReq fail, can not deserialize buff.");
    dropVirDbOperContext(context, -1);
    return -1;
  }
  ArchiveObj *converted = convertRequest(
      payload, length, "KEMO_VIR: get db des from archive buff fail, can not deserialize buff.");
  // Must come after the conversion, which reads the payload, and before relay, which may give up
  // the context and with it msg. It runs even if the conversion returned null; relay then deals
  // with that.
  parseClientSetReqEnd(context->msg, payload);
  return relay(context, converted, OP_SET, procSetVirDbAck);
}

int32_t procSetVirDbAck(int32_t sendResult, ArchiveObj *ack, void *userData) {
  auto *context = static_cast<VirDbOperContext *>(userData);
  if (context == nullptr) {
    if (ack != nullptr) freeArchiveObj(ack);
    return -1;
  }
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: write virdb get result failed %d.", sendResult);
    return lost(context, ack);
  }
  int32_t result = -1;
  // A write acknowledgement is read directly as a result, without looking at an opcode first. An
  // absent or unreadable one becomes -1 and leads to event 23, so the client is told of a failure
  // and not of a success.
  if (ack == nullptr || IArchiveAck(ack, &result) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: write virdb get result failed %d.", -1);
    result = -1;
  } else if (result != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: write virdb failed %d.", result);
  }
  if (ack != nullptr) freeArchiveObj(ack);
  context->result = result;
  return postNext(context, result == 0 ? 22 : 23);
}

// ---- subscriptions ------------------------------------------------------------------------------------

int32_t procRegSubVirDbAck(int32_t sendResult, ArchiveObj *ack, void *userData) {
  auto *context = static_cast<VirDbOperContext *>(userData);
  if (context == nullptr) {
    if (ack != nullptr) freeArchiveObj(ack);
    return -1;
  }
  if (sendResult != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_VIR: sub virdb get result failed %d.", sendResult);
    return lost(context, ack);
  }
  uint64_t first = 0;
  int32_t result = -1;
  if (ack == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_CLIENT:KEMO client get opCode failed.");
    dropVirDbOperContext(context, -1);
    return -1;
  }
  mvArchiveObjFristOperPos(ack);
  if (IArchiveStartObjOper(ack, &first) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO_PUB_CLIENT:KEMO client get opCode failed.");
    freeArchiveObj(ack);
    dropVirDbOperContext(context, -1);
    return -1;
  }
  // Either opcode means refusal, and the result behind it is kept for the client. If that result
  // cannot be read, -1 stands in for it.
  if (first == OP_SUB_FAIL_REPLY || first == OP_ERROR_REPLY) {
    if (IArchiveAck(ack, &result) != 0) result = -1;
    freeArchiveObj(ack);
    context->result = result;
    return postNext(context, 26);
  }
  // Unlike the scan result, this archive is not set back to its first operation:
  // procRegSubVirDbSucc continues reading where the opcode ended. The context holds the archive
  // from here on.
  context->ackArchive = ack;  // the publication item, current for the success action
  return postNext(context, 25);
}

// Success posts 28 and any other result 29; both actions reply with the unsubscribe opcode and the
// stored result.
int32_t procDelSubVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procSubResultAck(sendResult, ack, context, OP_UNSUBSCRIBE, 28, 29,
                          "KEMO_VIR: del sub virdb get result failed %d.");
}

// Event 31 is shared with the shortcut for an empty request in procSyncSubVirDb, so a change to
// these numbers must be made in both places.
int32_t procSyncSubVirDbAck(int32_t sendResult, ArchiveObj *ack, void *context) {
  return procSubResultAck(sendResult, ack, context, OP_RESUBSCRIBE, 31, 32,
                          "KEMO_VIR: sync sub result failed %d.");
}

#ifdef KEMO_TEST_HOOKS
// Passing null restores the real sender. The pointer is changed without a lock, so switch it while
// no action is sending.
void virDbOperTestSetSend(VirOperSendFn send) {
  s_send = send != nullptr ? send : sendServArchiveObjToServerWithTimeout;
}
#endif
