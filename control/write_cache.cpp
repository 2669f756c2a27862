// Write-cache switching: the six step tables and their runners, the monitor's
// operations, the write-through reasons, Paxos log moves and NVRAM-to-disk
// file copies. Monitor client threads (serialised by the monitor adaptor) and
// the start-flow thread; the reasons are one atomic bit set, and the runners
// walk the table they are given and keep nothing between calls.
#include "control/write_cache.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/kemo_dir.h"
#include "control/start_flow.h"
#include "instance/cfg_db.h"
#include "instance/inst_lifecycle.h"
#include "instance/inst_manager.h"
#include "instance/inst_write_cache.h"
#include "instance/paxos_binding.h"
#include "messaging/name_check.h"
#include "platform/dbg_log.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "storage/db_processor.h"
#include "storage/file_copy.h"
#include "transaction/paxos_module.h"

namespace {
// Selects the databases in the server-wide disk pool rows and in the file copy before a switch to
// write through. Those rows must agree on it, or a pool could open on a file that was not
// refreshed.
constexpr uint8_t kWriteCachePriority = 1;      // the databases with an NVRAM write-cache copy
constexpr uint8_t kWriteCacheDiskPoolSize = 4;  // connections of a disk pool opened by a switch
// Size of the scratch arrays that both runners keep on their stack. rowsOf checks it at compile
// time, so a table that outgrows it fails to build instead of overrunning the array.
constexpr int32_t kMaxWriteCtrlRows = 16;
// Put before the database name to form the temporary file of a copy. That file sits in the same
// directory as the final one, which lets rename replace the final file without crossing file
// systems.
constexpr const char *kBackupPrefix = "backup_";
// The files SQLite keeps beside a database file.
constexpr const char *kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Each set bit is one reason to stay in write through, and zero means that nothing holds the
// server there. The bits are kept apart from the run mode: changing them moves no data, and the
// step tables do not touch them.
std::atomic<uint16_t> s_kemoWriteThroughInfo{0};  // g_kemoWriteThroughInfo

// ---- the step tables ----------------------------------------------------------

// Rows that several tables share.
constexpr FlowStep kHungInstance = {hangKemoServWriteCacheInst, resumeKemoServWriteCacheInst,
                                    "hung instance"};
// This is kHungInstance with start and stop swapped. When a later row fails, its stop pauses the
// instances again, so the earlier rows are undone with requests held back, and the stop of
// kHungInstance finally resumes them.
constexpr FlowStep kRecoveryInstance = {resumeKemoServWriteCacheInst, hangKemoServWriteCacheInst,
                                        "recovery instance"};
// Its stop hangs the database I/O again, so that files and logs are not moved back under running
// processors.
constexpr FlowStep kRecoveryIo = {wakeupAllDbProcessor, hangAllDbProcessor, "recovery io"};
// It has no stop because it is the last row of the tables that use it, and a failing row's own
// stop is not called.
constexpr FlowStep kSetWbDirtyFlag = {setLocalWbDirtyFlag, nullptr, "set dirty flag"};
constexpr FlowDbStep kHungDbInstance = {hangDbWriteCacheInst, resumeDbWriteCacheInst, "hung instance"};
// No stop is needed: the stop of kHungDbInstance, resumeDbWriteCacheInst, sets the instance to
// normal and also wakes its processor. The server-wide tables do these two things in separate
// rows.
constexpr FlowDbStep kHungDbIo = {hangDbProcessor, nullptr, "hung io"};
// The stop can be null because the one row after it, kRecoveryDbIo, returns 0 in any case, so
// there is no later failure that would have to reopen the pool.
constexpr FlowDbStep kFiniDbDiskConn = {finiDbInstDiskConn, nullptr, "fini disk conn"};
constexpr FlowDbStep kRecoveryDbIo = {resumeDbWriteCacheInst, nullptr, "recovery io"};

// Rows with a null start do nothing on the way forward and exist for their stop. If the dirty flag
// (index 9) fails, the undo runs from index 8 to 0: hang I/O, pause instances, copy the files to
// disk, open the disk pools, set up the snapshot versions, move the Paxos logs to disk, set write
// through, wake I/O, resume instances. Moving a row therefore changes the undo order as well.
const FlowStep s_kemoServWriteBack[] = {
    kHungInstance,
    {hangAllDbProcessor, wakeupAllDbProcessor, "hang io"},
    {setKemoServWb, setKemoServWt, "set serv write back"},
    {ntfPaxosToWb, ntfPaxosToWt, "notify paxos"},
    {nullptr, initAllDbSnapshotVersionOfDisk, "init snapshot"},
    {finiWriteCacheInstDiskConn, initWriteCacheInstDiskConn, "fini disk conn"},
    // Undoing a write back copies the NVRAM files to disk again before the
    // disk pools reopen.
    {nullptr, refreshWriteCacheDiskDbFile, "sync db to nvram"},
    kRecoveryInstance,
    kRecoveryIo,
    kSetWbDirtyFlag,
};

// The files are copied while instances and I/O are stopped, so no write can slip in between the
// copy and the switch. The copy must also come before the disk pools open: it replaces the
// database file by rename, and a connection opened earlier would stay on the replaced file. If the
// copy (index 3) fails, rows 2, 1 and 0 are undone: write back is set again, I/O wakes and the
// instances resume.
const FlowStep s_kemoServWriteThrough[] = {
    kHungInstance,
    {hangAllDbProcessor, wakeupAllDbProcessor, "hung io"},
    {setKemoServWt, setKemoServWb, "set serv write through"},
    {refreshWriteCacheDiskDbFile, nullptr, "sync db to disk"},
    {ntfPaxosToWt, ntfPaxosToWb, "notify paxos"},
    {initWriteCacheInstDiskConn, finiWriteCacheInstDiskConn, "init disk conn"},
    {initAllDbSnapshotVersionOfDisk, nullptr, "init snapshot"},
    kRecoveryInstance,
    kRecoveryIo,
    {setLocalWtDirtyFlag, nullptr, "set local node dirty flag"},
};

// With a single row there is nothing to undo: a failure of the flag is simply the result of the
// table.
const FlowStep s_kemoMirrWriteBack[] = {kSetWbDirtyFlag};

// Has no row for the server's run mode, since one database moves while the server keeps its mode.
// If opening the disk pool (index 4) fails, the stop of index 3 handles the Paxos log and the stop
// of index 0 resumes the instance and wakes its processor; rows 2 and 1 have nothing to undo.
const FlowDbStep s_dbWriteThrough[] = {
    kHungDbInstance,
    kHungDbIo,
    {refreshDbWriteCacheDiskDbFile, nullptr, "sync db to disk"},
    {ntfPaxosInstToWt, ntfPaxosInstToWb, "notify paxos"},
    {initDbInstDiskConn, finiDbInstDiskConn, "init disk conn"},
    {initDbSnapshotVersionOfDisk, nullptr, "init snapshot version"},
    kRecoveryDbIo,
};

// The Paxos row comes before the disk pool closes, because it is the step that can still report a
// failure. The two rows behind it return 0 in any case, so once the log has moved the switch
// completes.
const FlowDbStep s_dbWriteBack[] = {
    kHungDbInstance, kHungDbIo,     {ntfPaxosInstToWb, ntfPaxosInstToWt, "notify paxos"},
    kFiniDbDiskConn, kRecoveryDbIo,
};

// The metadata database during the roll-back of the conversion flow: unlike
// s_dbWriteBack, its Paxos log moves back to NVRAM.
const FlowDbStep s_businessDbWriteBack[] = {
    kHungDbInstance, kHungDbIo,     {ntfPaxosInstToWbOfBusinessDb, ntfPaxosInstToWt, "notify paxos"},
    kFiniDbDiskConn, kRecoveryDbIo,
};

// Takes the array by reference so that N is deduced from the table itself; the runners receive a
// plain pointer and could not find the length. The narrowing to uint8_t loses nothing, since N is
// at most 16.
template <typename Row, size_t N>
constexpr uint8_t rowsOf(const Row (&)[N]) {
  static_assert(N <= kMaxWriteCtrlRows, "a write-control table fits the test copy");
  return static_cast<uint8_t>(N);
}

// ---- directories and test seams -----------------------------------------------

std::string s_nvramDir = KEMO_NVRAM_DIR;
// Both roots share one layout, root/name_sequence/name, so a database is found under the same
// relative path in NVRAM and on disk.
std::string s_storeDir = KEMO_STORE_DIR;

#ifdef KEMO_TEST_HOOKS
// Index of the row whose start is to fail in a test run. The initial -1 is no valid index. Both
// kinds of table read the same value.
std::atomic<int32_t> s_testFailRow{-1};

int32_t testFailingStart(void) { return -1; }
int32_t testFailingDbStart(int32_t) { return -1; }
#endif

// The result may point into scratch, so scratch has to live as long as the run. That is why the
// runners own the array and use the returned table for the stops as well as the starts.
const FlowStep *serverTableForRun(const FlowStep *table, uint8_t rows, FlowStep *scratch) {
#ifdef KEMO_TEST_HOOKS
  return flowStepTestFailingCopy(table, static_cast<int32_t>(rows), s_testFailRow.load(), scratch,
                                 testFailingStart);
#else
  (void)rows;
  (void)scratch;
  return table;
#endif
}

const FlowDbStep *dbTableForRun(const FlowDbStep *table, uint8_t rows, FlowDbStep *scratch) {
#ifdef KEMO_TEST_HOOKS
  return flowStepTestFailingCopy(table, static_cast<int32_t>(rows), s_testFailRow.load(), scratch,
                                 testFailingDbStart);
#else
  (void)rows;
  (void)scratch;
  return table;
#endif
}

// ---- runners -------------------------------------------------------------------

void wcSkipped(const void *, int32_t index, const char *name) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL:kemo server write ctrl flow step %d(%s) is NULL, pass it.", index,
           name);
}

