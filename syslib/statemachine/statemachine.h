// Table-driven state machines: numbered machines holding one current state,
// and eventTrigger, which runs the rule of a caller's state table for an event.
// Machines live in one fixed table: allocation and release take its mutex,
// lookups and state reads/writes are atomics, so any thread may call anything.
// eventTrigger serialises nothing: one thread at a time drives a machine.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateMachine;  // opaque; pointers stay valid until the machine is released

// A rule's handler: called with the machine and the caller's data; 0 lets the
// machine move to the rule's next state, anything else keeps the state.
typedef int32_t (*StateRuleHandler)(StateMachine *machine, void *data);

// One rule of a state: {64-bit event code, 64-bit reserved 0, handler, 64-bit next state}.
struct StateRule {
  uint64_t event;
  uint64_t reserved;
  StateRuleHandler handler;
  uint64_t nextState;
};
static_assert(sizeof(StateRule) == 32);
static_assert(offsetof(StateRule, handler) == 16);
static_assert(offsetof(StateRule, nextState) == 24);

// One entry per state, in state order: {32-bit state, 32-bit rule count, rules}.
struct StateTableEntry {
  uint32_t state;
  uint32_t ruleCount;
  const StateRule *rules;
};
static_assert(sizeof(StateTableEntry) == 16);
static_assert(offsetof(StateTableEntry, rules) == 8);

constexpr uint32_t STATE_MACHINE_MAX = 4096;             // machines that may exist at once
constexpr uint32_t STATE_MACHINE_NO_STATE = 0xFFFFFFFF;  // getState of no machine

// Refusals of eventTrigger (a handler's own results are passed through as they are).
constexpr int32_t STATE_MACHINE_ERR_ARGS = -1001;      // null table or machine, number not that machine
constexpr int32_t STATE_MACHINE_ERR_NO_STATE = -1002;  // the current state has no entry in the table
constexpr int32_t STATE_MACHINE_ERR_NO_RULE = -1003;   // the current state has no rule for the event
constexpr int32_t STATE_MACHINE_ERR_BAD_RULE =
    -1004;  // the rule has no handler or a next state above 32 bits

// Readies the library (init-flow row "init stateMachine"). 0; calling it again
// changes nothing. No machine can be made before it.
int32_t StateMachineInit(void);

// Makes a machine in state 0 and writes its number. 0; -1 for a null number,
// a library not initialised or a full table.
int32_t newStateMachine(uint16_t *number);

// Releases a machine; its number may be handed out again. Unknown numbers are ignored.
void freeStateMachine(uint16_t number);

// The machine of a number, or null when no machine has it.
StateMachine *getDedicateStateMachine(uint16_t number);

// The machine's current state; STATE_MACHINE_NO_STATE for null.
uint32_t getState(const StateMachine *machine);

// Sets the machine's current state (null is ignored).
void setState(StateMachine *machine, uint32_t state);

// Finds the current state's entry among the stateCount entries of table and
// in it the first rule for event; runs its handler with data; moves the
// machine to the rule's next state only when the handler returns 0; returns
// the handler's result. An event without a rule changes nothing and gives
// STATE_MACHINE_ERR_NO_RULE (or another STATE_MACHINE_ERR_ code above).
int32_t eventTrigger(uint16_t number, const StateTableEntry *table, uint32_t stateCount,
                     StateMachine *machine, uint64_t event, void *data);
