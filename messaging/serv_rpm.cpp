// Request entry and the two opcode tables. handleServRpm runs on the bus's
// request threads, several at once; the tables are read-only and the entry
// keeps no per-request state, so nothing here takes a lock (the handlers'
// queues take their owners' locks). Requests for the subsystems above go
// through their hand-offs (serv_handoff.h).
#include "messaging/serv_rpm.h"

#include <atomic>
#include <climits>

#include "messaging/dbctl_payload.h"
#include "messaging/manage_queue.h"
#include "messaging/pub_payload.h"
#include "messaging/scan_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/wait_context.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/serv_state.h"
#include "syslib/boundstr/boundstr.h"
#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/cluster_info.h"

namespace {
constexpr uint64_t NS_PER_SECOND = 1000000000ULL;
// Used only to print the slow-request line in microseconds: a cost of 1500000000 ns passes the one
// second limit and is logged as 1500000 us.
constexpr uint64_t NS_PER_US = 1000ULL;

// Goes back to the requester as the error code when scan or open finds no such database, and is
// also what the database request queue answers while it is unregistered.
constexpr int32_t ERR_DB_NOT_EXIST = 3;
// The same number as the general -1 of the handlers, so the reply code alone does not tell a
// refused sender from a failed request; the log line does.
constexpr int32_t ERR_SENDER_REFUSED = -1;

// Null means the platform clock. It is atomic because request threads read it in servRpmNowNs
// while the test hook may store to it.
std::atomic<uint64_t (*)(void)> s_servRpmClock{nullptr};

// ---- who may send what -----------------------------------------------------
// Opcodes that only a server of the cluster sends: commands of the master to
// the nodes, and the nodes' snapshot-sync report to the master.
enum class SenderRule { ANY, CLUSTER_SERVER, MASTER_SERVER };

struct SenderRuleEntry {
  uint64_t opcode;
  SenderRule rule;
};

// An opcode without a row here may come from any sender. A new opcode meant for servers only
// therefore needs a row here as well as one in the request table; the request table alone leaves
// it open.
constexpr SenderRuleEntry s_senderRules[] = {
    {57, SenderRule::MASTER_SERVER}, {58, SenderRule::MASTER_SERVER},  {59, SenderRule::MASTER_SERVER},
    {60, SenderRule::MASTER_SERVER}, {64, SenderRule::CLUSTER_SERVER}, {81, SenderRule::MASTER_SERVER},
    {82, SenderRule::MASTER_SERVER}, {83, SenderRule::MASTER_SERVER},  {93, SenderRule::MASTER_SERVER},
    {94, SenderRule::MASTER_SERVER},
};

// Walks the rows in order and takes the first match, so a second row for the same opcode would
// have no effect.
SenderRule senderRuleOf(uint64_t opcode) {
  for (const SenderRuleEntry &row : s_senderRules) {
    if (row.opcode == opcode) {
      return row.rule;
    }
  }
  return SenderRule::ANY;
}

// 0 when the message's sender may send its opcode, else ERR_SENDER_REFUSED.
int32_t checkServRpmSender(const RpmInfo *info) {
  SenderRule rule = senderRuleOf(info->opcode);
  // Leaves before the cluster lookups, so ordinary client requests do not pay for them.
  if (rule == SenderRule::ANY) {
    return 0;
  }
  // Both the module and the session id must be those of a server; a process on the master's node
  // that is not the server fails here whatever its node id.
  bool isServer = info->srcModuleId == RPM_MODULE_SERVER && info->srcSid == RPM_SERVER_SID;
  uint8_t nodeMap[CLUSTER_NODE_BITMAP_SIZE];
  // Starts as the invalid node so that, if the lookup leaves it untouched, fromMaster below is
  // false and master-only opcodes are refused.
  uint16_t masterId = KEMO_CLS_INVALID_NODE;
  (void)getKemoClsNodeMap(nodeMap);
  (void)getKemoClsMasterId(&masterId);
  bool inCluster = checkNodeBitmap(nodeMap, info->srcNodeId) == 1;
  bool fromMaster = masterId != KEMO_CLS_INVALID_NODE && info->srcNodeId == masterId;
  // For example, a server on a cluster node that is not the master may send 64, since only
  // inCluster counts there, but its 57 is refused because that row asks for fromMaster.
  bool allowed = isServer && (rule == SenderRule::MASTER_SERVER ? fromMaster : inCluster);
  if (allowed) {
    return 0;
  }
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO server refuse msg(%lu) from (%u,%u,%u), master(%u).",
                   static_cast<unsigned long>(info->opcode), info->srcNodeId, info->srcSid, info->srcModuleId,
                   masterId);
  return ERR_SENDER_REFUSED;
}

