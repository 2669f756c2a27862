// Start-work tactics, the run-mode flows, the DB-service tables and their
// runners. Runs on the monitor client's threads (configure, stop, sync,
// repair, start separation), which the monitor adaptor serialises with its
// operation mutex; the start flags, the current flow and the snapshot epoch
// are atomics, so readers on other threads see whole values.
#include "control/start_flow.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "control/housekeeping.h"
#include "control/upgrade.h"
#include "control/write_cache.h"
#include "instance/cfg_db.h"
#include "instance/inst_lifecycle.h"
#include "instance/paxos_binding.h"
#include "instance/view_db.h"
#include "manage/backup.h"
#include "manage/device_partition.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "platform/kemo_util.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/serv_state.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "storage/db_processor.h"
#include "storage/schema_manager.h"
#include "syslib/cluster/cls_monitor.h"
#include "syslib/cluster/cluster_info.h"
#include "transaction/check_handler.h"
#include "transaction/conflict_load.h"
#include "transaction/nvram_sync.h"
#include "transaction/snapshot_sync.h"
#include "virtualdb/vir_manager.h"

namespace {
constexpr uint32_t kEventMasterChange = 145;  // EVENT_KEMO_MASTER_CHANGE
// recoverSeparateKemoServ counts from 0 up to and including this value, so it makes six passes
// over its table. The range is set apart from KEMO_DB_PRIORITY_FIRST and KEMO_DB_PRIORITY_LAST,
// which bound the other runners; a change to one range does not move the other.
constexpr uint8_t kSeparateRecoverLastPriority = 5;
// Size of the scratch arrays in startWorkKemoServ and procStartSeparation, and the bound for a row
// number read from the environment. It must not fall below the longest flow, at present the 22
// rows of s_kemoWtModeFlow.
constexpr int32_t kMaxFlowRows = 32;

// One row of the run-mode table: a run mode and its flow.
struct StartTypeEntry {
  uint32_t runMode;
  const FlowStep *flow;
  uint32_t rows;
};

// ---- rows of the run-mode flows -------------------------------------------------
// Rows with the same name and other functions are different rows.
constexpr FlowStep S1 = {startKemoDevicePartition, stopKemoDevicePartition, "mount md200"};
constexpr FlowStep S2 = {startKemoMetadataCheck, stopKemoMetaDataManager, "sync meta db snapshot"};
constexpr FlowStep S3 = {startServCfgDb, stopServCfgDb, "proc work meta db"};
constexpr FlowStep S4 = {startLoadAllDbInst, stopLoadAllDbInst, "load db instance"};
constexpr FlowStep S5 = {startKemoSnapshotCheck, stopKemoSnapshotManager, "sync db snapshot"};
// A null stop marks a row with nothing to undo of its own. When a later row fails, what this row
// did stays in place unless the stop of another row covers it.
constexpr FlowStep S6 = {setKemoStateNormal, nullptr, "set kemo state ok"};
constexpr FlowStep S7 = {startKemoDbServ, stopKemoDbServ, "prc db service"};
constexpr FlowStep S8 = {startHandleLogDelete, stopHandleLogDelete, "proc delete log"};
constexpr FlowStep S9 = {startVirManagerRecover, stopVirManagerRecover, "vir db upgrade"};
constexpr FlowStep S10 = {startVirManagerModule, stopVirManagerModule, "start virManager ok"};
constexpr FlowStep S11 = {startDbBackup, stopDbBackup, "proc kemo backup"};
constexpr FlowStep S12 = {setKemoNotOnlineNodeDirtyFlagInvalid, nullptr, "set fault node dirty invalid"};
constexpr FlowStep S13 = {startKemoNvramPartition, stopKemoNvramPartition, "mount nvram dev"};
constexpr FlowStep S14 = {startKemoSyncMetaDbSnap, nullptr, "sync meta db to nvram"};
// Each flow that has this row runs it before S2, so a new epoch is in place by the time the
// snapshot checks start.
constexpr FlowStep S15 = {setKemoDbSnapShotEpoch, nullptr, "set dbSnapshot Epoch"};
constexpr FlowStep S16 = {loadMetaDbFromNvramToDisk, nullptr, "sync meta db to disk"};
constexpr FlowStep S17 = {startServMirrorCfgDb, stopServCfgDb, "proc work meta db"};
constexpr FlowStep S18 = {startLoadMirrorInst, stopLoadMirrorInst, "load mirror db instance"};
constexpr FlowStep S19 = {startKemoSyncMirrDbSnap, nullptr, "sync mirror db snap"};
constexpr FlowStep S20 = {startKemoMirrSnapCheck, stopKemoSnapshotManager, "start mirror db snap"};
constexpr FlowStep S21 = {loadMirrDbFromNvramToDisk, nullptr, "sync mirror db to disk"};
constexpr FlowStep S22 = {startServMirrorDb, stopKemoDbServ, "proc mirror db"};
// Loading the non-mirror instances appears as three rows that differ in their undo. S23 has none,
// because in its flows the stop of the earlier row S22 takes the databases down. S28 calls
// stopKemoDbServ itself, and S40 destroys just what it loaded, so that a failed separation leaves
// the mirror databases running.
constexpr FlowStep S23 = {startLoadNonMirrorInst, nullptr, "load non mirror instance"};
constexpr FlowStep S24 = {startKemoNonMirrSnapCheck, nullptr, "sync db snapshot"};
// Needs no stop in the write-through and renew flows: stopKemoDbServ in row S22 takes no priority,
// so it covers the databases started here as well. In the separation flow this is the last row,
// and a failing start cleans up inside startKemoDbInstByPri.
constexpr FlowStep S25 = {startServNonMirrorDb, nullptr, "prc db service"};
constexpr FlowStep S26 = {setKemoOnlineNodeDirtyFlagValid, nullptr, "set kemo dirty"};
constexpr FlowStep S27 = {startKemoMirrSnapCheck, stopKemoSnapshotManager, "sync mirror db snap"};
constexpr FlowStep S28 = {startLoadNonMirrorInst, stopKemoDbServ, "load non mirror instance"};
// processCfgWriteThrough is the start of three rows with different undos: S29 stops the config
// database, S32 does nothing, and S38 goes back to write-back during start separation. Swapping
// one for another changes what a failed start leaves behind.
constexpr FlowStep S29 = {processCfgWriteThrough, stopServCfgDb, "cfg write through"};
constexpr FlowStep S30 = {startKemoNonMirrSnapCheck, stopKemoSnapshotManager, "sync db snapshot"};
constexpr FlowStep S31 = {startServNonMirrorDb, stopKemoDbServ, "prc db service"};
constexpr FlowStep S32 = {processCfgWriteThrough, nullptr, "cfg write through"};
// Same start as S22, but the stop walks the mirror table, which has no cache or view rows. It
// belongs to the flow that starts nothing but the mirror databases.
constexpr FlowStep S33 = {startServMirrorDb, stopKemoDbMirrorServ, "proc mirror db"};
constexpr FlowStep S34 = {recoverSeparateKemoServ, stopSeparateKemoServ, "recover db instance"};
constexpr FlowStep S35 = {startVirManagerSeparateRecover, stopVirManagerRecover, "start virManager ok"};
constexpr FlowStep S36 = {clearRaidSuperblock, nullptr, "clear raid superblock"};
// The stop sets the standby role, not the role read before the start. It fits a node that was
// standby when the flow began, so the row should not be reused in a flow that other roles run.
constexpr FlowStep S37 = {setKemoServSlaveRole, setKemoServStandbyRole, "set serv role"};
constexpr FlowStep S38 = {processCfgWriteThrough, processCfgWriteBackInStartSep, "cfg write through"};
constexpr FlowStep S39 = {processKemoWriteThrough, processKemoWriteBack, "Mirror write through"};
constexpr FlowStep S40 = {startLoadNonMirrorInst, destoryNonMirrorInst, "load non mirror instance"};

// ---- rows of the DB-service tables ----------------------------------------------
constexpr FlowPriStep D0 = {startDbInstance, stopDbInstance, "proc db instance"};
constexpr FlowPriStep D1 = {startCheckSchemaUpgrade, nullptr, "check schema upgrade"};
constexpr FlowPriStep D2 = {startDbCacheConnect, stopDbCacheConnect, "proc cache"};
constexpr FlowPriStep D3 = {loadSchemaOfDb, destorySchemaOfDb, "load schema data from db"};
constexpr FlowPriStep D4 = {startPaxosInstanceOfDb, stopPaxosInstanceOfDb, "proc paxos instance of db"};
constexpr FlowPriStep D5 = {waitDbRecovery, nullptr, "wait db recovery"};
// Shares its stop with D10, as D8 and D9 share stopOpsCheckModule. A walk over all stops of a
// table therefore calls each of these functions twice, and both have to tolerate the second call.
constexpr FlowPriStep D6 = {setAllDbInstRecover, setAllDbInstNotReady, "set db inst recover"};
constexpr FlowPriStep D7 = {startDbViewConnect, stopDbViewConnect, "proc view"};
constexpr FlowPriStep D8 = {startViewDbCheckModule, stopOpsCheckModule, "proc view hash table"};
constexpr FlowPriStep D9 = {startDiskDbCheckModule, stopOpsCheckModule, "proc disk hash table"};
// Last in each DB-service table, so instances are marked ready after recovery and the check
// modules have succeeded. A failure in an earlier row leaves this mark unset for that pass.
constexpr FlowPriStep D10 = {setAllDbInstReady, setAllDbInstNotReady, "set db inst ready"};
constexpr FlowPriStep M0 = {startMirrorDbInstance, stopDbInstance, "proc Mirror db instance"};
constexpr FlowPriStep R0 = {startAllPaxosInstOfSeparate, stopAllPaxosInstOfSeparate,
                            "restart paoxs instance"};

// ---- the run-mode flows ----------------------------------------------------------
const FlowStep s_kemoDiskModeFlow[KEMO_DISK_MODE_FLOW_ROWS] = {S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11};
// S12 opens and S26 closes this flow, as they do all flows but the disk and separation ones. The
// online nodes' dirty flag is thus set valid after all other rows have succeeded, and a start that
// fails half way leaves that step undone.
const FlowStep s_kemoWtModeFlow[KEMO_WT_MODE_FLOW_ROWS] = {
    S12, S13, S1, S14, S15, S2, S16, S17, S18, S19, S20, S21, S22, S23, S24, S25, S8, S9, S6, S10, S11, S26};
// Here S1 comes after S22: the mirror databases are started before the device partition, and the
// non-mirror rows S28, S30 and S31 follow it. In the write-through and renew flows S1 is third,
// since S14 runs straight after it. Several rows share a stop, so a full stop calls stopKemoDbServ
// three times and stopServCfgDb twice.
const FlowStep s_kemoWbModeFlow[KEMO_WB_MODE_FLOW_ROWS] = {S12, S13, S15, S2, S17, S18, S27, S22, S1, S28,
                                                           S29, S30, S31, S8, S9,  S6,  S10, S11, S26};
const FlowStep s_kemoWbRenewModeFlow[KEMO_WB_RENEW_MODE_FLOW_ROWS] = {
    S12, S13, S1, S14, S15, S2, S17, S32, S18, S19, S20, S22, S23, S30, S25, S8, S9, S6, S10, S11, S26};
// Has neither S1 nor a row for the non-mirror databases. s_kemoConvertShareToSeparateFlow later
// supplies both when such a node is separated.
const FlowStep s_kemoMirrWbModeFlow[KEMO_MIRR_WB_MODE_FLOW_ROWS] = {S12, S13, S15, S2, S17, S18,
                                                                    S27, S33, S6,  S8, S26};
const FlowStep s_kemoSeparateStartWorkModeFlow[KEMO_SEPARATE_START_FLOW_ROWS] = {
    S12, S15, S2, S3, S4, S5, S7, S8, S9, S6, S10, S11, S26};
// The short flow for a node whose databases were already started once. It has no rows for the
// metadata, the instance load or the snapshot checks, and relies on an earlier full start having
// left them in place.
const FlowStep s_kemoSeparateRecoverModeFlow[KEMO_SEPARATE_RECOVER_FLOW_ROWS] = {S12, S6,  S34, S35,
                                                                                 S10, S11, S26};
// Undone row by row on failure. If S40 at index 5 fails, the stops of rows 0 to 4 apply:
// write-back is restored by S39 and S38, S37 sets the standby role and S1 gives the partition
// back; S36 has no stop, so the cleared superblock is not restored.
const FlowStep s_kemoConvertShareToSeparateFlow[KEMO_CONVERT_SHARE_FLOW_ROWS] = {S36, S1,  S37, S38,
                                                                                 S39, S40, S24, S25};

// Searched in this order.
const StartTypeEntry s_kemoStartTypeTbl[] = {
    {KEMO_RUN_MODE_DISK, s_kemoDiskModeFlow, KEMO_DISK_MODE_FLOW_ROWS},
    {KEMO_RUN_MODE_WRITE_BACK, s_kemoWbModeFlow, KEMO_WB_MODE_FLOW_ROWS},
    {KEMO_RUN_MODE_WRITE_BACK_RENEW, s_kemoWbRenewModeFlow, KEMO_WB_RENEW_MODE_FLOW_ROWS},
    {KEMO_RUN_MODE_WRITE_THROUGH, s_kemoWtModeFlow, KEMO_WT_MODE_FLOW_ROWS},
    {KEMO_RUN_MODE_MIRROR_WRITE_BACK, s_kemoMirrWbModeFlow, KEMO_MIRR_WB_MODE_FLOW_ROWS},
    {KEMO_RUN_MODE_SEPARATE_START, s_kemoSeparateStartWorkModeFlow, KEMO_SEPARATE_START_FLOW_ROWS},
    {KEMO_RUN_MODE_CONVERT_SHARE_TO_SEPARATE, s_kemoConvertShareToSeparateFlow, KEMO_CONVERT_SHARE_FLOW_ROWS},
};
// Kept out of the search table because it is chosen by the full/simple run mode, which
// getKemoServerStartFlow tests first. Its KEMO_RUN_MODE_NONE is never compared with anything.
constexpr StartTypeEntry s_separateRecoverEntry = {KEMO_RUN_MODE_NONE, s_kemoSeparateRecoverModeFlow,
                                                   KEMO_SEPARATE_RECOVER_FLOW_ROWS};

// Start tactics, [role][write mode]: with a valid / an invalid local NVRAM
// copy. Role 0 and a standby without write cache choose no mode (7).
constexpr uint32_t nvramNewMode[4][3] = {{7, 7, 7}, {0, 2, 1}, {0, 2, 1}, {7, 4, 4}};
// Differs from nvramNewMode in just two cells: for roles 1 and 2 with write mode 1, a valid copy
// gives mode 2 and an invalid one mode 3. The rows of roles 0 and 3 are equal in both tables, so
// the validity of the copy has no effect on them.
constexpr uint32_t nvramRenewMode[4][3] = {{7, 7, 7}, {0, 3, 1}, {0, 3, 1}, {7, 4, 4}};

// ---- state ---------------------------------------------------------------------
std::atomic<uint8_t> s_isServStartOk{0};
// Nonzero asks setKemoStartRactics to switch to the simple run mode. It is set after a successful
// full start or through setSeparateStartWork, and cleared by a failed start or by
// setKemoServerStartFlow in full run mode.
std::atomic<uint8_t> s_isSeparateStartWork{0};
// One pointer to a static entry stands for both the flow and its row count, so a reader on another
// thread cannot pair the rows of one flow with the count of another.
std::atomic<const StartTypeEntry *> s_servStartFlow{nullptr};
// Holds 0 until a flow with row S15 has run. A flow without that row leaves the last value in
// place.
std::atomic<uint32_t> s_dbSnapShotEpoch{0};

#ifdef KEMO_TEST_HOOKS
// Negative means no row is set to fail.
std::atomic<int32_t> s_testFailRow{-1};
std::atomic<int32_t> s_testFailTimes{0};  // runs left to fail; 0 or less: every run
std::atomic<int32_t> s_testFailDbServRow{-1};
std::atomic<uint8_t> s_testFailDbServPriority{0};
std::once_flag s_testEnvOnce;

int32_t testFailingStart(void) { return -1; }
int32_t testFailingPriStart(uint8_t) { return -1; }

// KEMO_TEST_FAIL_START_ROW = "row" or "row,times".
void readTestFailRowFromEnv(void) {
  // "3" makes row 3 fail on every run and "3,2" on the next two runs. Trailing text, a row outside
  // 0 to 31 or more than 1000 times is refused with a warning, and an unset or empty variable is
  // ignored silently.
  const char *text = getenv("KEMO_TEST_FAIL_START_ROW");
  if (text == nullptr || *text == '\0') {
    return;
  }
  char *end = nullptr;
  // strtol reports overflow through errno alone and does not clear it on success, so it has to be
  // zeroed before the call.
  errno = 0;
  long row = strtol(text, &end, 10);
  long times = 0;
  if (errno == 0 && *end == ',') {
    times = strtol(end + 1, &end, 10);
  }
  if (errno != 0 || *end != '\0' || row < 0 || row >= kMaxFlowRows || times < 0 || times > 1000) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_TEST:ignored KEMO_TEST_FAIL_START_ROW(%s).", text);
    return;
  }
  startFlowTestFailRow(static_cast<int32_t>(row), static_cast<int32_t>(times));
}