// Like its neighbours it has the signature that FlowStepReport asks for, so parameters it has no
// use for are cast to void instead of being dropped.
void wcSucceeded(const void *, int32_t index, const char *name, uint64_t costMs) {
  (void)costMs;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL:kemo server write ctrl flow step %d(%s) exec success.", index,
           name);
}

void wcFailed(const void *, int32_t index, const char *name, int32_t result, uint64_t costMs) {
  (void)result;
  (void)costMs;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL:kemo server write ctrl flow step %d(%s) exec fail.", index, name);
}

void wcUndone(const void *, int32_t index, const char *name, uint64_t costMs) {
  (void)costMs;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL:kemo server write ctrl flow step %d(%s) undo.", index, name);
}

const FlowStepReport s_writeCtrlReport = {wcSkipped, wcSucceeded, wcFailed, wcUndone, nullptr};

// Runs a server-wide table; a failing row undoes the rows before it, last
// first (the failing row's own stop is not called). 0 or -1.
int32_t processKemoServWriteCtrl(const FlowStep *table, uint8_t rows) {
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: param is NULL.");
    return -1;
  }
  FlowStep scratch[kMaxWriteCtrlRows];
  const FlowStep *run = serverTableForRun(table, rows, scratch);
  // The result is the index of the failing row, or rows when each start succeeded. With ten rows
  // and a failure at index 3 it is 3, and passing that 3 on as the count undoes indexes 2, 1 and
  // 0. The caller sees -1 whatever code the row returned, and the row's own log tells the cause.
  int32_t failed = runFlowStepStarts(run, rows, &s_writeCtrlReport, nullptr);
  if (failed < rows) {
    runFlowStepStops(run, failed, &s_writeCtrlReport);
    return -1;
  }
  return 0;
}

