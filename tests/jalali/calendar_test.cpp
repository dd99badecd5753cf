/*
 * Checks the conversion between Jalali and Gregorian dates against three kinds of evidence: a
 * table of known day pairs, round trips at the ends of the 32-bit year range, and ICU's Persian
 * calendar day by day over 500 years. Leap years, month lengths, weekdays and the absolute day
 * number are pinned separately, because the extreme-year checks take their last days from
 * month_length. Years are held in 64 bits throughout, since converting a year at the edge of 32
 * bits gives one outside it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <unicode/ucal.h>

#include "jalali/algorithm.hpp"

using jalali::Ymd;
namespace alg = jalali::algorithm;

namespace {

struct Pair {
  Ymd j, g;
};

// Known dates on both calendars.
const Pair kPairs[] = {
    {{1403, 1, 15}, {2024, 4, 3}},   {{1403, 1, 1}, {2024, 3, 20}},  {{1404, 1, 1}, {2025, 3, 21}},
    {{1400, 1, 1}, {2021, 3, 21}},   {{1378, 10, 11}, {2000, 1, 1}}, {{1348, 10, 11}, {1970, 1, 1}},
    {{1402, 12, 10}, {2024, 2, 29}}, {{1399, 12, 30}, {2021, 3, 20}}, {{1403, 12, 30}, {2025, 3, 20}},
    {{1402, 12, 29}, {2024, 3, 19}}, {{1403, 6, 31}, {2024, 9, 21}}, {{1403, 7, 1}, {2024, 9, 22}},
    {{1, 1, 1}, {622, 3, 21}},
};

}  // namespace

// Checks both directions against fixed values, because a round trip alone would still succeed if
// j2g and g2j were off by the same number of days.
TEST(JalaliCalendar, KnownDatesConvertBothWays) {
  for (const auto& p : kPairs) {
    EXPECT_EQ(alg::j2g(p.j.year, p.j.month, p.j.day), p.g) << p.j.year << "/" << p.j.month << "/" << p.j.day;
    EXPECT_EQ(alg::g2j(p.g.year, p.g.month, p.g.day), p.j) << p.g.year << "-" << p.g.month << "-" << p.g.day;
  }
}

TEST(JalaliCalendar, LeapYearsAndMonthLengths) {
  std::vector<int> leaps;
  for (int y = 1390; y <= 1420; ++y)
    if (jalali::is_leap(y)) leaps.push_back(y);
  EXPECT_EQ(leaps, (std::vector<int>{1391, 1395, 1399, 1403, 1408, 1412, 1416, 1420}));
  // From year 1 the leap years follow the 33-year cycle.
  for (int y = 1; y < 2000; ++y) {
    int r = y % 33;
    // Eight remainders in 33 are leap, mostly four years apart; the five-year gap lies between 17
    // and 22. For example 1403 % 33 is 17 and 1408 % 33 is 22, so 1407 is an ordinary year.
    bool cycle = r == 1 || r == 5 || r == 9 || r == 13 || r == 17 || r == 22 || r == 26 || r == 30;
    EXPECT_EQ(jalali::is_leap(y), cycle) << y;
  }
  EXPECT_EQ(jalali::month_length(1403, 6), 31u);
  EXPECT_EQ(jalali::month_length(1403, 7), 30u);
  EXPECT_EQ(jalali::month_length(1403, 12), 30u);
  EXPECT_EQ(jalali::month_length(1402, 12), 29u);
  EXPECT_FALSE(jalali::is_valid(1402, 12, 30));
  EXPECT_FALSE(jalali::is_valid(1403, 13, 1));
  EXPECT_FALSE(jalali::is_valid(1403, 1, 0));
}

TEST(JalaliCalendar, WeekdaysAndAbsoluteDayNumber) {
  EXPECT_EQ(jalali::weekday_index({1403, 1, 15}), 4u);  // Wednesday
  EXPECT_EQ(jalali::weekday_index({1403, 1, 1}), 4u);   // 2024-03-20, Wednesday
  EXPECT_EQ(jalali::weekday_index({1348, 10, 11}), 5u); // 1970-01-01, Thursday
  // Day number 1 is Gregorian 0001-01-01 and the day before it, in year 0, is 0. Both lie before
  // Jalali year 1, so the conversions must accept smaller years.
  Ymd first = alg::g2j(1, 1, 1);
  EXPECT_EQ(alg::j_to_abs(first.year, first.month, first.day), 1);
  Ymd before = alg::g2j(0, 12, 31);
  EXPECT_EQ(alg::j_to_abs(before.year, before.month, before.day), 0);
}

// Years at the ends of the 32-bit range convert without overflow, stay exact inverses,
// and keep the weekday sequence; the classic 32-bit form overflows past year 5,878,989.
TEST(JalaliCalendar, ExtremeYearsDoNotOverflow) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  for (int64_t y : {int64_t(kMax), int64_t(kMax) - 1, int64_t(5878989), int64_t(5878990), int64_t(-621),
                    int64_t(-622), int64_t(-1000000), int64_t(kMin) + 1, int64_t(kMin)}) {
    // Months 6 and 7 sit on either side of the change from 31 to 30 days, and month 12 has the
    // length that depends on the leap year.
    for (uint32_t m : {1u, 6u, 7u, 12u}) {
      uint32_t last = jalali::month_length(y, m);
      for (uint32_t d : {1u, last}) {
        Ymd g = alg::j2g(y, m, d);
        ASSERT_TRUE(jalali::gregorian_is_valid(g.year, g.month, g.day)) << y << "/" << m << "/" << d;
        EXPECT_EQ(alg::g2j(g.year, g.month, g.day), (Ymd{y, m, d}));
      }
    }
    // Consecutive days across the year boundary have consecutive day numbers.
    int64_t a = alg::j_to_abs(y, 12, jalali::month_length(y, 12));
    // For the largest y this asks for year 2147483648, which is representable only because y is 64
    // bits wide.
    int64_t b = alg::j_to_abs(y + 1, 1, 1);
    EXPECT_EQ(b, a + 1) << y;
  }
  EXPECT_GT(alg::j_to_abs(kMax, 12, 29), int64_t(std::numeric_limits<int32_t>::max()));
  // The Gregorian year of the last Jalali years no longer fits 32 bits.
  EXPECT_GT(alg::j2g(kMax, 12, 29).year, int64_t(kMax));
  // Gregorian years at the ends of 32 bits likewise.
  for (int64_t gy : {int64_t(kMax), int64_t(kMin)}) {
    Ymd j = alg::g2j(gy, 12, 31);
    EXPECT_EQ(alg::j2g(j.year, j.month, j.day), (Ymd{gy, 12, 31}));
  }
}

// Every day from 1800-01-01 to 2299-12-31 against ICU's Persian calendar.
TEST(JalaliCalendar, AgreesWithIcuPersianCalendarFor1800To2299) {
  using namespace std::chrono;
  UErrorCode status = U_ZERO_ERROR;
  // The locale keyword selects the Persian calendar, and UTC keeps the local zone from moving a
  // date to its neighbour.
  UCalendar* cal = ucal_open(u"UTC", -1, "en@calendar=persian", UCAL_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  sys_days from = year{1800} / January / 1, to = year{2299} / December / 31;
  int checked = 0, wrong = 0;
  for (sys_days day = from; day <= to; day += days{1}) {
    year_month_day g{day};
    // Whole days times 86,400,000 stay near 10^13 at most, well inside the range where a double is
    // exact.
    ucal_setMillis(cal, double(day.time_since_epoch().count()) * 86400000.0, &status);
    int32_t iy = ucal_get(cal, UCAL_EXTENDED_YEAR, &status);
    // ICU counts months from 0.
    int32_t im = ucal_get(cal, UCAL_MONTH, &status) + 1;
    int32_t id = ucal_get(cal, UCAL_DATE, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    Ymd icu{iy, uint32_t(im), uint32_t(id)};
    Ymd ours = alg::g2j(int(g.year()), unsigned(g.month()), unsigned(g.day()));
    Ymd back = alg::j2g(icu.year, icu.month, icu.day);
    bool same = ours == icu && back == Ymd{int(g.year()), unsigned(g.month()), unsigned(g.day())};
    // The counter rises only on a mismatch, and the first five are printed in detail while later
    // ones are just counted.
    if (!same && ++wrong <= 5)
      ADD_FAILURE() << int(g.year()) << "-" << unsigned(g.month()) << "-" << unsigned(g.day()) << ": ICU "
                    << iy << "/" << im << "/" << id << ", ours " << ours.year << "/" << ours.month << "/"
                    << ours.day;
    ++checked;
  }
  ucal_close(cal);
  EXPECT_EQ(wrong, 0);
  // 500 * 365 + 121 = 182621. The range has 125 years divisible by 4, less 1800, 1900, 2100 and
  // 2200.
  EXPECT_EQ(checked, 182621);  // 500 years, 121 of them leap
}