// The flow to run: the real one, or a copy whose failing row's start fails.
const FlowStep *flowForRun(const FlowStep *flow, uint32_t rows, FlowStep *scratch) {
  // Read on the first run and not again, so a later change of the variable has no effect. The once
  // flag also lets startFlowTestReset shut the variable out by using the flag up first.
  std::call_once(s_testEnvOnce, readTestFailRowFromEnv);
  int32_t row = s_testFailRow.load();
  // A row beyond the end of this flow leaves the run alone and uses up none of the remaining
  // times, because the countdown comes after this test.
  if (flow == nullptr || row < 0 || static_cast<uint32_t>(row) >= rows) {
    return flow;
  }
  int32_t times = s_testFailTimes.load();
  if (times > 0) {
    // The row is disarmed before the count drops to 0, since a count of 0 with a row still set
    // means that every run fails. With times 2, the first run stores 1, the second clears the row
    // and stores 0, and the third runs the real flow.
    if (times == 1) {
      s_testFailRow.store(-1);
    }
    s_testFailTimes.store(times - 1);
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_TEST:start flow step %d(%s) will fail.", row, flow[row].name);
  return flowStepTestFailingCopy(flow, static_cast<int32_t>(rows), row, scratch, testFailingStart);
}

const FlowPriStep *dbServTableForRun(const FlowPriStep *table, int32_t rows, uint8_t priority,
                                     FlowPriStep *scratch) {
  // Limits the failure to one priority. The lower ones start normally first, so tests can watch
  // how databases that are already running get taken down.
  if (priority != s_testFailDbServPriority.load()) {
    return table;
  }
  return flowStepTestFailingCopy(table, rows, s_testFailDbServRow.load(), scratch, testFailingPriStart);
}
#else
// Without the test hooks the tables are used as they are and scratch stays unwritten, so the
// runners need no conditional code of their own.
const FlowStep *flowForRun(const FlowStep *flow, uint32_t, FlowStep *) { return flow; }
const FlowPriStep *dbServTableForRun(const FlowPriStep *table, int32_t, uint8_t, FlowPriStep *) {
  return table;
}
#endif

// ---- report lines --------------------------------------------------------------
// One set of report functions for every runner of this file; the report's
// context says which component prefix the lines carry, which of them obey the
// start-work print flag and, for the DB-service tables, the priority.

enum ReportLine : uint8_t { kLineSkipped = 1, kLineSucceeded = 2, kLineFailed = 4, kLineStopped = 8 };

struct StartReportLines {
  const char *prefix;      // of the start lines
  const char *stopPrefix;  // of the stop line
  // A clear bit does not silence a line; it frees the line from the print flag. See mayPrint.
  uint8_t verbose;         // ReportLine bits: written only while the print flag allows
  bool withPriority;       // DB-service lines name the priority they ran with
  uint8_t priority;
};

constexpr uint8_t kAllLines = kLineSkipped | kLineSucceeded | kLineFailed | kLineStopped;
// Start and stop obey the print flag throughout; start separation logs its
// progress whatever the flag says; the DB-service tables always log a skipped
// or failing row.
constexpr StartReportLines s_startLines = {"KEMO_START_STOP", "KEMO_START_STOP", kAllLines, false, 0};
constexpr StartReportLines s_sepLines = {"KEMO_UPGRADE", "KEMO_START_STOP", kLineStopped, false, 0};
constexpr StartReportLines s_dbServLines = {"KEMO_START_STOP_DBSERVICE", "KEMO_START_STOP_DBSERVICE",
                                            kLineSucceeded | kLineStopped, true, 0};

const StartReportLines &linesOf(const void *context) {
  // The context of each report passed to the flow runners has to be a StartReportLines that lives
  // until the run is over, as nothing checks the type here.
  return *static_cast<const StartReportLines *>(context);
}

bool mayPrint(const StartReportLines &lines, ReportLine line) {
  // With s_dbServLines, verbose is 2 | 8 = 10. A failed row (4) gives 4 & 10 = 0 and is logged
  // whatever the flag says, while a succeeded row (2) gives 2 and waits for the flag.
  return (lines.verbose & line) == 0 || isKemoStartWorkCanPrint();
}

void reportSkipped(const void *context, int32_t index, const char *name) {
  const StartReportLines &lines = linesOf(context);
  if (mayPrint(lines, kLineSkipped)) {
    KEMO_LOG(LOG_LEVEL_INFO, "%s:kemo start work flow step %d(%s) is NULL, pass it.", lines.prefix, index,
             name);
  }
}

void reportSucceeded(const void *context, int32_t index, const char *name, uint64_t costMs) {
  const StartReportLines &lines = linesOf(context);
  if (!mayPrint(lines, kLineSucceeded)) {
    return;
  }
  if (lines.withPriority) {
    KEMO_LOG(LOG_LEVEL_INFO,
             "%s:kemo start work flow step %d(%s) of priority:%u is success, pass it., cost time(%llu ms).",
             lines.prefix, index, name, static_cast<unsigned>(lines.priority),
             static_cast<unsigned long long>(costMs));
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "%s:kemo start work flow step %d(%s) is success, cost time(%llu ms), pass it.",
             lines.prefix, index, name, static_cast<unsigned long long>(costMs));
  }
}

