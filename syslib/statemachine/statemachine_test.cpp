// Tests of the state-machine library: allocation, lookup and eventTrigger's
// rules (move only on success, pass the result through, refuse unknown events).
#include "syslib/statemachine/statemachine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The tests drive real machines through a small two-state table whose handlers record their calls.
// recordHandler appends its arguments to g_calls and returns g_result, so a test sets g_result and
// clears g_calls before eventTrigger, then checks the returned result, the machine's state and the
// recorded calls together. Machines come from one table shared by the whole process, so each test
// releases those it makes.
struct Call {
  StateMachine *machine;
  void *data;
};
std::vector<Call> g_calls;
int32_t g_result = 0;

int32_t recordHandler(StateMachine *machine, void *data) {
  g_calls.push_back({machine, data});
  return g_result;
}
// Returns a value that no case expects and records nothing, so a lookup that picked the second
// rule for event 20 would show in both the result and the call count.
int32_t otherHandler(StateMachine *, void *) { return 77; }

// States 0 and 1 of a small door: open (0 -> 1), close (1 -> 0), knock in
// either state stays; state 1 has a second rule for "close" that never wins.
const StateRule kClosedRules[] = {{10, 0, recordHandler, 1}, {30, 0, recordHandler, 0}};
const StateRule kOpenRules[] = {
    {20, 0, recordHandler, 0}, {20, 0, otherHandler, 1}, {30, 0, recordHandler, 1}};
const StateTableEntry kDoor[] = {{0, 2, kClosedRules}, {1, 3, kOpenRules}};

uint16_t makeMachine() {
  // 65535 lies above STATE_MACHINE_MAX, so if the allocation fails the number returned finds no
  // machine.
  uint16_t number = 0xFFFF;
  EXPECT_EQ(0, newStateMachine(&number));
  return number;
}

}  // namespace

// Must run before any test that initialises the library (ctest runs each test alone).
TEST(StateMachineLib, NoMachineBeforeInit) {
  uint16_t number = 0;
  EXPECT_EQ(-1, newStateMachine(&number));
}

TEST(StateMachineLib, NewMachineStartsInStateZeroAndIsFound) {
  ASSERT_EQ(0, StateMachineInit());
  // The second call shows that repeated initialisation also succeeds.
  ASSERT_EQ(0, StateMachineInit());
  uint16_t number = makeMachine();
  StateMachine *m = getDedicateStateMachine(number);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, getState(m));
  setState(m, 5);
  EXPECT_EQ(5u, getState(m));
  EXPECT_EQ(-1, newStateMachine(nullptr));
  freeStateMachine(number);
  EXPECT_EQ(nullptr, getDedicateStateMachine(number));
  EXPECT_EQ(STATE_MACHINE_NO_STATE, getState(nullptr));
}

TEST(StateMachineLib, EventTriggerTable) {
  ASSERT_EQ(0, StateMachineInit());
  // A case reads as start state, event and handler result, then the expected result, state and
  // number of calls. With 0, 10, -5 the handler runs once, -5 is passed through and the machine
  // stays in state 0.
  struct Case {
    const char *name;
    uint32_t from;
    uint64_t event;
    int32_t handlerResult;
    int32_t expectResult;
    uint32_t expectState;
    size_t expectCalls;
  } cases[] = {
      {"success moves to the next state", 0, 10, 0, 0, 1, 1},
      {"failure keeps the state and passes the result", 0, 10, -5, -5, 0, 1},
      {"positive failure passes too", 0, 10, 3, 3, 0, 1},
      {"rule whose next state is the same state", 0, 30, 0, 0, 0, 1},
      {"first rule of the event wins", 1, 20, 0, 0, 0, 1},
      {"event without a rule is refused", 0, 20, 0, STATE_MACHINE_ERR_NO_RULE, 0, 0},
      {"event without a rule in the other state", 1, 10, 0, STATE_MACHINE_ERR_NO_RULE, 1, 0},
      {"state without an entry is refused", 7, 10, 0, STATE_MACHINE_ERR_NO_STATE, 7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t number = makeMachine();
    StateMachine *m = getDedicateStateMachine(number);
    setState(m, c.from);
    g_calls.clear();
    g_result = c.handlerResult;
    int data = 42;
    EXPECT_EQ(c.expectResult, eventTrigger(number, kDoor, 2, m, c.event, &data));
    EXPECT_EQ(c.expectState, getState(m));
    // This one is an ASSERT because the lines below index g_calls[0].
    ASSERT_EQ(c.expectCalls, g_calls.size());
    if (c.expectCalls == 1) {
      EXPECT_EQ(m, g_calls[0].machine);
      EXPECT_EQ(&data, g_calls[0].data);
    }
    freeStateMachine(number);
  }
}

TEST(StateMachineLib, EventTriggerRefusesBadArguments) {
  ASSERT_EQ(0, StateMachineInit());
  uint16_t a = makeMachine();
  // The second machine supplies a number that is in use but does not belong to ma, so the mismatch
  // is tested rather than an unknown number.
  uint16_t b = makeMachine();
  StateMachine *ma = getDedicateStateMachine(a);
  g_calls.clear();
  g_result = 0;
  EXPECT_EQ(STATE_MACHINE_ERR_ARGS, eventTrigger(a, nullptr, 2, ma, 10, nullptr));
  EXPECT_EQ(STATE_MACHINE_ERR_ARGS, eventTrigger(a, kDoor, 2, nullptr, 10, nullptr));
  EXPECT_EQ(STATE_MACHINE_ERR_ARGS, eventTrigger(b, kDoor, 2, ma, 10, nullptr));
  // A table that lists fewer states than the machine is in does not reach past its end.
  EXPECT_EQ(STATE_MACHINE_ERR_NO_STATE, (setState(ma, 1), eventTrigger(a, kDoor, 1, ma, 20, nullptr)));
  const StateRule noHandler[] = {{10, 0, nullptr, 1}};
  // 0x100000000 is UINT32_MAX + 1, the smallest next state that no longer fits the 32-bit state.
  const StateRule hugeNext[] = {{10, 0, recordHandler, 0x100000000ULL}};
  const StateTableEntry t1[] = {{0, 1, noHandler}};
  const StateTableEntry t2[] = {{0, 1, hugeNext}};
  // t1 and t2 list only state 0. From state 1 the calls would end with STATE_MACHINE_ERR_NO_STATE
  // before reaching the rule.
  setState(ma, 0);
  EXPECT_EQ(STATE_MACHINE_ERR_BAD_RULE, eventTrigger(a, t1, 1, ma, 10, nullptr));
  EXPECT_EQ(STATE_MACHINE_ERR_BAD_RULE, eventTrigger(a, t2, 1, ma, 10, nullptr));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(0u, getState(ma));
  freeStateMachine(a);
  freeStateMachine(b);
}

TEST(StateMachineLib, TableFullRefusesAndReleaseMakesRoom) {
  ASSERT_EQ(0, StateMachineInit());
  std::vector<uint16_t> taken;
  uint16_t number = 0;
  while (newStateMachine(&number) == 0) taken.push_back(number);
  EXPECT_EQ(STATE_MACHINE_MAX, taken.size());
  // With the table full this is the only free slot, so the round robin search must arrive at it
  // wherever it starts.
  freeStateMachine(taken[7]);
  ASSERT_EQ(0, newStateMachine(&number));
  EXPECT_EQ(taken[7], number);
  // The number handed out again equals taken[7], so this loop releases it too.
  for (uint16_t n : taken) freeStateMachine(n);
}
