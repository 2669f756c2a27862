// Hand-offs from the DB instance manager to the subsystems above it: the
// storage layer runs the storage operations that load and create a
// database's version row, its records and its product serial number; the
// Paxos wrapper creates, drives and finalises a database's Paxos instance
// and keeps the force-sync list and the metadata database's check data;
// server control upgrades a database's schema. The registry sits below all
// of them, so it calls them through this one record, which they fill in at
// their init rows ("init sqlite", "init paxos", "init upgrade") and empty at
// their exit. An empty entry answers as "not available": the caller's
// failure path runs. Any thread; every entry is atomic.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "messaging/serv_handoff.h"
#include "messaging/wait_context.h"
#include "syslib/paxos/paxos.h"

// The storage layer's execution context; only the storage layer looks inside.
struct DbProcReqContext;

// Storage operations the registry runs (opcodes of the storage-operation
// table), with the input each takes and the result each hands back.
constexpr uint64_t KEMO_DISK_OP_READ_SNAPSHOT = 5;       // no input; result DbSnapshotVersionRow
constexpr uint64_t KEMO_DISK_OP_INIT_SNAPSHOT = 6;       // no input, no result
constexpr uint64_t KEMO_DISK_OP_CREATE_CFG_TABLES = 19;  // no input, no result: the metadata tables
constexpr uint64_t KEMO_DISK_OP_QUERY_DB_INST = 21;      // input const uint32_t *mediaFilter (0, 1, 3)
constexpr uint64_t KEMO_DISK_OP_CREATE_PRODUCT_SN = 53;  // no input, no result
constexpr uint64_t KEMO_DISK_OP_READ_PRODUCT_SN = 54;    // no input; result char[KEMO_PRODUCT_SN_SIZE]
constexpr uint64_t KEMO_DISK_OP_SET_DB_INFO = 85;        // input DbInfoRow; no result
constexpr uint64_t KEMO_DISK_OP_READ_DB_INFO = 86;  // input const char *key; result char[KEMO_DB_INFO_SIZE]
constexpr uint64_t KEMO_DISK_OP_LOAD_VIEWS = 71;    // no input, no result: view_info_record rows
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

  // Creates every table of dbType plus the schema meta tables in database
  // dbId's copy of processorMode when absent; 0 / -1 (storage's
  // initDbTableOfType, registered by "init sqlite").
  std::atomic<int32_t (*)(int32_t dbId, const char *dbType, uint16_t processorMode)> initDbTable{nullptr};

  // ---- "init paxos" (Paxos wrapper) ----
  // Instance life: create (the id written, -1 on failure), register the
  // callbacks, configure the membership of mediaType for database dbId,
  // configure the log, start and stop (waiting for the library), finalise.
  std::atomic<int32_t (*)(int32_t *paxosId)> createPaxos{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId, PaxosCallbacks callbacks)> regPaxosCb{nullptr};
  std::atomic<int32_t (*)(int32_t mediaType, int32_t paxosId, int32_t dbId)> confPaxos{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId, const PaxosPathParam *param, int32_t mediaType,
                          const char *dbName)>
      initPaxos{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId)> startPaxos{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId)> stopPaxos{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId)> finiPaxos{nullptr};
  // Start and stop that report 0 or -1 to waitContext once done (a start
  // answered 508 also puts the database on the force-sync list); the
  // immediate result (not 0: nothing will report).
  std::atomic<int32_t (*)(int32_t paxosId, WaitContext *waitContext)> startPaxosAsync{nullptr};
  std::atomic<int32_t (*)(int32_t paxosId, WaitContext *waitContext)> stopPaxosAsync{nullptr};
  // Membership growth to the current (useLast 0) or the saved (1) cluster
  // information, waiting / reporting the library's code to waitContext (605
  // also puts the database on the force-sync list); shrink, without waiting.
  std::atomic<int32_t (*)(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast)> reconfPaxos{
      nullptr};
  std::atomic<int32_t (*)(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast,
                          WaitContext *waitContext)>
      reconfPaxosAsync{nullptr};
  std::atomic<int32_t (*)(int32_t mediaType, int32_t paxosId, int32_t dbId, uint32_t useLast)> shrinkPaxos{
      nullptr};
  // The last version the instance committed and holds durably; 0 or the
  // library's code.
  std::atomic<int32_t (*)(int32_t paxosId, uint64_t *version)> paxosMaxVersion{nullptr};
  // Callback slots 1, 2 and 5 of every instance.
  std::atomic<PaxosProposeCb> proposeCb{nullptr};
  std::atomic<PaxosResolutionCb> resolutionCb{nullptr};
  std::atomic<PaxosConsultFailureCb> consultFailureCb{nullptr};
  // The force-sync list: add (0, -1 when present or no memory), remove (0,
  // -1 when absent).
  std::atomic<int32_t (*)(const char *name)> addForceSync{nullptr};
  std::atomic<int32_t (*)(const char *name)> delForceSync{nullptr};
  // Check data of the databases of a start priority on the master (0 / -1)
  // and its release.
  std::atomic<int32_t (*)(uint8_t priority)> startOpsCheck{nullptr};
  std::atomic<int32_t (*)(void)> stopOpsCheck{nullptr};

  // True when fewer than two work nodes hold databases of mediaType.
  std::atomic<bool (*)(int32_t mediaType)> isSingleNodeMode{nullptr};
  // Check data of the named database on the master; 0 / -1.
  std::atomic<int32_t (*)(const char *name)> loadSingleDbInfo{nullptr};

  // ---- "init upgrade" (server control) ----
  // Schema upgrade of the databases of a start priority, of one database
  // file; 0 / -1.
  std::atomic<int32_t (*)(uint8_t priority)> schemaUpgrade{nullptr};
  std::atomic<int32_t (*)(const char *name)> upgradeDbFile{nullptr};

  // ---- "init serv exception handle" (server control) ----
  // A database's fault accounting: its malformed flag (read, set), whether
  // its SQL errors reached the limit, forgetting them, and the Paxos
  // log-file fault (error type 7): recorded (1 / 0), forgotten.
  std::atomic<uint8_t (*)(int32_t dbId)> isDbMalformed{nullptr};
  std::atomic<void (*)(int32_t dbId, uint8_t status)> setDbMalformed{nullptr};
  std::atomic<bool (*)(int32_t dbId)> isDbSqlErrorLimit{nullptr};
  std::atomic<void (*)(int32_t dbId)> delDbSqlInfo{nullptr};
  std::atomic<int32_t (*)(int32_t dbId, int32_t paxosId, uint32_t errorType)> isExceptionRecorded{nullptr};
  std::atomic<int32_t (*)(int32_t dbId, int32_t paxosId, uint32_t errorType)> deleteException{nullptr};
};

extern InstHandOffs g_instHandOffs;

// Registering and calling go through setServHandOff / callServHandOff
// (messaging/serv_handoff.h), which serve any record of atomic entries.

#ifdef KEMO_TEST_HOOKS
// Empties every entry.
void instHandOffsTestClear(void);
#endif
