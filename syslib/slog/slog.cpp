// The stand-ins' log line: the monotonic time, a fixed id, the level name of
// the syslog priority, the message, the module, the function (cut as the
// server cuts it) and line, and the program's name. Any thread, no lock.
#include "syslib/slog/slog.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Level name of each syslog priority (LOG_EMERG .. LOG_DEBUG).
constexpr const char *kLevelName[8] = {"CRI", "CRI", "CRI", "ERR", "WARN", "INFO", "INFO", "DBG"};
// The id field: the server's fixed mark with no server module or code.
constexpr unsigned long kLineId = 0x15ul << 44;
constexpr size_t kFuncNameMax = 32;
constexpr size_t kMessageMax = 512;

#ifdef KEMO_TEST_HOOKS
std::atomic<void (*)(int, const char *)> s_sink{nullptr};
#endif

// The base name of the program's executable, or "<pid>" when its link
// cannot be read.
std::string readProcessName() {
  char target[256];
  ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) {
    return "<" + std::to_string(getpid()) + ">";
  }
  target[n] = '\0';
  const char *slash = strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

const std::string &processName() {
  static const std::string &name = *new std::string(readProcessName());  // outlives exit()
  return name;
}

// A function name of more than 32 characters keeps its first 29, then "..."
// with its last character in place of the third dot, as the server's lines do.
const char *cutFunctionName(const char *name, char (&buffer)[kFuncNameMax + 1]) {
  size_t len = strlen(name);
  if (len <= kFuncNameMax) {
    return name;
  }
  memcpy(buffer, name, kFuncNameMax - 3);
  buffer[kFuncNameMax - 3] = '.';
  buffer[kFuncNameMax - 2] = '.';
  buffer[kFuncNameMax - 1] = name[len - 1];
  buffer[kFuncNameMax] = '\0';
  return buffer;
}

}  // namespace

#ifdef KEMO_TEST_HOOKS
void slogTestSetSink(void (*sink)(int priority, const char *line)) { s_sink.store(sink); }
#endif

void slogWrite(const char *module, int priority, const char *function, int line, const char *format, ...) {
  char message[kMessageMax];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char cut[kFuncNameMax + 1];
  char text[kMessageMax + 512];
  snprintf(text, sizeof text, "[%5lu.%06lu][%lx][%s][%s][%s][%s,%d][%s]\n",
           static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec / 1000), kLineId,
           kLevelName[LOG_PRI(priority)], message, module, cutFunctionName(function, cut), line,
           processName().c_str());
#ifdef KEMO_TEST_HOOKS
  if (auto sink = s_sink.load(); sink != nullptr) {
    sink(priority, text);
    return;
  }
#endif
  syslog(priority, "%s", text);
}
