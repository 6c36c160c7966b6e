// Calendar conversions, the virtual clock (shared by the board's processes),
// Sleep and the tick count.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <ctime>

#include "board_fixture.h"
#include "host.h"

namespace {

// Leaves wDayOfWeek at 0; the conversion to a file time ignores that field, and the weekdays the
// tests expect come from converting back.
SYSTEMTIME Make(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y);
  st.wMonth = WORD(mo);
  st.wDay = WORD(d);
  st.wHour = WORD(h);
  st.wMinute = WORD(mi);
  st.wSecond = WORD(s);
  st.wMilliseconds = WORD(ms);
  return st;
}

// Joins the two halves into one count of 100 ns units since 1601, so that tests can add to it;
// FILETIME itself is only a pair of 32-bit words.
uint64_t ToTicks(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

SYSTEMTIME FromTicks(uint64_t ticks) {
  // The cast keeps the low 32 bits and the shift supplies the high ones, the reverse of ToTicks.
  FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
  return st;
}

std::string Show(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return buf;
}

// One second in 100 ns units.
constexpr uint64_t kSecond = 10000000;

}  // namespace

TEST(Calendar, AddingSecondsCrossesDaysMonthsAndYears) {
  struct Case {
    SYSTEMTIME from;
    int seconds;
    const char* expected;
  } cases[] = {
      {Make(2026, 6, 15, 23, 59, 50), 20, "2026-06-16 00:00:10.000 dow 2"},
      {Make(2026, 12, 31, 23, 59, 45), 20, "2027-01-01 00:00:05.000 dow 5"},
      {Make(2024, 2, 28, 23, 59, 50), 20, "2024-02-29 00:00:10.000 dow 4"},  // leap year
      {Make(2024, 2, 29, 23, 59, 50), 20, "2024-03-01 00:00:10.000 dow 5"},
      {Make(2026, 2, 28, 23, 59, 50), 20, "2026-03-01 00:00:10.000 dow 0"},  // common year
      {Make(2100, 2, 28, 23, 59, 59), 1, "2100-03-01 00:00:00.000 dow 1"},   // century, not leap
      {Make(2000, 2, 28, 23, 59, 59), 1, "2000-02-29 00:00:00.000 dow 2"},   // 400th year, leap
      {Make(1601, 1, 1, 0, 0, 0), 0, "1601-01-01 00:00:00.000 dow 1"},      // the epoch
      {Make(1970, 1, 1, 0, 0, 0, 999), 0, "1970-01-01 00:00:00.999 dow 4"},
      {Make(2026, 12, 20, 12, 0, 0), 0, "2026-12-20 12:00:00.000 dow 0"},
      {Make(2026, 4, 30, 23, 59, 59, 500), 1, "2026-05-01 00:00:00.500 dow 5"},
  };
  // Each case goes through both conversions: to ticks, plus the seconds, and back. The weekday is
  // part of the text compared, so a correct date with a wrong weekday fails as well.
  for (const auto& c : cases) EXPECT_EQ(Show(FromTicks(ToTicks(c.from) + c.seconds * kSecond)), c.expected)
      << Show(c.from) << " + " << c.seconds;
  // Known absolute values: the Unix epoch is 11644473600 s after 1601.
  EXPECT_EQ(ToTicks(Make(1970, 1, 1, 0, 0, 0)), 116444736000000000ull);
}

TEST(Calendar, EveryDayOfFourCenturiesRoundTrips) {
  // Day by day across 1999..2401: the date, the weekday and the day count agree.
  uint64_t ticks = ToTicks(Make(1999, 1, 1, 6, 30, 0));
  // Read once from the conversion and from then on counted by the test itself, modulo 7, which
  // makes it an independent check on each later day.
  int weekday = FromTicks(ticks).wDayOfWeek;  // 1999-01-01 was a Friday
  EXPECT_EQ(weekday, 5);
  SYSTEMTIME previous = FromTicks(ticks);
  // 146097 days are one full Gregorian cycle, 400 * 365 + 97 leap days, so the walk meets ordinary
  // leap years, centuries without a leap day and the 400th year with one.
  for (int day = 1; day < 146097 + 366; ++day) {
    ticks += 86400 * kSecond;
    SYSTEMTIME st = FromTicks(ticks);
    weekday = (weekday + 1) % 7;
    ASSERT_EQ(st.wDayOfWeek, weekday) << Show(st);
    ASSERT_EQ(ToTicks(st), ticks) << Show(st);
    bool nextDay = st.wDay == previous.wDay + 1 && st.wMonth == previous.wMonth && st.wYear == previous.wYear;
    // Accepts the 1st of the following month after any day, so it does not prove that the month
    // had its full length; for February the check on 1 March does that.
    bool nextMonth = st.wDay == 1 && (st.wMonth == previous.wMonth + 1 || (st.wMonth == 1 && previous.wMonth == 12));
    ASSERT_TRUE(nextDay || nextMonth) << Show(previous) << " -> " << Show(st);
    if (st.wDay == 1 && st.wMonth == 3) {
      int y = st.wYear;
      bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      ASSERT_EQ(previous.wDay, leap ? 29 : 28) << y;
    }
    previous = st;
  }
}

