// The step-table runners shared by every flow: walk the rows by index, time
// each start with the monotonic millisecond clock and hand the outcome to the
// caller's report functions; undoing runs the stop functions backwards. Run
// on the caller's thread and keep no state of their own (the clock seam is set
// by tests only).
#include "platform/flow_step.h"

#include "platform/druk_os.h"

namespace {

uint64_t (*s_nowMs)(void) = DRUK_GetMilliSecond;

// Walks rows 0 to count-1 of any row type; callStart(row) runs a row's start.
template <typename Row, typename CallStart>
int32_t runStarts(const Row *table, int32_t count, const FlowStepReport *report, int32_t *result,
                  CallStart callStart) {
  for (int32_t index = 0; index < count; index++) {
    const Row &row = table[index];
    if (row.start == nullptr) {
      if (report != nullptr && report->skipped != nullptr) {
        report->skipped(report->context, index, row.name);
      }
      continue;
    }
    uint64_t begin = s_nowMs();
    int32_t ret = callStart(row);
    uint64_t cost = s_nowMs() - begin;
    if (ret != 0) {
      if (report != nullptr && report->failed != nullptr) {
        report->failed(report->context, index, row.name, ret, cost);
      }
      if (result != nullptr) {
        *result = ret;
      }
      return index;
    }
    if (report != nullptr && report->succeeded != nullptr) {
      report->succeeded(report->context, index, row.name, cost);
    }
  }
  return count;
}

// Walks rows end-1 down to 0 that have a stop; callStop(row) runs it.
template <typename Row, typename CallStop>
void runStops(const Row *table, int32_t end, const FlowStepReport *report, CallStop callStop) {
  for (int32_t index = end - 1; index >= 0; index--) {
    const Row &row = table[index];
    if (row.stop == nullptr) {
      continue;
    }
    uint64_t begin = s_nowMs();
    (void)callStop(row);
    uint64_t cost = s_nowMs() - begin;
    if (report != nullptr && report->stopped != nullptr) {
      report->stopped(report->context, index, row.name, cost);
    }
  }
}

}  // namespace

int32_t runFlowStepStarts(const FlowStep *table, int32_t count, const FlowStepReport *report,
                          int32_t *result) {
  return runStarts(table, count, report, result, [](const FlowStep &row) { return row.start(); });
}

void runFlowStepStops(const FlowStep *table, int32_t end, const FlowStepReport *report) {
  runStops(table, end, report, [](const FlowStep &row) { return row.stop(); });
}

int32_t runFlowPriStepStarts(const FlowPriStep *table, int32_t count, uint8_t priority,
                             const FlowStepReport *report, int32_t *result) {
  return runStarts(table, count, report, result,
                   [priority](const FlowPriStep &row) { return row.start(priority); });
}

void runFlowPriStepStops(const FlowPriStep *table, int32_t end, const FlowStepReport *report) {
  runStops(table, end, report, [](const FlowPriStep &row) { return row.stop(); });
}

int32_t runFlowDbStepStarts(const FlowDbStep *table, int32_t count, int32_t dbId,
                            const FlowStepReport *report, int32_t *result) {
  return runStarts(table, count, report, result, [dbId](const FlowDbStep &row) { return row.start(dbId); });
}

void runFlowDbStepStops(const FlowDbStep *table, int32_t end, int32_t dbId, const FlowStepReport *report) {
  runStops(table, end, report, [dbId](const FlowDbStep &row) { return row.stop(dbId); });
}

#ifdef KEMO_TEST_HOOKS
void flowStepTestSetClock(uint64_t (*nowMs)(void)) {
  s_nowMs = nowMs != nullptr ? nowMs : DRUK_GetMilliSecond;
}
#endif
