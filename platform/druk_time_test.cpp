// Tests of the operating-system layer's clocks, sleeps, calendar fields and
// timers. Single-threaded; time-zone cases set TZ for the test's duration.
#include "platform/druk_os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// A zero timeout must make select return at once, not block as a null one would. The 100 ms limit
// leaves room for a busy machine.
TEST(DrukSleep, ZeroTicksReturnsAtOnce) {
  uint64_t start = DRUK_GetNanoSecond();
  DRUK_sleep(0);
  EXPECT_LT(DRUK_GetNanoSecond() - start, 100'000'000ULL);
}

// 150 ticks are 1.5 s, so both the seconds and the remainder are exercised. The lower limit allows
// 10 ms of slack, the upper one a slow scheduler.
TEST(DrukSleep, TickIsTenMilliseconds) {
  uint64_t start = DRUK_GetMilliSecond();
  DRUK_sleep(150);
  uint64_t elapsed = DRUK_GetMilliSecond() - start;
  EXPECT_GE(elapsed, 1490U);
  EXPECT_LT(elapsed, 3000U);
}

TEST(DrukSleep, MillisecondSleepWaitsAtLeastThatLong) {
  uint64_t start = DRUK_GetNanoSecond();
  DRUK_msleep(1020);  // crosses a whole second: both parts of the wait count
  EXPECT_GE(DRUK_GetNanoSecond() - start, 1'020'000'000ULL);
}

// The millisecond read lies between two nanosecond reads of the same clock, so the limits hold
// however long the thread is paused.
TEST(DrukClock, MillisecondsFollowTheMonotonicNanoseconds) {
  uint64_t ns1 = DRUK_GetNanoSecond();
  uint64_t ms = DRUK_GetMilliSecond();
  uint64_t ns2 = DRUK_GetNanoSecond();
  // 0 is the failure value; without this check, three failed reads would satisfy both limits
  // below.
  EXPECT_NE(ns1, 0U);
  EXPECT_LE(ns1 / 1000000, ms);
  EXPECT_LE(ms, ns2 / 1000000);
}

TEST(DrukClock, WallClockIsStoredInOut) {
  uint64_t out = 0;
  uint64_t now = DRUK_GetTime(&out);
  EXPECT_EQ(now, out);
  // The two clock reads may fall in different seconds, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 2.0);
}

struct GmTimeCase {
  uint64_t seconds;
  DrukTime expected;
};

TEST(DrukGmTime, CalendarFieldsOfKnownDates) {
  const GmTimeCase cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 4}},
      {951782400, {2000, 2, 29, 0, 0, 0, 2}},
      {951868799, {2000, 2, 29, 23, 59, 59, 2}},
      {978307199, {2000, 12, 31, 23, 59, 59, 0}},
      {4107542400, {2100, 3, 1, 0, 0, 0, 1}},  // 2100 is not a leap year
      {95617583999, {4999, 12, 31, 23, 59, 59, 2}},
      {95649120000, {1970, 1, 1, 0, 0, 0, 4}},                // beyond the year 5000
      {static_cast<uint64_t>(-5), {1970, 1, 1, 0, 0, 0, 4}},  // negative taken as 0
  };
  for (const GmTimeCase &c : cases) {
    DrukTime t;
    // Makes a field that DRUK_GmTime leaves unwritten show up in the memcmp, which compares every
    // byte of the struct.
    memset(&t, 0xff, sizeof(t));
    DRUK_GmTime(&c.seconds, &t);
    EXPECT_EQ(memcmp(&t, &c.expected, sizeof(t)), 0)
        << c.seconds << " gave " << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":"
        << t.minute << ":" << t.second << " wd " << t.weekday;
  }
}

TEST(DrukGmTime, AgreesWithTheCLibraryOverManyYears) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. The range ends
  // with the last second of 4999.
  std::mt19937_64 rng(20240229);
  std::uniform_int_distribution<uint64_t> dist(0, 95617583999ULL);
  for (int i = 0; i < 20000; i++) {
    uint64_t s = dist(rng);
    DrukTime t;
    DRUK_GmTime(&s, &t);
    time_t tt = static_cast<time_t>(s);
    struct tm ref;
    ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
    ASSERT_EQ(t.year, ref.tm_year + 1900) << s;
    ASSERT_EQ(t.month, ref.tm_mon + 1) << s;
    ASSERT_EQ(t.day, ref.tm_mday) << s;
    ASSERT_EQ(t.hour, ref.tm_hour) << s;
    ASSERT_EQ(t.minute, ref.tm_min) << s;
    ASSERT_EQ(t.second, ref.tm_sec) << s;
    ASSERT_EQ(t.weekday, ref.tm_wday) << s;
  }
}

