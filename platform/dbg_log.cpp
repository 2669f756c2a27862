// Logging core: the level and group filters, the fixed line layout and the
// per-call-site token buckets.
//
// Runs on every thread of the process. The only lock is the spin lock of the
// module's log group, held for a few comparisons; syslog writes happen after
// it is released. Nothing is formatted before a line has passed every filter.
#include "platform/dbg_log.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/druk_os.h"
#include "platform/log_config.h"
#include "syslib/boundstr/boundstr.h"

// Shares its index with kLevelPriority below, so a new level needs an entry in both tables and a
// higher bound in log_line_v, which rejects other values before either table is read.
const char *const g_aszLogLevelName[6] = {"", "CRI", "ERR", "WARN", "INFO", "DBG"};

namespace {

// syslog priority of each level; level 0 is never written.
constexpr int kLevelPriority[6] = {-1, LOG_EMERG, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_DEBUG};

// Larger than the 33 bytes a cut name needs: kFuncNameMax characters and the terminator.
constexpr size_t kFuncNameBuf = 48;
constexpr size_t kFuncNameMax = 32;
constexpr size_t kMessageBuf = 160;
constexpr size_t kProcessNameBuf = 256;
constexpr int64_t kSecondsPerDay = 86400;
constexpr const char *kRateLimitTag = "___ratelimit3";

}  // namespace

#ifdef KEMO_TEST_HOOKS
enum : int { CLOCK_MODE_REAL = 0, CLOCK_MODE_TEST = 1, CLOCK_MODE_FAIL = 2 };
static std::atomic<DbgSyslogSink> s_syslogSink{nullptr};
static std::atomic<int> s_clockMode{CLOCK_MODE_REAL};
static std::atomic<uint64_t> s_testClockNs{0};

void DBG_TestSetSyslogSink(DbgSyslogSink sink) { s_syslogSink.store(sink); }
void DBG_TestSetClock(uint64_t nanoSeconds) {
  // The time is stored before the mode, so a thread that sees CLOCK_MODE_TEST also sees the time
  // set with it.
  s_testClockNs.store(nanoSeconds);
  s_clockMode.store(CLOCK_MODE_TEST);
}
// Passing false returns to the test clock at its last set time, not to the real one;
// DBG_TestUseRealClock does that.
void DBG_TestFailClock(bool failing) { s_clockMode.store(failing ? CLOCK_MODE_FAIL : CLOCK_MODE_TEST); }
void DBG_TestUseRealClock() { s_clockMode.store(CLOCK_MODE_REAL); }
#endif

// Written once under s_processNameOnce and only read afterwards, so readers need no lock once
// pthread_once has returned.
static char s_processName[kProcessNameBuf];
static pthread_once_t s_processNameOnce = PTHREAD_ONCE_INIT;

void DBG_WriteSyslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
#ifdef KEMO_TEST_HOOKS
  DbgSyslogSink sink = s_syslogSink.load();
  if (sink != nullptr) {
    // The sink gets at most 1023 characters; longer text is cut here.
    char text[1024];
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    sink(priority, text);
    return;
  }
#endif
  vsyslog(priority, format, ap);
  va_end(ap);
}

// The monotonic clock of the core, as clock_gettime: 0, or -1 with errno.
static int dbg_clock_gettime(struct timespec *ts) {
#ifdef KEMO_TEST_HOOKS
  int mode = s_clockMode.load();
  if (mode == CLOCK_MODE_FAIL) {
    errno = EINVAL;
    return -1;
  }
  if (mode == CLOCK_MODE_TEST) {
    // Splits the count as clock_gettime would: 1500000000 gives 1 s and 500000000 ns.
    uint64_t ns = s_testClockNs.load();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return 0;
  }
#endif
  return clock_gettime(CLOCK_MONOTONIC, ts);
}