// The same for a per-database table; every function gets dbId.
int32_t processDbWriteCtrl(const FlowDbStep *table, uint8_t rows, int32_t dbId) {
  if (table == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: param is NULL.");
    return -1;
  }
  FlowDbStep scratch[kMaxWriteCtrlRows];
  const FlowDbStep *run = dbTableForRun(table, rows, scratch);
  // The index has the same meaning as in the server-wide runner. The starts and the stops must get
  // the same dbId, or the undo would act on a different database.
  int32_t failed = runFlowDbStepStarts(run, rows, dbId, &s_writeCtrlReport, nullptr);
  if (failed < rows) {
    runFlowDbStepStops(run, failed, dbId, &s_writeCtrlReport);
    return -1;
  }
  return 0;
}

// The operation number at the head of a write-back or write-through record.
bool readOperation(const void *data, uint32_t length, uint64_t *operation) {
  // The length must match exactly, so a record with anything behind the number is refused too. On
  // false, operation is left as the caller set it.
  if (data == nullptr || length != sizeof(uint64_t)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: bad operation record(length %u).", length);
    return false;
  }
  // Copied byte by byte because data comes as an untyped pointer, and reading it through a
  // uint64_t pointer would require it to be aligned.
  memcpy(operation, data, sizeof(*operation));
  return true;
}

// ---- NVRAM files to disk ---------------------------------------------------------

std::string joinPath(const std::string &dir, const std::string &name) { return dir + "/" + name; }

// The sequence separates the generations of one database: name "user" with sequence 3 gives
// "user_3". Source and destination must both use this result, or a copy would land in another
// generation's directory.
std::string dbDirName(const char *name, uint64_t seq) {
  return std::string(name) + "_" + std::to_string(static_cast<unsigned long>(seq));
}

