// Hand-offs from messaging to the subsystems above it: the request entry's
// queues and lookups, the manage queues' handlers and the result encoder's
// schema lookup; and the one call storage makes into server control, the
// exception decision of a failed SQL step. Messaging sits below every
// subsystem it hands work to, so it calls them through this one record,
// which each subsystem fills in at its own init and empties at its exit. An empty entry answers as the
// subsystem does while it has nothing to hand to. Any thread; every entry is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "syslib/archive/archive.h"

struct Resolution;

// Request types of the check pipeline.
constexpr int32_t KEMO_CHECK_REQ_CREATE_DB = 0;
constexpr int32_t KEMO_CHECK_REQ_DELETE_DB = 1;
constexpr int32_t KEMO_CHECK_REQ_SET = 2;
constexpr int32_t KEMO_CHECK_REQ_FLUSH_VIEW_DB = 3;
constexpr int32_t KEMO_CHECK_REQ_OPEN_NOT_READY = 4;
constexpr int32_t KEMO_CHECK_REQ_SCAN_NOT_READY = 5;
constexpr int32_t KEMO_CHECK_REQ_UPGRADE_TABLE = 6;

typedef int32_t (*DbReqQueueFn)(int32_t dbId, uint64_t serverSn, uint64_t version, ArchiveObj *requestArchive,
                                ArchiveObj *transactionArchive, void *message, uint32_t length,
                                uint32_t reqType, uint32_t source, Resolution *resolution);
typedef int32_t (*ManageSubFn)(void *message, ArchiveObj *archive);
typedef int32_t (*ManageAckFn)(int32_t result, ArchiveObj *reply, void *userData);

// Each entry names the init row that registers it.
struct ServHandOffs {
  // ---- request entry ----
  // "init check": addRequestIntoCheckQueue.
  std::atomic<int32_t (*)(void *message, uint32_t length, int32_t reqType)> checkQueue{nullptr};
  // "init db manager": addDbManageReqToQueue and replyImportRetToMaster.
  std::atomic<int32_t (*)(uint64_t opcode, void *message, uint32_t length)> dbManageQueue{nullptr};
  std::atomic<int32_t (*)(int32_t result, void *message, uint64_t opcode)> importAck{nullptr};
  // "init inst manager": checkDbInstCanReadById / ByName.
  std::atomic<int32_t (*)(int32_t dbId, uint8_t *canRead)> dbCanReadById{nullptr};
  std::atomic<int32_t (*)(const char *name, uint8_t *canRead)> dbCanReadByName{nullptr};
  // "init db processor": insertDBReqToQueue.
  std::atomic<DbReqQueueFn> dbReqQueue{nullptr};
  // "init session": kemoServerSessionJoinEnque and kemoServerSessionDestroy.
  std::atomic<int32_t (*)(void *message, uint32_t length)> sessionJoin{nullptr};
  std::atomic<void (*)(void)> sessionDestroy{nullptr};
  // "init virManager": checkMsgOperateVirDb.
  std::atomic<int32_t (*)(void *message, uint32_t length, uint32_t opcode, uint8_t *taken)> virDbCheck{
      nullptr};

  // ---- manage queues ----
  // "init publish": subscription requests, publication and version-notice acknowledgements.
  std::atomic<ManageSubFn> regSub{nullptr};
  std::atomic<ManageSubFn> delSub{nullptr};
  std::atomic<ManageSubFn> addAllRegSub{nullptr};
  std::atomic<ManageAckFn> regPubInfoAck{nullptr};
  std::atomic<ManageAckFn> syncDbVersAck{nullptr};
  // "init snap manager": procSyncSnapshotAck.
  std::atomic<ManageAckFn> syncSnapshotAck{nullptr};
  // "init kemo backup": getAllBackupFiles, kemoServerBackupCfgDb, getCfgdbBackupInfo.
  std::atomic<int32_t (*)(char **text)> getAllBackupFiles{nullptr};
  std::atomic<int32_t (*)(void)> backupCfgDb{nullptr};
  std::atomic<int32_t (*)(char *name, uint32_t *schemaVersion, uint64_t *time)> getCfgdbBackupInfo{nullptr};
  // "init inst manager": isSnapShotAndPaxosVersionEqual.
  std::atomic<bool (*)(void)> versionsEqual{nullptr};

  // ---- result encoder ----
  // "init schema manager": type and size of a column in the schema list; 0 or -1.
  std::atomic<int32_t (*)(int32_t dbId, const char *table, const char *field, uint16_t *type, uint32_t *size)>
      schemaField{nullptr};

  // ---- storage ----
  // "init serv exception handle": processException(errorType, context), raised by
  // the SQL executor when a statement step fails.
  std::atomic<int32_t (*)(uint32_t errorType, void *argument)> processException{nullptr};
};

extern ServHandOffs g_servHandOffs;

// Registers fn in entry when on, else empties entry: a subsystem lists its
// entries once and calls this from its init (true) and its exit (false).
template <typename Fn>
void setServHandOff(std::atomic<Fn> &entry, Fn fn, bool on) {
  entry.store(on ? fn : nullptr, std::memory_order_release);
}

// Calls the registered function of entry, or unregistered when there is none.
template <typename Fn, typename... Args>
auto callServHandOff(const std::atomic<Fn> &entry, Fn unregistered, Args... args) {
  Fn fn = entry.load(std::memory_order_acquire);
  return (fn != nullptr ? fn : unregistered)(args...);
}

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void servHandOffsTestClear(void);
#endif
