// Private to the operating-system layer (platform/druk_*.cpp): the layer's
// own syslog writer and the child-process counter the tests read.
//
// DRUK_Syslog may be called from any thread; the test sink it honours is an
// atomic pointer.
#pragma once

#include <syslog.h>

#include <atomic>
#include <cstdint>

// Formats one line and hands it to syslog at priority (LOG_INFO for most
// failures of the layer).
void DRUK_Syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Counts every child process the layer forks (read by tests).
extern std::atomic<uint64_t> g_drukChildCount;