// Removes path and the files SQLite keeps beside it (exact names only, never
// a prefix that could match another database); true when none is left.
bool removeDbFiles(const std::string &path, bool withMain) {
  // A file that does not exist counts as removed, so calling this on a clean directory returns
  // true. After a failure the loop still goes on to the other companions, and the result stays
  // false.
  bool removed = true;
  if (withMain && unlink(path.c_str()) != 0 && errno != ENOENT) {
    removed = false;
  }
  for (const char *suffix : kCompanionSuffixes) {
    std::string companion = path + suffix;
    if (unlink(companion.c_str()) != 0 && errno != ENOENT) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: rm db file(%s) failed, errno(%d).", companion.c_str(),
               errno);
      removed = false;
    }
  }
  return removed;
}

// Copies the database of every record of list over its disk copy; 0 or the
// first failure.
int32_t refreshDbFilesOfList(list_head *list) {
  // The list is only read here; the caller owns its elements and frees them. The loop stops at the
  // first failure, so databases earlier in the list keep their fresh disk copy and later ones are
  // not touched.
  list_head *pos = nullptr;
  list_for_each(pos, list) {
    const DbInstance *inst = &list_entry(pos, DbInstElement, list)->inst;
    uint64_t seq = 0;
    // A guessed sequence would overwrite the copy of another generation.
    if (getDbImportSeqByName(inst->dbName, &seq) != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: get db(%s) import seq failed.", inst->dbName);
      return -1;
    }
    int32_t ret = refreshDbFileFromNvram(inst->dbName, seq);
    if (ret != 0) {
      return ret;
    }
  }
  return 0;
}

// The instances whose Paxos log moves with a write-cache switch: business
// disk databases with a write-cache copy or a Paxos log kept in NVRAM.
bool isWriteCachePaxosInst(const DbInstance &inst) {
  // The metadata database is left out first, so server-wide switches do not move its log; that is
  // done through the per-database functions. For a disk database either condition is enough: one
  // without a write-cache copy still qualifies if its Paxos log may be kept in NVRAM.
  return inst.dbId != KEMO_CFG_DB_ID && inst.storeType == KEMO_DB_STORE_DISK &&
         (inst.isSupportWriteCache == 1 || isPaxosLogSupportWriteCacheByName(inst.dbName));
}

// Stops the log I/O of every write-cache instance, then moves their logs with
// move (to disk or to NVRAM); 0 or -1.
int32_t moveAllPaxosLogs(PaxosWriteCtrlOper move, const char *direction) {
  // The move starts only if this first round returned 0, because a log that is still being written
  // must not change its place.
  if (procWriteCachePaxosInstSync(hangPaxosInstAsync) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: paxos process hang io failed.");
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: notify paxos hang io failed.");
    return -1;
  }
  if (procWriteCachePaxosInstSync(move) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: paxos handle change to %s failed.", direction);
    return -1;
  }
  return 0;
}

// The same for the instance of database dbId; 0, -1 or the Paxos id lookup's
// failure.
int32_t moveOnePaxosLog(int32_t dbId, PaxosWriteCtrlOper move, const char *direction) {
  // The lookup comes first, so an unknown database fails before any log I/O is stopped. The
  // lookup's code is passed on unchanged, while a failure of the two later rounds becomes -1.
  int32_t paxosId = -1;
  int32_t ret = getPaxosIdByDbId(dbId, &paxosId);
  if (ret != 0) {
    return ret;
  }
  if (procPaxosInstSync(dbId, paxosId, hangPaxosInstAsync) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: paxos process hang io failed.");
    return -1;
  }
  if (procPaxosInstSync(dbId, paxosId, move) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: paxos handle change to %s failed.", direction);
    return -1;
  }
  return 0;
}

}  // namespace

// ---- write-through reasons ---------------------------------------------------

void setKemoWriteThroughInfo(uint16_t bits) {
  // If another thread changes the set in between, compare_exchange_weak reloads old and the test
  // runs again, so no bit set meanwhile is lost. Pass one reason per call: a bit that is already
  // set ends the call. After the loop old still holds the value that was replaced, so old | bits
  // in the log is exactly what was stored.
  uint16_t old = s_kemoWriteThroughInfo.load();
  do {
    if ((old & bits) != 0) return;
  } while (!s_kemoWriteThroughInfo.compare_exchange_weak(old, static_cast<uint16_t>(old | bits)));
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: add write through info %u, cur write through info %u.",
           static_cast<unsigned>(bits), static_cast<unsigned>(old | bits));
}

