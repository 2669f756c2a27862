// Operating-system layer: sleeping, clocks, calendar fields, POSIX timers and
// the layer's syslog writer.
//
// Stateless apart from the test log sink (an atomic pointer); every function
// may be called from any thread.
#include "platform/druk_internal.h"
#include "platform/druk_os.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "syslib/boundstr/boundstr.h"

// Defined in every build, while its reader DRUK_TestChildCount exists only in test builds. It is
// atomic, so threads can use it without a lock.
std::atomic<uint64_t> g_drukChildCount{0};

#ifdef KEMO_TEST_HOOKS
static std::atomic<DrukLogSink> s_logSink{nullptr};

// The swap does not wait for calls in progress: a thread that has already loaded the old pointer
// may still call it. A sink must therefore stay callable after it is replaced; null sends lines
// back to syslog.
void DRUK_TestSetLogSink(DrukLogSink sink) { s_logSink.store(sink); }

uint64_t DRUK_TestChildCount() { return g_drukChildCount.load(); }
#endif

void DRUK_Syslog(int priority, const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  // A line too long for the buffer is still worth logging cut.
  (void)vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
#ifdef KEMO_TEST_HOOKS
  // Loaded once, so the null check and the call use the same pointer even if another thread swaps
  // the sink in between.
  DrukLogSink sink = s_logSink.load();
  if (sink != nullptr) {
    sink(priority, line);
    return;
  }
#endif
  // The text is already formatted. Passing it as an argument keeps a percent sign in it from being
  // read as a conversion again.
  syslog(priority, "%s", line);
}

// ---- sleeping ----------------------------------------------------------------

// A select on no descriptors: a signal ends the wait early, as callers expect.
static void sleepMicroseconds(uint64_t sec, uint64_t usec) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(usec);
  (void)select(0, nullptr, nullptr, nullptr, &tv);
}

// A tick is 10 ms. 150 ticks become 1 s plus 50 * 10000 = 500000 microseconds, so the second part
// stays below one million.
void DRUK_sleep(uint32_t ticks) {
  sleepMicroseconds(ticks / 100, static_cast<uint64_t>(ticks % 100) * 10000);
}

void DRUK_msleep(uint32_t ms) { sleepMicroseconds(ms / 1000, static_cast<uint64_t>(ms % 1000) * 1000); }

// ---- clocks ------------------------------------------------------------------

uint64_t DRUK_GetNanoSecond() {
  struct timespec ts;
  // On failure the result is 0, which DRUK_GetMilliSecond passes on as 0 ms.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    DRUK_Syslog(LOG_ERR, "Execute clock_gettime failed\n");
    return 0;
  }
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t DRUK_GetMilliSecond() { return DRUK_GetNanoSecond() / 1000000ULL; }

uint64_t DRUK_GetTime(uint64_t *out) {
  time_t now = time(nullptr);
  // The -1 of a failed time() becomes 0 here instead of a huge unsigned number.
  uint64_t seconds = now < 0 ? 0 : static_cast<uint64_t>(now);
  if (out != nullptr) {
    *out = seconds;
  }
  return seconds;
}

// The broken-down local time of t read back as if it were UTC: t plus the
// zone offset in force at t (daylight saving included). Returns false when
// the local time cannot be computed.
static bool shiftToLocal(int64_t t, int64_t *shifted) {
  time_t tt = static_cast<time_t>(t);
  struct tm local;
  if (localtime_r(&tt, &local) == nullptr) {
    // *shifted stays untouched, so a caller that preloaded it keeps the unshifted time.
    return false;
  }
  *shifted = static_cast<int64_t>(timegm(&local));
  return true;
}

// Preloads the result with UTC, so a failed conversion yields UTC; unlike
// DRUK_GetLocalTimeFromUtcTime, it logs nothing then.
int64_t DRUK_GetLocalTime(uint64_t *out) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t local = now;
  (void)shiftToLocal(now, &local);
  if (out != nullptr) {
    *out = static_cast<uint64_t>(local);
  }
  return local;
}

int64_t DRUK_GetLocalTimeFromUtcTime(int64_t t) {
  int64_t local = t;
  if (!shiftToLocal(t, &local)) {
    DRUK_Syslog(LOG_INFO, "%s: localtime_r fail\n", "DRUK_GetLocalTimeFromUtcTime");
    return t;
  }
  return local;
}

// The zone offset already includes daylight saving, so no further hour may be added here.
int64_t DRUK_GetDSTTimeFromUtcTime(int64_t t) { return DRUK_GetLocalTimeFromUtcTime(t); }

// A local time of exactly 0 is reported as -1; *out is written in either case.
int DRUK_GetDSTTime(int64_t *out) {
  int64_t local = DRUK_GetLocalTimeFromUtcTime(static_cast<int64_t>(time(nullptr)));
  if (out != nullptr) {
    *out = local;
  }
  return local == 0 ? -1 : 0;
}

// ---- calendar ----------------------------------------------------------------

static constexpr uint64_t SECONDS_PER_DAY = 86400;
// Bounds the year loop in DRUK_GmTime, which would otherwise run for a very long time on huge
// inputs. The year 5000 itself is still converted.
static constexpr int32_t CALENDAR_LAST_YEAR = 5000;