void reportFailed(const void *context, int32_t index, const char *name, int32_t result, uint64_t costMs) {
  (void)result;
  const StartReportLines &lines = linesOf(context);
  if (!mayPrint(lines, kLineFailed)) {
    return;
  }
  if (lines.withPriority) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s:kemo server start work flow step %d(%s) of priority:%u exec fail.",
             lines.prefix, index, name, static_cast<unsigned>(lines.priority));
  } else {
    KEMO_LOG(LOG_LEVEL_WARN, "%s:kemo server start work flow step %d(%s) exec fail, cost time(%llu ms).",
             lines.prefix, index, name, static_cast<unsigned long long>(costMs));
  }
}

void reportStopped(const void *context, int32_t index, const char *name, uint64_t costMs) {
  const StartReportLines &lines = linesOf(context);
  if (mayPrint(lines, kLineStopped)) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s:kemo server stop step %d(%s) exec success,cost time(%llu ms).",
             lines.stopPrefix, index, name, static_cast<unsigned long long>(costMs));
  }
}

constexpr FlowStepReport reportWith(const StartReportLines *lines) {
  // The report keeps the pointer and not a copy, so lines must outlive it. The three shared
  // reports point at constants; runDbServTable points at a local that lives through its run.
  return {reportSkipped, reportSucceeded, reportFailed, reportStopped, lines};
}

