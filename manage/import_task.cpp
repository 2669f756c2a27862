// Multi-node task machinery of the master (import, configuration restore).
// A task is started on the DB management thread and moved on by the bus's
// completion threads; its own mutex guards its counters and results. An
// action reports itself as sending while its loop runs, so that no report
// can complete the action before the loop has counted every child; the loop's
// end then takes the decision itself when every child was accounted for on
// the way (all sends failed). Once "lock import" succeeded the "unlock
// import" row runs whatever fails later, and then the task ends.
#include "manage/import_task.h"

#include <atomic>

#include "instance/inst_path.h"
#include "messaging/result_payload.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/start_feature.h"
#include "syslib/cluster/cluster_info.h"

namespace {
constexpr const char *kImportDir = "/QIR/brisel_data/kemo_import";
constexpr uint32_t kMaxNode = 8;
// Commands whose node work includes a file transfer of up to 60 s (package
// fetch, configuration backup fetch): acknowledged within the transfer's
// time-out and the work around it, not the bus's default.
constexpr uint64_t kTransferOpcodes[] = {57, 81};
constexpr uint32_t kTransferAckTimeout = 90;
// The restart (60): up to four tries 1 s apart, each waiting up to 5 s for
// the import's replicated metadata row before it starts the database.
constexpr uint64_t kRestartOpcode = 60;
constexpr uint32_t kRestartAckTimeout = 60;

using SendFn = int32_t (*)(uint16_t node, ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback,
                           void *userData);
using ReplyFn = void (*)(int32_t result, void *message, uint64_t opcode);
std::atomic<SendFn> s_send{nullptr};
std::atomic<ReplyFn> s_reply{nullptr};

void replyClient(int32_t result, void *message, uint64_t opcode) {
  ReplyFn reply = s_reply.load();
  if (reply != nullptr) {
    reply(result, message, opcode);
    return;
  }
  (void)servReplyProcessResult(result, message, opcode);
}

const ImportAction &currentAction(const ImportTask *task) { return task->actions[task->pos]; }

// The row of actionId in the task's table, or IMPORT_ACTION_NONE.
uint32_t findRow(const ImportTask *task, uint32_t actionId) {
  for (uint32_t i = 0; i < task->actionNum; i++) {
    if (task->actions[i].actionId == actionId) return i;
  }
  return IMPORT_ACTION_NONE;
}

void storeChildResult(ImportTask *task, uint32_t nodeId, int32_t result) {
  if (nodeId < IMPORT_NODE_RESULT_NUM) task->nodeResult[nodeId] = result;
  if (result != 0) task->result = result;
}

void startAction(ImportTask *task);

// Every child of the current action is accounted for: its done function
// decides. A failure after a successful lock goes to the unlock row (its
// result kept); any other failure, or the unlock row itself after a failure,
// ends the task.
void exeCurImportActionDone(ImportTask *task) {
  const ImportAction &row = currentAction(task);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_IMPORT_EXPORT: KEMO server  import action(%s) done,result(%d).", row.name,
           task->result);
  int32_t ret = row.done != nullptr ? row.done(task) : task->result;
  if (row.actionId == IMPORT_ACTION_LOCK && ret == 0) task->locked = true;
  if (row.actionId == IMPORT_ACTION_UNLOCK) task->locked = false;
  if (ret == 0) {
    excuteNextImportAction(task);
    return;
  }
  if (task->result == 0) task->result = ret;
  uint32_t unlockRow = findRow(task, IMPORT_ACTION_UNLOCK);
  if (task->locked && unlockRow != IMPORT_ACTION_NONE) {
    task->locked = false;
    task->pos = unlockRow;
    startAction(task);
    return;
  }
  endImportAction(task);
}

// Under the task's lock: true (and the decision taken) when this call found
// the current action complete.
bool checkImportChildActonAllDone(ImportTask *task) {
  if (task->starting || task->decided || task->doneNum < task->childNum) return false;
  KEMO_LOG(
      LOG_LEVEL_INFO,
      "KEMO_IMPORT_EXPORT: KEMO server  import action(%s) check, childTaskDoneNum(%u),  childTaskNum(%u).",
      currentAction(task).name, task->doneNum, task->childNum);
  task->decided = true;
  return true;
}