// ---- unregistered hand-offs ------------------------------------------------
// What a subsystem answers while it has not registered its entry yet (and
// what messaging answers alone): the same refusal, code and line.

constexpr int32_t ALL_DB_ID = -1;
// Must stay equal to the set opcode in the request table (45), since virDbCheckUnregistered uses
// it to pick the requests whose payload it parses.
constexpr uint32_t OPCODE_SET = 45;
constexpr uint32_t DB_NAME_LEN = 32;

// Leaves the message alone: a nonzero result means it was not taken, and handleServRpm still needs
// it to send the error reply.
int32_t checkQueueUnregistered(void *message, uint32_t length, int32_t reqType) {
  (void)message;
  (void)length;
  (void)reqType;
  KEMO_LOG(LOG_LEVEL_ERR, "Add operation to Kemo Check queue failed.");
  return -1;
}

// As with the check queue, the message is not freed on refusal, because the caller goes on to
// answer it.
int32_t dbManageQueueUnregistered(uint64_t opcode, void *message, uint32_t length) {
  (void)opcode;
  (void)message;
  (void)length;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req queue is null.");
  return -1;
}

// The completion consumes the message in every case.
int32_t importAckUnregistered(int32_t result, void *message, uint64_t opcode) {
  (void)result;
  (void)opcode;
  // Differs from the other fallbacks, which leave the message to their caller. This one runs as a
  // completion, so no request thread is waiting to reply on the message or release it.
  freeRemoteProcessMsg(message);
  return -1;
}

