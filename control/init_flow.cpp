// The init flow of the server process and the single-instance lock.
// Runs on the process's first thread only; the flow table is constant and the
// only state is the test seams' failing and slowed rows.
#include "control/init_flow.h"

#include <fcntl.h>
#include <sys/resource.h>

#ifdef KEMO_TEST_HOOKS
#include <chrono>
#include <thread>
#endif

#include "control/db_worker.h"
#include "control/exception.h"
#include "control/housekeeping.h"
#include "control/kemo_dir.h"
#include "control/monitor_adaptor.h"
#include "control/upgrade.h"
#include "instance/inst_manager.h"
#include "manage/backup.h"
#include "manage/db_manager.h"
#include "manage/device_partition.h"
#include "messaging/manage_msg.h"
#include "messaging/serv_msg.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_dbg.h"
#include "platform/kemo_util.h"
#include "publish/pub_manager.h"
#include "publish/session.h"
#include "state/cls_info.h"
#include "state/flow_monitor.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "storage/schema_manager.h"
#include "storage/sqlite_ops.h"
#include "syslib/statemachine/statemachine.h"
#include "syslib/vask/vask.h"
#include "transaction/check_handler.h"
#include "transaction/paxos_module.h"
#include "transaction/req_ctrl.h"
#include "transaction/resolution.h"
#include "transaction/snapshot_sync.h"
#include "virtualdb/vir_manager.h"

namespace {

// This and the next two functions reach runFlowStepStarts through the FlowStepReport built in
// initKemoServ. They only log and return nothing, so they cannot change the course of the flow.
void reportSkipped(const void *, int32_t index, const char *name) {
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:kemo server init flow step %d(%s) is NULL, pass it.", index,
           name);
}

void reportSucceeded(const void *, int32_t index, const char *name, uint64_t costMs) {
  (void)costMs;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:kemo server init flow step %d(%s) exec success.", index, name);
}

// initKemoServ turns any failure into -1, so this message is where the row's own return value is
// recorded.
void reportFailed(const void *, int32_t index, const char *name, int32_t result, uint64_t costMs) {
  (void)costMs;
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP:kemo server init flow step %d(%s) exec fail,ret:%d.", index, name,
           result);
}

#ifdef KEMO_TEST_HOOKS
// The test settings have no lock; main sets them before the init flow starts, on the same thread.
// -1 means that no row is chosen.
int32_t s_testFailRow = -1;
int32_t s_testSlowRow = -1;
uint32_t s_testSlowMs = 0;
// A start function takes no arguments, so testSlowStart finds the function it delays here.
FlowStartFunc s_testSlowedStart = nullptr;

int32_t testFailingStart(void) { return -1; }

// Returns the real start's result, so a slowed row can still fail by itself. slowedTable sets the
// pointer first and never chooses a row whose start is null.
int32_t testSlowStart(void) {
  std::this_thread::sleep_for(std::chrono::milliseconds(s_testSlowMs));
  return s_testSlowedStart();
}

// table itself, or a copy in scratch whose slowed row first sleeps.
const FlowStep *slowedTable(const FlowStep *table, FlowStep *scratch) {
  int32_t row = s_testSlowRow;
  // The range is checked before table[row] is read. A row without a start keeps its null, so it is
  // still passed over instead of being given a function to call.
  if (row < 0 || row >= KEMO_INIT_FLOW_ROWS || table[row].start == nullptr) {
    return table;
  }
  // Taken from the table passed in, which may already hold the failing row. If one row is set to
  // be both slow and failing, it sleeps first and then returns -1.
  s_testSlowedStart = table[row].start;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_TEST:kemo server init flow step %d(%s) takes %u ms longer.", row,
           table[row].name, s_testSlowMs);
  // The result points into scratch, so the caller's array must live as long as the table is used.
  return flowStepTestFailingCopy(table, KEMO_INIT_FLOW_ROWS, row, scratch, testSlowStart);
}

void reportStoppedForTest(const void *, int32_t index, const char *name, uint64_t costMs) {
  (void)costMs;
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_TEST:kemo server init flow roll back step %d(%s).", index, name);
}
#endif

}  // namespace

