/*
 * The storage system's kernel logging module (stand-in module "naslog"), as the patches see it: the line
 * writers, the per-function debug switch and the level and rate-limit globals. The globals are written by
 * the module's control interface and read without a lock by every caller (READ_ONCE).
 */
#ifndef NASLOG_H
#define NASLOG_H

#include "klp_env.h"

/* Levels of a line; a higher number is more severe. */
enum nas_log_level { NAS_LOG_DEBUG = 0, NAS_LOG_INFO = 1, NAS_LOG_WARN = 2, NAS_LOG_ERROR = 3 };

/* gPrintMod bit of the protocol layer ("NAS_PROTO"). */
#define NAS_PRINT_MOD_PROTO 0x1u

extern int gLevel;                 /* lines below this level are not printed */
extern int gDebugLevel;            /* debug lines print only while this is at least DebugHeadLevel */
extern int DebugHeadLevel;
extern unsigned int gPrintMod;     /* one bit per module that may print */
extern int gLogRateLimitSwitch;    /* non-zero: sites at or above gLogRateLimitLevel are rate limited */
extern int gLogRateLimitLevel;

/* Writes one line "[module][level] function:line text". */
void nas_log(const char *module, const char *level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* Non-zero when the debug switch of func (at line) is on: the line is then written whatever the limits. */
int naslog_func_debug_flag(const char *func, int line);

/* The numbered-module writer: module id, level, function, line, flags, format. */
void DBG_Log(int module, int level, const char *func, int line, int flags, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

/*
 * Token-bucket counters of one log call site, counted in jiffies. Shared by every caller of the site
 * without a lock: they only decide how many lines print, so every field is read and written once per use.
 */
struct nas_log_ratelimit {
  unsigned long tokens;
  unsigned long last;
  unsigned long long suppressed;
};

#endif /* NASLOG_H */