// Compares only the date, since the clock may advance between the two reads.
TEST(DrukGmTime, NullSecondsMeansNow) {
  uint64_t before = DRUK_GetTime(nullptr);
  DrukTime t;
  DRUK_GmTime(nullptr, &t);
  DrukTime ref;
  DRUK_GmTime(&before, &ref);
  EXPECT_EQ(t.year, ref.year);
  EXPECT_EQ(t.month, ref.month);
  EXPECT_EQ(t.day, ref.day);
}

TEST(DrukAscTime, FormatsWeekdayMonthPaddedDayTimeAndYear) {
  char buffer[64];
  ASSERT_EQ(DRUK_AscTime(0, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "Thu Jan   1 00:00:00 1970");
  // 3723 seconds are 1 h, 2 min and 3 s. The day is padded to three columns, hence two spaces
  // before 29.
  ASSERT_EQ(DRUK_AscTime(951782400 + 3723, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "Tue Feb  29 01:02:03 2000");
  EXPECT_EQ(DRUK_AscTime(0, buffer, 10), -1);
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char *tz) {
    const char *old = getenv("TZ");
    m_had = old != nullptr;
    if (m_had) {
      // Copied, because the setenv below may invalidate the pointer getenv returned.
      m_old = old;
    }
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so the change is applied explicitly,
    // here and on restoring.
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so the destructor can unset it again.
  bool m_had = false;
  std::string m_old;
};

TEST(DrukLocalTime, ShiftsByTheZoneOffset) {
  struct Case {
    const char *tz;
    int64_t offset;
  };
  // POSIX zone strings count hours west of UTC, so the sign is reversed: ABC-2 is two hours ahead,
  // +7200 s.
  const Case cases[] = {{"UTC0", 0}, {"ABC-2", 7200}, {"ABC+5", -18000}, {"ABC-5:30", 19800}};
  for (const Case &c : cases) {
    // Lives for one round, so TZ is restored before the next zone is set.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(DRUK_GetLocalTimeFromUtcTime(1000000), 1000000 + c.offset) << c.tz;
    uint64_t out = 0;
    int64_t local = DRUK_GetLocalTime(&out);
    EXPECT_EQ(static_cast<uint64_t>(local), out);
    EXPECT_NEAR(static_cast<double>(local - static_cast<int64_t>(time(nullptr))),
                static_cast<double>(c.offset), 2.0)
        << c.tz;
    // The weekday 0 is wrong for this Tuesday and must not affect the result.
    DrukTime fields = {2000, 2, 29, 12, 0, 0, 0};
    EXPECT_EQ(DRUK_mkTime(&fields), 951825600) << c.tz;  // local fields read back as UTC
  }
}

TEST(DrukLocalTime, DaylightSavingIsPartOfTheShift) {
  // Standard time is UTC+1. DEF, one hour further ahead, runs from the last Sunday of March to the
  // last Sunday of October, so January shifts by 3600 and July by 7200.
  ScopedTimeZone zone("ABC-1DEF,M3.5.0,M10.5.0/3");
  EXPECT_EQ(DRUK_GetLocalTimeFromUtcTime(946684800), 946684800 + 3600);  // January
  EXPECT_EQ(DRUK_GetDSTTimeFromUtcTime(962409600), 962409600 + 7200);    // July
}

TEST(DrukTimer, RefusesNullArgumentsAndUnknownClocks) {
  timer_t id;
  struct itimerspec spec = {};
  // 4 is one past the highest clock id accepted.
  EXPECT_EQ(DRUK_timer_create(4, nullptr, &id), -22);
  EXPECT_EQ(DRUK_timer_create(CLOCK_MONOTONIC, nullptr, nullptr), -22);
  struct sigevent ev = {};
  // No signal is sent on expiry; the default would be SIGALRM, which ends the process if
  // unhandled.
  ev.sigev_notify = SIGEV_NONE;
  ASSERT_EQ(DRUK_timer_create(CLOCK_MONOTONIC, &ev, &id), 0);
  EXPECT_EQ(DRUK_timer_settime(id, 0, nullptr, nullptr), -22);
  EXPECT_EQ(DRUK_timer_gettime(id, nullptr), -22);
  // Long enough not to expire during the test, so the remaining time stays above 90 s and no
  // overrun is counted.
  spec.it_value.tv_sec = 100;
  EXPECT_EQ(DRUK_timer_settime(id, 0, &spec, nullptr), 0);
  struct itimerspec now = {};
  EXPECT_EQ(DRUK_timer_gettime(id, &now), 0);
  EXPECT_GT(now.it_value.tv_sec, 90);
  EXPECT_EQ(DRUK_timer_getoverrun(id), 0);
  EXPECT_EQ(DRUK_timer_delete(id), 0);
}

}  // namespace