// An empty registry: asking for every database finds them all readable, a
// single one is not there.
int32_t dbCanReadByIdUnregistered(int32_t dbId, uint8_t *canRead) {
  // canRead is written only on the successful path; callers start it at 0 and look at it only
  // after a zero result.
  if (dbId == ALL_DB_ID) {
    *canRead = 1;
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %d", dbId);
  return -1;
}

int32_t dbCanReadByNameUnregistered(const char *name, uint8_t *canRead) {
  // Without a registry just two names count as present, compared over at most 32 characters. A
  // null name skips both comparisons, falls to the refusal and is logged as an empty string.
  if (name != nullptr && (kemoStrncmp(name, KEMO_DB_DEFAULT_NAME, DB_NAME_LEN) == 0 ||
                          kemoStrncmp(name, "kemo", DB_NAME_LEN) == 0)) {
    *canRead = 1;
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "not find db info of %s", name != nullptr ? name : "");
  return -1;
}

// Returns 3 instead of the usual -1. Neither archive is freed here: scan and open free theirs
// themselves on any nonzero result.
int32_t dbReqQueueUnregistered(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                               ArchiveObj *transactionArchive, void *message, uint32_t length,
                               uint32_t reqType, uint32_t source, Resolution *resolution) {
  (void)dbId;
  (void)serverSn;
  (void)version;
  (void)requestArchive;
  (void)transactionArchive;
  (void)message;
  (void)length;
  (void)reqType;
  (void)source;
  (void)resolution;
  KEMO_LOG(LOG_LEVEL_ERR, "Submit request to db Req queue fail.");
  return ERR_DB_NOT_EXIST;
}

int32_t sessionJoinUnregistered(void *message, uint32_t length) {
  (void)message;
  (void)length;
  KEMO_LOG(LOG_LEVEL_ERR, "KEMO_SESSION_SERV: server proc client session join req fail.");
  return -1;
}

// No virtual database exists: nothing is taken, but a write must be readable.
int32_t virDbCheckUnregistered(void *message, uint32_t length, uint32_t opcode, uint8_t *taken) {
  *taken = 0;
  // Everything but a set passes with taken at 0, so handleServRpm carries on to the request table.
  if (opcode != OPCODE_SET) {
    return 0;
  }
  void *payload = nullptr;
  uint32_t payloadLength = 0;
  // The parse is only a test of the payload. A failure makes handleServRpm answer -1 before the
  // set reaches the check queue.
  if (parseClientSetReq(message, length, &payload, &payloadLength) != 0) {
    return -1;
  }
  // Releases what the parse produced; the payload is not kept, and the set handler later gets the
  // same message again.
  parseClientSetReqEnd(message, payload);
  return 0;
}

int32_t handOffToCheckQueue(void *message, uint32_t length, int32_t reqType) {
  return callServHandOff(g_servHandOffs.checkQueue, checkQueueUnregistered, message, length, reqType);
}

int32_t handOffToReadQueue(int32_t dbId, ArchiveObj *archive, void *message, uint32_t length) {
  // A plain read has no serial number, version, transaction archive or resolution, hence the zeros
  // and nulls. On 0 the queue has the archive and the message; on any other result the caller
  // still has to free the archive.
  return callServHandOff(g_servHandOffs.dbReqQueue, dbReqQueueUnregistered, dbId, uint64_t{0}, uint64_t{0},
                         archive, static_cast<ArchiveObj *>(nullptr), message, length, KEMO_DISK_REQ_READ,
                         KEMO_DISK_REQ_SOURCE_REPLICATED, static_cast<Resolution *>(nullptr));
}

// Its parameters are those of an asynchronous completion: importProcessToMonitor gives it to
// createClsAsynContext, so it is called when the monitor operation ends and not by the request
// thread.
int32_t handOffImportAck(int32_t result, void *message, uint64_t opcode) {
  return callServHandOff(g_servHandOffs.importAck, importAckUnregistered, result, message, opcode);
}

// Sits directly in the request table for opcode 66, so the hand-off's own result code reaches the
// requester unchanged.
int32_t handOffSessionJoin(void *message, uint32_t length) {
  return callServHandOff(g_servHandOffs.sessionJoin, sessionJoinUnregistered, message, length);
}

// ---- hand-over handlers ----------------------------------------------------

int32_t toCheckQueue(void *message, uint32_t length, int32_t reqType, const char *failText) {
  // Any nonzero code from the queue becomes -1, so the requester never sees the queue's own code,
  // only that the request was not accepted.
  if (handOffToCheckQueue(message, length, reqType) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "%s", failText);
  return -1;
}

constexpr const char *CHECK_QUEUE_FAIL_TEXT = "KEMO Server add client set request info to check queue fail.";

int32_t procClientCreateDBReq(void *message, uint32_t length) {
  return toCheckQueue(message, length, KEMO_CHECK_REQ_CREATE_DB, CHECK_QUEUE_FAIL_TEXT);
}

int32_t procClientDeleteDBReq(void *message, uint32_t length) {
  return toCheckQueue(message, length, KEMO_CHECK_REQ_DELETE_DB, CHECK_QUEUE_FAIL_TEXT);
}

int32_t procClientSetReq(void *message, uint32_t length) {
  return toCheckQueue(message, length, KEMO_CHECK_REQ_SET, "Add set request info to check queue fail.");
}

int32_t procClientFlushDBReq(void *message, uint32_t length) {
  return toCheckQueue(message, length, KEMO_CHECK_REQ_FLUSH_VIEW_DB, CHECK_QUEUE_FAIL_TEXT);
}

int32_t procClientUpgradeTableReq(void *message, uint32_t length) {
  return toCheckQueue(message, length, KEMO_CHECK_REQ_UPGRADE_TABLE, CHECK_QUEUE_FAIL_TEXT);
}

int32_t procClientRegSubReq(void *message, uint32_t length) {
  // The first argument repeats the opcode of this handler's row in the request table, because a
  // handler is not told which opcode it was called for. The two numbers must be changed together.
  if (addManageMsgToQueue(9, message, length, 0, nullptr, nullptr) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client Reg sub req fail.");
  return -1;
}

int32_t procClientDelSubReq(void *message, uint32_t length) {
  if (addManageMsgToQueue(14, message, length, 0, nullptr, nullptr) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client delete sub req fail.");
  return -1;
}

int32_t ProcessAddAllRegSubReq(void *message, uint32_t length) {
  if (addManageMsgToQueue(11, message, length, 0, nullptr, nullptr) == 0) {
    return 0;
  }
  // Rate limited, unlike the single subscribe and unsubscribe handlers, so repeated failures of
  // this request do not fill the log.
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO server proc client add all sub req fail.");
  return -1;
}

// The wrappers below each pass their opcode as a literal, since the handler signature carries only
// message and length. The queue tells the requests apart by that number, so a wrong literal would
// run another operation without any error here.
int32_t toDbManageQueue(uint64_t opcode, void *message, uint32_t length, const char *failText) {
  if (callServHandOff(g_servHandOffs.dbManageQueue, dbManageQueueUnregistered, opcode, message, length) ==
      0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "%s", failText);
  return -1;
}

constexpr const char *IMPORT_QUEUE_FAIL_TEXT = "KEMO server proc import db manager req to queue failed.";

int32_t procExportDataReq(void *message, uint32_t length) {
  return toDbManageQueue(55, message, length, "KEMO server proc export db manager req to queue failed.");
}

int32_t procImportDataReq(void *message, uint32_t length) {
  return toDbManageQueue(56, message, length, IMPORT_QUEUE_FAIL_TEXT);
}

int32_t procFetchImportPkgReq(void *message, uint32_t length) {
  return toDbManageQueue(57, message, length, IMPORT_QUEUE_FAIL_TEXT);
}

// Shares the import failure text with 56, 57 and 59, so that log line does not show which of the
// four opcodes failed.
int32_t procStopInstance(void *message, uint32_t length) {
  return toDbManageQueue(58, message, length, IMPORT_QUEUE_FAIL_TEXT);
}

int32_t procStartInstance(void *message, uint32_t length) {
  return toDbManageQueue(59, message, length, IMPORT_QUEUE_FAIL_TEXT);
}

int32_t procSyncSnapshot(void *message, uint32_t length) {
  return toDbManageQueue(64, message, length, "KEMO server proc sync snapshot req to queue failed.");
}

int32_t procActivePingMsg(void *message, uint32_t length) {
  return toDbManageQueue(65, message, length, "KEMO server proc msg ping req to queue failed.");
}

int32_t procQueryLogStatusMsg(void *message, uint32_t length) {
  return toDbManageQueue(77, message, length, "KEMO server proc msg query log status req to queue failed.");
}

int32_t procBackupCfgdbReq(void *message, uint32_t length) {
  return toDbManageQueue(78, message, length,
                         "KEMO server proc backup cfgdb db manager req to queue failed.");
}

int32_t procRestoreCfgdbReq(void *message, uint32_t length) {
  return toDbManageQueue(79, message, length,
                         "KEMO server proc restore cfgdb from backup db manager req to queue failed.");
}

int32_t procQueryKemoBackupInfoReq(void *message, uint32_t length) {
  return toDbManageQueue(80, message, length,
                         "KEMO server proc get cfgdb backup db manager req to queue failed.");
}

int32_t procQueryKemoVersionInfoReq(void *message, uint32_t length) {
  return toDbManageQueue(88, message, length, "KEMO server proc get schema version req to queue failed.");
}

int32_t procFetchCfgdbServerReq(void *message, uint32_t length) {
  return toDbManageQueue(81, message, length, "KEMO server proc fetch cfgdb db manager req to queue failed.");
}

int32_t procRestoreCfgdbServerReq(void *message, uint32_t length) {
  return toDbManageQueue(82, message, length, "KEMO server proc restore cfgdb manager req to queue failed.");
}

int32_t procImportWriteDirtyFlag(void *message, uint32_t length) {
  return toDbManageQueue(83, message, length,
                         "KEMO server proc import write dirty flag manager req to queue failed.");
}

int32_t procReStartInstance(void *message, uint32_t length) {
  // Restart goes to the cluster monitor's queue, not to the database manager queue that stop and
  // start use. The message itself is the operation's payload, with its length.
  if (addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_RESTART_INSTANCE, message, length) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc restart db inst req to queue failed.");
  return -1;
}

// Lock (93) and unlock (94) of the import process: a monitor operation whose
// completion answers the request.
int32_t importProcessToMonitor(void *message, uint64_t opcode, uint32_t operation,
                               const char *contextFailText) {
  // Binds the opcode, the completion and the message together, so that handOffImportAck can answer
  // the request once the monitor has run the operation.
  void *context = createClsAsynContext(opcode, handOffImportAck, message);
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", contextFailText);
    return -1;
  }
  // The queue gets the context, not the message, and a length of 0. After a zero result the
  // context must not be touched here, as the operation may already be running on another thread.
  if (addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, operation, context, 0) == 0) {
    return 0;
  }
  // The operation was not queued, so no completion will release the context. The -1 that follows
  // makes handleServRpm send the reply instead.
  destroyClsAsynContext(context);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc restart db inst req to queue failed.");
  return -1;
}

int32_t procLockImportProcess(void *message, uint32_t length) {
  (void)length;
  return importProcessToMonitor(message, 93, CLS_MON_QOP_IMPORT_LOCK,
                                "create KEMO client handele context fail when send archive to master.");
}

int32_t procUnlockImportProcess(void *message, uint32_t length) {
  (void)length;
  return importProcessToMonitor(message, 94, CLS_MON_QOP_IMPORT_UNLOCK,
                                "create KEMO client handle context fail when send archive to master.");
}

// ---- handlers that answer at once ------------------------------------------

int32_t procClientQueryKemoInfoReq(void *message, uint32_t length) {
  (void)length;
  if (procClientQueryKemoStatus(message) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "QUERY_STATUS: query kemo status failed");
  return -1;
}

int32_t procClientQueryKemoBackupInfoReq(void *message, uint32_t length) {
  (void)length;
  if (procClientQueryKemoBackupFiles(message) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "query kemo backup files failed");
  return -1;
}

// ---- handlers that read one item of the payload ----------------------------

// Scan (25) and close (22): a readable database's read queue, else the check
// pipeline, which waits for it.
int32_t procClientScanReq(void *message, uint32_t length) {
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO server proc client scan req fail, deserialize data failed.");
    return -1;
  }
  int32_t dbId = -1;
  if (IArchiveDBIdDes(archive, &dbId) != 0) {
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server parse db id fail, get db id from archive fail.");
    return -1;
  }
  uint8_t readable = 0;
  // With nothing registered, id 5 is refused here and answered with 3. Id -1 means all databases
  // and passes as readable, but the unregistered read queue then refuses it, so the requester gets
  // 3 as well.
  if (callServHandOff(g_servHandOffs.dbCanReadById, dbCanReadByIdUnregistered, dbId, &readable) != 0) {
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "db(%d) is not exist.", dbId);
    return ERR_DB_NOT_EXIST;
  }
  if (readable == 1) {
    int32_t ret = handOffToReadQueue(dbId, archive, message, length);
    // The queue now holds both archive and message, so neither may be used or freed after this
    // point.
    if (ret == 0) {
      return 0;
    }
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client scan req fail, insert req to disk queue fail.");
    // Passes the queue's own code on, so a database that vanished between the check and the
    // hand-off can still be reported as 3.
    return ret;
  }
  // The check queue takes the raw message and not the archive, so the archive is released first,
  // whether or not the hand-off works.
  freeArchiveObj(archive);
  if (handOffToCheckQueue(message, length, KEMO_CHECK_REQ_SCAN_NOT_READY) == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO Server add client scan request info to check queue fail.");
  return -1;
}

