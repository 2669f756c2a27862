// Hand-offs from the transaction check to the subsystems above it: the
// conflict index drops the subscriptions of a deleted table (publication),
// names the tables of a virtual database (virtual DB manager) and asks
// whether the start work is complete (server control) before it lets a
// database be created. The check sits below all three, so it calls them
// through this one record, which they fill in at their init rows ("init
// publish", "init virManager", "init monitor adaptor") and empty at their
// exit. An empty entry answers as the subsystem does while it has nothing:
// no subscription to drop, no virtual name, start work not complete. Any
// thread; every entry is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "messaging/serv_handoff.h"

constexpr uint32_t KEMO_VIR_TABLE_NAME_SIZE = 128;  // the buffer makeVirDbName rewrites

struct TransHandOffs {
  // "init publish": kemoDelSubInfoByTable(dbId, table), 0.
  std::atomic<int32_t (*)(int32_t dbId, const char *table)> delSubInfoByTable{nullptr};
  // "init virManager": makeVirDbName(tableName, virDbId, sn): the 128-byte
  // name rewritten to its virtual table name; 0, or -1 (name untouched) when
  // that does not fit.
  std::atomic<int32_t (*)(char *tableName, int32_t virDbId, uint64_t sn)> makeVirDbName{nullptr};
  // "init monitor adaptor": getServStartState(), 1 once the start work is complete.
  std::atomic<uint8_t (*)(void)> servStartState{nullptr};
};

extern TransHandOffs g_transHandOffs;

// Registering and calling go through setServHandOff / callServHandOff
// (messaging/serv_handoff.h), which serve any record of atomic entries.

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void transHandOffsTestClear(void);
#endif
