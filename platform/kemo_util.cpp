// Utility module of the server: name comparison, directory creation, file
// modes, random numbers, splitting, KemoValue setters and the private info
// log. Any thread; the private info log's size check, removal and write run
// under g_kemoPrivateLogLock, everything else is stateless.
#include "platform/kemo_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "syslib/boundstr/boundstr.h"

// Provides independent helpers and one small file logger. kemoMkdir builds a path one directory at
// a time through makeOneDirectory, which has judgeAndRmFile clear away a regular file standing in
// the way. A log line passes from kemoLogInfo, which shortens the function name and formats the
// message, to kemoOutputLog, which adds the time and appends the line to the file. The lock is
// taken only once the text is ready and covers the file steps.
std::mutex g_kemoPrivateLogLock;

// Lengths are compared first, and n matters only when they are equal: "abc" against "abcd" gives
// -1 even with n = 3, so a prefix never counts as a match. Both strings must be non-null.
int32_t kemoStrncmp(const char *a, const char *b, uint32_t n) {
  int32_t lenA = static_cast<int32_t>(strlen(a));
  int32_t lenB = static_cast<int32_t>(strlen(b));
  if (lenA != lenB) {
    return lenA - lenB;
  }
  return strncmp(a, b, n);
}

void setKemoValueINT32(KemoValue *cell, int32_t value) {
  if (cell == nullptr) {
    return;
  }
  cell->type = KEMO_VALUE_INT32;
  cell->value.i32 = value;
}

void setKemoValueUINT64(KemoValue *cell, uint64_t value) {
  if (cell == nullptr) {
    return;
  }
  cell->type = KEMO_VALUE_INT64;
  cell->value.u64 = value;
}

void setKemoValueString(KemoValue *cell, const char *text) {
  if (cell == nullptr) {
    return;
  }
  cell->type = KEMO_VALUE_STRING;
  cell->value.str = text;
  cell->length = text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0;
}

// Removes only regular files; a missing path or a directory is left alone, so makeOneDirectory can
// call it without knowing why the directory was not found.
void judgeAndRmFile(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  DBG_Log(KEMO_PID_UTILITY, LOG_LEVEL_ERR, __func__, 84, KEMO_LOG_CODE,
          "KEMO: The directory was modified to a file(%s).", path);
  (void)DRUK_CmdRm(path, 0);
}

static constexpr size_t KEMO_MKDIR_PATH_MAX = 256;  // paths are shorter than this
static constexpr mode_t KEMO_DIR_MODE = 0770;

static bool isDirectory(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  (void)close(fd);
  return true;
}

// Makes one directory of the walk. Another thread may create the same
// directory at the same moment: finding a directory there is success.
static bool makeOneDirectory(const char *prefix) {
  if (isDirectory(prefix)) {
    return true;
  }
  judgeAndRmFile(prefix);
  if (mkdir(prefix, KEMO_DIR_MODE) == 0) {
    return true;
  }
  // errno still comes from the mkdir above. EEXIST alone is not enough, since something other than
  // a directory may hold the name.
  return errno == EEXIST && isDirectory(prefix);
}

int kemoMkdir(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  size_t len = strlen(path);
  if (len >= KEMO_MKDIR_PATH_MAX) {
    return -1;
  }
  // Room for the longest path, the "/" appended below and the NUL.
  char copy[KEMO_MKDIR_PATH_MAX + 1];
  if (strncpy_s(copy, sizeof(copy), path, len) != EOK_S) {
    return -1;
  }
  // The closing slash makes the loop handle the last name like the others. The test for length 0
  // keeps copy[len - 1] inside the array.
  if (len == 0 || copy[len - 1] != '/') {
    copy[len] = '/';
    copy[len + 1] = '\0';
  }
  // Starts at the second character so that a leading "/" is not cut to an empty prefix. "/a/b"
  // becomes "/a/b/", and the walk makes "/a" and then "/a/b".
  for (char *p = copy + 1; *p != '\0'; p++) {
    if (*p != '/') {
      continue;
    }
    *p = '\0';
    bool made = makeOneDirectory(copy);
    *p = '/';
    if (!made) {
      return -1;
    }
  }
  // mkdir's mode is reduced by the umask, so the last directory gets its exact mode here, even if
  // it already existed; parent directories do not.
  return chmod(path, KEMO_DIR_MODE) == 0 ? 0 : -1;
}

int kemoChmod(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  return chmod(path, 0600) == 0 ? 0 : -1;
}