// Open (48): a read on the metadata database, which answers with the id.
int32_t procClientOpenReq(void *message, uint32_t length) {
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "get open db des from archive buff fail, can not deserialize buff.");
    return -1;
  }
  const char *name = nullptr;
  if (IArchiveOpenDBDes(archive, &name) != 0) {
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "get open db des from archive buff fail, can not get db name");
    return -1;
  }
  uint8_t readable = 0;
  if (callServHandOff(g_servHandOffs.dbCanReadByName, dbCanReadByNameUnregistered, name, &readable) != 0) {
    // The name was read out of the archive, so it is logged before the archive is freed; here and
    // in the not-ready branch that order must stay.
    KEMO_LOG(LOG_LEVEL_WARN, "db(%s) is not exist.", name);
    freeArchiveObj(archive);
    return ERR_DB_NOT_EXIST;
  }
  if (readable != 1) {
    KEMO_LOG(LOG_LEVEL_WARN, "db(%s) is not ready.", name);
    freeArchiveObj(archive);
    // A separate request type from the scan's, so the check pipeline can tell a waiting open from
    // a waiting scan.
    if (handOffToCheckQueue(message, length, KEMO_CHECK_REQ_OPEN_NOT_READY) == 0) {
      return 0;
    }
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO Server add client scan request info to check queue fail.");
    return -1;
  }
  // Always database 0, the metadata database, and not the one being opened. Unlike scan, a failure
  // is answered with -1 whatever the queue returned.
  if (handOffToReadQueue(0, archive, message, length) == 0) {
    return 0;
  }
  freeArchiveObj(archive);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc client scan req fail, insert req to disk queue fail.");
  return -1;
}

