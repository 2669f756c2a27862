// Logging core: DBG_Log and the per-call-site rate limit.
//
// DBG_Log filters a line by the module's effective level and its log group's
// limit, formats it into a fixed layout and hands it to syslog. It may be
// called from any thread at any time; the first call loads the log
// configuration once per process. The only lock taken is the group's spin
// lock; rate-limited call sites keep lock-free buckets of relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>

enum LogLevel : int32_t {
  LOG_LEVEL_NONE = 0,
  LOG_LEVEL_CRI = 1,
  LOG_LEVEL_ERR = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_INFO = 4,
  LOG_LEVEL_DBG = 5,
};

// Module ids passed by the server's source files.
constexpr uint32_t KEMO_PID_SERVER = 603;
constexpr uint32_t KEMO_PID_MEMORY = 604;   // memory functions, scan/serial-id/write codecs
constexpr uint32_t KEMO_PID_UTILITY = 608;  // directory, file, random, private log
constexpr uint32_t KEMO_PID_DIAGNOSE = 1023;
constexpr uint32_t KEMO_LOG_CODE = 258;  // the code most call sites pass

// Printed level names, indexed by level (0 .. 5).
extern const char *const g_aszLogLevelName[6];

void DBG_Log(uint32_t pid, int32_t level, const char *funcName, int32_t line, uint32_t code,
             const char *format, ...) __attribute__((format(printf, 6, 7)));

// As DBG_Log; the process field of the line also carries the process id.
void DRUK_log(uint32_t pid, int32_t level, const char *funcName, int32_t line, uint32_t code,
              const char *format, ...) __attribute__((format(printf, 6, 7)));

// Writes one text straight to syslog at the given priority, bypassing every
// filter. The logging core and the log configuration report their own
// failures through it (never through DBG_Log).
void DBG_WriteSyslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- per-call-site rate limit ------------------------------------------------
// A token bucket of whole monotonic seconds owned by one call site and shared
// by every thread that reaches it. No lock: a lost update under contention only
// changes how many lines pass.
struct DbgLimitSite {
  std::atomic<uint64_t> ulToks;
  std::atomic<uint64_t> ulMaxToks;
  std::atomic<uint32_t> uiMissed;
  std::atomic<uint64_t> ulLast;
  constexpr explicit DbgLimitSite(uint64_t cap) : ulToks(cap), ulMaxToks(cap), uiMissed(0), ulLast(0) {}
};

// Takes one visit of a site: returns 1 when the guarded line is to be written
// (then *missed holds the lines suppressed since the last written one, to be
// reported first), 0 when the line is suppressed and counted.
int DBG_LimitSiteAdmit(DbgLimitSite *site, uint64_t cost, uint32_t *missed);

// Logs through DBG_Log at most as often as the site's bucket (cap, cost)
// allows; the first line written after suppressed ones is preceded by a count.
#define KEMO_LOG_LIMITED(cap, cost, pid, level, code, ...)                                             \
  do {                                                                                                 \
    static DbgLimitSite s_kemoLogSite(cap);                                                            \
    uint32_t kemoLogMissed = 0;                                                                        \
    if (DBG_LimitSiteAdmit(&s_kemoLogSite, (cost), &kemoLogMissed) != 0) {                             \
      if (kemoLogMissed != 0) {                                                                        \
        DBG_Log((pid), (level), __FUNCTION__, __LINE__, (code), "%d messages suppressed. %s,line=%d.", \
                static_cast<int>(kemoLogMissed), __FUNCTION__, __LINE__);                              \
      }                                                                                                \
      DBG_Log((pid), (level), __FUNCTION__, __LINE__, (code), __VA_ARGS__);                            \
    }                                                                                                  \
  } while (0)

// ---- the call form of every log line ------------------------------------------
// KEMO_LOG(level, format, ...) logs one line under the file's module with the
// usual code 258; KEMO_LOGC also names the code. A file whose lines belong to
// another module (604 codecs, 1023 diagnose channel) says so after its includes:
//   #define KEMO_LOG_MODULE KEMO_PID_MEMORY
// The name is looked up where the macro is used, so without that definition
// it is this constant: the server's module.
inline constexpr uint32_t KEMO_LOG_MODULE = KEMO_PID_SERVER;

#define KEMO_LOGC(level, code, ...) \
  DBG_Log(KEMO_LOG_MODULE, (level), __FUNCTION__, __LINE__, (code), __VA_ARGS__)
#define KEMO_LOG(level, ...) KEMO_LOGC((level), KEMO_LOG_CODE, __VA_ARGS__)

#ifdef KEMO_TEST_HOOKS
// Every syslog write of the logging core and the log configuration goes to
// sink instead of syslog(3) while one is set (null restores syslog).
typedef void (*DbgSyslogSink)(int priority, const char *text);
void DBG_TestSetSyslogSink(DbgSyslogSink sink);

// Replaces the monotonic clock of the logging core (line stamps, group
// limits, call-site buckets) with a test clock at nanoSeconds; failing makes
// every reading of it fail as clock_gettime would (errno EINVAL).
void DBG_TestSetClock(uint64_t nanoSeconds);
void DBG_TestFailClock(bool failing);
void DBG_TestUseRealClock();
#endif
