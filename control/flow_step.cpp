// The step-table runner shared by every flow: walks the rows by index, times
// each start with the monotonic millisecond clock and hands the outcome to the
// caller's report functions; undoing runs the stop functions backwards. Runs
// on the caller's thread and keeps no state of its own (the clock seam is set
// by tests only).
#include "control/flow_step.h"

#include "platform/druk_os.h"

namespace {

uint64_t (*s_nowMs)(void) = DRUK_GetMilliSecond;

}  // namespace

int32_t runFlowStepStarts(const FlowStep *table, int32_t count, const FlowStepReport *report,
                          int32_t *result)
{
  for (int32_t index = 0; index < count; index++) {
    const FlowStep &row = table[index];
    if (row.start == nullptr) {
      if (report != nullptr && report->skipped != nullptr) {
        report->skipped(index, row.name);
      }
      continue;
    }
    uint64_t begin = s_nowMs();
    int32_t ret = row.start();
    uint64_t cost = s_nowMs() - begin;
    if (ret != 0) {
      if (report != nullptr && report->failed != nullptr) {
        report->failed(index, row.name, ret, cost);
      }
      if (result != nullptr) {
        *result = ret;
      }
      return index;
    }
    if (report != nullptr && report->succeeded != nullptr) {
      report->succeeded(index, row.name, cost);
    }
  }
  return count;
}

void runFlowStepStops(const FlowStep *table, int32_t end, const FlowStepReport *report)
{
  for (int32_t index = end - 1; index >= 0; index--) {
    const FlowStep &row = table[index];
    if (row.stop == nullptr) {
      continue;
    }
    uint64_t begin = s_nowMs();
    (void)row.stop();
    uint64_t cost = s_nowMs() - begin;
    if (report != nullptr && report->stopped != nullptr) {
      report->stopped(index, row.name, cost);
    }
  }
}

#ifdef KEMO_TEST_HOOKS
void flowStepTestSetClock(uint64_t (*nowMs)(void)) { s_nowMs = nowMs != nullptr ? nowMs : DRUK_GetMilliSecond; }
#endif