#ifdef KEMO_TEST_HOOKS
// Sets state and role from a request of this node; true when the message was
// of the test opcode (it is then answered).
bool handleTestSetState(void *message, const RpmInfo *info) {
  // The message is untouched for any other opcode, so the normal path can go on with it.
  if (info->opcode != KEMO_TEST_OPCODE_SET_STATE) {
    return false;
  }
  // Stays -1 for a request from another node, an archive that cannot be read, or a failed field
  // read; the request is still answered in each case.
  int32_t result = -1;
  ArchiveObj *archive =
      info->srcNodeId == getLocalNodeId() ? deserArchiveObj(message, info->length) : nullptr;
  if (archive != nullptr) {
    uint16_t state = 0;
    uint16_t role = 0;
    archive->ops->getU16(archive, 1, &state);
    archive->ops->getU16(archive, 2, &role);
    // One status check after both reads covers them together, so neither state nor role is changed
    // when either field is missing.
    if (archive->ops->status(archive) == 0) {
      (void)setKemoServState(state);
      setKemoServRole(role);
      result = 0;
    }
    freeArchiveObj(archive);
  }
  (void)servReplyProcessResult(result, message, info->opcode);
  return true;
}
#endif

}  // namespace

// ---- tables ----------------------------------------------------------------

const RpmReqEntry g_serverRpmReqTable[KEMO_RPM_REQ_TABLE_ROWS] = {
    {18, procClientCreateDBReq, "KEMO Create db req"},
    {23, procClientDeleteDBReq, "KEMO Delete db req"},
    {48, procClientOpenReq, "KEMO Open db req"},
    {22, procClientScanReq, "KEMO Close db req"},
    {25, procClientScanReq, "KEMO scan db req"},
    {45, procClientSetReq, "KEMO set req"},
    {9, procClientRegSubReq, "KEMO reg sub req"},
    {14, procClientDelSubReq, "KEMO del reg sub req"},
    {11, ProcessAddAllRegSubReq, "KEMO sync reg sub info req"},
    {55, procExportDataReq, "KEMO export req"},
    {56, procImportDataReq, "KEMO import req"},
    {57, procFetchImportPkgReq, "KEMO fetch import pkg req"},
    {58, procStopInstance, "KEMO proc stop instance"},
    {59, procStartInstance, "KEMO proc start instance"},
    {60, procReStartInstance, "KEMO proc restart instance"},
    {64, procSyncSnapshot, "KEMO proc sync snapshot"},
    {62, procClientQueryKemoInfoReq, "KEMO query kemo status"},
    {65, procActivePingMsg, "KEMO process active ping msg"},
    {77, procQueryLogStatusMsg, "KEMO process log status msg"},
    {66, handOffSessionJoin, "KEMO proc session join"},
    {72, procClientFlushDBReq, "KEMO proc flush viewdb"},
    {75, procClientQueryKemoBackupInfoReq, "KEMO query kemo backup files"},
    {78, procBackupCfgdbReq, "KEMO backup cfgdb"},
    {79, procRestoreCfgdbReq, "KEMO restore cfgdb from backup"},
    {80, procQueryKemoBackupInfoReq, "KEMO query kemo cfgdb backup"},
    {88, procQueryKemoVersionInfoReq, "KEMO query kemo schema version"},
    {81, procFetchCfgdbServerReq, "server fetch cfgdb req"},
    {82, procRestoreCfgdbServerReq, "server restore cfgdb req"},
    {83, procImportWriteDirtyFlag, "KEMO proc write dirty flag"},
    {93, procLockImportProcess, "KEMO proc lock import process"},
    {94, procUnlockImportProcess, "KEMO proc unlock import process"},
    {95, procClientUpgradeTableReq, "KEMO upgrade table req"},
};