static bool isLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void DRUK_GmTime(const uint64_t *seconds, DrukTime *out) {
  if (out == nullptr) {
    return;
  }
  uint64_t t = seconds != nullptr ? *seconds : DRUK_GetTime(nullptr);
  // A set top bit means a negative signed time was passed in; -5 gives 1970-01-01 00:00:00.
  if (static_cast<int64_t>(t) < 0) {
    t = 0;
  }
  uint64_t days = t / SECONDS_PER_DAY;
  uint64_t rest = t % SECONDS_PER_DAY;
  // Must be computed before the loops below use up days. For 951782400, days is 11016 and (11016 +
  // 4) % 7 = 2, a Tuesday.
  out->weekday = static_cast<int32_t>((days + 4) % 7);  // 1970-01-01 was a Thursday
  out->hour = static_cast<int32_t>(rest / 3600);
  out->minute = static_cast<int32_t>(rest % 3600 / 60);
  out->second = static_cast<int32_t>(rest % 60);

  int32_t year = 1970;
  // Takes off whole years until the rest fits in one. 11016 days less the 10957 of 1970 to 1999
  // leaves 59 in 2000; the month loop takes 31 for January, and the remaining 28 is below
  // February's 29, giving 29 February.
  while (true) {
    uint64_t yearDays = isLeapYear(year) ? 366 : 365;
    if (days < yearDays) {
      break;
    }
    days -= yearDays;
    year++;
    // Tested after the increment, so 5001 is the first year refused. The whole struct is then
    // replaced, including the fields already filled above.
    if (year > CALENDAR_LAST_YEAR) {
      *out = DrukTime{1970, 1, 1, 0, 0, 0, 4};
      return;
    }
  }
  static constexpr int32_t monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t month = 0;
  // Stops at index 11 without a length check: days is below the year's length, so what is left
  // fits in December.
  while (month < 11) {
    uint64_t length = static_cast<uint64_t>(monthDays[month]) + (month == 1 && isLeapYear(year) ? 1 : 0);
    if (days < length) {
      break;
    }
    days -= length;
    month++;
  }
  out->year = year;
  out->month = month + 1;
  out->day = static_cast<int32_t>(days) + 1;
}

// Reads the fields as local time, then adds the zone offset back, so the result is the same fields
// counted as UTC. The weekday is ignored.
int64_t DRUK_mkTime(const DrukTime *time) {
  if (time == nullptr) {
    return -1;
  }
  struct tm fields = {};
  fields.tm_year = time->year - 1900;
  fields.tm_mon = time->month - 1;
  fields.tm_mday = time->day;
  fields.tm_hour = time->hour;
  fields.tm_min = time->minute;
  fields.tm_sec = time->second;
  // Lets mktime decide from the zone rules whether daylight saving applies. The 0 from the
  // initializer would claim standard time and put summer dates an hour off.
  fields.tm_isdst = -1;
  time_t utc = mktime(&fields);
  // Checked before the shift, which would turn the failure mark into an ordinary time, such as
  // 7199 in a zone two hours ahead.
  if (utc == static_cast<time_t>(-1)) {
    return -1;
  }
  return DRUK_GetLocalTimeFromUtcTime(static_cast<int64_t>(utc));
}

int DRUK_AscTime(uint64_t seconds, char *buffer, uint32_t size) {
  static constexpr const char *weekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (buffer == nullptr || size == 0) {
    return -1;
  }
  DrukTime t;
  DRUK_GmTime(&seconds, &t);
  // DRUK_GmTime keeps weekday in 0 to 6 and month in 1 to 12, so both lookups stay inside their
  // tables. A four-digit year makes 25 characters, so the buffer needs 26 bytes.
  int n = snprintf_s(buffer, size, size - 1, "%.3s %.3s %3d %02d:%02d:%02d %d", weekdays[t.weekday],
                     months[t.month - 1], t.day, t.hour, t.minute, t.second, t.year);
  return n < 0 ? -1 : 0;
}

// ---- POSIX timers ------------------------------------------------------------

static constexpr int DRUK_EINVAL = -22;
static constexpr clockid_t DRUK_TIMER_LAST_CLOCK = 3;

// Failures come in two forms: arguments refused here return DRUK_EINVAL, while a failing
// timer_create returns -1 and sets errno. A null event is passed on, as POSIX gives it a default
// meaning.
int DRUK_timer_create(clockid_t clockId, struct sigevent *event, timer_t *timerId) {
  if (timerId == nullptr || clockId < 0 || clockId > DRUK_TIMER_LAST_CLOCK) {
    DRUK_Syslog(LOG_EMERG, "DRUK_timer_create: invalid argument, clock id %d.\n", static_cast<int>(clockId));
    return DRUK_EINVAL;
  }
  return timer_create(clockId, event, timerId);
}

// A timer_t is the kernel's timer id and may be 0, so only pointers are checked.
int DRUK_timer_delete(timer_t timerId) { return timer_delete(timerId); }

// Only value is checked, because timer_settime accepts a null oldValue when the previous setting
// is not wanted.
int DRUK_timer_settime(timer_t timerId, int flags, const struct itimerspec *value,
                       struct itimerspec *oldValue) {
  if (value == nullptr) {
    DRUK_Syslog(LOG_EMERG, "DRUK_timer_settime: invalid argument.\n");
    return DRUK_EINVAL;
  }
  return timer_settime(timerId, flags, value, oldValue);
}

int DRUK_timer_gettime(timer_t timerId, struct itimerspec *value) {
  if (value == nullptr) {
    DRUK_Syslog(LOG_EMERG, "DRUK_timer_gettime: invalid argument.\n");
    return DRUK_EINVAL;
  }
  return timer_gettime(timerId, value);
}

int DRUK_timer_getoverrun(timer_t timerId) { return timer_getoverrun(timerId); }