// The log, exception, watchdog and diagnose services come first; the message
// entry (row 8) before the Paxos, resolution and DB-processor machinery it
// feeds; the monitor adaptor (row 18), from which on the cluster monitor may
// call in, after every component a monitor operation reaches except rows 19-31.
const FlowStep g_kemoServInitFiniFlowable[KEMO_INIT_FLOW_ROWS] = {
    {initKemoLog, finiKemoLog, "init kemo log"},
    {initExceptModule, exitExceptModule, "init serv exception handle"},
    {initServThreadCheck, exitServThreadCheck, "init serv thread check"},
    {kemoDbgInit, kemoDbgExit, "init debugFrame"},
    {StateMachineInit, nullptr, "init stateMachine"},
    {initKemoServerFeature, destoryServerFeature, "init server feature"},
    {initServStateModule, destoryServStateModule, "init serv state"},
    {initCheckRow, exitCheckHandler, "init check"},
    {initServerMsgModule, nullptr, "init serv msg"},
    {initPaxosModule, finiPaxosModule, "init paxos"},
    {initResolutionHandler, exitResolutionHandler, "init resoult handle"},
    {initDbProcessorRow, exitDbProcessorRow, "init db processor"},
    {initInstManager, finiInstManager, "init inst manager"},
    {initSqlite, nullptr, "init sqlite"},
    {initVASKManager, kemoVASKExit, "init vask"},
    {kemoServerSessionInit, kemoServerSessionExit, "init session"},
    {kemoInitPubMg, kemoFinsPubMg, "init publish"},
    {initKemoUpgradeHandle, exitKemoUpgradeHandle, "init upgrade"},
    {initKemoServMonAdaptor, finiKemoServMonAdaptor, "init monitor adaptor"},
    {initServManageMsg, nullptr, "init serv manager msg"},
    {initLogManager, exitLogManager, "init log manager"},
    {initKemoServDBManager, finiKemoServDbManager, "init db manager"},
    {initKemoSnapshotManager, destoryKemoSnapshotManager, "init snap manager"},
    {initKemoDevicePartition, desotryKemoDevicePartition, "init device partition"},
    {initKemoServDir, exitKemoServDir, "init kemo dir"},
    {initDbBackup, finiDbBackup, "init kemo backup"},
    {initVirManagerModule, exitVirManagerModule, "init virManager"},
    {initKemoStartWorkPrint, finiKemoStartWorkPrint, "init start work print"},
    {initKemoServSysEventHandle, finiKemoServSysEventHandle, "init reg sys event"},
    {initKemoReqCtrlMode, finiKemoReqCtrlMode, "init req ctrl"},
    {regKemoServTp, unRegKemoServTp, "init trace point"},
    {initKemoSchemaManager, finiKemoSchemaManager, "init schema manager"},
};

bool isKemoRunning(const char *path) {
  if (path == nullptr) {
    return false;
  }
  // The file is created when missing, and its mere presence means nothing: only the lock counts.
  // The lock goes when its process ends, so a file left by a dead server does not block the next
  // start.
  int fd = DRUK_open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server open file fail, filename=%s.", path);
    // Without the file there is no way to tell whether another server runs, so the answer is the
    // one that makes main give up.
    return true;
  }
  DrukFileLock lock = {3, 0, 0};  // write lock over the whole file, do not wait
  int ret = DRUK_LockFile(fd, &lock);
  // Any failure counts as a running server, not only a lock held by another process.
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO server lock file fail, filename=%s ret=%d.", path, ret);
    (void)DRUK_close(fd);
    return true;
  }
  // fd stays open: closing it would release the lock.
  return false;
}

int32_t initKemoUlimit(void) {
  // The soft limit comes first, then the hard one. Raising the hard limit above its present value
  // needs privilege; without it setrlimit returns -1 and main ends the start.
  struct rlimit limit = {KEMO_NOFILE_SOFT_LIMIT, KEMO_NOFILE_HARD_LIMIT};
  return setrlimit(RLIMIT_NOFILE, &limit);
}

int32_t initKemoServ(void) {
  (void)setKemoServState(KEMO_INITING_STATE);
  (void)stopKemoDevicePartition();

  const FlowStep *table = g_kemoServInitFiniFlowable;
  // No callback for stopped rows is set here, so without test hooks the roll-back does not report
  // its rows.
  FlowStepReport report = {reportSkipped, reportSucceeded, reportFailed, nullptr, nullptr};
#ifdef KEMO_TEST_HOOKS
  // Test builds log every row they undo, whichever row failed.
  report.stopped = reportStoppedForTest;
  // Both copies belong to this function's frame because table may point into them until the
  // roll-back has finished.
  FlowStep testTable[KEMO_INIT_FLOW_ROWS];
  table = flowStepTestFailingCopy(table, KEMO_INIT_FLOW_ROWS, s_testFailRow, testTable, testFailingStart);
  FlowStep slowTable[KEMO_INIT_FLOW_ROWS];
  // Works on the result of the failing copy, so both test settings can apply in the same run.
  table = slowedTable(table, slowTable);
#endif

  // Gives the index of the row that failed, or KEMO_INIT_FLOW_ROWS when every row came through.
  int32_t failed = runFlowStepStarts(table, KEMO_INIT_FLOW_ROWS, &report, nullptr);
  if (failed < KEMO_INIT_FLOW_ROWS) {
    // Stops only the rows before the failed one: with failed = 3, rows 2, 1 and 0. The failed
    // row's own stop is not called, so a start function that fails must undo its own partial work.
    // With failed = 0 there is nothing to undo.
    runFlowStepStops(table, failed, &report);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:kemo server all init flow exec success.");
  // State 2 and role 3, and the monitor's operations accepted from now on.
  endKemoServInitFlow();
  return 0;
}

int32_t initServProcess(void) {
  if (initKemoServ() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP:kemo server init fail.");
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:kemo server init success.");
  return 0;
}

#ifdef KEMO_TEST_HOOKS
// Takes effect at the next initKemoServ, which reads the value once while it builds its table.
void initFlowTestFailRow(int32_t row) { s_testFailRow = row; }

// Stores the values unchecked; slowedTable ignores a row outside the table.
void initFlowTestSlowRow(int32_t row, uint32_t ms) {
  s_testSlowRow = row;
  s_testSlowMs = ms;
}
#endif