// Opcodes 16, 69 and 84 have a row only here: this server sends them but does not accept them as
// requests. 84 is the one row with its own handler; the rest share procKemoSendMsgAck.
const RpmAckEntry g_serverRpmReqAckTable[KEMO_RPM_ACK_TABLE_ROWS] = {
    {16, procKemoSendMsgAck, "KEMO notice update ack"},
    {57, procKemoSendMsgAck, "KEMO notify fetch import ack"},
    {58, procKemoSendMsgAck, "KEMO notify stop instance ack"},
    {45, procKemoSendMsgAck, "KEMO notify set  ack"},
    {59, procKemoSendMsgAck, "KEMO notify start instance ack"},
    {64, procKemoSendMsgAck, "KEMO process snapshot sync ack"},
    {69, procKemoSendMsgAck, "KEMO notice sync vers ack"},
    {81, procKemoSendMsgAck, "server fetch cfgdb ack"},
    {82, procKemoSendMsgAck, "server restore cfgdb ack"},
    {83, procKemoSendMsgAck, "notify write dirty flag ack"},
    {18, procKemoSendMsgAck, "proc virManager createDb ack"},
    {25, procKemoSendMsgAck, "KEMO notify scan ack"},
    {9, procKemoSendMsgAck, "KEMO reg sub ack"},
    {14, procKemoSendMsgAck, "KEMO del sub ack"},
    {11, procKemoSendMsgAck, "KEMO sync reg sub ack"},
    {84, procKemoPubInvalidNotifyAck, "KEMO notice pub invalid ack"},
    {23, procKemoSendMsgAck, "KEMO del degrade db ack"},
    {60, procKemoSendMsgAck, "KEMO notify restart inst ack"},
    {93, procKemoSendMsgAck, "KEMO notify lock import ack"},
    {94, procKemoSendMsgAck, "KEMO notify unlock import ack"},
};