// Starts the current row: its action sends while `starting` holds off the
// decision; then the decision is taken here when nothing is left to wait for.
void startAction(ImportTask *task) {
  {
    std::lock_guard<std::mutex> guard(task->lock);
    task->childNum = 0;
    task->doneNum = 0;
    task->starting = true;
    task->decided = false;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_IMPORT_EXPORT: KEMO server begin import action(%s).",
           currentAction(task).name);
  const ImportAction &row = currentAction(task);
  if (row.actionId == IMPORT_ACTION_OVER) {
    (void)row.action(task);
    return;
  }
  int32_t ret = row.action(task);
  bool complete = false;
  {
    std::lock_guard<std::mutex> guard(task->lock);
    task->starting = false;
    if (ret != 0) {
      // Nothing of this action is outstanding: it ends as a failed step.
      if (task->result == 0) task->result = ret;
      task->childNum = task->doneNum;
    }
    complete = checkImportChildActonAllDone(task);
  }
  if (complete) exeCurImportActionDone(task);
}

uint32_t countNodes(const uint8_t *bitmap) {
  uint32_t count = 0;
  for (uint32_t node = 0; node < kMaxNode; node++) count += checkNodeBitmap(bitmap, node) == 1 ? 1 : 0;
  return count;
}

uint32_t ackTimeoutOf(uint64_t opcode) {
  for (uint64_t transfer : kTransferOpcodes) {
    if (transfer == opcode) return kTransferAckTimeout;
  }
  return opcode == kRestartOpcode ? kRestartAckTimeout : KEMO_SEND_TIMEOUT;
}

int32_t sendCmd(uint16_t node, ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback, void *userData,
                uint32_t timeout) {
  SendFn send = s_send.load();
  if (send != nullptr) return send(node, archive, opcode, callback, userData);
  return sendServArchiveObjToServerWithTimeout(node, archive, opcode, callback, userData, timeout);
}
}  // namespace

int32_t sendImportCmd(uint16_t node, ArchiveObj *archive, uint64_t opcode, KemoAckCallback callback,
                      void *userData) {
  return sendCmd(node, archive, opcode, callback, userData, ackTimeoutOf(opcode));
}

uint32_t importWorkNodes(uint8_t *bitmap, uint32_t size) {
  if (bitmap == nullptr || size < CLUSTER_NODE_BITMAP_SIZE) return 0;
  // With separate deployment every node of the node map holds every disk
  // database; else the work map (master and slave, or all nodes with NVRAM).
  if (isStartFeatureIncludeSepDeploy()) {
    (void)getKemoClsNodeMap(bitmap);
  } else {
    (void)getKemoClsWorkMap(bitmap);
  }
  return countNodes(bitmap);
}

uint32_t importMapNodes(uint8_t *bitmap, uint32_t size) {
  if (bitmap == nullptr || size < CLUSTER_NODE_BITMAP_SIZE || getKemoClsNodeMap(bitmap) != 0) return 0;
  return countNodes(bitmap);
}

int32_t beginImportAction(ImportTask *task) {
  if (task == nullptr || task->actions == nullptr || task->actionNum == 0) return -1;
  task->pos = 0;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO server begin import action(%s) successfuly.", task->actions[0].name);
  // Row 0 must have sent something before the task owns itself: a row 0
  // that could not start leaves the task to the caller.
  {
    std::lock_guard<std::mutex> guard(task->lock);
    task->childNum = 0;
    task->doneNum = 0;
    task->starting = true;
    task->decided = false;
  }
  int32_t ret = task->actions[0].action(task);
  bool complete = false;
  {
    std::lock_guard<std::mutex> guard(task->lock);
    task->starting = false;
    if (ret != 0 && task->doneNum == 0) return ret;
    if (ret != 0) {
      if (task->result == 0) task->result = ret;
      task->childNum = task->doneNum;
    }
    complete = checkImportChildActonAllDone(task);
  }
  if (complete) exeCurImportActionDone(task);
  return 0;
}

void excuteNextImportAction(ImportTask *task) {
  task->pos += 1;
  if (task->pos >= task->actionNum) {
    endImportAction(task);
    return;
  }
  startAction(task);
}

