// The step-table runners: which starts run, which stops undo them and in which
// order, what is reported with which index, name and cost; the priority and
// database-id rows get their argument.
#include "platform/flow_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the test table's functions and the report saw, in order:
// "start N", "stop N", "skip N name", "ok N name cost", "fail N name ret cost",
// "undo N name cost".
std::vector<std::string> s_events;
int32_t s_failingRow = -1;
uint64_t s_clockMs = 0;

uint64_t testClock(void) { return s_clockMs; }

// Row N's start takes N+1 ms on the test clock.
template <int32_t N>
int32_t start(void) {
  s_events.push_back("start " + std::to_string(N));
  s_clockMs += N + 1;
  return N == s_failingRow ? -(N + 10) : 0;
}

template <int32_t N>
int32_t stop(void) {
  s_events.push_back("stop " + std::to_string(N));
  s_clockMs += 100;
  return -1;  // results of stops are ignored
}

// Row 1 has no stop, row 2 no start, row 4 neither.
const FlowStep s_table[] = {
    {start<0>, stop<0>, "zero"},  {start<1>, nullptr, "one"}, {nullptr, stop<2>, "two"},
    {start<3>, stop<3>, "three"}, {nullptr, nullptr, "four"}, {start<5>, stop<5>, "five"},
};
constexpr int32_t s_rows = 6;

// A report's context, when there is one, is a text that leads each of its events.
std::string tag(const void *context) {
  return context != nullptr ? static_cast<const char *>(context) + std::string(" ") : "";
}

void onSkipped(const void *context, int32_t index, const char *name) {
  s_events.push_back(tag(context) + "skip " + std::to_string(index) + " " + name);
}

void onSucceeded(const void *context, int32_t index, const char *name, uint64_t costMs) {
  s_events.push_back(tag(context) + "ok " + std::to_string(index) + " " + name + " " +
                     std::to_string(costMs));
}

void onFailed(const void *context, int32_t index, const char *name, int32_t result, uint64_t costMs) {
  s_events.push_back(tag(context) + "fail " + std::to_string(index) + " " + name + " " +
                     std::to_string(result) + " " + std::to_string(costMs));
}

void onStopped(const void *context, int32_t index, const char *name, uint64_t costMs) {
  s_events.push_back(tag(context) + "undo " + std::to_string(index) + " " + name + " " +
                     std::to_string(costMs));
}

const FlowStepReport s_report = {onSkipped, onSucceeded, onFailed, onStopped, nullptr};

class FlowStepRunner : public testing::Test {
 protected:
  void SetUp() override {
    s_events.clear();
    s_failingRow = -1;
    s_clockMs = 5000;
    flowStepTestSetClock(testClock);
  }
  void TearDown() override { flowStepTestSetClock(nullptr); }
};

// A start, then the roll-back a caller of the runner does on failure.
std::vector<std::string> runWithRollback(int32_t failingRow, int32_t *returned, int32_t *result) {
  s_failingRow = failingRow;
  *returned = runFlowStepStarts(s_table, s_rows, &s_report, result);
  if (*returned < s_rows) {
    runFlowStepStops(s_table, *returned, &s_report);
  }
  return s_events;
}

struct RollbackCase {
  int32_t failingRow;
  int32_t returned;
  std::vector<std::string> events;
};

