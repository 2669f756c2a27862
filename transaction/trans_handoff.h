// Hand-offs from the transaction check to the subsystems above it: the
// conflict index drops the subscriptions of a deleted table (publication),
// names the tables of a virtual database (virtual DB manager) and asks
// whether the start work is complete (server control) before it lets a
// database be created; the check pipeline queues a checked view flush for
// the DB management service and a failed write clears the separate start
// (server control). The check sits below all three, so it calls them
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
  // "init monitor adaptor": setSeparateStartWork(flag), the next start's separate start.
  std::atomic<void (*)(uint8_t flag)> separateStartWork{nullptr};
  // "init monitor adaptor": getKemoDbSnapShotEpoch(), the epoch the current
  // start flow drew (0 while none).
  std::atomic<uint32_t (*)(void)> dbSnapshotEpoch{nullptr};
  // "init db manager": addViewDbManageReqToQueue(opcode, dbId, message, length):
  // 0 when queued (the queue owns the message), else a code with the message
  // still the caller's.
  std::atomic<int32_t (*)(uint64_t opcode, int32_t dbId, void *message, uint32_t length)> viewDbManageQueue{
      nullptr};
};

extern TransHandOffs g_transHandOffs;

// Registering and calling go through setServHandOff / callServHandOff
// (messaging/serv_handoff.h), which serve any record of atomic entries.

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void transHandOffsTestClear(void);
#endif
