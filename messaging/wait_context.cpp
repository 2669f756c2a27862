// Wait contexts and the request envelope. A context is owned by its waiter;
// completions borrow it on their own threads until their one report. The
// context's mutex orders a report against the waiter's free, so that neither
// an abandoned wait nor an early free leaves a completion posting into freed
// memory: whichever of the two comes last frees the context.
#include "messaging/wait_context.h"

#include <cerrno>

#include "platform/dbg_log.h"
#include "platform/kemo_mem.h"
#include "syslib/rpm/rpm.h"

namespace {

int (*s_semWait)(sem_t *sem) = sem_wait;

class PthreadGuard {
 public:
  explicit PthreadGuard(pthread_mutex_t *mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
  ~PthreadGuard() { pthread_mutex_unlock(m_mutex); }
  PthreadGuard(const PthreadGuard &) = delete;
  PthreadGuard &operator=(const PthreadGuard &) = delete;

 private:
  pthread_mutex_t *m_mutex;
};

// Waits until the semaphore is posted, again after every EINTR; 0 or the errno
// of another failure.
int waitSem(sem_t *sem) {
  while (s_semWait(sem) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

void destroySyncContext(SyncContext *context) {
  sem_destroy(&context->sem);
  pthread_mutex_destroy(&context->lock);
  freeKemoMemSub(context);
}

void destroyWaitContext(WaitContext *context) {
  sem_destroy(&context->sem);
  pthread_mutex_destroy(&context->lock);
  freeKemoMemSub(context);
}

}  // namespace

SyncContext *allocSyncContext(void) {
  SyncContext *context = static_cast<SyncContext *>(allocKemoMem(sizeof(SyncContext)));
  if (context == nullptr) {
    return nullptr;
  }
  if (sem_init(&context->sem, 0, 0) != 0) {
    freeKemoMemSub(context);
    return nullptr;
  }
  if (pthread_mutex_init(&context->lock, nullptr) != 0) {
    sem_destroy(&context->sem);
    freeKemoMemSub(context);
    return nullptr;
  }
  context->result = -1;
  context->spare = 0;
  return context;
}

int32_t waitSyncContext(SyncContext *context) {
  if (context == nullptr) {
    return -1;
  }
  int err = waitSem(&context->sem);
  if (err == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_ERR, "wait sync context failed, errno=%d.", err);
  PthreadGuard guard(&context->lock);
  context->abandoned = 1;
  return -1;
}

int32_t notifySyncContext(SyncContext *context) {
  if (context == nullptr) {
    return -1;
  }
  bool freeNow = false;
  {
    PthreadGuard guard(&context->lock);
    sem_post(&context->sem);
    context->notified = 1;
    freeNow = context->released != 0;
  }
  if (freeNow) {
    destroySyncContext(context);
  }
  return 0;
}

void freeSyncContext(SyncContext *context) {
  if (context == nullptr) {
    return;
  }
  {
    PthreadGuard guard(&context->lock);
    if (context->abandoned != 0 && context->notified == 0) {
      // The completion is still due; it frees the context.
      context->released = 1;
      return;
    }
  }
  destroySyncContext(context);
}

WaitContext *allocWaitContext(void) {
  WaitContext *context = static_cast<WaitContext *>(allocKemoMem(sizeof(WaitContext)));
  if (context == nullptr) {
    return nullptr;
  }
  if (sem_init(&context->sem, 0, 0) != 0) {
    freeKemoMemSub(context);
    return nullptr;
  }
  if (pthread_mutex_init(&context->lock, nullptr) != 0) {
    sem_destroy(&context->sem);
    freeKemoMemSub(context);
    return nullptr;
  }
  context->pending = 0;
  context->result = 0;
  context->spare = 0;
  return context;
}

void ntfWaitContextRet(WaitContext *context, int32_t result) {
  bool freeNow = false;
  {
    PthreadGuard guard(&context->lock);
    if (result != 0) {
      context->result = result;
    }
    context->pending--;
    if (context->pending == 0) {
      if (context->released != 0) {
        freeNow = true;
      } else {
        sem_post(&context->sem);
      }
    }
  }
  if (freeNow) {
    destroyWaitContext(context);
  }
}

void downWaitContext(WaitContext *context) {
  if (context == nullptr) {
    return;
  }
  int err = waitSem(&context->sem);
  if (err != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "wait fan-out context failed, errno=%d.", err);
  }
}

void freeWaitContext(WaitContext *context) {
  if (context == nullptr) {
    return;
  }
  {
    PthreadGuard guard(&context->lock);
    if (context->pending > 0) {
      // Reports are still due; the last one frees the context.
      context->released = 1;
      return;
    }
  }
  destroyWaitContext(context);
}

DbDiskReq *createDbDiskReq(void) {
  DbDiskReq *request = static_cast<DbDiskReq *>(allocKemoMem(sizeof(DbDiskReq)));
  if (request == nullptr) {
    KEMO_LOG(LOG_LEVEL_ERR, "create kemo request failed. ");
  }
  return request;
}

void freeDbDiskReq(DbDiskReq *request) {
  if (request == nullptr) {
    return;
  }
  freeArchiveObj(request->requestArchive);
  request->requestArchive = nullptr;
  freeArchiveObj(request->transactionArchive);
  request->transactionArchive = nullptr;
  freeKemoMemSub(request);
}

void destoryDbDiskReq(DbDiskReq *request) {
  if (request == nullptr) {
    return;
  }
  if (request->message != nullptr) {
    freeRemoteProcessMsg(request->message);
    request->message = nullptr;
  }
  freeDbDiskReq(request);
}

#ifdef KEMO_TEST_HOOKS
void waitContextTestSetSemWait(int (*semWait)(sem_t *sem)) {
  s_semWait = semWait != nullptr ? semWait : sem_wait;
}
#endif
