// FlowStep, the row of every step table (init flow, run-mode flows,
// DB-service, write-cache and virtual-DB flows), and the runners that walk a
// table by index: each start is timed with the monotonic millisecond clock and
// reported with its row index and name; a failure stops the walk so that the
// caller can undo the rows before it. Rows of the DB-service tables take the
// start priority, rows of the per-database write-cache tables the database
// id. Runs on the caller's thread; no state.
#pragma once

#include <cstdint>

constexpr uint32_t FLOW_STEP_NAME_SIZE = 32;

typedef int32_t (*FlowStartFunc)(void);
typedef int32_t (*FlowPriStartFunc)(uint8_t priority);
typedef int32_t (*FlowStopFunc)(void);
typedef int32_t (*FlowDbFunc)(int32_t dbId);

// One row; either function may be absent. Tables are constant arrays.
struct FlowStep {
  FlowStartFunc start;
  FlowStopFunc stop;
  char name[FLOW_STEP_NAME_SIZE];
};

// A row of the DB-service and separate-recover tables, whose start takes the
// start priority.
struct FlowPriStep {
  FlowPriStartFunc start;
  FlowStopFunc stop;
  char name[FLOW_STEP_NAME_SIZE];
};

// A row of the per-database write-cache tables: both functions take the
// database id.
struct FlowDbStep {
  FlowDbFunc start;
  FlowDbFunc stop;
  char name[FLOW_STEP_NAME_SIZE];
};

// How a runner reports its rows; each function may be null. Every function
// gets the report's context (so one set of functions serves several
// reports); indexes count from 0; the name is the row's.
struct FlowStepReport {
  void (*skipped)(const void *context, int32_t index, const char *name);  // start absent
  void (*succeeded)(const void *context, int32_t index, const char *name, uint64_t costMs);
  void (*failed)(const void *context, int32_t index, const char *name, int32_t result, uint64_t costMs);
  void (*stopped)(const void *context, int32_t index, const char *name, uint64_t costMs);  // a stop ran
  const void *context;
};

// Calls the start of rows 0 to count-1 in order. Returns count when every row
// succeeded or was skipped, else the index of the failing row, whose result is
// stored in *result (may be null). Rows after a failure are not called.
int32_t runFlowStepStarts(const FlowStep *table, int32_t count, const FlowStepReport *report,
                          int32_t *result);

// Calls the stop functions of rows end-1 down to 0 that have one; their results
// are ignored.
void runFlowStepStops(const FlowStep *table, int32_t end, const FlowStepReport *report);

// The same for the DB-service tables: every start is called with priority;
// stops take nothing.
int32_t runFlowPriStepStarts(const FlowPriStep *table, int32_t count, uint8_t priority,
                             const FlowStepReport *report, int32_t *result);
void runFlowPriStepStops(const FlowPriStep *table, int32_t end, const FlowStepReport *report);

// The same for the per-database tables: starts and stops are called with dbId.
int32_t runFlowDbStepStarts(const FlowDbStep *table, int32_t count, int32_t dbId,
                            const FlowStepReport *report, int32_t *result);
void runFlowDbStepStops(const FlowDbStep *table, int32_t end, int32_t dbId, const FlowStepReport *report);

#ifdef KEMO_TEST_HOOKS
// Replaces the millisecond clock of the runner (null restores it).
void flowStepTestSetClock(uint64_t (*nowMs)(void));

// The table to run when row `row` is to fail: a copy of rows 0 .. rows-1 in
// scratch whose row `row` starts with failing; table itself when row is
// outside the table.
template <typename Row>
const Row *flowStepTestFailingCopy(const Row *table, int32_t rows, int32_t row, Row *scratch,
                                   decltype(Row::start) failing) {
  if (table == nullptr || row < 0 || row >= rows) {
    return table;
  }
  for (int32_t i = 0; i < rows; i++) {
    scratch[i] = table[i];
  }
  scratch[row].start = failing;
  return scratch;
}
#endif
