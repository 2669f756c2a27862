// Instance commands of the DB management service: the four two-row tables
// (option 0 one database, option 1 all), the command reader they share and
// the restart's retries through the cluster monitor's queue. Stop, start and
// dirty flag run on the DB management thread, restart on the monitor
// client's thread; s_retryCount (atomic) is the only state. A restart after
// an import waits (bounded) for the replicated metadata row that names the
// placed generation before it starts the database.
#include "manage/inst_cmd.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "instance/inst_manager.h"
#include "instance/inst_path.h"
#include "instance/inst_runtime.h"
#include "instance/inst_storage.h"
#include "instance/view_db.h"
#include "manage/db_manager.h"
#include "messaging/dbctl_payload.h"
#include "platform/dbg_log.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "syslib/cluster/cls_monitor.h"
#include "transaction/conflict_index.h"
#include "transaction/conflict_load.h"

int32_t stopSingleInstance(const char *name) {
  (void)stopDbCacheConnectByName(name);
  (void)stopDbViewConnectByName(name);
  (void)stopDbInstanceByName(name);
  (void)removeDBCheckUnitFromList(getDbInstByDbName(name));
  return 0;
}

namespace {
constexpr uint64_t kStopOpcode = 58;
constexpr uint64_t kStartOpcode = 59;
constexpr uint64_t kRestartOpcode = 60;
constexpr uint64_t kDirtyFlagOpcode = 83;
// How long a restart waits for the replicated metadata row of an import.
constexpr uint32_t kRowWaitMs = 5000;
constexpr uint32_t kRowPollMs = 50;

std::atomic<int32_t> s_retryCount{0};

// ---- rows --------------------------------------------------------------------

int32_t startSingleInstance(const char *name) {
  (void)startDbInstanceByName(name);
  (void)startDbCacheConnectByName(name);
  (void)startDbViewConnectByName(name);
  (void)loadSingleDBInfo(name);
  return 0;
}

// True when this node's store holds a database file of name as the
// generation after the one its record names (generation 0 when it is not
// registered): an import placed it and the metadata row that switches to it
// has not reached this node yet.
bool isPlacedGenerationAhead(const char *name) {
  uint64_t seq = 0;
  uint64_t next = getDbImportSeqByName(name, &seq) == 0 ? seq + 1 : 0;
  char store[KEMO_DB_PATH_SIZE];
  char file[KEMO_DB_PATH_SIZE];
  if (getRootedPath(KEMO_STORE_PATH, store) != 0 ||
      snprintf(file, sizeof(file), "%s/%s_%lu/%s", store, name, static_cast<unsigned long>(next), name) >=
          static_cast<int>(sizeof(file))) {
    return false;
  }
  struct stat st {};
  return stat(file, &st) == 0 && S_ISREG(st.st_mode);
}

// Reloads the record of name from the metadata database. The import's row
// is written on the master and replicated: the master's acknowledgement does
// not wait for this node to apply it, so while a placed generation is ahead
// of the row the record is read again, up to kRowWaitMs.
int32_t reloadDbInstRecord(const char *name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRowWaitMs);
  for (;;) {
    int32_t ret = getSingleDbinstFromCfgDb(name);
    bool ahead = isPlacedGenerationAhead(name);
    if (ret == 0 && !ahead) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (ahead) KEMO_LOG(LOG_LEVEL_WARN, "db(%s) record is behind its placed import generation.", name);
      return ret != 0 ? ret : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRowPollMs));
  }
}

int32_t reStartSingleInstance(const char *name) {
  int32_t ret = reloadDbInstRecord(name);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "get db(%s) inst failed %d.", name, ret);
    return -1;
  }
  ret = startSingleInstanceByName(name);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "restart db(%s) inst failed %d.", name, ret);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "restart db(%s) inst success.", name);
  return 0;
}

int32_t nothingForAll(const char *) { return 0; }
int32_t nothingForOne(const char *) { return 0; }

int32_t reStartALLInstances(const char *name) {
  (void)nothingForAll(name);  // stop all
  (void)nothingForAll(name);  // start all
  return 0;
}

int32_t ImportAllDbWriteDirtyFlag(const char *) { return setKemoNvramDirtyFlagInvalid(); }

// ---- seams ---------------------------------------------------------------------

int32_t restartSingleCall(const char *name);

void realSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int32_t queueRestartAgain(void *message, uint32_t length) {
  return addClsMonOpToQueue(CLS_MON_KEMO_SERVICE, 0, CLS_MON_QOP_RESTART_INSTANCE, message, length);
}

struct Calls {
  int32_t (*restartSingle)(const char *name);
  void (*sleepMs)(uint32_t ms);
  int32_t (*queueRetry)(void *message, uint32_t length);
  int32_t (*reply)(int32_t result, void *message, uint64_t opcode);
};
constexpr Calls kBuiltIn = {reStartSingleInstance, realSleepMs, queueRestartAgain, replyImportRetToMaster};
Calls s_calls = kBuiltIn;

