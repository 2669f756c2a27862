// Table-driven state machines. All machines live in s_machines; a slot is
// taken and given back under s_lock, while lookups, state reads and writes
// use atomics only, so a machine's owner never waits for another owner.
#include "syslib/statemachine/statemachine.h"

#include <atomic>
#include <mutex>

struct StateMachine {
  std::atomic<uint32_t> state;
  std::atomic<bool> inUse;
};

static StateMachine s_machines[STATE_MACHINE_MAX];
static std::mutex s_lock;
static std::atomic<bool> s_ready{false};
static uint32_t s_nextSlot = 0;  // where the search for a free slot starts; under s_lock

int32_t StateMachineInit(void) {
  s_ready.store(true, std::memory_order_release);
  return 0;
}

// Numbers are handed out round robin so that a released number is not at
// once given to the next machine (a stale number then finds nothing).
int32_t newStateMachine(uint16_t *number) {
  if (number == nullptr || !s_ready.load(std::memory_order_acquire)) return -1;
  std::lock_guard<std::mutex> guard(s_lock);
  for (uint32_t i = 0; i < STATE_MACHINE_MAX; i++) {
    uint32_t slot = (s_nextSlot + i) % STATE_MACHINE_MAX;
    StateMachine &m = s_machines[slot];
    if (m.inUse.load(std::memory_order_relaxed)) continue;
    m.state.store(0, std::memory_order_relaxed);
    m.inUse.store(true, std::memory_order_release);
    s_nextSlot = (slot + 1) % STATE_MACHINE_MAX;
    *number = static_cast<uint16_t>(slot);
    return 0;
  }
  return -1;
}

void freeStateMachine(uint16_t number) {
  if (number >= STATE_MACHINE_MAX) return;
  std::lock_guard<std::mutex> guard(s_lock);
  s_machines[number].inUse.store(false, std::memory_order_release);
}

StateMachine *getDedicateStateMachine(uint16_t number) {
  if (number >= STATE_MACHINE_MAX) return nullptr;
  StateMachine *m = &s_machines[number];
  return m->inUse.load(std::memory_order_acquire) ? m : nullptr;
}

uint32_t getState(const StateMachine *machine) {
  if (machine == nullptr) return STATE_MACHINE_NO_STATE;
  return machine->state.load(std::memory_order_acquire);
}

void setState(StateMachine *machine, uint32_t state) {
  if (machine == nullptr) return;
  machine->state.store(state, std::memory_order_release);
}

// Entries are kept in state order, so the entry of a state is normally at its
// own index; a table laid out otherwise is searched.
static const StateTableEntry *findStateEntry(const StateTableEntry *table, uint32_t stateCount,
                                             uint32_t state) {
  if (state < stateCount && table[state].state == state) return &table[state];
  for (uint32_t i = 0; i < stateCount; i++) {
    if (table[i].state == state) return &table[i];
  }
  return nullptr;
}

int32_t eventTrigger(uint16_t number, const StateTableEntry *table, uint32_t stateCount,
                     StateMachine *machine, uint64_t event, void *data) {
  if (table == nullptr || machine == nullptr || getDedicateStateMachine(number) != machine) {
    return STATE_MACHINE_ERR_ARGS;
  }
  const StateTableEntry *entry = findStateEntry(table, stateCount, getState(machine));
  if (entry == nullptr) return STATE_MACHINE_ERR_NO_STATE;
  const StateRule *rule = nullptr;
  for (uint32_t i = 0; entry->rules != nullptr && i < entry->ruleCount; i++) {
    if (entry->rules[i].event == event) {
      rule = &entry->rules[i];
      break;
    }
  }
  if (rule == nullptr) return STATE_MACHINE_ERR_NO_RULE;
  if (rule->handler == nullptr || rule->nextState > UINT32_MAX) return STATE_MACHINE_ERR_BAD_RULE;
  int32_t result = rule->handler(machine, data);
  if (result == 0) setState(machine, static_cast<uint32_t>(rule->nextState));
  return result;
}