TEST_F(FlowStepRunner, StartsInOrderAndUndoesOnlyTheRowsBeforeAFailureLastFirst) {
  const RollbackCase cases[] = {
      {-1,
       s_rows,
       {"start 0", "ok 0 zero 1", "start 1", "ok 1 one 2", "skip 2 two", "start 3", "ok 3 three 4",
        "skip 4 four", "start 5", "ok 5 five 6"}},
      // The first row fails: nothing to undo, its own stop is not called.
      {0, 0, {"start 0", "fail 0 zero -10 1"}},
      // Row 1 has no stop: only row 0 is undone.
      {1, 1, {"start 0", "ok 0 zero 1", "start 1", "fail 1 one -11 2", "stop 0", "undo 0 zero 100"}},
      // A skipped row before the failure is still undone when it has a stop;
      // row 1 without stop is passed over.
      {3,
       3,
       {"start 0", "ok 0 zero 1", "start 1", "ok 1 one 2", "skip 2 two", "start 3", "fail 3 three -13 4",
        "stop 2", "undo 2 two 100", "stop 0", "undo 0 zero 100"}},
      // The last row fails: every earlier row with a stop, last first.
      {5,
       5,
       {"start 0", "ok 0 zero 1", "start 1", "ok 1 one 2", "skip 2 two", "start 3", "ok 3 three 4",
        "skip 4 four", "start 5", "fail 5 five -15 6", "stop 3", "undo 3 three 100", "stop 2",
        "undo 2 two 100", "stop 0", "undo 0 zero 100"}},
  };
  for (const RollbackCase &c : cases) {
    SCOPED_TRACE("failing row " + std::to_string(c.failingRow));
    s_events.clear();
    int32_t returned = -99;
    int32_t result = 12345;
    std::vector<std::string> events = runWithRollback(c.failingRow, &returned, &result);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(result, c.failingRow < 0 ? 12345 : -(c.failingRow + 10));
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(FlowStepRunner, RunsWithoutReportFunctions) {
  s_failingRow = 3;
  const FlowStepReport empty = {nullptr, nullptr, nullptr, nullptr, nullptr};
  int32_t returned = runFlowStepStarts(s_table, s_rows, &empty, nullptr);
  runFlowStepStops(s_table, returned, nullptr);
  EXPECT_EQ(returned, 3);
  const std::vector<std::string> expected = {"start 0", "start 1", "start 3", "stop 2", "stop 0"};
  EXPECT_EQ(s_events, expected);
}

TEST_F(FlowStepRunner, EveryReportFunctionGetsTheContextOfItsReport) {
  // One set of functions, two reports: each line says which report it came from.
  const FlowStepReport first = {onSkipped, onSucceeded, onFailed, onStopped, "first"};
  const FlowStepReport second = {onSkipped, onSucceeded, onFailed, onStopped, "second"};
  s_failingRow = 3;
  int32_t failed = runFlowStepStarts(s_table, 4, &first, nullptr);
  runFlowStepStops(s_table, failed, &second);
  const std::vector<std::string> expected = {"start 0",
                                             "first ok 0 zero 1",
                                             "start 1",
                                             "first ok 1 one 2",
                                             "first skip 2 two",
                                             "start 3",
                                             "first fail 3 three -13 4",
                                             "stop 2",
                                             "second undo 2 two 100",
                                             "stop 0",
                                             "second undo 0 zero 100"};
  EXPECT_EQ(s_events, expected);
}

// Rows that record the argument they were called with: "start N arg",
// "stop N" or "stop N arg".
template <int32_t N>
int32_t priStart(uint8_t priority) {
  s_events.push_back("start " + std::to_string(N) + " " + std::to_string(priority));
  return N == s_failingRow ? -1 : 0;
}

bool s_undoing = false;

template <int32_t N>
int32_t dbFunc(int32_t dbId) {
  s_events.push_back((s_undoing ? "stop " : "start ") + std::to_string(N) + " " + std::to_string(dbId));
  return N == s_failingRow && !s_undoing ? -1 : 0;
}

TEST_F(FlowStepRunner, PriorityAndDatabaseRowsGetTheirArgumentAndUndoLikeTheOthers) {
  const FlowPriStep priTable[] = {
      {priStart<0>, stop<0>, "zero"}, {nullptr, stop<1>, "one"}, {priStart<2>, stop<2>, "two"}};
  s_failingRow = 2;
  int32_t result = 0;
  int32_t failed = runFlowPriStepStarts(priTable, 3, 4, &s_report, &result);
  runFlowPriStepStops(priTable, failed, nullptr);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(result, -1);
  std::vector<std::string> expected = {"start 0 4",       "ok 0 zero 0", "skip 1 one", "start 2 4",
                                       "fail 2 two -1 0", "stop 1",      "stop 0"};
  EXPECT_EQ(s_events, expected);

  // Database rows: the same function serves as start and as stop.
  const FlowDbStep dbTable[] = {
      {dbFunc<0>, dbFunc<0>, "zero"}, {dbFunc<1>, nullptr, "one"}, {dbFunc<2>, dbFunc<2>, "two"}};
  s_events.clear();
  s_undoing = false;
  failed = runFlowDbStepStarts(dbTable, 3, -7, nullptr, nullptr);
  s_undoing = true;
  runFlowDbStepStops(dbTable, failed, -7, nullptr);
  s_undoing = false;
  expected = {"start 0 -7", "start 1 -7", "start 2 -7", "stop 0 -7"};
  EXPECT_EQ(s_events, expected);
}

}  // namespace