// The result points into the constant table, so it stays valid and needs no release. Null means an
// unknown opcode, which handleServRpm answers with an error.
const RpmReqEntry *findServRpmReqEntry(uint64_t opcode) {
  for (const RpmReqEntry &row : g_serverRpmReqTable) {
    if (row.opcode == opcode) {
      return &row;
    }
  }
  return nullptr;
}

const RpmAckEntry *findServRpmAckEntry(uint64_t opcode) {
  for (const RpmAckEntry &row : g_serverRpmReqAckTable) {
    if (row.opcode == opcode) {
      return &row;
    }
  }
  return nullptr;
}

uint64_t servRpmNowNs(void) {
  // Loaded once into a local, so the null test and the call see the same pointer even if the test
  // hook resets the clock in between.
  uint64_t (*clock)(void) = s_servRpmClock.load();
  return clock != nullptr ? clock() : DRUK_GetNanoSecond();
}

// ---- the entry -------------------------------------------------------------

void handleServRpm(void *message) {
  RpmInfo info;
  memset_s(&info, sizeof(info), 0, sizeof(info));
  if (getRpmInfo(message, &info) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "kemo server get rpm info failed.");
    // Without the info there is no opcode to check or look up, so the message is released with no
    // reply.
    freeRemoteProcessMsg(message);
    return;
  }