constexpr FlowStepReport s_startReport = reportWith(&s_startLines);
constexpr FlowStepReport s_sepReport = reportWith(&s_sepLines);
constexpr FlowStepReport s_dbServReport = reportWith(&s_dbServLines);

void logAllDbStarted(void) {
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:kemo server all db start work flow exec success.");
  }
}

// Rows 0 .. count-1 of a DB-service table with priority; -1 at the first
// failing row, nothing undone.
int32_t runDbServTable(const FlowPriStep *table, int32_t rows, uint8_t priority) {
  // Sized for the ordinary table, the longest of the three that come through here with 11 rows
  // against 9 and 6. A longer table would need a larger array.
  FlowPriStep scratch[KEMO_DB_SERV_FLOW_ROWS];
  const FlowPriStep *run = dbServTableForRun(table, rows, priority, scratch);
  // Copied so that each run carries its own priority in the log lines; the shared constant stays
  // at 0.
  StartReportLines lines = s_dbServLines;
  lines.priority = priority;
  const FlowStepReport report = reportWith(&lines);
  // The runner returns the index of the failing row, or rows when all succeeded. Callers need only
  // the yes or no, so the index is dropped here.
  return runFlowPriStepStarts(run, rows, priority, &report, nullptr) == rows ? 0 : -1;
}

