// Log lines of the cluster stand-ins: formatted once, sent to syslog, and in
// test builds copied to a sink. No lock: the sink pointer is an atomic.
#include "syslib/cluster/cluster_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#ifdef KEMO_TEST_HOOKS
static std::atomic<void (*)(int, const char *)> s_logSink{nullptr};

void clusterTestSetLogSink(void (*sink)(int priority, const char *line)) { s_logSink.store(sink); }
#endif

void clusterLog(int priority, const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  syslog(priority, "%s", line);
#ifdef KEMO_TEST_HOOKS
  if (auto sink = s_logSink.load(); sink != nullptr) {
    sink(priority, line);
  }
#endif
}
