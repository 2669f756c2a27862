// Logging core: DBG_Log and the per-call-site rate limit.
//
// DBG_Log filters a line by the module's effective level and its log group's
// limit, formats it into a fixed layout and hands it to syslog. It may be
// called from any thread at any time; the first call loads the log
// configuration once per process.
#pragma once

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
constexpr uint32_t KEMO_LOG_CODE = 258;     // the code most call sites pass

void DBG_Log(uint32_t pid, int32_t level, const char *funcName, int32_t line, uint32_t code,
             const char *format, ...) __attribute__((format(printf, 6, 7)));