int32_t stopDbServTable(const FlowPriStep *table, int32_t rows) {
  // Stop takes no priority, so one walk covers the databases of all priorities. The results of the
  // row stops do not reach the caller: 0 is returned in any case, unlike in stopSeparateKemoServ.
  runFlowPriStepStops(table, rows, &s_dbServReport);
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:kemo server all stop work flow exec success.");
  }
  return 0;
}

// After a full start of a separately deployed node the next start takes the
// short separate-recover flow.
void enterSimpleRunModeAfterFullStart(const char *prefix) {
  if (isStartFeatureIncludeSepDeploy() && getKemoServFullRunMode() == KEMO_FULL_RUN_MODE) {
    KEMO_LOG(LOG_LEVEL_WARN, "%s: set simple runmode.", prefix);
    s_isSeparateStartWork.store(1);
    // This also changes what the next stop does. stopWorkKemoServ looks the flow up again, finds
    // the simple mode and walks the short separate-recover flow, so the config database and loaded
    // instances of the full start are left for the following start to reuse.
    setKemoServFullRunMode(KEMO_SIMPLE_RUN_MODE);
  }
}

}  // namespace

// The order carries dependencies: schemas are loaded (D3) before the paxos instances start (D4),
// recovery is awaited (D5) before instances are set to recover (D6), and ready comes last.
const FlowPriStep g_kemoDbServCtrlFlowTbl[KEMO_DB_SERV_FLOW_ROWS] = {D0, D1, D2, D3, D4, D5,
                                                                     D6, D7, D8, D9, D10};
// The ordinary table without cache (D2) and view (D7), and with M0 in place of D0. M0 and D0 share
// stopDbInstance, so the stops of the ordinary table also cover databases started from this one.
const FlowPriStep g_kemoDbServMirrorCtrlFlowTbl[KEMO_DB_SERV_MIRROR_FLOW_ROWS] = {M0, D1, D3, D4, D5,
                                                                                  D6, D8, D9, D10};
// Leaves out D0 to D4, as instances and schemas are expected to be there from the earlier full
// start. R0 starts the paxos instances, and the rest repeats the path from recovery to ready.
const FlowPriStep g_kemoSeparateRecoverCtrlFlowTbl[KEMO_SEPARATE_RECOVER_CTRL_ROWS] = {R0, D5, D6,
                                                                                       D8, D9, D10};

// ---- flags ---------------------------------------------------------------------

uint8_t getServStartState(void) { return s_isServStartOk.load(); }

void setSeparateStartWork(uint8_t flag) { s_isSeparateStartWork.store(flag); }

uint8_t getSeparateStartWork(void) { return s_isSeparateStartWork.load(); }

