// DB management service: the DB-management and view-DB-management queues
// and threads, and the node acknowledgement of import and restore commands.
// Init-flow row "init db manager". The view-DB management queue and thread
// are built; the DB management queue is not yet. Producers on any thread add
// to the platform's locked queue and post the semaphore; one view thread
// consumes; init and fini run on the init thread.
#include "manage/db_manager.h"

#include <errno.h>
#include <semaphore.h>

#include <atomic>
#include <thread>

#include "platform/kemo_mem.h"
#include "syslib/queue/cluster_queue.h"
#include "transaction/check_handler.h"
#include "transaction/trans_handoff.h"

#include "messaging/result_payload.h"
#include "messaging/serv_handoff.h"
#include "messaging/serv_reply.h"
#include "platform/dbg_log.h"
#include "syslib/cluster/cluster_info.h"

namespace {
constexpr uint32_t IMPORT_ACK_ITEMS = 5;
constexpr uint32_t kViewQueueSize = 256;
constexpr uint64_t kFlushViewOpcode = 72;

struct ViewDbManageReq {
  uint64_t opcode;
  int32_t dbId;
  void *message;
  int32_t length;
};

CLUSTER_QUEUE *s_viewDbManagerQueue = nullptr;
sem_t s_viewDbManageThreadSem;
std::atomic<uint8_t> s_viewDbManageThreadExitFlag{0};
std::thread s_viewThread;

int32_t procKemoFlushViewDbReq(int32_t dbId, void *message, uint32_t length) {
  (void)length;
  int32_t ret = flushViewDbAfterCheck(dbId);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "flush view db return code(%d), need to handle.", ret);
    (void)servReplyErrorMsg(message, ret);
    return -1;
  }
  (void)servReplyOkMsg(message);
  return 0;
}

int32_t procKemoServViewDbManageReq(ViewDbManageReq *req) {
  if (req->opcode != kFlushViewOpcode) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc db manager req failed, opcoede = %llu",
             static_cast<unsigned long long>(req->opcode));
    return -1;
  }
  return procKemoFlushViewDbReq(req->dbId, req->message, static_cast<uint32_t>(req->length));
}

void kemoServViewDbManageProcFunc(void) {
  while (s_viewDbManageThreadExitFlag.load() == 0) {
    while (sem_wait(&s_viewDbManageThreadSem) != 0 && errno == EINTR) {
    }
    if (s_viewDbManageThreadExitFlag.load() != 0) break;
    void *element = nullptr;
    if (CLUSTER_QUEUE_FetchNoWait(s_viewDbManagerQueue, &element) != 0 || element == nullptr) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv get db manager req failed, db req is NULL.");
      continue;
    }
    auto *req = static_cast<ViewDbManageReq *>(element);
    (void)procKemoServViewDbManageReq(req);
    freeKemoMemSub(req);
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO db req process thread has been exited !");
}

void dropViewReq(void *element) {
  auto *req = static_cast<ViewDbManageReq *>(element);
  freeRemoteProcessMsg(req->message);
  freeKemoMemSub(req);
}

void destroyViewQueue(void) {
  if (s_viewDbManagerQueue != nullptr) CLUSTER_QUEUE_Destroy_Sub(s_viewDbManagerQueue, dropViewReq);
  s_viewDbManagerQueue = nullptr;
  (void)sem_destroy(&s_viewDbManageThreadSem);
}
}  // namespace

namespace {
// What this module hands to messaging (serv_handoff.h): registered at init,
// withdrawn at exit.
void setHandOffs(bool on) {
  setServHandOff(g_servHandOffs.dbManageQueue, addDbManageReqToQueue, on);
  setServHandOff(g_servHandOffs.importAck, replyImportRetToMaster, on);
  setServHandOff(g_transHandOffs.viewDbManageQueue, addViewDbManageReqToQueue, on);
}
}  // namespace

int32_t initKemoServDBManager(void) {
  (void)sem_init(&s_viewDbManageThreadSem, 0, 0);
  s_viewDbManagerQueue = CLUSTER_QUEUE_Create_Sub(kViewQueueSize, 0);
  if (s_viewDbManagerQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init view db manager msg queue failed.");
    (void)sem_destroy(&s_viewDbManageThreadSem);
    return -1;
  }
  s_viewDbManageThreadExitFlag.store(0);
  try {
    s_viewThread = std::thread(kemoServViewDbManageProcFunc);
  } catch (...) {
    KEMO_LOG(LOG_LEVEL_WARN, "fail to create thread for handle db manager on server.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO serv init view db manager thread failed.");
    destroyViewQueue();
    return -1;
  }
  setHandOffs(true);
  return 0;
}

int32_t finiKemoServDbManager(void) {
  setHandOffs(false);
  if (s_viewThread.joinable()) {
    s_viewDbManageThreadExitFlag.store(1);
    (void)sem_post(&s_viewDbManageThreadSem);
    s_viewThread.join();
    destroyViewQueue();
  }
  return 0;
}

int32_t addViewDbManageReqToQueue(uint64_t opcode, int32_t dbId, void *message, uint32_t length) {
  if (s_viewDbManagerQueue == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req queue is null.");
    return -1;
  }
  auto *req = static_cast<ViewDbManageReq *>(allocKemoMem(static_cast<int32_t>(sizeof(ViewDbManageReq))));
  if (req == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req malloc is null.");
    return -1;
  }
  req->opcode = opcode;
  req->dbId = dbId;
  req->message = message;
  req->length = static_cast<int32_t>(length);
  if (CLUSTER_QUEUE_Add(s_viewDbManagerQueue, req) != 0) {
    freeKemoMemSub(req);
    KEMO_LOG(LOG_LEVEL_WARN, "add db manage msg to queue failed.");
    return -1;
  }
  (void)sem_post(&s_viewDbManageThreadSem);
  return 0;
}

int32_t addDbManageReqToQueue(uint64_t opcode, void *message, uint32_t length) {
  (void)opcode;
  (void)message;
  (void)length;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO db manage req queue is null.");
  return -1;
}

int32_t replyImportRetToMaster(int32_t result, void *message, uint64_t opcode) {
  ArchiveObj *archive = newArchiveObj(1, IMPORT_ACK_ITEMS);
  const char *failure = nullptr;
  if (archive == nullptr) {
    failure = "KEMO server reply import result failed, create archive fail.";
  } else if (OArchiveStartObjOper(archive, opcode) != 0) {
    failure = "KEMO server reply import result failed, start archive failed.";
  } else if (OArchiveImportAck(archive, static_cast<int16_t>(getLocalNodeId()), result) != 0) {
    failure = "KEMO server reply import result failed, OArchive ack failed.";
  }
  if (failure != nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s", failure);
    freeRemoteProcessMsg(message);
    freeArchiveObj(archive);
    return -1;
  }
  int32_t ret = postAckToSrcNode(message, archive);
  freeArchiveObj(archive);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server reply import result failed, post ack failed.");
    return -1;
  }
  return 0;
}