// Monotonic nanoseconds for the call-site buckets (0 when the clock fails).
static uint64_t dbg_now_nanosecond() {
#ifdef KEMO_TEST_HOOKS
  int mode = s_clockMode.load();
  if (mode == CLOCK_MODE_FAIL) return 0;
  if (mode == CLOCK_MODE_TEST) return s_testClockNs.load();
#endif
  return DRUK_GetNanoSecond();
}

// ---- group limit ----------------------------------------------------------------

namespace {

// Reports decided under the group's spin lock, written once it is released.
struct GroupReports {
  // Three slots cover the worst case of one decision, such as a period summary followed by two
  // failed clock reads. Each text is cut at 191 characters.
  int count = 0;
  struct {
    int priority;
    char text[192];
  } item[3];
};

}  // namespace

static void group_report(GroupReports *reports, int priority, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void group_report(GroupReports *reports, int priority, const char *format, ...) {
  if (reports->count == 3) return;
  auto &item = reports->item[reports->count++];
  item.priority = priority;
  va_list ap;
  va_start(ap, format);
  vsnprintf(item.text, sizeof item.text, format, ap);
  va_end(ap);
}

static void group_report_clock_failure(GroupReports *reports, int err) {
  group_report(reports, LOG_ERR,
               "Execute clock_gettime failed, errno is %d.Print limit can not take effect.[%s].\n", err,
               kRateLimitTag);
}

// A zero time means "not set" in the group's fields: no period running, or no burst begun.
static bool ts_is_zero(const struct timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// Sets *field to the clock; a failed read is reported and leaves it as it was.
static void group_stamp(struct timespec *field, GroupReports *reports) {
  struct timespec t;
  if (dbg_clock_gettime(&t) != 0) {
    group_report_clock_failure(reports, errno);
    return;
  }
  *field = t;
}

// Decides under the group's lock whether the line passes; 1 suppresses it.
static int group_limit_locked(LogGroupLimit *g, const char *pidName, GroupReports *reports) {
  // An interval of 0 days turns the group's limit off, and no counter moves.
  if (g->interval == 0) return 0;
  // The first line after start-up or after a rollover opens the period. If the clock fails here or
  // just below, the line passes uncounted, so a broken clock never silences a module.
  if (ts_is_zero(g->periodStart)) {
    struct timespec t;
    if (dbg_clock_gettime(&t) != 0) {
      group_report_clock_failure(reports, errno);
      return 0;
    }
    g->periodStart = t;
    g->lastReport = t;
  }
  struct timespec now;
  if (dbg_clock_gettime(&now) != 0) {
    group_report_clock_failure(reports, errno);
    return 0;
  }

  // The comparison is strict and in whole seconds: with interval 1 and a start at second 1000, the
  // period is over from second 87401. It is noticed only when a line arrives, so the summary of
  // suppressed lines waits for that line.
  if (now.tv_sec > g->periodStart.tv_sec + static_cast<int64_t>(g->interval) * kSecondsPerDay) {
    if (g->suppressed != 0) {
      // Whole days, rounded down: 200000 elapsed seconds are reported as 2 days.
      auto days = static_cast<uint32_t>((now.tv_sec - g->periodStart.tv_sec) / kSecondsPerDay);
      group_report(reports, LOG_WARNING, "%s: %d callbacks suppressed in %u days[%s].\n", pidName,
                   static_cast<int>(g->suppressed), days, kRateLimitTag);
    }
    // The line that ends the old period is still judged below, against these fresh counters.
    // periodStart stays zero until the next line, which sets the new start.
    g->burstLeft = g->burst;
    g->periodStart = {};
    g->lastReport = {};
    g->printed = 0;
    g->suppressed = 0;
    g->burstStart = {};
  } else if (!ts_is_zero(g->burstStart) &&
             now.tv_sec > g->burstStart.tv_sec + static_cast<int64_t>(g->resume)) {
    // More than resume seconds after the burst began, the whole burst is available again. printed
    // and suppressed are kept, since they count over the whole period.
    g->burstStart = {};
    g->burstLeft = g->burst;
  }

  if (g->num != 0 && g->printed < g->num) {
    g->printed++;
    group_stamp(&g->lastReport, reports);
    return 0;
  }
  if (g->burstLeft == 0) {
    g->suppressed++;
    // Reports the period's first suppressed line, then another only when at least 86400 seconds
    // separate it from lastReport. Passing lines move lastReport too, so the wait runs from the
    // latest line printed or reported.
    if (g->suppressed == 1 || now.tv_sec > g->lastReport.tv_sec + kSecondsPerDay - 1) {
      group_stamp(&g->lastReport, reports);
      group_report(reports, LOG_WARNING, "%s: %d callbacks suppressed[%s].\n", pidName,
                   static_cast<int>(g->suppressed), kRateLimitTag);
    }
    return 1;
  }
  // Only the first line taken from a full burst stamps its start; the resume time counts from
  // there, not from the line that empties it.
  if (g->burstLeft == g->burst && ts_is_zero(g->burstStart)) group_stamp(&g->burstStart, reports);
  g->printed++;
  g->burstLeft--;
  group_stamp(&g->lastReport, reports);
  return 0;
}

// 1 when the module's log group suppresses the line, 0 when it passes.
static int is_print_full(LogModuleConfig *record) {
  if (record == nullptr) return 0;
  // The acquire load makes the group's fields visible as they were before a release store of this
  // pointer.
  LogGroupLimit *g = record->group.load(std::memory_order_acquire);
  if (g == nullptr) return 0;
  GroupReports reports;
  int full;
  {
    // The guard's scope ends before the loop below, so no other thread spins on the lock during a
    // syslog write.
    LogSpinGuard guard(&g->lock);
    full = group_limit_locked(g, record->pid_name, &reports);
  }
  for (int i = 0; i < reports.count; ++i) {
    // The text is already formatted and contains the module name, so it goes through "%s" and a
    // percent sign in it is not read as a conversion.
    DBG_WriteSyslog(reports.item[i].priority, "%s", reports.item[i].text);
  }
  return full;
}

// ---- line layout ------------------------------------------------------------------

// The name as passed when it has at most 32 characters, else its first 29,
// "..", and its last character, built in buffer (kFuncNameBuf bytes).
static const char *DBG_GetTruncFuncName(const char *name, char *buffer) {
  size_t len = strlen(name);
  // The result may be name itself or buffer, so both must outlive its use.
  if (len <= kFuncNameMax) return name;
  errno_t err = strncpy_s(buffer, kFuncNameBuf, name, kFuncNameMax - 3);
  if (err != EOK_S) {
    DBG_WriteSyslog(LOG_ERR, "Execute strncpy_s failed, err is %d in %s func, %d line.\n", err,
                    "DBG_GetTruncFuncName", 447);
    return name;
  }
  // Overwrites the terminator after the 29 copied characters. A 40-character name keeps characters
  // 0 to 28, then two dots at 29 and 30 and its last character at 31, 32 in all.
  buffer[kFuncNameMax - 3] = '.';
  buffer[kFuncNameMax - 2] = '.';
  buffer[kFuncNameMax - 1] = name[len - 1];
  buffer[kFuncNameMax] = '\0';
  return buffer;
}

// The base name of the program's executable, or "<pid>" when the link of
// the own process cannot be read.
static void __get_process_name(char *buffer, size_t size) {
  if (size == 0) {
    fputs("__get_process_name:length of outbuf is 0!", stdout);
    return;
  }
  int pid = static_cast<int>(getpid());
  char linkPath[64];
  char target[kProcessNameBuf];
  // Stays -1 if the link path cannot be built, which leads to the "<pid>" fallback just as a
  // failed readlink does.
  ssize_t n = -1;
  if (snprintf_s(linkPath, sizeof linkPath, sizeof linkPath - 1, "/proc/%d/exe", pid) < 0) {
    DBG_WriteSyslog(LOG_ERR, "Execute snprintf_s failed, err is %d in %s func, %d line.\n", -1,
                    "__get_process_name", 189);
  } else {
    // readlink adds no terminator, so one byte is kept free for the one written below.
    n = readlink(linkPath, target, sizeof target - 1);
  }
  if (n > 0) {
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    const char *base = slash != nullptr ? slash + 1 : target;
    errno_t err = strncpy_s(buffer, size, base, size - 1);
    if (err != EOK_S) {
      DBG_WriteSyslog(LOG_ERR, "Execute strncpy_s failed, err is %d in %s func, %d line.\n", err,
                      "__get_process_name", 212);
    }
    return;
  }
  if (snprintf_s(buffer, size, size - 1, "<%d>", pid) < 0) {
    DBG_WriteSyslog(LOG_ERR, "Execute snprintf_s failed, err is %d in %s func, %d line.\n", -1,
                    "__get_process_name", 201);
  }
}

// pthread_once takes a function without arguments, hence this wrapper.
static void fill_process_name() { __get_process_name(s_processName, sizeof s_processName); }

// level indexes two tables unchecked, so the caller must have limited it to 0 to 5.
static void __output_log(int32_t level, uint64_t id, const char *message, const LogModuleConfig *record,
                         uint32_t pid, const char *funcName, int32_t line, bool withProcessId) {
  // Zeroed first, so a failed clock read prints the stamp as 0.000000 and the line is still
  // written. The clock is monotonic, so the stamp is not the time of day.
  struct timespec now = {};
  (void)dbg_clock_gettime(&now);
  int priority = kLevelPriority[level];
  // Level 0 passes the level filter in log_line_v and is stopped here.
  if (priority < 0) return;

  char pidText[16];
  const char *moduleName = pidText;
  // A module without a record or a name is shown by its number, for example "<603>".
  if (record != nullptr && record->pid_name[0] != '\0') {
    moduleName = record->pid_name;
  } else if (snprintf_s(pidText, sizeof pidText, sizeof pidText - 1, "<%u>", pid) < 0) {
    DBG_WriteSyslog(LOG_ERR, "Execute snprintf_s failed, err is %d in %s func, %d line [%s,%d].\n", -1,
                    funcName, line, "__output_log", 346);
  }

  pthread_once(&s_processNameOnce, fill_process_name);
  const char *process = s_processName;
  char processWithId[kProcessNameBuf + 16];
  // The id is read for each line, while the name stays as cached by the first line logged.
  if (withProcessId) {
    snprintf_s(processWithId, sizeof processWithId, sizeof processWithId - 1, "%s,%d", s_processName,
               static_cast<int>(getpid()));
    process = processWithId;
  }

  // Nanoseconds are cut to microseconds: 12 s and 345678901 ns print as "[   12.345678]".
  DBG_WriteSyslog(priority, "[%5lu.%06lu][%lx][%s][%s][%s][%s,%d][%s]\n",
                  static_cast<unsigned long>(now.tv_sec), static_cast<unsigned long>(now.tv_nsec / 1000),
                  static_cast<unsigned long>(id), g_aszLogLevelName[level], message, moduleName, funcName,
                  line, process);
}

// The line id: module id and the code's low 16 bits, in 32 bits, under the
// fixed mark 0x15 at bit 44.
static uint64_t log_line_id(uint32_t pid, uint32_t code) {
  // Module 603 (0x25b) with code 258 (0x102) gives 0x25b0102, printed with the mark as
  // 15000025b0102. Bits of pid above the low 16 are shifted out.
  uint32_t low = (pid << 16) | (code & 0xFFFFu);
  return static_cast<uint64_t>(low) | (static_cast<uint64_t>(0x15) << 44);
}

static void log_line_v(bool withProcessId, uint32_t pid, int32_t level, const char *funcName, int32_t line,
                       uint32_t code, const char *format, va_list ap) {
  // Must come before the record lookup and the level reads, which depend on the loaded
  // configuration.
  zun_debug_module_init();
  LogModuleConfig *record = search_pid_conf(pid);
  // As unsigned, a negative level becomes a huge number, so one comparison rejects both ends.
  if (static_cast<uint32_t>(level) > LOG_LEVEL_DBG) return;

  uint8_t effective = DBG_GetPidLevel(pid);
  // Stored before the default is applied, so the record keeps 0 for a module without a level of
  // its own.
  if (record != nullptr) record->level.store(effective, std::memory_order_relaxed);
  if (effective == 0) effective = DBG_GetDefaultLevel();
  if (level > effective) return;
  // Comes after the level check, so lines dropped by level use up none of the group's allowance.
  if (is_print_full(record) != 0) return;

  char cutName[kFuncNameBuf];
  const char *name = DBG_GetTruncFuncName(funcName, cutName);
  char message[kMessageBuf];
  int rc = vsnprintf_s(message, sizeof message, sizeof message - 1, format, ap);
  message[sizeof message - 1] = '\0';
  // The line is replaced by this notice, though the group has already counted it as printed.
  if (rc < 0) {
    if (withProcessId) {
      DBG_WriteSyslog(LOG_INFO, "vsnprintf_s fail, err is %d in %s func, %d line [%s,%d].\n", rc, name, line,
                      "DRUK_log", 1077);
    } else {
      DBG_WriteSyslog(LOG_INFO, "DBG_Log: vsnprintf_s fail, err is %d in %s func, %d line [%s,%d].\n", rc,
                      name, line, "DBG_Log", 1033);
    }
    return;
  }
  __output_log(level, log_line_id(pid, code), message, record, pid, name, line, withProcessId);
}

void DBG_Log(uint32_t pid, int32_t level, const char *funcName, int32_t line, uint32_t code,
             const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // ap is consumed by the single formatting call in log_line_v and must not be read again here.
  log_line_v(false, pid, level, funcName, line, code, format, ap);
  va_end(ap);
}

void DRUK_log(uint32_t pid, int32_t level, const char *funcName, int32_t line, uint32_t code,
              const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_line_v(true, pid, level, funcName, line, code, format, ap);
  va_end(ap);
}

// ---- per-call-site buckets ------------------------------------------------------------

int DBG_LimitSiteAdmit(DbgLimitSite *site, uint64_t cost, uint32_t *missed) {
  // One token returns per elapsed second, up to the cap. ulLast starts at 0, so the first visit
  // adds the whole clock value and is clipped to the cap. With cap 10 and cost 5, two lines pass
  // in one second, a third is suppressed, and a visit 5 seconds later passes with *missed at 1.
  uint64_t now = dbg_now_nanosecond() / 1000000000ULL;
  uint64_t toks =
      site->ulToks.load(std::memory_order_relaxed) + now - site->ulLast.load(std::memory_order_relaxed);
  uint64_t maxToks = site->ulMaxToks.load(std::memory_order_relaxed);
  if (toks > maxToks) toks = maxToks;
  int admit;
  // A cost above the cap can never be met, so such a site would write nothing.
  if (toks < cost) {
    // The atomic add pairs with the exchange below, which reads and clears in one step, so a miss
    // counted meanwhile by another thread goes into this report or a later one.
    site->uiMissed.fetch_add(1, std::memory_order_relaxed);
    *missed = 0;
    admit = 0;
  } else {
    *missed = site->uiMissed.exchange(0, std::memory_order_relaxed);
    toks -= cost;
    admit = 1;
  }
  // Saved on suppressed visits too: the seconds just credited stay in the bucket, and moving
  // ulLast keeps them from being credited twice.
  site->ulToks.store(toks, std::memory_order_relaxed);
  site->ulLast.store(now, std::memory_order_relaxed);
  return admit;
}