void reportImportChild(ImportTask *task, uint32_t nodeId, int32_t result) {
  bool complete = false;
  {
    std::lock_guard<std::mutex> guard(task->lock);
    storeChildResult(task, nodeId, result);
    task->doneNum += 1;
    complete = checkImportChildActonAllDone(task);
  }
  if (complete) exeCurImportActionDone(task);
}

void destoryImportTask(ImportTask *task) {
  if (task == nullptr) return;
  if (task->cmdArchive != nullptr) freeArchiveObj(task->cmdArchive);
  delete task;
}

void endImportAction(ImportTask *task) {
  replyClient(task->result, task->clientMsg, task->clientOpcode);
  task->clientMsg = nullptr;
  if (task->onEnd != nullptr) task->onEnd(task);
  destoryImportTask(task);
  char dir[KEMO_DB_PATH_SIZE];
  if (getRootedPath(kImportDir, dir) == 0) (void)DRUK_CmdRm(dir, 0);
}

int32_t notifyImportActionOver(ImportTask *task) {
  endImportAction(task);
  return 0;
}

int32_t defaultTaskAcitonDone(ImportTask *task) { return task->result; }

int32_t notifyImportTaskToKemoServ(ImportTask *task, uint64_t opcode) {
  uint8_t nodes[CLUSTER_NODE_BITMAP_SIZE] = {};
  uint32_t count =
      task->nodes != nullptr ? task->nodes(nodes, sizeof(nodes)) : importWorkNodes(nodes, sizeof(nodes));
  uint32_t timeout = task->ackTimeout != 0 ? task->ackTimeout : ackTimeoutOf(opcode);
  if (count == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server get node num failed.");
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(task->lock);
    task->childNum = count;
  }
  for (uint32_t node = 0; node < kMaxNode; node++) {
    if (checkNodeBitmap(nodes, node) != 1) continue;
    int32_t ret =
        sendCmd(static_cast<uint16_t>(node), task->cmdArchive, opcode, procImportActionAck, task, timeout);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server send import notify to node(%u) failed.",
               node);
      reportImportChild(task, node, ret);
      continue;
    }
    KEMO_LOG(LOG_LEVEL_INFO,
             "KEMO_IMPORT_EXPORT: KEMO server send import db cmd(%lu) notify to node(%u) success.",
             static_cast<unsigned long>(opcode), node);
  }
  return 0;
}

int32_t notifyImportTaskToSelf(ImportTask *task, uint64_t opcode) {
  {
    std::lock_guard<std::mutex> guard(task->lock);
    task->childNum = 1;
  }
  int32_t ret = sendImportCmd(getLocalNodeId(), task->cmdArchive, opcode, procImportActionAck, task);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server notify lock import process cmd failed %d.",
             ret);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_IMPORT_EXPORT: KEMO server notify lock import process cmd begin.");
  return 0;
}

int32_t procImportActionAck(int32_t status, ArchiveObj *archive, void *userData) {
  auto *task = static_cast<ImportTask *>(userData);
  if (task == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server check context NULL.");
    if (archive != nullptr) freeArchiveObj(archive);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_IMPORT_EXPORT: KEMO server rcv action ack(%s), and result(%d).",
           currentAction(task).name, status);
  uint32_t nodeId = IMPORT_NODE_RESULT_NUM;
  int32_t result = status;
  if (status == 0) {
    int16_t node = -1;
    uint64_t opcode = 0;
    if (archive != nullptr) mvArchiveObjFristOperPos(archive);
    if (archive == nullptr || IArchiveStartObjOper(archive, &opcode) != 0 ||
        IArchiveImportAck(archive, &node, &result) != 0) {
      result = -1;  // an acknowledgement that cannot be read is a failure
    } else if (node >= 0) {
      nodeId = static_cast<uint32_t>(node);
    }
  }
  if (archive != nullptr) freeArchiveObj(archive);
  reportImportChild(task, nodeId, result);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void importTaskTestSetSend(SendFn send) { s_send.store(send); }
void importTaskTestSetReply(ReplyFn reply) { s_reply.store(reply); }
#endif
