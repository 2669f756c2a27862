// Log lines of the platform stand-ins, in the server's line layout
// ("[time][id][LEVEL][message][module][function,line][process]"), so that a
// node's log reads as one format. Any thread; no lock (the process name is
// read once, the test sink is an atomic). Depends on nothing of the server.
#pragma once

#include <syslog.h>  // the priorities SLOG takes

// Writes one line for module (the stand-in's name, e.g. "rpm") at the syslog
// priority, naming the calling function and source line.
void slogWrite(const char *module, int priority, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// The one call form: SLOG("rpm", LOG_WARNING, "rpm: ...", ...).
#define SLOG(module, priority, ...) slogWrite((module), (priority), __FUNCTION__, __LINE__, __VA_ARGS__)

#ifdef KEMO_TEST_HOOKS
// While a sink is set every line goes to it (on the logging thread) instead
// of syslog(3); null restores syslog.
void slogTestSetSink(void (*sink)(int priority, const char *line));
#endif