void delKemoWriteThroughInfo(uint16_t bits) {
  // Works like the loop in setKemoWriteThroughInfo. The other reasons survive: with 5 stored and 4
  // passed, 1 remains. If none of the bits is set, nothing is stored or logged.
  uint16_t old = s_kemoWriteThroughInfo.load();
  do {
    if ((old & bits) == 0) return;
  } while (!s_kemoWriteThroughInfo.compare_exchange_weak(old, static_cast<uint16_t>(old & ~bits)));
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: del write through info %u, cur write through info %u.",
           static_cast<unsigned>(bits), static_cast<unsigned>(old & ~bits));
}

// True if no reason other than bits is left, which includes an empty set. With 3 stored and 1
// passed, 2 is left over and the answer is false; with 1 stored and 1 passed, it is true.
bool isNeedWriteBack(uint16_t bits) { return (s_kemoWriteThroughInfo.load() & ~bits) == 0; }

bool isExistWriteThrough(uint16_t bits) { return (s_kemoWriteThroughInfo.load() & bits) != 0; }

// Drops the reasons without looking at the run mode, so the server stays in the mode it has.
void clearCKemoWriteThroughInfo(void) { s_kemoWriteThroughInfo.store(0); }

uint16_t getKemoWriteThroughInfo(void) { return s_kemoWriteThroughInfo.load(); }

// ---- monitor operations --------------------------------------------------------

int32_t chgServToWriteBack(void *data, uint32_t length) {
  uint64_t operation = 0;
  if (!readOperation(data, length, &operation)) {
    return -1;
  }
  // An operation number other than the monitor's write back is taken as the NVRAM reason; it is
  // not rejected.
  uint16_t reason = operation == KEMO_WC_OP_MON_WRITE_BACK ? KEMO_WT_REASON_MONITOR : KEMO_WT_REASON_NVRAM;
  // While another reason still holds, the server has to stay in write through. The call then
  // withdraws its own reason and reports success, and the request that withdraws the last reason
  // does the actual switch.
  if (!isNeedWriteBack(reason)) {
    delKemoWriteThroughInfo(reason);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: cur write through info %u, no need to change.",
             static_cast<unsigned>(reason));
    return 0;
  }
  int32_t ret = 0;
  uint32_t runMode = getKemoServRunMode();
  switch (runMode) {
    case KEMO_RUN_MODE_DISK:
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: disk mode, no need to change through.");
      break;
    case KEMO_RUN_MODE_WRITE_THROUGH:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: kemo serv process write back.");
      ret = processServWriteBack();
      break;
    // No data has to move here, but the dirty flag is still written again, and its failure becomes
    // the result of the operation.
    case KEMO_RUN_MODE_WRITE_BACK:
    case KEMO_RUN_MODE_WRITE_BACK_RENEW:
    case KEMO_RUN_MODE_MIRROR_WRITE_BACK:
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: cur mode has changed to write back, no need to change.");
      ret = processMirrWriteBack();
      break;
    default:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: cur mode(%d) error.", static_cast<int32_t>(runMode));
      return -1;
  }
  // The reason goes only after success. If the switch failed and was undone, the server is still
  // in write through, and the reason must stay on record until a later request succeeds. Disk mode
  // leaves ret at 0 and so drops the reason as well.
  if (ret == 0) {
    delKemoWriteThroughInfo(reason);
  }
  return ret;
}

int32_t chgServToWriteThrough(void *data, uint32_t length) {
  uint64_t operation = 0;
  if (!readOperation(data, length, &operation)) {
    return -1;
  }
  // As in chgServToWriteBack, an operation number that is not the monitor's own counts as the
  // NVRAM reason. Both functions must map a source to the same bit, or a reason set here could not
  // be withdrawn there.
  uint16_t reason = operation == KEMO_WC_OP_MON_WRITE_THROUGH ? KEMO_WT_REASON_MONITOR : KEMO_WT_REASON_NVRAM;
  int32_t ret = 0;
  uint32_t runMode = getKemoServRunMode();
  switch (runMode) {
    case KEMO_RUN_MODE_DISK:
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: disk mode, no need to change through.");
      break;
    case KEMO_RUN_MODE_WRITE_THROUGH:
      KEMO_LOG(LOG_LEVEL_INFO,
               "KEMO_WRITE_CTRL: serv has changed to write through, no need to change through.");
      break;
    case KEMO_RUN_MODE_MIRROR_WRITE_BACK:
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CTRL: morrior node no need to write through.");
      break;
    case KEMO_RUN_MODE_WRITE_BACK:
    case KEMO_RUN_MODE_WRITE_BACK_RENEW:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: kemo serv process write through.");
      ret = processServWriteThrough();
      break;
    default:
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CTRL: cur mode(%d) error.", static_cast<int32_t>(runMode));
      return -1;
  }
  // Recorded even when no table ran. A second reason that arrives in write through is thus
  // remembered, and withdrawing the first one does not bring the server back to write back too
  // early. After a failed switch nothing is recorded, as the rows were undone.
  if (ret == 0) {
    setKemoWriteThroughInfo(reason);
  }
  return ret;
}