int32_t setKemoServerStartFlow(uint32_t runMode) {
  setKemoServRunMode(runMode);
  // In full run mode a leftover request must not let the next setKemoStartRactics switch to the
  // simple mode.
  if (getKemoServFullRunMode() == KEMO_FULL_RUN_MODE) {
    s_isSeparateStartWork.store(0);
  }
  return 0;
}

// ---- tactics and flow lookup ---------------------------------------------------

int32_t setKemoStartRactics(void) {
  uint16_t role = getKemoServRole();
  // Role indexes the four-row tactics tables below, so 0 and values above the standby role are
  // turned away before any lookup.
  if (role == 0 || role > KEMO_SERV_STANDBY_ROLE) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: role(%u) invalid.", static_cast<unsigned>(role));
    return -1;
  }
  uint32_t runMode = KEMO_RUN_MODE_DISK;
  uint16_t writeMode = KEMO_WRITE_MODE_NONE;
  if (isStartFeatureIncludeNvram()) {
    // Roles that skip the NVRAM check below keep this table. For standby that makes no difference,
    // since its row is the same in both.
    const uint32_t(*table)[3] = nvramNewMode;
    if (isMasterOrSlave(role)) {
      uint8_t valid = 0;
      if (checkKemoLocalNvramValid(&valid) != 0) {
        KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: check nvram valid failed.");
        return -1;
      }
      if (valid != 0) {
        KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP: nvram valid, nvram");
      } else {
        table = nvramRenewMode;
        KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP: nvram invalid, renew nvram");
      }
    }
    writeMode = getKemoClsFruStatus();
    // Write mode is the column index of a three-column table, so a larger value has to stop the
    // start here. With role 1, a valid copy and write mode 2, table[1][2] gives mode 1.
    if (writeMode > KEMO_WRITE_MODE_THROUGH) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: get kemo fru status(%d) failed.",
               static_cast<int32_t>(writeMode));
      return -1;
    }
    runMode = table[role][writeMode];
    // Reached just with the NVRAM feature included; a disk-mode start does not act on the separate
    // start flag.
    if (isStartFeatureIncludeSepDeploy() && s_isSeparateStartWork.load() != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: set simple runmode.");
      setKemoServFullRunMode(KEMO_SIMPLE_RUN_MODE);
    }
  }
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP: start mode (role=%u,fru=%d,ractics=%d,FullMode=%d).",
           static_cast<unsigned>(role), static_cast<int32_t>(writeMode), static_cast<int32_t>(runMode),
           static_cast<int32_t>(getKemoServFullRunMode()));
  // A mode of 7 is refused by the setter: the previous mode stays.
  setKemoServRunMode(runMode);
  return 0;
}

int32_t getKemoServerStartFlow(void) {
  // Comes before the table search, so in simple mode the separate-recover flow wins whatever run
  // mode is stored.
  if (isStartFeatureIncludeSepDeploy() && getKemoServFullRunMode() == KEMO_SIMPLE_RUN_MODE) {
    s_servStartFlow.store(&s_separateRecoverEntry);
    return 0;
  }
  uint32_t runMode = getKemoServRunMode();
  for (const StartTypeEntry &entry : s_kemoStartTypeTbl) {
    if (entry.runMode == runMode) {
      s_servStartFlow.store(&entry);
      return 0;
    }
  }
  // s_servStartFlow is not touched on this path, so the flow found by the last successful lookup
  // stays current.
  KEMO_LOG(LOG_LEVEL_WARN, "Run mode error:%d .", static_cast<int32_t>(runMode));
  return -1;
}

void getKemoCurStartFlow(const FlowStep **flow, uint32_t *rows) {
  // Loaded once, so flow and rows come from the same entry. Before any lookup the entry is null
  // and the caller gets a null flow with 0 rows.
  const StartTypeEntry *entry = s_servStartFlow.load();
  if (flow != nullptr) {
    *flow = entry != nullptr ? entry->flow : nullptr;
  }
  if (rows != nullptr) {
    *rows = entry != nullptr ? entry->rows : 0;
  }
}

// ---- start and stop -----------------------------------------------------------

int32_t startWorkKemoServ(void) {
  if (s_isServStartOk.load() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP:KEMO serv may started, need to stop work.");
    (void)stopWorkKemoServ();
    // stopWorkKemoServ leaves the flag set when the processors cannot be suspended, and does
    // nothing for a value other than 1. Clearing it here lets this start go on in either case.
    s_isServStartOk.store(0);
  }
  if (setKemoStartRactics() != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: set start ractics failed.");
    return -1;
  }
  // With no mode chosen the last flow looked up runs again, or none at all.
  (void)getKemoServerStartFlow();
  updateKemoStartWorkPrintFlag();

  const FlowStep *flow = nullptr;
  uint32_t rows = 0;
  getKemoCurStartFlow(&flow, &rows);
  FlowStep scratch[kMaxFlowRows];
  const FlowStep *run = flowForRun(flow, rows, scratch);
  int32_t count = static_cast<int32_t>(rows);
  // Gives the index of the first failing row, or count when all succeeded. The same number is then
  // the count of rows to undo: a failure at row 4 means rows 0 to 3.
  int32_t failed = runFlowStepStarts(run, count, &s_startReport, nullptr);
  if (failed < count) {
    (void)setKemoServState(KEMO_READY_STATE);
    // The failing row cleans up after itself; the rows before it are undone
    // while the processors keep running.
    runFlowStepStops(run, failed, &s_startReport);
    s_isServStartOk.store(getKemoServFullRunMode());
    // Drops the request for a separate start, so the next tactics run does not use it to enter the
    // simple mode.
    s_isSeparateStartWork.store(0);
    kemoStartWorkCanPrint();
    return -1;
  }
  enterSimpleRunModeAfterFullStart("KEMO_START_STOP");
  s_isServStartOk.store(1);
  kemoStartWorkCanPrint();
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:kemo server all start work flow exec success.");
  return 0;
}

