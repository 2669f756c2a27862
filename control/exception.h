// Exception decisions: processException turns a storage or Paxos fault into
// a reaction of the whole server, and two registries remember faults for the
// database lifecycle: per-database SQL-error records (g_exceptionList, one
// read-write lock) and Paxos-log exception records (g_kemoExceptionInfo, one
// mutex). Handlers run on the reporting thread with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>

// Error types of processException.
enum : uint32_t {
  KEMO_EXCEPT_SQL_EXEC = 0,        // a statement step failed (other SQLite codes)
  KEMO_EXCEPT_DISK = 1,            // disk error
  KEMO_EXCEPT_SQLITE_FILE = 3,     // read-only file (SQLite code 8)
  KEMO_EXCEPT_MEDIA_FULL = 5,      // disk full (SQLite code 13)
  KEMO_EXCEPT_MALFORMED = 6,       // corrupt file (SQLite code 11)
  KEMO_EXCEPT_PAXOS_LOG_FILE = 7,  // a fault of a database's Paxos log file
};

// The leading fields of a failing statement's execution context
// (DbProcReqContext), which the storage layer keeps first and in this order;
// the handlers of types 0, 3, 5 and 6 read only these.
struct DbProcReqContextHead {
  int32_t dbId;
  uint16_t processorMode;  // 0 disk copy, 1 cache copy, 2 memory
  void *conn;
  void *result;
  uint32_t opType;  // 1 read
};
static_assert(offsetof(DbProcReqContextHead, processorMode) == 4);
static_assert(offsetof(DbProcReqContextHead, opType) == 24);

typedef int32_t (*ExceptionHandler)(void *argument);
typedef int32_t (*ExceptionCheck)(int32_t dbId, int32_t paxosId, uint8_t *answer);
typedef int32_t (*ExceptionDelete)(int32_t dbId, int32_t paxosId);

struct ExceptionEntry {
  uint32_t errorType;
  ExceptionHandler handler;
  ExceptionCheck check;
  ExceptionDelete remove;
};
extern const ExceptionEntry g_errExceptionTable[6];

// Runs the handler of errorType with argument (types 0, 3, 5, 6: a
// DbProcReqContext; type 7: a pointer to the reported signed 32-bit id).
// The handler's result, or -1 for a type without handler or not in the table.
int32_t processException(uint32_t errorType, void *argument);

// 1 when errorType's check finds a record for the database, else 0.
int32_t isCheckExistTheExcepiton(int32_t dbId, int32_t paxosId, uint32_t errorType);
// Runs errorType's delete for the database: its result, or 0 without one.
int32_t deleteException(int32_t dbId, int32_t paxosId, uint32_t errorType);

// Counts one corrupt-file report of a database: once per incident, with a
// 24-hour window.
void addDbSqlErrorNum(int32_t dbId);
// The database's isMalformed flag, 0 without a record.
uint8_t isDbMalformedStatus(int32_t dbId);
// Sets isMalformed of the database's record; nothing without a record.
void setDbMalformedStatus(int32_t dbId, uint8_t status);
// True from the tenth counted report of the current window on.
bool isDbSqlErrorUpperLimit(int32_t dbId);
// Removes the database's record.
void delDbSqlInfo(int32_t dbId);

// Init-flow row "init serv exception handle" and its roll-back: empty both
// registries. 0.
int32_t initExceptModule(void);
int32_t exitExceptModule(void);

// Counted reports that make a database's file due for removal, the least
// time between two counted reports, and the length of a counting window.
constexpr uint32_t g_max_sql_error_limit = 10;
constexpr uint64_t g_min_add_interval_time = 3000000000ULL;          // 3 s in ns
constexpr uint64_t g_min_refresh_interval_time = 86400000000000ULL;  // 24 h in ns

#ifdef KEMO_TEST_HOOKS
// Replaces the monotonic nanosecond clock of the SQL-error records (null:
// DRUK_GetNanoSecond) and the 10 ms tick sleep of the media-full decision
// (null: DRUK_sleep).
void exceptionTestSetClock(uint64_t (*nowNs)(void));
void exceptionTestSetSleep(void (*sleepTicks)(uint32_t ticks));
// Fields of the database's SQL-error record; false without one.
struct DbSqlErrorView {
  uint8_t isMalformed;
  uint32_t totalSqlErrNum;
  uint64_t lastSqlErrTime;
  uint64_t firstSqlErrTime;
};
bool exceptionTestGetSqlError(int32_t dbId, DbSqlErrorView *out);
#endif