// ---- the step tables -----------------------------------------------------------

int32_t processServWriteBack(void) {
  return processKemoServWriteCtrl(s_kemoServWriteBack, rowsOf(s_kemoServWriteBack));
}

int32_t processServWriteThrough(void) {
  return processKemoServWriteCtrl(s_kemoServWriteThrough, rowsOf(s_kemoServWriteThrough));
}

int32_t processMirrWriteBack(void) {
  return processKemoServWriteCtrl(s_kemoMirrWriteBack, rowsOf(s_kemoMirrWriteBack));
}

int32_t processDbWriteThrough(int32_t dbId) {
  return processDbWriteCtrl(s_dbWriteThrough, rowsOf(s_dbWriteThrough), dbId);
}

int32_t processDbWriteBack(int32_t dbId) {
  return processDbWriteCtrl(s_dbWriteBack, rowsOf(s_dbWriteBack), dbId);
}

// A node that does not host the metadata database has nothing to move, and this counts as success.
int32_t processCfgWriteThrough(void) {
  if (!isCfgDbHostedForMove("write through")) {
    return 0;
  }
  return processDbWriteThrough(KEMO_CFG_DB_ID);
}

int32_t processCfgWriteBackInStartSep(void) {
  if (!isCfgDbHostedForMove("write back")) {
    return 0;
  }
  // processDbWriteBack would not do here: its Paxos row returns 0 for KEMO_CFG_DB_ID without
  // moving the log.
  return processDbWriteCtrl(s_businessDbWriteBack, rowsOf(s_businessDbWriteBack), KEMO_CFG_DB_ID);
}

int32_t processKemoWriteThrough(void) {
  if (getKemoClsFruStatus() != KEMO_WRITE_MODE_THROUGH) {
    return 0;
  }
  return processServWriteThrough() == 0 ? 0 : -1;
}

// Runs only while the status says write through. On a node that is not standby, setKemoServWb sets
// the status to write back, so a repeated call returns 0 without walking the table again.
int32_t processKemoWriteBack(void) {
  if (getKemoClsFruStatus() != KEMO_WRITE_MODE_THROUGH) {
    return 0;
  }
  return processServWriteBack() == 0 ? 0 : -1;
}

// ---- rows ------------------------------------------------------------------------

int32_t hangKemoServWriteCacheInst(void) {
  // The status change reports nothing back, so this row cannot fail; the return value is there for
  // the table's signature. The same holds for the other three pause and resume rows.
  chgWriteCacheInstRunStatus(KEMO_INST_RUN_PAUSE);
  return 0;
}

int32_t resumeKemoServWriteCacheInst(void) {
  chgWriteCacheInstRunStatus(KEMO_INST_RUN_NORMAL);
  return 0;
}

int32_t hangDbWriteCacheInst(int32_t dbId) {
  chgDbWriteCacheInstRunStatus(dbId, KEMO_INST_RUN_PAUSE);
  return 0;
}

int32_t resumeDbWriteCacheInst(int32_t dbId) {
  // The status goes back to normal before the wake-up, so that the processor does not start again
  // on an instance still marked as paused.
  chgDbWriteCacheInstRunStatus(dbId, KEMO_INST_RUN_NORMAL);
  wakeupDbProcessor(dbId);
  return 0;
}

int32_t setKemoServWt(void) {
  // Returning 0 lets the remaining rows of the table run on a standby node too; only the run mode
  // and the status are left alone.
  if (getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE: standby node no need to write through.");
    return 0;
  }
  (void)setKemoServerStartFlow(KEMO_RUN_MODE_WRITE_THROUGH);
  setKemoClsFruStatus(KEMO_WRITE_MODE_THROUGH);
  return 0;
}

int32_t setKemoServWb(void) {
  // Unlike setKemoServWt, this does change a standby node: it gets the mirror mode, which
  // chgServToWriteThrough later answers without running a table.
  if (getKemoServRole() == KEMO_SERV_STANDBY_ROLE) {
    setKemoServRunMode(KEMO_RUN_MODE_MIRROR_WRITE_BACK);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE: standby node no need to write back.");
    return 0;
  }
  (void)setKemoServerStartFlow(KEMO_RUN_MODE_WRITE_BACK);
  setKemoClsFruStatus(KEMO_WRITE_MODE_BACK);
  return 0;
}