int32_t stopWorkKemoServ(void) {
  // Any value other than 1 counts as not started and gives success, so stopping twice does no
  // harm.
  if (s_isServStartOk.load() != 1) {
    if (isKemoStartWorkCanPrint()) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:KEMO serv may not start, need not to stop work.");
    }
    return 0;
  }
  // No request may run while databases are taken down.
  if (hangAllCheckProcessor() != 0) {
    // The flag is still 1 on this path and the one below, so a later stop can try again.
    return -1;
  }
  if (hangAllDbProcessor() != 0) {
    // Check processors left suspended would hold every write back until the
    // next stop, which could not suspend them again.
    (void)wakeupAllCheckProcessor();
    return -1;
  }
  (void)getKemoServerStartFlow();
  const FlowStep *flow = nullptr;
  uint32_t rows = 0;
  getKemoCurStartFlow(&flow, &rows);
  // Passes the whole flow, while a failed start passes just the rows that had succeeded.
  runFlowStepStops(flow, static_cast<int32_t>(rows), &s_startReport);
  s_isServStartOk.store(0);
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:kemo server all stop work flow exec success.");
  }
  if (wakeupAllDbProcessor() != 0 || wakeupAllCheckProcessor() != 0) {
    return -1;
  }
  return 0;
}

int32_t procStartSeparation(void) {
  // Set first because getKemoServerStartFlow finds the separation flow through the stored run
  // mode.
  setKemoServRunMode(KEMO_RUN_MODE_CONVERT_SHARE_TO_SEPARATE);
  (void)getKemoServerStartFlow();
  const FlowStep *flow = nullptr;
  uint32_t rows = 0;
  getKemoCurStartFlow(&flow, &rows);
  FlowStep scratch[kMaxFlowRows];
  const FlowStep *run = flowForRun(flow, rows, scratch);
  int32_t count = static_cast<int32_t>(rows);
  int32_t failed = runFlowStepStarts(run, count, &s_sepReport, nullptr);
  if (failed < count) {
    runFlowStepStops(run, failed, &s_sepReport);
    // Back to the mode whose flow has the mirror databases alone, so a later stop uses the table
    // that fits what is still running.
    setKemoServRunMode(KEMO_RUN_MODE_MIRROR_WRITE_BACK);
    return -1;
  }
  enterSimpleRunModeAfterFullStart("KEMO_UPGRADE");
  // The separation mode is for the length of this call. Later stops look their flow up by run
  // mode, so it has to name a regular one: write-back if the cluster reports that write mode,
  // write-through for any other value.
  setKemoServRunMode(getKemoClsFruStatus() == KEMO_WRITE_MODE_BACK ? KEMO_RUN_MODE_WRITE_BACK
                                                                   : KEMO_RUN_MODE_WRITE_THROUGH);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_UPGRADE:kemo server all start work flow exec success.");
  return 0;
}

// ---- rows of this subsystem ----------------------------------------------------

int32_t setKemoDbSnapShotEpoch(void) {
  uint32_t epoch = 0;
  (void)generateRandomNum(&epoch);  // a failed draw keeps 0
  s_dbSnapShotEpoch.store(epoch);
  KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP:set db snapshot epoch:%u", epoch);
  return 0;
}

uint32_t getKemoDbSnapShotEpoch(void) { return s_dbSnapShotEpoch.load(); }

int32_t setKemoServWorkingState(void) {
  uint16_t state = KEMO_NORMAL_STATE;
  uint32_t upgrading = 0;
  // If the cluster state cannot be read, the node is treated as not upgrading and goes to normal.
  // A failure of isSysUpgradeFinish is handled more strictly: it is returned before the state is
  // set, which makes row S6 fail and the start roll back.
  if (getClusterOnlineUpgradeState(&upgrading) == 0 && upgrading != 0) {
    bool finished = false;
    int32_t ret = isSysUpgradeFinish(&finished);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_STATE_START:get sys finish fail:%d.", ret);
      return ret;
    }
    state = finished ? KEMO_NORMAL_STATE : KEMO_UPGRADE_STATE;
  }
  (void)setKemoServState(state);
  return 0;
}

int32_t setKemoStateNormal(void) {
  int32_t ret = setKemoServWorkingState();
  if (ret != 0) {
    return ret;
  }
  ret = sendKemoOperResultToKemo(CLS_MON_OP_CONFIGURE, CLS_MON_RESULT_STANDBY_IDLE);
  // A failed report is logged and does not fail the row, since returning it would undo a start
  // whose state has already been set.
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "KEMO set state normal fail,op result: %d", ret);
  }
  if (getKemoServRole() == KEMO_SERV_MASTER_ROLE) {
    (void)sendKemoClusterSysEvent(kEventMasterChange);
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO sendKemoClusterSysEvent (EVENT_KEMO_MASTER_CHANGE) end");
  }
  return 0;
}

// ---- DB-service runners ----------------------------------------------------------

int32_t startKemoDbServOfPrioiry(uint8_t priority) {
  return runDbServTable(g_kemoDbServCtrlFlowTbl, KEMO_DB_SERV_FLOW_ROWS, priority);
}

int32_t startKemoDbServOfMirror(uint8_t priority) {
  return runDbServTable(g_kemoDbServMirrorCtrlFlowTbl, KEMO_DB_SERV_MIRROR_FLOW_ROWS, priority);
}

