// Utility module of the server: name comparison, directory creation, file
// modes, random numbers, string splitting, the KemoValue setters and the
// private info log (a tiny log file the backup service writes besides
// syslog). Any thread may call these; only the private info log has shared
// state, serialised by g_kemoPrivateLogLock.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/kemo_value.h"

// Compares lengths first (length(a) - length(b) when they differ), then at
// most n bytes of equal-length texts; 0 means equal.
int32_t kemoStrncmp(const char *a, const char *b, uint32_t n);

// Setters of a typed cell; a null cell is left alone.
void setKemoValueINT32(KemoValue *cell, int32_t value);      // type 2, low 32 bits only
void setKemoValueUINT64(KemoValue *cell, uint64_t value);    // type 3 (not 7)
void setKemoValueString(KemoValue *cell, const char *text);  // type 8, borrowed pointer

// Removes path (with an ERR line) when it is a regular file; anything else is
// left alone.
void judgeAndRmFile(const char *path);
// Creates every missing directory of path (fewer than 256 characters) with
// mode 0770 and sets path itself to 0770. 0 or -1.
int kemoMkdir(const char *path);
// Sets the mode of path to 0600. 0 or -1.
int kemoChmod(const char *path);
// Four bytes from /dev/urandom into *out. 0 or -1.
int generateRandomNum(uint32_t *out);
// Cuts text in place at every run of characters from delimiters and stores
// up to capacity token pointers in tokens, in order; entries after the last
// token are not written and tokens beyond capacity are ignored.
void split(char **tokens, uint32_t capacity, char *text, const char *delimiters);

// ---- private info log ----------------------------------------------------------
constexpr const char *KEMO_PRIVATE_LOG_PATH = "/QIR/data/Infrastructure/kemo/tmp/kemo_info_user_log";
constexpr uint32_t KEMO_PRIVATE_LOG_LIMIT = 2048;    // removed when larger
constexpr uint32_t KEMO_PRIVATE_LOG_FUNC_SIZE = 33;  // function name buffer
constexpr uint32_t KEMO_PRIVATE_LOG_MSG_SIZE = 160;  // message buffer

extern std::mutex g_kemoPrivateLogLock;

int initKemoLog();
int finiKemoLog();
// Writes "[time]message[function][line]" to the private info log; a line that
// cannot be written is dropped.
void kemoLogInfo(const char *funcName, int32_t line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void kemoOutputLog(const char *funcName, int32_t line, const char *message);
// A name longer than size - 1 becomes its first size - 4 characters, ".."
// and its last character.
void getTruncFuncName(const char *name, char *buffer, uint32_t size);

#ifdef KEMO_TEST_HOOKS
// Writes the private info log to path instead (null restores the real path).
void kemoTestSetPrivateLogPath(const char *path);
#endif