// Hands the operation to the Paxos instances that isWriteCachePaxosInst picks and logs the result
// for each. The caller learns only whether the whole round succeeded: a non-zero result of the
// fan-out becomes -1.
int32_t procWriteCachePaxosInstSync(PaxosWriteCtrlOper operation) {
  PaxosFanOut fanOut = {
      [](const DbInstance *inst, uint8_t) { return isWriteCachePaxosInst(*inst); },
      0,
      false,
      operation,
      "KEMO_WRITE_CACHE: proc db paxos instance fail, alloc context failed.",
      [](int32_t count) {
        KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE: write cache instance num = %d.", count);
      },
      [](const DbInstance *inst, int32_t ret) {
        if (ret != 0) {
          KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: proc db paxos instance(%d) fail, ret=%d.",
                   inst->paxosId, ret);
        } else {
          KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE: proc db paxos instance(%d) OK.", inst->paxosId);
        }
      },
      [] { KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE: proc db all paxos instance finish."); }};
  return procPaxosInstFanOut(fanOut) == 0 ? 0 : -1;
}

int32_t procPaxosInstSync(int32_t dbId, int32_t paxosId, PaxosWriteCtrlOper operation) {
  WaitContext *context = allocWaitContext();
  if (context == nullptr) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: proc db paxos instance fail, alloc context failed.");
    return -1;
  }
  // Set before the operation starts, because its answer may arrive on another thread before the
  // call returns.
  context->pending = 1;
  int32_t ret = operation(dbId, paxosId, context);
  if (ret != 0) {
    // An operation that could not be started is answered here with -1; without that, the wait
    // below would have nothing to wake it. This relies on a failing operation not answering the
    // context itself.
    ntfWaitContextRet(context, -1);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: proc db paxos instance(%d) fail, ret=%d.", paxosId, ret);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_WRITE_CACHE: proc db paxos instance(%d) OK.", paxosId);
  }
  // Success of the call above only means that the operation was accepted. Its outcome is in
  // context->result, which may be read after this wait, and the context may be freed only then,
  // since the operation still uses it before.
  downWaitContext(context);
  int32_t result = context->result == 0 ? 0 : -1;
  freeWaitContext(context);
  return result;
}

int32_t ntfPaxosToWt(void) { return moveAllPaxosLogs(writeThroughPaxosInst, "write through"); }

int32_t ntfPaxosToWb(void) { return moveAllPaxosLogs(writeBackPaxosInst, "write back"); }

int32_t ntfPaxosInstToWt(int32_t dbId) {
  return moveOnePaxosLog(dbId, writeThroughPaxosInst, "write through");
}

// Moves the log for the metadata database too, which ntfPaxosInstToWb leaves out. Apart from that
// check the two are the same.
int32_t ntfPaxosInstToWbOfBusinessDb(int32_t dbId) {
  return moveOnePaxosLog(dbId, writeBackPaxosInst, "write back");
}

int32_t ntfPaxosInstToWb(int32_t dbId) {
  // The metadata database's log stays where it is.
  return dbId == KEMO_CFG_DB_ID ? 0 : ntfPaxosInstToWbOfBusinessDb(dbId);
}