TEST(Calendar, InvalidFieldsAreRefused) {
  // Each entry has one thing wrong, so a missing check cannot hide behind another. The last is a
  // real date, but lies before the epoch of 1601.
  SYSTEMTIME bad[] = {Make(2026, 2, 29, 0, 0, 0), Make(2026, 13, 1, 0, 0, 0), Make(2026, 0, 1, 0, 0, 0),
                      Make(2026, 4, 31, 0, 0, 0), Make(2026, 1, 0, 0, 0, 0),  Make(2026, 1, 1, 24, 0, 0),
                      Make(2026, 1, 1, 0, 60, 0), Make(2026, 1, 1, 0, 0, 60), Make(2026, 1, 1, 0, 0, 0, 1000),
                      Make(1600, 12, 31, 0, 0, 0)};
  for (const auto& st : bad) {
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // Sets the top bit of the 64-bit count, which is beyond what the conversion accepts.
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
}

TEST(Clock, RealByDefault) {
  TempBoard board;
  EXPECT_FALSE(ceplat::ClockIsVirtual());
  SYSTEMTIME st;
  GetLocalTime(&st);
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(st.wYear, local.tm_year + 1900);
  EXPECT_EQ(st.wDayOfWeek, local.tm_wday);
  DWORD before = GetTickCount();
  Sleep(20);
  DWORD elapsed = GetTickCount() - before;
  // Allows a millisecond for rounding of the tick count; the upper bound is wide so that a busy
  // machine does not fail the test. The unsigned difference stays right if the count wraps.
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(Clock, VirtualClockStartsAtTheBoardsTimeAndIsShared) {
  TempBoard board("[clock]\nmode = \"virtual\"\nstart = \"2026-12-31T23:59:45\"\n");
  ASSERT_TRUE(ceplat::ClockIsVirtual());
  SYSTEMTIME st;
  GetLocalTime(&st);
  EXPECT_EQ(Show(st), "2026-12-31 23:59:45.000 dow 4");
  DWORD ticks = GetTickCount();
  // Measured on a clock the board does not control, to show that 20 virtual seconds pass without
  // real waiting.
  auto wallStart = std::chrono::steady_clock::now();
  Sleep(20000);  // passes at once
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(2));
  EXPECT_EQ(GetTickCount() - ticks, 20000u);
  GetLocalTime(&st);
  EXPECT_EQ(Show(st), "2027-01-01 00:00:05.000 dow 5");
  {
    // A second process of the board sees the time this one left, and moves it on.
    Helper other({"clock", board.dir(), "60000"});
    // The helper prints the time before and after its own 60 s sleep, so the first line shows what
    // this process left behind.
    EXPECT_EQ(other.ReadLine(), "2027-01-01 00:00:05") << other.Stderr();
    EXPECT_EQ(other.ReadLine(), "2027-01-01 00:01:05");
    // Waits for the helper to end, so its sleep is fully counted before the time is read again.
    EXPECT_EQ(other.Wait(), 0);
  }
  GetLocalTime(&st);
  EXPECT_EQ(Show(st), "2027-01-01 00:01:05.000 dow 5");  // the child's sleep counted here too
  ceplat::ClockAdvanceMs(3600 * 1000);                     // suspended for an hour
  GetLocalTime(&st);
  EXPECT_EQ(Show(st), "2027-01-01 01:01:05.000 dow 5");
  // Setting the time moves the shared virtual clock, and the next sleep counts on from there:
  // 23:59:50 on 28 February plus 20 s falls on the leap day of 2028.
  SYSTEMTIME set = Make(2028, 2, 28, 23, 59, 50);
  EXPECT_TRUE(SetLocalTime(&set));
  Sleep(20000);
  GetLocalTime(&st);
  EXPECT_EQ(Show(st), "2028-02-29 00:00:10.000 dow 2");
}
