/*
 * Stand-in of the storage system's kernel logging module "naslog": writes the protocol layer's and pyx's
 * lines to the kernel log and holds the level and rate-limit globals, settable as module parameters. The
 * globals are plain ints read without a lock by every caller.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>
#include <linux/string.h>

#include "naslog.h"

int gLevel = NAS_LOG_DEBUG;
int gDebugLevel = 1;
int DebugHeadLevel = 1;
unsigned int gPrintMod = NAS_PRINT_MOD_PROTO;
int gLogRateLimitSwitch = 1;
int gLogRateLimitLevel = NAS_LOG_WARN;
EXPORT_SYMBOL(gLevel);
EXPORT_SYMBOL(gDebugLevel);
EXPORT_SYMBOL(DebugHeadLevel);
EXPORT_SYMBOL(gPrintMod);
EXPORT_SYMBOL(gLogRateLimitSwitch);
EXPORT_SYMBOL(gLogRateLimitLevel);
module_param_named(level, gLevel, int, 0644);
module_param_named(debug_level, gDebugLevel, int, 0644);
module_param_named(print_mod, gPrintMod, uint, 0644);
module_param_named(ratelimit, gLogRateLimitSwitch, int, 0644);
module_param_named(ratelimit_level, gLogRateLimitLevel, int, 0644);

/* The function whose debug switch is on (empty: none). */
static char s_debugFunc[64];
module_param_string(debug_func, s_debugFunc, sizeof(s_debugFunc), 0644);

void nas_log(const char *module, const char *level, const char *func, int line, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_INFO "[%s][%s] %s:%d %pV\n", module, level, func, line, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(nas_log);

int naslog_func_debug_flag(const char *func, int line)
{
	return s_debugFunc[0] && func && strcmp(s_debugFunc, func) == 0;
}
EXPORT_SYMBOL(naslog_func_debug_flag);

void DBG_Log(int module, int level, const char *func, int line, int flags, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_INFO "[%d][%d] %s:%d %pV\n", module, level, func, line, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(DBG_Log);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in kernel logging module");