int32_t restartSingleCall(const char *name) { return s_calls.restartSingle(name); }

// ---- tables ----------------------------------------------------------------------

struct InstCmdRow {
  uint32_t option;
  int32_t (*run)(const char *name);
};
using InstCmdTable = InstCmdRow[2];

constexpr InstCmdTable stopInstanceTable = {{KEMO_INST_CMD_SINGLE, stopSingleInstance},
                                            {KEMO_INST_CMD_ALL, nothingForAll}};
constexpr InstCmdTable startInstanceTable = {{KEMO_INST_CMD_SINGLE, startSingleInstance},
                                             {KEMO_INST_CMD_ALL, nothingForAll}};
constexpr InstCmdTable reStartInstanceTable = {{KEMO_INST_CMD_SINGLE, restartSingleCall},
                                               {KEMO_INST_CMD_ALL, reStartALLInstances}};
constexpr InstCmdTable writeDirtyFlagTable = {{KEMO_INST_CMD_SINGLE, nothingForOne},
                                              {KEMO_INST_CMD_ALL, ImportAllDbWriteDirtyFlag}};

// Reads the command (name, option) of message and runs the table's row of
// the option; 0 or -1. The message stays the caller's.
int32_t procInstanceCmd(void *message, uint32_t length, const InstCmdTable &table) {
  ArchiveObj *archive = deserArchiveObj(message, length);
  if (archive == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc export req fail, deserialize data failed.");
    return -1;
  }
  const char *name = nullptr;
  uint32_t option = 0;
  if (getInstanceCmdFromArch(archive, &name, &option) != 0) {
    freeArchiveObj(archive);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server get instace failed.");
    return -1;
  }
  if (option > KEMO_INST_CMD_ALL) {
    KEMO_LOG(LOG_LEVEL_ERR, "export db param option(%u) error.", option);
    freeArchiveObj(archive);
    return -1;
  }
  int32_t result = 0;
  if (table[option].run(name) != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "stop  (%s) instance failed.", name);
    result = -1;
  }
  freeArchiveObj(archive);
  return result;
}
}  // namespace

int32_t procKemoStopInstanceReq(void *message, uint32_t length) {
  int32_t result = procInstanceCmd(message, length, stopInstanceTable);
  KEMO_LOG(LOG_LEVEL_ERR, "stop  instance result(%d).", result);
  (void)s_calls.reply(result, message, kStopOpcode);
  return result;
}

int32_t procKemoStartInstanceReq(void *message, uint32_t length) {
  int32_t result = procInstanceCmd(message, length, startInstanceTable);
  (void)s_calls.reply(result, message, kStartOpcode);
  return result;
}

int32_t procImportWriteDirtyFlagReq(void *message, uint32_t length) {
  int32_t result = procInstanceCmd(message, length, writeDirtyFlagTable);
  (void)s_calls.reply(result, message, kDirtyFlagOpcode);
  return result;
}

int32_t procKemoReStartInstanceReq(void *message, uint32_t length) {
  if (message == nullptr) return -1;
  int32_t result = procInstanceCmd(message, length, reStartInstanceTable);
  if (result == 0) {
    s_retryCount.store(0);
    (void)s_calls.reply(0, message, kRestartOpcode);
    return 0;
  }
  if (s_retryCount.load() >= KEMO_RESTART_RETRY_MAX) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc restart db failed set epoch 0.");
    s_retryCount.store(0);
    kemoServMonRestEpoch();
    (void)setKemoServState(KEMO_READY_STATE);
    (void)s_calls.reply(result, message, kRestartOpcode);
    return result;
  }
  int32_t count = s_retryCount.fetch_add(1) + 1;
  s_calls.sleepMs(KEMO_RESTART_RETRY_DELAY_MS);
  int32_t queued = s_calls.queueRetry(message, length);
  if (queued == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc restart db failed retry %d.", count);
    return result;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO server proc import db manager req to queue failed.");
  (void)s_calls.reply(queued, message, kRestartOpcode);
  return queued;
}

#ifdef KEMO_TEST_HOOKS
void instCmdTestSetCalls(const InstCmdTestCalls *calls) {
  s_calls = kBuiltIn;
  s_retryCount.store(0);
  if (calls == nullptr) return;
  if (calls->restartSingle != nullptr) s_calls.restartSingle = calls->restartSingle;
  if (calls->sleepMs != nullptr) s_calls.sleepMs = calls->sleepMs;
  if (calls->queueRetry != nullptr) s_calls.queueRetry = calls->queueRetry;
  if (calls->reply != nullptr) s_calls.reply = calls->reply;
}

int32_t instCmdTestRetryCount(void) { return s_retryCount.load(); }
#endif