int32_t initWriteCacheInstDiskConn(void) {
  if (initConnDiskOfAllInst(kWriteCacheDiskPoolSize, kWriteCachePriority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: init write cache instance disk conn failed.");
    return -1;
  }
  return 0;
}

// The result of closing is ignored, so this cannot stop a switch to write back, nor the undo of a
// switch to write through.
int32_t finiWriteCacheInstDiskConn(void) {
  (void)finiConnDiskOfAllInst(kWriteCachePriority);
  return 0;
}

int32_t initDbInstDiskConn(int32_t dbId) {
  if (initConnDiskOfInstByDbId(kWriteCacheDiskPoolSize, dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: init instance (%d) disk conn failed.", dbId);
    return -1;
  }
  return 0;
}

// Ignores the result as the server-wide version does; the per-database write-back tables count on
// this row not failing.
int32_t finiDbInstDiskConn(int32_t dbId) {
  (void)finiConnDiskOfInstByDbId(dbId);
  return 0;
}

// The copy may return a code from the SQLite backup; the row turns any non-zero code into -1.
// Instances and I/O must be stopped by earlier rows, as nothing here holds back writers.
int32_t refreshWriteCacheDiskDbFile(void) {
  if (syncDbFileToDiskByPrio(kWriteCachePriority) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: reflush user db to disk failed.");
    return -1;
  }
  return 0;
}

int32_t refreshDbWriteCacheDiskDbFile(int32_t dbId) {
  if (syncDbFileToDiskById(dbId) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: reflush db(%d) to disk failed.", dbId);
    return -1;
  }
  return 0;
}

// Without the NVRAM feature there is no flag to keep, and the row succeeds. Otherwise the result
// of setting it is passed on, and since this is the last row of the write-through table, a failure
// undoes the whole switch.
int32_t setLocalWtDirtyFlag(void) {
  if (!isStartFeatureIncludeNvram()) {
    return 0;
  }
  return setLocalKemoDirtyFalg(1, 2, 0);
}

int32_t setLocalWbDirtyFlag(void) {
  if (!isStartFeatureIncludeNvram()) {
    return 0;
  }
  return setLocalKemoDirtyFalg(1, 1, 1);
}

// ---- NVRAM files to disk ---------------------------------------------------------

int32_t syncDbFileToDiskByPrio(uint8_t priority) {
  list_head list;
  if (dumpDbInstByPrio(priority, &list) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: get mirror db instance failed.");
    return -1;
  }
  // The result is kept until the list is freed, so the elements are released after a failed copy
  // as well.
  int32_t ret = refreshDbFilesOfList(&list);
  freeInstElementList(&list);
  return ret;
}

int32_t syncDbFileToDiskById(int32_t dbId) {
  list_head list;
  if (dumpDbInstById(dbId, &list) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: get mirror db instance failed.");
    freeInstElementList(&list);
    return -1;
  }
  // Uses the same copy loop as the version by priority, so a single database gets the same
  // sequence check and the same replacement by rename.
  int32_t ret = refreshDbFilesOfList(&list);
  freeInstElementList(&list);
  return ret;
}

// For "user" with sequence 3 it copies user_3/user from the NVRAM root to user_3/backup_user under
// the store root, then renames that to user_3/user. Until the last step the old disk copy stays
// untouched, so a failed backup leaves it usable. The name is checked first because it becomes
// part of the paths that are created, removed and renamed.
int32_t refreshDbFileFromNvram(const char *name, uint64_t seq) {
  if (!isKemoNameSafe(name, KEMO_DB_INST_NAME_SIZE)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: refresh db file refused, bad db name.");
    return -1;
  }
  std::string dir = dbDirName(name, seq);
  std::string source = joinPath(joinPath(s_nvramDir, dir), name);
  std::string storeDir = joinPath(s_storeDir, dir);
  std::string destination = joinPath(storeDir, name);
  std::string temporary = joinPath(storeDir, std::string(kBackupPrefix) + name);

  if (kemoMkdir(storeDir.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: refresh db file(%s) failed.", destination.c_str());
    return -1;
  }
  // Leftovers of an interrupted copy must not be taken for its log.
  (void)removeDbFiles(temporary, true);
  // A failure code is returned as it is, unlike the -1 of the other failures here, so callers
  // should test for non-zero and not for a negative value.
  int32_t ret = backupSqliteFile(source.c_str(), temporary.c_str());
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: refresh db file(%s) failed.", destination.c_str());
    (void)removeDbFiles(temporary, true);
    return ret;
  }
  // The old copy's log and shared-memory files would be replayed into the new
  // file: they go first, and the complete copy replaces the file in one step.
  KEMO_LOG(LOG_LEVEL_DBG, "KEMO_WRITE_CACHE: rm db file(%s).", destination.c_str());
  // The order of the two conditions matters: if a companion file could not be removed, rename is
  // not tried, and the new file does not end up beside an old log. The main file is kept (false),
  // because rename replaces it without a moment in which no file exists.
  if (!removeDbFiles(destination, false) || rename(temporary.c_str(), destination.c_str()) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_WRITE_CACHE: refresh db file(%s) failed.", destination.c_str());
    (void)removeDbFiles(temporary, true);
    return -1;
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
// A null argument brings back the built-in directory. The strings have no lock, so set them while
// no copy is running.
void writeCacheTestSetDirs(const char *nvramDir, const char *storeDir) {
  s_nvramDir = nvramDir != nullptr ? nvramDir : KEMO_NVRAM_DIR;
  s_storeDir = storeDir != nullptr ? storeDir : KEMO_STORE_DIR;
}

// The setting stays in force for later runs, per-database ones included, until it is changed; -1
// puts back the initial value.
void writeCacheTestFailRow(int32_t row) { s_testFailRow.store(row); }
#endif