int generateRandomNum(uint32_t *out) {
  if (out == nullptr) {
    return -1;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  ssize_t n = read(fd, out, sizeof(*out));
  (void)close(fd);
  return n < 0 ? -1 : 0;
}

// Cuts text in place: the tokens point into it, so it must be writable and outlive them. Runs of
// delimiters give no empty tokens: "a,,b" split at "," yields "a" and "b". Entries beyond the last
// token are not written, so the caller must clear the array beforehand to see where they end.
void split(char **tokens, uint32_t capacity, char *text, const char *delimiters) {
  if (tokens == nullptr || text == nullptr || delimiters == nullptr) {
    return;
  }
  uint32_t count = 0;
  char *p = text;
  while (count < capacity) {
    p += strspn(p, delimiters);
    if (*p == '\0') {
      return;
    }
    tokens[count++] = p;
    p += strcspn(p, delimiters);
    if (*p == '\0') {
      return;
    }
    *p++ = '\0';
  }
}

// ---- private info log --------------------------------------------------------------

#ifdef KEMO_TEST_HOOKS
static std::string s_privateLogPath = KEMO_PRIVATE_LOG_PATH;

void kemoTestSetPrivateLogPath(const char *path) {
  std::lock_guard<std::mutex> guard(g_kemoPrivateLogLock);
  s_privateLogPath = path != nullptr ? path : KEMO_PRIVATE_LOG_PATH;
}

// The pointer is good only while the lock is held, because the setter may replace the string.
static const char *privateLogPath() { return s_privateLogPath.c_str(); }
#else
static const char *privateLogPath() { return KEMO_PRIVATE_LOG_PATH; }
#endif

// The lock is a std::mutex, valid for the whole life of the process, so a
// line written outside the init flow's window is still serialised.
int initKemoLog() { return 0; }

int finiKemoLog() { return 0; }

void getTruncFuncName(const char *name, char *buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) {
    return;
  }
  buffer[0] = '\0';
  if (name == nullptr) {
    return;
  }
  size_t len = strlen(name);
  size_t max = size - 1;
  if (len <= max) {
    (void)strncpy_s(buffer, size, name, len);
    return;
  }
  if (max < 3) {
    return;
  }
  // Keeps the start, two dots and the last character: with size 8, "abcdefghij" has max 7 and head
  // 4 and becomes "abcd..j".
  size_t head = max - 3;
  (void)memcpy_s(buffer, size, name, head);
  buffer[head] = '.';
  buffer[head + 1] = '.';
  buffer[head + 2] = name[len - 1];
  buffer[head + 3] = '\0';
}

void kemoLogInfo(const char *funcName, int32_t line, const char *format, ...) {
  if (format == nullptr) {
    return;
  }
  char func[KEMO_PRIVATE_LOG_FUNC_SIZE];
  getTruncFuncName(funcName, func, sizeof(func));
  char message[KEMO_PRIVATE_LOG_MSG_SIZE];
  va_list ap;
  va_start(ap, format);
  // A longer message is cut at 159 characters, never dropped.
  (void)vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  kemoOutputLog(func, line, message);
}

void kemoOutputLog(const char *funcName, int32_t line, const char *message) {
  if (funcName == nullptr || message == nullptr) {
    return;
  }
  DrukTime now;
  DRUK_GmTime(nullptr, &now);
  char stamp[25];
  if (snprintf_s(stamp, sizeof(stamp), sizeof(stamp) - 1, "%d-%02d-%02d %02d:%02d:%02d", now.year, now.month,
                 now.day, now.hour, now.minute, now.second) < 0) {
    return;
  }
  char text[320];
  int len =
      snprintf_s(text, sizeof(text), sizeof(text) - 1, "[%s]%s[%s][%d]\n", stamp, message, funcName, line);
  if (len < 0) {
    return;
  }
  std::lock_guard<std::mutex> guard(g_kemoPrivateLogLock);
  const char *path = privateLogPath();
  struct stat st;
  // The size is checked before writing, so the file can pass the limit by one line before the next
  // call removes it. Without the lock, a second thread could act on the old size and delete the
  // file just started anew.
  if (stat(path, &st) == 0 && st.st_size > static_cast<off_t>(KEMO_PRIVATE_LOG_LIMIT)) {
    (void)DRUK_CmdRm(path, 0);
  }
  int fd = DRUK_open(path, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    return;
  }
  (void)DRUK_write(fd, text, static_cast<uint32_t>(len));
  (void)DRUK_close(fd);
}
