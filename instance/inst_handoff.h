// Hand-offs from the DB instance manager to the subsystems above it: the
// storage layer runs the storage operations that load and create a
// database's version row, its records and its product serial number; the
// Paxos wrapper stops and finalises a database's Paxos instance. The
// registry sits below both, so it calls them through this one record, which
// they fill in at their init rows ("init sqlite", "init paxos") and empty at
// their exit. An empty entry answers as "not available": the caller's
// failure path runs. Any thread; every entry is atomic.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "messaging/serv_handoff.h"

// The storage layer's execution context; only the storage layer looks inside.
struct DbProcReqContext;

// Storage operations the registry runs (opcodes of the storage-operation
// table), with the input each takes and the result each hands back.
constexpr uint64_t KEMO_DISK_OP_READ_SNAPSHOT = 5;       // no input; result DbSnapshotVersionRow
constexpr uint64_t KEMO_DISK_OP_INIT_SNAPSHOT = 6;       // no input, no result
constexpr uint64_t KEMO_DISK_OP_QUERY_DB_INST = 21;      // input const uint32_t *mediaFilter (0, 1, 3)
constexpr uint64_t KEMO_DISK_OP_CREATE_PRODUCT_SN = 53;  // no input, no result
constexpr uint64_t KEMO_DISK_OP_READ_PRODUCT_SN = 54;    // no input; result char[KEMO_PRODUCT_SN_SIZE]
constexpr uint64_t KEMO_DISK_OP_SET_DB_INFO = 85;        // input DbInfoRow; no result
constexpr uint64_t KEMO_DISK_OP_READ_DB_INFO = 86;  // input const char *key; result char[KEMO_DB_INFO_SIZE]
constexpr uint64_t KEMO_DISK_OP_QUERY_ONE_DB_INST = 92;  // input const char *dbName

constexpr uint32_t KEMO_PRODUCT_SN_SIZE = 32;
constexpr uint32_t KEMO_DB_INFO_SIZE = 256;

// A key and its value of a file's db_info_tbl, as operation 85 takes them.
struct DbInfoRow {
  char key[KEMO_DB_INFO_SIZE];
  char value[KEMO_DB_INFO_SIZE];
};

// The version row of a database file (db_snapshot_version_tbl), as operation
// 5 hands it back.
struct DbSnapshotVersionRow {
  uint64_t version;
  uint32_t schemaVersion;
};

// Media filters of operation 21.
constexpr uint32_t KEMO_MEDIA_FILTER_NOT_MIRROR = 0;  // records whose media type is not 2
constexpr uint32_t KEMO_MEDIA_FILTER_MIRROR = 1;      // only media type 2
constexpr uint32_t KEMO_MEDIA_FILTER_ALL = 3;

struct InstHandOffs {
  // ---- "init sqlite" (storage) ----
  // A context on database dbId's pool of processorMode (a connection
  // borrowed), or for dbId -1 on conn (which stays the caller's); null when
  // no connection is to be had.
  std::atomic<DbProcReqContext *(*)(int32_t dbId, uint16_t processorMode, sqlite3 *conn)> createContext{
      nullptr};
  // Runs operation opcode on context with its input (see the opcodes above);
  // a result is allocated with allocKemoMem and handed to *result (null when
  // the operation gives none), the caller frees it with freeKemoMemSub. 0, or
  // the operation's failure.
  std::atomic<int32_t (*)(uint64_t opcode, const void *input, DbProcReqContext *context, void **result)>
      execOp{nullptr};
  // Gives the borrowed connection back and frees the context; 0 / -1.
  std::atomic<int32_t (*)(DbProcReqContext *context)> destroyContext{nullptr};

  // ---- "init paxos" (Paxos wrapper) ----
  // Stop (waiting for the library) and finalise the instance paxosId.
  std::atomic<int32_t (*)(int32_t paxosId)> stopPaxos{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId)> finiPaxos{nullptr};
};

extern InstHandOffs g_instHandOffs;

// Registering and calling go through setServHandOff / callServHandOff
// (messaging/serv_handoff.h), which serve any record of atomic entries.

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void instHandOffsTestClear(void);
#endif
