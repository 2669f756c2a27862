// Start-work tactics and run-mode flows: the run mode from role, write mode
// and NVRAM validity, each run mode's step table, the DB-service tables run
// priority by priority, and the runners that start work, stop it (processors
// suspended) and convert shared to separate storage. Monitor client threads,
// serialised by the monitor adaptor; the flags are atomics.
#pragma once

#include <cstdint>

#include "platform/flow_step.h"

// Rows of each run mode's flow.
constexpr int32_t KEMO_DISK_MODE_FLOW_ROWS = 11;
constexpr int32_t KEMO_WT_MODE_FLOW_ROWS = 22;
constexpr int32_t KEMO_WB_MODE_FLOW_ROWS = 19;
constexpr int32_t KEMO_WB_RENEW_MODE_FLOW_ROWS = 21;
constexpr int32_t KEMO_MIRR_WB_MODE_FLOW_ROWS = 11;
constexpr int32_t KEMO_SEPARATE_START_FLOW_ROWS = 13;
constexpr int32_t KEMO_SEPARATE_RECOVER_FLOW_ROWS = 7;
constexpr int32_t KEMO_CONVERT_SHARE_FLOW_ROWS = 8;

// Rows of the DB-service tables.
constexpr int32_t KEMO_DB_SERV_FLOW_ROWS = 11;
constexpr int32_t KEMO_DB_SERV_MIRROR_FLOW_ROWS = 9;
constexpr int32_t KEMO_SEPARATE_RECOVER_CTRL_ROWS = 6;

// Start priorities of the DB-service runners.
constexpr uint8_t KEMO_DB_PRIORITY_FIRST = 1;
constexpr uint8_t KEMO_DB_PRIORITY_LAST = 5;

extern const FlowPriStep g_kemoDbServCtrlFlowTbl[KEMO_DB_SERV_FLOW_ROWS];
extern const FlowPriStep g_kemoDbServMirrorCtrlFlowTbl[KEMO_DB_SERV_MIRROR_FLOW_ROWS];
extern const FlowPriStep g_kemoSeparateRecoverCtrlFlowTbl[KEMO_SEPARATE_RECOVER_CTRL_ROWS];

// Runs the start: stops a started flow first, chooses the run mode and the
// flow and runs its rows; a failing row undoes the rows before it, sets
// state 2 and gives -1. 0 after the last row.
int32_t startWorkKemoServ(void);
// Suspends every check and DB processor, runs the stop functions of the
// current flow last first and resumes the processors; 0, or -1 when the
// processors cannot be suspended or resumed. 0 at once when nothing started.
int32_t stopWorkKemoServ(void);
// Start separation on a standby: the conversion flow with undo; 0 or -1.
int32_t procStartSeparation(void);

// The tactics: sets the run mode from role, write mode and NVRAM validity;
// 0, or -1 for an invalid role or write mode or an unreadable NVRAM flag.
int32_t setKemoStartRactics(void);
// Sets the current flow from the run mode and the full-run-mode flag; 0, or
// -1 when the run mode has no flow (the current flow is then kept).
int32_t getKemoServerStartFlow(void);
// The current flow and its row count (null and 0 before the first lookup).
void getKemoCurStartFlow(const FlowStep **flow, uint32_t *rows);
// Sets the run mode and, in full run mode, clears the separate-start-work
// flag; 0.
int32_t setKemoServerStartFlow(uint32_t runMode);

// (The local NVRAM copy's validity: checkKemoLocalNvramValid, state/dirty_flag.h.)

// 1 while the stop functions of the current flow are due.
uint8_t getServStartState(void);
// The flag that makes the next start of a separately deployed node the short
// separate-recover flow.
void setSeparateStartWork(uint8_t flag);
uint8_t getSeparateStartWork(void);

// Row "set dbSnapshot Epoch": a new random snapshot epoch; 0.
int32_t setKemoDbSnapShotEpoch(void);
uint32_t getKemoDbSnapShotEpoch(void);
// The state a finished start leaves, for this row and the monitor's
// configure: 3, or 6 while the cluster's online upgrade is unfinished. 0, or
// the upgrade query's failure (logged; the state is then not changed).
int32_t setKemoServWorkingState(void);
// Row "set kemo state ok": the working state, configure reported to the
// monitor, the master's change announced; 0, or the upgrade query's failure.
int32_t setKemoStateNormal(void);

// DB-service runners; 0 or -1.
int32_t startKemoDbServ(void);       // priorities 1 to 5
int32_t startServNonMirrorDb(void);  // priorities 2 to 5
int32_t startServMirrorDb(void);     // the mirror table at priority 1
int32_t startKemoDbInstByPri(uint8_t priority);
int32_t startKemoDbServOfPrioiry(uint8_t priority);
int32_t startKemoDbServOfMirror(uint8_t priority);
int32_t recoverSeparateKemoServ(void);  // priorities 0 to 5, nothing undone
// Stop runners: every stop of the 11-row / 9-row table, last first; 0.
int32_t stopKemoDbServ(void);
int32_t stopKemoDbMirrorServ(void);
// The separate-recover table's stops, last first, ending at the first
// failure; 0 or -1.
int32_t stopSeparateKemoServ(void);

#ifdef KEMO_TEST_HOOKS
// Row `row` of every start flow that runs (start work and start separation)
// fails with -1 without calling its start, for the next `times` runs (a
// negative row turns it off). The programs also read KEMO_TEST_FAIL_START_ROW
// ("row" or "row,times") once, at their first start.
void startFlowTestFailRow(int32_t row, int32_t times);
// Row `row` of the DB-service tables fails with -1 when called with priority
// (a negative row turns it off).
void startFlowTestFailDbServRow(int32_t row, uint8_t priority);
// Flags, current flow and snapshot epoch back to their values at process
// start; the failing rows off.
void startFlowTestReset(void);
#endif
