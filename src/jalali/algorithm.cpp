/*
 * Converts between the two calendars by turning a date into a day count and peeling off cycles of
 * years. leap_days_before gives j2g, is_leap and month_length the Jalali leap rule, while g2j has
 * the same rule built into its 12053-day cycle, so the two must change together. j_to_abs and
 * weekday_index go through j2g and inherit its day count.
 */
#include "jalali/algorithm.hpp"

namespace jalali {
namespace {

// Floor division and the matching non-negative remainder (divisor > 0).
constexpr int64_t fdiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }
constexpr int64_t fmod(int64_t a, int64_t b) { return a - fdiv(a, b) * b; }

// Days before each Gregorian month in a common year; the 13th entry only guards index 13.
constexpr int64_t kCumulative[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Leap days before Jalali year y.
int64_t leap_days_before(int64_t y) {
  // The 33-year cycle has leap years at remainders 0, 4, ... 28. The count is 727 for 1403
  // (remainder 28) and 728 for 1404, so 1403 is leap.
  return 8 * fdiv(y + 1595, 33) + fdiv(fmod(y + 1595, 33) + 3, 4);
}

}  // namespace

bool is_leap(int64_t y) { return leap_days_before(y + 1) - leap_days_before(y) == 1; }

uint32_t month_length(int64_t y, uint32_t m) {
  if (m < 1 || m > 12) return 0;
  if (m <= 6) return 31;
  if (m <= 11) return 30;
  return is_leap(y) ? 30 : 29;
}

bool is_valid(int64_t y, uint32_t m, uint32_t d) {
  return m >= 1 && m <= 12 && d >= 1 && d <= month_length(y, m);
}

bool gregorian_is_leap(int64_t y) { return (fmod(y, 4) == 0 && fmod(y, 100) != 0) || fmod(y, 400) == 0; }

uint32_t gregorian_month_length(int64_t y, uint32_t m) {
  static constexpr uint32_t kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return (m == 2 && gregorian_is_leap(y)) ? 29 : kLen[m - 1];
}

bool gregorian_is_valid(int64_t y, uint32_t m, uint32_t d) {
  return m >= 1 && m <= 12 && d >= 1 && d <= gregorian_month_length(y, m);
}

namespace algorithm {

Ymd j2g(int64_t jy, uint32_t jm, uint32_t jd) {
  // Days since Gregorian 0000-01-01 (day 0).
  int64_t d = 226507 + 365 * jy + leap_days_before(jy) + jd +
              (jm < 7 ? 31 * (int64_t(jm) - 1) : 30 * int64_t(jm) - 24);
  int64_t gy = 400 * fdiv(d, 146097);
  d = fmod(d, 146097);
  // Only the first century of a 400-year cycle has 36525 days. The others open with a common year,
  // so from its day 365 on one day is added back to fit the 1461-day groups below.
  if (d >= 36525) {
    d -= 1;
    gy += 100 * (d / 36524);
    d %= 36524;
    if (d >= 365) d += 1;
  }
  gy += 4 * (d / 1461);
  d %= 1461;
  if (d > 365) {
    gy += (d - 1) / 365;
    d = (d - 1) % 365;
  }
  // d is the 0-based day of year gy.
  uint32_t m = 1;
  while (m < 12 && d >= gregorian_month_length(gy, m)) {
    d -= gregorian_month_length(gy, m);
    ++m;
  }
  return {gy, m, uint32_t(d + 1)};
}

Ymd g2j(int64_t gy, uint32_t gm, uint32_t gd) {
  // From March on, the year's own leap day has passed and must count. 2024-03-20 gives d =
  // 1094997: 90 cycles, 7 four-year groups, remainder 0, so 1403/01/01.
  int64_t gy2 = gm > 2 ? gy + 1 : gy;
  int64_t d = 355666 + 365 * gy + fdiv(gy2 + 3, 4) - fdiv(gy2 + 99, 100) + fdiv(gy2 + 399, 400) +
              gd + kCumulative[(gm - 1) % 13];
  int64_t jy = -1595 + 33 * fdiv(d, 12053);
  d = fmod(d, 12053);
  jy += 4 * (d / 1461);
  d %= 1461;
  if (d > 365) {
    jy += (d - 1) / 365;
    d = (d - 1) % 365;
  }
  if (d < 186) return {jy, uint32_t(1 + d / 31), uint32_t(1 + d % 31)};
  return {jy, uint32_t(7 + (d - 186) / 30), uint32_t(1 + (d - 186) % 30)};
}

int64_t j_to_abs(int64_t jy, uint32_t jm, uint32_t jd) {
  Ymd g = j2g(jy, jm, jd);
  int64_t y = g.year - 1;
  return 365 * y + fdiv(y, 4) - fdiv(y, 100) + fdiv(y, 400) + kCumulative[g.month - 1] +
         ((g.month > 2 && gregorian_is_leap(g.year)) ? 1 : 0) + g.day;
}

}  // namespace algorithm

unsigned weekday_index(const JalaliDate& date) {
  // Day 1 is a Monday, which has index 2, hence the + 1.
  return unsigned(fmod(algorithm::j_to_abs(date.year, date.month, date.day) + 1, 7));
}

}  // namespace jalali