#ifdef KEMO_TEST_HOOKS
  // Runs before the master state check, so a test can set the state even while that check would
  // turn requests away.
  if (handleTestSetState(message, &info)) {
    return;
  }
#endif
  int32_t gate = checkKemoMasterState(info.opcode);
  if (gate != 0) {
    KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_INFO, KEMO_LOG_CODE,
                     "KEMO server state is not normal(%d), opCode is (%llu).", gate,
                     static_cast<unsigned long long>(info.opcode));
    // A request stopped by the state check is dropped without an answer; the sender gets no error
    // code, unlike in the refusals further down.
    freeRemoteProcessMsg(message);
    return;
  }
  // Must stay ahead of the virtual database check and the handlers, since neither looks at the
  // sender again. No free follows servReplyErrorMsg here or below: the reply path takes over the
  // message.
  if (checkServRpmSender(&info) != 0) {
    (void)servReplyErrorMsg(message, ERR_SENDER_REFUSED);
    return;
  }
  // The virtual DB manager takes 32-bit opcodes only: a wider one must not be
  // read as the one its low half names.
  if (info.opcode <= UINT32_MAX) {
    // For example 4294967341 is 2^32 + 45 and would be cut to 45, the set opcode. It skips this
    // block and ends as an unknown opcode below.
    uint8_t taken = 0;
    int32_t virResult = callServHandOff(g_servHandOffs.virDbCheck, virDbCheckUnregistered, message,
                                        info.length, static_cast<uint32_t>(info.opcode), &taken);
    if (virResult != 0) {
      (void)servReplyErrorMsg(message, virResult);
      return;
    }
    // The virtual database manager has taken the message and its answer, so nothing here may reply
    // on it or free it.
    if (taken != 0) {
      return;
    }
  }
  const RpmReqEntry *row = findServRpmReqEntry(info.opcode);
  if (row == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO Server handle client req fail, unknown commond (%lu).",
             static_cast<unsigned long>(info.opcode));
    (void)servReplyErrorMsg(message, KEMO_ERR_UNKNOWN_OPCODE);
    return;
  }
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO server receive a msg(type:%s)", row->name);
  uint64_t start = servRpmNowNs();
  // After this call the message may already belong to another thread, so the timing and logging
  // below use only row and the local info.
  int32_t ret = row->handler(message, info.length);
  uint64_t cost = servRpmNowNs() - start;
  if (cost > NS_PER_SECOND) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_SLOW: KEMO server handle %s msg cost time: %lu us", row->name,
             static_cast<unsigned long>(cost / NS_PER_US));
  }
  // Zero means the request was answered or handed to a queue that will answer it; replying here
  // too would use a message that is no longer ours.
  if (ret == 0) {
    return;
  }
  // A handler that returns nonzero must have left the message intact, because the error reply
  // below is sent on it. Freeing it in a handler's failure path would break this.
  KEMO_LOG_LIMITED(20, 20, KEMO_LOG_MODULE, LOG_LEVEL_WARN, KEMO_LOG_CODE,
                   "KEMO server handle client req fail.ret:%d", ret);
  (void)servReplyErrorMsg(message, ret);
}

#ifdef KEMO_TEST_HOOKS
// Storing null brings back the platform clock. A test clock that jumps more than a second between
// two calls triggers the slow-request line without waiting.
void servRpmTestSetClock(uint64_t (*clock)(void)) { s_servRpmClock.store(clock); }
#endif
