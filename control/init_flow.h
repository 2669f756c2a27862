// Process start-up: the single-instance lock, the open-file limit and the
// init flow `g_kemoServInitFiniFlowable`, whose 32 rows bring every component
// up in order and, when one fails, take the rows before it down again in
// reverse. Runs on the process's first thread; rows may start threads of
// their own that run while later rows are still being called.
#pragma once

#include <cstdint>

#include "messaging/manage_queue.h"  // KEMO_SCHEMA_VERSION
#include "platform/flow_step.h"

constexpr int32_t KEMO_INIT_FLOW_ROWS = 32;
extern const FlowStep g_kemoServInitFiniFlowable[KEMO_INIT_FLOW_ROWS];

constexpr const char *KEMO_TMP_DIR = "/QIR/data/Infrastructure/kemo/tmp/";
constexpr const char *KEMO_RUNNING_LOCK_FILE = "/QIR/data/Infrastructure/kemo/tmp/kemo_runing_lock_file";
constexpr const char *KEMO_SERVER_VERSION = "KEMO-2014-12-26-001";
constexpr uint64_t KEMO_SQLITE_SOFT_HEAP_LIMIT = 16777216;  // 16 MiB
constexpr uint64_t KEMO_NOFILE_SOFT_LIMIT = 4096;
constexpr uint64_t KEMO_NOFILE_HARD_LIMIT = 8192;

// The single-instance test: true when another process holds the lock on path
// or the file cannot be opened or locked; false when path is null or this
// process took the lock. The descriptor stays open, so the lock is held for
// the life of the process.
bool isKemoRunning(const char *path);

// Open-file limit 4096 (soft) / 8192 (hard); setrlimit's result.
int32_t initKemoUlimit(void);

// Runs the init flow: state 1, RAID partition unmounted, rows 0 to 31; on a
// failing row the stop functions of the rows before it run, last first, and
// -1 is returned; after the last row state 2 and role 3, the monitor's
// operations accepted (endKemoServInitFlow), and 0.
int32_t initKemoServ(void);

// initKemoServ with its outcome logged; 0 or -1.
int32_t initServProcess(void);

#ifdef KEMO_TEST_HOOKS
// Makes row `row` (0 to 31) fail with -1 without calling its start, and logs
// every stop function the roll-back calls; -1 (or any other value) turns
// this off.
void initFlowTestFailRow(int32_t row);
// Makes row `row` (0 to 31) sleep ms milliseconds before its start runs, so
// that tests can reach the server while the rows after the monitor adaptor
// are still to come; -1 turns this off.
void initFlowTestSlowRow(int32_t row, uint32_t ms);
#endif