int32_t startKemoDbInstByPri(uint8_t priority) {
  uint64_t begin = DRUK_GetMilliSecond();
  if (startKemoDbServOfPrioiry(priority) != 0) {
    // Also takes down the databases of the priorities started before.
    (void)stopKemoDbServ();
    KEMO_LOG(LOG_LEVEL_ERR,
             "KEMO_START_STOP_DBSERVICE:kemo server db start work flow of priority:%u exec fail.",
             static_cast<unsigned>(priority));
    return -1;
  }
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(
        LOG_LEVEL_INFO,
        "KEMO_START_STOP_DBSERVICE:kemo server start work flow of priority:%u exec succ, cost time(%llu ms).",
        static_cast<unsigned>(priority), static_cast<unsigned long long>(DRUK_GetMilliSecond() - begin));
  }
  return 0;
}

int32_t startKemoDbServ(void) {
  // Priorities run one after another, each through the whole table, so those of one priority are
  // ready before the next begins. KEMO_DB_PRIORITY_LAST must stay below 255, or the uint8_t
  // counter would wrap and the loop would not end.
  for (uint8_t priority = KEMO_DB_PRIORITY_FIRST; priority <= KEMO_DB_PRIORITY_LAST; priority++) {
    int32_t ret = startKemoDbInstByPri(priority);
    if (ret != 0) {
      return ret;
    }
  }
  logAllDbStarted();
  return 0;
}

int32_t startServNonMirrorDb(void) {
  // Starts at the second priority because the first belongs to startServMirrorDb. In the
  // write-back flow S22 and S31 together cover the whole range.
  for (uint8_t priority = KEMO_DB_PRIORITY_FIRST + 1; priority <= KEMO_DB_PRIORITY_LAST; priority++) {
    int32_t ret = startKemoDbInstByPri(priority);
    if (ret != 0) {
      return ret;
    }
  }
  logAllDbStarted();
  return 0;
}

int32_t startServMirrorDb(void) {
  // Runs the first priority alone, through the mirror table. On failure the ordinary table's stops
  // are used, which include all stops of the mirror table and add those for cache and view.
  int32_t ret = startKemoDbServOfMirror(KEMO_DB_PRIORITY_FIRST);
  if (ret != 0) {
    (void)stopKemoDbServ();
    return ret;
  }
  logAllDbStarted();
  return 0;
}

int32_t recoverSeparateKemoServ(void) {
  for (uint8_t priority = 0; priority <= kSeparateRecoverLastPriority; priority++) {
    if (runDbServTable(g_kemoSeparateRecoverCtrlFlowTbl, KEMO_SEPARATE_RECOVER_CTRL_ROWS, priority) != 0) {
      return -1;
    }
  }
  logAllDbStarted();
  return 0;
}

int32_t stopKemoDbServ(void) { return stopDbServTable(g_kemoDbServCtrlFlowTbl, KEMO_DB_SERV_FLOW_ROWS); }

int32_t stopKemoDbMirrorServ(void) {
  return stopDbServTable(g_kemoDbServMirrorCtrlFlowTbl, KEMO_DB_SERV_MIRROR_FLOW_ROWS);
}

int32_t stopSeparateKemoServ(void) {
  // Walks from the last row to the first: D10 and D6 mark the instances not ready before R0 stops
  // the paxos instances. D5 has no stop and is passed over.
  for (int32_t index = KEMO_SEPARATE_RECOVER_CTRL_ROWS - 1; index >= 0; index--) {
    const FlowPriStep &row = g_kemoSeparateRecoverCtrlFlowTbl[index];
    if (row.stop == nullptr) {
      KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:kemo stop work flow step %d(%s) is NULL, pass it.",
               index, row.name);
      continue;
    }
    uint64_t begin = DRUK_GetMilliSecond();
    // A failing stop ends the walk and the rows with lower numbers stay up. If D8 at index 3
    // fails, D6 and R0 are not stopped.
    if (row.stop() != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP_DBSERVICE:kemo server stop work flow step %d(%s) exec fail.",
               index, row.name);
      return -1;
    }
    if (isKemoStartWorkCanPrint()) {
      KEMO_LOG(LOG_LEVEL_INFO,
               "KEMO_START_STOP_DBSERVICE:kemo stop work flow step %d(%s) is success, pass it., cost "
               "time(%llu ms).",
               index, row.name, static_cast<unsigned long long>(DRUK_GetMilliSecond() - begin));
    }
  }
  if (isKemoStartWorkCanPrint()) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO_START_STOP_DBSERVICE:kemo server all db stop work flow exec success.");
  }
  return 0;
}

#ifdef KEMO_TEST_HOOKS
void startFlowTestFailRow(int32_t row, int32_t times) {
  // Times goes in before the row, because the row is what arms the failure. A run that sees the
  // new row then also sees its count.
  s_testFailTimes.store(times);
  s_testFailRow.store(row);
}

void startFlowTestFailDbServRow(int32_t row, uint8_t priority) {
  // Stored before the row for the same reason as in startFlowTestFailRow: once the row is visible,
  // the priority it applies to is already set.
  s_testFailDbServPriority.store(priority);
  s_testFailDbServRow.store(row);
}

void startFlowTestReset(void) {
  std::call_once(s_testEnvOnce, [] {});  // tests set their failing rows themselves
  s_isServStartOk.store(0);
  s_isSeparateStartWork.store(0);
  s_servStartFlow.store(nullptr);
  s_dbSnapShotEpoch.store(0);
  s_testFailRow.store(-1);
  s_testFailTimes.store(0);
  s_testFailDbServRow.store(-1);
}
#endif
